// Profile computation and sampling run in the real-time threads: they must
// not allocate. Counts the operator new calls of the testing thread.
#include <gtest/gtest.h>

#include "plan_velocity/plan.h"
#include "plan_velocity/scurve_math.h"

#include "support/alloc_probe.inc"

TEST(NoAllocation, ProfilesAndSamplingAllocateNothing) {
    allocprobe::start();
    int sink = 0;
    for (int way = 0; way < 4; ++way) {
        plan_t pl{};
        pl.mvtype = way < 2 ? MOVE_LINE : (way == 2 ? MOVE_LINE_BLEND : MOVE_JOINT);
        pl.len = 100.0;
        pl.start_flag = 1;
        curve_conditiont_t ct{100.0, {way == 1 ? 50.0 : 0.0, 100.0, way == 2 ? 100.0 : 0.0}, {0, 2000, 0}, 10000};
        curve_conditiont_t cr{0.5, {0, 0.6, 0}, {0, 30, 0}, 500};
        sink += static_cast<int>(plan_scurve(&pl, &ct, &cr, 250.0));
        PlanPoint pt{};
        PlanSampler sampler{};
        while (plan_get_nextpoint(&sampler, &pl, &pt, 0, nullptr) == SampleResult::kSampled) sink += pt.cnt;
    }
    EXPECT_EQ(allocprobe::stop(), 0);
    EXPECT_GT(sink, 0);
}
