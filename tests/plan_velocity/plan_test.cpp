// Plan-level profile choice, cycle counts and per-cycle sampling.
#include "plan_velocity/plan.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr double kFreq = 250.0;

curve_conditiont_t cond(double len, double v_s, double v_max, double v_e, double a_max, double jerk) {
    curve_conditiont_t c{};
    c.len = len;
    c.velo[0] = v_s;
    c.velo[1] = v_max;
    c.velo[2] = v_e;
    c.acc[1] = a_max;
    c.jerk = jerk;
    return c;
}

// A 100 mm line at 100 mm/s, 2000 mm/s^2, 10000 mm/s^3 without rotation.
plan_t line_plan() {
    plan_t pl{};
    pl.mvtype = MOVE_LINE;
    pl.len = 100.0;
    pl.start_flag = 1;
    curve_conditiont_t ct = cond(100.0, 0, 100, 0, 2000, 10000);
    curve_conditiont_t cr{};
    EXPECT_EQ(plan_scurve(&pl, &ct, &cr, kFreq), PlanResult::kOk);
    return pl;
}

}  // namespace

TEST(PlanScurve, LineTranslationGovernsWithCumulativeSegments) {
    const plan_t pl = line_plan();
    EXPECT_EQ(pl.rest.type, 14);
    const double t[7] = {0.1, 0.1, 0.2, 1.0, 1.1, 1.1, 1.2};
    for (int i = 0; i < 7; ++i) EXPECT_NEAR(pl.rest.time[i], t[i], 1e-12) << i;
    EXPECT_NEAR(pl.rest.s[0], 1.0 / 0.6, 1e-4);
    EXPECT_NEAR(pl.rest.s[2], 10.0, 1e-9);
    EXPECT_NEAR(pl.rest.s[3], 90.0, 1e-9);
    EXPECT_NEAR(pl.rest.s[6], 100.0, 1e-9);
    EXPECT_NEAR(pl.time, 1.2, 1e-12);
    EXPECT_EQ(pl.sum, 300);
}

TEST(PlanScurve, JointMoveCycleCounts) {
    struct Case {
        double len;
        double time;
        int sum;
    } cases[] = {{1.0, 1.7, 425}, {0.1, 4 * std::cbrt(0.1 / 20.0), 171}};
    for (const Case& k : cases) {
        plan_t pl{};
        pl.mvtype = MOVE_JOINT;
        curve_conditiont_t ct = cond(k.len, 0, 1, 0, 2, 10);
        curve_conditiont_t cr{};
        ASSERT_EQ(plan_scurve(&pl, &ct, &cr, kFreq), PlanResult::kOk);
        EXPECT_EQ(pl.rest.type, 0);
        EXPECT_NEAR(pl.time, k.time, 1e-9);
        EXPECT_EQ(pl.sum, k.sum);
    }
}

TEST(PlanScurve, GoverningProfileChoice) {
    struct Case {
        double len_t;
        double len_r;
        int type;
    } cases[] = {
        {0.0, 1.0, 15},     // orientation change only
        {1.0, 1.0, 15},     // equal totals keep the rotation
        {100.0, 0.1, 14},   // the longer translation governs
        {0.0, 0.0, 0},      // nothing moves: empty profile
    };
    for (const Case& k : cases) {
        plan_t pl{};
        pl.mvtype = MOVE_LINE;
        curve_conditiont_t ct = cond(k.len_t, 0, 100, 0, 2000, 10000);
        curve_conditiont_t cr = cond(k.len_r, 0, 100, 0, 2000, 10000);
        ASSERT_EQ(plan_scurve(&pl, &ct, &cr, kFreq), PlanResult::kOk);
        EXPECT_EQ(pl.rest.type, k.type) << k.len_t << " " << k.len_r;
    }
}

TEST(PlanScurve, JointMoveToCurrentJointsHasZeroCycles) {
    plan_t pl{};
    pl.mvtype = MOVE_JOINT;
    curve_conditiont_t ct = cond(0.0, 0, 1, 0, 2, 10);
    curve_conditiont_t cr{};
    ASSERT_EQ(plan_scurve(&pl, &ct, &cr, kFreq), PlanResult::kOk);
    EXPECT_EQ(pl.sum, 0);
}

TEST(PlanScurve, Failures) {
    plan_t pl{};
    curve_conditiont_t ct = cond(1.0, 0, 1, 0, 2, 10);
    curve_conditiont_t cr{};
    pl.mvtype = REC_TRAJ;
    EXPECT_EQ(plan_scurve(&pl, &ct, &cr, kFreq), PlanResult::kBadMoveType);
    EXPECT_EQ(pl.rest.type, static_cast<int>(PlanResult::kBadMoveType));
    // A duration beyond the 32-bit cycle range: sum -1.
    pl = plan_t{};
    pl.mvtype = MOVE_JOINT;
    ct = cond(1e9, 0, 1e-3, 0, 2, 10);
    ASSERT_EQ(plan_scurve(&pl, &ct, &cr, kFreq), PlanResult::kOk);
    EXPECT_EQ(pl.sum, -1);
    // A cruise phase that cannot be planned (negative jerk-free discriminant
    // is impossible here, so use a NaN length) fails the Cartesian entry with -1.
    pl = plan_t{};
    pl.mvtype = MOVE_LINE_BLEND;
    ct = cond(10.0, 0, NAN, 0, 2000, 10000);
    testing::internal::CaptureStdout();
    EXPECT_EQ(plan_scurve(&pl, &ct, &cr, kFreq), PlanResult::kProfileFailed);
    testing::internal::GetCapturedStdout();
    // A stop that only fits as a constant deceleration beyond the limits
    // (200 mm/s within 1 mm, line and joint move alike) is reported with its
    // own code; the plan holds that stop for a caller that decides to run it.
    for (int mv : {MOVE_LINE, MOVE_JOINT}) {
        pl = plan_t{};
        pl.mvtype = mv;
        ct = cond(1.0, 200, 200, 0, 2000, 10000);
        testing::internal::CaptureStdout();
        const PlanResult ret = plan_scurve(&pl, &ct, &cr, kFreq);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, PlanResult::kStopOverJerk) << mv;
        EXPECT_EQ(pl.rest.type, mv == MOVE_LINE ? 14 : 0);
        EXPECT_DOUBLE_EQ(pl.rest.s[6], 1.0);
        EXPECT_DOUBLE_EQ(pl.time, 0.01);
    }
}

TEST(PlanSampling, LineSamplesInFloatingPointTime) {
    plan_t pl = line_plan();
    PlanPoint pt{};
    PlanSampler sampler{};
    int n = 0;
    double s_at_150 = -1, v_at_150 = -1;
    while (plan_get_nextpoint(&sampler, &pl, &pt, 0, nullptr) == SampleResult::kSampled) {
        ++n;
        if (pt.cnt == 150) {
            s_at_150 = pt.s;
            v_at_150 = pt.velocity;
        }
    }
    EXPECT_EQ(n, 300);
    EXPECT_NEAR(s_at_150, 50.0, 1e-9);  // t = 0.6 s
    EXPECT_NEAR(v_at_150, 100.0, 1e-9);
    // Past the last cycle the plan stays finished.
    EXPECT_EQ(plan_get_nextpoint(&sampler, &pl, &pt, 0, nullptr), SampleResult::kEnded);
}

TEST(PlanSampling, LastCycleReturnsEndPointEvenWhenLengthReachedEarly) {
    // A translation plan whose length is reached before its last cycle ends
    // early, except on the last cycle itself.
    plan_t pl = line_plan();
    pl.len = 50.0;
    PlanPoint pt{};
    PlanSampler sampler{};
    int n = 0;
    while (plan_get_nextpoint(&sampler, &pl, &pt, 0, nullptr) == SampleResult::kSampled) ++n;
    EXPECT_EQ(n, 149);  // cycle 150 reaches 50 mm
    pl = line_plan();
    pt = PlanPoint{};
    pt.cnt = 299;
    pl.start_flag = 0;
    ASSERT_EQ(plan_get_nextpoint(&sampler, &pl, &pt, 0, nullptr), SampleResult::kSampled);
    EXPECT_EQ(pt.cnt, 300);
    EXPECT_NEAR(pt.s, 100.0, 1e-9);
}

TEST(PlanSampling, StopReplanBringsVelocityToRest) {
    plan_t pl = line_plan();
    PlanPoint pt{};
    PlanSampler sampler{};
    for (int i = 0; i < 100; ++i) ASSERT_EQ(plan_get_nextpoint(&sampler, &pl, &pt, 0, nullptr), SampleResult::kSampled);
    // At 0.4 s the line cruises at 100 mm/s; stop with 1000 mm/s^2, 5000 mm/s^3.
    StopCondition stop{1000.0, 5000.0, pt};
    ASSERT_EQ(plan_get_nextpoint(&sampler, &pl, &pt, 1, &stop), SampleResult::kSampled);
    EXPECT_LT(pl.sum, 300);
    PlanPoint last = pt;
    double prev_v = pt.velocity;
    while (plan_get_nextpoint(&sampler, &pl, &pt, 0, nullptr) == SampleResult::kSampled) {
        EXPECT_LE(pt.velocity, prev_v + 1e-9);
        prev_v = pt.velocity;
        last = pt;
    }
    EXPECT_EQ(last.cnt, pl.sum);
    EXPECT_NEAR(last.velocity, 0.0, 1e-6);
    EXPECT_LT(last.s, 100.0);
    // From 100 mm/s with a 1000, j 5000 the limit is not reached: two jerk
    // ramps of sqrt(100 / 5000) s, at 50 mm/s on average.
    const double ramp = std::sqrt(100.0 / 5000.0);
    EXPECT_NEAR(last.s - stop.point.s, 100.0 * ramp, 0.5);
}

// Each sampler carries its own count: sampling another plan stream in between
// (another thread, another sampler) does not move the count that a plan
// without a start flag continues from.
TEST(PlanSampling, SamplersDoNotShareTheCarriedCount) {
    PlanSampler a{};
    PlanSampler b{};
    plan_t pa = line_plan();
    PlanPoint pt{};
    for (int i = 0; i < 50; ++i) ASSERT_EQ(plan_get_nextpoint(&a, &pa, &pt, 0, nullptr), SampleResult::kSampled);
    plan_t pb = line_plan();
    PlanPoint other{};
    for (int i = 0; i < 10; ++i) ASSERT_EQ(plan_get_nextpoint(&b, &pb, &other, 0, nullptr), SampleResult::kSampled);
    EXPECT_EQ(b.carried_cnt, 10);
    // The same plan handed over without its start flag, from a fresh sample.
    pa.start_flag = 0;
    pt = PlanPoint{};
    ASSERT_EQ(plan_get_nextpoint(&a, &pa, &pt, 0, nullptr), SampleResult::kSampled);
    EXPECT_EQ(pt.cnt, 51);
    EXPECT_EQ(a.carried_cnt, 51);
    EXPECT_DOUBLE_EQ(a.sample_period, 0.004);
}
