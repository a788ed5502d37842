// The task and step threads against a test consumer on a virtual 250 Hz clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "chain_fixture.h"
#include "maths/pose_geometry.h"

namespace {

using chain::Chain;

using chain::joint_task;
using chain::line_task;

TEST(TaskChain, JointMoveOfOneRadianTakes425CyclesAndEndsOnTarget) {
    const double start[7] = {};
    Chain c(start);
    const double target[7] = {1.0, 0, 0, 0, 0, 0, 0};
    c.push(joint_task(target, 1.0, 2.0));
    ASSERT_TRUE(c.wait_idle());
    const auto steps = c.steps();
    ASSERT_EQ(steps.size(), 425u);
    EXPECT_DOUBLE_EQ(steps.back().angle[0], 1.0);
    for (int j = 1; j < 7; ++j) EXPECT_EQ(steps.back().angle[j], 0.0);
    // Monotonic path, no step beyond the joint speed of 1 rad/s.
    for (size_t i = 1; i < steps.size(); ++i) {
        EXPECT_GE(steps[i].angle[0], steps[i - 1].angle[0]);
        EXPECT_LE((steps[i].angle[0] - steps[i - 1].angle[0]) * 250.0, 1.0 + 1e-9);
    }
    // One start and one finish, each once.
    const auto r = c.reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].type, FB_STARTED);
    EXPECT_EQ(r[1].type, FB_FINISHED);
    EXPECT_EQ(r[1].code, 0);
}

// Reduced speeds stored while reduced mode is off must not slow a move down:
// 2 rad at 2 rad/s (8 rad/s^2, jerk 200) takes 1.290 s, not the 1 rad/s plan.
TEST(TaskChain, ReducedJointSpeedOutsideReducedModeLeavesTheMoveAtItsSpeed) {
    const double start[7] = {};
    Chain c(start);
    EXPECT_EQ(Rconfig::set_p2p_jerk(200.0), ConfigResult::kOk);
    EXPECT_EQ(Rconfig::set_reduced_vel_p2p(1.0), ConfigResult::kOk);
    Rconfig::set_reduced_on(0);
    set_reduced_changed(false);
    const double target[7] = {2.0, 0, 0, 0, 0, 0, 0};
    c.push(joint_task(target, 2.0, 8.0));
    const bool idle = c.wait_idle();
    EXPECT_EQ(Rconfig::set_reduced_vel_p2p(M_PI), ConfigResult::kOk);
    ASSERT_TRUE(idle);
    const auto steps = c.steps();
    EXPECT_EQ(steps.size(), 323u) << "1.290 s at 250 Hz";
    EXPECT_DOUBLE_EQ(steps.back().angle[0], 2.0);
}

TEST(TaskChain, LineOf100mmTakes300CyclesOnTheLine) {
    const double start[7] = {0.3, 0.0, 0.2, 0, 0, 0, 0};  // TCP at (300, 0, 200)
    Chain c(start);
    const double pose[6] = {400.0, 0.0, 200.0, 0, 0, 0};
    c.push(line_task(pose, 100.0, 2000.0));
    ASSERT_TRUE(c.wait_idle());
    const auto steps = c.steps();
    ASSERT_EQ(steps.size(), 300u);
    double worst = 0.0;
    for (const step_t& s : steps) {
        double T[16];
        chain::gantry_fk(s.angle, T);
        // Distance of the FK position from the line y = 0, z = 200, and within its ends.
        worst = std::fmax(worst, std::hypot(T[7] - 0.0, T[11] - 200.0));
        EXPECT_GE(T[3], 300.0 - 1e-6);
        EXPECT_LE(T[3], 400.0 + 1e-6);
    }
    EXPECT_LT(worst, 1e-6);
    double T[16];
    chain::gantry_fk(steps.back().angle, T);
    EXPECT_NEAR(T[3], 400.0, 1e-6);
}

TEST(TaskChain, MoveToCurrentJointsGivesOneFinishWithCode2) {
    const double start[7] = {0.1, 0.2, 0.3, 0, 0, 0, 0};
    Chain c(start);
    c.push(joint_task(start, 1.0, 2.0));
    ASSERT_TRUE(c.wait_idle());
    EXPECT_TRUE(c.steps().empty());
    const auto r = c.reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, FB_FINISHED);
    EXPECT_EQ(r[0].code, 2);
    // The frame went out with the command's route and the task's id.
    const auto frames = chain::sent_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame.frame.data[1], FB_FINISHED);
    EXPECT_EQ(frames[0].frame.frame.data[4], 1);  // task id 1, low byte
    EXPECT_EQ(frames[0].frame.frame.data[5], 2);
}

TEST(TaskChain, RelativeJointMoveWithKeptJointAndInfinityKeepsIt) {
    const double start[7] = {0.1, 0.2, 0.3, 0, 0, 0, 0};
    Chain c(start);
    double rel[7] = {0.1, INFINITY, 0.1, 0, 0, 0, 0};
    task_t t = joint_task(rel, 2.0, 5.0);
    t.move_flags = 0x04;
    c.push(t);
    ASSERT_TRUE(c.wait_idle());
    const auto steps = c.steps();
    ASSERT_FALSE(steps.empty());
    EXPECT_NEAR(steps.back().angle[0], 0.2, 1e-12);
    EXPECT_NEAR(steps.back().angle[1], 0.2, 1e-12);
    EXPECT_NEAR(steps.back().angle[2], 0.4, 1e-12);
}

TEST(TaskChain, NonFiniteTargetIsRefusedWithError25) {
    const double start[7] = {};
    Chain c(start);
    double bad[7] = {NAN, 0, 0, 0, 0, 0, 0};
    c.push(joint_task(bad, 1.0, 2.0));
    ASSERT_TRUE(c.wait_idle());
    EXPECT_TRUE(c.steps().empty());
    EXPECT_EQ(get_err(), ERR_PLANNING);
}

TEST(TaskChain, LineKeepsCoordinatesGivenAsInfinityFromTheLastTarget) {
    const double start[7] = {0.3, 0.05, 0.2, 0, 0, 0, 0};
    Chain c(start);
    const double pose[6] = {350.0, 0.0, 0.0, 0, 0, 0};
    task_t t = line_task(pose, 200.0, 5000.0);
    // The stored command: x = 350, every other coordinate +infinity.
    const float vals[6] = {350.0f, INFINITY, INFINITY, INFINITY, INFINITY, INFINITY};
    std::memcpy(t.cmd.frame.data, vals, sizeof vals);
    c.push(t);
    ASSERT_TRUE(c.wait_idle());
    const auto steps = c.steps();
    ASSERT_FALSE(steps.empty());
    EXPECT_NEAR(steps.back().tcp[3], 350.0, 1e-6);
    EXPECT_NEAR(steps.back().tcp[7], 50.0, 1e-6);
    EXPECT_NEAR(steps.back().tcp[11], 200.0, 1e-6);
}

TEST(TaskChain, SettingKindsClampTheirValues) {
    const double start[7] = {};
    Chain c(start);
    struct Case {
        int cm;
        float value;
        double (*get)();
        double expect;
    } cases[] = {
        {21, 1e9f, &Rconfig::get_trs_jerk, 100000.0},
        {22, 0.0f, &Rconfig::get_trs_accmax, 1.0},
        {23, 1000.0f, &Rconfig::get_p2p_jerk, 500.0},
        {24, 0.001f, &Rconfig::get_p2p_accmax, 0.01},
    };
    for (const Case& k : cases) {
        task_t t{};
        t.cm = k.cm;
        t.tmp_c = k.value;
        c.push(t);
        ASSERT_TRUE(c.wait_idle());
        EXPECT_NEAR(k.get(), k.expect, 1e-6) << "cm " << k.cm;
    }
}

TEST(TaskChain, UnknownKindRaisesError29) {
    const double start[7] = {};
    Chain c(start);
    task_t t{};
    t.cm = 77;
    c.push(t);
    ASSERT_TRUE(c.wait_idle());
    EXPECT_EQ(get_err(), ERR_INTERNAL);
}

TEST(TaskChain, TaskPoppedInStopStateIsDroppedAndQueuesEmptied) {
    const double start[7] = {};
    Chain c(start);
    set_runing(RUN_STOPPED);
    const double target[7] = {0.5, 0, 0, 0, 0, 0, 0};
    c.push(joint_task(target, 1.0, 2.0));
    c.push(joint_task(target, 1.0, 2.0));
    ASSERT_TRUE(c.wait_idle());
    EXPECT_TRUE(c.steps().empty());
    EXPECT_EQ(c.queues().task.size(), 0);
}

}  // namespace

namespace {

using chain::Chain;

void put_f32(uint8_t* data, int off, float v) { std::memcpy(data + off, &v, sizeof v); }

// A G-code arc (kind 15) from the present TCP to (x, y, z) about a centre
// given relative to the start.
task_t gcode_arc(float x, float y, float z, float ci, float cj, uint32_t turns, uint8_t dir) {
    task_t t{};
    t.cm = 15;
    t.move_flags = 0x10;
    t.radius = -1.0;
    t.cmd = Chain::command(21, 3);
    uint8_t* d = t.cmd.frame.data;
    put_f32(d, 0, x);
    put_f32(d, 4, y);
    put_f32(d, 8, z);
    put_f32(d, 12, ci);
    put_f32(d, 16, cj);
    put_f32(d, 20, 0.0f);
    put_f32(d, 24, 100.0f);  // speed, mm/s
    d[28] = uint8_t(turns >> 24);
    d[29] = uint8_t(turns >> 16);
    d[30] = uint8_t(turns >> 8);
    d[31] = uint8_t(turns);
    d[32] = dir;
    d[33] = 0;  // plane xy
    d[34] = 0;  // by centre
    d[35] = 1;  // centre relative to the start
    return t;
}

TEST(TaskChain, GcodeArcWithRelativeCentreRunsOnItsCircle) {
    const double start[7] = {0.3, 0.0, 0.2, 0, 0, 0, 0};  // (300, 0, 200)
    for (uint32_t turns : {0u, 1u}) {  // 0 passes is the arc alone, as 1
        Chain c(start);
        c.push(gcode_arc(400.0f, 0.0f, 200.0f, 50.0f, 0.0f, turns, 1));
        ASSERT_TRUE(c.wait_idle());
        EXPECT_EQ(get_err(), 0);
        const auto steps = c.steps();
        ASSERT_GT(steps.size(), 10u);
        double worst = 0.0;
        for (const step_t& s : steps)
            worst = std::fmax(worst, std::fabs(std::hypot(s.tcp[3] - 350.0, s.tcp[7]) - 50.0) + std::fabs(s.tcp[11] - 200.0));
        EXPECT_LT(worst, 1e-6) << turns;
        EXPECT_NEAR(steps.back().tcp[3], 400.0, 1e-6);
        EXPECT_NEAR(steps.back().tcp[7], 0.0, 1e-6);
        // Half a turn at 100 mm/s: about pi * 50 / 100 s plus the ramps.
        EXPECT_GT(steps.size(), 400u);
    }
}

TEST(TaskChain, GcodeArcWithAbsurdTurnCountIsRefusedWithError32) {
    const double start[7] = {0.3, 0.0, 0.2, 0, 0, 0, 0};
    Chain c(start);
    c.push(gcode_arc(400.0f, 0.0f, 200.0f, 50.0f, 0.0f, 101, 1));
    ASSERT_TRUE(c.wait_idle());
    EXPECT_EQ(get_err(), ERR_CIRCLE);
    EXPECT_TRUE(c.steps().empty());
}

TEST(TaskChain, BlendedLinesTurnTheCornerOnAnArcWithoutStopping) {
    const double start[7] = {0.3, 0.0, 0.2, 0, 0, 0, 0};
    Chain c(start);
    task_t a = line_task((const double[6]){400.0, 0.0, 200.0, 0, 0, 0}, 100.0, 2000.0);
    a.cm = 7;
    a.radius = 10.0;
    task_t b = line_task((const double[6]){400.0, 100.0, 200.0, 0, 0, 0}, 100.0, 2000.0);
    c.push(a);
    c.push(b);
    ASSERT_TRUE(c.wait_idle());
    EXPECT_EQ(get_err(), 0);
    const auto steps = c.steps();
    ASSERT_GT(steps.size(), 100u);
    double nearest = 1e9, slowest_mid = 1e9;
    for (size_t i = 1; i < steps.size(); ++i) {
        const double dx = steps[i].tcp[3] - 400.0, dy = steps[i].tcp[7];
        nearest = std::fmin(nearest, std::hypot(dx, dy));
        if (std::hypot(dx, dy) < 15.0) {
            const double v = std::hypot(steps[i].tcp[3] - steps[i - 1].tcp[3], steps[i].tcp[7] - steps[i - 1].tcp[7]) * 250.0;
            slowest_mid = std::fmin(slowest_mid, v);
        }
    }
    EXPECT_GT(nearest, 1.0);        // the corner itself is cut
    EXPECT_GT(slowest_mid, 10.0);   // and passed at speed
    // One profile over line, arc and line: the path speed cruises through the
    // corner without a dip (the ramps take 60 cycles at each end).
    for (size_t i = 80; i + 80 < steps.size(); ++i) {
        const double v = std::hypot(steps[i].tcp[3] - steps[i - 1].tcp[3], steps[i].tcp[7] - steps[i - 1].tcp[7]) * 250.0;
        EXPECT_NEAR(v, 100.0, 1.0) << i;  // the blend arc runs 0.7 % fast (arc geometry)
    }
    EXPECT_NEAR(steps.back().tcp[3], 400.0, 1e-6);
    EXPECT_NEAR(steps.back().tcp[7], 100.0, 1e-6);
    // Two tasks: each one start and one finish; the arc belongs to the first.
    const auto r = c.reports();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].seq, r[1].seq);
    EXPECT_EQ(r[2].seq, r[3].seq);
    EXPECT_NE(r[0].seq, r[2].seq);
}

TEST(TaskChain, GcodeLineTakesRememberedSpeedAndRelativeCoordinates) {
    const double start[7] = {0.3, 0.0, 0.2, 0, 0, 0, 0};
    Chain c(start);
    task_t t{};
    t.cm = 6;
    t.move_flags = 0x10 | 0x02;  // decoded, added to the last target
    t.radius = -1.0;
    t.cmd = Chain::command(21, 3);
    const float vals[9] = {10.0f, 20.0f, INFINITY, 0, 0, 0, 0.0f, 0.0f, 0.0f};
    std::memcpy(t.cmd.frame.data, vals, sizeof vals);
    c.push(t);
    ASSERT_TRUE(c.wait_idle());
    const auto steps = c.steps();
    ASSERT_FALSE(steps.empty());
    EXPECT_NEAR(steps.back().tcp[3], 310.0, 1e-4);
    EXPECT_NEAR(steps.back().tcp[7], 20.0, 1e-4);
    EXPECT_NEAR(steps.back().tcp[11], 200.0, 1e-4);
    // No speed in the command: the remembered 100 mm/s.
    double vmax = 0.0;
    for (size_t i = 1; i < steps.size(); ++i)
        vmax = std::fmax(vmax, std::hypot(steps[i].tcp[3] - steps[i - 1].tcp[3], steps[i].tcp[7] - steps[i - 1].tcp[7]) * 250.0);
    EXPECT_LE(vmax, 100.0 + 1e-6);
}

}  // namespace

namespace {

using chain::Chain;

TEST(TaskChain, ReducedModeChangeReplansUnstartedTasksInOrderFromTheFirstOnesStart) {
    const double start[7] = {};
    Chain c(start);
    const double a[7] = {0.5, 0, 0, 0, 0, 0, 0};
    c.push(joint_task(a, 1.0, 5.0));
    test_support::wait_until([&] { return c.steps().size() >= 10; }, 5000000, 200);
    c.pause(true);
    for (double x : {0.6, 0.7, 0.8}) {
        const double q[7] = {x, 0, 0, 0, 0, 0, 0};
        c.push(joint_task(q, 1.0, 5.0));
    }
    test_support::wait_until([&] { return c.queues().plan.size() >= 3 && c.queues().task.size() == 0; }, 5000000, 200);
    ASSERT_EQ(c.queues().plan.size(), 3);
    // Slower joints from now on: the three planned tasks must follow the new limit.
    p2p_velo_max = 0.2;
    set_reduced_changed(true);
    c.pause(false);
    ASSERT_TRUE(c.wait_idle());
    p2p_velo_max = M_PI;
    EXPECT_EQ(get_reduced_changed(), 0);
    const auto steps = c.steps();
    ASSERT_FALSE(steps.empty());
    EXPECT_NEAR(steps.back().angle[0], 0.8, 1e-9);
    // After the first task's end (0.5) every step respects 0.2 rad/s and runs forward.
    size_t i = 0;
    while (i < steps.size() && steps[i].angle[0] < 0.5 - 1e-9) ++i;
    ASSERT_LT(i + 1, steps.size());
    for (size_t k = i + 1; k < steps.size(); ++k) {
        const double v = (steps[k].angle[0] - steps[k - 1].angle[0]) * 250.0;
        EXPECT_LE(v, 0.2 + 1e-9) << k;
        EXPECT_GE(v, -1e-12) << k;
    }
    // Four tasks, each started and finished once, in order.
    const auto r = c.reports();
    ASSERT_EQ(r.size(), 8u);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(r[2 * k].type, FB_STARTED);
        EXPECT_EQ(r[2 * k + 1].type, FB_FINISHED);
        TaskOrigin o;
        ASSERT_TRUE(c.task().get_task_origin(r[2 * k].seq, &o));
        EXPECT_EQ(o.task_id, k + 1);
    }
}

}  // namespace

namespace {

using chain::Chain;

TEST(TaskChain, PlaybackJointMoveWithoutSpeedCreepsAtTheFloor) {
    const double start[7] = {};
    Chain c(start);
    const double q[7] = {0.001, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(c.task().push_joint_move(q, false, 0.0, 0.0), 0);
    ASSERT_TRUE(c.wait_idle());
    const auto steps = c.steps();
    ASSERT_FALSE(steps.empty());
    EXPECT_NEAR(steps.back().angle[0], 0.001, 1e-12);
    double vmax = 0.0;
    for (size_t i = 1; i < steps.size(); ++i) vmax = std::fmax(vmax, (steps[i].angle[0] - steps[i - 1].angle[0]) * 250.0);
    EXPECT_LE(vmax, 0.001 * 1.01);  // the whole-cycle sampling of the profile stretches it a little
}

TEST(TaskChain, SleepTaskWaitsAfterTheMotionBeforeTheNextTask) {
    const double start[7] = {};
    Chain c(start);
    const double a[7] = {0.05, 0, 0, 0, 0, 0, 0};
    const double b[7] = {0.1, 0, 0, 0, 0, 0, 0};
    c.push(joint_task(a, 1.0, 5.0));
    task_t s{};
    s.cm = 31;
    s.tmp_c = 0.3f;
    c.push(s);
    c.push(joint_task(b, 1.0, 5.0));
    // During the sleep the state says so and the second move has not started.
    test_support::wait_until([] { return get_task_sleeping(); }, 5000000, 200);
    ASSERT_TRUE(get_task_sleeping());
    const int64_t slept_from = now_us();
    const size_t before = c.steps().size();
    // Every count taken while the state still says it sleeps is the one before.
    size_t moved_on = 0;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            const size_t n = c.steps().size();
            if (!get_task_sleeping()) return true;
            moved_on = std::max(moved_on, n - before);
            return false;
        },
        5000000, 1000));
    EXPECT_EQ(moved_on, 0u) << "steps during the sleep";
    ASSERT_TRUE(c.wait_idle());
    EXPECT_GE(now_us() - slept_from, 250000);
    EXPECT_FALSE(get_task_sleeping());
    EXPECT_NEAR(c.steps().back().angle[0], 0.1, 1e-12);
}

}  // namespace

namespace {

using chain::Chain;

TEST(TaskChain, ShortBlendedLinesShareOneProfile) {
    // Lines too short to reach their speed on their own: one profile over
    // line, arc and line carries the speed through the corner and stops once.
    const double start[7] = {0.3, 0.0, 0.2, 0, 0, 0, 0};
    Chain c(start);
    task_t a = line_task((const double[6]){310.0, 0.0, 200.0, 0, 0, 0}, 200.0, 2000.0);
    a.cm = 7;
    a.radius = 2.0;
    task_t b = line_task((const double[6]){310.0, 10.0, 200.0, 0, 0, 0}, 200.0, 2000.0);
    c.push(a);
    c.push(b);
    ASSERT_TRUE(c.wait_idle());
    EXPECT_EQ(get_err(), 0);
    const auto steps = c.steps();
    ASSERT_GT(steps.size(), 10u);
    EXPECT_NEAR(steps.back().tcp[3], 310.0, 1e-6);
    EXPECT_NEAR(steps.back().tcp[7], 10.0, 1e-6);
    // Speed rises once and falls once: no stop or dip at the piece boundaries.
    std::vector<double> v;
    for (size_t i = 1; i < steps.size(); ++i)
        v.push_back(std::hypot(steps[i].tcp[3] - steps[i - 1].tcp[3], steps[i].tcp[7] - steps[i - 1].tcp[7]) * 250.0);
    size_t peak = 0;
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] > v[peak]) peak = i;
    for (size_t i = 1; i <= peak; ++i) EXPECT_GE(v[i], v[i - 1] * 0.99 - 1e-6) << i;
    for (size_t i = peak + 1; i < v.size(); ++i) EXPECT_LE(v[i], v[i - 1] * 1.01 + 1e-6) << i;
}

}  // namespace

namespace {

using chain::Chain;

bool same_target(const TaskTargetValues& a, const TaskTargetValues& b) {
    for (int i = 0; i < 16; ++i)
        if (std::fabs(a.pose[i] - b.pose[i]) > 1e-9) return false;
    return true;
}

TEST(TaskChain, CheckOnlyChainLeavesTheLastTargetWhereItWas) {
    const double start[7] = {0.3, 0.0, 0.2, 0, 0, 0, 0};
    Chain c(start);
    // A real move first, so the last target is a pose of its own.
    c.push(line_task((const double[6]){320.0, 0.0, 200.0, 0, 0, 0}, 100.0, 2000.0));
    ASSERT_TRUE(c.wait_idle());
    TaskTargetValues before;
    c.task().get_target(&before);
    const size_t moved = c.steps().size();
    for (uint8_t oc : {3, 3, 2}) {
        const double p[6] = {330.0 + oc, 5.0, 200.0, 0, 0, 0};
        task_t t = line_task(p, 100.0, 2000.0);
        t.only_check = oc;
        c.push(t);
    }
    ASSERT_TRUE(c.wait_idle());
    TaskTargetValues after;
    c.task().get_target(&after);
    EXPECT_TRUE(same_target(before, after));
    // A single check after the chain leaves it too, and nothing was executed.
    task_t one = line_task((const double[6]){350.0, 0.0, 200.0, 0, 0, 0}, 100.0, 2000.0);
    one.only_check = 1;
    c.push(one);
    ASSERT_TRUE(c.wait_idle());
    c.task().get_target(&after);
    EXPECT_TRUE(same_target(before, after));
    EXPECT_EQ(c.steps().size(), moved);
    c.step().set_check_mode(0);
}

}  // namespace
