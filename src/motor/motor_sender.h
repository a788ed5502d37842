#pragma once
// Every joint target or torque command of the motor loop leaves through the
// sender: one broadcast frame per call, then a pause that lets the drives take
// it before the next bus traffic. Now and then the sender compares each drive's
// count of received broadcast frames with its own count of frames sent and
// logs a mismatch. All calls come from the motor thread; nothing allocates.
#include <cstdint>

constexpr int kSendPauseUs = 500;        // after each broadcast
constexpr int kNoackCheckAfter = 300;    // broadcasts between two check cycles
constexpr int kNoackCheckSteps = 12;     // one read and one reset per joint 1 .. 6

struct MotorSender {
    int32_t sends;             // broadcasts sent since the current check cycle began
    int32_t mark;              // value of sends at the previous check step
    int32_t step_sends;        // broadcasts between the two previous check steps
    int32_t base;              // broadcasts counted before the current check cycle began
    int32_t cycled;            // 1 once a full check cycle has completed
    int32_t reset_offsets[7];  // step sends when joint j's counter was reset (index j, 1 .. 6)
    int32_t step;              // position in the check cycle, 0 .. 12

    // Zeroes the reset offsets, then reset().
    MotorSender();
    // Presets the drives' counters of joints 1 .. 6 to 0 and starts counting afresh.
    void reset();
    // Targets of joints 1 .. 6 (rad) in one broadcast frame.
    void send_angles(const double joints[7]);
    // Torques of joints 1 .. 6 (N·m) as drive currents in one broadcast frame.
    void send_torques(const double torques[7]);
    // One step of the check cycle; at most one bus transaction. Called once per
    // full motor cycle while the bus-error flag is clear.
    void check_noack();
};
