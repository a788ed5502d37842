// The online jerk-limited generator: durations against a brute-force search,
// the planner's S-curve from rest to rest, properties over random states and
// target changes, recalculation and sampling, error results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "online/joint_otg.h"
#include "online/otg_reference.h"
#include "plan_velocity/scurve_math.h"

namespace {

using otg::Generator;
using otg::Input;
using otg::kDofs;
using otg::Output;

Input rest_input(const double p0[kDofs], const double pf[kDofs], double V, double A, double J) {
    Input in{};
    for (int i = 0; i < kDofs; ++i) {
        in.current_position[i] = p0[i];
        in.target_position[i] = pf[i];
        in.max_velocity[i] = V;
        in.max_acceleration[i] = A;
        in.max_jerk[i] = J;
    }
    in.synchronization = otg::Synchronization::Time;
    return in;
}

// A target velocity and acceleration the joint can arrive with inside its limits.
bool target_valid(double vf, double af, double V, double A, double J) {
    return std::fabs(vf) <= V && std::fabs(af) <= A && std::fabs(vf - af * std::fabs(af) / (2.0 * J)) <= V;
}

struct Rng {
    std::mt19937_64 gen;
    explicit Rng(uint64_t seed) : gen(seed) {}
    double uni(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen); }
    bool chance(double p) { return uni(0.0, 1.0) < p; }
};

// Random limits, a start that is sometimes beyond them and a reachable target.
void random_joint(Rng& r, Input* in, int i, bool rest_target) {
    const double V = r.uni(0.3, 3.0), A = r.uni(0.5, 10.0), J = r.uni(5.0, 100.0);
    in->max_velocity[i] = V;
    in->max_acceleration[i] = A;
    in->max_jerk[i] = J;
    in->current_position[i] = r.uni(-2.0, 2.0);
    in->current_velocity[i] = r.chance(0.2) ? 0.0 : r.uni(-1.3 * V, 1.3 * V);
    in->current_acceleration[i] = r.chance(0.2) ? 0.0 : r.uni(-1.3 * A, 1.3 * A);
    in->target_position[i] = r.chance(0.1) ? in->current_position[i] : r.uni(-2.0, 2.0);
    double vf = 0.0, af = 0.0;
    if (!rest_target) {
        do {
            vf = r.uni(-V, V);
            af = r.chance(0.3) ? 0.0 : r.uni(-A, A);
        } while (!target_valid(vf, af, V, A, J));
    }
    in->target_velocity[i] = vf;
    in->target_acceleration[i] = af;
}

Input random_input(Rng& r, bool rest_targets) {
    Input in{};
    for (int i = 0; i < kDofs; ++i) random_joint(r, &in, i, rest_targets);
    in.synchronization = otg::Synchronization::Time;
    return in;
}

// ---- Durations ----

void expect_reference_duration(const otg_ref::Joint& q, const char* what, int n) {
    const double ours = otg::optimal_duration(q.p0, q.v0, q.a0, q.pf, q.vf, q.af, q.V, q.A, q.J);
    const double ref = otg_ref::optimal_duration(q);
    ASSERT_GE(ours, 0.0) << what << " " << n;
    EXPECT_NEAR(ours, ref, 1e-9) << what << " " << n << ": p0 " << q.p0 << " v0 " << q.v0 << " a0 " << q.a0
                                 << " pf " << q.pf << " vf " << q.vf << " af " << q.af << " V " << q.V
                                 << " A " << q.A << " J " << q.J;
}

TEST(JointOtgDuration, MatchesBruteForceSearchOnSmallCases) {
    Rng r(7);
    for (int n = 0; n < 100; ++n) {
        Input in{};
        random_joint(r, &in, 0, n % 3 == 0);
        expect_reference_duration({in.current_position[0], in.current_velocity[0], in.current_acceleration[0],
                                   in.target_position[0], in.target_velocity[0], in.target_acceleration[0],
                                   in.max_velocity[0], in.max_acceleration[0], in.max_jerk[0]},
                                  "random case", n);
    }
}

// Starts whose fastest profile keeps the sign of the acceleration between its
// two peaks (easing a brake and braking again, or arriving with an
// acceleration): 3 to 20 % faster than any profile with a cruise phase.
TEST(JointOtgDuration, TwoPeakProfilesMatchBruteForceSearch) {
    const otg_ref::Joint cases[] = {
        // p0, v0, a0, pf, vf, af, V, A, J
        {0.0, 0.3751, -1.1268, 0.0632, 0.0, 0.0, 0.5023, 4.4910, 9.1910},
        {0.0, -1.1652, 4.2809, -0.1724, 0.0, 0.0, 2.2889, 6.6559, 71.6045},
        {0.0, -0.9916, 2.6105, -0.1076, 0.0, 0.0, 1.4402, 8.4804, 99.3864},
        {0.0, -2.2729, 1.5632, -0.5832, -0.1740, -2.0969, 2.5356, 8.0211, 45.9953},
        {0.0, 0.4170, -3.4774, -0.1404, -0.6528, 4.3312, 1.0840, 4.9697, 55.3061},
        {0.0, -1.5044, 5.2394, -0.4034, -0.2767, 0.4266, 1.9871, 5.3180, 18.9696},
    };
    int n = 0;
    for (const auto& q : cases) expect_reference_duration(q, "two-peak case", n++);
}

// Targets in motion, where the fastest profile may arrive on a ramp of the
// acceleration or hold a peak until just before the target: against the
// dense-scan reference (the search above misses such profiles). The first is
// a start braking into a target moving the other way (0.552 s).
TEST(JointOtgDuration, MovingTargetsAreReachedInTheLeastTime) {
    const otg_ref::Joint cases[] = {
        {-1.1550398675745863, -1.6804506368556271, 3.8304524709025474, -1.36872684195925, 0.98928950005568872,
         4.6590001021010137, 2.4345567490222457, 5.2135625918527522, 5.7310000669368577},
        {0.0, 0.3, 0.0, 0.8, 1.0, 0.0, 1.0, 2.0, 10.0},
        {0.0, 0.0, 0.0, 0.1, 0.0, 1.9, 1.0, 2.0, 10.0},
        {0.0, 0.9, 1.0, 0.0, -0.9, -1.0, 1.0, 2.0, 10.0},
    };
    int n = 0;
    for (const auto& q : cases) {
        const double ours = otg::optimal_duration(q.p0, q.v0, q.a0, q.pf, q.vf, q.af, q.V, q.A, q.J);
        const double ref = otg_ref::dense_optimum(q, 20000);
        ASSERT_GE(ours, 0.0) << n;
        EXPECT_LE(ours, ref + 1e-9) << n;
        EXPECT_NEAR(ours, ref, 1e-6) << n;
        ++n;
    }
    EXPECT_NEAR(otg::optimal_duration(cases[0].p0, cases[0].v0, cases[0].a0, cases[0].pf, cases[0].vf, cases[0].af,
                                      cases[0].V, cases[0].A, cases[0].J),
                0.552036066134, 1e-9);
}

// From rest to rest the general solver agrees with the planner's S-curve.
TEST(JointOtgDuration, RestToRestEqualsScurveDuration) {
    Rng r(11);
    for (int n = 0; n < 300; ++n) {
        const double L = n % 10 == 0 ? r.uni(1e-6, 1e-3) : r.uni(1e-3, 6.0);
        const double V = r.uni(0.05, 3.0), A = r.uni(0.2, 10.0), J = r.uni(1.0, 200.0);
        ScurveProfile sp{};
        ASSERT_EQ(scurve_rest_to_rest(&sp, L, V, J, A), ScurveResult::kOk);
        double T = 0.0;
        for (double t : sp.time) T += t;
        EXPECT_NEAR(otg::optimal_duration(0.0, 0.0, 0.0, L, 0.0, 0.0, V, A, J), T, 1e-9) << n;
        EXPECT_NEAR(otg::optimal_duration(L, 0.0, 0.0, 0.0, 0.0, 0.0, V, A, J), T, 1e-9) << n;
    }
}

// ---- Rest to rest follows the S-curve ----

// Samples of a planned joint move: start + (delta / length) * s(t) of the
// leading joint's cumulative S-curve.
struct PlannedMove {
    ScurveProfile sp{};
    double L = 0.0;
    double total = 0.0;
};

PlannedMove planned_move(double L, double V, double A, double J) {
    PlannedMove m;
    m.L = L;
    EXPECT_EQ(scurve_rest_to_rest(&m.sp, L, V, J, A), ScurveResult::kOk);
    for (int k = 1; k < 7; ++k) {
        m.sp.s[k] += m.sp.s[k - 1];
        m.sp.time[k] += m.sp.time[k - 1];
    }
    m.total = m.sp.time[6];
    return m;
}

TEST(JointOtgRestToRest, JointMoveOfOneRadianTakesOnePointSevenSeconds) {
    const double p0[kDofs] = {0, 0, 0, 0, 0, 0, 0};
    const double pf[kDofs] = {1, 0, 0, 0, 0, 0, 0};
    Input in = rest_input(p0, pf, 1.0, 2.0, 10.0);
    Generator g(0.001);
    Output out{};
    int res = otg::kWorking;
    int steps = 0;
    while ((res = g.update(in, out)) == otg::kWorking && steps < 5000) {
        out.pass_to_input(in);
        ++steps;
    }
    EXPECT_EQ(res, otg::kFinished);
    EXPECT_NEAR(out.duration, 1.7, 1e-12);
    EXPECT_EQ(steps, 1699);  // samples at 1 ms .. 1.699 s, finished at 1.700 s
    EXPECT_EQ(out.new_position[0], 1.0);
}

TEST(JointOtgRestToRest, EverySampleEqualsThePlannedJointMove) {
    Rng r(3);
    for (int n = 0; n < 40; ++n) {
        double p0[kDofs], pf[kDofs];
        for (int i = 0; i < kDofs; ++i) {
            p0[i] = r.uni(-2.0, 2.0);
            pf[i] = r.chance(0.15) ? p0[i] : r.uni(-2.0, 2.0);
        }
        const double V = r.uni(0.2, 3.0), A = r.uni(0.5, 10.0), J = r.uni(2.0, 100.0);
        Input in = rest_input(p0, pf, V, A, J);
        int lead = 0;
        for (int i = 1; i < kDofs; ++i)
            if (std::fabs(pf[i] - p0[i]) > std::fabs(pf[lead] - p0[lead])) lead = i;
        const double L = std::fabs(pf[lead] - p0[lead]);
        const PlannedMove m = planned_move(L, V, A, J);
        double scale[kDofs];
        for (int i = 0; i < kDofs; ++i) scale[i] = (pf[i] - p0[i]) / L;

        Generator g(0.004);
        Output out{};
        int res;
        int steps = 0;
        while ((res = g.update(in, out)) == otg::kWorking && steps < 100000) {
            ++steps;
            EXPECT_EQ(out.duration, m.total);
            const int seg = scurve_find_segment(m.sp, out.time);
            ASSERT_GE(seg, 0);
            double s, v, a;
            scurve_eval(m.sp, seg, out.time, &s, &v, &a);
            for (int i = 0; i < kDofs; ++i) {
                ASSERT_EQ(out.new_position[i], p0[i] + scale[i] * s) << "case " << n << " joint " << i;
                ASSERT_EQ(out.new_velocity[i], scale[i] * v);
                ASSERT_EQ(out.new_acceleration[i], scale[i] * a);
            }
            out.pass_to_input(in);
        }
        ASSERT_EQ(res, otg::kFinished);
        for (int i = 0; i < kDofs; ++i) EXPECT_EQ(out.new_position[i], pf[i]);
    }
}

// Joints whose limits do not fit the leading joint's shape scaled down are
// stretched to the same duration on profiles of their own.
TEST(JointOtgRestToRest, LowerLimitsOfAnotherJointStillEndTogether) {
    const double p0[kDofs] = {0, 0, 0, 0, 0, 0, 0};
    const double pf[kDofs] = {2.0, 0.5, -1.0, 0, 0, 0, 0.3};
    Input in = rest_input(p0, pf, 1.0, 4.0, 40.0);
    in.max_acceleration[1] = 0.9;  // slower to accelerate, but not the slowest joint
    in.max_jerk[1] = 3.0;
    Generator g(0.001);
    Output out{};
    ASSERT_EQ(g.update(in, out), otg::kWorking);
    EXPECT_EQ(g.traj.mode[0], otg::JointMode::Scaled);
    EXPECT_EQ(g.traj.mode[1], otg::JointMode::Profile);
    EXPECT_NEAR(g.traj.profile[1].t_end[otg::kSegments - 1], out.duration, 1e-9);
}

// ---- Properties over random states and target changes ----

struct Sample {
    double p, v, a;
};

// Runs the generator until it finishes, changing the target once on the way,
// and checks every consecutive pair of samples.
void run_and_check(Rng& r, Input in, int n, double dt) {
    Generator g(dt);
    Output out{};
    Sample prev[kDofs];
    bool inside[kDofs];
    double acc_bound[kDofs];
    auto inside_of = [&](int i, double v, double a) {
        const double V = in.max_velocity[i], A = in.max_acceleration[i], J = in.max_jerk[i];
        const double tol = 1e-9;
        return std::fabs(v) <= V * (1 + tol) && std::fabs(a) <= A * (1 + tol) &&
               std::fabs(v + a * std::fabs(a) / (2.0 * J)) <= V * (1 + tol);
    };
    for (int i = 0; i < kDofs; ++i) {
        prev[i] = {in.current_position[i], in.current_velocity[i], in.current_acceleration[i]};
        inside[i] = inside_of(i, prev[i].v, prev[i].a);
        acc_bound[i] = std::fmax(std::fabs(prev[i].a), in.max_acceleration[i]);
    }
    const int change_at = 1 + static_cast<int>(r.uni(0.0, 1.0) * 800);
    bool changed = false;
    int res = otg::kWorking;
    int steps = 0;
    double duration = -1.0;
    double prev_t = 0.0;  // time of the previous sample on the current trajectory, s
    for (; steps < 2000000; ++steps) {
        if (!changed && steps == change_at) {
            changed = true;
            Input fresh = random_input(r, r.chance(0.5));
            for (int i = 0; i < kDofs; ++i) {
                // New target, same limits so that the state seen so far stays comparable.
                double vf, af;
                do {
                    vf = r.chance(0.4) ? 0.0 : r.uni(-1, 1) * in.max_velocity[i];
                    af = r.chance(0.5) ? 0.0 : r.uni(-1, 1) * in.max_acceleration[i];
                } while (!target_valid(vf, af, in.max_velocity[i], in.max_acceleration[i], in.max_jerk[i]));
                in.target_position[i] = fresh.target_position[i];
                in.target_velocity[i] = vf;
                in.target_acceleration[i] = af;
            }
        }
        res = g.update(in, out);
        ASSERT_GE(res, 0) << "case " << n << " step " << steps;
        if (out.new_calculation) {
            duration = out.duration;
            prev_t = 0.0;
            // Synchronised end: every joint's profile ends at the common duration.
            for (int i = 0; i < kDofs; ++i) {
                if (g.traj.mode[i] == otg::JointMode::Profile) {
                    EXPECT_NEAR(g.traj.profile[i].t_end[otg::kSegments - 1], duration, 1e-9 * (1 + duration))
                        << "case " << n << " joint " << i;
                }
            }
        }
        // The trajectory time between the two samples: one cycle, or less
        // when the end state is reached inside the cycle.
        const double h = std::fmin(out.time, duration) - std::fmin(prev_t, duration);
        prev_t = out.time;
        for (int i = 0; i < kDofs; ++i) {
            const double V = in.max_velocity[i], A = in.max_acceleration[i], J = in.max_jerk[i];
            const Sample s{out.new_position[i], out.new_velocity[i], out.new_acceleration[i]};
            // Continuity: the change over h is what a jerk of at most J allows.
            const double tol = 1e-8;
            EXPECT_LE(std::fabs(s.a - prev[i].a), J * h * (1 + 1e-9) + tol)
                << "case " << n << " joint " << i << " step " << steps;
            EXPECT_LE(std::fabs(s.v - prev[i].v - 0.5 * (s.a + prev[i].a) * h), J * h * h + tol)
                << "case " << n << " joint " << i << " step " << steps;
            EXPECT_LE(std::fabs(s.p - prev[i].p - 0.5 * (s.v + prev[i].v) * h), J * h * h * h + tol)
                << "case " << n << " joint " << i << " step " << steps;
            // Limits: kept once inside; until then only the brake's own excess.
            if (inside[i]) {
                EXPECT_LE(std::fabs(s.v), V * (1 + 1e-9) + 1e-12) << "case " << n << " joint " << i;
                EXPECT_LE(std::fabs(s.a), A * (1 + 1e-9) + 1e-12) << "case " << n << " joint " << i;
            } else {
                EXPECT_LE(std::fabs(s.a), acc_bound[i] * (1 + 1e-9) + 1e-12);
                inside[i] = inside_of(i, s.v, s.a);
            }
            prev[i] = s;
        }
        if (res == otg::kFinished) break;
        out.pass_to_input(in);
    }
    ASSERT_EQ(res, otg::kFinished) << "case " << n << " duration " << duration << " time " << out.time;
    // It finishes at the first cycle at or past the end, in exactly the target state.
    EXPECT_GE(out.time, duration);
    EXPECT_LT(out.time - dt, duration + 1e-12);
    for (int i = 0; i < kDofs; ++i) {
        EXPECT_EQ(out.new_position[i], in.target_position[i]);
        EXPECT_EQ(out.new_velocity[i], in.target_velocity[i]);
        EXPECT_EQ(out.new_acceleration[i], in.target_acceleration[i]);
    }
}

TEST(JointOtgProperties, RandomStatesAndTargetChanges) {
    Rng r(2024);
    for (int n = 0; n < 400; ++n) {
        run_and_check(r, random_input(r, n % 2 == 0), n, 0.001);
        if (HasFailure()) return;
    }
}

TEST(JointOtgProperties, WithoutSynchronisationEveryJointIsOptimal) {
    Rng r(99);
    for (int n = 0; n < 30; ++n) {
        Input in = random_input(r, false);
        in.synchronization = otg::Synchronization::None;
        Generator g(0.001);
        Output out{};
        ASSERT_GE(g.update(in, out), 0);
        double t_max = 0.0;
        for (int i = 0; i < kDofs; ++i) {
            const double T = otg::optimal_duration(
                in.current_position[i], in.current_velocity[i], in.current_acceleration[i],
                in.target_position[i], in.target_velocity[i], in.target_acceleration[i], in.max_velocity[i],
                in.max_acceleration[i], in.max_jerk[i]);
            EXPECT_NEAR(g.traj.profile[i].t_end[otg::kSegments - 1], T, 1e-9);
            t_max = std::fmax(t_max, T);
        }
        EXPECT_EQ(out.duration, t_max);
    }
}

// The sanitiser builds run a tenth of the cases of the long property test.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOptimalityCases = 10000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kOptimalityCases = 10000;
#else
constexpr int kOptimalityCases = 100000;
#endif
#else
constexpr int kOptimalityCases = 100000;
#endif

// A state inside the limits: within V and A, and ramping the acceleration to
// zero (forwards from a start, backwards into a target: dir -1) keeps the
// velocity within V.
void inside_state(Rng& r, double V, double A, double J, double dir, double* v, double* a) {
    do {
        *v = r.uni(-V, V);
        *a = r.uni(-A, A);
    } while (std::fabs(*v + dir * *a * std::fabs(*a) / (2.0 * J)) > V);
}

// Random limits of joint i, its start position in [-span, span] and a target
// there too (the start itself with probability `still`).
void limits_and_positions(Rng& r, Input* in, int i, double span, double still) {
    in->max_velocity[i] = r.uni(0.3, 3.0);
    in->max_acceleration[i] = r.uni(0.5, 10.0);
    in->max_jerk[i] = r.uni(5.0, 100.0);
    in->current_position[i] = r.uni(-span, span);
    in->target_position[i] = r.chance(still) ? in->current_position[i] : r.uni(-span, span);
}

// Single joints from random starts inside the limits to random targets, most
// of them in motion: every joint's own profile (no synchronisation) is no
// longer than the dense-scan reference's least time, and sampled every
// 0.1 ms it keeps V and A, moves the acceleration by no more than J per
// sample period, and ends in the target state.
TEST(JointOtgProperties, SingleJointsAreTimeOptimalAndKeepTheLimits) {
    Rng r(43);
    constexpr double h = 1e-4;
    for (int cases = 0; cases < kOptimalityCases;) {
        Input in{};
        for (int i = 0; i < kDofs; ++i) {
            limits_and_positions(r, &in, i, 1.0, 0.05);
            const double V = in.max_velocity[i], A = in.max_acceleration[i], J = in.max_jerk[i];
            inside_state(r, V, A, J, 1.0, &in.current_velocity[i], &in.current_acceleration[i]);
            const double kind = r.uni(0.0, 1.0);  // at rest, without acceleration, or any
            if (kind >= 0.2) inside_state(r, V, A, J, -1.0, &in.target_velocity[i], &in.target_acceleration[i]);
            if (kind >= 0.2 && kind < 0.4) in.target_acceleration[i] = 0.0;
        }
        in.synchronization = otg::Synchronization::None;
        Generator g(0.001);
        Output out{};
        ASSERT_GE(g.update(in, out), 0) << "cases from " << cases;
        for (int i = 0; i < kDofs; ++i, ++cases) {
            const otg_ref::Joint q{in.current_position[i], in.current_velocity[i], in.current_acceleration[i],
                                   in.target_position[i],  in.target_velocity[i],  in.target_acceleration[i],
                                   in.max_velocity[i],     in.max_acceleration[i], in.max_jerk[i]};
            const otg::JointProfile& pr = g.traj.profile[i];
            const double T = pr.t_end[otg::kSegments - 1];
            const auto what = [&] {
                char b[400];
                std::snprintf(b, sizeof b, "case %d: p0 %.17g v0 %.17g a0 %.17g pf %.17g vf %.17g af %.17g V %.17g A %.17g J %.17g",
                              cases, q.p0, q.v0, q.a0, q.pf, q.vf, q.af, q.V, q.A, q.J);
                return std::string(b);
            };
            ASSERT_LE(T, otg_ref::dense_optimum(q, 200) * (1.0 + 1e-9) + 1e-9) << what();
            // Plain comparisons in the loop: it runs some 10^9 times.
            const double v_lim = q.V * (1.0 + 1e-9), a_lim = q.A * (1.0 + 1e-9);
            const double da_lim = q.J * h * (1.0 + 1e-9) + 1e-12;
            double t_bad = -1.0, a_prev = q.a0, p = q.p0, v = q.v0, a = q.a0;
            const int samples = static_cast<int>(T / h);
            for (int seg = 0, m = 1; m <= samples + 1; ++m) {
                const double t = m <= samples ? m * h : T;
                while (seg < otg::kSegments - 1 && pr.t_end[seg] < t) ++seg;
                const double dt = t - (seg > 0 ? pr.t_end[seg - 1] : 0.0);
                v = seg_velo(dt, pr.v[seg], pr.a[seg], pr.j[seg]);
                a = seg_acc(dt, pr.a[seg], pr.j[seg]);
                const double step = m <= samples ? da_lim : q.J * (T - samples * h) * (1.0 + 1e-9) + 1e-12;
                if (!(std::fabs(v) <= v_lim && std::fabs(a) <= a_lim && std::fabs(a - a_prev) <= step) && t_bad < 0.0)
                    t_bad = t;
                a_prev = a;
                if (m > samples) p = pr.p[seg] + seg_dist(dt, pr.v[seg], pr.a[seg], pr.j[seg]);
            }
            ASSERT_LT(t_bad, 0.0) << what() << ": a limit passed at this time";
            ASSERT_NEAR(p, q.pf, 1e-8 * std::fmax(1.0, std::fabs(q.pf - q.p0))) << what();
            ASSERT_NEAR(v, q.vf, 1e-8 * std::fmax(1.0, q.V)) << what();
            ASSERT_NEAR(a, q.af, 1e-8 * std::fmax(1.0, q.A)) << what();
        }
    }
}

// A joint's profile from a start beyond the limits, sampled every 0.1 ms:
// the excursion beyond the limits ends no later than the reference's brake
// (the fastest way back), the state never leaves the limits again, the brake
// pushes neither the acceleration nor the velocity beyond what the start
// already holds, the jerk stays within J, and the joint ends in its target.
// "" when it holds, else what failed.
std::string check_beyond_start(const otg_ref::Joint& q, const otg::JointProfile& pr) {
    constexpr double h = 1e-4, tol = 1e-9;
    otg_ref::Joint rest;
    double tb = 0.0;
    if (!otg_ref::brake(q, &rest, &tb)) return "the reference found no brake";
    const double T = pr.t_end[otg::kSegments - 1];
    const double w0 = q.v0 + q.a0 * std::fabs(q.a0) / (2.0 * q.J);
    const double a_excess = std::fmax(q.A, std::fabs(q.a0)) * (1.0 + tol);
    const double v_excess = std::fmax(q.V, std::fmax(std::fabs(q.v0), std::fabs(w0))) * (1.0 + tol);
    const double v_lim = q.V * (1.0 + tol), a_lim = q.A * (1.0 + tol);
    double first_in = -1.0, a_prev = q.a0, p = q.p0, v = q.v0, a = q.a0;
    const int samples = static_cast<int>(T / h);
    char b[200];
    for (int seg = 0, m = 1; m <= samples + 1; ++m) {
        const double t = m <= samples ? m * h : T;
        while (seg < otg::kSegments - 1 && pr.t_end[seg] < t) ++seg;
        const double dt = t - (seg > 0 ? pr.t_end[seg - 1] : 0.0);
        p = pr.p[seg] + seg_dist(dt, pr.v[seg], pr.a[seg], pr.j[seg]);
        v = seg_velo(dt, pr.v[seg], pr.a[seg], pr.j[seg]);
        a = seg_acc(dt, pr.a[seg], pr.j[seg]);
        const double step = m <= samples ? h : T - samples * h;
        if (std::fabs(a - a_prev) > q.J * step * (1.0 + tol) + 1e-12) {
            std::snprintf(b, sizeof b, "jerk beyond J at %.6f s", t);
            return b;
        }
        a_prev = a;
        // Entered: within V and A, and easing the acceleration keeps it within
        // V (a target in motion may end beyond that last condition).
        const bool within = std::fabs(v) <= v_lim && std::fabs(a) <= a_lim;
        if (first_in < 0.0 && within && std::fabs(v + a * std::fabs(a) / (2.0 * q.J)) <= v_lim) first_in = t;
        if (first_in >= 0.0 && !within) {
            std::snprintf(b, sizeof b, "left the limits at %.6f s after entering them at %.6f s", t, first_in);
            return b;
        }
        if (first_in < 0.0 && (std::fabs(a) > a_excess || std::fabs(v) > v_excess)) {
            std::snprintf(b, sizeof b, "the brake passed the start's own excess at %.6f s", t);
            return b;
        }
    }
    if (first_in < 0.0 || first_in > tb + h * (1.0 + tol)) {
        std::snprintf(b, sizeof b, "inside the limits at %.6f s, the fastest brake at %.6f s", first_in, tb);
        return b;
    }
    if (std::fabs(p - q.pf) > 1e-8 * std::fmax(1.0, std::fabs(q.pf - q.p0)) ||
        std::fabs(v - q.vf) > 1e-8 * std::fmax(1.0, q.V) || std::fabs(a - q.af) > 1e-8 * std::fmax(1.0, q.A))
        return "the end is not the target";
    return "";
}

std::string describe(const otg_ref::Joint& q) {
    char b[300];
    std::snprintf(b, sizeof b, "p0 %.17g v0 %.17g a0 %.17g pf %.17g vf %.17g af %.17g V %.17g A %.17g J %.17g", q.p0,
                  q.v0, q.a0, q.pf, q.vf, q.af, q.V, q.A, q.J);
    return b;
}

otg_ref::Joint joint_of(const Input& in, int i) {
    return {in.current_position[i], in.current_velocity[i], in.current_acceleration[i],
            in.target_position[i],  in.target_velocity[i],  in.target_acceleration[i],
            in.max_velocity[i],     in.max_acceleration[i], in.max_jerk[i]};
}

// Starts beyond the limits, targets at rest and in motion, with and without
// synchronisation: every joint passes check_beyond_start; on its own it is
// no slower than the reference's brake followed by its least time from
// there, and the synchronised duration toward targets at rest is the slowest
// joint's such time.
TEST(JointOtgProperties, StartsBeyondTheLimitsBrakeFirstAndNeverReturn) {
    Rng r(4711);
    constexpr int kInputs = kOptimalityCases / 40;
    for (int n = 0; n < kInputs; ++n) {
        const bool rest_targets = n % 2 == 0;
        Input in{};
        double t_ref_max = 0.0;
        otg_ref::Joint q[kDofs];
        for (int i = 0; i < kDofs; ++i) {
            limits_and_positions(r, &in, i, 2.0, 0.05);
            const double V = in.max_velocity[i], A = in.max_acceleration[i], J = in.max_jerk[i];
            do {
                in.current_velocity[i] = r.uni(-1.5 * V, 1.5 * V);
                in.current_acceleration[i] = r.chance(0.1) ? 0.0 : r.uni(-1.5 * A, 1.5 * A);
            } while (otg_ref::inside(joint_of(in, i)));
            if (!rest_targets)
                inside_state(r, V, A, J, -1.0, &in.target_velocity[i], &in.target_acceleration[i]);
            q[i] = joint_of(in, i);
            t_ref_max = std::fmax(t_ref_max, otg_ref::dense_optimum(q[i], 200));
        }
        in.synchronization = n % 4 < 2 ? otg::Synchronization::None : otg::Synchronization::Time;
        Generator g(0.001);
        Output out{};
        ASSERT_GE(g.update(in, out), 0) << "input " << n << ": " << describe(q[0]);
        for (int i = 0; i < kDofs; ++i) {
            const std::string fault = check_beyond_start(q[i], g.traj.profile[i]);
            ASSERT_EQ(fault, "") << "input " << n << " joint " << i << ": " << describe(q[i]);
            if (in.synchronization == otg::Synchronization::None) {
                ASSERT_LE(g.traj.profile[i].t_end[otg::kSegments - 1],
                          otg_ref::dense_optimum(q[i], 200) * (1.0 + 1e-9) + 1e-9)
                    << "input " << n << " joint " << i << ": " << describe(q[i]);
            }
        }
        if (in.synchronization == otg::Synchronization::Time && rest_targets) {
            ASSERT_LE(out.duration, t_ref_max * (1.0 + 1e-9) + 1e-9) << "input " << n;
        }
    }
}

// The corners of the brake, single joints: decelerating so hard that the
// velocity must pass below -V whatever the jerk (it eases at full jerk and
// then brakes the other way); an acceleration limit above sqrt(4 J V), so
// that a deceleration held at A from above V would carry the velocity below
// -V on easing off (the brake eases earlier); the velocity beyond V and the
// acceleration beyond A pushing it further; only the acceleration beyond A.
TEST(JointOtgProperties, BrakeCornersKeepTheSemantics) {
    const otg_ref::Joint cases[] = {
        // p0, v0, a0, pf, vf, af, V, A, J
        {0.0, 1.2, -9.0, 0.5, 0.0, 0.0, 1.0, 4.0, 10.0},   // peak of the velocity below -V
        {0.0, 2.0, 0.0, 3.0, 0.0, 0.0, 1.0, 9.0, 10.0},    // A^2 > 4 J V, decelerating from 2 V
        {0.0, 2.0, -6.0, -1.0, 0.5, 0.0, 1.0, 8.0, 10.0},  // the same, already decelerating hard
        {0.0, 1.5, 3.0, -1.0, 0.0, 0.0, 1.0, 2.0, 20.0},   // both beyond, accelerating away
        {0.0, 0.2, 2.5, 1.0, 0.3, 0.0, 1.0, 2.0, 50.0},    // only the acceleration beyond
        {0.0, 0.5, 1.9, 0.0, 0.0, 0.0, 0.6, 2.0, 5.0},     // within V and A, but its peak beyond V
    };
    int n = 0;
    for (const auto& q : cases) {
        ASSERT_FALSE(otg_ref::inside(q)) << n;
        Input in{};
        for (int i = 0; i < kDofs; ++i) in.max_velocity[i] = in.max_acceleration[i] = in.max_jerk[i] = 1.0;
        in.current_position[0] = q.p0;
        in.current_velocity[0] = q.v0;
        in.current_acceleration[0] = q.a0;
        in.target_position[0] = q.pf;
        in.target_velocity[0] = q.vf;
        in.target_acceleration[0] = q.af;
        in.max_velocity[0] = q.V;
        in.max_acceleration[0] = q.A;
        in.max_jerk[0] = q.J;
        in.synchronization = otg::Synchronization::Time;
        Generator g(0.001);
        Output out{};
        ASSERT_GE(g.update(in, out), 0) << n;
        EXPECT_EQ(check_beyond_start(q, g.traj.profile[0]), "") << n;
        const double ref = otg_ref::dense_optimum(q, 20000);
        EXPECT_LE(out.duration, ref + 1e-9) << n;
        EXPECT_NEAR(out.duration, ref, 1e-6) << n;
        ++n;
    }
}

// With targets at rest (what the controller asks) every duration from a
// joint's optimum on can be taken: the synchronised duration is the slowest
// joint's optimum, whatever the other joints' states and limits.
TEST(JointOtgProperties, SynchronisedDurationIsTheSlowestJointsOptimum) {
    Rng r(4302);
    for (int n = 0; n < 3000; ++n) {
        Input in{};
        for (int i = 0; i < kDofs; ++i) {
            limits_and_positions(r, &in, i, 2.0, 0.1);
            if (n % 4 != 0)
                inside_state(r, in.max_velocity[i], in.max_acceleration[i], in.max_jerk[i], 1.0,
                             &in.current_velocity[i], &in.current_acceleration[i]);
        }
        in.synchronization = otg::Synchronization::Time;
        double t_max = 0.0;
        for (int i = 0; i < kDofs; ++i)
            t_max = std::fmax(t_max, otg::optimal_duration(in.current_position[i], in.current_velocity[i],
                                                           in.current_acceleration[i], in.target_position[i], 0.0,
                                                           0.0, in.max_velocity[i], in.max_acceleration[i],
                                                           in.max_jerk[i]));
        Generator g(0.001);
        Output out{};
        ASSERT_GE(g.update(in, out), 0) << n;
        EXPECT_NEAR(out.duration, t_max, 1e-9 * (1.0 + t_max)) << n;
    }
}

// Joints arriving in motion that a cruise at a lower velocity cannot stretch
// to the slowest joint's time, each on another form: three ramps with a hold
// at a free level (a narrow range of levels); four ramps without holds, the
// acceleration turning short of zero; a hold at the limit and one at a free
// level in the middle of a rise; a valley without hold and a hold at a free
// level found at the edge where the valley exists. The duration stays the
// slowest joint's optimum. In the last pair the slowest joint's time is
// blocked for the other, whose next duration is a profile without cruise
// whose distance only just reaches the target (two roots close together).
TEST(JointOtgProperties, SynchronisedJointsStretchOnEveryForm) {
    struct Pair {
        otg_ref::Joint slowest, other;
        double duration;  // s; 0: the slowest joint's optimum
    };
    const Pair pairs[] = {
        {{1.8261966178462559, 0.25318262808670511, 2.0319055359905631, -1.2117439150095399, -2.0447572059439589,
          1.6817492452261265, 2.1362518306766423, 3.2665379566245285, 62.816085551096386},
         {-1.4423578951603071, 0.0117849454672867, -3.1054609785635474, -0.58614353784865725, 2.3351840812998503,
          1.0501561060500917, 2.5302870172499308, 4.8618760127530631, 7.2993263792223892},
         0.0},
        {{-0.23836977117652491, -0.56162518586608501, 3.3431091533262638, -1.6225739303073583, 0.55551976552020421,
          1.3920136630979485, 1.2457704905313021, 6.2801010541331639, 58.526203664207827},
         {1.1251694932820788, 0.78179868799049812, -2.9743662420929247, 0.043025327614174547, -0.63680828920376586,
          3.1389785116613984, 2.3579889008781585, 5.0931352168799231, 7.6286575004390906},
         0.0},
        {{-0.48538994323643769, -0.65008172393420871, -6.43844257465339, -0.84851654553682532, -0.65584842874902693,
          5.8429545980058908, 1.9272038176284587, 9.4032786450833346, 28.426503785684133},
         {0.86961132414329079, 2.2661387503760793, -1.2008148767212141, -0.365006046638084, -2.5534521380104085,
          1.4865193261779988, 2.6492492897962503, 5.5037683456232278, 12.16958260128035},
         0.0},
        {{-0.17788857552391923, -0.63081120117876144, -1.9599459107349437, 1.6135851324693591, 0.66865841204158016,
          -1.9413594689751799, 1.1991880106174995, 6.2646190063242084, 67.246205802589003},
         {1.3943214025164594, 1.6621450411349303, -0.53478267908402088, 0.25148761995611046, -1.7374719669617331,
          3.4165048472882957, 2.5649151292852834, 3.7590112124569006, 11.690328883080827},
         0.0},
        {{1.2703300732472047, -1.1054555107777457, 2.223192764231734, -1.1756082458924051, -1.0746808239041272,
          1.4695327213164866, 1.2108928109546313, 4.2809930286430209, 67.301751181187456},
         {-0.30449568540775385, -0.84763483078313295, -1.1342056435246901, -1.66328106400969, -1.5527521255996855,
          -1.3137864809471433, 2.5029137753623614, 1.3840201847800553, 9.3368897360358272},
         2.0424254605},
    };
    int n = 0;
    for (const Pair& pair : pairs) {
        Input in{};
        for (int i = 0; i < kDofs; ++i) in.max_velocity[i] = in.max_acceleration[i] = in.max_jerk[i] = 1.0;
        const otg_ref::Joint* joints[2] = {&pair.slowest, &pair.other};
        for (int i = 0; i < 2; ++i) {
            const otg_ref::Joint& q = *joints[i];
            in.current_position[i] = q.p0;
            in.current_velocity[i] = q.v0;
            in.current_acceleration[i] = q.a0;
            in.target_position[i] = q.pf;
            in.target_velocity[i] = q.vf;
            in.target_acceleration[i] = q.af;
            in.max_velocity[i] = q.V;
            in.max_acceleration[i] = q.A;
            in.max_jerk[i] = q.J;
        }
        in.synchronization = otg::Synchronization::Time;
        const otg_ref::Joint& s = pair.slowest;
        const double t_slowest = otg::optimal_duration(s.p0, s.v0, s.a0, s.pf, s.vf, s.af, s.V, s.A, s.J);
        Generator g(0.001);
        Output out{};
        ASSERT_EQ(g.update(in, out), otg::kWorking) << "pair " << n;
        if (pair.duration == 0.0) {
            EXPECT_NEAR(out.duration, t_slowest, 1e-9) << "pair " << n;
        } else {
            EXPECT_GT(pair.duration, t_slowest);
            EXPECT_NEAR(out.duration, pair.duration, 1e-9) << "pair " << n;
        }
        EXPECT_NEAR(g.traj.profile[1].t_end[otg::kSegments - 1], out.duration, 1e-9) << "pair " << n;
        ++n;
    }
}

// ---- Recalculation and sampling ----

TEST(JointOtgUpdate, RecalculatesOnlyWhenTheInputChanges) {
    const double p0[kDofs] = {0, 0, 0, 0, 0, 0, 0};
    const double pf[kDofs] = {0.5, -0.2, 0, 0, 0, 0, 0};
    Input in = rest_input(p0, pf, 1.0, 2.0, 10.0);
    Generator g(0.001);
    Output out{};
    ASSERT_EQ(g.update(in, out), otg::kWorking);
    EXPECT_TRUE(out.new_calculation);
    EXPECT_EQ(out.time, 0.001);
    for (int k = 2; k <= 100; ++k) {
        out.pass_to_input(in);
        ASSERT_EQ(g.update(in, out), otg::kWorking);
        EXPECT_FALSE(out.new_calculation);
        EXPECT_EQ(out.time, k * 0.001);  // counted in whole cycles, no running sum
    }
    // A changed limit is a changed input.
    out.pass_to_input(in);
    in.max_velocity[3] = 0.9;
    ASSERT_EQ(g.update(in, out), otg::kWorking);
    EXPECT_TRUE(out.new_calculation);
    EXPECT_EQ(out.time, 0.001);
    // Four quarter cycles advance like one whole cycle.
    Generator quarter(0.001);
    Generator whole(0.004);
    Input iq = rest_input(p0, pf, 1.0, 2.0, 10.0), iw = iq;
    Output oq{}, ow{};
    for (int c = 0; c < 50; ++c) {
        for (int k = 0; k < 4; ++k) {
            quarter.update(iq, oq);
            oq.pass_to_input(iq);
        }
        whole.update(iw, ow);
        ow.pass_to_input(iw);
        EXPECT_NEAR(oq.new_position[0], ow.new_position[0], 1e-15);
        EXPECT_NEAR(oq.time, ow.time, 1e-15);
    }
}

TEST(JointOtgUpdate, TargetEqualToTheCurrentStateFinishesAtOnce) {
    const double p[kDofs] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
    Input in = rest_input(p, p, 1.0, 2.0, 10.0);
    Generator g(0.001);
    Output out{};
    EXPECT_EQ(g.update(in, out), otg::kFinished);
    EXPECT_EQ(out.duration, 0.0);
    for (int i = 0; i < kDofs; ++i) EXPECT_EQ(out.new_position[i], p[i]);
}

// A new target while moving starts from the current velocity and acceleration:
// the joint keeps moving toward a target further along without stopping.
TEST(JointOtgUpdate, RetargetWhileMovingNeverStops) {
    const double p0[kDofs] = {0, 0, 0, 0, 0, 0, 0};
    double pf[kDofs] = {1, 0, 0, 0, 0, 0, 0};
    Input in = rest_input(p0, pf, 1.0, 2.0, 10.0);
    Generator g(0.001);
    Output out{};
    int res;
    int k = 0;
    double v_min_after = 1e9;
    while ((res = g.update(in, out)) == otg::kWorking && k < 10000) {
        if (k == 999) in.target_position[0] = 1.5;  // at 1.0 s, still moving
        if (k > 1000) v_min_after = std::fmin(v_min_after, out.new_velocity[0]);
        out.pass_to_input(in);
        ++k;
    }
    EXPECT_EQ(res, otg::kFinished);
    EXPECT_GT(v_min_after, 0.0);
    EXPECT_EQ(out.new_position[0], 1.5);
}

// ---- Errors ----

TEST(JointOtgErrors, BadInputWritesNothingAndKeepsTheTrajectory) {
    const double p0[kDofs] = {0, 0, 0, 0, 0, 0, 0};
    const double pf[kDofs] = {1, 0.5, 0, 0, 0, 0, 0};
    const Input good = rest_input(p0, pf, 1.0, 2.0, 10.0);
    const double nan = std::nan(""), inf = HUGE_VAL;
    struct Case {
        const char* what;
        int result;
        void (*spoil)(Input&, double, double);
    };
    const Case cases[] = {
        {"NaN target", -100, [](Input& in, double n, double) { in.target_position[2] = n; }},
        {"infinite target", -100, [](Input& in, double, double i) { in.target_position[6] = i; }},
        {"NaN current velocity", -100, [](Input& in, double n, double) { in.current_velocity[0] = n; }},
        {"infinite limit", -100, [](Input& in, double, double i) { in.max_velocity[1] = i; }},
        {"zero velocity limit", -100, [](Input& in, double, double) { in.max_velocity[4] = 0.0; }},
        {"negative acceleration limit", -100, [](Input& in, double, double) { in.max_acceleration[0] = -1.0; }},
        {"zero jerk limit", -100, [](Input& in, double, double) { in.max_jerk[5] = 0.0; }},
        {"target velocity beyond the limit", -100, [](Input& in, double, double) { in.target_velocity[0] = 1.5; }},
        {"target acceleration beyond the limit", -100, [](Input& in, double, double) { in.target_acceleration[0] = -2.5; }},
        {"unknown synchronisation", -100, [](Input& in, double, double) { in.synchronization = static_cast<otg::Synchronization>(7); }},
        {"duration over 7.6e3 s", -101, [](Input& in, double, double) { in.target_position[3] = 8.0; in.max_velocity[3] = 1e-3; }},
    };
    for (const Case& c : cases) {
        Generator g(0.001), twin(0.001);
        Input in = good, tin = good;
        Output out{}, tout{};
        for (int k = 0; k < 300; ++k) {
            g.update(in, out);
            out.pass_to_input(in);
            twin.update(tin, tout);
            tout.pass_to_input(tin);
        }
        Input bad = in;
        c.spoil(bad, nan, inf);
        Output untouched;
        std::memset(&untouched, 0x5a, sizeof untouched);
        Output probe = untouched;
        EXPECT_EQ(g.update(bad, probe), c.result) << c.what;
        EXPECT_EQ(std::memcmp(&probe, &untouched, sizeof probe), 0) << c.what;
        // The old input and trajectory go on as if nothing had happened.
        EXPECT_EQ(g.update(in, out), otg::kWorking) << c.what;
        EXPECT_FALSE(out.new_calculation) << c.what;
        twin.update(tin, tout);
        for (int i = 0; i < kDofs; ++i) EXPECT_EQ(out.new_position[i], tout.new_position[i]) << c.what;
    }
}

TEST(JointOtgErrors, CycleTimeMustBePositive) {
    const double p0[kDofs] = {0, 0, 0, 0, 0, 0, 0};
    const double pf[kDofs] = {1, 0, 0, 0, 0, 0, 0};
    const Input in = rest_input(p0, pf, 1.0, 2.0, 10.0);
    for (double dt : {0.0, -0.001, std::nan("")}) {
        Generator g(dt);
        Output out{};
        EXPECT_EQ(g.update(in, out), otg::kErrorInvalidInput) << dt;
        EXPECT_FALSE(g.computed);
    }
}

TEST(JointOtgErrors, ResultTexts) {
    EXPECT_STREQ(otg::result_text(-100), "[Ruckig:] Error in the input parameter!\n");
    EXPECT_STREQ(otg::result_text(-101), "[Ruckig:] The trajectory duration exceeds its numerical limits!\n");
    EXPECT_STREQ(otg::result_text(-110), "[Ruckig:] Error during the extremal time calculation (Step 1)!\n");
    EXPECT_STREQ(otg::result_text(-111), "[Ruckig:] Error during the synchronization calculation (Step 2)!\n");
    EXPECT_STREQ(otg::result_text(-1), "[Ruckig:] Unclassified Error!\n");
    EXPECT_STREQ(otg::result_text(1), "");
    EXPECT_STREQ(otg::result_text(0), "");
}

}  // namespace
