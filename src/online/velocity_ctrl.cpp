/*
 * Turns commanded joint or Cartesian velocities into joint targets, one control cycle at a time.
 * The setters store a command in s_ under lock_, and refuse it when the selected space is the
 * other one. Each call of step first ends a motion whose deadline has passed or whose connection
 * is gone, then hands over to the joint or the Cartesian generator. Both ramp the current speed
 * towards the target and integrate it from the commanded joints or the target frame; the Cartesian
 * one then solves the inverse kinematics. After a stop, step resets the state once and reports -1
 * until a new command arrives.
 */
#include "online/velocity_ctrl.h"

#include <cmath>
#include <cstring>

#include "debug/log_write_buf.h"
#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"
#include "model/robotics.h"
#include "plan_velocity/scurve_math.h"
#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"

namespace {

// Unit direction and length of goal - cur. A direction that lies on an axis
// up to rounding is made exactly that axis, so that a straight command along
// one axis never drifts into the others.
void ramp_direction(const double goal[3], const double cur[3], double dir[3], double* mag)
{
    for (int k = 0; k < 3; ++k)
        dir[k] = goal[k] - cur[k];
    *mag = vec_norm(3, dir);
    // Too short a change has no usable direction: a zero vector is returned instead of dividing by
    // almost nothing.
    if (*mag < VelocityCtrl::kDirTiny) {
        std::memset(dir, 0, sizeof(double) * 3);
        return;
    }
    for (int k = 0; k < 3; ++k)
        dir[k] /= *mag;
    for (int k = 0; k < 3; ++k) {
        if (std::fabs(std::fabs(dir[k]) - 1.0) < VelocityCtrl::kAxisSnap) {
            const double s = dir[k] > 0 ? 1.0 : -1.0;
            std::memset(dir, 0, sizeof(double) * 3);
            dir[k] = s;
            return;
        }
    }
}

}  // namespace

VelocityCtrl::VelocityCtrl()
{
    init_pi_mutex(&lock_);
    s_.fresh = 1;
    s_.route = rybus_make();
}

VelocityCtrl::~VelocityCtrl() { pthread_mutex_destroy(&lock_); }

VelocityCtrlState VelocityCtrl::snapshot()
{
    ScopedLock l(lock_);
    return s_;
}

// The space changes only in the two run states tested below; otherwise the request is dropped
// without a report, and commands for the new space are then refused.
void VelocityCtrl::set_space(uint8_t space)
{
    const int run = get_runing();
    ScopedLock l(lock_);
    if (space != s_.space && (run == RUN_STOPPED || run == RUN_STOP_CHANGE))
        s_.space = space;
}

// The caller holds lock_. A negative duration keeps the previous one but still restarts the
// deadline from now; zero switches the deadline off. A duration of 0.5 s, if under the cap, puts
// the deadline 500000 us ahead.
void VelocityCtrl::take_command(const rybus_t* cmd, double duration)
{
    s_.new_target = 1;
    if (duration >= 0.0)
        s_.duration_us = std::fmin(duration, kMaxDuration) * 1e6;
    if (s_.duration_us > 0.0)
        s_.deadline_us = now_us() + static_cast<int64_t>(s_.duration_us);
    s_.stopped = 0;
    s_.has_route = cmd != nullptr && cmd->client != nullptr ? 1 : 0;
    s_.route = cmd != nullptr ? *cmd : rybus_make();
}

int VelocityCtrl::set_joint(const double v[7], uint8_t sync, const rybus_t* cmd, double duration)
{
    // Speeds and durations that are not numbers are refused here, where they
    // enter; an infinite duration is clamped by take_command.
    if (!vec_all_finite(7, v) || std::isnan(duration))
        return -1;
    ScopedLock l(lock_);
    if (s_.space != 0)
        return -1;
    std::memcpy(s_.joint_target, v, sizeof(s_.joint_target));
    s_.sync = sync;
    take_command(cmd, duration);
    return 0;
}

int VelocityCtrl::set_cartesian(const double v[6], int32_t tool, const rybus_t* cmd, double duration)
{
    if (!vec_all_finite(6, v) || std::isnan(duration))
        return -1;
    ScopedLock l(lock_);
    if (s_.space != 1)
        return -1;
    double dl[3], da[3];
    // Compared with lin_cmd, the command as received, because lin_target may have been rotated out
    // of the tool frame.
    for (int k = 0; k < 3; ++k) {
        dl[k] = v[k] - s_.lin_cmd[k];
        da[k] = v[k + 3] - s_.lin_cmd[k + 3];
    }
    // The same command again neither restarts the ramp nor renews the deadline.
    if (!s_.stopped && vec_norm(3, dl) < kCartSameLinTolMmS && vec_norm(3, da) < kCartSameAngTolRadS)
        return 0;
    std::memcpy(s_.lin_cmd, v, sizeof(s_.lin_cmd));
    s_.tool = tool;
    take_command(cmd, duration);
    return 0;
}

// The caller holds lock_. Speeds drop to zero at once, without a braking ramp, and step then
// yields no target. The duration and the route stay until reset clears them.
void VelocityCtrl::stop_locked()
{
    std::memset(s_.lin_target, 0, sizeof(s_.lin_target));
    std::memset(s_.ang_target, 0, sizeof(s_.ang_target));
    std::memset(s_.lin_cmd, 0, sizeof(s_.lin_cmd));
    std::memset(s_.lin_cur, 0, sizeof(s_.lin_cur));
    std::memset(s_.ang_cur, 0, sizeof(s_.ang_cur));
    s_.lin_ramp_v = s_.lin_ramp_a = s_.ang_ramp_v = s_.ang_ramp_a = 0.0;
    std::memset(s_.joint_target, 0, sizeof(s_.joint_target));
    std::memset(s_.joint_cur, 0, sizeof(s_.joint_cur));
    std::memset(s_.joint_acc, 0, sizeof(s_.joint_acc));
    s_.stopped = 1;
    s_.new_target = 1;
}

// Keeps only stopped and space. The duration is cleared too, so a later command with a negative
// duration runs without a deadline.
void VelocityCtrl::reset()
{
    ScopedLock l(lock_);
    const uint8_t stopped = s_.stopped, space = s_.space;
    std::memset(&s_, 0, sizeof(s_));
    s_.route = rybus_make();
    s_.stopped = stopped;
    s_.space = space;
    s_.fresh = 1;
}

// Returns 0 with the next joint target in q, or nonzero when there is none: -1 when stopped,
// otherwise the generator's failure code.
int VelocityCtrl::step(double q[7], const double cmd[7], const double frame[16])
{
    bool watch = false;
    rybus_t route;
    {
        ScopedLock l(lock_);
        if (!s_.stopped) {
            if (s_.duration_us > 0.0 && now_us() > s_.deadline_us)
                stop_locked();
            else if (s_.has_route) {
                watch = true;
                route = s_.route;
            }
        }
    }
    // The connection is asked outside the generator's lock. Its slot may hold
    // a later connection by now (even on the same socket number): it counts
    // as gone unless the slot still has the command's generation.
    if (watch && !seam<ConnectionWatch>().stands(&route)) {
        ScopedLock l(lock_);
        // A new command may have come in while the lock was free. Only the command whose
        // connection was asked about is stopped.
        if (!s_.stopped && s_.route.client_gen == route.client_gen && s_.route.client == route.client)
            stop_locked();
    }
    uint8_t stopped, fresh, space;
    {
        ScopedLock l(lock_);
        stopped = s_.stopped;
        fresh = s_.fresh;
        space = s_.space;
    }
    if (stopped) {
        // fresh is 0 only after a generator has run, so the reset happens once per stop and not in
        // every idle cycle. reset takes lock_ itself, hence the call after the locked block.
        if (!fresh)
            reset();
        return -1;
    }
    return space == 0 ? joint_step(q, cmd) : cart_step(q, cmd, frame);
}

int VelocityCtrl::joint_step(double q[7], const double cmd[7])
{
    const double dt = control_period;
    const double J = Rconfig::get_p2p_jerk(), A = Rconfig::get_p2p_accmax();
    ScopedLock l(lock_);
    s_.fresh = 0;
    // In sync mode the joint with the largest speed change leads, and the others follow in
    // proportion. With changes of 1.0 and 0.5 the second joint gets half the leader's
    // acceleration, so both reach their targets together.
    if (s_.new_target && s_.sync) {
        s_.lead = 0;
        for (int i = 0; i < 7; ++i) {
            s_.joint_diff[i] = s_.joint_target[i] - s_.joint_cur[i];
            if (std::fabs(s_.joint_diff[i]) > std::fabs(s_.joint_diff[s_.lead]))
                s_.lead = i;
        }
        s_.new_target = 0;
    }
    const int k = s_.lead;
    // The leader is ramped before the loop because the others need its new acceleration; its old
    // speed is kept for the averaging below.
    double lead_old = s_.joint_cur[k];
    if (s_.sync)
        velocity_ramp_step(s_.joint_target[k], dt, &s_.joint_cur[k], &s_.joint_acc[k], J, A);
    for (int i = 0; i < 7; ++i) {
        double& v = s_.joint_cur[i];
        double& a = s_.joint_acc[i];
        const double tgt = s_.joint_target[i];
        if (s_.sync && i == k) {
            // The step is the mean of old and new speed times dt: from 0.10 to 0.12 over 0.004 s
            // it adds 0.00044.
            q[i] = cmd[i] + (v + lead_old) * 0.5 * dt;
            continue;
        }
        // Idle needs both a tiny target and a tiny speed, so a joint braking to zero keeps ramping
        // until it has really slowed down.
        if (!(std::fabs(tgt) >= kJointIdleTarget || std::fabs(v) >= kJointIdleSpeed)) {
            v = 0.0;
            a = 0.0;
            q[i] = cmd[i];
            continue;
        }
        // Close to the target the speed is set exactly onto it, which removes the rounding left
        // over from the scaled accelerations.
        if (std::fabs(tgt - v) < kJointSnap) {
            v = tgt;
            a = 0.0;
            q[i] = cmd[i] + v * dt;
            continue;
        }
        const double old = v;
        if (s_.sync) {
            const double a_old = a;
            const double dk = s_.joint_diff[k];
            // When even the leader's change is tiny the ratio would divide by almost zero, so the
            // followers get no acceleration.
            a = std::fabs(dk) < kLeadTiny ? 0.0 : s_.joint_acc[k] * s_.joint_diff[i] / dk;
            v += (a_old + a) * 0.5 * dt;
        } else {
            velocity_ramp_step(tgt, dt, &v, &a, J, A);
        }
        q[i] = cmd[i] + (v + old) * 0.5 * dt;
    }
    return 0;
}

int VelocityCtrl::cart_step(double q[7], const double cmd[7], const double frame[16])
{
    const double dt = control_period;
    double F[16];
    double T[16] = {};
    {
        ScopedLock l(lock_);
        if (s_.fresh) {
            // After a reset the loop's previous target frame may be an old
            // one; the frame of the commanded joints is where the arm is.
            Robotics::forward_kinematics(cmd, F);
            s_.fresh = 0;
        } else {
            std::memcpy(F, frame, sizeof(F));
        }
        double R[9];
        frame_rotation(F, R);
        if (s_.new_target) {
            // Tool velocities are rotated once, when the command is taken up. The direction then
            // stays fixed in the frame's reference axes even while the tool turns.
            if (s_.tool) {
                mat_mul(3, 3, 1, R, s_.lin_cmd, s_.lin_target);
                mat_mul(3, 3, 1, R, s_.lin_cmd + 3, s_.ang_target);
            } else {
                std::memcpy(s_.lin_target, s_.lin_cmd, sizeof(s_.lin_target));
                std::memcpy(s_.ang_target, s_.lin_cmd + 3, sizeof(s_.ang_target));
            }
            // The ramp runs along the change of velocity, not along the velocity. From (10, 0, 0)
            // to (10, 20, 0) the direction is (0, 1, 0) and the length 20, so x holds its 10 while
            // y rises.
            ramp_direction(s_.lin_target, s_.lin_cur, s_.lin_dir, &s_.lin_mag);
            ramp_direction(s_.ang_target, s_.ang_cur, s_.ang_dir, &s_.ang_mag);
            // The ramps measure progress from the current velocity, so they restart at zero with
            // each new target.
            s_.lin_ramp_v = s_.lin_ramp_a = s_.ang_ramp_v = s_.ang_ramp_a = 0.0;
            s_.new_target = 0;
        }
        double old = s_.lin_ramp_a;
        velocity_ramp_step(s_.lin_mag, dt, &s_.lin_ramp_v, &s_.lin_ramp_a, Rconfig::get_trs_jerk(),
                           Rconfig::get_trs_accmax());
        for (int k = 0; k < 3; ++k)
            s_.lin_cur[k] += s_.lin_dir[k] * (old + s_.lin_ramp_a) * 0.5 * dt;
        old = s_.ang_ramp_a;
        velocity_ramp_step(s_.ang_mag, dt, &s_.ang_ramp_v, &s_.ang_ramp_a, kAngJerk, kAngAcc);
        for (int k = 0; k < 3; ++k)
            s_.ang_cur[k] += s_.ang_dir[k] * (old + s_.ang_ramp_a) * 0.5 * dt;

        double turn[3], dR[9], Rn[9];
        for (int k = 0; k < 3; ++k)
            turn[k] = s_.ang_cur[k] * dt;
        rotvec_to_rot(turn, dR);
        // Multiplying from the left turns the frame about the reference axes, the same axes in
        // which ang_cur is expressed.
        mat_mul(3, 3, 3, dR, R, Rn);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                T[r * 4 + c] = Rn[r * 3 + c];
            T[r * 4 + 3] = F[r * 4 + 3] + s_.lin_cur[r] * dt;
        }
        T[15] = 1.0;
    }
    double seed[7];
    std::memcpy(seed, cmd, sizeof(seed));
    // Runs outside the lock, so setters need not wait for it. On failure the ramp state has
    // already advanced and is not taken back.
    const int ik = Robotics::inverse_kinematics(T, seed, q, 1, nullptr, 1);
    if (ik != 0)
        return ik;
    double back[16], e[6];
    Robotics::forward_kinematics(q, back);
    frame_pose_error(T, back, e);
    // The solution is checked by computing its frame again. Only the orientation part of the
    // error, the last three values, is tested; on a miss q is already filled but must not be used.
    const double miss = vec_norm(3, e + 3);
    if (miss > kOrientTol) {
        log_printf("[ERROR: ] Linear Velocity IK orientation_error: %lf !\n", miss);
        set_err(ERR_IK);
        return -1;
    }
    return 0;
}

VelocityCtrl& velocity_ctrl()
{
    // Built on the first call and shared by all callers; the language makes that construction
    // thread-safe.
    static VelocityCtrl g;
    return g;
}
