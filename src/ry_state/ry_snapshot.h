#pragma once
// Snapshots of the robot state: what the motor loop measured and commanded,
// published once per cycle, and what the tool IO thread polled. Every copy
// holds the state mutex for that copy alone, so each array is consistent on
// its own; a reader taking several snapshots may get them from different
// motor cycles.
//
// The TCP pose of the current joint position is cached, one entry per
// representation (0: x, y, z mm, roll, pitch, yaw rad; any other value: x,
// y, z mm and the rotation vector rad) beside the frame itself. Every store
// of the joint position bumps a generation counter; the cache is recomputed
// once per new generation (or change of simulation mode), whichever
// representation is asked first, so callers alternating between
// representations never recompute the kinematics for nothing.
#include <cstdint>

#include "records/rybus_t.h"

// ---- Joint position ----
void set_joint_pos(const double q[7]);      // joint position, rad; marks the pose cache stale
void get_joint_pos(double q[7]);            // joint_pos_sim in simulation, else joint_pos
void set_joint_pos_sim(const double q[7]);  // joint position in simulation, rad; marks the cache stale
void set_joint_pos_fdb(const double q[7]);  // joint angles read back from the drives, rad
void get_joint_pos_fdb(double q[7]);

// ---- Joint trace ----
// Every store of the active joint position (joint_pos_sim in simulation, else
// joint_pos; the motor loop stores one per cycle while the arm moves) is also
// appended here with the time of the store, so that a reader held up for a
// while still sees every commanded position in order: the position IO events
// judge each one instead of sampling the present pose, which a starved
// sampler would miss a fast pass with. The trace keeps the last
// kJointTraceSlots stores (16 s at 250 Hz).
struct JointTraceEntry {
    int64_t at_us;  // when the position was stored, us on the monotonic clock
    double q[7];    // rad
};
constexpr uint64_t kJointTraceSlots = 4096;
// Number of the next entry to be stored (entries are numbered from 0).
uint64_t joint_trace_end();
// Copies up to max entries from *cursor on into out and advances *cursor past
// them; returns how many. A cursor past the end reads nothing and is set to the
// end; one that fell more than kJointTraceSlots behind resumes at the oldest
// entry kept.
int read_joint_trace(uint64_t* cursor, JointTraceEntry* out, int max);
// The motor loop notes the result of each read of the joints (0 answered); the
// read-back counts as fresh once the last kFreshJointReads reads all answered.
constexpr int kFreshJointReads = 10;
void note_joint_fdb_result(int ret);
bool joint_fdb_fresh();

// ---- Torques, currents, drive status ----
void set_joint_tau(const double v[7]);      // joint torques, N·m
void get_joint_tau(double v[7]);
void set_joint_current(const double v[7]);  // joint currents
void get_joint_current(double v[7]);
void set_joint_status(const int32_t v[7]);  // per-joint status words
void get_joint_status(int32_t v[7]);
void set_joint_temp(const int32_t v[7]);    // joint temperatures
void get_joint_temp(int32_t v[7]);

// ---- Wrench, tool IO, end-effector device, current command ----
// TCP wrench estimated from joint torques (Fx, Fy, Fz N, Tx, Ty, Tz N·m) in the base and the tool frame.
void set_est_tcp_wrench(const double base[6], const double tool[6]);
// The tool-frame wrench when tool is true, else the base-frame one; negate flips all six signs
// after the copy (so 0.0 becomes -0.0).
void get_est_tcp_wrench(double out[6], bool tool, bool negate);
void set_tgpio_state(const int32_t v[4]);   // tool DI bits, DO bits, AI1 mV, AI2 mV
void get_tgpio_state(int32_t v[4]);
void set_external_device_state(const int32_t v[24]);  // word 0 device status, words 1-23 values
void get_external_device_state(int32_t v[24]);
void set_curr_cmd(const rybus_t* cmd);      // command frame of the motion now executing
void get_curr_cmd(rybus_t* cmd);

// ---- TCP pose ----
// TCP pose of the joint position in the user world frame, representation r
// (see above). Without a robot model the cache keeps what it holds. Returns 0.
int get_tcp_pose(double out[6], int r);
// The cached TCP frame (Frame4x4); does not refresh the cache.
void get_tcp_matrix(double out[16]);

// ---- Start-up print ----
// Logs run state, mode, error, warning, tables, feature and busy flags, the
// joints, the TCP pose and the torques, one line each.
void print_state();
