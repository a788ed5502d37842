// The step process in the chain: stops by run state, inverse-kinematics
// failures, feedback-check plans, in-plan plans and the busy flag.
#include <gtest/gtest.h>

#include <optional>

#include <cmath>

#include "task/chain_fixture.h"

namespace {

using chain::Chain;

task_t line_to(double x, double velo, double acc) {
    const double pose[6] = {x, 0.0, 200.0, 0, 0, 0};
    return chain::line_task(pose, velo, acc);
}

const double kStart[7] = {0.3, 0.0, 0.2, 0, 0, 0, 0};  // TCP at (300, 0, 200)

std::atomic<double> g_ik_x_max{1e9};

int failing_ik(const double T[16], const double seed[7], double q[7], uint8_t j, IkSolutionList* l, uint8_t c) {
    if (T[3] > g_ik_x_max.load()) return -1;
    return chain::gantry_ik(T, seed, q, j, l, c);
}

TEST(StepProc, StopAfterQueuedMotionDeceleratesThenReportsRunState5) {
    Chain c(kStart);
    set_runing(RUN_MOVING);
    c.push(line_to(700.0, 200.0, 2000.0));
    // Wait until the arm cruises, then ask for a stop after the queued motion.
    test_support::wait_until([&] { return c.steps().size() >= 150; }, 5000000, 500);
    ASSERT_EQ(set_runing(RUN_STOP_AFTER), 0);
    test_support::wait_until([] { return get_runing() == RUN_STOP_CHANGE; }, 5000000, 500);
    EXPECT_EQ(get_runing(), RUN_STOP_CHANGE);
    ASSERT_TRUE(c.wait_idle());
    const auto steps = c.steps();
    ASSERT_GT(steps.size(), 150u);
    double T[16];
    chain::gantry_fk(steps.back().angle, T);
    EXPECT_LT(T[3], 700.0 - 1.0);  // stopped short of the target
    // No jump: the per-cycle advance changes by at most what 50000 mm/s^2 allows (0.8 mm per cycle^2 ... with margin).
    for (size_t i = 2; i < steps.size(); ++i) {
        const double v1 = (steps[i].angle[0] - steps[i - 1].angle[0]) * 1000.0 * 250.0;
        const double v0 = (steps[i - 1].angle[0] - steps[i - 2].angle[0]) * 1000.0 * 250.0;
        EXPECT_LE(std::fabs(v1 - v0) * 250.0, 50000.0 * 1.01) << i;
        EXPECT_GE(v1, -1e-6) << i << " of " << steps.size() << " v0 " << v0;  // never backwards
    }
    // The last cycles come to rest.
    const double v_end = (steps.back().angle[0] - steps[steps.size() - 2].angle[0]) * 1000.0 * 250.0;
    EXPECT_LT(v_end, 5.0);
}

TEST(StepProc, StopState4EmptiesTheQueuesAndResynchronises) {
    Chain c(kStart);
    // Paced as the motor loop takes them: the first line (300 to 700 mm at
    // 100 mm/s) lasts 4 s, so a stop this test sends late still lands in it.
    c.pace(4000);
    c.push(line_to(700.0, 100.0, 2000.0));
    c.push(line_to(300.0, 100.0, 2000.0));
    test_support::wait_until([&] { return c.steps().size() >= 50; }, 5000000, 500);
    set_runing(RUN_STOPPED);
    ASSERT_TRUE(c.wait_idle());
    EXPECT_EQ(c.queues().plan.size(), 0);
    EXPECT_EQ(c.queues().task.size(), 0);
    const auto steps = c.steps();
    ASSERT_FALSE(steps.empty());
    double T[16];
    chain::gantry_fk(steps.back().angle, T);
    EXPECT_LT(T[3], 700.0 - 1.0);  // the first line was not finished
    EXPECT_LT(steps.size(), 1000u);
}

TEST(StepProc, LineWhoseInverseKinematicsFailsMidwayRunsOutThenRaises21) {
    Chain c(kStart);
    g_ik_x_max.store(350.0);
    chain::gantry_model().ik = &failing_ik;
    c.push(line_to(400.0, 100.0, 2000.0));
    ASSERT_TRUE(c.wait_idle());
    g_ik_x_max.store(1e9);
    EXPECT_EQ(get_err(), ERR_IK);
    const auto steps = c.steps();
    ASSERT_FALSE(steps.empty());
    double T[16];
    chain::gantry_fk(steps.back().angle, T);
    EXPECT_LE(T[3], 350.0);
    EXPECT_GT(T[3], 349.0);  // every target before the failure was executed
}

TEST(StepProc, FeedbackCheckPlanGivesOneMarkedRecordWithTheLastTarget) {
    Chain c(kStart);
    c.push(line_to(320.0, 100.0, 2000.0));
    task_t fb{};
    fb.cm = 99;
    fb.cmd = Chain::command(253, 3);
    c.push(fb);
    ASSERT_TRUE(c.wait_idle());
    const auto r = c.reports();
    // Line: start, finish; check: one finish with code 2.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].type, FB_FINISHED);
    EXPECT_EQ(r[2].code, 2);
    EXPECT_NE(r[2].seq, r[0].seq);
}

int g_inplan_calls = 0;
struct CountingInplan final : InplanExecutor {
    StepResult run(StepProc&, plan_t* plan, int64_t) override {
        if (plan->cm == 52) ++g_inplan_calls;
        return StepResult::kInplanDone;
    }
};

TEST(StepProc, InPlanPlansGoToTheInPlanExecutorAndMoveNothing) {
    g_inplan_calls = 0;
    CountingInplan counting;
    Chain c(kStart, true, &counting);
    task_t t{};
    t.cm = 52;
    c.push(t);
    c.push(t);
    ASSERT_TRUE(c.wait_idle());
    EXPECT_EQ(g_inplan_calls, 2);
    EXPECT_TRUE(c.steps().empty());
}

TEST(StepProc, EmptyPlanQueueLeavesTheStepBusyFlagClear) {
    Chain c(kStart);
    // The step thread shows nothing of the rounds it idles through, so a
    // sleep gives it a few; the flag must be clear whenever it is looked at.
    sleep_us(20000);
    EXPECT_EQ(ry_state_block().busy[BUSY_STEP].load(), 0);
}

}  // namespace
