// Streaming commands: the next target of joint streaming (joints, a pose, a
// pose with a rotation vector) and the targets of joint and Cartesian
// velocity control. None queues a task; the target takes effect at the next
// motor cycle while the matching motion mode is active (the handlers do not
// test the mode). Each replies with the state byte.
//
// A value that is not a number never reaches a generator: the command is
// answered as failed. +infinity in an absolute target keeps the present
// value of that coordinate.
#include <cmath>
#include <cstring>

#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"
#include "model/robotics.h"
#include "motor/motor_seams.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"
#include "rybus/rybus_fun.h"
#include "rybus/rybus_fun_families.h"
#include "rybus/rybus_proc.h"
#include "ry_state/ry_state.h"

namespace {

constexpr double kAngSpeedMax = M_PI;  // rad/s, Cartesian velocity commands' angular speed limit

// Each +infinity in v[0..n) becomes the matching value of `now`.
void keep_present(double* v, const double* now, int n)
{
    for (int i = 0; i < n; ++i)
        if (v[i] == HUGE_VAL)
            v[i] = now[i];
}

// Streams the joints that reach T from the present position; a failed
// inverse kinematics raises the IK error and streams nothing.
void stream_frame(const double T[16], const double present[7])
{
    double q[7];
    std::memcpy(q, present, sizeof(q));
    if (Robotics::inverse_kinematics(T, present, q, 1, nullptr, 1) != 0) {
        set_err(ERR_IK);
        return;
    }
    seam<ServojStream>().set_target(q);
}

// Code 29.
ReplyResult servo_joint(Rybus_proc& p, rybus_t* f, task_t*)
{
    double q[7];
    f->frame.get_fp32s(q, 7, 0);
    double present[7];
    get_joint_pos(present);
    keep_present(q, present, 7);
    if (!vec_all_finite(7, q))
        return p.reply_state(f, 0);
    // A joint outside its range raises the joint-limit error in the generator.
    seam<ServojStream>().set_target(q);
    return p.reply_state(f, 1);
}

// Code 30.
ReplyResult servo_cartesian(Rybus_proc& p, rybus_t* f, task_t*)
{
    double v[9];
    f->frame.get_fp32s(v, 9, 0);
    const bool tool = v[8] != 0.0;
    double present[7], P[16];
    get_joint_pos(present);
    Robotics::forward_kinematics(present, P);
    if (!tool) {
        double now[6];
        frame_to_pose(P, now);
        keep_present(v, now, 6);
    }
    if (!vec_all_finite(6, v) || !std::isfinite(v[8]))
        return p.reply_state(f, 0);
    double T[16];
    pose_to_frame(v, T);
    if (tool) {
        double M[16];
        mat4_mul(P, T, M);
        std::memcpy(T, M, sizeof(T));
    }
    stream_frame(T, present);
    return p.reply_state(f, 1);
}

// Code 93.
ReplyResult servo_cartesian_rotvec(Rybus_proc& p, rybus_t* f, task_t*)
{
    double v[6];
    f->frame.get_fp32s(v, 6, 0);
    int32_t tool = 0;
    f->frame.get_i32s(&tool, 1, 32);
    const bool base = f->frame.data[36] != 0;
    double present[7], P[16];
    get_joint_pos(present);
    Robotics::forward_kinematics(present, P);
    if (tool == 0 && !base) {
        double now[6];
        frame_to_pos_rotvec(P, now);
        keep_present(v, now, 6);
    }
    if (!vec_all_finite(6, v))
        return p.reply_state(f, 0);
    double T[16];
    rotvec_pose_to_frame(v, T);
    if (tool != 0) {
        double M[16];
        mat4_mul(P, T, M);
        std::memcpy(T, M, sizeof(T));
    } else if (base) {
        // An offset in the base frame: rotation before the present one,
        // translation added to the present position.
        double M[16];
        mat4_mul(T, P, M);
        for (int r = 0; r < 3; ++r)
            M[r * 4 + 3] = T[r * 4 + 3] + P[r * 4 + 3];
        std::memcpy(T, M, sizeof(T));
    }
    stream_frame(T, present);
    return p.reply_state(f, 1);
}

// Duration of a velocity command at `offset` when the frame is `long_len`
// long, else 0 (no limit).
double velocity_duration(const rybus_t* f, int long_len, int offset)
{
    double d = 0.0;
    if (f->frame.len == long_len)
        f->frame.get_fp32s(&d, 1, offset);
    return d;
}

// Code 81.
ReplyResult velocity_joint(Rybus_proc& p, rybus_t* f, task_t*)
{
    double v[7];
    f->frame.get_fp32s(v, 7, 0);
    v[6] = 0.0;
    const double duration = velocity_duration(f, 34, 29);
    if (!vec_all_finite(7, v) || std::isnan(duration))
        return p.reply_state(f, 0);
    const double vmax = p2p_velo_max;
    for (double& x : v)
        if (std::fabs(x) > vmax)
            x = std::copysign(vmax, x);
    seam<VelocityControl>().set_joint(v, f->frame.data[28] != 0 ? 1 : 0, f, duration);
    return p.reply_state(f, 1);
}

// Code 82.
ReplyResult velocity_cartesian(Rybus_proc& p, rybus_t* f, task_t*)
{
    double v[6];
    f->frame.get_fp32s(v, 6, 0);
    const double duration = velocity_duration(f, 30, 25);
    if (!vec_all_finite(6, v) || std::isnan(duration))
        return p.reply_state(f, 0);
    const double lin_max = trs_velo_max;
    if (vec_norm(3, v) > lin_max)
        vec_scale(3, v, lin_max / vec_norm(3, v));
    if (vec_norm(3, v + 3) > kAngSpeedMax)
        vec_scale(3, v + 3, kAngSpeedMax / vec_norm(3, v + 3));
    seam<VelocityControl>().set_cartesian(v, f->frame.data[24], f, duration);
    return p.reply_state(f, 1);
}

}  // namespace

void rybus_register_stream_handlers()
{
    rybus_register_builtin(29, servo_joint);
    rybus_register_builtin(30, servo_cartesian);
    rybus_register_builtin(93, servo_cartesian_rotvec);
    rybus_register_builtin(81, velocity_joint);
    rybus_register_builtin(82, velocity_cartesian);
}
