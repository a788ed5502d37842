#pragma once
// The planning chain on its own: a task process and a step process on real
// queues, a stand-in robot model (a gantry whose first three joints move the
// TCP along x, y, z by 1000 mm per unit and whose next three turn it by roll,
// pitch, yaw), and a test consumer in the motor loop's place that pops one
// joint command per tick of a virtual 250 Hz clock, publishes the commanded
// joints as the arm's position and reports started and finished feedback the
// way the motor loop does. Feedback frames are caught by a stand-in route.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "interface/tcp_client.h"
#include "maths/pose_geometry.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "step/motion_pair.h"
#include "step/step_proc.h"
#include "task/motion_model.h"
#include "ry_state/ry_seams.h"
#include "support/proc_helpers.h"
#include "task/task_proc.h"

namespace chain {

// ---- Stand-in model ----

inline int gantry_fk(const double q[7], double T[16]) {
    const double p[6] = {q[0] * 1000.0, q[1] * 1000.0, q[2] * 1000.0, q[3], q[4], q[5]};
    pose_to_frame(p, T);
    return 0;
}

inline int gantry_ik(const double T[16], const double seed[7], double q[7], uint8_t, IkSolutionList*, uint8_t) {
    double p[6];
    frame_to_pose(T, p);
    for (int i = 0; i < 3; ++i) q[i] = p[i] / 1000.0;
    for (int i = 3; i < 6; ++i) q[i] = p[i];
    q[6] = seed[6];
    return 0;
}

inline int gantry_ik_line(const double seed[7], const double[16], const double target[16], double q[7], double) {
    return gantry_ik(target, seed, q, 1, nullptr, 1);
}

// The gantry as the robot model of the chain; a test may swap its solver.
struct GantryModel final : RobotModel {
    int (*ik)(const double T[16], const double seed[7], double q[7], uint8_t, IkSolutionList*, uint8_t) = &gantry_ik;
    int forward_kinematics(const double q[7], double T[16]) override { return gantry_fk(q, T); }
    int inverse_kinematics(const double T[16], const double seed[7], double q[7], uint8_t jump_limited,
                           IkSolutionList* solutions, uint8_t clip_to_pi) override {
        return ik(T, seed, q, jump_limited, solutions, clip_to_pi);
    }
    int ik_line_steps(const double seed[7], const double start[16], const double target[16], double q[7],
                      double step_mm) override {
        return gantry_ik_line(seed, start, target, q, step_mm);
    }
};

inline GantryModel& gantry_model() {
    static GantryModel m;
    return m;
}

// ---- Stand-in reply route ----

struct SentFrame {
    rybus_t frame;
    int64_t at_us;
};

struct RouteLog {
    std::mutex m;
    std::vector<SentFrame> frames;
    std::atomic<bool> live{true};
};

inline RouteLog& route_log() {
    static RouteLog log;
    return log;
}

struct LogRoute final : FeedbackRoute {
    bool live(const rybus_t*) override { return route_log().live.load(); }
    ReplyResult send(const rybus_t* f) override {
        std::lock_guard<std::mutex> l(route_log().m);
        route_log().frames.push_back({*f, now_us()});
        return ReplyResult::kDelivered;
    }
};

inline LogRoute& log_route() {
    static LogRoute r;
    return r;
}

inline std::vector<SentFrame> sent_frames() {
    std::lock_guard<std::mutex> l(route_log().m);
    return route_log().frames;
}

// ---- Queues reachable through the state's seam (busy flags of the stages) ----

struct Queues {
    TaskRing task{2048, 52};
    PlanRing plan{16, 0};
    StepRing motor{32, 0};
};

inline Queues*& queues_ptr() {
    static Queues* q = nullptr;
    return q;
}

inline int que_get(int type, RingQue** out) {
    Queues* q = queues_ptr();
    *out = nullptr;
    if (q == nullptr) return -1;
    switch (type) {
        case 1: *out = &q->task; return 0;
        case 2: *out = &q->motor; return 0;
        case 3: *out = &q->plan; return 0;
        default: return -1;
    }
}

// The chain's queues behind the robot state's component-table seam.
struct ChainTable final : ComponentTable {
    int que_get(int type, RingQue** out) override { return chain::que_get(type, out); }
    // The stages' own stop paths are under test here: the table's reset stands
    // aside and reports done.
    ResetResult reset(bool) override { return ResetResult::kOk; }
};

// A finished or started report of the consumer.
struct Report {
    uint8_t type;
    uint8_t code;
    uint32_t seq;
};

// ---- The chain ----

class Chain {
public:
    // gantry: use the stand-in model (else whatever model is installed);
    // inplan, rebound: the step and task processes' collaborators (null: none).
    explicit Chain(const double joints[7], bool gantry = true, InplanExecutor* inplan = nullptr,
                   ReboundMotion* rebound = nullptr) {
        setenv("KELO_RT_OPTIONAL", "1", 1);  // a test runner may not grant real-time scheduling
        if (gantry) model_binding_.emplace(&gantry_model());
        state_init(joints, 0x7F, 0x7F);
        set_err(0);
        set_war(0);
        set_runing(RUN_READY);
        FREQUENCY = 250.0;
        control_period = 1.0 / 250.0;
        p2p_velo_max = M_PI;
        trs_velo_max = 500.0;
        EXPECT_EQ(Rconfig::set_p2p_jerk(10.0), ConfigResult::kOk);
        EXPECT_EQ(Rconfig::set_p2p_accmax(20.0), ConfigResult::kOk);
        EXPECT_EQ(Rconfig::set_trs_jerk(10000.0), ConfigResult::kOk);
        EXPECT_EQ(Rconfig::set_trs_accmax(50000.0), ConfigResult::kOk);
        Rconfig::set_cartesian_continuous(0);
        set_reduced_changed(false);
        {
            std::lock_guard<std::mutex> l(route_log().m);
            route_log().frames.clear();
        }
        route_log().live.store(true);
        queues_ptr() = &q_;
        std::memcpy(joints_, joints, sizeof joints_);
        step_ = new StepProc(&q_.plan, &q_.motor, joints, inplan);
        task_ = new TaskProc(&q_.task, &q_.plan, joints, rebound);
        link_motion_pair(step_, task_);
        consumer_ = std::thread([this] { consume(); });
    }

    ~Chain() {
        quit_.store(true);
        consumer_.join();
        stop_motion_pair(step_, task_);
        queues_ptr() = nullptr;
    }

    // A command frame with a live connection and feedback mask.
    static rybus_t command(int function, uint8_t mask, uint32_t tid = 0x1234, uint32_t pid = 0x0002) {
        static TcpClient client;
        rybus_t c{};
        c.frame.bus_flag = tid;
        c.frame.prot_flag = pid;
        c.frame.function = function;
        c.frame.len = 1;
        c.port = INTF_SOCKET;
        c.sockfd = 7;
        c.feedback_type = mask;
        c.client = &client;
        c.client_gen = 1;
        return c;
    }

    // Pushes a task as the command push does (cyclic ids).
    void push(task_t t) {
        t.task_id = next_id_++;
        ASSERT_EQ(q_.task.push(&t), 0);
    }

    // Waits until every stage is idle and the consumer has reported the last
    // finish. Idle is 20 polls in a row that find nothing queued or busy: a task is
    // handed from stage to stage, and one poll may fall between two of them.
    bool wait_idle(int64_t timeout_us = 20000000) {
        int quiet = 0;
        return test_support::wait_until(
            [&] {
                const bool busy = q_.task.size() > 0 || q_.plan.size() > 0 || q_.motor.size() > 0 ||
                                  ry_state_block().busy[BUSY_TASK].load() ||
                                  ry_state_block().busy[BUSY_STEP].load() || executing_.load() != 0;
                quiet = busy ? 0 : quiet + 1;
                return quiet > 20;
            },
            timeout_us, 1000);
    }

    std::vector<step_t> steps() {
        std::lock_guard<std::mutex> l(m_);
        return steps_;
    }
    std::vector<Report> reports() {
        std::lock_guard<std::mutex> l(m_);
        return reports_;
    }

    // While paused the consumer pops nothing (the joint queue fills up and the step process waits).
    void pause(bool on) { paused_.store(on); }

    // Real-time pacing: one pop every period_us as the motor loop does (0:
    // the virtual clock). While paced, the lowest joint-queue fill seen at a
    // tick between the first and the last record of a motion is kept.
    void pace(int64_t period_us) { pace_us_.store(period_us); }
    int32_t lowest_fill() const { return lowest_fill_.load(); }
    int32_t dry_ticks() const { return dry_ticks_.load(); }

    TaskProc& task() { return *task_; }
    StepProc& step() { return *step_; }
    Queues& queues() { return q_; }

private:
    void report(uint32_t seq, uint8_t type, uint8_t code) {
        {
            std::lock_guard<std::mutex> l(m_);
            reports_.push_back({type, code, seq});
        }
        (void)task_->send_task_feedback(seq, type, code);
    }

    // The motor loop's part: one record per virtual cycle.
    void consume() {
        int64_t empty_since = 0;  // when the joint queue was first found empty while only planning went on
        while (!quit_.load()) {
            if (paused_.load()) {
                sleep_us(100);
                continue;
            }
            step_t s;
            if (pace_us_.load() > 0) {
                if (paced_consume(&s)) record(s);
                continue;
            }
            if (q_.motor.pop(&s) != 0) {
                // Virtual clock: while the step process still produces, no
                // cycle passes; a task process that is busy without producing
                // (a sleep task, a wait for the arm) gets 20 ms, then the gap
                // is real.
                const Rstate& st = ry_state_block();
                const bool producing = q_.plan.size() > 0 || st.busy[BUSY_STEP].load();
                const bool planning = q_.task.size() > 0 || st.busy[BUSY_TASK].load();
                if (producing) empty_since = 0;
                if (producing || (planning && (empty_since == 0 || now_us() - empty_since < 20000))) {
                    if (!producing && empty_since == 0) empty_since = now_us();
                    sleep_us(50);
                    continue;
                }
                empty_since = 0;
                if (executing_.load() != 0) {
                    report(executing_.load(), FB_FINISHED, 0);
                    executing_.store(0);
                }
                set_busy(BUSY_MOTOR, 0);
                sleep_us(200);
                continue;
            }
            empty_since = 0;
            record(s);
        }
    }

    // One tick of the paced consumer: true when a record was popped.
    bool paced_consume(step_t* s) {
        next_tick_ = next_tick_ == 0 ? now_us() : next_tick_ + pace_us_.load();
        const int64_t wait = next_tick_ - now_us();
        if (wait > 0) sleep_us(wait);
        if (wait < -pace_us_.load()) next_tick_ = now_us();  // fell behind (load): no catching up in bursts
        const int32_t fill = static_cast<int32_t>(q_.motor.size());
        if (q_.motor.pop(s) != 0) {
            if (executing_.load() != 0) {
                const Rstate& st = ry_state_block();
                if (q_.plan.size() > 0 || st.busy[BUSY_STEP].load()) dry_ticks_.fetch_add(1);
                if (q_.plan.size() == 0 && !st.busy[BUSY_STEP].load() && q_.task.size() == 0 &&
                    !st.busy[BUSY_TASK].load()) {
                    report(executing_.load(), FB_FINISHED, 0);
                    executing_.store(0);
                    set_busy(BUSY_MOTOR, 0);
                }
            }
            return false;
        }
        // The fill after this pop, while more of the motion is still coming.
        const int32_t after = fill - 1;
        const bool more = q_.plan.size() > 0 || ry_state_block().busy[BUSY_STEP].load();
        if (executing_.load() != 0 && more) {
            int32_t low = lowest_fill_.load();
            if (low < 0 || after < low) lowest_fill_.store(after);
        }
        return true;
    }

    void record(const step_t& s) {
        {
            set_busy(BUSY_MOTOR, 1);
            if (s.task_seq != executing_.load()) {
                if (executing_.load() != 0) report(executing_.load(), FB_FINISHED, 0);
                executing_.store(s.task_seq);
                if (s.feedback_mark) {
                    report(s.task_seq, FB_FINISHED, 2);
                    executing_.store(0);
                    return;
                }
                report(s.task_seq, FB_STARTED, 0);
            }
            {
                std::lock_guard<std::mutex> l(m_);
                steps_.push_back(s);
            }
            set_joint_pos(s.angle);  // as the motor loop stores it: the pose cache and the joint trace see it
        }
    }

    Queues q_;
    ChainTable table_;
    SeamBinding<ComponentTable> table_binding_{&table_};      // the busy flags see the chain's queues
    SeamBinding<FeedbackRoute> route_binding_{&log_route()};   // before the task process's threads
    std::optional<SeamBinding<RobotModel>> model_binding_;     // the gantry, when asked for
    double joints_[7];
    StepProc* step_ = nullptr;  // with task_: linked and stopped as one pair
    TaskProc* task_ = nullptr;
    std::thread consumer_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> paused_{false};
    std::atomic<int64_t> pace_us_{0};
    int64_t next_tick_ = 0;
    std::atomic<int32_t> lowest_fill_{-1};
    std::atomic<int32_t> dry_ticks_{0};
    std::atomic<uint32_t> executing_{0};
    std::mutex m_;
    std::vector<step_t> steps_;
    std::vector<Report> reports_;
    int32_t next_id_ = 1;
};

// A joint move (kind 1) to q.
inline task_t joint_task(const double q[7], double velo, double acc, uint32_t tid = 0x1234) {
    task_t t{};
    t.cm = 1;
    std::memcpy(t.angle, q, sizeof t.angle);
    t.velo = velo;
    t.acc = acc;
    t.radius = -1.0;
    t.cmd = Chain::command(23, 3, tid);
    return t;
}

// A line (kind 6) to pose (x, y, z mm, roll, pitch, yaw rad).
inline task_t line_task(const double pose[6], double velo, double acc) {
    task_t t{};
    t.cm = 6;
    pose_to_frame(pose, t.pos1);
    t.velo = velo;
    t.acc = acc;
    t.radius = -1.0;
    t.cmd = Chain::command(21, 3);
    return t;
}

}  // namespace chain
