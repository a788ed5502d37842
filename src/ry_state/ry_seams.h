#pragma once
// Seams through which the robot state and the configuration reach components
// of later subsystems (component table, IO boards, motion generators, robot
// model, servo bus). Each owner registers its function once at start-up,
// before the threads that use it run; an empty seam behaves as the missing
// component: nothing is reset, written or read, and the caller goes on with
// the result a missing bus or process gives.
//
// The signatures are those of the operations they stand for, so an owner can
// register its function directly, e.g.
//   ry_seams().rproc_reset = &RprocManager::reset;
#include <atomic>
#include <cstdint>

class RingQue;

struct RySeams {
    // RprocManager::reset (from drives): 0, or -1 when reading the drives failed.
    std::atomic<int (*)(bool from_drives)> rproc_reset{nullptr};
    // RprocManager::que_get (type 0 rybus_que_, 1 task_que_, 2 motor_que_, 3 step_que_, out queue):
    // 0 when filled, else -1 with *out = nullptr.
    std::atomic<int (*)(int type, RingQue** out)> que_get{nullptr};
    // cgpio_set_digit_auxoutput (word: per 16-bit half, mask in bits 8-15, values in bits 0-7).
    std::atomic<void (*)(uint32_t word)> cgpio_set_digit_auxoutput{nullptr};
    // TgpioFun::set_servo_16b (tool-bus id, register, 16-bit value): bus result, -1 without bus.
    std::atomic<int (*)(int id, int reg, int value)> tgpio_set_servo_16b{nullptr};
    // set_app_state of the force/torque application state (0 none, 1 impedance, 2 force control).
    std::atomic<int (*)(int app)> set_app_state{nullptr};
    // velocity_ctrl_set_space (0 joint velocity, 1 Cartesian velocity).
    std::atomic<void (*)(uint8_t space)> velocity_ctrl_set_space{nullptr};
    // Robotics::forward_kinematics (joints rad, out Frame4x4 in the user world frame): 0 on success.
    std::atomic<int (*)(const double q[7], double T[16])> forward_kinematics{nullptr};
    // RservoFun::pack_servo_codes (14 bytes) and TgpioFun::pack_tool_codes (2 bytes).
    std::atomic<void (*)(uint8_t* buf, uint32_t* len)> pack_servo_codes{nullptr};
    std::atomic<void (*)(uint8_t* buf, uint32_t* len)> pack_tool_codes{nullptr};
    // motor_get_joint_motion (commanded speeds, commanded accelerations, filtered sensed speeds,
    // sensed accelerations; 7 each): without a motor loop the arrays are left as given.
    std::atomic<void (*)(double cmd_v[7], double cmd_a[7], double fdb_v[7], double fdb_a[7])>
        motor_get_joint_motion{nullptr};
    // motor_get_tcp_motion (commanded twist, sensed twist, commanded acceleration, sensed
    // acceleration; 6 each): without a motor loop the arrays are left as given.
    std::atomic<void (*)(double cmd_v[6], double fdb_v[6], double cmd_a[6], double fdb_a[6])>
        motor_get_tcp_motion{nullptr};
    // Control-box IO getters (cgpio_get_digit_auxinput, _auxoutput, _analog_input1/2,
    // _analog_output1/2): raw values, -99 without the control-box IO process (an empty seam).
    std::atomic<int (*)()> cgpio_get_digit_auxinput{nullptr};
    std::atomic<int (*)()> cgpio_get_digit_auxoutput{nullptr};
    std::atomic<int (*)()> cgpio_get_analog_input1{nullptr};
    std::atomic<int (*)()> cgpio_get_analog_input2{nullptr};
    std::atomic<int (*)()> cgpio_get_analog_output1{nullptr};
    std::atomic<int (*)()> cgpio_get_analog_output2{nullptr};
    // ft_ssr_is_started: 1 while the force/torque sensor stream is started; 0 without a sensor.
    std::atomic<int (*)()> ft_ssr_is_started{nullptr};

    // Joint-range table (lower[7], upper[7]) of the running robot type; arrays untouched for an
    // unknown type. Optional: when empty, the model's get_joint_range is used.
    std::atomic<void (*)(double lower[7], double upper[7])> get_joint_range{nullptr};
    // Robotics::enforce_analytical_kinematics (on).
    std::atomic<void (*)(uint8_t on)> enforce_analytical_kinematics{nullptr};
    // Robotics::set_kelo7_ik_redundancy (reference angles[7], weights[7]): 0, or -1 (also without a
    // seven-axis kinematics object, which is what an empty seam answers).
    std::atomic<int (*)(const double jref[7], const double weights[7])> set_kelo7_ik_redundancy{nullptr};
    // RservoFun::get_servo_16b (bus id, register, out value): 0 without a joint bus.
    std::atomic<int (*)(int id, int reg, int* value)> get_servo_16b{nullptr};
    // RservoFun::get_hd_type (out value): -1 without a joint bus.
    std::atomic<int (*)(int* value)> get_hd_type{nullptr};
    // Serial-port tests of the command line; neither returns.
    std::atomic<void (*)()> test_xr17v35x_two_ports{nullptr};
    std::atomic<void (*)()> test_xr17v35x_four_ports{nullptr};
};

// The process-wide seam table.
RySeams& ry_seams();

// Empties every seam (teardown, and tests that start from a bare process).
void ry_seams_clear();
