#pragma once
// Fixed-size matrix and vector library over caller-owned arrays of doubles.
//   Vector: n consecutive doubles. Matrix: m x n row-major, (i, j) at i*n + j.
//   3x3 rotation: 9 doubles row-major. Frame4x4: see maths/robot_types_basic.h.
//   [v]x of v = (x, y, z): rows (0, -z, y), (z, 0, -x), (-y, x, 0).
// Results go into arrays the caller passes; a result must not overlap an
// operand except in vec_add, vec_sub, vec_scale, mat_scale and vec_normalize,
// which may write over their first operand. Nothing here allocates or keeps
// state; every operation is reentrant. Near-zero tolerance 1e-6 unless stated.

// Result of the operations here and in maths/linear_solvers.h and
// maths/pose_geometry.h that can refuse their input.
enum class SolveResult : int {
    kOk = 0,
    kUnsolvable = -1,  // singular, parallel, not finite or out of size: outputs untouched
};

// ---- Vectors ("nothing" = output untouched) --------------------------------
void vec_zero(int n, double* v);                                     // v = 0; nothing when n <= 0
void vec_add(int n, const double* a, const double* b, double* c);    // c = a + b; nothing when n <= 0
void vec_sub(int n, const double* a, const double* b, double* c);    // c = a - b; nothing when n <= 0
void vec_scale(int n, double* v, double s);                          // v = s * v; nothing when n <= 0
double vec_sum(int n, const double* v);                              // sum; 0 when n <= 0
double vec_max(int n, const double* v);                              // largest element; 0 when n <= 0
double vec_max_abs(int n, const double* v);                          // largest magnitude; 0 when n <= 0
double vec_dot(int n, const double* a, const double* b);             // dot product; 0 when n <= 0
double vec_inner(int n, const double* a, const double* b);           // same as vec_dot
double vec_norm(int n, const double* v);                             // Euclidean norm; 0 when n <= 0
double vec_distance(int n, const double* a, const double* b);        // |a - b|; 0 when n <= 0
void vec_normalize(int n, double* v);                                // v /= |v|; all 0 when |v| < 1e-6
bool vec_all_finite(int n, const double* v);                         // no NaN, no infinity; true when n <= 0
void vec_cross(const double a[3], const double b[3], double c[3]);   // c = a x b

// ---- Matrices --------------------------------------------------------------
// A = s * A in place (m x n); nothing when m < 1 or n < 1.
void mat_scale(int m, int n, double* A, double s);
// C (m x k) = A (m x n) * B (n x k).
void mat_mul(int m, int n, int k, const double* A, const double* B, double* C);
// At (n x m) = transpose of A (m x n).
void mat_transpose(int m, int n, const double* A, double* At);
// Largest n accepted by mat_power (its two scratch matrices live on the stack).
constexpr int kMatPowerMaxDim = 16;
// P = A^k (n x n). kOk; kUnsolvable with P untouched when k < 1, n < 1 or
// n > kMatPowerMaxDim.
[[nodiscard]] SolveResult mat_power(int n, int k, const double* A, double* P);
// w = M * v (3x3 times 3-vector).
void mat3_mul_vec(const double M[9], const double v[3], double w[3]);
// 1 when every element of the n x n matrix M is below tol in magnitude (tol <= 0
// means 1e-6), else 0; 1 when n <= 0; 0 when tol is NaN.
int is_zero_matrix(int n, const double* M, double tol);
// S = [v]x.
void skew_matrix(const double v[3], double S[9]);
// v = (S21, S02, S10).
void skew_to_vec(const double S[9], double v[3]);

// ---- Frames and rotations --------------------------------------------------
// C = A * B for frames; row 3 of A is never read, row 3 of C is 0, 0, 0, 1.
void mat4_mul(const double A[16], const double B[16], double C[16]);
// Ti = inverse of T (exact inverse of the 3x3 part, also when not orthonormal).
// kOk; kUnsolvable with Ti untouched when |det of the 3x3 part| < 1e-6 or is NaN.
[[nodiscard]] SolveResult mat4_inverse(const double T[16], double Ti[16]);
// T from rotation R (3x3) and translation p (mm); last row 0, 0, 0, 1.
void rot_pos_to_frame(const double R[9], const double p[3], double T[16]);
// R = rotation of the rotation vector v (axis * angle, rad); identity below 1e-6.
void rodrigues_rotation(const double v[3], double R[9]);
// W = [w]x, the matrix logarithm of the rotation R (w its rotation vector, |w| <= pi).
void log_rotation(const double R[9], double W[9]);
