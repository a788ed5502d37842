#include "maths/linear_solvers.h"

#include <Eigen/Dense>
#include <cmath>

#include "maths/matrix_lib.h"

namespace {

// |d1 x d2| of unit-free direction vectors below this: the lines are parallel.
constexpr double kParallelCrossTol = 1e-6;
// Singular values below this (units of A) count as zero in the truncated pseudo-inverse.
constexpr double kTruncateSingularValue = 1e-6;

// Working types: dynamic size bounded at compile time, so Eigen keeps their
// storage inline and the solvers stay usable in the per-cycle loops.
using Mat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, kSolverMaxDim,
                          kSolverMaxDim>;
using Vec = Eigen::Matrix<double, Eigen::Dynamic, 1, Eigen::ColMajor, kSolverMaxDim, 1>;

bool dims_ok(int m, int n)
{
    return m >= 1 && n >= 1 && m <= kSolverMaxDim && n <= kSolverMaxDim;
}

Mat load(int m, int n, const double* A)
{
    Mat M(m, n);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) M(i, j) = A[i * n + j];
    return M;
}

void store(const Mat& M, double* out)
{
    const int m = static_cast<int>(M.rows()), n = static_cast<int>(M.cols());
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) out[i * n + j] = M(i, j);
}

}  // namespace

SolveResult lsq_solve_qr(int m, int n, const double* A, const double* b, double* x, int* rank, double* err)
{
    if (!dims_ok(m, n)) return SolveResult::kUnsolvable;
    const Mat M = load(m, n, A);
    Vec rhs(m);
    for (int i = 0; i < m; ++i) rhs(i) = b[i];
    if (!M.allFinite() || !rhs.allFinite()) return SolveResult::kUnsolvable;
    const Eigen::ColPivHouseholderQR<Mat> qr(M);
    const Vec sol = qr.solve(rhs);
    if (err) {
        const double res = (M * sol - rhs).norm();
        const double bn = rhs.norm();
        // A zero right-hand side would make the relative error 0/0; the
        // absolute residual keeps an exact solve at 0 and a bad one above it.
        *err = bn > 0.0 ? res / bn : res;
    }
    for (int j = 0; j < n; ++j) x[j] = sol(j);
    if (rank) *rank = static_cast<int>(qr.rank());
    return SolveResult::kOk;
}

SolveResult common_perpendicular(double foot1[3], double foot2[3], const double P1[3],
                                 const double P2[3], const double d1[3], const double d2[3])
{
    double nv[3];
    vec_cross(d1, d2, nv);
    if (!(vec_norm(3, nv) >= kParallelCrossTol))
        return SolveResult::kUnsolvable;
    vec_normalize(3, nv);
    const double M[9] = {d1[0], -d2[0], nv[0], d1[1], -d2[1], nv[1], d1[2], -d2[2], nv[2]};
    double rhs[3];
    vec_sub(3, P2, P1, rhs);
    double stu[3];
    // M is finite and regular here; only a non-finite P1 or P2 is refused.
    if (lsq_solve_qr(3, 3, M, rhs, stu, nullptr, nullptr) != SolveResult::kOk) return SolveResult::kUnsolvable;
    for (int i = 0; i < 3; ++i) {
        foot1[i] = P1[i] + stu[0] * d1[i];
        foot2[i] = P2[i] + stu[1] * d2[i];
    }
    return SolveResult::kOk;
}

SolveResult mat_inverse(int n, const double* A, double* Ai)
{
    if (!dims_ok(n, n)) return SolveResult::kUnsolvable;
    const Mat M = load(n, n, A);
    if (!M.allFinite()) return SolveResult::kUnsolvable;
    const Eigen::PartialPivLU<Mat> lu(M);
    // Partial pivoting never fails by itself; a pivot that is zero relative to
    // the largest one (at the rank threshold of the rank-revealing
    // factorisations) means the matrix is singular and the inverse would be
    // inf/NaN or pure rounding noise.
    const auto diag = lu.matrixLU().diagonal().cwiseAbs();
    const double largest = diag.maxCoeff();
    if (!(largest > 0.0) || diag.minCoeff() <= largest * n * Eigen::NumTraits<double>::epsilon())
        return SolveResult::kUnsolvable;
    const Mat inv = lu.inverse();
    if (!inv.allFinite()) return SolveResult::kUnsolvable;
    store(inv, Ai);
    return SolveResult::kOk;
}

SolveResult right_pseudo_inverse(const double J[42], double Jp[42])
{
    double Jt[42], M[36], Mi[36];
    mat_transpose(6, 7, J, Jt);
    mat_mul(6, 7, 6, J, Jt, M);
    if (mat_inverse(6, M, Mi) != SolveResult::kOk) return SolveResult::kUnsolvable;
    mat_mul(7, 6, 6, Jt, Mi, Jp);
    return SolveResult::kOk;
}

SolveResult damped_pseudo_inverse(int m, int n, const double* A, double* Ap, double lambda)
{
    if (!dims_ok(m, n)) return SolveResult::kUnsolvable;
    const Mat M = load(m, n, A);
    if (!M.allFinite()) return SolveResult::kUnsolvable;
    const Eigen::JacobiSVD<Mat> svd(M, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const auto& s = svd.singularValues();
    const int p = static_cast<int>(s.size());
    Vec gain(p);
    if (lambda <= 0.0) {
        // Truncated: invert the leading values down to the first one below the
        // tolerance; the rest are treated as exactly singular.
        bool cut = false;
        for (int k = 0; k < p; ++k) {
            if (s(k) < kTruncateSingularValue) cut = true;
            gain(k) = cut ? 0.0 : 1.0 / s(k);
        }
    } else {
        const double l2 = lambda * lambda;
        for (int k = 0; k < p; ++k) gain(k) = s(k) / (s(k) * s(k) + l2);
    }
    const Mat pinv = svd.matrixV() * gain.asDiagonal() * svd.matrixU().transpose();
    store(pinv, Ap);
    return SolveResult::kOk;
}
