// The process's own robot behind the Modbus register map: the robot state, the
// configuration and the motor loop's snapshots, all below the map.
#include "modbusrtu/reg_map.h"
#include "motor/motor_proc.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"

namespace {
// Each override passes straight on to the state, motor or configuration function. The `::` is
// needed where both share a name: without it the method would call itself.
struct StateRobot final : ModbusRobot {
    RunRequestResult set_runing(int v) override { return ::request_runing(v); }
    int set_runing_mode(uint32_t m) override { return ::set_runing_mode(m); }
    void set_payload_check_done(int v) override { ::set_payload_check_done(v); }
    int32_t get_counter() override { return ::get_counter(); }
    void get_joint_temp(int32_t t[7]) override { ::get_joint_temp(t); }
    void get_tcp_speed(double* v) override { motor_get_tcp_speed(v); }
    void get_load(double* mass, double com[3]) override { Rconfig::get_load(mass, com); }
    void get_world_tcp_offset(double world[6], double tcp[6]) override { Rconfig::get_world_tcp_offset(world, tcp); }
    int get_reduced_on() override { return Rconfig::get_reduced_on(); }
    void set_reduced_on(int v) override { Rconfig::set_reduced_on(v); }
    int get_fense_on() override { return Rconfig::get_fense_on(); }
    void set_fense_on(int v) override { Rconfig::set_fense_on(v); }
    // Reads the global on each call, so a later change to it is seen.
    double control_period() override { return ::control_period; }
};

}  // namespace

// Hands out one object for the whole process, built on the first call. The caller gets a reference
// and must not delete it.
ModbusRobot& modbus_state_robot()
{
    static StateRobot robot;
    return robot;
}
