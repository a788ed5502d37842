/*
 * Checks the vector, matrix, frame and rotation helpers against hand-worked values, with a
 * tolerance of 0 where the arithmetic is exact. Matrices are flat row-major arrays, and frames are
 * 4 x 4 with the translation in elements 3, 7 and 11. The later tests chain the helpers: a frame
 * built from a rotation vector is multiplied by its inverse, and rotation vectors go through
 * rodrigues_rotation, log_rotation and skew_to_vec and must come back unchanged.
 */
#include "maths/matrix_lib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

void expect_mat_near(const double* got, const double* want, int n, double tol, const char* what)
{
    for (int i = 0; i < n; ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " element " << i;
}

}  // namespace

TEST(Vectors, NormalizeAndEmptyLengths)
{
    double v[2] = {3, 4};
    vec_normalize(2, v);
    EXPECT_DOUBLE_EQ(v[0], 0.6);
    EXPECT_DOUBLE_EQ(v[1], 0.8);
    // Too short to have a trusted direction: the vector becomes zero instead of being scaled up to
    // (0.6, 0.8, 0), so the result of a normalise need not have unit length.
    double tiny[3] = {3e-7, 4e-7, 0};  // norm 5e-7
    vec_normalize(3, tiny);
    EXPECT_EQ(tiny[0], 0.0);
    EXPECT_EQ(tiny[1], 0.0);

    // The element is 7 so that a length of 0 that still read it would show. An empty maximum is 0
    // too.
    const double a[1] = {7};
    EXPECT_EQ(vec_norm(0, a), 0.0);
    EXPECT_EQ(vec_sum(0, a), 0.0);
    EXPECT_EQ(vec_dot(0, a, a), 0.0);
    EXPECT_EQ(vec_distance(0, a, a), 0.0);
    EXPECT_EQ(vec_max(0, a), 0.0);

    // In-place element-wise forms.
    double x[3] = {1, 2, 3};
    // The output is also an input in these calls: x goes to (2, 3, 4), back to (1, 2, 3), then to
    // (2, 4, 6).
    const double y[3] = {1, 1, 1};
    vec_add(3, x, y, x);
    vec_sub(3, x, y, x);
    vec_scale(3, x, 2);
    EXPECT_EQ(x[2], 6);
    const double m[3] = {-7, 2, 5};
    EXPECT_EQ(vec_max(3, m), 5);
    EXPECT_EQ(vec_max_abs(3, m), 7);
    double c[3];
    const double ex[3] = {1, 0, 0}, ey[3] = {0, 1, 0};
    vec_cross(ex, ey, c);
    EXPECT_EQ(c[2], 1);
}

TEST(Matrices, ProductTransposePowerAndZeroTest)
{
    const double A[6] = {1, 2, 3, 4, 5, 6};      // 2 x 3
    const double B[6] = {7, 8, 9, 10, 11, 12};   // 3 x 2
    double C[4];
    // The first element is 1*7 + 2*9 + 3*11 = 58.
    mat_mul(2, 3, 2, A, B, C);
    const double Cw[4] = {58, 64, 139, 154};
    expect_mat_near(C, Cw, 4, 0, "mat_mul");
    double At[6];
    mat_transpose(2, 3, A, At);
    const double Atw[6] = {1, 4, 2, 5, 3, 6};
    expect_mat_near(At, Atw, 6, 0, "mat_transpose");

    // The k-th power of this shear is {1, k, 0, 1}, so the upper right element counts the
    // multiplications done.
    const double S[4] = {1, 1, 0, 1};
    double P[4] = {9, 9, 9, 9};
    EXPECT_EQ(mat_power(2, 0, S, P), SolveResult::kUnsolvable);
    EXPECT_EQ(P[0], 9);  // k < 1 leaves P as it was
    EXPECT_EQ(mat_power(2, 1, S, P), SolveResult::kOk);
    expect_mat_near(P, S, 4, 0, "k = 1 copies");
    EXPECT_EQ(mat_power(2, 5, S, P), SolveResult::kOk);
    const double S5[4] = {1, 5, 0, 1};
    expect_mat_near(P, S5, 4, 0, "S^5");
    double big[(kMatPowerMaxDim + 1) * (kMatPowerMaxDim + 1)] = {};
    EXPECT_EQ(mat_power(kMatPowerMaxDim + 1, 2, big, big), SolveResult::kUnsolvable);

    // A tolerance argument of 0 doesn't ask for exact zeros: 5e-7 still passes and 1e-6 does not,
    // while an explicit 2e-6 lets 1e-6 through. NaN, as the tolerance or as an element, gives "not
    // zero", and an empty matrix counts as zero.
    const double small[4] = {5e-7, 0, 0, -5e-7};
    const double edge[4] = {1e-6, 0, 0, 0};
    EXPECT_EQ(is_zero_matrix(2, small, 0), 1);
    EXPECT_EQ(is_zero_matrix(2, edge, 0), 0);
    EXPECT_EQ(is_zero_matrix(2, edge, 2e-6), 1);
    EXPECT_EQ(is_zero_matrix(2, small, NAN), 0);
    EXPECT_EQ(is_zero_matrix(0, edge, 0), 1);
    const double with_nan[4] = {0, NAN, 0, 0};
    EXPECT_EQ(is_zero_matrix(2, with_nan, 1), 0);

    const double v[3] = {1.5, -2, 3};
    double Sk[9], back[3];
    skew_matrix(v, Sk);
    skew_to_vec(Sk, back);
    expect_mat_near(back, v, 3, 0, "skew round trip");
    double w[3];
    mat3_mul_vec(Sk, v, w);  // v x v = 0
    EXPECT_NEAR(vec_norm(3, w), 0, 1e-15);
}

TEST(Frames, ProductRewritesLastRowAndInverseIsExact)
{
    // The translation is A's rotation applied to (1, 2, 3) plus A's own: (-2 + 10, 1 + 20, 3 + 30)
    // = (8, 21, 33). The 5, 6, 7, 8 must leave no trace in the product.
    double A[16] = {0, -1, 0, 10, 1, 0, 0, 20, 0, 0, 1, 30, 5, 6, 7, 8};  // junk last row
    const double B[16] = {1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1};
    double C[16];
    mat4_mul(A, B, C);
    const double Cw[16] = {0, -1, 0, 8, 1, 0, 0, 21, 0, 0, 1, 33, 0, 0, 0, 1};
    expect_mat_near(C, Cw, 16, 1e-15, "mat4_mul");

    // The upper 3 x 3 block is 2I, not a rotation, so transposing it would give 2 where the
    // inverse needs 0.5. The translation becomes -0.5 * (4, -6, 8) = (-2, 3, -4).
    const double T2[16] = {2, 0, 0, 4, 0, 2, 0, -6, 0, 0, 2, 8, 0, 0, 0, 1};
    double Ti[16];
    EXPECT_EQ(mat4_inverse(T2, Ti), SolveResult::kOk);
    const double T2i[16] = {0.5, 0, 0, -2, 0, 0.5, 0, 3, 0, 0, 0.5, -4, 0, 0, 0, 1};
    expect_mat_near(Ti, T2i, 16, 1e-15, "2I inverse");

    // The determinant is 1e-7, not zero, yet the frame is refused as singular.
    double Tsing[16] = {1e-7, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    double keep[16];
    for (int i = 0; i < 16; ++i) keep[i] = Ti[i] = 42.0;
    EXPECT_EQ(mat4_inverse(Tsing, Ti), SolveResult::kUnsolvable);
    expect_mat_near(Ti, keep, 16, 0, "untouched on failure");
    Tsing[0] = NAN;
    EXPECT_EQ(mat4_inverse(Tsing, Ti), SolveResult::kUnsolvable);

    // A general frame times its inverse is the identity.
    double R[9];
    const double rv[3] = {0.3, -1.1, 0.7}, p[3] = {100, -50, 25};
    rodrigues_rotation(rv, R);
    double T[16], I[16];
    rot_pos_to_frame(R, p, T);
    ASSERT_EQ(mat4_inverse(T, Ti), SolveResult::kOk);
    mat4_mul(T, Ti, I);
    const double Id[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    expect_mat_near(I, Id, 16, 1e-12, "T * T^-1");
}

TEST(Rotations, RodriguesAndLogRotation)
{
    double R[9];
    const double quarter[3] = {0, 0, M_PI / 2};
    rodrigues_rotation(quarter, R);
    const double Rw[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    expect_mat_near(R, Rw, 9, 1e-15, "quarter turn about z");
    // The tolerance of 0 below shows that so small an angle gives the exact identity; otherwise
    // elements of 1e-7 would remain.
    const double tiny[3] = {1e-7, 0, 0};
    rodrigues_rotation(tiny, R);
    const double Id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    expect_mat_near(R, Id, 9, 0, "tiny is identity");

    double W[9];
    log_rotation(Id, W);
    const double Z[9] = {};
    expect_mat_near(W, Z, 9, 0, "log of identity");

    // Half turns: each branch of the axis choice, with the sign of the axis
    // fixed by the chosen column.
    struct HalfTurn {
        double R[9];
        double w[3];
    };
    const double s = std::sqrt(0.5);
    // At a half turn R is symmetric, so R minus its transpose is zero and gives no axis. An axis
    // and its opposite also yield the same matrix, so the expected vectors pin down which one is
    // returned.
    const HalfTurn half[] = {
        {{1, 0, 0, 0, -1, 0, 0, 0, -1}, {M_PI, 0, 0}},    // about x: third case
        {{-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, M_PI, 0}},    // about y: second case
        {{-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0, 0, M_PI}},    // about z: first case
        {{0, 1, 0, 1, 0, 0, 0, 0, -1}, {M_PI * s, M_PI * s, 0}},  // about (1,1,0)/sqrt2
    };
    for (const HalfTurn& h : half) {
        log_rotation(h.R, W);
        double w[3];
        skew_to_vec(W, w);
        expect_mat_near(w, h.w, 3, 1e-12, "half turn");
    }

    // Round trip through the generic branch.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 0; i < 200; ++i) {
        double v[3] = {u(rng), u(rng), u(rng)};
        vec_normalize(3, v);
        // The length of v is the angle, so v is normalised first. It must stay below pi, as beyond
        // that the logarithm would return the shorter turn about the opposite axis and the round
        // trip would not match.
        vec_scale(3, v, 3.0 * (u(rng) + 1.0) / 2.0 + 0.01);  // angle in (0.01, 3.01)
        rodrigues_rotation(v, R);
        log_rotation(R, W);
        double w[3];
        skew_to_vec(W, w);
        expect_mat_near(w, v, 3, 1e-9, "log(exp(v))");
    }
}
