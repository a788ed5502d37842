// Planned motion commands: lines, joint moves, home, circles, relative moves,
// the queued motion settings and the sleep instruction, the feedback check
// and the feedback mask of a connection.
#include <cmath>
#include <mutex>

#include "interface/tcp_client.h"
#include "maths/pose_geometry.h"
#include "maths/scalar_numerics.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "motor/motor_seams.h"
#include "rybus/rybus_fun.h"
#include "rybus/rybus_fun_families.h"
#include "rybus/rybus_proc.h"
#include "ry_state/ry_state.h"
#include "records/task_t.h"

namespace {

// Task kinds made here.
enum MoveKind : int32_t {
    KIND_JOINT = 1,
    KIND_JOINT_BLEND = 2,
    KIND_HOME = 3,
    KIND_LINE = 6,
    KIND_LINE_BLEND = 7,
    KIND_LINE_TOOL = 8,
    KIND_LINE_AXIS_ANGLE = 9,
    KIND_CIRCLE = 11,
    KIND_SET_TCP_JERK = 21,
    KIND_SET_TCP_ACC = 22,
    KIND_SET_JOINT_JERK = 23,
    KIND_SET_JOINT_ACC = 24,
    KIND_CART_CONTINUOUS = 25,
    KIND_SLEEP = 31,
    KIND_FEEDBACK_CHECK = 99,
};

// move_flags bits.
constexpr uint8_t kFlagToolRelative = 0x01;
constexpr uint8_t kFlagBaseRelative = 0x02;
constexpr uint8_t kFlagJointRelative = 0x04;

// Speed floors of queued moves. Written as "value > floor ? value : floor" so
// that a value that is not a number also takes the floor.
constexpr double kCartSpeedFloor = 0.1;   // mm/s
constexpr double kCartAccFloor = 1.0;     // mm/s^2
constexpr double kJointSpeedFloor = 0.001;  // rad/s
constexpr double kJointAccFloor = 0.01;     // rad/s^2

constexpr double kAngleTol = 1e-6;        // rad: an angle counted as zero or as exactly pi
constexpr double kOnlineAngAcc = 30.0;    // rad/s^2, angular acceleration of online line targets

void cart_floors(task_t* t, double speed, double acc)
{
    t->velo = speed > kCartSpeedFloor ? speed : kCartSpeedFloor;
    t->acc = acc > kCartAccFloor ? acc : kCartAccFloor;
}

void joint_floors(task_t* t, double speed, double acc)
{
    t->velo = speed > kJointSpeedFloor ? speed : kJointSpeedFloor;
    t->acc = acc > kJointAccFloor ? acc : kJointAccFloor;
}

// Keeps a rotation of more than half a turn: the vector itself, its whole half
// turns and the remainder, since the frame alone folds it into (-pi, pi].
void half_turn_split(task_t* t, const double rv[3])
{
    for (int i = 0; i < 3; ++i)
        t->rotvec[i] = rv[i];
    double norm = 0;
    double axis[3];
    split_rotvec(rv, &norm, axis);
    split_angle_by_pi(&t->tmp_a, &t->tmp_c, norm);
}

void pose_target(task_t* t, const double pose[6], bool rotvec_form)
{
    if (rotvec_form)
        rotvec_pose_to_frame(pose, t->pos1);
    else
        pose_to_frame(pose, t->pos1);
}

// The optional multi-configuration byte at data[offset].
void multi_config(const rybus_t* f, task_t* t, int offset)
{
    t->multi_config = offset + 1 < f->frame.len ? f->frame.data[offset] : 0;
}

OnlineCartLimits online_limits(const task_t* t)
{
    return OnlineCartLimits{t->velo, t->acc, t->velo / 500.0 * M_PI, kOnlineAngAcc};
}

// Pushes the task when it has a kind and replies S+Q, with the check byte
// when has_check is 1 (or always, when forced).
ReplyResult push_and_reply(Rybus_proc& p, rybus_t* f, task_t* t, int has_check, bool force_check = false)
{
    if (t->cm != 0)
        (void)p.push_task(f, t, false);  // a full queue warns by itself; the reply goes anyway
    return p.reply_cmdnum(f, (has_check == 1 || force_check) ? t->only_check : -1);
}

// move_line's result when the online Cartesian generator refused the target:
// nothing is queued and the reply carries the failure bit.
constexpr int kOnlineTargetRefused = -2;

// Codes 21 and 28. Returns whether a check byte was read, or kOnlineTargetRefused.
int move_line(const rybus_t* f, task_t* t)
{
    t->cm = KIND_LINE;
    t->multi_config = 0;
    double v[10] = {};
    bool tool = f->frame.function == 28;
    bool rotvec_form = false;
    int has_check = 0;
    if (f->frame.len <= 39) {
        f->frame.get_fp32s(v, 9, 0);
        has_check = get_only_check(f, t, 36);
        if (f->frame.len == 39)
            multi_config(f, t, 37);
    } else {
        f->frame.get_fp32s(v, 10, 0);
        t->radius = v[9];
        if (t->radius >= 0)
            t->cm = KIND_LINE_BLEND;
        tool = f->frame.data[40] != 0;
        rotvec_form = f->frame.data[41] != 0;
        has_check = get_only_check(f, t, 42);
        if (f->frame.len == 45)
            multi_config(f, t, 43);
    }
    pose_target(t, v, rotvec_form);
    if (tool) {
        t->move_flags |= kFlagToolRelative;
        if (rotvec_form) {
            half_turn_split(t, v + 3);
        } else if (std::fabs(v[3]) < kAngleTol && std::fabs(v[4]) < kAngleTol &&
                   (std::fabs(v[5]) > M_PI || std::fabs(v[5] - M_PI) < kAngleTol)) {
            // A pure turn about the tool z axis of more than half a turn.
            t->rotvec[2] = v[5];
            split_angle_by_pi(&t->tmp_a, &t->tmp_c, v[5]);
        }
    }
    cart_floors(t, v[6], v[7]);
    t->time = v[8];
    if (get_runing_mode() == MODE_ONLINE_CART && !tool) {
        const int r = seam<OnlineCartStream>().set_target(t->pos1, online_limits(t), f, false);
        t->cm = 0;  // nothing is queued
        return r == 0 ? 0 : kOnlineTargetRefused;  // and the reply carries no check byte
    }
    return has_check;
}

ReplyResult move_line_cmd(Rybus_proc& p, rybus_t* f, task_t* t)
{
    int has_check = move_line(f, t);
    if (has_check == kOnlineTargetRefused)
        return p.reply_cmdnum(f, -1, 0);
    if (f->frame.function == 28 && t->cm != 0)
        t->cm = KIND_LINE_TOOL;
    return push_and_reply(p, f, t, has_check);
}

ReplyResult move_lineb(Rybus_proc& p, rybus_t* f, task_t* t)
{
    double v[10];
    f->frame.get_fp32s(v, 10, 0);
    pose_to_frame(v, t->pos1);
    cart_floors(t, v[6], v[7]);
    t->time = v[8];
    t->radius = v[9];
    int has_check = get_only_check(f, t, 40);
    multi_config(f, t, 41);
    t->cm = KIND_LINE_BLEND;
    return push_and_reply(p, f, t, has_check);
}

ReplyResult move_line_axis_angle(Rybus_proc& p, rybus_t* f, task_t* t)
{
    double v[9];
    f->frame.get_fp32s(v, 9, 0);
    rotvec_pose_to_frame(v, t->pos1);
    t->move_flags = 0;
    if (f->frame.data[36] != 0)
        t->move_flags = kFlagToolRelative;
    else if (f->frame.data[37] != 0)
        t->move_flags = kFlagBaseRelative;
    if (t->move_flags != 0)
        half_turn_split(t, v + 3);
    cart_floors(t, v[6], v[7]);
    t->time = v[8];
    int has_check = get_only_check(f, t, 38);
    multi_config(f, t, 39);
    t->cm = KIND_LINE_AXIS_ANGLE;
    return push_and_reply(p, f, t, has_check);
}

ReplyResult move_joint(Rybus_proc& p, rybus_t* f, task_t* t)
{
    double v[10];
    f->frame.get_fp32s(v, 10, 0);
    if (f->frame.function == 23 && get_runing_mode() == MODE_ONLINE_JOINT) {
        // Online joint planning: the target goes straight to the generator.
        double speed = v[7] > kJointSpeedFloor ? v[7] : kJointSpeedFloor;
        double acc = v[8] > kJointAccFloor ? v[8] : kJointAccFloor;
        const double limits[3] = {std::fabs(Rconfig::get_p2p_jerk()), std::fmin(acc, Rconfig::get_p2p_accmax()),
                                  std::fmin(speed, p2p_velo_max)};
        const int r = seam<OnlineJointStream>().set_target(limits, v, f);
        return p.reply_cmdnum(f, -1, r == 0);
    }
    for (int i = 0; i < 7; ++i)
        t->angle[i] = v[i];
    joint_floors(t, v[7], v[8]);
    // The task process takes the tenth value as the blend radius of joint moves.
    t->time = v[9];
    t->radius = v[9];
    int has_check = get_only_check(f, t, 40);
    t->cm = f->frame.function == 23 ? KIND_JOINT : KIND_JOINT_BLEND;
    return push_and_reply(p, f, t, has_check, f->frame.function == 24);
}

ReplyResult move_home(Rybus_proc& p, rybus_t* f, task_t* t)
{
    double v[3];
    f->frame.get_fp32s(v, 3, 0);
    for (double& a : t->angle)
        a = 0;
    joint_floors(t, v[0], v[1]);
    t->time = v[2];
    int has_check = get_only_check(f, t, 12);
    t->cm = KIND_HOME;
    return push_and_reply(p, f, t, has_check);
}

ReplyResult move_circle(Rybus_proc& p, rybus_t* f, task_t* t)
{
    double v[16];
    f->frame.get_fp32s(v, 16, 0);
    bool rotvec_form = false;
    int check_at = 64;
    if (f->frame.len == 68) {
        if (f->frame.data[64] != 0)
            t->move_flags |= kFlagToolRelative;
        rotvec_form = f->frame.data[65] != 0;
        check_at = 66;
    }
    if (rotvec_form) {
        rotvec_pose_to_frame(v, t->pos1);
        rotvec_pose_to_frame(v + 6, t->pos2);
    } else {
        pose_to_frame(v, t->pos1);
        pose_to_frame(v + 6, t->pos2);
    }
    cart_floors(t, v[12], v[13]);
    t->time = v[14];
    t->radius = v[15];  // the arc's length as a percentage of the full circle
    int has_check = get_only_check(f, t, check_at);
    t->cm = KIND_CIRCLE;
    return push_and_reply(p, f, t, has_check);
}

ReplyResult move_relative(Rybus_proc& p, rybus_t* f, task_t* t)
{
    double v[11];
    f->frame.get_fp32s(v, 11, 0);
    int has_check = get_only_check(f, t, 46);
    multi_config(f, t, 47);
    t->time = v[9];
    t->radius = v[10];
    if (f->frame.data[44] != 0) {
        t->move_flags |= kFlagJointRelative;
        for (int i = 0; i < 7; ++i)
            t->angle[i] = v[i];
        joint_floors(t, v[7], v[8]);
        t->cm = t->radius > 0 ? KIND_JOINT_BLEND : KIND_JOINT;
        return push_and_reply(p, f, t, has_check);
    }
    t->move_flags |= kFlagBaseRelative;
    const bool rotvec_form = f->frame.data[45] != 0;
    pose_target(t, v, rotvec_form);
    if (rotvec_form)
        half_turn_split(t, v + 3);
    cart_floors(t, v[7], v[8]);
    t->cm = t->radius >= 0 ? KIND_LINE_BLEND : KIND_LINE;
    if (get_runing_mode() == MODE_ONLINE_CART) {
        const int r = seam<OnlineCartStream>().set_target(t->pos1, online_limits(t), f, true);
        t->cm = 0;
        return p.reply_cmdnum(f, -1, r == 0);
    }
    return push_and_reply(p, f, t, has_check);
}

// Codes 26 and 31 to 34: a value applied in queue order by the task process.
ReplyResult queued_setting(Rybus_proc& p, rybus_t* f, task_t* t)
{
    double v = 0;
    f->frame.get_fp32s(&v, 1, 0);
    t->tmp_c = static_cast<float>(v);
    switch (f->frame.function) {
    case 26: t->cm = KIND_SLEEP; break;
    case 31: t->cm = KIND_SET_TCP_JERK; break;
    case 32: t->cm = KIND_SET_TCP_ACC; break;
    case 33: t->cm = KIND_SET_JOINT_JERK; break;
    default: t->cm = KIND_SET_JOINT_ACC; break;
    }
    (void)p.push_task(f, t, false);  // a full queue warns by itself; the reply goes anyway
    return p.reply_cmdnum(f, -1);
}

ReplyResult cartesian_continuous(Rybus_proc& p, rybus_t* f, task_t* t)
{
    t->tmp_a = f->frame.data[0];
    t->cm = KIND_CART_CONTINUOUS;
    (void)p.push_task(f, t, false);  // a full queue warns by itself; the reply goes anyway
    return p.reply_state(f, 1);
}

ReplyResult feedback_check(Rybus_proc& p, rybus_t* f, task_t* t)
{
    t->cm = KIND_FEEDBACK_CHECK;
    if (get_runing_mode() == MODE_POSITION) {
        (void)p.push_task(f, t, false);  // a full queue warns by itself; the reply goes anyway
    } else {
        // No planned motion runs in the other modes: finished at once.
        t->cm = 0;
        seam<TaskFeedback>().send_feedback(f, 2, 0, 2, 0, nullptr);
    }
    return p.reply_cmdnum(f, -1);
}

ReplyResult feedback_mask(Rybus_proc& p, rybus_t* f, task_t*)
{
    TcpClient* c = f->client;
    if (c != nullptr) {
        // Only the connection the command came from, and only while it still stands.
        std::lock_guard<PiMutex> lk(c->send_lock);
        if (c->generation == f->client_gen && c->sockfd == f->sockfd)
            c->feedback_type = f->frame.data[0];
    }
    return p.reply_state(f, 1);
}

}  // namespace

void rybus_register_move_handlers()
{
    rybus_register_builtin(21, move_line_cmd);
    rybus_register_builtin(28, move_line_cmd);
    rybus_register_builtin(22, move_lineb);
    rybus_register_builtin(92, move_line_axis_angle);
    rybus_register_builtin(23, move_joint);
    rybus_register_builtin(24, move_joint);
    rybus_register_builtin(25, move_home);
    rybus_register_builtin(27, move_circle);
    rybus_register_builtin(83, move_relative);
    for (int code : {26, 31, 32, 33, 34})
        rybus_register_builtin(code, queued_setting);
    rybus_register_builtin(80, cartesian_continuous);
    rybus_register_builtin(253, feedback_check);
    rybus_register_builtin(254, feedback_mask);
}
