/*
 * Turns the robot state, the configuration and the answers of the seams into the byte blocks of
 * the reports. A packer first copies what it needs into locals, then writes at the cursor *len and
 * moves it on, so blocks are chained by calling packers in turn with the same buffer and cursor.
 * The order of the append calls is the wire layout, and their sizes must agree with the constants
 * in the header. Separate getters copy at separate moments, so two arrays of one block may stem
 * from different motor cycles.
 */
#include "ry_state/ry_report.h"

#include <cstring>

#include "maths/pose_geometry.h"
#include "runtime/packers.h"
#include "runtime/rt_helpers.h"
#include "seam/seam.h"
#include "ry_config/ry_config.h"
#include "ry_state/iden_progress.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_snapshot.h"
#include "ry_state/ry_state.h"
#include "runtime/scoped_lock.h"

namespace {

// Value the control-box getters give while there is no control-box IO process.

void append_u8(uint8_t v, uint8_t* buf, uint32_t* len) { buf[(*len)++] = v; }

// Negative values are well defined here: the cast to unsigned wraps, and the low 16 bits go out,
// so -1 is sent as 0xFF 0xFF.
void append_u16(int32_t v, uint8_t* buf, uint32_t* len) {
    put_u16_be(static_cast<uint32_t>(v), buf + *len);
    *len += 2;
}

void append_zeros(uint32_t n, uint8_t* buf, uint32_t* len) {
    memset(buf + *len, 0, n);
    *len += n;
}

// Raw 12-bit analog value scaled to 0..10000, truncated towards zero.
int32_t scale_analog(int raw) { return static_cast<int32_t>(static_cast<int64_t>(raw) * 10000 / 4095); }

// Position and rotation vector of the forward kinematics of q; zeros without a robot model.
void pos_rotvec_of(const double q[7], double out[6]) {
    // Zeroed first because a failing forward_kinematics skips the conversion, and the caller sends
    // out whatever is in the array.
    memset(out, 0, 6 * sizeof(double));
    double T[16];
    if (seam<RobotModel>().forward_kinematics(q, T) == 0) frame_to_pos_rotvec(T, out);
}

// Compensated and raw force/torque data, one copy under the state mutex.
void copy_ft_data(double ext[6], double raw[6]) {
    const Rstate& s = ry_state_block();
    // A single lock spans both copies, so a writer holding the mutex cannot change one array
    // between them.
    ScopedLock l(ry_state_block().mutex);
    memcpy(ext, s.ft_ext_data, sizeof(s.ft_ext_data));
    memcpy(raw, s.ft_raw_data, sizeof(s.ft_raw_data));
}

// Keeps the low 16 bits of the command count: 65537 is reported as 1.
uint16_t cmdnum_u16() { return static_cast<uint16_t>(get_cmdnum()); }

}  // namespace

// The run state is loaded once into a local, so the test and the packed value agree. In mode 1
// with run state 2 the byte is 1 * 16 + 2 = 18, or 17 while report_moving is set. A mode above 15
// loses its upper bits in the cast.
uint8_t report_state_byte() {
    const Rstate& s = ry_state_block();
    int state = s.runing.load();
    if (state == RUN_MOVING2 && s.report_moving.load() != 0) state = RUN_MOVING;
    const uint32_t mode = get_runing_mode();
    return static_cast<uint8_t>(mode * 16u + static_cast<uint32_t>(state));
}

void pack_mt_err_war(uint8_t* buf, uint32_t* len) {
    append_u8(static_cast<uint8_t>(get_mtbrake()), buf, len);
    append_u8(static_cast<uint8_t>(get_mtable()), buf, len);
    append_u8(static_cast<uint8_t>(get_err()), buf, len);
    append_u8(static_cast<uint8_t>(get_war()), buf, len);
}

// The fixed part is 1 + 2 + 7 * 4 + 6 * 4 = 55 bytes; the optional seven floats bring it to 83.
// The pose is asked for with representation 0, unlike the full state, which uses the rotation
// vector.
void pack_state_joints_pose(uint8_t* buf, uint32_t* len) {
    double joints[7];
    double pose[6];
    append_u8(report_state_byte(), buf, len);
    append_u16(cmdnum_u16(), buf, len);
    get_joint_pos(joints);
    append_fp32s_le(joints, 7, buf, len);
    get_tcp_pose(pose, 0);
    append_fp32s_le(pose, 6, buf, len);
    // Read once, so a configuration change during packing cannot make the range test and the
    // choice below disagree.
    const int tau_or_i = Rconfig::get_report_tau_or_i();
    if (tau_or_i != 0 && tau_or_i != 1) return;  // the block ends after the pose
    double v[7];
    if (tau_or_i == 0)
        get_joint_tau(v);
    else
        get_joint_current(v);
    append_fp32s_le(v, 7, buf, len);
}

void pack_joint_status_current(uint8_t* buf, uint32_t* len) {
    int32_t status[7];
    double current[7];
    get_joint_status(status);
    get_joint_current(current);
    append_u16s_be(status, 7, buf, len);
    append_fp32s_le(current, 7, buf, len);
}

// Each temperature is cut to its low 8 bits, so 7 bytes go out whatever the values are.
void pack_joint_temp(uint8_t* buf, uint32_t* len) {
    int32_t temp[7];
    get_joint_temp(temp);
    for (int32_t t : temp) append_u8(static_cast<uint8_t>(t), buf, len);
}

void pack_iden_progress(uint8_t* buf, uint32_t* len) {
    append_u8(static_cast<uint8_t>(seam<IdenProgressSource>().iden_progress()), buf, len);
}

// Representation 1 holds the position in elements 0 to 2 and the rotation vector in 3 to 5; only
// the latter is sent.
void pack_tcp_rotvec(uint8_t* buf, uint32_t* len) {
    double pose[6];
    get_tcp_pose(pose, 1);
    append_fp32s_le(pose + 3, 3, buf, len);
}

// A setting counts as on when it is not 0. Reduced mode plus approximate motion, for example,
// gives 1 + 8 = 9.
void pack_config_flags(uint8_t* buf, uint32_t* len) {
    uint8_t flags = 0;
    if (Rconfig::get_reduced_on() != 0) flags |= 1u << 0;
    if (Rconfig::get_fense_on() != 0) flags |= 1u << 1;
    if (Rconfig::get_report_tau_or_i() != 0) flags |= 1u << 2;
    if (Rconfig::get_allow_approx_motion() != 0) flags |= 1u << 3;
    if (Rconfig::get_cartesian_continuous() != 0) flags |= 1u << 4;
    append_u8(flags, buf, len);
}

void pack_ft_flags(uint8_t* buf, uint32_t* len) {
    append_u8(seam<ForceTorqueState>().is_started() != 0 ? 1 : 0, buf, len);
}

void pack_external_device(uint8_t* buf, uint32_t* len, int n) {
    int32_t dev[24];
    get_external_device_state(dev);
    // dev[0] is the status, which leaves 23 words in dev[1..23]; the range test keeps the read
    // inside the array. n = 10 sends 9 words, a block of 2 + 18 = 20 bytes, while 0, 1 or 24 sends
    // all 23, a block of 48 bytes.
    const int k = (n >= 2 && n <= 23) ? n - 1 : 23;
    append_u8(static_cast<uint8_t>(Rconfig::get_external_device_monitor_type()), buf, len);
    append_u8(static_cast<uint8_t>(dev[0]), buf, len);
    append_u16s_be(dev + 1, k, buf, len);
}

void pack_ft_data(uint8_t* buf, uint32_t* len) {
    double ext[6];
    double raw[6];
    copy_ft_data(ext, raw);
    append_fp32s_le(ext, 6, buf, len);
    append_fp32s_le(raw, 6, buf, len);
}

void pack_joint_pos_fdb(uint8_t* buf, uint32_t* len) {
    double q[7];
    get_joint_pos_fdb(q);
    append_fp32s_le(q, 7, buf, len);
}

void pack_timestamp(uint8_t* buf, uint32_t* len) {
    put_u64_be(static_cast<uint64_t>(now_us()), buf + *len);
    *len += 8;
}

// Gathers all values except the device and IO words before the first append, then writes them in
// wire order. The parts add up to kFullStateBytes: 20 bytes up to the joints, 8 * 28 for joint
// arrays, 168 zeros, 7 * 24 for TCP arrays, 96 zeros, 48 force/torque, 48 device, 12 control box
// and 8 tool, 792 in all. Any change in an append must keep this sum and the header in step.
void pack_full_state(uint8_t* buf, uint32_t* len) {
    const uint8_t state = report_state_byte();
    const uint16_t cmdnum = cmdnum_u16();

    // Motion arrays of one motor cycle (the getters wait for the running cycle to end).
    double cmd_v[7] = {}, cmd_a[7] = {}, fdb_v[7] = {}, fdb_a[7] = {};
    // The motion arrays start at zero because an unbound MotorReadings leaves them untouched, and
    // they are sent either way.
    double tcp_cmd_v[6] = {}, tcp_fdb_v[6] = {}, tcp_cmd_a[6] = {}, tcp_fdb_a[6] = {};
    MotorReadings& motor = seam<MotorReadings>();
    motor.joint_motion(cmd_v, cmd_a, fdb_v, fdb_a);
    motor.tcp_motion(tcp_cmd_v, tcp_fdb_v, tcp_cmd_a, tcp_fdb_a);

    double joints[7], joints_fdb[7], current[7], tau[7], wrench[6];
    get_joint_pos(joints);
    get_joint_pos_fdb(joints_fdb);
    get_joint_current(current);
    get_joint_tau(tau);
    // The wrench is taken in the tool frame with its sign reversed.
    get_est_tcp_wrench(wrench, true, true);
    double pose[6], pose_fdb[6];
    get_tcp_pose(pose, 1);  // the cached pose of the joint position, as position and rotation vector
    // There is no cache for the read-back joints, so this runs the forward kinematics on every
    // call.
    pos_rotvec_of(joints_fdb, pose_fdb);
    double ft_ext[6], ft_raw[6];
    copy_ft_data(ft_ext, ft_raw);

    append_u8(state, buf, len);
    append_u16(cmdnum, buf, len);
    append_zeros(17, buf, len);
    append_fp32s_le(joints, 7, buf, len);
    append_fp32s_le(cmd_v, 7, buf, len);
    append_fp32s_le(cmd_a, 7, buf, len);
    append_fp32s_le(joints_fdb, 7, buf, len);
    append_fp32s_le(fdb_v, 7, buf, len);
    append_fp32s_le(fdb_a, 7, buf, len);
    append_fp32s_le(current, 7, buf, len);
    append_fp32s_le(tau, 7, buf, len);
    append_zeros(168, buf, len);  // 42 f32 of 0.0 (all-zero bytes)
    append_fp32s_le(pose, 6, buf, len);
    append_fp32s_le(tcp_cmd_v, 6, buf, len);
    append_fp32s_le(pose_fdb, 6, buf, len);
    append_fp32s_le(tcp_fdb_v, 6, buf, len);
    append_fp32s_le(wrench, 6, buf, len);
    append_fp32s_le(tcp_cmd_a, 6, buf, len);
    append_fp32s_le(tcp_fdb_a, 6, buf, len);
    append_zeros(96, buf, len);  // 24 f32 of 0.0
    // Raw goes before compensated here, the reverse of pack_ft_data.
    append_fp32s_le(ft_raw, 6, buf, len);
    append_fp32s_le(ft_ext, 6, buf, len);
    // n = 0 is outside 2..23 and so selects the full 48 bytes.
    pack_external_device(buf, len, 0);

    ControlBoxIo& cio = seam<ControlBoxIo>();
    const int din = cio.get_digit_auxinput();
    int32_t cgpio[6] = {};
    // The first getter decides for all six words. Without the process they stay zero; the -99 it
    // answers would otherwise go out as 0xFF9D.
    if (din != ControlBoxIo::kAbsent) {
        cgpio[0] = din;
        cgpio[1] = cio.get_digit_auxoutput();
        // Full scale 4095 becomes 10000, and 2048 becomes 5001.
        cgpio[2] = scale_analog(cio.get_analog_input1());
        cgpio[3] = scale_analog(cio.get_analog_input2());
        cgpio[4] = scale_analog(cio.get_analog_output1());
        cgpio[5] = scale_analog(cio.get_analog_output2());
    }
    append_u16s_be(cgpio, 6, buf, len);

    int32_t tool[4];
    get_tgpio_state(tool);
    append_u16s_be(tool, 4, buf, len);
}
