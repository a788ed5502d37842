// The step and task processes stop as one pair: their threads are joined
// (nothing runs afterwards), stopping twice is harmless, and a pair torn down
// in the middle of a motion, with the stop rules calling across, never hangs.
#include <gtest/gtest.h>

#include "task/chain_fixture.h"

namespace {

using chain::Chain;

const double kStart[7] = {0.3, 0.0, 0.2, 0, 0, 0, 0};  // TCP at (300, 0, 200)

task_t line_to(double x) {
    const double pose[6] = {x, 0.0, 200.0, 0, 0, 0};
    return chain::line_task(pose, 100.0, 2000.0);
}

TEST(MotionPair, StoppedProcessesTakeNothingMoreAndStopTwiceIsHarmless) {
    Chain c(kStart);
    c.task().stop();
    c.step().stop();
    c.push(line_to(320.0));
    // Both threads are joined, so no clock of theirs runs that could be
    // counted: the pause only gives a thread that wrongly lived on its chance.
    sleep_us(50000);
    EXPECT_EQ(c.queues().task.size(), 1) << "a stopped task thread still took a task";
    EXPECT_EQ(c.queues().plan.size(), 0);
    // The chain's own teardown stops the pair once more.
}

TEST(MotionPair, TeardownInTheMiddleOfMotionAndStopsEndsPromptly) {
    for (int run = 0; run < 8; ++run) {
        const int64_t t0 = now_us();
        {
            Chain c(kStart);
            c.pause(run % 2 == 0);  // a full joint queue: the step thread waits in its push loop
            set_runing(RUN_MOVING);
            c.push(line_to(700.0));
            c.push(line_to(300.0));
            sleep_us(2000 * (run + 1));  // a different point of the motion to tear down in each run
            // The stop rules make the step thread call into the task process.
            if (run % 4 >= 2) set_runing(RUN_STOP_AFTER);
        }
        EXPECT_LT(now_us() - t0, 2000000) << "run " << run;  // only a bound on a hang
        // A stage stopped mid-motion leaves its busy flag; the next chain starts idle.
        for (int i = 0; i < BUSY_COUNT; ++i) set_busy(i, 0);
        set_runing(RUN_READY);
    }
}

TEST(MotionPair, StopWithAMissingPartnerClearsBoth) {
    StepProc* step = nullptr;
    TaskProc* task = nullptr;
    stop_motion_pair(step, task);
    EXPECT_EQ(step, nullptr);
    EXPECT_EQ(task, nullptr);
}

}  // namespace
