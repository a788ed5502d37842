#pragma once
// Report blocks built from the robot state. Each packer appends its block at
// buf + *len and advances *len by the block's size; the caller guarantees
// room. Integers are big-endian and carry the low bits of the value, float32
// values little-endian. The packers work on their own stack copies of the
// snapshots, allocate nothing and may run in several report threads at once.
#include <cstdint>

// Size of each block, bytes.
constexpr uint32_t kMtErrWarBytes = 4;
constexpr uint32_t kStateJointsPoseBytes = 83;       // 55 when report_tau_or_i is neither 0 nor 1
constexpr uint32_t kJointStatusCurrentBytes = 42;
constexpr uint32_t kJointTempBytes = 7;
constexpr uint32_t kIdenProgressBytes = 1;
constexpr uint32_t kTcpRotvecBytes = 12;
constexpr uint32_t kConfigFlagsBytes = 1;
constexpr uint32_t kFtFlagsBytes = 1;
constexpr uint32_t kExternalDeviceFullBytes = 48;
constexpr uint32_t kFtDataBytes = 48;
constexpr uint32_t kJointPosFdbBytes = 28;
constexpr uint32_t kTimestampBytes = 8;
constexpr uint32_t kFullStateBytes = 792;

// Mode × 16 + run state (2 given as 1 while report_moving is set), low 8 bits.
uint8_t report_state_byte();

void pack_mt_err_war(uint8_t* buf, uint32_t* len);            // brake, enable table, error, warning
void pack_state_joints_pose(uint8_t* buf, uint32_t* len);     // state, commands, joints, pose, torques/currents
void pack_joint_status_current(uint8_t* buf, uint32_t* len);  // 7 u16 status words, 7 f32 currents
void pack_joint_temp(uint8_t* buf, uint32_t* len);            // one byte per joint
void pack_iden_progress(uint8_t* buf, uint32_t* len);         // identification progress
void pack_tcp_rotvec(uint8_t* buf, uint32_t* len);            // 3 f32 rotation vector of the TCP, rad
void pack_config_flags(uint8_t* buf, uint32_t* len);          // reduced, fence, tau/i, approx, continuous
void pack_ft_flags(uint8_t* buf, uint32_t* len);              // bit 0: force/torque sensor started
// Monitor type, device status, then k u16 device words: k = n - 1 for n 2..23, else 23.
void pack_external_device(uint8_t* buf, uint32_t* len, int n);
void pack_ft_data(uint8_t* buf, uint32_t* len);               // 6 f32 compensated, 6 f32 raw
void pack_joint_pos_fdb(uint8_t* buf, uint32_t* len);         // 7 f32 read-back joints, rad
void pack_timestamp(uint8_t* buf, uint32_t* len);             // u64 monotonic time, us
void pack_full_state(uint8_t* buf, uint32_t* len);            // body of the full-state report
