#include "online/online_cart.h"

#include <cmath>
#include <cstring>

#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"
#include "model/robotics.h"
#include "runtime/scoped_lock.h"
#include "ry_state/ry_state.h"

namespace {

// Position and rotation of T into p and R.
void split_frame(const double T[16], double p[3], double R[9])
{
    for (int r = 0; r < 3; ++r) {
        p[r] = T[r * 4 + 3];
        for (int c = 0; c < 3; ++c)
            R[r * 3 + c] = T[r * 4 + c];
    }
}

}  // namespace

OnlineCart::OnlineCart()
{
    init_pi_mutex(&lock_);
    cmd_ = rybus_make();
}

OnlineCart::~OnlineCart() { pthread_mutex_destroy(&lock_); }

void OnlineCart::snapshot(OnlineCartState* st, OnlineCartTarget* tg)
{
    ScopedLock l(lock_);
    *st = st_;
    *tg = tg_;
}

void OnlineCart::reset(const double q[7])
{
    double T[16];
    Robotics::forward_kinematics(q, T);
    ScopedLock l(lock_);
    std::memset(&st_, 0, sizeof(st_));
    std::memset(&tg_, 0, sizeof(tg_));
    split_frame(T, st_.p, st_.R);
    split_frame(T, tg_.p, tg_.R);
}

int OnlineCart::set_target(const double T[16], const OnlineCartLimits& lim, const rybus_t* cmd, bool relative)
{
    const double l4[4] = {lim.v_max, lim.a_max, lim.w_max, lim.al_max};
    if (!vec_all_finite(4, l4))
        return -1;
    ScopedLock l(lock_);
    double C[16];
    rot_pos_to_frame(st_.R, st_.p, C);
    double target[16];
    std::memcpy(target, T, sizeof(target));
    if (!relative && cmd != nullptr) {
        double v[6];
        cmd->frame.get_fp32s(v, 6, 0);
        bool keep = false;
        for (double x : v)
            keep = keep || x == HUGE_VAL;
        if (keep) {
            // +infinity keeps the generator's own current value of that
            // coordinate (not the measured one).
            double now[6];
            frame_to_pose(C, now);
            for (int k = 0; k < 6; ++k)
                if (v[k] == HUGE_VAL)
                    v[k] = now[k];
            // Any other value that is not a number is refused below.
            pose_to_frame(v, target);
        }
    } else if (relative) {
        // The offset's rotation comes before the current one, its translation
        // is in base coordinates from the current position.
        double M[16];
        mat4_mul(T, C, M);
        for (int r = 0; r < 3; ++r)
            M[r * 4 + 3] = T[r * 4 + 3] + st_.p[r];
        std::memcpy(target, M, sizeof(target));
    }
    // Refused where it enters: a NaN in the target would reach the joints
    // through the planner's accelerations.
    if (!vec_all_finite(16, target))
        return -1;
    std::memset(tg_.v, 0, sizeof(tg_.v));
    std::memset(tg_.w, 0, sizeof(tg_.w));
    split_frame(target, tg_.p, tg_.R);
    lim_ = lim;
    cmd_ = cmd != nullptr ? *cmd : rybus_make();
    new_target_ = 1;
    return 0;
}

int OnlineCart::step(double q[7], const double joints[7], double frame[16], rybus_t* cmd_out, double dt)
{
    double T[16];
    {
        ScopedLock l(lock_);
        if (online_cart_plan_step(&st_, tg_, lim_, dt) == OnlineStepResult::kAtTarget)
            return -1;
        for (int k = 0; k < 3; ++k) {
            st_.p[k] += st_.v[k] * dt + st_.a[k] * dt * dt / 2.0;
            st_.v[k] += st_.a[k] * dt;
        }
        // Rotation over the period under constant angular acceleration, to
        // third order: M w + al dt^2 / 2 with M = dt I + dt^3/12 [al]x + dt^5/240 [al]x^2.
        double S[9], S2[9], M[9];
        skew_matrix(st_.al, S);
        mat_mul(3, 3, 3, S, S, S2);
        for (int i = 0; i < 9; ++i)
            M[i] = S[i] * dt * dt * dt / 12.0 + S2[i] * std::pow(dt, 5) / 240.0;
        M[0] += dt;
        M[4] += dt;
        M[8] += dt;
        double inc[3];
        mat3_mul_vec(M, st_.w, inc);
        for (int k = 0; k < 3; ++k) {
            inc[k] += st_.al[k] * dt * dt / 2.0;
            st_.w[k] += st_.al[k] * dt;
        }
        double dR[9], Rn[9];
        rodrigues_rotation(inc, dR);
        mat_mul(3, 3, 3, dR, st_.R, Rn);
        std::memcpy(st_.R, Rn, sizeof(Rn));
        rot_pos_to_frame(st_.R, st_.p, T);
        if (new_target_) {
            new_target_ = 0;
            *cmd_out = cmd_;
        }
    }
    double seed[7];
    std::memcpy(seed, joints, sizeof(seed));
    const int ik = Robotics::inverse_kinematics(T, seed, q, 1, nullptr, 1);
    if (ik == 0)
        std::memcpy(frame, T, sizeof(T));
    else
        set_err(ERR_IK);
    return ik;
}

OnlineCart& online_cart()
{
    static OnlineCart g;
    return g;
}
