// Per-cycle step functions of velocity control and the online Cartesian target.
#include <gtest/gtest.h>

#include <cmath>

#include "plan_velocity/scurve_math.h"
#include "ry_state/stream_seams.h"

namespace {

// Control period in seconds. Every expected value below that divides a distance or a speed by one
// cycle depends on it.
constexpr double kDt = 0.004;

// Value-initialisation leaves velocities and accelerations zero. R is a row-major 3x3 matrix, so
// indices 0, 4 and 8 form the identity's diagonal.
OnlineCartState rest_at(double x, double y, double z) {
    OnlineCartState s{};
    s.p[0] = x;
    s.p[1] = y;
    s.p[2] = z;
    s.R[0] = s.R[4] = s.R[8] = 1.0;
    return s;
}

// Copies pose and velocities but no acceleration, so a target built from a state counts as already
// reached until a test changes it.
OnlineCartTarget target_of(const OnlineCartState& s) {
    OnlineCartTarget t{};
    for (int i = 0; i < 3; ++i) {
        t.p[i] = s.p[i];
        t.v[i] = s.v[i];
        t.w[i] = s.w[i];
    }
    for (int i = 0; i < 9; ++i) t.R[i] = s.R[i];
    return t;
}

double norm3(const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// At 1000 mm/s^2 one period changes the speed by only 4 mm/s, so tests that read the commanded
// velocity from a single step raise the acceleration limit first.
const OnlineCartLimits kLimits{100.0, 1000.0, 1.0, 10.0};

}  // namespace

TEST(VelocityRamp, GoalAlreadyReachedLeavesStateAlone) {
    double x = 5.0, r = 0.0;
    velocity_ramp_step(5.0, kDt, &x, &r, 100.0, 10.0);
    EXPECT_EQ(x, 5.0);
    EXPECT_EQ(r, 0.0);
}

TEST(VelocityRamp, GoalWithinOnePeriodIsReachedExactly) {
    double x = 1.0, r = 0.1;
    // The distance is 0.0004, which needs an average rate of 0.0004 / 0.004 = 0.1. That equals the
    // starting r, so r should stay near 0.1.
    const double goal = 1.0 + 0.5 * 100.0 * kDt * kDt / 2.0;
    velocity_ramp_step(goal, kDt, &x, &r, 100.0, 10.0);
    EXPECT_EQ(x, goal);
    // r averages with its previous value to the step taken.
    EXPECT_NEAR((0.1 + r) / 2.0 * kDt, goal - 1.0, 1e-15);
}

// J * kDt is 0.2, so r needs ten steps to reach A. Covering 3.0 then takes about 3 / 2 + 2 / 50 =
// 1.54 s, or 385 steps, well below the bound of 2000.
TEST(VelocityRamp, RampsUnderLimitsAndSettlesOnTheGoal) {
    const double J = 50.0, A = 2.0;
    for (double goal : {3.0, -3.0}) {
        double x = 0.0, r = 0.0;
        int steps = 0;
        double prev_r = 0.0;
        // Exact comparison is intended: the ramp must land on the goal, not hover around it. The
        // step cap keeps a ramp that never lands from hanging the test.
        while (x != goal && steps < 10000) {
            velocity_ramp_step(goal, kDt, &x, &r, J, A);
            // The landing step is left out because its r follows from the remaining distance, as
            // in the previous test.
            if (x != goal) {
                EXPECT_LE(std::fabs(r), A + 1e-12);
                EXPECT_LE(std::fabs(r - prev_r), J * kDt + 1e-9);
            }
            prev_r = r;
            ++steps;
        }
        EXPECT_EQ(x, goal);
        EXPECT_LT(steps, 2000);
    }
}

// One period of jerk adds 0.4, giving r = -0.6: the rate still points away from the goal and may
// not jump to the right sign.
TEST(VelocityRamp, AccelerationAwayFromGoalTurnsRoundFirst) {
    double x = 0.0, r = -1.0;
    velocity_ramp_step(10.0, kDt, &x, &r, 100.0, 5.0);
    EXPECT_NEAR(r, -1.0 + 100.0 * kDt, 1e-12);
}

TEST(OnlineCart, TargetEqualToStateWritesNothing) {
    OnlineCartState s = rest_at(1, 2, 3);
    // Nonzero markers reveal a write even if it only stored zeros.
    s.a[0] = 42.0;
    s.al[2] = 7.0;
    EXPECT_EQ(online_cart_plan_step(&s, target_of(s), kLimits, kDt), OnlineStepResult::kAtTarget);
    EXPECT_EQ(s.a[0], 42.0);
    EXPECT_EQ(s.al[2], 7.0);
    EXPECT_EQ(online_cart_sample_period(), kDt);
}

TEST(OnlineCart, PositionOnlyTargetMovesAtMostAtSpeedLimit) {
    // 0.2 mm away: dp / dt = 50 mm/s is within the 100 mm/s limit.
    OnlineCartState s = rest_at(0, 0, 0);
    OnlineCartTarget t = target_of(s);
    t.p[0] = 0.2;
    ASSERT_EQ(online_cart_plan_step(&s, t, kLimits, kDt), OnlineStepResult::kStepped);
    // vn = 50 mm/s reached in one period needs 12500 mm/s^2: capped at 1000.
    EXPECT_NEAR(norm3(s.a), 1000.0, 1e-9);
    // The norm has no sign, so the direction is checked separately.
    EXPECT_GT(s.a[0], 0.0);
    // 10 mm away: dp / dt = 2500 mm/s scaled to 100 mm/s; the direction is kept.
    OnlineCartLimits loose = kLimits;
    // With the acceleration cap out of the way and the state at rest, a * kDt is the commanded
    // velocity, which exposes the speed scaling: 1500 and 2000 mm/s become 60 and 80.
    loose.a_max = 1e9;
    s = rest_at(0, 0, 0);
    t.p[0] = 6.0;
    t.p[1] = 8.0;
    ASSERT_EQ(online_cart_plan_step(&s, t, loose, kDt), OnlineStepResult::kStepped);
    EXPECT_NEAR(s.a[0] * kDt, 60.0, 1e-6);
    EXPECT_NEAR(s.a[1] * kDt, 80.0, 1e-6);
    EXPECT_EQ(s.al[0], 0.0);
}

TEST(OnlineCart, PureRotationLeavesLinearAccelerationZero) {
    OnlineCartState s = rest_at(0, 0, 0);
    OnlineCartTarget t = target_of(s);
    const double a = 0.002;  // rad about z
    t.R[0] = std::cos(a);
    t.R[1] = -std::sin(a);
    t.R[3] = std::sin(a);
    t.R[4] = std::cos(a);
    OnlineCartLimits loose = kLimits;
    // Reaching 0.5 rad/s within one period takes 125 rad/s^2, which the default limit of 10 would
    // cap.
    loose.al_max = 1e9;
    ASSERT_EQ(online_cart_plan_step(&s, t, loose, kDt), OnlineStepResult::kStepped);
    EXPECT_EQ(s.a[0], 0.0);
    EXPECT_EQ(s.a[1], 0.0);
    EXPECT_EQ(s.a[2], 0.0);
    // One period at 0.5 rad/s covers the 0.002 rad.
    EXPECT_NEAR(s.al[2] * kDt, a / kDt, 1e-9);
    EXPECT_NEAR(s.al[0], 0.0, 1e-12);
}

TEST(OnlineCart, TrackingConvergesOnAStaticTarget) {
    // Integrate the commanded accelerations as the caller does.
    OnlineCartState s = rest_at(0, 0, 0);
    OnlineCartTarget t = target_of(s);
    t.p[0] = 20.0;
    t.p[2] = -5.0;
    int n = 0;
    while (online_cart_plan_step(&s, t, kLimits, kDt) == OnlineStepResult::kStepped && n < 5000) {
        for (int i = 0; i < 3; ++i) {
            // Velocity is updated before position, so a step's acceleration already acts on the
            // distance covered in that same period. The reverse order would delay it by one cycle.
            s.v[i] += s.a[i] * kDt;
            s.p[i] += s.v[i] * kDt;
            EXPECT_LE(norm3(s.a), kLimits.a_max + 1e-9);
        }
        ++n;
    }
    // The loop ends on any result other than kStepped, so the final positions are checked as well
    // as the count.
    EXPECT_LT(n, 5000);
    EXPECT_NEAR(s.p[0], 20.0, 0.01);
    EXPECT_NEAR(s.p[2], -5.0, 0.01);
}

TEST(VecScaleTo, RescalesOrRefusesZero) {
    double v[3] = {3, 0, 4};
    EXPECT_TRUE(vec_scale_to(v, 3, 10.0));
    EXPECT_DOUBLE_EQ(v[0], 6.0);
    EXPECT_DOUBLE_EQ(v[2], 8.0);
    // A tiny nonzero length is refused like zero and must leave the vector untouched, so callers
    // have to check the result before relying on the new length.
    double z[3] = {1e-7, 0, 0};
    EXPECT_FALSE(vec_scale_to(z, 3, 10.0));
    EXPECT_EQ(z[0], 1e-7);
}

// The online Cartesian seam's target setter and the step function share one
// limits type: what a move command hands over reaches the generator unchanged.
TEST(OnlineCartStep, CommandLimitsFeedTheStepFunctionUnchanged) {
    // Returns 0 when the step keeps the limit, 1 when it exceeds it and -1 when no step was made,
    // so a failed expectation tells the cases apart.
    struct StepFed : OnlineCartStream {
        int set_target(const double T[16], const OnlineCartLimits& lim, const rybus_t*, bool) override {
            OnlineCartState s = rest_at(0, 0, 0);
            OnlineCartTarget t = target_of(s);
            // T is a row-major 4x4 pose with its translation at indices 3, 7 and 11.
            for (int i = 0; i < 3; ++i) t.p[i] = T[4 * i + 3];
            if (online_cart_plan_step(&s, t, lim, kDt) != OnlineStepResult::kStepped) return -1;
            return norm3(s.a) <= lim.a_max * (1 + 1e-12) ? 0 : 1;
        }
    } stream;
    const double far[16] = {1, 0, 0, 500, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // The target is 500 mm away, so speed is scaled to 50 mm/s. Reaching that in one period needs
    // 12500 mm/s^2, so the cap of 500 takes effect.
    const OnlineCartLimits lim{50.0, 500.0, 50.0 / 500.0 * M_PI, 30.0};
    EXPECT_EQ(stream.set_target(far, lim, nullptr, false), 0);
}
