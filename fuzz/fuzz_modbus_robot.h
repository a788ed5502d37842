#pragma once
// The robot the Modbus slave sees in the fuzz targets: the process's own
// (modbus_state_robot()), except that a change between two motion modes does
// not wait two control periods for a motor loop that is not running. That
// wait is all the period is used for; without this the targets spend most of
// their time asleep.
#include "modbusrtu/reg_map.h"
#include "rybus/drive_ops.h"

struct FuzzModbusRobot final : ModbusRobot {
    ModbusRobot* real;  // the robot it forwards to
    explicit FuzzModbusRobot(ModbusRobot* r) : real(r) {}
    RunRequestResult set_runing(int v) override { return real->set_runing(v); }
    int set_runing_mode(uint32_t m) override { return real->set_runing_mode(m); }
    void set_payload_check_done(int v) override { real->set_payload_check_done(v); }
    int32_t get_counter() override { return real->get_counter(); }
    void get_joint_temp(int32_t t[7]) override { real->get_joint_temp(t); }
    void get_tcp_speed(double* v) override { real->get_tcp_speed(v); }
    void get_load(double* mass, double com[3]) override { real->get_load(mass, com); }
    void get_world_tcp_offset(double w[6], double t[6]) override { real->get_world_tcp_offset(w, t); }
    int get_reduced_on() override { return real->get_reduced_on(); }
    void set_reduced_on(int v) override { real->set_reduced_on(v); }
    int get_fense_on() override { return real->get_fense_on(); }
    void set_fense_on(int v) override { real->set_fense_on(v); }
    double control_period() override { return 0.0; }
};

// The register map's hooks, as the composition root binds them, handed the
// robot above in front of the process's own.
inline void fuzz_bind_modbus()
{
    static FuzzModbusRobot robot(&modbus_state_robot());
    static DriveOps drives;  // the drives' own functions: no joint bus here, nothing leaves the process
    bind_register_hooks(robot, drives);
}
