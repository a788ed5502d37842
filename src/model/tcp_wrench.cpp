#include "model/tcp_wrench.h"

#include "maths/linear_solvers.h"

namespace {
// Scale of row r of the Jacobian: mm to m on the linear rows.
inline double row_scale(int r) { return r < 3 ? 0.001 : 1.0; }
}  // namespace

WrenchResult wrench_from_torque_residual(int n, const double* J, const double* tau_a, const double* tau_b,
                                         double w[6])
{
    if (n < 1 || n > 7) return WrenchResult::kRefused;
    double Jt[7 * 6];  // n x 6: transpose of the scaled Jacobian
    double d[7];
    for (int i = 0; i < n; ++i) {
        d[i] = tau_a[i] - tau_b[i];
        for (int r = 0; r < 6; ++r) Jt[i * 6 + r] = J[r * n + i] * row_scale(r);
    }
    double x[6];
    if (lsq_solve_qr(n, 6, Jt, d, x, nullptr, nullptr) != SolveResult::kOk) return WrenchResult::kRefused;
    for (int r = 0; r < 6; ++r) w[r] = x[r];
    return WrenchResult::kOk;
}

WrenchResult wrench_to_torques(int n, const double* J, const double w[6], double* tau)
{
    if (n < 1 || n > 7) return WrenchResult::kRefused;
    for (int i = 0; i < n; ++i) {
        double s = 0.0;
        for (int r = 0; r < 6; ++r) s += J[r * n + i] * row_scale(r) * w[r];
        tau[i] = s;
    }
    return WrenchResult::kOk;
}
