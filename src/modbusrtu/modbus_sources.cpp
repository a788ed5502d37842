// The real robot state, configuration, motor-loop snapshots and RTU settings behind the Modbus slave's seams.
#include "modbusrtu/modbus_seams.h"
#include "modbusrtu/reg_map.h"
#include "motor/motor_proc.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "runtime/platform_path.h"

namespace {
struct StateRobot final : ModbusRobot {
    int set_runing(int v) override { return ::set_runing(v); }
    int set_runing_mode(uint32_t m) override { return ::set_runing_mode(m); }
    void set_payload_check_done(int v) override { ::set_payload_check_done(v); }
    uint32_t get_mtable() override { return ::get_mtable(); }
    uint32_t get_mtbrake() override { return ::get_mtbrake(); }
    void set_mtable(int j, int on) override { ::set_mtable(j, on); }
    void set_mtbrake(int j, int on) override { ::set_mtbrake(j, on); }
    int32_t get_counter() override { return ::get_counter(); }
    void get_joint_temp(int32_t t[7]) override { ::get_joint_temp(t); }
    void get_tcp_speed(double* v) override { motor_get_tcp_speed(v); }
    void get_load(double* mass, double com[3]) override { Rconfig::get_load(mass, com); }
    void get_world_tcp_offset(double world[6], double tcp[6]) override { Rconfig::get_world_tcp_offset(world, tcp); }
    int get_reduced_on() override { return Rconfig::get_reduced_on(); }
    void set_reduced_on(int v) override { Rconfig::set_reduced_on(v); }
    int get_fense_on() override { return Rconfig::get_fense_on(); }
    void set_fense_on(int v) override { Rconfig::set_fense_on(v); }
    double control_period() override { return ::control_period; }
    void get_local_addr(char* out) override { ::get_local_addr(out); }
};

struct ConfigRtu final : ModbusRtuConfig {
    std::string device() override { return port_485_dev; }
    uint8_t get_id() override { return Rconfig::get_modbus_rtu_server_id(); }
    uint8_t get_baud_code() override { return Rconfig::get_modbus_rtu_server_baud_code(); }
    uint8_t get_stop_bit() override { return Rconfig::get_modbus_rtu_server_stop_bit(); }
    uint8_t get_parity_code() override { return Rconfig::get_modbus_rtu_server_parity_code(); }
    void set_id(uint8_t v) override { Rconfig::set_modbus_rtu_server_id(v); }
    void set_baud_code(uint8_t v) override { Rconfig::set_modbus_rtu_server_baud_code(v); }
    void set_stop_bit(uint8_t v) override { Rconfig::set_modbus_rtu_server_stop_bit(v); }
    void set_parity_code(uint8_t v) override { Rconfig::set_modbus_rtu_server_parity_code(v); }
    int save() override { return Rconfig::write_to_file(); }
};
}  // namespace

void modbus_bind_sources()
{
    static StateRobot robot;
    static ConfigRtu rtu;
    Seam<ModbusRobot>::bind(&robot);
    Seam<ModbusRtuConfig>::bind(&rtu);
}

void modbus_bind_register_hooks()
{
    modbus_bind_sources();
    bind_register_hooks();
}
