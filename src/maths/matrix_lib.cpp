/*
 * Implements the plain-array vector, matrix and frame arithmetic, working in place or through
 * small stack buffers. The larger operations build on the small ones: norms go through the dot
 * product, normalising through the norm, and the matrix power through the general product. The
 * rotation-vector conversions share the skew matrix, one direction building a rotation from it and
 * the other recovering it. Operations that can refuse their input test it before the first write,
 * which is what keeps a refused call's output untouched.
 */
#include "maths/matrix_lib.h"

#include <cmath>
#include <cstring>

namespace {
// Tolerances, one per quantity (all 1e-6).
constexpr double kNormalizeMinNorm = 1e-6;    // a vector shorter than this has no direction (units of v)
constexpr double kZeroMatrixDefaultTol = 1e-6;  // is_zero_matrix's bound when the caller gives none
constexpr double kFrameMinDet = 1e-6;         // |det| of a 3x3 part below this cannot be inverted
constexpr double kRotationMinAngleRad = 1e-6;  // a rotation by less than this is none
// trace + 1 equals 2 + 2 cos(theta), which near pi is about (pi - theta)^2, so 1e-6 here means
// within roughly 1e-3 rad of a half turn.
constexpr double kTraceHalfTurnTol = 1e-6;    // trace + 1 (or a diagonal term + 1) below this: a half turn
}  // namespace

void vec_zero(int n, double* v)
{
    for (int i = 0; i < n; ++i) v[i] = 0.0;
}

void vec_add(int n, const double* a, const double* b, double* c)
{
    for (int i = 0; i < n; ++i) c[i] = a[i] + b[i];
}

void vec_sub(int n, const double* a, const double* b, double* c)
{
    for (int i = 0; i < n; ++i) c[i] = a[i] - b[i];
}

void vec_scale(int n, double* v, double s)
{
    for (int i = 0; i < n; ++i) v[i] *= s;
}

double vec_sum(int n, const double* v)
{
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += v[i];
    return s;
}

double vec_max(int n, const double* v)
{
    // An empty vector has no largest element; 0 instead of reading past it.
    if (n <= 0) return 0.0;
    double m = v[0];
    // Comparisons with NaN are false, so a NaN in v[0] stays the result while a later NaN is
    // passed over. Use vec_all_finite when that matters.
    for (int i = 1; i < n; ++i)
        if (v[i] > m) m = v[i];
    return m;
}

double vec_max_abs(int n, const double* v)
{
    if (n <= 0) return 0.0;
    double m = std::fabs(v[0]);
    for (int i = 1; i < n; ++i)
        if (std::fabs(v[i]) > m) m = std::fabs(v[i]);
    return m;
}

double vec_dot(int n, const double* a, const double* b)
{
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

double vec_inner(int n, const double* a, const double* b)
{
    return vec_dot(n, a, b);
}

double vec_norm(int n, const double* v)
{
    return std::sqrt(vec_dot(n, v, v));
}

double vec_distance(int n, const double* a, const double* b)
{
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
        const double d = a[i] - b[i];
        s += d * d;
    }
    return std::sqrt(s);
}

void vec_normalize(int n, double* v)
{
    const double norm = vec_norm(n, v);
    // A (near-)zero vector has no direction: make it exactly zero rather than
    // blowing its noise up to unit length.
    if (norm < kNormalizeMinNorm) {
        vec_zero(n, v);
        return;
    }
    // A NaN norm fails the test above and arrives here, so a NaN in v spreads to every element
    // instead of becoming a zero vector.
    for (int i = 0; i < n; ++i) v[i] /= norm;
}

bool vec_all_finite(int n, const double* v)
{
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

void vec_cross(const double a[3], const double b[3], double c[3])
{
    const double x = a[1] * b[2] - a[2] * b[1];
    const double y = a[2] * b[0] - a[0] * b[2];
    const double z = a[0] * b[1] - a[1] * b[0];
    c[0] = x;
    c[1] = y;
    c[2] = z;
}

void mat_scale(int m, int n, double* A, double s)
{
    // Both counts are tested because the product alone would hide two negatives: m = -2, n = -3
    // gives 6 elements.
    if (m < 1 || n < 1) return;
    vec_scale(m * n, A, s);
}

void mat_mul(int m, int n, int k, const double* A, const double* B, double* C)
{
    // C is filled while A and B are still being read, so an overlapping C would feed finished
    // results into later sums.
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < k; ++j) {
            double s = 0.0;
            for (int t = 0; t < n; ++t) s += A[i * n + t] * B[t * k + j];
            C[i * k + j] = s;
        }
    }
}

void mat_transpose(int m, int n, const double* A, double* At)
{
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) At[j * m + i] = A[i * n + j];
}

SolveResult mat_power(int n, int k, const double* A, double* P)
{
    if (k < 1 || n < 1 || n > kMatPowerMaxDim) return SolveResult::kUnsolvable;
    const size_t bytes = sizeof(double) * static_cast<size_t>(n) * static_cast<size_t>(n);
    if (k == 1) {
        std::memcpy(P, A, bytes);
        return SolveResult::kOk;
    }
    // Two fixed scratch products alternate, so P may be read only at the end.
    double s0[kMatPowerMaxDim * kMatPowerMaxDim];
    double s1[kMatPowerMaxDim * kMatPowerMaxDim];
    double* cur = s0;
    double* next = s1;
    std::memcpy(cur, A, bytes);
    // k - 1 products are needed, since cur starts as A itself. For k = 3 the first pass puts A^2
    // in s1, the second A^3 in s0, and the swap leaves cur on the newest product each time.
    for (int i = 1; i < k; ++i) {
        mat_mul(n, n, n, cur, A, next);
        double* t = cur;
        cur = next;
        next = t;
    }
    std::memcpy(P, cur, bytes);
    return SolveResult::kOk;
}

void mat3_mul_vec(const double M[9], const double v[3], double w[3])
{
    const double x = M[0] * v[0] + M[1] * v[1] + M[2] * v[2];
    const double y = M[3] * v[0] + M[4] * v[1] + M[5] * v[2];
    const double z = M[6] * v[0] + M[7] * v[1] + M[8] * v[2];
    w[0] = x;
    w[1] = y;
    w[2] = z;
}

int is_zero_matrix(int n, const double* M, double tol)
{
    // Tested first because NaN > 0 is false, which would otherwise select the default tolerance.
    if (std::isnan(tol)) return 0;
    const double t = tol > 0.0 ? tol : kZeroMatrixDefaultTol;
    for (int i = 0; i < n * n; ++i)
        // Written so that a NaN element fails the test.
        if (!(std::fabs(M[i]) < t)) return 0;
    return 1;
}

// Multiplying S by a vector u gives the cross product v x u.
void skew_matrix(const double v[3], double S[9])
{
    S[0] = 0.0;   S[1] = -v[2]; S[2] = v[1];
    S[3] = v[2];  S[4] = 0.0;   S[5] = -v[0];
    S[6] = -v[1]; S[7] = v[0];  S[8] = 0.0;
}

// Reads one element of each mirrored pair and doesn't check that S is antisymmetric; the other six
// elements have no influence.
void skew_to_vec(const double S[9], double v[3])
{
    v[0] = S[7];
    v[1] = S[2];
    v[2] = S[3];
}

// Row 3 of B is read, unlike that of A, so B must really end in 0, 0, 0, 1 for the translation
// column to come out right.
void mat4_mul(const double A[16], const double B[16], double C[16])
{
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            C[r * 4 + c] = A[r * 4 + 0] * B[c] + A[r * 4 + 1] * B[4 + c] + A[r * 4 + 2] * B[8 + c] +
                           A[r * 4 + 3] * B[12 + c];
        }
    }
    C[12] = 0.0;
    C[13] = 0.0;
    C[14] = 0.0;
    C[15] = 1.0;
}

SolveResult mat4_inverse(const double T[16], double Ti[16])
{
    const double m00 = T[0], m01 = T[1], m02 = T[2];
    const double m10 = T[4], m11 = T[5], m12 = T[6];
    const double m20 = T[8], m21 = T[9], m22 = T[10];
    const double det = m00 * m11 * m22 + m01 * m12 * m20 + m02 * m10 * m21 - m20 * m11 * m02 -
                       m22 * m01 * m10 - m21 * m00 * m12;
    // Written so that a NaN determinant is refused as well.
    if (!(std::fabs(det) >= kFrameMinDet)) return SolveResult::kUnsolvable;
    const double id = 1.0 / det;
    double r[9];
    // The inverse is the transposed cofactor matrix over the determinant, so r[1] holds the
    // cofactor of m10, not of m01.
    r[0] = (m11 * m22 - m12 * m21) * id;
    r[1] = (m02 * m21 - m01 * m22) * id;
    r[2] = (m01 * m12 - m02 * m11) * id;
    r[3] = (m12 * m20 - m10 * m22) * id;
    r[4] = (m00 * m22 - m02 * m20) * id;
    r[5] = (m02 * m10 - m00 * m12) * id;
    r[6] = (m10 * m21 - m11 * m20) * id;
    r[7] = (m01 * m20 - m00 * m21) * id;
    r[8] = (m00 * m11 - m01 * m10) * id;
    const double px = T[3], py = T[7], pz = T[11];
    for (int i = 0; i < 3; ++i) {
        Ti[i * 4 + 0] = r[i * 3 + 0];
        Ti[i * 4 + 1] = r[i * 3 + 1];
        Ti[i * 4 + 2] = r[i * 3 + 2];
        // The inverse translation is -(inverse 3x3 part) * p. For a quarter turn about z with p =
        // (10, 0, 0), row 1 of r is (-1, 0, 0) and the result is (0, 10, 0).
        Ti[i * 4 + 3] = -(r[i * 3 + 0] * px + r[i * 3 + 1] * py + r[i * 3 + 2] * pz);
    }
    Ti[12] = 0.0;
    Ti[13] = 0.0;
    Ti[14] = 0.0;
    Ti[15] = 1.0;
    return SolveResult::kOk;
}

void rot_pos_to_frame(const double R[9], const double p[3], double T[16])
{
    for (int i = 0; i < 3; ++i) {
        T[i * 4 + 0] = R[i * 3 + 0];
        T[i * 4 + 1] = R[i * 3 + 1];
        T[i * 4 + 2] = R[i * 3 + 2];
        T[i * 4 + 3] = p[i];
    }
    T[12] = 0.0;
    T[13] = 0.0;
    T[14] = 0.0;
    T[15] = 1.0;
}

void rodrigues_rotation(const double v[3], double R[9])
{
    const double theta = vec_norm(3, v);
    static const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    if (theta < kRotationMinAngleRad) {
        std::memcpy(R, kIdentity, sizeof(kIdentity));
        return;
    }
    double k[3] = {v[0], v[1], v[2]};
    // The normalising threshold must not exceed kRotationMinAngleRad: otherwise a small accepted
    // rotation would get a zero axis and silently become the identity.
    vec_normalize(3, k);
    double K[9], K2[9];
    skew_matrix(k, K);
    mat_mul(3, 3, 3, K, K, K2);
    const double s = std::sin(theta), c1 = 1.0 - std::cos(theta);
    // Rodrigues' formula, I + sin(theta) K + (1 - cos(theta)) K^2. For v = (0, 0, pi/2), K^2 is
    // diag(-1, -1, 0) and the rows become (0, -1, 0), (1, 0, 0), (0, 0, 1).
    for (int i = 0; i < 9; ++i) R[i] = kIdentity[i] + s * K[i] + c1 * K2[i];
}

void log_rotation(const double R[9], double W[9])
{
    // A rotation's trace is 1 + 2 cos(theta), so x below is the cosine; rounding can carry it
    // outside -1..1, where acos would return NaN.
    const double t = R[0] + R[4] + R[8];
    const double x = (t - 1.0) / 2.0;
    double theta;
    if (x < -1.0) {
        theta = M_PI;
    } else if (x > 1.0) {
        // Rounding can push the trace of a tiny rotation past 3: no rotation.
        vec_zero(9, W);
        return;
    } else {
        theta = std::acos(x);
        // Leaving here also keeps theta / sin(theta) below from becoming 0/0.
        if (theta < kRotationMinAngleRad) {
            vec_zero(9, W);
            return;
        }
    }
    if (std::fabs(t + 1.0) >= kTraceHalfTurnTol) {
        const double f = theta / (2.0 * std::sin(theta));
        // (i % 3) * 3 + i / 3 is the transposed index, 5 giving 7. R - R^T equals 2 sin(theta)
        // times the axis skew matrix, so f turns it into theta times that matrix: a quarter turn
        // about z gives W[1] = -2 * pi/4 = -pi/2.
        for (int i = 0; i < 9; ++i) W[i] = (R[i] - R[(i % 3) * 3 + i / 3]) * f;
        W[0] = 0.0;
        W[4] = 0.0;
        W[8] = 0.0;
        return;
    }
    // Half turn: R - R^T vanishes, so the axis comes from the symmetric part,
    // taken from a column whose diagonal term is clearly away from -1.
    double w[3];
    if (R[8] + 1.0 > kTraceHalfTurnTol) {
        const double s = std::sqrt(2.0 * (1.0 + R[8]));
        w[0] = R[2] / s; w[1] = R[5] / s; w[2] = (1.0 + R[8]) / s;
    } else if (R[4] + 1.0 > kTraceHalfTurnTol) {
        const double s = std::sqrt(2.0 * (1.0 + R[4]));
        w[0] = R[1] / s; w[1] = (1.0 + R[4]) / s; w[2] = R[7] / s;
    } else {
        // With the other two diagonal terms near -1 and the trace near -1, R[0] is near 1, so s is
        // near 2.
        const double s = std::sqrt(2.0 * (1.0 + R[0]));
        w[0] = (1.0 + R[0]) / s; w[1] = R[3] / s; w[2] = R[6] / s;
    }
    // The angle is taken as exactly pi; theta isn't used in this branch.
    vec_scale(3, w, M_PI);
    skew_matrix(w, W);
}
