/*
 * Small dense linear algebra on caller-owned double arrays, with matrices stored row by row and
 * angles in radians. The functions keep no state between calls and need no call order. The vector
 * norm builds on the dot product, and the rotation conversions build on the norm and the skew
 * form. Several functions work out their result in locals first, so their output may be one of
 * their inputs; mat_mul, mat_transpose and log_rotation write directly and need a separate output.
 */
#pragma once
// Stand-ins for the robot model's matrix and pose operations, same names and
// argument order, until the model library provides them. Callers write
// lm::name(...); switching to the shared functions drops the prefix.
#include <cmath>
#include <cstring>

namespace lm {

inline double vec_dot(int n, const double* a, const double* b) {
    double s = 0;
    for (int i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}
inline double vec_norm(int n, const double* v) { return std::sqrt(vec_dot(n, v, v)); }
inline void vec_normalize(int n, double* v) {
    const double r = vec_norm(n, v);
    // A vector shorter than 1e-6 becomes zero instead of being divided by a tiny length, so
    // callers must expect a zero direction.
    for (int i = 0; i < n; ++i) v[i] = r < 1e-6 ? 0.0 : v[i] / r;
}
inline void vec_cross(const double a[3], const double b[3], double c[3]) {
    const double x = a[1] * b[2] - a[2] * b[1];
    const double y = a[2] * b[0] - a[0] * b[2];
    const double z = a[0] * b[1] - a[1] * b[0];
    c[0] = x;
    c[1] = y;
    c[2] = z;
}
// A is m by n, B is n by k and C is m by k. C is written while A and B are still being read.
inline void mat_mul(int m, int n, int k, const double* A, const double* B, double* C) {
    for (int r = 0; r < m; ++r)
        for (int c = 0; c < k; ++c) {
            double s = 0;
            for (int i = 0; i < n; ++i) s += A[r * n + i] * B[i * k + c];
            C[r * k + c] = s;
        }
}
inline void mat_transpose(int m, int n, const double* A, double* At) {
    for (int r = 0; r < m; ++r)
        for (int c = 0; c < n; ++c) At[c * m + r] = A[r * n + c];
}
inline void mat3_mul_vec(const double M[9], const double v[3], double w[3]) {
    double t[3];
    for (int r = 0; r < 3; ++r) t[r] = M[r * 3] * v[0] + M[r * 3 + 1] * v[1] + M[r * 3 + 2] * v[2];
    std::memcpy(w, t, sizeof t);
}
// 3x3 inverse through the adjugate; -1 when singular.
inline int mat_inverse(int n, const double* A, double* Ai) {
    if (n != 3) return -1;
    const double det = A[0] * (A[4] * A[8] - A[5] * A[7]) - A[1] * (A[3] * A[8] - A[5] * A[6]) +
                       A[2] * (A[3] * A[7] - A[4] * A[6]);
    // The threshold rejects only a practically zero determinant, so a badly conditioned matrix
    // still gets inverted. On -1 the output is left untouched.
    if (!std::isfinite(det) || std::fabs(det) < 1e-300) return -1;
    double t[9] = {A[4] * A[8] - A[5] * A[7], A[2] * A[7] - A[1] * A[8], A[1] * A[5] - A[2] * A[4],
                   A[5] * A[6] - A[3] * A[8], A[0] * A[8] - A[2] * A[6], A[2] * A[3] - A[0] * A[5],
                   A[3] * A[7] - A[4] * A[6], A[1] * A[6] - A[0] * A[7], A[0] * A[4] - A[1] * A[3]};
    for (int i = 0; i < 9; ++i) Ai[i] = t[i] / det;
    return 0;
}
inline int is_zero_matrix(int n, const double* M, double tol) {
    // A zero, negative or NaN tolerance falls back to 1e-6. A NaN element makes the matrix count
    // as nonzero.
    if (!(tol > 0)) tol = 1e-6;
    for (int i = 0; i < n * n; ++i)
        if (!(std::fabs(M[i]) < tol)) return 0;
    return 1;
}
inline void skew_matrix(const double v[3], double S[9]) {
    const double t[9] = {0, -v[2], v[1], v[2], 0, -v[0], -v[1], v[0], 0};
    std::memcpy(S, t, sizeof t);
}
// Inverse of skew_matrix; it reads one element of each mirrored pair and does not check that S is
// antisymmetric.
inline void skew_to_vec(const double S[9], double v[3]) {
    v[0] = S[7];
    v[1] = S[2];
    v[2] = S[3];
}
inline void log_rotation(const double R[9], double W[9]) {
    const double tr = R[0] + R[4] + R[8];
    const double x = (tr - 1) / 2;
    std::memset(W, 0, 9 * sizeof(double));
    double th;
    // Rounding can push the cosine just outside [-1, 1], where acos would return NaN. Below -1
    // counts as a half turn, above 1 as no rotation.
    if (x < -1) {
        th = M_PI;
    } else if (x > 1) {
        return;
    } else {
        th = std::acos(x);
        if (th < 1e-6) return;
    }
    if (std::fabs(tr + 1) >= 1e-6) {
        // R minus its transpose is 2 sin(th) times the skew form of the axis, so this factor
        // leaves axis times angle. The index (i % 3) * 3 + i / 3 addresses the transposed element:
        // i = 1 gives 3.
        const double k = th / (2 * std::sin(th));
        for (int i = 0; i < 9; ++i) W[i] = (R[i] - R[(i % 3) * 3 + i / 3]) * k;
        W[0] = W[4] = W[8] = 0;
        return;
    }
    double w[3];
    // Near a half turn sin(th) vanishes, so the axis comes from R = 2ww^T - I. The divisor must be
    // a nonzero component, tried in the order z, y, x. For diag(-1, -1, 1), d = 2 and w = (0, 0,
    // 1), which is then scaled by pi.
    if (R[8] + 1 > 1e-6) {
        const double d = std::sqrt(2 * (1 + R[8]));
        w[0] = R[2] / d, w[1] = R[5] / d, w[2] = (1 + R[8]) / d;
    } else if (R[4] + 1 > 1e-6) {
        const double d = std::sqrt(2 * (1 + R[4]));
        w[0] = R[1] / d, w[1] = (1 + R[4]) / d, w[2] = R[7] / d;
    } else {
        const double d = std::sqrt(2 * (1 + R[0]));
        w[0] = (1 + R[0]) / d, w[1] = R[3] / d, w[2] = R[6] / d;
    }
    for (double& c : w) c *= M_PI;
    skew_matrix(w, W);
}
inline void mat4_mul(const double A[16], const double B[16], double C[16]) {
    double t[16];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            t[r * 4 + c] = A[r * 4] * B[c] + A[r * 4 + 1] * B[4 + c] + A[r * 4 + 2] * B[8 + c] +
                           A[r * 4 + 3] * B[12 + c];
    // The bottom row is set rather than computed, so A is taken to be a homogeneous transform.
    t[12] = t[13] = t[14] = 0;
    t[15] = 1;
    std::memcpy(C, t, sizeof t);
}
inline void axis_angle_to_frame(const double axis[3], double T[16], double angle) {
    // Goes through the unit quaternion, so the axis must have length 1. A quarter turn about z
    // gives w = z = 0.7071, hence T[0] = 0, T[1] = -1 and T[4] = 1. The translation is zero.
    const double w = std::cos(angle / 2), s = std::sin(angle / 2);
    const double x = s * axis[0], y = s * axis[1], z = s * axis[2];
    const double t[16] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y), 0,
                          2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x), 0,
                          2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y), 0,
                          0, 0, 0, 1};
    std::memcpy(T, t, sizeof t);
}
inline void rot_to_axis_angle(const double T[16], double* angle, double axis[3]) {
    const double x = (T[0] + T[5] + T[10] - 1) / 2;
    if (std::fabs(x - 1) < 1e-6) {
        *angle = 0;
        axis[0] = 0, axis[1] = 0, axis[2] = 1;
    } else if (std::fabs(x + 1) < 1e-6) {
        *angle = M_PI;
        // At a half turn these are the squares and pairwise products of the axis components.
        // Dividing by the largest component keeps the quotients accurate: for axis (0.6, 0.8, 0),
        // yy = 0.64 and xy = 0.48 give 0.48 / 0.8 = 0.6.
        const double xx = (T[0] + 1) / 2, yy = (T[5] + 1) / 2, zz = (T[10] + 1) / 2;
        const double xy = (T[1] + T[4]) / 4, xz = (T[2] + T[8]) / 4, yz = (T[6] + T[9]) / 4;
        if (xx > yy && xx > zz) {
            if (std::fabs(xx) < 1e-6) axis[0] = 0, axis[1] = 0.7071068, axis[2] = 0.7071068;
            else axis[0] = std::sqrt(xx), axis[1] = xy / std::sqrt(xx), axis[2] = xz / std::sqrt(xx);
        } else if (yy > zz) {
            if (std::fabs(yy) < 1e-6) axis[0] = 0.7071068, axis[1] = 0, axis[2] = 0.7071068;
            else axis[0] = xy / std::sqrt(yy), axis[1] = std::sqrt(yy), axis[2] = yz / std::sqrt(yy);
        } else {
            if (std::fabs(zz) < 1e-6) axis[0] = 0.7071068, axis[1] = 0.7071068, axis[2] = 0;
            else axis[0] = xz / std::sqrt(zz), axis[1] = yz / std::sqrt(zz), axis[2] = std::sqrt(zz);
        }
    } else {
        const double c = x > 1 ? 1 : (x < -1 ? -1 : x);
        *angle = std::acos(c);
        const double k = 2 * std::sin(*angle);
        axis[0] = (T[9] - T[6]) / k, axis[1] = (T[2] - T[8]) / k, axis[2] = (T[4] - T[1]) / k;
    }
    const double n = vec_norm(3, axis);
    if (n > 1e-6)
        for (int i = 0; i < 3; ++i) axis[i] /= n;
}

}  // namespace lm
