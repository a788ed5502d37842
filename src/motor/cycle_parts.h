#pragma once
// The motor loop's collaborators inside the servo library, handed to the loop
// when it is made (the composition root hands in the real ones; the loop's
// own tests hand in checks that pass, a unit without a sensor or an observer
// of the timing). Each interface's own behaviour is the safe one: a check
// refuses (without a check nothing may be sent, and no joint counts as inside
// its range), the sensor has no fresh sample, nothing observes the timing.
#include <cstdint>

#include "motor/motor_cycle.h"

// Result of the safety checks of a cycle.
enum class SafetyResult : int {
    kPass = 0,   // the target may be sent
    kFail = -1,  // a check failed (its error is raised): nothing is sent this cycle
};

// Results of the force/torque unit's cycle steps.
enum class FtStepResult : int {
    kOk = 0,       // the sensor read: a fresh sample is in the cycle; a law: its target is computed
    kFailed = -1,  // the sensor read: no fresh sample (stream stopped, sensor id wrong, the read failed or was
                   // not finite); a law: the target is unchanged (its error is raised)
};

// The safety checks of the motor cycle (motor_safety_checks(), safety_inputs.h).
struct SafetyChecks {
    virtual ~SafetyChecks() = default;
    // Before a send (cycle, flag, target, commanded joints, mode, deadline ns).
    [[nodiscard]] virtual SafetyResult check(MotorCycle& /*c*/, uint32_t /*flag*/, const double /*target*/[7],
                                             const double /*cmd*/[7], int /*mode*/, int64_t /*deadline_ns*/)
    {
        return SafetyResult::kFail;
    }
    virtual void payload_check(MotorCycle& /*c*/) {}  // after every teach-mode cycle
    // Joints, reduced on, flag: non-zero when a joint is outside its range.
    virtual int limit_check_angle(const double /*q*/[7], int /*reduced*/, int /*flag*/) { return -1; }
    // Record of a teach-mode joint-limit failure (result, joints tested).
    virtual void record_angle_limit(MotorCycle& /*c*/, int /*result*/, const double /*q*/[7]) {}
    // The teach-mode soft limits (teach_soft_limits.h): the drives' gains read
    // (log 1: logged), one teach cycle at the joints read back, and the normal
    // gains back when teach mode ends. Without a joint bus nothing is commanded.
    virtual void read_teach_gains(int /*log*/) {}
    virtual void teach_soft_limits(const double /*q*/[7]) {}
    virtual void exit_teach_soft_limits() {}
};

// The force/torque sensor and applications: the loop's share (force_control(), ft_control.h).
struct ForceTorqueCycle {
    virtual ~ForceTorqueCycle() = default;
    // Reads the sensor into the cycle.
    [[nodiscard]] virtual FtStepResult read_sensor(MotorCycle& /*c*/) { return FtStepResult::kFailed; }
    // Filtered out, unfiltered out, direction bias in degrees.
    virtual void compensate(double /*out*/[6], double /*unfiltered*/[6], double /*bias*/) {}
    // Application step (application state, target joints in/out).
    virtual void app_step(MotorCycle& /*c*/, int /*app*/, double /*target*/[7]) {}
    // Impedance acceleration memory and force-control state cleared.
    virtual void clear_imp_acc(MotorCycle& /*c*/) {}
    virtual void clear_force_state(MotorCycle& /*c*/) {}
};

// An observer of the loop's timing (benchmarks).
struct CycleProbe {
    virtual ~CycleProbe() = default;
    // After each cycle: lateness of the wake-up, end of the cycle body and its deadline, all ns.
    virtual void cycle_done(int64_t /*late_ns*/, int64_t /*end_ns*/, int64_t /*deadline_ns*/) {}
};
