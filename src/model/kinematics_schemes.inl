// Template schemes of KeloKinematicsBase (included by kinematics_base.h).
#include <cmath>
#include <limits>

#include "maths/linear_solvers.h"
#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"

template <class Update>
int KeloKinematicsBase::numeric_scheme(const NumericIkSpec& s, const Frame4x4 target,
                                       const double* seed, double* q, Update&& update) const
{
    const int n = s.n;
    JointArray cur = {0, 0, 0, 0, 0, 0, 0};
    JointArray backup = {0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < n; ++i) cur[i] = seed[i];
    double T[16], e[6], E[6];
    const double inf = std::numeric_limits<double>::infinity();
    for (double& v : E) v = inf;
    double E_norm = inf;
    double step = 1.0;
    int c = 0;
    fk(cur, T);
    frame_pose_error(T, target, e);
    double r = pose_error_norm(e);
    int result = 0;
    if (!(r <= s.first_tol)) {
        for (;;) {
            if (c > kIkMaxPasses) break;
            ++c;
            // The first pass always keeps its start, also when the error is not a number.
            if (c == 1 || r < E_norm) {
                // Progress: keep this iterate as the point to fall back to.
                for (int i = 0; i < n; ++i) backup[i] = cur[i];
                for (int k = 0; k < 6; ++k) E[k] = e[k];
                E_norm = r;
                step = 1.0;
            } else {
                // No progress: go back and try half the step.
                for (int i = 0; i < n; ++i) cur[i] = backup[i];
                for (int k = 0; k < 6; ++k) e[k] = E[k];
                step *= 0.5;
                if (step < s.step_floor) {
                    result = kIkStepFloor;
                    break;
                }
            }
            double dq[kMaxJoints];
            update(cur, e, dq);
            for (int i = 0; i < n; ++i) cur[i] += step * dq[i];
            fk(cur, T);
            frame_pose_error(T, target, e);
            r = pose_error_norm(e);
            const double tol = s.growing_tol ? s.pass_tol * c : s.pass_tol;
            if (r <= tol) break;
        }
        if (result == 0 && c > kIkMaxPasses) result = s.exhaustion_code;
    }
    for (int i = 0; i < n; ++i) q[i] = cur[i];
    return result;
}

template <class Try>
int KeloKinematicsBase::restart_scheme(int n, int count, const double* lower, const double* upper,
                                       const double* seed, Try&& try_from) const
{
    int r = try_from(seed);
    KinRng rng{kKinRngSeed};
    int k = 0;
    while (r != 0) {
        if (++k > count) return kIkRestartsUsedUp;
        double s[kMaxJoints] = {0, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < n; ++i) s[i] = random_between(&rng, lower[i] / 2.0, upper[i] / 2.0);
        r = try_from(s);
    }
    return 0;
}

template <class Jacobian>
int KeloKinematicsBase::lm_rescue(int n, const Frame4x4 target, const double* seed, double* q, double tol,
                                  Jacobian&& jacobian) const
{
    // Weights of the error components: 100 mm of position count as 1 rad, as in
    // pose_error_norm, so that the damping acts on comparable units.
    static const double kW[6] = {0.01, 0.01, 0.01, 1.0, 1.0, 1.0};
    JointArray cur = {0, 0, 0, 0, 0, 0, 0}, trial = {0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < n; ++i) cur[i] = seed[i];
    double T[16], e[6];
    fk(cur, T);
    frame_pose_error(T, target, e);
    double err = pose_error_norm(e);
    double mu = 1e-3;
    for (int it = 0; it < kLmMaxIterations && !(err <= tol); ++it) {
        double J[6 * kMaxJoints];
        jacobian(cur, J);
        double Jw[6 * kMaxJoints], ew[6];
        for (int r = 0; r < 6; ++r) {
            ew[r] = kW[r] * e[r];
            for (int c = 0; c < n; ++c) Jw[r * n + c] = kW[r] * J[r * n + c];
        }
        double A[36];
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 6; ++c) {
                double s = 0.0;
                for (int k = 0; k < n; ++k) s += Jw[r * n + k] * Jw[c * n + k];
                A[6 * r + c] = s + (r == c ? mu : 0.0);
            }
        double Ai[36], x[6];
        if (mat_inverse(6, A, Ai) != SolveResult::kOk) return kIkNoSolution;
        mat_mul(6, 6, 1, Ai, ew, x);
        for (int i = 0; i < n; ++i) {
            double s = 0.0;
            for (int r = 0; r < 6; ++r) s += Jw[r * n + i] * x[r];
            trial[i] = cur[i] + s;
        }
        double Tt[16], et[6];
        fk(trial, Tt);
        frame_pose_error(Tt, target, et);
        const double err_t = pose_error_norm(et);
        if (err_t < err) {
            // Progress: take the step and trust the linear model more.
            for (int i = 0; i < n; ++i) cur[i] = trial[i];
            for (int k = 0; k < 6; ++k) e[k] = et[k];
            err = err_t;
            mu = std::fmax(mu * 0.1, 1e-12);
        } else {
            // No progress: damp harder, which shortens the step toward the gradient.
            mu *= 10.0;
            if (mu > 1e6) break;
        }
    }
    if (!(err <= tol)) return kIkNoSolution;
    for (int i = 0; i < n; ++i) q[i] = cur[i];
    return 0;
}
