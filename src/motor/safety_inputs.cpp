#include "motor/safety_inputs.h"

#include "motor/motor_proc.h"
#include "motor/motor_seams.h"
#include "runtime/scoped_lock.h"

SafetyInputs safety_inputs_of(const MotorProc& m, uint32_t flag, const double target[7], const double cmd[7],
                              int mode, int64_t deadline_ns)
{
    SafetyInputs in{};
    in.flag = flag;
    in.target = target;
    in.cmd = cmd;
    in.mode = mode;
    in.deadline_ns = deadline_ns;
    in.q_filter = m.q_filter_;
    in.dq_filter = m.dq_filter_;
    in.ddq_filter = m.ddq_filter_;
    in.tau_filter = m.tau_filter_;
    in.ctau_fri = m.ctau_fri_;
    in.ctau_fri_buffered = m.ctau_fri_buffered_;
    in.temps = m.temps_;
    in.tau_delay = m.tau_delay_lines();
    in.tau_win = m.tau_windows();
    in.fdb_frame = m.fdb_frame_;
    in.tcp_pose = m.tcp_pose_;
    in.ft_raw = m.ft_raw_;
    in.ft_data = m.ft_data_;
    in.ft_unfiltered = m.ft_unfiltered_;
    in.app_state = m.app_state_;
    auto started = motor_seams().ft_ssr_is_started.load();
    in.ft_started = started != nullptr ? started() : 0;
    ScopedLock l(speed_lock);
    in.sensed_tcp_speed = motor_speeds.fdb_tcp_speed;
    in.cmd_tcp_speed = motor_speeds.cmd_tcp_speed;
    return in;
}

int motor_safety_check_hook(MotorProc* m, uint32_t flag, const double target[7], const double cmd[7], int mode,
                            int64_t deadline_ns)
{
    return motor_safety().safety_check(safety_inputs_of(*m, flag, target, cmd, mode, deadline_ns));
}

void motor_payload_check_hook(MotorProc* m)
{
    motor_safety().payload_check(PayloadRef{m->payload_ref_, &m->payload_ref_us_, &m->payload_checks_});
}

void motor_record_angle_limit_hook(MotorProc*, int result, const double q[7])
{
    motor_safety().record_angle_limit(result, q);
}
