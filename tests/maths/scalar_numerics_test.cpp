#include "maths/scalar_numerics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <unsupported/Eigen/Polynomials>

TEST(SplitAngleByPi, FoldsWholeHalfTurnsAndSnapsRemainder)
{
    struct Row {
        double x;
        int count;
        float rem;
    };
    const Row rows[] = {
        {7.0, 2, static_cast<float>(7.0 - 2 * M_PI)},     // ~0.7168
        {-4.0, -1, static_cast<float>(-4.0 + M_PI)},      // ~-0.8584
        {M_PI - 5e-7, 1, 0.0f},                           // within 1e-6 of pi: folded
        {3 * M_PI, 3, 0.0f},
        {-(M_PI - 5e-7), -1, 0.0f},                       // negative half turn folds the same way
        {3e-7, 0, 0.0f},
        {0.0, 0, 0.0f},
    };
    for (const Row& r : rows) {
        int count = 99;
        float rem = 99.0f;
        split_angle_by_pi(&count, &rem, r.x);
        EXPECT_EQ(count, r.count) << r.x;
        EXPECT_NEAR(rem, r.rem, 1e-6) << r.x;
    }
    int count;
    float rem;
    split_angle_by_pi(&count, &rem, 7.0);
    EXPECT_NEAR(rem, 0.7168, 1e-4);
}

TEST(SplitAngleByPi, AnglesPastAnyMotionSaturateTheCount)
{
    // Angles from the wire: a float32 up to 3.4e38 rad, infinity or NaN. Each
    // gives a count the plan refuses instead of an undefined conversion.
    const struct {
        double x;
        int count;
    } rows[] = {
        {1.35e37, kSplitHalfTurnsMax},
        {-3.4e38, -kSplitHalfTurnsMax},
        {INFINITY, kSplitHalfTurnsMax},
        {-INFINITY, -kSplitHalfTurnsMax},
        {NAN, kSplitHalfTurnsMax},
        {(kSplitHalfTurnsMax + 1.5) * M_PI, kSplitHalfTurnsMax},
    };
    for (const auto& r : rows) {
        int count = 99;
        float rem = 99.0f;
        split_angle_by_pi(&count, &rem, r.x);
        EXPECT_EQ(count, r.count) << r.x;
        EXPECT_EQ(rem, 0.0f) << r.x;
    }
}

TEST(ArgSearch, FirstOfEqualExtremaWins)
{
    const double v[] = {1, 3, 3, -2, -2};
    double out = 0;
    EXPECT_EQ(vec_argmax(5, v, &out), 1);
    EXPECT_EQ(out, 3);
    EXPECT_EQ(vec_argmin(5, v, &out), 3);
    EXPECT_EQ(out, -2);
    EXPECT_EQ(vec_argmax(0, v, &out), 0);
    EXPECT_EQ(out, 1);
}

TEST(SelectRoot, ZeroIsNotPositiveAndBadCodesFail)
{
    const double c[] = {0.0, 5.0};
    double out = -1;
    EXPECT_EQ(select_root(c, 2, &out, 5), 0);
    EXPECT_EQ(out, 0.0);
    out = -1;
    EXPECT_EQ(select_root(c, 0, &out, 4), -2);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(select_root(c, 2, &out, 2), -3);
    EXPECT_EQ(select_root(c, 2, &out, 7), -3);
    const double nan_only[] = {NAN};
    EXPECT_EQ(select_root(nan_only, 1, &out, 6), -2);
}

TEST(SolveQuadratic, Cases)
{
    double out = 0;
    EXPECT_EQ(solve_quadratic(&out, 4, 1, -3, 2), 0);
    EXPECT_DOUBLE_EQ(out, 1);
    EXPECT_EQ(solve_quadratic(&out, 3, 1, -3, 2), 0);
    EXPECT_DOUBLE_EQ(out, 2);
    EXPECT_EQ(solve_quadratic(&out, 5, 1, -3, 2), -2);
    EXPECT_EQ(solve_quadratic(&out, 4, 1, 0, 1), -1);
    // a = 0 is the linear equation, not a division by zero.
    EXPECT_EQ(solve_quadratic(&out, 4, 0, 2, -3), 0);
    EXPECT_DOUBLE_EQ(out, 1.5);
    EXPECT_EQ(solve_quadratic(&out, 3, 0, 2, -3), 0);
    EXPECT_EQ(solve_quadratic(&out, 6, 0, 2, -3), -2);
    // A constant has no root to give.
    EXPECT_EQ(solve_quadratic(&out, 4, 0, 0, 1), -1);
    EXPECT_EQ(solve_quadratic(&out, 4, 0, 0, 0), -1);
}

TEST(SolveCubic, DiscriminantBranches)
{
    struct Row {
        double a, b, c, d;
        int code;
        int result;
        double root;
    };
    const Row rows[] = {
        {1, -6, 11, -6, 4, 0, 1},   // (x-1)(x-2)(x-3), three real roots
        {1, -6, 11, -6, 3, 0, 3},
        {1, -6, 11, -6, 7, -3, 0},
        {1, 0, 0, -1, 3, 0, 1},     // x^3 - 1, one real root
        {1, 0, 0, -1, 6, -2, 0},
        {1, -6, 12, -8, 3, 0, 2},   // (x-2)^3, triple root
        {1, -6, 12, -8, 4, 0, 2},
        {1, -4, 5, -2, 3, 0, 2},    // (x-1)^2 (x-2), double root
        {1, -4, 5, -2, 4, 0, 1},
        {1e-7, 1, -3, 2, 4, 0, 1},  // |a| < 1e-6: the quadratic x^2 - 3x + 2
        {1e-7, 0, 2, -3, 4, 0, 1.5},// ... and the linear one below it
        {1e-7, 0, 0, 1, 4, -1, 0},  // ... and a constant
    };
    for (const Row& r : rows) {
        double out = -99;
        const int res = solve_cubic(&out, r.code, r.a, r.b, r.c, r.d);
        EXPECT_EQ(res, r.result) << r.a << " " << r.b << " " << r.c << " " << r.d << " code " << r.code;
        if (r.result == 0) EXPECT_NEAR(out, r.root, 1e-6);
        else EXPECT_EQ(out, -99);
    }
    double out;
    EXPECT_EQ(solve_cubic(&out, 4, 1, NAN, 0, 0), -1);
}

// The planner's use: the time t > 0 a jerk-limited segment needs to cover s,
// j/6 t^3 + a/2 t^2 + v t - s = 0. Checked against an independent polynomial
// solver by the residual of the root and by being the smallest positive one.
TEST(SolveCubic, MatchesIndependentSolverOnScurveTimeSolves)
{
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> jerk(100.0, 100000.0);   // mm/s^3
    std::uniform_real_distribution<double> acc(-2000.0, 5000.0);    // mm/s^2
    std::uniform_real_distribution<double> vel(0.0, 1000.0);        // mm/s
    std::uniform_real_distribution<double> dist(0.01, 500.0);       // mm
    int solved = 0;
    for (int i = 0; i < 2000; ++i) {
        const double a = jerk(rng) / 6.0, b = acc(rng) / 2.0, c = vel(rng), d = -dist(rng);
        double t = 0;
        const int res = solve_cubic(&t, 4, a, b, c, d);
        Eigen::Vector4d coeffs(d, c, b, a);
        Eigen::PolynomialSolver<double, 3> ref(coeffs);
        std::vector<double> real;
        ref.realRoots(real, 1e-9);
        double ref_min = INFINITY;
        for (double r : real)
            if (r > 0 && r < ref_min) ref_min = r;
        // d < 0 and a > 0: there is always a positive root.
        ASSERT_TRUE(std::isfinite(ref_min));
        ASSERT_EQ(res, 0) << a << " " << b << " " << c << " " << d;
        const double scale = std::fabs(a * t * t * t) + std::fabs(b * t * t) + std::fabs(c * t) + std::fabs(d);
        const double resid = std::fabs(((a * t + b) * t + c) * t + d);
        EXPECT_LT(resid, 1e-7 * scale) << a << " " << b << " " << c << " " << d << " t " << t;
        // Not a larger positive root when a smaller one exists (allowing for
        // nearly coincident roots).
        EXPECT_LT(t, ref_min + 1e-4 * (1 + ref_min));
        ++solved;
    }
    EXPECT_EQ(solved, 2000);
}
