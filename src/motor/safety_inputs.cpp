/*
 * Connects the motor loop to the process-wide safety checks. Before a send, the cycle's state is
 * gathered into one SafetyInputs and judged by motor_safety(); in teach mode the calls go to the
 * payload check, the joint-limit check and the soft limits on the joint bus. The adapter keeps no
 * state of its own: what lasts between cycles lives in the cycle, in motor_safety() or in the
 * soft-limit code.
 */
#include "motor/safety_inputs.h"

#include "motor/ft_control.h"
#include "motor/motor_proc.h"
#include "motor/rservo_fun.h"
#include "motor/teach_soft_limits.h"
#include "runtime/scoped_lock.h"
#include "ry_state/ft_sensor.h"

SafetyInputs safety_inputs_of(const MotorCycle& c, uint32_t flag, const double target[7], const double cmd[7],
                              int mode, int64_t deadline_ns)
{
    SafetyInputs in{};
    in.flag = flag;
    // The arrays are borrowed, not copied: the result holds pointers into the cycle and to the
    // caller's target and cmd, so it must not outlive them or be kept for a later cycle.
    in.target = target;
    in.cmd = cmd;
    in.mode = mode;
    in.deadline_ns = deadline_ns;
    in.q_filter = c.q_filter;
    in.dq_filter = c.dq_filter;
    in.ddq_filter = c.ddq_filter;
    in.tau_filter = c.tau_filter;
    in.ctau_fri = c.ctau_fri;
    in.ctau_fri_buffered = c.ctau_fri_buffered;
    in.temps = c.temps;
    in.tau_delay = c.tau_delay;
    in.tau_win = c.tau_win;
    in.fdb_frame = c.fdb_frame;
    in.tcp_pose = c.tcp_pose;
    in.ft_raw = c.ft_raw;
    in.ft_data = c.ft_data;
    in.ft_unfiltered = c.ft_unfiltered;
    in.app_state = c.app_state;
    // While a zeroing runs the offsets are about to change: no value is judged against the old ones.
    in.ft_started = force_control().is_started() != 0 && ft_ssr_is_zeroing() == 0 ? 1 : 0;
    // One lock covers both reads, so the two speeds belong to the same snapshot. It is released on
    // return, before the checks run.
    ScopedLock l(speed_lock);
    in.sensed_tcp_speed = motor_speeds.fdb_tcp_speed;
    in.cmd_tcp_speed = motor_speeds.cmd_tcp_speed;
    return in;
}

SafetyResult MotorSafetyChecks::check(MotorCycle& c, uint32_t flag, const double target[7], const double cmd[7],
                                      int mode, int64_t deadline_ns)
{
    return motor_safety().safety_check(safety_inputs_of(c, flag, target, cmd, mode, deadline_ns));
}

void MotorSafetyChecks::payload_check(MotorCycle& c)
{
    // The time stamp and the count go in by address, so the check can advance them in the cycle
    // itself.
    motor_safety().payload_check(PayloadRef{c.payload_ref, &c.payload_ref_us, &c.payload_checks});
}

int MotorSafetyChecks::limit_check_angle(const double q[7], int reduced, int flag)
{
    return motor_limit_check_angle(q, reduced, flag);
}

void MotorSafetyChecks::record_angle_limit(MotorCycle&, int result, const double q[7])
{
    motor_safety().record_angle_limit(result, q);
}

void MotorSafetyChecks::read_teach_gains(int log) { read_servo_gains(joint_teach_bus(), static_cast<uint8_t>(log)); }

void MotorSafetyChecks::teach_soft_limits(const double q[7]) { teach_mode_limit(joint_teach_bus(), q); }

void MotorSafetyChecks::exit_teach_soft_limits() { exit_teach_mode_limit(joint_teach_bus()); }

MotorSafetyChecks& motor_safety_checks()
{
    static MotorSafetyChecks checks;
    return checks;
}
