// S-curve profile computations: worked examples and a property sweep.
#include "plan_velocity/scurve_math.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "plan_velocity/plan.h"

namespace {

curve_conditiont_t cond(double len, double v_s, double v_max, double v_e, double a_s, double a_max,
                        double jerk) {
    curve_conditiont_t c{};
    c.len = len;
    c.velo[0] = v_s;
    c.velo[1] = v_max;
    c.velo[2] = v_e;
    c.acc[0] = a_s;
    c.acc[1] = a_max;
    c.jerk = jerk;
    return c;
}

double sum_time(const ScurveProfile& p) {
    double t = 0;
    for (double d : p.time) t += d;
    return t;
}

double sum_dist(const ScurveProfile& p) {
    double s = 0;
    for (double d : p.s) s += d;
    return s;
}

}  // namespace

TEST(ScurveRestToRest, JointMoveReachesAllLimits) {
    // 1 rad at v 1, a 2, j 10: every segment present.
    ScurveProfile p{};
    ASSERT_EQ(scurve_rest_to_rest(&p, 1.0, 1.0, 10.0, 2.0), ScurveResult::kOk);
    const double want[7] = {0.2, 0.3, 0.2, 0.3, 0.2, 0.3, 0.2};
    for (int i = 0; i < 7; ++i) EXPECT_NEAR(p.time[i], want[i], 1e-12) << i;
    EXPECT_NEAR(sum_dist(p), 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(p.velo[3], 1.0);
}

TEST(ScurveRestToRest, ShortMoveUsesFourJerkSegments) {
    ScurveProfile p{};
    ASSERT_EQ(scurve_rest_to_rest(&p, 0.1, 1.0, 10.0, 2.0), ScurveResult::kOk);
    const double T = std::cbrt(0.1 / 20.0);
    EXPECT_NEAR(T, 0.17100, 1e-5);
    const double want[7] = {T, 0, T, 0, T, 0, T};
    for (int i = 0; i < 7; ++i) EXPECT_NEAR(p.time[i], want[i], 1e-12) << i;
    EXPECT_NEAR(sum_time(p), 0.68399, 1e-5);
    EXPECT_NEAR(sum_dist(p), 0.1, 1e-12);
}

TEST(ScurveShort, AccelerationLimitReachedWithoutCruise) {
    // 0.5 rad at a 2, j 10: longer than the 0.16 rad of the pure jerk form.
    ScurveProfile p{};
    ASSERT_EQ(scurve_short(&p, 0.5, 10.0, 2.0), ScurveResult::kOk);
    EXPECT_NEAR(p.time[0], 0.2, 1e-12);
    EXPECT_GT(p.time[1], 0.0);
    EXPECT_EQ(p.time[3], 0.0);
    EXPECT_NEAR(sum_dist(p), 0.5, 1e-12);
    EXPECT_EQ(scurve_short(&p, 5e-7, 10.0, 2.0), ScurveResult::kZeroLength);
}

TEST(ScurveRestToRest, ZeroLengthIsRefused) {
    ScurveProfile p{};
    EXPECT_EQ(scurve_rest_to_rest(&p, 0.0, 1.0, 10.0, 2.0), ScurveResult::kZeroLength);
}

// The fallback is written for a caller that accepts it, but reported: its
// acceleration jumps to -20000 (ten times the limit) at once.
TEST(ScurveEndZero, StopShorterThanStoppingDistanceIsOneConstantDecelerationAndReported) {
    curve_conditiont_t c = cond(1.0, 200, 200, 0, 0, 2000, 10000);
    ScurveProfile p{};
    testing::internal::CaptureStdout();
    const ScurveResult ret = Scurve::cal_endzero(&c, &p);
    const std::string said = testing::internal::GetCapturedStdout();
    ASSERT_EQ(ret, ScurveResult::kStopOverJerk);
    EXPECT_NE(said.find("src/plan_velocity/scurve_math  Error: err = -17\n"), std::string::npos);
    for (int i = 0; i < 7; ++i) {
        if (i == 5) continue;
        EXPECT_EQ(p.time[i], 0.0) << i;
        EXPECT_EQ(p.s[i], 0.0) << i;
    }
    EXPECT_DOUBLE_EQ(p.s[5], 1.0);
    EXPECT_DOUBLE_EQ(p.acc[5], -20000.0);
    EXPECT_DOUBLE_EQ(p.time[5], 0.01);
    EXPECT_DOUBLE_EQ(p.velo[5], 200.0);
}

TEST(ScurveEndZero, SlowStartLowersCruiseSpeedByStepsOfEightTenths) {
    // From 10 mm/s with room for the stop but not for reaching 100 mm/s.
    curve_conditiont_t c = cond(5.0, 10, 100, 0, 0, 2000, 10000);
    ScurveProfile p{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(Scurve::cal_endzero(&c, &p), ScurveResult::kOk);
    const std::string err = testing::internal::GetCapturedStderr();
    int passes = 0;
    for (size_t at = err.find("RECURSIVE call IN!!"); at != std::string::npos;
         at = err.find("RECURSIVE call IN!!", at + 1)) {
        ++passes;
    }
    ASSERT_GT(passes, 0);
    EXPECT_NEAR(c.velo[1], 100.0 * std::pow(0.8, passes), 1e-9);
    EXPECT_NEAR(sum_dist(p), 5.0, 1e-9);
}

TEST(ScurveEndZero, FastStartCruisesAtStartSpeedThenStops) {
    // 150 of 200 mm/s: above half the cruise speed, no room to reach 200.
    curve_conditiont_t c = cond(25.0, 150, 200, 0, 0, 2000, 10000);
    ScurveProfile p{};
    ASSERT_EQ(Scurve::cal_endzero(&c, &p), ScurveResult::kOk);
    EXPECT_DOUBLE_EQ(c.velo[1], 150.0);
    EXPECT_EQ(p.time[0] + p.time[1] + p.time[2], 0.0);
    EXPECT_DOUBLE_EQ(p.velo[3], 150.0);
    EXPECT_NEAR(sum_dist(p), 25.0, 1e-9);
}

TEST(ScurveToCruise, ShortBlendSegmentReportsVelocityReached) {
    // From 0 to 100 mm/s (a 2000, j 10000): phase distances 1.667, 0, 8.333.
    struct Case {
        double len;
        int last_segment;  // the segment the length ends in
    } cases[] = {{1.0, 0}, {5.0, 2}, {9.99, 2}};
    for (const Case& k : cases) {
        curve_conditiont_t c = cond(k.len, 0, 100, 100, 0, 2000, 10000);
        ScurveProfile p{};
        ASSERT_EQ(scurve_to_cruise(&c, &p), ScurveResult::kOk) << k.len;
        for (int i = k.last_segment + 1; i < 7; ++i) EXPECT_EQ(p.time[i], 0.0) << k.len;
        EXPECT_NEAR(sum_dist(p), k.len, 1e-9);
        // The reported end state is the profile's own end state.
        double t = 0, v = 0, a = 0, s = 0;
        for (int i = 0; i <= k.last_segment; ++i) {
            s += seg_dist(p.time[i], v, a, p.jerk[i]);
            v = seg_velo(p.time[i], v, a, p.jerk[i]);
            a = seg_acc(p.time[i], a, p.jerk[i]);
            t += p.time[i];
        }
        EXPECT_NEAR(c.velo[2], v, 1e-9) << k.len;
        EXPECT_NEAR(c.acc[2], a, 1e-9) << k.len;
        EXPECT_LT(c.velo[2], 100.0);
    }
    // With a constant-acceleration part (v 1000): the length ends in segment 1.
    curve_conditiont_t c = cond(20.0, 0, 1000, 1000, 0, 2000, 10000);
    ScurveProfile p{};
    ASSERT_EQ(scurve_to_cruise(&c, &p), ScurveResult::kOk);
    EXPECT_GT(p.time[1], 0.0);
    EXPECT_EQ(p.time[2], 0.0);
    EXPECT_DOUBLE_EQ(c.acc[2], 2000.0);
    EXPECT_NEAR(sum_dist(p), 20.0, 1e-9);
}

TEST(ScurvePhase, SlowingDownMirrorsSignsAndStopsAtZeroAcceleration) {
    double times[3], velos[4] = {0, 0, 0, -1}, dists[3], accs[3], jerks[3];
    ASSERT_EQ(scurve_phase(times, velos, dists, accs, jerks, 1, 300, 100, 0, 10000, 2000), ScurveResult::kOk);
    EXPECT_EQ(velos[3], -1);  // keep_end leaves the fourth velocity alone
    EXPECT_LT(jerks[0], 0);
    double v = 300, a = 0;
    for (int k = 0; k < 3; ++k) {
        v = seg_velo(times[k], v, a, jerks[k]);
        a = seg_acc(times[k], a, jerks[k]);
    }
    EXPECT_NEAR(v, 100, 1e-9);
    EXPECT_NEAR(a, 0, 1e-9);
}

// Random boundary conditions of the kinds the planner produces: integrating
// the piecewise-constant jerk from the start state reproduces the evaluated
// position, velocity and acceleration; the limits hold; the length is met.
TEST(ScurveProperty, RandomConditionsStayConsistentAndWithinLimits) {
    int fallbacks = 0;
    std::mt19937 rng(20261216);
    std::uniform_real_distribution<double> u01(0.0, 1.0);
    for (int n = 0; n < 3000; ++n) {
        const int way = n % 3;  // 0 rest to rest, 1 to a stop, 2 to cruise
        const double V = 1.0 + 999.0 * u01(rng);
        const double A = 10.0 + 19990.0 * u01(rng);
        const double J = 100.0 + 99900.0 * u01(rng);
        const double L = std::pow(10.0, -3.0 + 6.0 * u01(rng));
        double v_s = way == 0 ? 0.0 : 0.01 * V + 0.99 * V * u01(rng);
        double a_s = 0.0;
        double v_e = 0.0;
        if (way == 2) {
            v_e = V;
            if (n % 2) {  // a start acceleration that still fits below V
                a_s = A * u01(rng);
                v_s = std::min(v_s, V - a_s * a_s / (2 * J));
                if (v_s < 0) continue;
            }
        }
        curve_conditiont_t c = cond(L, v_s, V, v_e, a_s, A, J);
        bool stop_fits = true;
        if (way == 1) {
            double times[3], velos[4], dists[3], accs[3], jerks[3];
            ASSERT_EQ(scurve_phase(times, velos, dists, accs, jerks, 0, v_s, 0, 0, J, A), ScurveResult::kOk);
            stop_fits = dists[0] + dists[1] + dists[2] <= L;
        }
        ScurveProfile p{};
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const ScurveResult ret = way == 0   ? scurve_rest_to_rest(&p, L, V, J, A)
                                 : way == 1 ? Scurve::cal_endzero(&c, &p)
                                            : scurve_to_cruise(&c, &p);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        if (!stop_fits) {
            // The fallback region: only a constant deceleration fits. It is
            // reported, and what it wrote still ends at rest at the length.
            ++fallbacks;
            ASSERT_EQ(ret, ScurveResult::kStopOverJerk) << "case " << n;
            EXPECT_NEAR(sum_dist(p), L, 1e-9 * L) << "case " << n;
            EXPECT_NEAR(seg_velo(p.time[5], p.velo[5], p.acc[5], 0.0), 0.0, 1e-9 * v_s) << "case " << n;
            EXPECT_NEAR(seg_dist(p.time[5], p.velo[5], p.acc[5], 0.0), L, 1e-9 * L) << "case " << n;
            EXPECT_NE(p.acc[5], a_s) << "the acceleration steps at once: the jerk limit is not kept";
            continue;
        }
        ASSERT_EQ(ret, ScurveResult::kOk) << "case " << n;
        const double vmax = std::max(V, v_s);
        // Walk the segments: start values must chain, limits must hold.
        double s = 0, v = v_s, a = a_s;
        for (int i = 0; i < 7; ++i) {
            const double T = p.time[i];
            ASSERT_GE(T, -1e-9) << "case " << n << " seg " << i;
            if (T <= 0) continue;
            EXPECT_NEAR(p.velo[i], v, 1e-6 * vmax + 1e-9) << "case " << n << " seg " << i;
            EXPECT_NEAR(p.acc[i], a, 1e-6 * A + 1e-9) << "case " << n << " seg " << i;
            EXPECT_LE(std::fabs(p.jerk[i]), J * (1 + 1e-12));
            for (int k = 1; k <= 8; ++k) {
                const double dt = T * k / 8.0;
                EXPECT_LE(std::fabs(seg_velo(dt, v, a, p.jerk[i])), vmax * (1 + 1e-9) + 1e-9);
                EXPECT_LE(std::fabs(seg_acc(dt, a, p.jerk[i])), std::max(A, a_s) * (1 + 1e-9) + 1e-9);
            }
            const double ds = seg_dist(T, v, a, p.jerk[i]);
            EXPECT_NEAR(p.s[i], ds, 1e-6 * L + 1e-9) << "case " << n << " seg " << i;
            s += ds;
            v = seg_velo(T, v, a, p.jerk[i]);
            a = seg_acc(T, a, p.jerk[i]);
        }
        EXPECT_NEAR(s, L, 1e-6 * L) << "case " << n;
        EXPECT_NEAR(sum_dist(p), L, 1e-9 * L + 1e-12) << "case " << n;
        if (way != 2) {
            EXPECT_NEAR(v, 0.0, 1e-6 * vmax) << "case " << n;
        }

        // The cumulative form evaluates to the same trajectory.
        plan_t plan{};
        plan.mvtype = MOVE_JOINT;
        plan.rest = p;
        for (int i = 1; i < 7; ++i) {
            plan.rest.s[i] += plan.rest.s[i - 1];
            plan.rest.time[i] += plan.rest.time[i - 1];
        }
        const double total = plan.rest.time[6];
        double ts = 0, tv = v_s, ta = a_s, tt = 0;
        for (int i = 0; i < 7; ++i) {
            const double T = p.time[i];
            if (T <= 0) continue;
            const double t = tt + T / 2;  // mid-segment
            const int seg = scurve_find_segment(plan.rest, t);
            ASSERT_EQ(seg, i);
            double es, ev, ea;
            scurve_eval(plan.rest, seg, t, &es, &ev, &ea);
            EXPECT_NEAR(es, ts + seg_dist(T / 2, tv, ta, p.jerk[i]), 1e-6 * L + 1e-9);
            EXPECT_NEAR(ev, seg_velo(T / 2, tv, ta, p.jerk[i]), 1e-6 * vmax + 1e-9);
            EXPECT_NEAR(ea, seg_acc(T / 2, ta, p.jerk[i]), 1e-6 * A + 1e-9);
            ts += seg_dist(T, tv, ta, p.jerk[i]);
            tv = seg_velo(T, tv, ta, p.jerk[i]);
            ta = seg_acc(T, ta, p.jerk[i]);
            tt += T;
        }
        EXPECT_NEAR(tt, total, 1e-9 * total + 1e-12);
    }
    EXPECT_GT(fallbacks, 50) << "the sweep must reach the fallback region";
}

// Sampled every 0.1 ms, as the online generator samples it, a rest-to-rest
// profile keeps its acceleration limit and moves the acceleration by no more
// than the jerk allows from one sample to the next, at the segment joins too;
// a sample rounded just past the end still evaluates the last segment.
TEST(ScurveSampling, SegmentJoinsKeepTheLimitsAtFineSampling) {
    std::mt19937 rng(4301);
    std::uniform_real_distribution<double> u01(0.0, 1.0);
    constexpr double h = 1e-4;
    for (int n = 0; n < 1000; ++n) {
        const double V = 0.1 + 2.9 * u01(rng), A = 0.5 + 9.5 * u01(rng), J = 2.0 + 198.0 * u01(rng);
        const double L = std::pow(10.0, -3.0 + 3.5 * u01(rng));
        ScurveProfile p{};
        ASSERT_EQ(scurve_rest_to_rest(&p, L, V, J, A), ScurveResult::kOk);
        for (int i = 1; i < 7; ++i) {
            p.s[i] += p.s[i - 1];
            p.time[i] += p.time[i - 1];
        }
        double a_prev = 0.0;
        for (int k = 1; k * h <= p.time[6]; ++k) {
            const double t = k * h;
            const int seg = scurve_find_segment(p, t);
            ASSERT_GE(seg, 0);
            double a;
            scurve_eval(p, seg, t, nullptr, nullptr, &a);
            ASSERT_LE(std::fabs(a), A * (1.0 + 1e-12)) << "case " << n << " t " << t;
            ASSERT_LE(std::fabs(a - a_prev), J * h * (1.0 + 1e-9)) << "case " << n << " t " << t;
            a_prev = a;
        }
        EXPECT_EQ(scurve_find_segment(p, p.time[6] + 0.5 * kScurveTimeTol), 6) << "case " << n;
        EXPECT_EQ(scurve_find_segment(p, p.time[6] + 2.0 * kScurveTimeTol), -1) << "case " << n;
    }
}

// The stop re-plan of the step process: random plans are sampled up to a
// random cycle and then cut short by a stop with limits (deceleration and
// jerk) at least those of the plan. From the cut on, the samples keep the stop's limits, never reverse, and
// the last sample is the end state of the profile: at rest, without
// acceleration, at the profile's end position.
TEST(ScurveProperty, StopReplanFromRandomIntermediateStates) {
    std::mt19937 rng(20261217);
    std::uniform_real_distribution<double> u01(0.0, 1.0);
    constexpr double kFreq = 250.0;
    int replans = 0;
    for (int n = 0; n < 2000; ++n) {
        const bool joint = n % 2 == 0;
        const double V = joint ? 0.05 + 3.0 * u01(rng) : 1.0 + 999.0 * u01(rng);
        const double A = joint ? 1.0 + 19.0 * u01(rng) : 100.0 + 19900.0 * u01(rng);
        const double J = A * (2.0 + 98.0 * u01(rng));
        const double L = (joint ? 0.01 : 1.0) * std::pow(10.0, 3.0 * u01(rng));
        // Start of a joint plan: rest, or moving into a stop (the to-stop profile).
        const double v_s = (!joint || n % 4 == 0) ? 0.0 : V * u01(rng);
        plan_t pl{};
        pl.mvtype = joint ? MOVE_JOINT : MOVE_LINE;
        pl.len = L;
        pl.start_flag = 1;
        curve_conditiont_t ct = cond(L, v_s, V, 0.0, 0.0, A, J);
        curve_conditiont_t cr{};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const PlanResult planned = plan_scurve(&pl, &ct, &cr, kFreq);
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        if (planned != PlanResult::kOk || pl.sum < 3) continue;  // the fallback region is covered above
        const double a_lim = std::max(A, std::fabs(ct.acc[0]));

        PlanSampler sampler{};
        PlanPoint pt{};
        const int cut = 1 + static_cast<int>(u01(rng) * (pl.sum - 2));
        for (int k = 0; k < cut; ++k) ASSERT_EQ(plan_get_nextpoint(&sampler, &pl, &pt, 0, nullptr), SampleResult::kSampled);
        const StopCondition stop{a_lim * (1.0 + 3.0 * u01(rng)), J * (1.0 + 4.0 * u01(rng)), pt};
        const double j_max = std::max(J, stop.jerk);
        // As the step process does: re-sample the kept cycle with the stop.
        pt.cnt -= 1;
        testing::internal::CaptureStdout();
        const SampleResult replanned = plan_get_nextpoint(&sampler, &pl, &pt, 1, &stop);
        const std::string said = testing::internal::GetCapturedStdout();
        ASSERT_EQ(replanned, SampleResult::kSampled) << "case " << n;
        SCOPED_TRACE(testing::Message() << "stop from v " << stop.point.velocity << " a " << stop.point.acceleration
                                        << " with dec " << stop.dec << " jerk " << stop.jerk << ": " << said);
        ++replans;
        EXPECT_NEAR(pt.s, stop.point.s, 1e-9 * L) << "case " << n;
        EXPECT_NEAR(pt.velocity, stop.point.velocity, 1e-9 * V) << "case " << n;
        EXPECT_NEAR(pt.acceleration, stop.point.acceleration, 1e-9 * a_lim) << "case " << n;
        const double v_peak = stop.point.velocity + (stop.point.acceleration > 0
                                                         ? stop.point.acceleration * stop.point.acceleration /
                                                               (2.0 * stop.jerk)
                                                         : 0.0);
        PlanPoint prev = pt;
        while (plan_get_nextpoint(&sampler, &pl, &pt, 0, nullptr) == SampleResult::kSampled) {
            EXPECT_GE(pt.velocity, -1e-9 * V) << "case " << n << " cnt " << pt.cnt;
            EXPECT_LE(pt.velocity, v_peak * (1 + 1e-9) + 1e-12) << "case " << n << " cnt " << pt.cnt;
            EXPECT_GE(pt.s, prev.s - 1e-9 * L) << "case " << n << " cnt " << pt.cnt;
            EXPECT_LE(std::fabs(pt.acceleration), std::max(stop.dec, a_lim) * (1 + 1e-9)) << "case " << n;
            // One cycle spans one sample period of profile time (time / sum,
            // within half a cycle per plan of the control period); the last
            // one reaches the profile's end, up to half a period further.
            const double span = sampler.sample_period * (pt.cnt == pl.sum ? 1.5 : 1.0);
            EXPECT_LE(std::fabs(pt.acceleration - prev.acceleration), j_max * span * (1 + 1e-9) + 1e-9)
                << "case " << n << " cnt " << pt.cnt;
            prev = pt;
        }
        // The end state.
        EXPECT_EQ(prev.cnt, pl.sum) << "case " << n;
        EXPECT_NEAR(prev.velocity, 0.0, 1e-9 * V) << "case " << n;
        EXPECT_NEAR(prev.acceleration, 0.0, 1e-9 * a_lim) << "case " << n;
        EXPECT_NEAR(prev.s, pl.rest.s[6], 1e-9 * L) << "case " << n;
        if (HasFailure()) break;
    }
    EXPECT_GT(replans, 1000);
}
