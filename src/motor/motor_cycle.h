#pragma once
// The state of one motor cycle that the cycle's hooks (safety checks,
// force/torque sensor and applications) read and update. The loop owns one
// and hands it to each hook; nothing else of the loop is reachable from a hook.
#include <cstdint>

#include "maths/robot_types_basic.h"

struct MovingWindow;

struct MotorCycle {
    JointArray cmd_joints;           // the last target sent, rad
    JointArray sensed_joints;        // joints read this cycle, rad
    double sensed_tau[7];            // torques read, N·m
    int32_t temps[7];                // temperatures, °C (friction derate inputs)
    int32_t status[7];               // drive status words
    double currents[7];              // currents read
    double ft_raw[6];                // raw force/torque data
    double ft_data[6];               // compensated force/torque data
    double ft_unfiltered[6];         // compensated, unfiltered
    int32_t ft_sen_id;               // bus id of the force/torque sensor
    double ft_dir_bias;              // sensor direction bias, degrees
    int32_t kalman_static;           // read streak, 0 .. 30
    JointArray q_filter;             // sensed joints kept by the filter, rad
    double dq_filter[7];             // joint speeds, 14-cycle average, rad/s
    double ddq_filter[7];            // joint accelerations, 5-cycle average, rad/s^2
    double tau_filter[7];            // sensed torques, 4-cycle average, N·m
    double current_filter[7];        // currents, 4-cycle average
    double tau_rb[7];                // model torques without friction, N·m
    double ctau_fri[7];              // model torques with friction, N·m
    double ctau_fri_buffered[7];     // ctau_fri delayed by 10 cycles (joints 1 .. 6), N·m
    double tau_hold[7];              // teach hold torques, N·m
    double tau_friction[7];          // ctau_fri - tau_rb, N·m
    double tau_published[7];         // published joint torques, N·m
    double tcp_pose[6];              // TCP pose of the published joints, PoseRpy
    double est_wrench_base[6];       // wrench from torque residuals, base frame
    double est_wrench_world[6];      // the same in the user world frame
    double est_wrench_tool[6];       // the same in the tool frame
    Frame4x4 prev_cmd_frame;         // previous cycle's target frame
    Frame4x4 prev_fdb_frame;         // previous cycle's sensed frame
    Frame4x4 new_cmd_frame;          // this cycle's target frame
    Frame4x4 fdb_frame;              // forward kinematics of the sensed joints
    double fdb_twist[6];             // sensed TCP twist, per second
    double cmd_twist[6];             // commanded TCP twist, per second
    double prev_fdb_twist[6];        // previous cycle's sensed twist
    int32_t app_state;               // this cycle's FT application (0 none, 1 impedance, 2 force)
    int32_t last_app_state;          // value at the previous change
    int64_t pending_que_limit;       // joint-queue limit still to apply, -1 none
    double payload_ref[7];           // teach-mode payload check: joints at the reference, rad
    int64_t payload_ref_us;          // its monotonic time stamp, us
    int32_t payload_checks;          // checks done since the entry into teach mode
    const MovingWindow* tau_delay;   // the 7 delay lines behind ctau_fri_buffered (the collision log prints one)
    const MovingWindow* tau_win;     // the 7 windows behind tau_filter (the same)
};
