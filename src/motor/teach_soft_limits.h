#pragma once
// Soft joint limits of teach mode: a joint 1-6 (of those the arm has) that comes within its margin
// of a range limit while the operator guides the arm is switched to position
// mode with softer gains and held at the edge of the margin; back inside, it
// returns to current mode with its normal gains. Runs in the motor loop
// thread only (through the loop's safety checks, motor/safety_inputs.h); no lock.
#include <cstdint>

#include "maths/robot_types_basic.h"
#include "motor/rservo3_protocol.h"

// Drive registers of the soft limits.
constexpr int kRegServoMode = 0x0101;     // 0 position mode, 2 current mode
constexpr int kRegGainGeneration = 0x0801;  // reads 2 on drives with the older gain set
constexpr int kServoModePosition = 0;
constexpr int kServoModeCurrent = 2;

// The joint-bus operations the soft limits use: the gain and mode registers,
// the hold target and the zero torques. The motor loop's checks hand in the
// joint bus (joint_teach_bus(), rservo_fun.h), tests a recording one.
struct TeachBus {
    virtual ~TeachBus() = default;
    // kOk and *value when the drive answered (without a joint bus: kOk, *value as given).
    [[nodiscard]] virtual ServoBusResult get_servo_16b(int id, int reg, int* value) = 0;
    // A failure raises the joint's error.
    [[nodiscard]] virtual ServoBusResult set_servo_16b(int id, int reg, int value) = 0;
    [[nodiscard]] virtual ServoBusResult set_target_angle(int id, double angle) = 0;  // rad
    virtual void set_torques_bcast(const double tau[7]) = 0;  // N·m; a broadcast has no answer
};

// Margin of joint i (0-based, joints 1-6) before its range limit (rad).
double teach_limit_margin(int i);

// Reads the drives' gain set and the normal gains of joints 1-6, deriving the
// teach gains (position x 0.3, speed x 0.2). With log 1 each joint's gains
// are logged.
void read_servo_gains(TeachBus& bus, uint8_t log);
// One teach-mode cycle of the soft limits at the joints read back.
void teach_mode_limit(TeachBus& bus, const JointArray q);
// Writes the normal gains of joints 1-6 (nothing while the gain set is unknown).
void restore_servo_gains(TeachBus& bus);
// Restores the normal gains when the last teach cycle held a joint.
void exit_teach_mode_limit(TeachBus& bus);

// Read access for reports and tests.
struct TeachLimitView {
    int state[6];        // 1 normal teach, 0 held at the soft limit
    uint8_t held;        // the last cycle ended with a joint held
    int gain_gen;        // -1 unknown, 0 older register set, 1 newer
    int pos_gain[6];     // normal position gain per joint
    int spd_gain[6];     // normal speed gain per joint
    int teach_pos_gain[6];  // teach position gain per joint
    int teach_spd_gain[6];  // teach speed gain per joint
};
TeachLimitView teach_limit_view();
// Back to the start-up state (all joints 0, gain set unknown, gains 0).
void teach_limit_reset();
