#pragma once
// Linear solvers that need a matrix factorisation: least squares with a rank
// report, the common perpendicular of two lines, the square inverse and the
// right, truncated and damped pseudo-inverses. Plain row-major arrays in and
// out (see maths/matrix_lib.h); the factorisations are Eigen's, on working
// matrices of at most kSolverMaxDim rows and columns held on the stack, so no
// call allocates. Stateless and reentrant.

#include "maths/matrix_lib.h"  // SolveResult

// Largest row or column count any solver here accepts.
constexpr int kSolverMaxDim = 12;

// Least squares of A (m x n) x = b (m) by column-pivoting Householder QR.
// Writes x (n) and, when rank is given, the numerical rank of A (the
// factorisation's default threshold) to *rank. When err is given,
// *err = |A x - b| / |b| (|A x - b| when b is zero). kOk; kUnsolvable with x,
// rank and err untouched when m or n lies outside 1..kSolverMaxDim or an input
// is not finite. Like everything in this library it prints nothing: the
// callers report.
[[nodiscard]] SolveResult lsq_solve_qr(int m, int n, const double* A, const double* b, double* x, int* rank,
                                       double* err);

// Feet of the common perpendicular of the lines P1 + s d1 and P2 + t d2.
// kOk; kUnsolvable (outputs untouched) when the directions are parallel
// (|d1 x d2| < 1e-6).
[[nodiscard]] SolveResult common_perpendicular(double foot1[3], double foot2[3], const double P1[3],
                                               const double P2[3], const double d1[3], const double d2[3]);

// Ai = inverse of A (n x n) by LU with partial pivoting. kOk; kUnsolvable with Ai
// untouched when A is singular, holds a non-finite value, or n lies outside
// 1..kSolverMaxDim.
[[nodiscard]] SolveResult mat_inverse(int n, const double* A, double* Ai);

// Jp (7 x 6) = J^T (J J^T)^-1 for J (6 x 7). kOk; kUnsolvable with Jp untouched
// when J J^T cannot be inverted.
[[nodiscard]] SolveResult right_pseudo_inverse(const double J[42], double Jp[42]);

// Ap (n x m) = pseudo-inverse of A (m x n) by singular values s1 >= s2 >= ...
//   lambda <= 0: truncated: 1/s for the leading values >= 1e-6, 0 for the rest.
//   lambda > 0:  damped least squares: s/(s^2 + lambda^2) for every value, so
//                a near-singular direction gets a gain near 0, never 1/lambda^2.
// kOk; kUnsolvable with Ap untouched when m or n lies outside 1..kSolverMaxDim or
// A holds a non-finite value.
[[nodiscard]] SolveResult damped_pseudo_inverse(int m, int n, const double* A, double* Ap, double lambda);
