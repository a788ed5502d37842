#include "online/servoj.h"

#include <cmath>
#include <cstring>

#include "model/robotics.h"
#include "ry_state/move_limit.h"
#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"
#include "maths/pose_geometry.h"

ServojGen::ServojGen()
{
    init_pi_mutex(&target_lock_);
    init_pi_mutex(&deriv_lock_);
}

ServojGen::~ServojGen()
{
    pthread_mutex_destroy(&target_lock_);
    pthread_mutex_destroy(&deriv_lock_);
}

int ServojGen::set_target(const double q[7])
{
    // A value that is not a number (or an infinity: a streamed joint target is
    // absolute, there is no "keep" meaning for it) would reach the drives
    // through the step; it is refused here, where it enters.
    for (int i = 0; i < kServojJoints; ++i)
        if (!std::isfinite(q[i]))
            return -1;
    // The reduced ranges bind only while reduced mode is on, as for planned motion.
    if (limit_check_angle(q, Rconfig::get_reduced_on(), false) != 0) {
        set_err(ERR_JOINT_LIMIT);
        return -1;
    }
    ScopedLock l(target_lock_);
    std::memcpy(target_, q, sizeof(target_));
    double full[7] = {};
    std::memcpy(full, q, sizeof(full));
    Robotics::forward_kinematics(full, frame_);

    const int64_t now = now_ns();
    const double dt = static_cast<double>(now - last_update_ns_) * 1e-9;
    // Targets faster than the control cycle are taken but give no estimate.
    if (dt < control_period)
        return 0;
    last_update_ns_ = now;
    ScopedLock d(deriv_lock_);
    if (dt > kNewStreamGap) {
        // A new stream: its first target only starts the estimates. Averaging
        // the pause before it into the period would make the estimated speeds
        // a fraction of the real ones for the next hundred targets or so.
        std::memset(twist_, 0, sizeof(twist_));
        std::memset(prev_twist_, 0, sizeof(prev_twist_));
        std::memset(joint_vel_, 0, sizeof(joint_vel_));
        std::memset(prev_joint_vel_, 0, sizeof(prev_joint_vel_));
        std::memset(joint_acc_, 0, sizeof(joint_acc_));
        std::memcpy(prev_frame_, frame_, sizeof(prev_frame_));
        std::memcpy(prev_target_, target_, sizeof(prev_target_));
        hist_empty_ = true;
        return 0;
    }
    if (hist_empty_) {
        for (double& h : period_hist_)
            h = dt;  // the stream's first period
        hist_empty_ = false;
    }
    const double T = (period_hist_[0] + dt + period_hist_[1] + period_hist_[2]) / 4.0;
    period_hist_[2] = period_hist_[1];
    period_hist_[1] = period_hist_[0];
    period_hist_[0] = T;

    (void)frame_twist(frame_, prev_frame_, twist_, 1.0 / T);  // a degenerate frame gives the zero twist
    for (int i = 0; i < kServojJoints; ++i) {
        prev_joint_vel_[i] = joint_vel_[i];
        joint_vel_[i] = (target_[i] - prev_target_[i]) / T;
        joint_acc_[i] = (joint_vel_[i] - prev_joint_vel_[i]) / T;
    }
    for (int k = 0; k < 3; ++k)
        twist_[k] = (twist_[k] + prev_twist_[k]) * 0.5;
    std::memcpy(prev_frame_, frame_, sizeof(prev_frame_));
    std::memcpy(prev_twist_, twist_, sizeof(prev_twist_));
    std::memcpy(prev_target_, target_, sizeof(prev_target_));
    return 0;
}

int ServojGen::next_point(double q[7])
{
    {
        ScopedLock l(target_lock_);
        std::memcpy(q, target_, sizeof(target_));
    }
    double diff[kServojJoints];
    double m = 0.0;
    for (int i = 0; i < kServojJoints; ++i) {
        diff[i] = q[i] - commanded_[i];
        m = std::fmax(m, std::fabs(diff[i]));
    }
    if (m < kArrivedTol)
        return -1;
    const double max_step = p2p_velo_max / FREQUENCY;
    if (m > max_step) {
        // One factor for every joint, so that all arrive together.
        const double k = max_step / m;
        for (int i = 0; i < kServojJoints; ++i)
            q[i] = commanded_[i] + diff[i] * k;
    }
    std::memcpy(commanded_, q, sizeof(commanded_));
    return 0;
}

bool ServojGen::estimates_fresh() const
{
    return static_cast<double>(now_ns() - last_update_ns_) * 1e-9 <= kNewStreamGap;
}

void ServojGen::tcp_velocity(double v[6])
{
    ScopedLock d(deriv_lock_);
    if (estimates_fresh())
        std::memcpy(v, twist_, sizeof(twist_));
    else
        std::memset(v, 0, sizeof(double) * 6);
}

void ServojGen::joint_velocity(double v[7])
{
    ScopedLock d(deriv_lock_);
    std::memset(v, 0, sizeof(double) * 7);
    if (estimates_fresh())
        std::memcpy(v, joint_vel_, sizeof(joint_vel_));
}

void ServojGen::joint_acceleration(double a[7])
{
    ScopedLock d(deriv_lock_);
    std::memset(a, 0, sizeof(double) * 7);
    if (estimates_fresh())
        std::memcpy(a, joint_acc_, sizeof(joint_acc_));
}

// Not through set_target: a reset must take even where set_target would
// refuse (joints outside the reduced ranges), or the commanded position would
// be left on an old target and the next mode-1 cycle would drive the arm
// there at full joint speed.
void ServojGen::reset(const double q[7])
{
    ScopedLock l(target_lock_);
    std::memcpy(target_, q, sizeof(target_));
    std::memcpy(commanded_, q, sizeof(commanded_));
    std::memcpy(prev_target_, q, sizeof(prev_target_));
    double full[7];
    std::memcpy(full, q, sizeof(full));
    Robotics::forward_kinematics(full, frame_);
    std::memcpy(prev_frame_, frame_, sizeof(prev_frame_));
    last_update_ns_ = 0;  // the getters answer zeros until the next stream
    hist_empty_ = true;
}

ServojGen& servoj_gen()
{
    static ServojGen g;
    return g;
}
