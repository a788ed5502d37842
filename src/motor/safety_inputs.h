#pragma once
// The safety checks bound to the motor loop: their inputs taken from the
// loop's cycle state, and the hooks with the loop's call signatures that the
// composition root registers.
#include <cstdint>

#include "motor/safety_check.h"

class MotorProc;

// The inputs of one safety check from the loop's state of this cycle (the
// speed snapshot is read under speed_lock).
SafetyInputs safety_inputs_of(const MotorProc& m, uint32_t flag, const double target[7], const double cmd[7],
                              int mode, int64_t deadline_ns);

// The hooks: motor_safety() with the loop's state.
int motor_safety_check_hook(MotorProc* m, uint32_t flag, const double target[7], const double cmd[7], int mode,
                            int64_t deadline_ns);
void motor_payload_check_hook(MotorProc* m);
void motor_record_angle_limit_hook(MotorProc* m, int result, const double q[7]);
