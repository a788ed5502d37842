// The task and step threads against a test consumer on a virtual 250 Hz clock.
#include <gtest/gtest.h>

#include <cmath>

#include "chain_fixture.h"
#include "model/pose_geometry.h"

namespace {

using chain::Chain;

task_t joint_task(const double q[7], double velo, double acc) {
    task_t t{};
    t.cm = 1;
    std::memcpy(t.angle, q, sizeof t.angle);
    t.velo = velo;
    t.acc = acc;
    t.radius = -1.0;
    t.cmd = Chain::command(23, 3);
    return t;
}

task_t line_task(const double pose[6], double velo, double acc) {
    task_t t{};
    t.cm = 6;
    pose_to_frame(pose, t.pos1);
    t.velo = velo;
    t.acc = acc;
    t.radius = -1.0;
    t.cmd = Chain::command(21, 3);
    return t;
}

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
