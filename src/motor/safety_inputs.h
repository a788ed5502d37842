#pragma once
// The safety checks as the motor loop's SafetyChecks: their inputs taken from
// the cycle's state, the checks and records of motor_safety(), and the
// teach-mode soft limits on the joint bus.
#include <cstdint>

#include "motor/motor_cycle.h"
#include "motor/cycle_parts.h"
#include "motor/safety_check.h"

// The inputs of one safety check from the cycle's state (the speed snapshot
// is read under speed_lock, the sensor's state from the force/torque unit).
SafetyInputs safety_inputs_of(const MotorCycle& c, uint32_t flag, const double target[7], const double cmd[7],
                              int mode, int64_t deadline_ns);

// motor_safety() as the motor loop's checks, which the composition root hands to the loop.
struct MotorSafetyChecks final : SafetyChecks {
    SafetyResult check(MotorCycle& c, uint32_t flag, const double target[7], const double cmd[7], int mode,
                       int64_t deadline_ns) override;
    void payload_check(MotorCycle& c) override;
    int limit_check_angle(const double q[7], int reduced, int flag) override;
    void record_angle_limit(MotorCycle& c, int result, const double q[7]) override;
    void read_teach_gains(int log) override;
    void teach_soft_limits(const double q[7]) override;
    void exit_teach_soft_limits() override;
};
MotorSafetyChecks& motor_safety_checks();
