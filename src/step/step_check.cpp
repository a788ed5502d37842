// Check-only mode of the step process: a move is interpolated point by point
// without reaching the joint queue, every target runs through the move-limit
// checks, and the first failure (or 0) is stored as the check result for the
// waiting command reply. The interpolation state is backed up when a check
// begins and put back when it ends, so a check never disturbs real motion.
// Diagnostics go to standard output, not to the system log.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"
#include "maths/pose_geometry.h"
#include "model/self_collision.h"
#include "ry_state/move_limit.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "step/step_proc.h"
#include "task/motion_model.h"

namespace {

bool finite7(const double q[7]) {
    for (int i = 0; i < 7; ++i)
        if (!std::isfinite(q[i])) return false;
    return true;
}

bool result_stored() { return ry_state_block().check_result.load() != -1; }

void fail(int code, const char* fmt) {
    stdout_printf(fmt, code);
    ::set_check_result(code);
}

}  // namespace

void StepProc::take_check_backup() {
    check_backup_.track = track_;
    check_backup_.out = out_;
    check_backup_.stop = stop_;
    check_backup_.blend = blend_in_;
    std::memcpy(check_backup_.angle, out_.angle, sizeof check_backup_.angle);
}

void StepProc::restore_check_backup() {
    track_ = check_backup_.track;
    out_ = check_backup_.out;
    stop_ = check_backup_.stop;
    blend_in_ = check_backup_.blend;
    std::memcpy(last_joints_, out_.angle, sizeof last_joints_);
}

uint8_t StepProc::set_check_mode(uint8_t v) {
    uint8_t m = check_mode_.load(std::memory_order_acquire);
    if (m == 1 || m == 2) {
        restore_check_backup();
        m = 0;
    }
    if (v == 0 || v > 3) {
        if (m != 0) restore_check_backup();
        v = 0;
    } else if (v == 1 && m != 0) {
        // A single check after a chain step starts again from before the chain.
        restore_check_backup();
    } else if (m == 0) {
        take_check_backup();
    }
    check_mode_.store(v, std::memory_order_release);
    ::set_check_result(-1);
    return v;
}

void StepProc::get_last_joints(double joints[7]) { std::memcpy(joints, last_joints_, sizeof last_joints_); }

void StepProc::check_target(const double prev[7]) {
    const double* q = out_.angle;
    if (!result_stored()) {
        // A target that is not a number fails, whatever the limit tables say.
        if (!finite7(q)) {
            fail(ERR_JOINT_LIMIT, "limit_check_angle, code=%d\n");
        } else if (out_.flag & 1u) {
            double dist = 0.0;
            if (Rconfig::get_self_collis_check() && collision_check(q, &dist, self_collis_dist) != 0) {
                fail(ERR_SELF_COLLISION, "check_self_collision, code=%d\n");
            } else if (get_fun_flag(RYFUN_ALIMIT) && limit_hard_check_angle(q, true) != 0) {
                fail(ERR_HARD_LIMIT, "limit_hard_check_angle, code=%d\n");
            } else if (limit_check_angle(q, Rconfig::get_reduced_on(), true) != 0) {
                (void)limit_check_angle(prev, Rconfig::get_reduced_on(), true);  // logs where the move came from
                fail(ERR_JOINT_LIMIT, "limit_check_angle, code=%d\n");
            }
        }
    }
    if (!result_stored() &&
        check_limit_speed(speed_count_, prev, q, true, nullptr, nullptr) != MoveLimitResult::kWithin)
        fail(ERR_JOINT_SPEED, "check_limit_speed, code=%d\n");
    if (!result_stored()) {
        double frame[16], pose[6];
        mm_forward_kinematics(q, frame);
        frame_to_pose(frame, pose);
        if (limit_check_cartesian(pose, true) != MoveLimitResult::kWithin)
            fail(ERR_FENCE, "limit_check_cartesian, code=%d\n");
    }
    std::memcpy(last_joints_, q, sizeof last_joints_);
}

void StepProc::check_segment_end() {
    if (result_stored())
        plan_que_->flush();
    else if (plan_que_->size() == 0)
        ::set_check_result(0);
}

void StepProc::save_state() {
    if (check_mode_.load(std::memory_order_acquire) == 1) {
        restore_check_backup();
        check_mode_.store(0, std::memory_order_release);
    }
    snapshot_.track = track_;
    snapshot_.out = out_;
    snapshot_.stop = stop_;
    snapshot_.blend = blend_in_;
    std::memcpy(snapshot_.angle, out_.angle, sizeof snapshot_.angle);
}

void StepProc::restore_state() {
    if (check_mode_.load(std::memory_order_acquire) == 1) {
        restore_check_backup();
        check_mode_.store(0, std::memory_order_release);
    }
    track_ = snapshot_.track;
    out_ = snapshot_.out;
    stop_ = snapshot_.stop;
    blend_in_ = snapshot_.blend;
    std::memcpy(last_joints_, snapshot_.angle, sizeof last_joints_);
    // Results unused: the first logs a restored target outside the range, the
    // second zeroes this unit's speed counters.
    (void)limit_check_angle(last_joints_, Rconfig::get_reduced_on(), true);
    (void)check_limit_speed(speed_count_, last_joints_, last_joints_, true, nullptr, nullptr);
}
