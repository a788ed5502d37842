// Task process: main loop, last target, queues, stop test, joint move for
// playback and the sleep task. See task_proc.h.
#include "task/task_proc.h"

#include <sys/prctl.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"
#include "debug/log_ring.h"
#include "debug/log_write_log.h"
#include "task/motion_log.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "task/motion_model.h"

namespace {

constexpr int64_t kInflightSlots = 48;    // in-flight and replay queues
constexpr int64_t kFeedbackSlots = 256;   // feedback queue
constexpr int64_t kQueueRetryUs = 300;    // wait on a full queue or an empty input
constexpr int64_t kArmPollUs = 4000;      // wait for the arm to settle

// The arm's joint position (the simulated one in simulation), rad.
void read_arm_joints(double q[7]) {
    // Copied under the state's mutex, so the seven joints belong to one reading.
    Rstate& st = ry_state_block();
    ScopedLock l(st.mutex);
    std::memcpy(q, st.simulation.load() ? st.joint_pos_sim : st.joint_pos, 7 * sizeof(double));
}

bool stop_state(int r) { return r == RUN_STOPPED || r == RUN_STOP_CHANGE || r == RUN_STOP_AFTER; }

}  // namespace

// The threads are started last because they use the queues, the target and the builder's host at
// once. task_que and plan_que belong to the caller and are not freed here. A null rebound is
// replaced by no_rebound_, so rebound_ can be used without a test.
TaskProc::TaskProc(TaskRing* task_que, PlanRing* plan_que, const double joints[7], ReboundMotion* rebound)
    : task_que_(task_que), plan_que_(plan_que), rebound_(rebound != nullptr ? rebound : &no_rebound_) {
    init_pi_mutex(&target_.mutex);  // the task thread and command threads
    target_.v = TaskTargetValues{};
    current_ = new InflightTask{};
    inflight_que_ = new InflightRing(kInflightSlots, 0);
    replay_que_ = new InflightRing(kInflightSlots, 0);
    feedback_que_ = new RybusRing(kFeedbackSlots, 0);
    std::memset(origins_, 0, sizeof origins_);
    builder_.host = this;
    reset(joints);
    reb_armed_.store(0, std::memory_order_release);
    check_state_ = 0;
    task_thread_ = start_rt_thread({"task_proc", kTaskPriority, kNoCore}, &TaskProc::task_thread_fn, this);
    feedback_thread_ = create_joinable_thread(&TaskProc::feedback_thread_fn, this);
}

TaskProc::~TaskProc() {
    // The threads leave their loops at the next pass or wait; only then are
    // the queues they use freed.
    stop();
    delete current_;
    delete inflight_que_;
    delete replay_que_;
    delete feedback_que_;
    pthread_mutex_destroy(&target_.mutex);
}

void* TaskProc::task_thread_fn(void* self) {
    auto* tp = static_cast<TaskProc*>(self);
    log_printf("task proc start\n");
    tp->run();
    return nullptr;
}

void* TaskProc::feedback_thread_fn(void* self) {
    auto* tp = static_cast<TaskProc*>(self);
    prctl(PR_SET_NAME, "feedback_proc", 0, 0, 0);
    log_printf("feedback proc start\n");
    tp->feedback_loop();
    return nullptr;
}

void TaskProc::stop() {
    {
        // Under the sender's mutex, so the wake-up cannot fall between its test and its wait.
        std::lock_guard<std::mutex> l(feedback_mutex_);
        quit_.store(true, std::memory_order_release);
    }
    feedback_cond_.notify_all();
    for (pthread_t* t : {&task_thread_, &feedback_thread_}) {
        // A joined handle is set to zero, so a second call to stop() skips it and does not join
        // twice.
        if (*t != 0) {
            pthread_join(*t, nullptr);
            *t = 0;
        }
    }
}

// ---- Last target ----

void TaskProc::reset(const double joints[7]) {
    double pose[16];
    mm_forward_kinematics(joints, pose);
    ScopedLock l(&target_.mutex);
    target_.v.velo = 0.0;
    target_.v.acc = 0.0;
    std::memcpy(target_.v.joints, joints, sizeof target_.v.joints);
    std::memcpy(target_.v.pose, pose, sizeof pose);
    // newer says which half of the target is current: 0 both, 1 the joints, 2 the pose. The getter
    // for the outdated half brings it up to date and sets 0.
    target_.v.newer = 1;
}

void TaskProc::target_get_pose(double pose[16]) {
    ScopedLock l(&target_.mutex);
    // Forward kinematics runs at the first request after the joints changed; later calls return
    // the stored pose.
    if (target_.v.newer == 1) {
        mm_forward_kinematics(target_.v.joints, target_.v.pose);
        target_.v.newer = 0;
    }
    std::memcpy(pose, target_.v.pose, sizeof target_.v.pose);
}

bool TaskProc::target_get_joints(double joints[7]) {
    ScopedLock l(&target_.mutex);
    if (target_.v.newer == 2) {
        // A Cartesian move was planned last: its end joints are only known
        // once the arm has executed it.
        while (is_busy(BUSY_STEP) || is_busy(BUSY_MOTOR)) {
            const int r = get_runing();
            if (r == RUN_STOPPED || r == RUN_STOP_CHANGE || stopping()) return false;
            sleep_us(kArmPollUs);
        }
        // A pose alone does not say which arm configuration reaches it, so the joints the arm has
        // come to rest in are taken as the move's end.
        read_arm_joints(target_.v.joints);
        target_.v.newer = 0;
    }
    std::memcpy(joints, target_.v.joints, sizeof target_.v.joints);
    return true;
}

void TaskProc::target_save(TaskTargetValues* out) {
    ScopedLock l(&target_.mutex);
    *out = target_.v;
}

void TaskProc::target_restore(const TaskTargetValues& in) {
    ScopedLock l(&target_.mutex);
    target_.v = in;
}

void TaskProc::get_target(TaskTargetValues* out) { target_save(out); }

// ---- PlanHost ----

void TaskProc::start_pose(uint8_t only_check, double pose[16]) {
    CheckStage* step = step_proc_.load(std::memory_order_acquire);
    // check_state_ stays non-zero between tasks only after a check that left its chain open, so
    // the first check of a chain still starts from the last target.
    if (only_check != 0 && check_state_ != 0 && step != nullptr) {
        // Inside a check-only chain the next check starts where the previous one ended.
        double q[7];
        step->get_last_joints(q);
        mm_forward_kinematics(q, pose);
        return;
    }
    target_get_pose(pose);
}

void TaskProc::start_joints(uint8_t only_check, double joints[7]) {
    CheckStage* step = step_proc_.load(std::memory_order_acquire);
    if (only_check != 0 && check_state_ != 0 && step != nullptr) {
        step->get_last_joints(joints);
        return;
    }
    target_get_joints(joints);
}

double TaskProc::last_velo() {
    ScopedLock l(&target_.mutex);
    return target_.v.velo;
}

double TaskProc::last_acc() {
    ScopedLock l(&target_.mutex);
    return target_.v.acc;
}

void TaskProc::set_last_pose(const double pose[16], double velo, double acc) {
    ScopedLock l(&target_.mutex);
    std::memcpy(target_.v.pose, pose, sizeof target_.v.pose);
    target_.v.velo = velo;
    target_.v.acc = acc;
    // The stored joints are outdated from here on; target_get_joints replaces them once the arm is
    // idle.
    target_.v.newer = 2;
}

void TaskProc::set_last_joints(const double joints[7], double velo, double acc) {
    ScopedLock l(&target_.mutex);
    std::memcpy(target_.v.joints, joints, sizeof target_.v.joints);
    target_.v.velo = velo;
    target_.v.acc = acc;
    target_.v.newer = 1;
}

int TaskProc::forward_kinematics(const double joints[7], double frame[16]) {
    return mm_forward_kinematics(joints, frame);
}

int TaskProc::ik_line_steps(const double start_joints[7], const double start[16], const double target[16],
                            double joints[7], double step_mm) {
    return mm_ik_line_steps(start_joints, start, target, joints, step_mm);
}

bool TaskProc::push_plan(const plan_t& plan) {
    // Works on a copy so that it can stamp the plan with its command's origin. A full queue is
    // waited for, and false comes back only on a stop or at shutdown.
    plan_t p = plan;
    if (parsing_ != nullptr) {
        // Done once per parsed task, so a line and its blend arc carry the same sequence number.
        if (current_seq_ == 0) current_seq_ = store_origin(*parsing_);
        p.task_seq = current_seq_;
        p.task_function = static_cast<uint32_t>(parsing_->cmd.frame.function);
        p.task_client = parsing_->cmd.client;
        p.task_client_gen = parsing_->cmd.client_gen;
    }
    // A check leaves no record, because its task is not replayed after a change of limits.
    if (p.only_check == 0) {
        // The task's record goes first, so the step process finds it when it takes the plan.
        while (inflight_que_->push(current_) != 0) {
            if (check_stop(0) || stopping()) return false;
            sleep_us(kQueueRetryUs);
        }
    }
    while (plan_que_->push(&p) != 0) {
        if (check_stop(0) || stopping()) return false;
        sleep_us(kQueueRetryUs);
    }
    return true;
}

int TaskProc::plan_queue_size() { return static_cast<int>(plan_que_->size()); }

void TaskProc::set_check_mode(uint8_t only_check) {
    CheckStage* step = step_proc_.load(std::memory_order_acquire);
    if (step) step->set_check_mode(only_check);
}

void TaskProc::set_err(int code) { ::set_err(code); }

void TaskProc::set_check_result(int code) { ::set_check_result(code); }

PlanLimits TaskProc::limits() {
    // Collected afresh on each call, so a limit changed by kinds 22 or 24 shows up the next time
    // it is asked for.
    PlanLimits l{};
    l.p2p_velo_max = p2p_velo_max;
    l.p2p_acc_max = Rconfig::get_p2p_accmax();
    l.p2p_jerk = Rconfig::get_p2p_jerk();
    l.trs_velo_max = trs_velo_max;
    l.trs_acc_max = Rconfig::get_trs_accmax();
    l.trs_jerk = Rconfig::get_trs_jerk();
    l.frequency = FREQUENCY;
    return l;
}

// ---- Queues and stop ----

bool TaskProc::check_stop(int keep) {
    // More than a test: in a stop state it also empties the four queues, unless keep is 1. Callers
    // that get true have to drop the task in hand.
    if (!stop_state(get_runing())) return false;
    set_report_moving(0);
    if (keep != 1) {
        if (task_que_->size() > 0) task_que_->flush();
        if (plan_que_->size() > 0) plan_que_->flush();
        if (inflight_que_->size() > 0) inflight_que_->flush();
        if (replay_que_->size() > 0) replay_que_->flush();
    }
    // The pieces that a combined profile was meant to cover are given up with the stop, so the
    // next line must not pick it up.
    builder_.combined.active = 0;
    return true;
}

uint8_t TaskProc::pop_inflight(InflightTask* dst) { return inflight_que_->pop(dst); }

void TaskProc::clear_inflight() { inflight_que_->flush(); }

uint8_t TaskProc::pop_task(task_t* task) {
    // The usual case: limits unchanged and nothing to replay. Otherwise the plans still waiting
    // are discarded and their tasks are handed out again from the replay queue, ahead of new ones,
    // to be planned under the new limits.
    if (!get_reduced_changed() && replay_que_->size() == 0) {
        replay_restore_ = 1;
        int32_t slot = 0;
        if (task_que_->pop(task, &slot) != 0) return 0xFF;
        task->slot = static_cast<uint32_t>(slot);
        return 0;
    }
    while (get_reduced_changed()) {
        replay_restore_ = 1;
        if (check_stop(0) || stopping()) break;
        plan_t front;
        // The plans can be flushed once the queue is empty or is led by a command's own plan or by
        // a check.
        if (plan_que_->peek(&front) != 0 || front.task_id > 0 || front.only_check != 0) {
            plan_que_->flush();
            break;
        }
        // An internal plan (a blend arc, negative id) still leads: let it go first.
        sleep_us(kArmPollUs);
    }
    if (replay_restore_) {
        InflightTask rec;
        // Tasks left over from an earlier replay go behind those in flight, and then everything
        // moves back. With A and B in flight and C and D left over, the replay queue ends up as A,
        // B, C, D.
        while (replay_que_->pop(&rec) == 0)
            if (inflight_que_->push(&rec) != 0) break;
        // Records without a positive id are dropped: a blend arc is made again when its line is
        // planned.
        while (inflight_que_->pop(&rec) == 0)
            if (rec.task.task_id > 0 && replay_que_->push(&rec) != 0) break;
        set_reduced_changed(false);
    }
    if (replay_que_->pop(current_) == 0) {
        // The first replayed task starts where the first unstarted task started.
        if (replay_restore_) target_restore(current_->target);
        // Done for the first task of a replay only. The following ones start from the targets that
        // planning again leaves behind.
        replay_restore_ = 0;
        *task = current_->task;
        return 0;
    }
    set_reduced_changed(false);
    replay_restore_ = 1;
    int32_t slot = 0;
    if (task_que_->pop(task, &slot) != 0) return 0xFF;
    task->slot = static_cast<uint32_t>(slot);
    return 0;
}

// ---- Main loop ----

void TaskProc::run() {
    while (!stopping()) {
        if (!run_once()) sleep_us(kQueueRetryUs);
    }
}

bool TaskProc::run_once() {
    // A pending collision rebound is handled before the next task is taken.
    if (reb_armed_.load(std::memory_order_acquire)) rebound_handle();

    task_t task;
    if (pop_task(&task) != 0) {
        set_report_moving(0);
        set_busy(BUSY_TASK, 0);
        return false;
    }
    set_busy(BUSY_TASK, 1);
    write_buf_task(static_cast<int>(task_que_->size()), &task);
    // Kinds 101 and 102 go on to be planned even in a stop state, without the queues being emptied
    // at this point.
    if (task.cm <= 99 && check_stop(0)) return true;

    // Check-only chain: the saved copy holds the real last target while checks run.
    uint8_t c = task.only_check;
    // Mode 1 is a single check, 3 opens or continues a chain and 2 ends it. In the sequence 3, 3,
    // 2 the first saves the real target, the others start where the one before ended, and after
    // the 2 the saved target is put back. A real task or a mode 1 check that arrives during an
    // open chain restores it first.
    const uint8_t p = check_state_;
    if (c == 0 || c > 3) {
        if (p != 0) target_restore(saved_target_);
        c = 0;
        task.only_check = 0;
    } else if (c == 1 && p != 0) {
        target_restore(saved_target_);
        check_state_ = 0;
    } else if (p == 0) {
        target_save(&saved_target_);
    }

    current_->task = task;
    // Taken before the task is planned, so that pop_task can return to this starting point if the
    // task has to be replayed.
    target_save(&current_->target);

    const MultiConfigResult mc = check_multi_config(&task);
    if (mc == MultiConfigResult::kAbandoned) return true;

    if (get_reduced_changed()) {
        // Re-planned with the rest once the new limits are in force.
        while (inflight_que_->push(current_) != 0) {
            if (check_stop(0) || stopping()) return true;
            sleep_us(kQueueRetryUs);
        }
        return true;
    }

    // A task resolved by check_multi_config must not be resolved again, or a relative target would
    // be applied twice.
    task_parse(&task, mc == MultiConfigResult::kResolved ? 1 : 0);

    check_state_ = task.only_check;
    if (check_state_ == 1 || check_state_ == 2) {
        target_restore(saved_target_);
        check_state_ = 0;
    }
    return true;
}

// ---- Joint move for playback, sleep task, rebound ----

int TaskProc::push_joint_move(const double joints[7], bool wait, double velo, double acc) {
    // Normally the move is queued for the task thread like any other task. With a rebound armed it
    // is planned right here, in the calling thread, without going through the task queue.
    task_t task{};
    task.cm = 1;
    task.flag = get_fun_flag(RYFUN_COLLIS) ? 1u : 0u;
    std::memcpy(task.angle, joints, sizeof task.angle);
    // Raised to the minimum first and then cut to the limit, so a speed of 0 becomes 0.001 rad/s.
    task.velo = std::fmin(std::fmax(velo, 0.001), p2p_velo_max);
    task.acc = std::fmin(std::fmax(acc, 0.01), Rconfig::get_p2p_accmax());
    task.time = 0.0;
    task.radius = -1.0;
    if (reb_armed_.load(std::memory_order_acquire)) {
        stdout_printf("[REB] collision reb task_parse start\n");
        set_busy(BUSY_TASK, 1);
        task.slot = 65535;
        task_parse(&task, 0);
        set_busy(BUSY_TASK, 0);
        stdout_printf("[REB] collision reb task_parse finish\n");
    } else {
        const uint8_t r = task_que_->push(&task);
        if (r != 0) {
            set_war(WAR_QUEUE_FULL);
            return r;
        }
    }
    // The wait also ends on an error or a stop, and 0 is returned then too: it says that the move
    // was handed on, not that it was completed.
    if (wait) {
        while (!stopping() && get_err() == 0) {
            const int r = get_runing();
            if (r != RUN_MOVING && r != RUN_PAUSED) break;
            sleep_us(200000);
        }
    }
    return 0;
}

void TaskProc::sleep_task(const task_t& task) {
    // Written this way so that NaN returns at once, like zero and negative times.
    if (!(task.tmp_c > 0.0f)) return;
    while (!stopping() && (is_busy(BUSY_MOTOR) || is_busy(BUSY_STEP))) sleep_us(300000);
    // Set after the motors and the step process have come to rest, so the time counts from the end
    // of the motion before and not from when this task was taken.
    set_task_sleeping(1);
    // tmp_c is in seconds: 1.5 gives 1500000 microseconds. The product is formed in double because
    // a float would lose single microseconds on long sleeps.
    const int64_t end = now_us() + static_cast<int64_t>(static_cast<double>(task.tmp_c) * 1000000.0);
    while (now_us() < end && !stopping()) {
        if (check_stop(0)) break;
        sleep_us(100);
    }
    set_task_sleeping(0);
}

void TaskProc::trigger_collision_rebound(int index, int dir, int kind) {
    // Packs the request into one word, so that it can be stored in a single atomic step. Kind 1,
    // index 3 and a negative dir give 0x010300; a dir of zero or more gives 0x010302.
    const uint32_t req = (static_cast<uint32_t>(kind & 0xFF) << 16) | (static_cast<uint32_t>(index & 0xFF) << 8) |
                         static_cast<uint32_t>(dir < 0 ? 0 : 2);
    reb_request_.store(req, std::memory_order_release);
    log_printf("[REB] trigger collisiton reb\n");
    set_collision_reb(1);
    // Stored last and with release order, so the task thread, which reads it with acquire in
    // run_once, also sees the request written above.
    reb_armed_.store(1, std::memory_order_release);
}
