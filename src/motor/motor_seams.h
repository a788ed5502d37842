#pragma once
// What the motor loop calls of components that are built elsewhere: the
// robot-state snapshots it publishes, the task process's feedback, the
// safety checks run before every send, the force/torque sensor and
// applications, and the streaming generators of the motion modes other than
// 0 and 2. Each owner registers its function once at
// start-up, before the loop runs.
//
// An empty entry acts as the missing component: a snapshot is not stored, a
// getter leaves its output untouched and answers 0, feedback is dropped, a
// check passes (nothing forbids the send), the sensor is "not started" and a
// generator has no target (the cycle sends nothing).
#include <atomic>
#include <cstdint>

#include "records/rybus_t.h"

class MotorProc;

struct MotorSeams {
    // ---- robot state snapshots ----
    std::atomic<void (*)(const double q[7])> set_joint_pos{nullptr};      // joint position, rad
    std::atomic<void (*)(const double q[7])> set_joint_pos_sim{nullptr};  // joint position in simulation
    std::atomic<void (*)(const double q[7])> set_joint_pos_fdb{nullptr};  // joints read back, rad
    std::atomic<void (*)(const double v[7])> set_joint_tau{nullptr};      // published torques, N·m
    std::atomic<void (*)(const double v[7])> set_joint_current{nullptr};  // filtered currents
    std::atomic<void (*)(const int32_t v[7])> set_joint_temp{nullptr};    // degrees Celsius
    std::atomic<void (*)(const int32_t v[7])> set_joint_status{nullptr};  // drive status words
    // Estimated TCP wrench in the user world and in the tool frame.
    std::atomic<void (*)(const double world[6], const double tool[6])> set_est_tcp_wrench{nullptr};
    std::atomic<void (*)(const double v[6])> set_ft_ext_data{nullptr};  // compensated FT data
    // TCP pose of the joint position (representation 0 roll-pitch-yaw, 1 rotation vector).
    std::atomic<void (*)(double out[6], int representation)> get_tcp_pose{nullptr};
    // The command of the motion now executing.
    std::atomic<void (*)(const rybus_t* cmd)> set_curr_cmd{nullptr};

    // ---- task process ----
    // TaskProc::send_feedback (command, type 1 start / 2 finish, task id, code, n extra bytes, bytes).
    std::atomic<int (*)(const rybus_t* cmd, int type, int task_id, int code, int n, const uint8_t* bytes)>
        send_feedback{nullptr};
    // TaskProc::get_task_origin by a joint command's task_seq: the task's id and command frame (its
    // feedback route); 0, or -1 when the number is unknown. When set, it replaces the read-back of
    // the task-queue slot, which tasks that make no plan can overwrite before the arm gets there.
    std::atomic<int (*)(uint32_t task_seq, int32_t* task_id, rybus_t* cmd)> get_task_origin{nullptr};

    // ---- safety checks run before a send ----
    // MotorProc::safety_check (flag, target, commanded joints, mode, deadline ns): 0 send, -1 failed.
    std::atomic<int (*)(MotorProc* m, uint32_t flag, const double target[7], const double cmd[7], int mode,
                        int64_t deadline_ns)>
        safety_check{nullptr};
    // MotorProc::payload_check, after every teach-mode cycle.
    std::atomic<void (*)(MotorProc* m)> payload_check{nullptr};
    // limit_check_angle (joints, reduced on, flag): non-zero when a joint is outside its range.
    std::atomic<int (*)(const double q[7], int reduced, int flag)> limit_check_angle{nullptr};
    // Record of a teach-mode joint-limit failure (result, joints tested).
    std::atomic<void (*)(MotorProc* m, int result, const double q[7])> record_angle_limit{nullptr};

    // ---- force/torque sensor and applications ----
    std::atomic<int (*)()> ft_ssr_is_started{nullptr};  // 1 while the sensor samples
    std::atomic<int (*)()> get_app_state{nullptr};      // 0 none, 1 impedance, 2 force control
    // MotorProc::read_ft_sensor: 0 when a fresh sample was read.
    std::atomic<int (*)(MotorProc* m)> read_ft_sensor{nullptr};
    // ft_ssr_compensate (filtered out, unfiltered out, direction bias in degrees).
    std::atomic<void (*)(double out[6], double unfiltered[6], double bias)> ft_ssr_compensate{nullptr};
    // MotorProc::ft_app_step (application state, target joints in/out).
    std::atomic<void (*)(MotorProc* m, int app, double target[7])> ft_app_step{nullptr};
    // Impedance acceleration memory and force-control state cleared.
    std::atomic<void (*)(MotorProc* m)> ft_clear_imp_acc{nullptr};
    std::atomic<void (*)(MotorProc* m)> ft_clear_force_state{nullptr};

    // ---- streaming generators ----
    // Joint streaming (mode 1).
    std::atomic<int (*)(double q[7])> servoj_next_point{nullptr};
    std::atomic<void (*)(double v[6])> servoj_get_tcp_velocity{nullptr};
    std::atomic<void (*)(double v[7])> servoj_get_joint_velocity{nullptr};
    std::atomic<void (*)(double a[7])> servoj_get_joint_acceleration{nullptr};
    std::atomic<void (*)(const double q[7])> servoj_set_target{nullptr};
    std::atomic<void (*)()> servoj_reset{nullptr};
    // Velocity control (modes 4, 5): (target out, commanded joints, previous target frame).
    std::atomic<int (*)(double q[7], const double cmd[7], const double frame[16])> velocity_ctrl_step{nullptr};
    std::atomic<void (*)()> velocity_ctrl_reset{nullptr};
    // Online joint planning (mode 6): (target out, command followed out, time step s).
    std::atomic<int (*)(double q[7], rybus_t* cmd, double dt)> online_joint_update{nullptr};
    std::atomic<void (*)(const double q[7])> online_joint_reset{nullptr};
    // Online Cartesian target (mode 7): (target out, commanded joints, pose out, command out, dt).
    std::atomic<int (*)(double q[7], const double cmd[7], double frame[16], rybus_t* cmd_out, double dt)>
        online_cart_step{nullptr};
    std::atomic<void (*)(const double q[7])> online_cart_reset{nullptr};
    // Trajectory recording and playback (mode 11).
    std::atomic<int (*)(double q[7])> traj_play_next{nullptr};
    std::atomic<int (*)(const double q[7])> traj_record_point{nullptr};  // non-zero: record queue full
    std::atomic<void (*)()> traj_flush{nullptr};
    std::atomic<int (*)()> traj_get_do_not_flush{nullptr};
};

// The process-wide table.
MotorSeams& motor_seams();
// Empties every entry (tests).
void motor_seams_clear();
