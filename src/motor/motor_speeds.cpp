// The motor loop's speed snapshot and its readers in other threads.
#include <cmath>
#include <cstring>

#include "motor/motor_proc.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "runtime/packers.h"
#include "runtime/scoped_lock.h"

// Shared by the motor loop and other threads, so read or write it with speed_lock held.
MotorSpeeds motor_speeds;
pthread_mutex_t speed_lock = PTHREAD_MUTEX_INITIALIZER;
namespace {
const PiInit speed_lock_pi(&speed_lock);  // the motor loop writes, command and report threads read
}

// Ring of frames with head at the oldest. When it is full, slot works out to head itself, so the
// oldest frame is overwritten and head moves on by one.
void FrameWindow::push(const Frame4x4 f, int limit)
{
    if (limit < 1)
        limit = 1;
    if (limit > kFrameHistoryMax)
        limit = kFrameHistoryMax;
    int slot = (head + count) % kFrameHistoryMax;
    std::memcpy(frames[slot], f, sizeof(Frame4x4));
    if (count < kFrameHistoryMax)
        ++count;
    else
        head = (head + 1) % kFrameHistoryMax;
    // A limit smaller than on the last push drops the oldest frames here: with five stored and a
    // limit of 3, head advances twice and the newest three remain.
    while (count > limit) {
        head = (head + 1) % kFrameHistoryMax;
        --count;
    }
}

// Differentiates the commanded step. If FREQUENCY were 1000, a step of 0.002 after a previous
// speed of 1.5 would give speed 2 and acceleration 500.
void motor_set_cmd_speeds(const double target[7], const double cmd[7])
{
    ScopedLock l(speed_lock);
    for (int i = 0; i < 7; ++i) {
        double v = (target[i] - cmd[i]) * FREQUENCY;
        // The previous speed has its own field because MotorProc::next_target can overwrite
        // cmd_joint_speed with the stream's velocity, which must not enter this difference.
        motor_speeds.cmd_joint_acc[i] = (v - motor_speeds.prev_cmd_joint_speed[i]) * FREQUENCY;
        motor_speeds.cmd_joint_speed[i] = v;
        motor_speeds.prev_cmd_joint_speed[i] = v;
    }
}

// Both selections use one reading of the mode, and the values are copied out under the lock but
// packed after it, so the motor loop waits only for the copies.
void motor_pack_speed_report(uint8_t* buf, uint32_t* len)
{
    const uint32_t mode = get_runing_mode();
    double tcp = 0.0;
    double joints[7];
    {
        ScopedLock l(speed_lock);
        tcp = mode == MODE_TEACH ? motor_speeds.fdb_tcp_speed : motor_speeds.cmd_tcp_speed;
        const bool sensed = mode == MODE_SERVOJ || mode == MODE_TEACH || mode == MODE_JOINT_VELOCITY;
        std::memcpy(joints, sensed ? motor_speeds.fdb_joint_speed : motor_speeds.cmd_joint_speed, sizeof(joints));
    }
    append_fp32s_le(&tcp, 1, buf, len);
    append_fp32s_le(joints, 7, buf, len);
    // The counter goes behind the floats and is written big-endian, unlike them; a decoder has to
    // switch byte order here.
    uint32_t counter = static_cast<uint32_t>(get_counter());
    write_u32_be(counter, buf + *len);
    *len += 4;
}

void motor_get_tcp_speed(double* out)
{
    const uint32_t mode = get_runing_mode();
    ScopedLock l(speed_lock);
    *out = mode == MODE_TEACH ? motor_speeds.fdb_tcp_speed : motor_speeds.cmd_tcp_speed;
}

void motor_get_joint_speeds(double out[7])
{
    const uint32_t mode = get_runing_mode();
    // In simulation the commanded speeds are returned even in the two sensed modes.
    const bool sensed = (mode == MODE_SERVOJ || mode == MODE_TEACH) && get_simulation() == 0;
    ScopedLock l(speed_lock);
    std::memcpy(out, sensed ? motor_speeds.fdb_joint_speed : motor_speeds.cmd_joint_speed, 7 * sizeof(double));
}

// The motion values the loop publishes each cycle, copied whole under the
// speed lock the loop writes them under: a reader never sees half a cycle.
void motor_get_joint_motion(double cmd_v[7], double cmd_a[7], double fdb_v[7], double fdb_a[7])
{
    ScopedLock l(speed_lock);
    std::memcpy(cmd_v, motor_speeds.cmd_joint_speed, 7 * sizeof(double));
    std::memcpy(cmd_a, motor_speeds.cmd_joint_acc, 7 * sizeof(double));
    std::memcpy(fdb_v, motor_speeds.fdb_joint_speed, 7 * sizeof(double));
    std::memcpy(fdb_a, motor_speeds.fdb_joint_acc, 7 * sizeof(double));
}

void motor_get_tcp_motion(double cmd_twist[6], double fdb_twist[6], double cmd_acc[6], double fdb_acc[6])
{
    ScopedLock l(speed_lock);
    std::memcpy(cmd_twist, motor_speeds.cmd_twist, 6 * sizeof(double));
    std::memcpy(fdb_twist, motor_speeds.fdb_twist, 6 * sizeof(double));
    std::memcpy(cmd_acc, motor_speeds.cmd_tcp_acc, 6 * sizeof(double));
    std::memcpy(fdb_acc, motor_speeds.fdb_tcp_acc, 6 * sizeof(double));
}
