// Work of the step process per control cycle on a line segment: sample the
// plan's S-curve, build the target frame, solve the jump-limited inverse
// kinematics of a six-axis arm (type 6) seeded with the previous target, and
// run the move-limit checks (joint speed, joint angles, fence). The segment is
// a 100 mm line at 100 mm/s, 2000 mm/s^2, jerk 10000 mm/s^3 (300 cycles at
// 250 Hz), restarted when it ends. Reports p50 and p99 of one cycle.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "latency_counters.h"
#include "model/dh_tables.h"
#include "ry_config/joint_limits.h"
#include "model/kelo6_kinematics.h"
#include "ry_state/move_limit.h"
#include "plan_velocity/plan.h"
#include "runtime/rt_helpers.h"
#include "step/step_targets.h"
#include "task/plan_build.h"

namespace {

// Plan building with a fixed start and no neighbours.
class BenchHost : public PlanHost {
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

void BM_StepCycleLine(benchmark::State& state) {
    DhTable dh{};
    int n = 0;
    (void)builtin_dh_table(6, &dh, &n);  // a type with a table
    JointLimits lim{};
    (void)joint_range_of(6, 8405, lim.lower, lim.upper);  // a known type
    Kelo6Kinematics k6(dh, lim.upper, lim.lower);

    FREQUENCY = 250.0;
    p2p_velo_max = M_PI;
    robot_type = 6;
    const double fence[6] = {2000, -2000, 2000, -2000, 2000, -2000};
    std::memcpy(fense_limit, fence, sizeof fence);

    BenchHost host;
    const JointArray q0 = {0.1, 0.3, -1.2, 0.2, 0.9, 0.1, 0.0};
    std::memcpy(host.joints, q0, sizeof q0);
    k6.fk(q0, host.pose);
    task_t task{};
    task.cm = 6;
    std::memcpy(task.pos1, host.pose, sizeof task.pos1);
    task.pos1[3] += 100.0;
    task.velo = 100.0;
    task.acc = 2000.0;
    PlanBuilder b{};
    b.host = &host;
    plan_t plan;
    curve_conditiont_t ct{}, cr{};
    build_path(b, &task, &ct, &cr, nullptr, &plan, MOVE_LINE, 0);
    plam_curve(b, &plan, &ct, &cr, MOVE_LINE);
    const plan_t line = host.plan;

    plan_t pl = line;
    PlanPoint pt{};
    PlanSampler sampler{};
    JointArray prev, q;
    SpeedLimitCount speed_count;
    std::memcpy(prev, q0, sizeof prev);
    std::vector<double> lat;
    lat.reserve(1 << 20);
    int failures = 0;
    for (auto _ : state) {
        const int64_t t0 = now_ns();
        if (plan_get_nextpoint(&sampler, &pl, &pt, 0, nullptr) != SampleResult::kSampled) {
            pl = line;
            pt = PlanPoint{};
            std::memcpy(prev, q0, sizeof prev);
            (void)plan_get_nextpoint(&sampler, &pl, &pt, 0, nullptr);  // a fresh line always has a first sample
        }
        double frame[16];
        line_target_frame(pl, pt.s, frame);
        if (k6.ik_jump_limited(frame, prev, q, 0.5) != 0) ++failures;
        q[6] = 0.0;
        int r = static_cast<int>(check_limit_speed(speed_count, prev, q, true, nullptr, nullptr));
        r |= limit_check_angle(q, 0, true);
        const double pos[3] = {frame[3], frame[7], frame[11]};
        r |= static_cast<int>(limit_check_cartesian(pos, true));
        benchmark::DoNotOptimize(r);
        std::memcpy(prev, q, sizeof prev);
        const int64_t t1 = now_ns();
        if (lat.size() < lat.capacity()) lat.push_back(static_cast<double>(t1 - t0) / 1000.0);
    }
    state.counters["ik_failures"] = failures;
    report_latency_us(state, lat);
}
BENCHMARK(BM_StepCycleLine);

}  // namespace
