#include "rybus/drive_ops.h"

#include "model/robotics.h"
#include "motor/motor_proc.h"
#include "motor/rservo_fun.h"
#include "motor/tgpio_fun.h"
#include "runtime/power_request.h"

namespace {
// The joint bus functions answer 0 while no bus exists; a register write
// without one is refused instead, since nothing reached a drive.
constexpr int kNoJointBus = -1;
bool joint_bus_present() { return RservoFun::motor_bus() != nullptr; }
}  // namespace

void DriveOps::get_joint_speeds(double v[7]) { motor_get_joint_speeds(v); }
int DriveOps::get_ables(int values[6]) { return bus_code(RservoFun::get_ables(values)); }
int DriveOps::set_able(int id, int en) { return bus_code(RservoFun::set_able(id, en)); }
int DriveOps::set_ables(int en) { return bus_code(RservoFun::set_ables(en)); }
int DriveOps::into_pos_mods() { return bus_code(RservoFun::into_pos_mods()); }
int DriveOps::set_brake(int id, int en) { return bus_code(RservoFun::set_brake(id, en)); }
int DriveOps::set_brakes(int en) { return bus_code(RservoFun::set_brakes(en)); }
int DriveOps::servo_set_16b(int id, int reg, int value)
{
    return joint_bus_present() ? bus_code(RservoFun::set_servo_16b(id, reg, value)) : kNoJointBus;
}
int DriveOps::servo_get_16b(int id, int reg, int* value) { return bus_code(RservoFun::get_servo_16b(id, reg, value)); }
int DriveOps::servo_set_32b(int id, int reg, int value)
{
    return joint_bus_present() ? bus_code(RservoFun::set_servo_32b(id, reg, value)) : kNoJointBus;
}
int DriveOps::servo_get_32b(int id, int reg, int* value, bool error_read)
{
    return bus_code(RservoFun::get_servo_32b(id, reg, value, error_read ? 1 : 0));
}
int DriveOps::set_motion_zero(int id) { return bus_code(RservoFun::set_motion_zero(id)); }
int DriveOps::set_motion_zeros() { return bus_code(RservoFun::set_motion_zeros()); }
int DriveOps::tool_get_16bs(int id, int reg, int n, uint8_t* out)
{
    return bus_code(TgpioFun::get_servo_16bs(id, reg, n, out));
}
int DriveOps::tool_set_32b(int id, int reg, int value) { return bus_code(TgpioFun::set_servo_32b(id, reg, value)); }
int DriveOps::tool_get_32b(int id, int reg, int* value) { return bus_code(TgpioFun::get_servo_32b(id, reg, value)); }
void DriveOps::set_pass_timeout(bool agent, int us, int id)
{
    if (agent)
        TgpioFun::set_agent_com_timeout(us, id);
    else
        TgpioFun::set_modbus_timeout(us, id);
}
int DriveOps::tool_read_codes(int id, int* result, int* code)
{
    return bus_code(TgpioFun::read_codes(id, result, code));
}
void DriveOps::reload_model() { Robotics::init(true); }
int DriveOps::power_request(int what) { return static_cast<int>(platform_power_request(what)); }
