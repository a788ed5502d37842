// Per-cycle step functions of the streaming generators (velocity control and
// the online Cartesian target). Declared in scurve_math.h.
#include <cmath>
#include <cstring>

#include "maths/linear_solvers.h"
#include "maths/matrix_lib.h"
#include "plan_velocity/scurve_math.h"

namespace {

// Sample period last handed to online_cart_plan_step (only the motor loop steps it).
double g_online_dt = 0.0;

// An acceleration below this (unit of the ramped velocity per s) has no direction to turn from.
constexpr double kRampAccTurnTol = 1e-4;
// Closer to the target than these, a part of the online step has nothing to do.
constexpr double kOnlinePosReachedMm = 0.001;     // position difference, mm
constexpr double kOnlineVeloReachedMmS = 0.001;   // linear velocity difference, mm/s
constexpr double kOnlineRotReached = 0.001;       // per element of target.R x state.R^T - I
constexpr double kOnlineAngVeloReachedRadS = 0.001;  // angular velocity difference, rad/s

void limit_length(double v[3], double max_len) {
    if (vec_norm(3, v) > max_len) vec_scale_to(v, 3, max_len);
}

}  // namespace

void velocity_ramp_step(double goal, double dt, double* x, double* r, double J, double A) {
    const double e = goal - *x;
    // 1.01: a goal within (about) one jerk step is reached in this period.
    if (std::fabs(e) < 1.01 * J * dt * dt / 2.0) {
        *r = 2.0 * e / dt - *r;
        *x = goal;
        return;
    }
    const double s = goal >= *x ? 1.0 : -1.0;
    const double r_old = *r;
    const double r1 = r_old + s * J * dt;
    double r_new;
    if (std::fabs(r_old) > kRampAccTurnTol && r_old * s < 0.0) {
        r_new = r1;  // accelerating away from the goal: turn round first
    } else if (std::fabs(e) > r_old * r_old / (2.0 * J)) {
        r_new = r1;  // more to gain than ramping r down gives
        if (std::fabs(r_new) > A) r_new = s * A;
    } else {
        r_new = r_old - s * J * dt;  // ramp the acceleration down into the goal
    }
    *r = r_new;
    *x += (r_old + r_new) * dt / 2.0;
}

bool vec_scale_to(double* v, int n, double length) {
    const double norm = vec_norm(n, v);
    if (norm < kScaleMinLength) return false;
    for (int i = 0; i < n; ++i) v[i] *= length / norm;
    return true;
}

double online_cart_sample_period() { return g_online_dt; }

OnlineStepResult online_cart_plan_step(OnlineCartState* st, const OnlineCartTarget& tg, const OnlineCartLimits& lim,
                          double dt) {
    g_online_dt = dt;

    // Linear step time.
    double dp[3], dv[3];
    for (int i = 0; i < 3; ++i) {
        dp[i] = tg.p[i] - st->p[i];
        dv[i] = tg.v[i] - st->v[i];
    }
    double Tt = -1.0;
    if (!(vec_norm(3, dp) < kOnlinePosReachedMm && vec_norm(3, dv) < kOnlineVeloReachedMmS)) {
        Tt = std::ceil(vec_norm(3, dv) / lim.a_max / dt) * dt;
        if (Tt < dt) Tt = dt;
    }

    // Angular step time.
    double dw[3];
    for (int i = 0; i < 3; ++i) dw[i] = tg.w[i] - st->w[i];
    double Rt[9], Rerr[9];
    mat_transpose(3, 3, st->R, Rt);
    mat_mul(3, 3, 3, tg.R, Rt, Rerr);  // target.R x state.R^T
    double diff[9];
    std::memcpy(diff, Rerr, sizeof diff);
    diff[0] -= 1.0;
    diff[4] -= 1.0;
    diff[8] -= 1.0;
    double Tr = -1.0;
    if (!(is_zero_matrix(3, diff, kOnlineRotReached) && vec_norm(3, dw) < kOnlineAngVeloReachedRadS)) {
        Tr = std::ceil(vec_norm(3, dw) / lim.al_max / dt) * dt;
        if (Tr < dt) Tr = dt;
    }

    const double T = Tt > Tr ? Tt : Tr;
    if (T < 0.0) return OnlineStepResult::kAtTarget;

    double vn[3] = {0, 0, 0}, wn[3] = {0, 0, 0};
    double ratio_t = -1.0, ratio_r = -1.0;
    if (Tt > 0.0) {
        for (int i = 0; i < 3; ++i) vn[i] = dp[i] / T + (dv[i] / T) * (dt - T / 2.0);
        ratio_t = lim.v_max / vec_norm(3, vn);
    }
    if (Tr > 0.0) {
        double al0[3], S[9], S2[9], M[9], Mi[9], W[9], phi[3], rhs[3];
        for (int i = 0; i < 3; ++i) al0[i] = dw[i] / T;
        skew_matrix(al0, S);
        mat_mul(3, 3, 3, S, S, S2);
        const double T3 = T * T * T / 12.0;
        const double T5 = T * T * T * T * T / 240.0;
        for (int i = 0; i < 9; ++i) M[i] = T3 * S[i] + T5 * S2[i];
        M[0] += T;
        M[4] += T;
        M[8] += T;
        log_rotation(Rerr, W);
        skew_to_vec(W, phi);
        for (int i = 0; i < 3; ++i) rhs[i] = phi[i] - al0[i] * T * T / 2.0;
        if (mat_inverse(3, M, Mi) == SolveResult::kOk) {
            mat3_mul_vec(Mi, rhs, wn);
            for (int i = 0; i < 3; ++i) wn[i] += al0[i] * dt;
        }
        ratio_r = lim.w_max / vec_norm(3, wn);
    }

    const double k = (ratio_t > 0.0 && ratio_r > 0.0) ? (ratio_t < ratio_r ? ratio_t : ratio_r)
                                                      : (ratio_t > ratio_r ? ratio_t : ratio_r);
    const double scale = k > 0.0 ? (k < 1.0 ? k : 1.0) : 0.0;
    // A velocity too short to scale stays as it is.
    vec_scale_to(vn, 3, vec_norm(3, vn) * scale);
    vec_scale_to(wn, 3, vec_norm(3, wn) * scale);

    for (int i = 0; i < 3; ++i) {
        st->a[i] = Tt > 0.0 ? (vn[i] - st->v[i]) / dt : 0.0;
        st->al[i] = Tr > 0.0 ? (wn[i] - st->w[i]) / dt : 0.0;
    }
    limit_length(st->a, lim.a_max);
    limit_length(st->al, lim.al_max);
    return OnlineStepResult::kStepped;
}
