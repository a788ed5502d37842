// Two costs of the step process's extras.
//
// BM_BlendForwardRun/radius: the forward run of a corner blend, which the
// step thread does in one pass while the motor loop drains the joint queue
// (32 records, 128 ms at 250 Hz): a joint move blends into a line of a
// six-axis arm (type 6), and the line is run forward, one S-curve sample and
// one jump-limited inverse kinematics per cycle, until the TCP has left the
// line's start by the radius. Reports the time per forward cycle (p50, p99),
// the cycles and the whole run (ms) against the 128 ms the queue holds.
//
// BM_IoEventFiring/kind: IO events through the real event threads, firing
// error = output write time - due time (p50, p99): delayed events (due 20 ms
// after they are taken) and events in sequence (3 joint commands ahead).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "latency_counters.h"
#include "maths/pose_geometry.h"
#include "model/dh_tables.h"
#include "model/kelo6_kinematics.h"
#include "plan_velocity/plan.h"
#include "ry_config/joint_limits.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"
#include "runtime/rt_helpers.h"
#include "step/io_events.h"
#include "step/step_proc.h"
#include "task/plan_build.h"

namespace {

// The six-axis arm as the model of the planning chain.
struct Arm6 final : RobotModel {
    Kelo6Kinematics* k;
    explicit Arm6(Kelo6Kinematics* kk) : k(kk) {}
    int forward_kinematics(const double q[7], double T[16]) override {
        k->fk(q, T);
        return 0;
    }
    int inverse_kinematics(const double T[16], const double seed[7], double q[7], uint8_t, IkSolutionList*,
                           uint8_t) override {
        const int r = k->ik_jump_limited(T, seed, q, 0.5);
        q[6] = 0.0;
        return r;
    }
};

class LineHost : public PlanHost {
public:
    double pose[16];
    double joints[7];
    void start_pose(uint8_t, double p[16]) override { std::memcpy(p, pose, sizeof pose); }
    void start_joints(uint8_t, double q[7]) override { std::memcpy(q, joints, sizeof joints); }
    double last_velo() override { return 0.0; }
    double last_acc() override { return 0.0; }
    void set_last_pose(const double*, double, double) override {}
    void set_last_joints(const double*, double, double) override {}
    int forward_kinematics(const double*, double*) override { return 0; }
    int ik_line_steps(const double*, const double*, const double*, double*, double) override { return 0; }
    bool push_plan(const plan_t& p) override {
        plan = p;
        return true;
    }
    int plan_queue_size() override { return 0; }
    void set_check_mode(uint8_t) override {}
    void set_err(int) override {}
    void set_check_result(int) override {}
    PlanLimits limits() override { return {M_PI, 20.0, 10.0, 500.0, 50000.0, 10000.0, 250.0}; }
    plan_t plan{};
};

void BM_BlendForwardRun(benchmark::State& state) {
    const double radius = static_cast<double>(state.range(0));
    DhTable dh{};
    int n = 0;
    (void)builtin_dh_table(6, &dh, &n);  // a type with a table
    JointLimits lim{};
    (void)joint_range_of(6, 8405, lim.lower, lim.upper);  // a known type
    Kelo6Kinematics k6(dh, lim.upper, lim.lower);
    Arm6 arm(&k6);
    SeamBinding<RobotModel> bind(&arm);
    FREQUENCY = 250.0;

    // The next plan: a 300 mm line at 200 mm/s, 2000 mm/s^2.
    LineHost host;
    const JointArray q0 = {0.1, 0.3, -1.2, 0.2, 0.9, 0.1, 0.0};
    std::memcpy(host.joints, q0, sizeof q0);
    k6.fk(q0, host.pose);
    task_t task{};
    task.cm = 6;
    std::memcpy(task.pos1, host.pose, sizeof task.pos1);
    task.pos1[3] += 300.0;
    task.velo = 200.0;
    task.acc = 2000.0;
    PlanBuilder b{};
    b.host = &host;
    plan_t plan;
    curve_conditiont_t ct{}, cr{};
    build_path(b, &task, &ct, &cr, nullptr, &plan, MOVE_LINE, 0);
    plam_curve(b, &plan, &ct, &cr, MOVE_LINE);
    const plan_t line = host.plan;

    std::vector<double> per_cycle;
    per_cycle.reserve(1 << 20);
    double cycles = 0.0;
    double runs = 0.0;
    double worst_run_ms = 0.0;
    for (auto _ : state) {
        plan_t next = line;
        PlanPoint sample{};
        PlanSampler sampler{};
        StopCondition stop{};
        TargetTrack track{};
        std::memcpy(track.joints, q0, sizeof q0);
        std::memcpy(track.frame, line.mat_s, sizeof track.frame);
        double end[7];
        double d = 0.0;
        const int64_t r0 = now_ns();
        while (d < radius) {
            double frame[16];
            const int64_t t0 = now_ns();
            if (blend_forward_cycle(&sampler, &next, &sample, &stop, &track, end, true, frame) != StepResult::kOk) break;
            std::memcpy(track.joints, end, sizeof end);
            std::memcpy(track.frame, frame, sizeof frame);
            d = frame_distance(next.mat_s, track.frame);
            const int64_t t1 = now_ns();
            if (per_cycle.size() < per_cycle.capacity()) per_cycle.push_back(static_cast<double>(t1 - t0) / 1000.0);
            cycles += 1.0;
        }
        worst_run_ms = std::fmax(worst_run_ms, static_cast<double>(now_ns() - r0) / 1e6);
        runs += 1.0;
    }
    state.counters["cycles"] = runs > 0 ? cycles / runs : 0.0;
    state.counters["worst_run_ms"] = worst_run_ms;
    state.counters["queue_ms"] = 32 * 1000.0 / 250.0;
    report_latency_us(state, per_cycle);
}
BENCHMARK(BM_BlendForwardRun)->Arg(5)->Arg(20)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

// Records when each output write happened.
struct TimedBoard final : ControlBoxIo {
    std::atomic<int64_t> last_us{0};
    std::atomic<int> writes{0};
    void set_digit_auxoutput(uint32_t) override {
        last_us.store(now_us());
        writes.fetch_add(1);
    }
};

void BM_IoEventFiring(benchmark::State& state) {
    const bool sequence = state.range(0) == 1;
    setenv("KELO_RT_OPTIONAL", "1", 1);
    FREQUENCY = 250.0;
    set_runing(RUN_READY);
    TimedBoard board;
    SeamBinding<ControlBoxIo> bind(&board);
    PlanRing plans(16, 0);
    StepRing joints(32, 0);
    const double q0[7] = {};
    StepProc step(&plans, &joints, q0);  // idle: the events only need its task link (none here)
    InplanCommands inplan;

    plan_t p{};
    p.cm = sequence ? 101 : 53;
    p.io_kind = 0;
    p.io_index = 0;
    p.io_level = 1;
    p.aux = 0x0101;
    p.radius = 0.02;  // delay of the delayed events, s
    const int64_t ahead = sequence ? 3 : 1;
    std::vector<double> err;
    err.reserve(100000);
    for (auto _ : state) {
        const int before = board.writes.load();
        const int64_t taken = now_us();
        inplan.run(step, &p, ahead);
        const int64_t due =
            taken + static_cast<int64_t>((ahead - 1) * 1e6 / FREQUENCY) + (sequence ? 0 : static_cast<int64_t>(0.02e6));
        while (board.writes.load() == before) sleep_us(20);
        err.push_back(static_cast<double>(board.last_us.load() - due));
    }
    inplan.stop();
    step.stop();
    report_latency_us(state, err);
}
BENCHMARK(BM_IoEventFiring)->Arg(0)->Arg(1)->ArgName("sequence")->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
