/*
 * Checks the dense solvers on small systems whose answers can be worked out by hand, then on
 * seeded random matrices multiplied back to the identity. Two outcomes are told apart throughout:
 * kOk with a result, or kUnsolvable with the caller's output left as it was, which is why outputs
 * are filled with marker values before a call that must fail. Captured stderr shows that the
 * solvers tested for it report through their return value only.
 */
#include "maths/linear_solvers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "maths/matrix_lib.h"

namespace {

void expect_mat_near(const double* got, const double* want, int n, double tol, const char* what)
{
    for (int i = 0; i < n; ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " element " << i;
}

}  // namespace

TEST(LsqSolveQr, RankAndRelativeError)
{
    // Each row is a multiple of (1, 2), so the rank is 1, and b equals the first column, so an
    // exact solution exists. Rank deficiency is therefore not a failure here: the result is kOk
    // with the reduced rank.
    const double A[6] = {1, 2, 2, 4, 3, 6};
    const double b[3] = {1, 2, 3};
    double x[2], err = -1;
    int rank = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(lsq_solve_qr(3, 2, A, b, x, &rank, &err), SolveResult::kOk);
    EXPECT_EQ(rank, 1);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NEAR(err, 0.0, 1e-12);
    EXPECT_EQ(printed, "");  // the maths library prints nothing; the callers report
    // The basic solution solves the exact data.
    EXPECT_NEAR(x[0] + 2 * x[1], 1.0, 1e-12);

    // Overdetermined, inconsistent: the residual is reported relative to |b|.
    const double A2[6] = {1, 0, 0, 1, 1, 1};
    // The normal equations are 2x + y = 1 and x + 2y = 1, so both unknowns are 1/3. The residual
    // is (2/3, 2/3, -2/3) with norm sqrt(4/3), and dividing by |b| = sqrt(2) gives about 0.816.
    const double b2[3] = {1, 1, 0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(lsq_solve_qr(3, 2, A2, b2, x, &rank, &err), SolveResult::kOk);
    EXPECT_EQ(rank, 2);
    testing::internal::GetCapturedStderr();
    EXPECT_NEAR(x[0], 1.0 / 3, 1e-12);
    EXPECT_NEAR(err, std::sqrt(4.0 / 3) / std::sqrt(2.0), 1e-12);

    // A zero right-hand side gives an absolute residual, never NaN (which
    // would slip past an "err > limit" rejection).
    const double zero[3] = {0, 0, 0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(lsq_solve_qr(3, 2, A2, zero, x, nullptr, &err), SolveResult::kOk);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, 0.0);

    const double bad[3] = {NAN, 0, 0};
    rank = 42;
    EXPECT_EQ(lsq_solve_qr(3, 2, A2, bad, x, &rank, nullptr), SolveResult::kUnsolvable);
    EXPECT_EQ(rank, 42);  // untouched on a refusal
    // The row count has to be refused before any element is read, since A2 and b2 hold only three
    // rows.
    EXPECT_EQ(lsq_solve_qr(kSolverMaxDim + 1, 2, A2, b2, x, nullptr, nullptr), SolveResult::kUnsolvable);
}

TEST(CommonPerpendicular, SkewAndParallelLines)
{
    const double P1[3] = {0, 0, 0}, d1[3] = {1, 0, 0};
    const double P2[3] = {0, 0, 5}, d2[3] = {0, 1, 0};
    double f1[3], f2[3];
    EXPECT_EQ(common_perpendicular(f1, f2, P1, P2, d1, d2), SolveResult::kOk);
    const double w1[3] = {0, 0, 0}, w2[3] = {0, 0, 5};
    expect_mat_near(f1, w1, 3, 1e-12, "foot1");
    expect_mat_near(f2, w2, 3, 1e-12, "foot2");

    // Unnormalised, offset lines.
    const double Q1[3] = {3, 1, 0}, e1[3] = {2, 0, 0};
    // The feet are Q1 + 2 e1 = (7, 1, 0) and Q2 + 3 e2 = (7, -2.5, 3.5). The segment between them,
    // (0, -3.5, 3.5), is perpendicular to both directions although neither has unit length.
    const double Q2[3] = {7, -4, 2}, e2[3] = {0, 0.5, 0.5};
    EXPECT_EQ(common_perpendicular(f1, f2, Q1, Q2, e1, e2), SolveResult::kOk);
    double seg[3];
    vec_sub(3, f2, f1, seg);
    EXPECT_NEAR(vec_dot(3, seg, e1), 0, 1e-12);
    EXPECT_NEAR(vec_dot(3, seg, e2), 0, 1e-12);

    // Opposite to d1 and three times as long, which still makes the lines parallel: they have no
    // unique common perpendicular.
    const double par[3] = {-3, 0, 0};
    double keep[3] = {9, 9, 9};
    testing::internal::CaptureStderr();
    EXPECT_EQ(common_perpendicular(keep, f2, P1, P2, d1, par), SolveResult::kUnsolvable);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(keep[0], 9);
    // A non-finite point is refused by the inner solve, not turned into feet.
    const double nan_point[3] = {NAN, 0, 0};
    EXPECT_EQ(common_perpendicular(keep, f2, nan_point, P2, d1, d2), SolveResult::kUnsolvable);
    EXPECT_EQ(keep[0], 9);
}

TEST(MatInverse, RegularSingularAndNonFinite)
{
    const double A[4] = {2, 0, 0, 4};
    double Ai[4];
    EXPECT_EQ(mat_inverse(2, A, Ai), SolveResult::kOk);
    const double Aiw[4] = {0.5, 0, 0, 0.25};
    expect_mat_near(Ai, Aiw, 4, 1e-15, "diag inverse");

    double keep[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    // The second row is twice the first, so no inverse exists.
    const double sing[9] = {1, 2, 3, 2, 4, 6, 1, 0, 1};
    EXPECT_EQ(mat_inverse(3, sing, keep), SolveResult::kUnsolvable);
    EXPECT_EQ(keep[0], 7);
    const double zero[4] = {};
    EXPECT_EQ(mat_inverse(2, zero, keep), SolveResult::kUnsolvable);
    const double inf[4] = {INFINITY, 0, 0, 1};
    EXPECT_EQ(mat_inverse(2, inf, keep), SolveResult::kUnsolvable);
    EXPECT_EQ(keep[0], 7);

    // A well-conditioned random 6x6 times its inverse is the identity.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1, 1);
    double M[36], Mi[36], I[36];
    // In a row-major 6 x 6 matrix, i % 7 == 0 picks the diagonal. Those entries land between 3 and
    // 5 while the others stay within 1, which keeps the matrix far enough from singular for the
    // 1e-12 bound below.
    for (int i = 0; i < 36; ++i) M[i] = u(rng) + (i % 7 == 0 ? 4.0 : 0.0);
    ASSERT_EQ(mat_inverse(6, M, Mi), SolveResult::kOk);
    mat_mul(6, 6, 6, M, Mi, I);
    for (int i = 0; i < 36; ++i) EXPECT_NEAR(I[i], i % 7 == 0 ? 1.0 : 0.0, 1e-12);
}

TEST(RightPseudoInverse, IsARightInverse)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    double J[42], Jp[42], I[36];
    for (double& v : J) v = u(rng);
    ASSERT_EQ(right_pseudo_inverse(J, Jp), SolveResult::kOk);
    // The order matters: J is 6 x 7, so J * Jp can be the 6 x 6 identity, while Jp * J is 7 x 7
    // with rank at most 6 and can't be one.
    mat_mul(6, 7, 6, J, Jp, I);
    for (int i = 0; i < 36; ++i) EXPECT_NEAR(I[i], i % 7 == 0 ? 1.0 : 0.0, 1e-10);

    // A Jacobian that lost a row (a singular pose) is refused.
    for (int j = 0; j < 7; ++j) J[5 * 7 + j] = J[4 * 7 + j];
    // Rows 4 and 5 are now equal, so the rank is at most 5 and no right inverse exists.
    double keep[42] = {};
    keep[0] = 3;
    EXPECT_EQ(right_pseudo_inverse(J, keep), SolveResult::kUnsolvable);
    EXPECT_EQ(keep[0], 3);
}

TEST(DampedPseudoInverse, TruncatedAndDamped)
{
    struct Row {
        double A[4];
        double lambda;
        double want[4];
    };
    // Without truncation the first row's 1e-7 would be inverted to a gain of 1e7. With lambda 0.1
    // the same value gets about 1e-5, while the 2 keeps 2 / 4.01, close to its undamped 0.5. A
    // zero matrix is a valid input with a zero result, unlike in mat_inverse.
    const Row rows[] = {
        {{2, 0, 0, 1e-7}, 0.0, {0.5, 0, 0, 0}},            // truncated below 1e-6
        {{2, 0, 0, 1}, 1.0, {0.4, 0, 0, 0.5}},             // s / (s^2 + 1)
        {{0, 0, 0, 0}, 0.0, {0, 0, 0, 0}},
        // Damped: a tiny singular value gets gain s/(s^2 + l^2) ~ 0, not 1/l^2.
        {{2, 0, 0, 1e-7}, 0.1, {2 / 4.01, 0, 0, 1e-7 / (1e-14 + 0.01)}},
        {{0, 0, 0, 0}, 0.5, {0, 0, 0, 0}},
    };
    for (const Row& r : rows) {
        double Ap[4];
        EXPECT_EQ(damped_pseudo_inverse(2, 2, r.A, Ap, r.lambda), SolveResult::kOk);
        expect_mat_near(Ap, r.want, 4, 1e-12, "pinv");
    }

    // 6 x 5 in, 5 x 6 row-major out; a left inverse for full column rank.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1, 1);
    double A[30], Ap[30], I[25];
    for (double& v : A) v = u(rng);
    ASSERT_EQ(damped_pseudo_inverse(6, 5, A, Ap, 0.0), SolveResult::kOk);
    mat_mul(5, 6, 5, Ap, A, I);
    for (int i = 0; i < 25; ++i) EXPECT_NEAR(I[i], i % 6 == 0 ? 1.0 : 0.0, 1e-10);

    // Lost rank is accepted by this solver, but a non-finite element is still refused.
    const double nan4[4] = {NAN, 0, 0, 1};
    double keep[4] = {1, 2, 3, 4};
    EXPECT_EQ(damped_pseudo_inverse(2, 2, nan4, keep, 0.0), SolveResult::kUnsolvable);
    EXPECT_EQ(keep[0], 1);
}
