/*
 * Holds the single RySeams record of the process, a set of pointers, and can set them back to
 * null.
 */
#include "ry_state/ry_seams.h"

// Built on the first call, so it is ready even for static initialisers of other files.
RySeams& ry_seams() {
    static RySeams seams;
    return seams;
}

// Takes no lock, so nothing may use the pointers meanwhile. A pointer added to the record needs
// its own line here.
void ry_seams_clear() {
    RySeams& s = ry_seams();
    s.rproc_reset = nullptr;
    s.que_get = nullptr;
    s.cgpio_set_digit_auxoutput = nullptr;
    s.tgpio_set_servo_16b = nullptr;
    s.set_app_state = nullptr;
    s.velocity_ctrl_set_space = nullptr;
    s.forward_kinematics = nullptr;
    s.pack_servo_codes = nullptr;
    s.pack_tool_codes = nullptr;
    s.motor_get_joint_motion = nullptr;
    s.motor_get_tcp_motion = nullptr;
    s.cgpio_get_digit_auxinput = nullptr;
    s.cgpio_get_digit_auxoutput = nullptr;
    s.cgpio_get_analog_input1 = nullptr;
    s.cgpio_get_analog_input2 = nullptr;
    s.cgpio_get_analog_output1 = nullptr;
    s.cgpio_get_analog_output2 = nullptr;
    s.ft_ssr_is_started = nullptr;
    s.get_joint_range = nullptr;
    s.enforce_analytical_kinematics = nullptr;
    s.set_kelo7_ik_redundancy = nullptr;
    s.get_servo_16b = nullptr;
    s.get_hd_type = nullptr;
    s.test_xr17v35x_two_ports = nullptr;
    s.test_xr17v35x_four_ports = nullptr;
}
