// Calibration commands: TCP position from four flange poses, TCP orientation
// from two orientations, user-frame orientation from three taught points, and
// the world offset position. Each answers at once with the solver's result.
#include <cstdio>

#include "debug/log_write_buf.h"
#include "maths/pose_geometry.h"
#include "model/calib_solvers.h"
#include "rybus/rybus_fun.h"
#include "rybus/rybus_fun_families.h"
#include "rybus/rybus_proc.h"

namespace {

constexpr int kPoseValues = 6;    // x, y, z (mm), roll, pitch, yaw (rad)
constexpr int kFrameValues = 16;  // Frame4x4

// Turns each flange pose into a 4x4 frame, solves for the TCP position and replies with three
// values and a state.
ReplyResult calib_tcp_pos(Rybus_proc& p, rybus_t* f, task_t*)
{
    double poses[4][kPoseValues];
    // The four frames lie back to back, 16 doubles each, so pose 2 starts at index 32.
    double frames[4 * kFrameValues];
    stderr_printf("Received 4 points:\n");
    for (int k = 0; k < 4; ++k) {
        // Six 4-byte floats make 24 bytes per pose: pose 3 starts at byte 72 and ends at byte 95.
        f->frame.get_fp32s(poses[k], kPoseValues, 24 * k);
        pose_to_frame(poses[k], frames + kFrameValues * k);
        stderr_printf("[%lf, %lf, %lf, %lf, %lf, %lf]\n", poses[k][0], poses[k][1], poses[k][2], poses[k][3],
                poses[k][4], poses[k][5]);
    }
    double t[3] = {};
    const CalibResult ret = calib_tcp_position(frames, t);
    stderr_printf("ret = %d, solved tcp pose: (%lf, %lf, %lf)\n", static_cast<int>(ret), t[0], t[1], t[2]);
    // A failed solve still sends three values, with state 0; the client must look at the state
    // before using them.
    return p.reply_fp32s_state(f, 3, t, ret == CalibResult::kOk ? 1 : 0);
}

ReplyResult calib_tcp_rpy(Rybus_proc& p, rybus_t* f, task_t*)
{
    // The solver gets full six-value poses although the request carries only angles, which go into
    // elements 3 to 5.
    double be[kPoseValues] = {}, bt[kPoseValues] = {};  // positions stay zero
    f->frame.get_fp32s(be + 3, 3, 0);
    // The first three floats fill bytes 0 to 11, so the second orientation starts at 12.
    f->frame.get_fp32s(bt + 3, 3, 12);
    stderr_printf("Received rpy_be: [%lf, %lf, %lf], Received rpy_bt: [%lf, %lf, %lf]\n", be[3], be[4], be[5],
            bt[3], bt[4], bt[5]);
    double rpy[3] = {};
    calib_tcp_orientation(be, bt, rpy);
    stderr_printf("solved tcp orientation offset: (%lf, %lf, %lf)\n", rpy[0], rpy[1], rpy[2]);
    return p.reply_fp32s_state(f, 3, rpy, 1);
}

ReplyResult calib_user_rpy(Rybus_proc& p, rybus_t* f, task_t*)
{
    // All six values of each point are read and passed on, but the log shows only the positions.
    double pts[3][kPoseValues];
    for (int k = 0; k < 3; ++k)
        f->frame.get_fp32s(pts[k], kPoseValues, 24 * k);
    // Three points of 24 bytes end at byte 71; the two selector bytes follow and go to the solver
    // unchanged.
    const int sel1 = f->frame.data[72];
    const int sel2 = f->frame.data[73];
    stderr_printf("Received 1st: [%lf, %lf, %lf], Received 2nd: [%lf, %lf, %lf], Received 3rd: [%lf, %lf, %lf]\n",
            pts[0][0], pts[0][1], pts[0][2], pts[1][0], pts[1][1], pts[1][2], pts[2][0], pts[2][1], pts[2][2]);
    double rpy[3] = {};
    calib_user_frame(pts[0], pts[1], pts[2], sel1, sel2, rpy);
    return p.reply_fp32s_state(f, 3, rpy, 1);
}

// Takes the base orientation and the world origin, three floats each, and replies with the offset
// position. Both are copied out first because the reply is built in the same frame.
ReplyResult calib_world(Rybus_proc& p, rybus_t* f, task_t*)
{
    double base[kPoseValues] = {};  // orientation only: the position stays zero
    double origin[3] = {};
    f->frame.get_fp32s(base + 3, 3, 0);
    f->frame.get_fp32s(origin, 3, 12);
    stderr_printf("Received base_world_rpy: [%lf, %lf, %lf], Received world_origin_in_base: [%lf, %lf, %lf]\n",
            base[3], base[4], base[5], origin[0], origin[1], origin[2]);
    double pos[3] = {};
    calib_world_offset(base, origin, pos);
    return p.reply_fp32s_state(f, 3, pos, 1);
}

}  // namespace

void rybus_register_calib_handlers()
{
    // These codes must stay within what the length table accepts, since a refused registration is
    // not reported here.
    rybus_register_builtin(111, calib_tcp_pos);
    rybus_register_builtin(112, calib_tcp_rpy);
    rybus_register_builtin(113, calib_user_rpy);
    rybus_register_builtin(114, calib_world);
}
