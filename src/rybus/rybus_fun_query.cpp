// Query commands: identity, joints and poses, kinematics, limit checks,
// torques, the DH table, the executing command, board versions.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "debug/log_write_buf.h"
#include "interface/intf_reply.h"
#include "model/dh_tables.h"
#include "maths/pose_geometry.h"
#include "ry_state/move_limit.h"
#include "model/robotics.h"
#include "model/self_collision.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "rybus/drive_ops.h"
#include "rybus/rybus_fun.h"
#include "rybus/rybus_fun_families.h"
#include "rybus/rybus_proc.h"
#include "ry_state/ry_state.h"

namespace {

// Both identity replies always send exactly this many bytes, whatever the text's length, so a
// client can read them as a fixed block.
constexpr int kIdentBytes = 40;        // text of the identity replies
constexpr const char* kSoftwareVersion = "v2.8.2";
constexpr int kProtocolMajor = 6;      // first two numbers of the version text
constexpr int kProtocolMinor = 9;

ReplyResult get_version(Rybus_proc& p, rybus_t* f, task_t*)
{
    // The extra byte holds snprintf's terminator, so all 40 bytes sent can be text. "6,9,", the
    // comma and "v2.8.2" take 11 of them, so prefixes longer than 29 characters push the end of
    // the software version out of the reply.
    char text[kIdentBytes + 1] = {};
    // snprintf cuts the text at 40 bytes; the rest stays zero.
    snprintf(text, sizeof(text), "%d,%d,%s,%s", kProtocolMajor, kProtocolMinor,
             Rconfig::get_version_prefixes().c_str(), kSoftwareVersion);
    return p.reply_bytes(f, reinterpret_cast<const uint8_t*>(text), kIdentBytes);
}

ReplyResult get_serials(Rybus_proc& p, rybus_t* f, task_t*)
{
    std::string both = Rconfig::get_robot_sn();
    // The zero byte marks where the first serial ends: with a robot serial of 10 characters it
    // sits at index 10 and the controller serial starts at 11. The joined text is cut at 40 bytes,
    // so a long pair loses the tail of the controller serial.
    both.push_back('\0');
    both += Rconfig::get_controller_sn();
    uint8_t out[kIdentBytes] = {};
    std::memcpy(out, both.data(), both.size() < sizeof(out) ? both.size() : sizeof(out));
    return p.reply_bytes(f, out, kIdentBytes);
}

ReplyResult joint_axis_distance(Rybus_proc& p, rybus_t* f, task_t*)
{
    const int n = f->frame.data[0];
    double pose[6];
    get_tcp_pose(pose, 0);
    double q[7];
    get_joint_pos(q);
    double d = Robotics::dist_to_joint_axis(n, q, pose);
    // -1 is the model's mark for no result, not a distance. The reply then carries 0 with its
    // state still 1, so only the warning tells this case from a true zero distance.
    if (d == -1) {
        set_war(WAR_BAD_PARAM);
        d = 0;
    }
    return p.reply_fp32s_state(f, 1, &d, 1);
}

ReplyResult get_option_bits(Rybus_proc& p, rybus_t* f, task_t*)
{
    return p.reply_i32(f, Rconfig::get_allow_approx_motion() & 1, 1);
}

ReplyResult get_joint_relations(Rybus_proc&, rybus_t* f, task_t*)
{
    double table[42] = {};
    const int have = Robotics::get_adjacent_relations(table) != 0 ? 1 : 0;
    // Clears whatever a failed call may have left in the table. The reply keeps its full length
    // either way, and the flag goes out twice: as the state and as the first data byte.
    if (have == 0)
        std::memset(table, 0, sizeof(table));
    reply_begin(f, have);
    f->frame.put_u8(have);
    f->frame.put_u8(6);
    f->frame.put_u8(9);
    f->frame.put_fp32s(table, 42);
    return intf_reply(f);
}

ReplyResult get_pose(Rybus_proc& p, rybus_t* f, task_t*)
{
    double pose[6];
    get_tcp_pose(pose, f->frame.function == 91 ? 1 : 0);
    return p.reply_fp32s_state(f, 6, pose, 1);
}

ReplyResult get_joint(Rybus_proc& p, rybus_t* f, task_t*)
{
    // The length counts the function byte, so 2 means one selector byte is present. Its low four
    // bits choose the groups sent, and bit 0x10 asks for get_joint_pos instead of the feedback.
    // For example 0x02 gives feedback positions and speeds, 14 values; 0x13 gives get_joint_pos,
    // speeds and torques, 21 values.
    const int sel = f->frame.len == 2 ? f->frame.data[0] : 0;
    const int n = sel & 0x0F;
    double v[21] = {};
    if (n == 0 || get_simulation() != 0 || (sel & 0x10) != 0)
        get_joint_pos(v);
    else
        get_joint_pos_fdb(v);
    int count = 7;
    if (n > 1) {
        p.drives().get_joint_speeds(v + 7);
        count = 14;
    }
    // Torques need exactly 3, while speeds need anything above 1, so a selector of 5 still answers
    // 14 values.
    if (n == 3) {
        get_joint_tau(v + 14);
        count = 21;
    }
    return p.reply_fp32s_state(f, count, v, 1);
}

ReplyResult get_ik(Rybus_proc& p, rybus_t* f, task_t*)
{
    double pose[6];
    f->frame.get_fp32s(pose, 6, 0);
    double T[16];
    pose_to_frame(pose, T);
    double seed[7] = {};
    uint8_t clip = 1;
    // Length 25 is the function byte and six float32: the solve starts from the current joints
    // with clip 1. Length 54 adds the clip byte and seven seed joints (1 + 24 + 1 + 28). Any other
    // length takes the clip byte but starts from all-zero joints.
    if (f->frame.len == 25) {
        get_joint_pos(seed);
    } else {
        clip = f->frame.data[24];
        if (f->frame.len == 54)
            f->frame.get_fp32s(seed, 7, 25);
    }
    double q[7] = {};
    int ret = Robotics::inverse_kinematics(T, seed, q, 0, nullptr, clip);
    if (ret != 0) {
        log_printf("src/rybus/rybus_funError:inverse kinematics failed, %d\n", ret);
        set_war(WAR_IK_QUERY);
    }
    return p.reply_fp32s_state(f, 7, q, ret == 0 ? 1 : 0);
}

ReplyResult get_fk(Rybus_proc& p, rybus_t* f, task_t*)
{
    double q[7];
    f->frame.get_fp32s(q, 7, 0);
    double T[16];
    Robotics::forward_kinematics(q, T);
    double pose[6];
    frame_to_pose(T, pose);
    return p.reply_fp32s_state(f, 6, pose, 1);
}

// 1 when the joints collide with the arm itself or lie outside their ranges.
uint8_t joints_outside(const double q[7], const char* collision_msg)
{
    // Both checks run even when the first one fails, and either is enough to return 1. Only a
    // collision is logged here; a joint out of range shows in the result alone.
    double dist = 0;
    bool bad = false;
    if (collision_check(q, &dist, self_collis_dist) != 0) {
        log_printf("%s", collision_msg);
        print_doubles("src/rybus/rybus_fun", q, 7);
        bad = true;
    }
    if (limit_check_angle(q, Rconfig::get_reduced_on(), false) != 0)
        bad = true;
    return bad ? 1 : 0;
}

ReplyResult joint_limit(Rybus_proc& p, rybus_t* f, task_t*)
{
    double q[7];
    f->frame.get_fp32s(q, 7, 0);
    const uint8_t out = joints_outside(q, "src/rybus/rybus_funError:angle collision2\n");
    return p.reply_bytes(f, &out, 1);
}

ReplyResult tcp_limit(Rybus_proc& p, rybus_t* f, task_t*)
{
    double pose[6];
    f->frame.get_fp32s(pose, 6, 0);
    double T[16];
    pose_to_frame(pose, T);
    double seed[7];
    get_joint_pos(seed);
    double q[7];
    std::memcpy(q, seed, sizeof(q));  // a failed solve is judged on defined joints
    int ret = Robotics::inverse_kinematics(T, seed, q, 1, nullptr, 1);
    if (ret != 0) {
        log_printf("src/rybus/rybus_funError:inverse kinematics failed, %d\n", ret);
        set_war(WAR_IK_QUERY);
    }
    // A failed solve does not decide the answer by itself: the byte comes from checking whatever q
    // holds, and the warning raised above reports the failure.
    const uint8_t out = joints_outside(q, "src/rybus/rybus_funError:angle collision3\n");
    return p.reply_bytes(f, &out, 1);
}

ReplyResult get_joint_torques(Rybus_proc& p, rybus_t* f, task_t*)
{
    double tau[7];
    get_joint_tau(tau);
    return p.reply_fp32s_state(f, 7, tau, 1);
}

ReplyResult get_dh(Rybus_proc& p, rybus_t* f, task_t*)
{
    // Four parameters for each of the seven joints.
    double dh[28];
    get_dh_params(dh);
    return p.reply_fp32s_state(f, 28, dh, 1);
}

ReplyResult get_executing_cmd(Rybus_proc&, rybus_t* f, task_t*)
{
    // Works on a local copy, so the function code and the data sent back belong to the same
    // snapshot.
    rybus_t cur = rybus_make();
    get_curr_cmd(&cur);
    reply_begin(f, 1);
    // Until the first motion ran the copy is all zeros: nothing follows the state byte.
    if (cur.frame.function != 0 && cur.frame.len >= 1) {
        f->frame.put_u8(cur.frame.function);
        // The length includes the function byte already sent, so one less is copied; a command of
        // length 1 adds no data.
        f->frame.put_bytes(cur.frame.data, cur.frame.len - 1);
    }
    return intf_reply(f);
}

ReplyResult get_pose_offset(Rybus_proc& p, rybus_t* f, task_t*)
{
    double a[6];
    double b[6];
    // The two poses fill data bytes 0 to 23 and 24 to 47, which puts the two option bytes at 48
    // and 49.
    f->frame.get_fp32s(a, 6, 0);
    f->frame.get_fp32s(b, 6, 24);
    double out[6] = {};
    // A pose without an invertible frame answers the zero offset.
    (void)pose_offset(a, b, f->frame.data[48], f->frame.data[49], out);
    return p.reply_fp32s_state(f, 6, out, 1);
}

ReplyResult get_board_versions(Rybus_proc& p, rybus_t* f, task_t*)
{
    uint8_t v[6];
    get_cgpio_power_ver(v);
    // The second version starts at byte 3, behind the three bytes of the first; clients tell the
    // two apart by position only.
    get_cgpio_safe_ver(v + 3);
    return p.reply_bytes(f, v, 6);
}

ReplyResult get_hardware_type(Rybus_proc& p, rybus_t* f, task_t*)
{
    uint8_t v[2];
    v[0] = static_cast<uint8_t>(Rconfig::get_controller_hd_type());
    // With a known type the second byte repeats the first. Otherwise it is the type read back,
    // divided by ten to drop its last digit: 75 is sent as 7. A failed read sends 0.
    if (Rconfig::get_hd_type_known() != 0) {
        v[1] = v[0];
    } else {
        int real = 0;
        if (get_real_hd_type(&real) != IdentityResult::kOk) {
            stderr_printf("get_real_hd_type() failed!\n");
            real = 0;
        }
        v[1] = static_cast<uint8_t>(real / 10);
    }
    return p.reply_bytes(f, v, 2);
}

ReplyResult joint_speed_for_tcp(Rybus_proc& p, rybus_t* f, task_t*)
{
    double v = 0;
    f->frame.get_fp32s(&v, 1, 0);
    double target[7];
    f->frame.get_fp32s(target, 7, 4);
    // A negative speed is the answer for no result. The reply's state stays 1 in that case, so a
    // client has to test the sign before using the value.
    double speed = -1;
    if (Robotics::tcp_speed_to_joint_speed(target, &speed, v) != ModelResult::kOk)
        speed = -1;  // the TCP would not move
    return p.reply_fp32s_state(f, 1, &speed, 1);
}

}  // namespace

// get_pose serves two codes and tells them apart by the frame's function code, so a further code
// registered for it would take the same branch as 41.
void rybus_register_query_handlers()
{
    rybus_register_builtin(1, get_version);
    rybus_register_builtin(2, get_serials);
    rybus_register_builtin(6, joint_axis_distance);
    rybus_register_builtin(7, get_option_bits);
    rybus_register_builtin(8, get_joint_relations);
    rybus_register_builtin(41, get_pose);
    rybus_register_builtin(91, get_pose);
    rybus_register_builtin(42, get_joint);
    rybus_register_builtin(43, get_ik);
    rybus_register_builtin(44, get_fk);
    rybus_register_builtin(45, joint_limit);
    rybus_register_builtin(46, tcp_limit);
    rybus_register_builtin(55, get_joint_torques);
    rybus_register_builtin(67, get_dh);
    rybus_register_builtin(69, get_executing_cmd);
    rybus_register_builtin(76, get_pose_offset);
    rybus_register_builtin(140, get_board_versions);
    rybus_register_builtin(141, get_hardware_type);
    rybus_register_builtin(231, joint_speed_for_tcp);
}
