#include "online/online_joint.h"

#include <cmath>
#include <cstring>

#include "debug/log_write_buf.h"
#include "runtime/scoped_lock.h"
#include "ry_config/joint_limits.h"
#include "ry_config/ry_config.h"

namespace {

// Joints the arm has: 5, 6 or 7; 7 while the robot type is not known.
int axis_count()
{
    const int n = joint_count_of_type(robot_type);
    return n >= 1 && n <= otg::kDofs ? n : otg::kDofs;
}

}  // namespace

OnlineJoint::OnlineJoint() : gen_(control_period / 4.0)
{
    init_pi_mutex(&lock_);
    input_.synchronization = otg::Synchronization::Time;
    // Until the first command the target is the current position: valid
    // placeholder limits make that "finished", not an input error.
    for (int i = 0; i < otg::kDofs; ++i)
        input_.max_velocity[i] = input_.max_acceleration[i] = input_.max_jerk[i] = 1.0;
    cmd_ = rybus_make();
}

OnlineJoint::~OnlineJoint() { pthread_mutex_destroy(&lock_); }

otg::Input OnlineJoint::input()
{
    ScopedLock l(lock_);
    return input_;
}

void OnlineJoint::reset(const double q[7])
{
    ScopedLock l(lock_);
    for (int i = 0; i < otg::kDofs; ++i) {
        input_.current_position[i] = q[i];
        input_.target_position[i] = q[i];
        // After a stop the arm is at rest: a resumed target must not start
        // from the speed the generator had before the stop.
        input_.current_velocity[i] = 0.0;
        input_.current_acceleration[i] = 0.0;
    }
}

int OnlineJoint::set_target(const double limits[3], const double q[7], const rybus_t* cmd)
{
    const int axes = axis_count();
    ScopedLock l(lock_);
    double target[otg::kDofs];
    bool valid = std::isfinite(limits[0]) && std::isfinite(limits[1]) && std::isfinite(limits[2]);
    for (int i = 0; i < otg::kDofs; ++i) {
        if (i >= axes) {
            // A joint the arm does not have: its value is ignored, so it neither
            // moves nor stretches the synchronised duration of the others.
            target[i] = input_.current_position[i];
        } else if (q[i] == HUGE_VAL) {
            target[i] = input_.current_position[i];  // +infinity keeps the current value
        } else {
            target[i] = q[i];
            valid = valid && std::isfinite(q[i]);
        }
    }
    // Refused where it enters: the generator keeps its old target and the arm
    // goes on to it, instead of stopping dead on an input error at speed.
    if (!valid) {
        if (!refused_logged_)
            log_printf("%s", otg::result_text(otg::kErrorInvalidInput));
        refused_logged_ = 1;
        return -1;
    }
    refused_logged_ = 0;
    input_.synchronization = otg::Synchronization::Time;
    for (int i = 0; i < otg::kDofs; ++i) {
        input_.target_position[i] = target[i];
        input_.target_velocity[i] = 0.0;
        input_.target_acceleration[i] = 0.0;
        input_.max_jerk[i] = limits[0];
        input_.max_acceleration[i] = limits[1];
        input_.max_velocity[i] = limits[2];
    }
    cmd_ = cmd != nullptr ? *cmd : rybus_make();
    new_target_ = 1;
    return 0;
}

int OnlineJoint::update(double q[7], rybus_t* cmd, double dt)
{
    otg::Input in;
    bool handed = false;
    rybus_t started;
    {
        ScopedLock l(lock_);
        in = input_;
        if (new_target_) {
            handed = true;
            started = cmd_;
        }
    }
    gen_.delta_time = dt;
    const int r = gen_.update(in, out_);
    if (r == otg::kWorking) {
        {
            ScopedLock l(lock_);
            // A target set while this update ran is not in this sample: its
            // start is handed with the first sample that follows it.
            if (handed && std::memcmp(&started, &cmd_, sizeof(rybus_t)) == 0) {
                new_target_ = 0;
                *cmd = started;
            }
            out_.pass_to_input(input_);
        }
        std::memcpy(q, out_.new_position, sizeof(double) * otg::kDofs);
        prev_result_ = r;
        return 0;
    }
    if (r != prev_result_) {
        const char* text = otg::result_text(r);
        if (text[0] != '\0')
            log_printf("%s", text);
    }
    prev_result_ = r;
    return -1;
}

OnlineJoint& online_joint()
{
    static OnlineJoint g;
    return g;
}
