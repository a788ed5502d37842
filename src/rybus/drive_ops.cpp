/*
 * Forwards what the command handlers ask for to the component that owns it: the motor loop for
 * speeds, RservoFun for the joint drives, TgpioFun for the tool bus, Robotics for the model and
 * the platform layer for power. The object keeps no data, and results return to the caller
 * unchanged. The four joint register calls first check that a joint bus exists; the others pass
 * straight through.
 */
#include "rybus/drive_ops.h"

#include "model/robotics.h"
#include "motor/motor_proc.h"
#include "motor/rservo_fun.h"
#include "motor/tgpio_fun.h"
#include "runtime/power_request.h"

namespace {
// The joint bus functions answer kOk while no bus exists; a register access
// without one is refused instead, since nothing reached a drive.
constexpr ServoBusResult kNoJointBus = ServoBusResult::kNotOpen;
}  // namespace

// Asked afresh at each register call, not cached. Being virtual, an override also decides whether
// the four register calls below go through.
bool DriveOps::joint_bus_present() { return RservoFun::motor_bus() != nullptr; }

void DriveOps::get_joint_speeds(double v[7]) { motor_get_joint_speeds(v); }
// From here to set_brakes no bus test is made, so kOk alone does not prove that a drive was
// reached.
ServoBusResult DriveOps::get_ables(int values[6]) { return RservoFun::get_ables(values); }
ServoBusResult DriveOps::set_able(int id, int en) { return RservoFun::set_able(id, en); }
ServoBusResult DriveOps::set_ables(int en) { return RservoFun::set_ables(en); }
ServoBusResult DriveOps::into_pos_mods() { return RservoFun::into_pos_mods(); }
ServoBusResult DriveOps::set_brake(int id, int en) { return RservoFun::set_brake(id, en); }
ServoBusResult DriveOps::set_brakes(int en) { return RservoFun::set_brakes(en); }
ServoBusResult DriveOps::servo_set_16b(int id, int reg, int value)
{
    return joint_bus_present() ? RservoFun::set_servo_16b(id, reg, value) : kNoJointBus;
}
ServoBusResult DriveOps::servo_get_16b(int id, int reg, int* value)
{
    // With no bus, *value is left unwritten, so the caller must check the result before using it.
    return joint_bus_present() ? RservoFun::get_servo_16b(id, reg, value) : kNoJointBus;
}
ServoBusResult DriveOps::servo_set_32b(int id, int reg, int value)
{
    return joint_bus_present() ? RservoFun::set_servo_32b(id, reg, value) : kNoJointBus;
}
ServoBusResult DriveOps::servo_get_32b(int id, int reg, int* value, bool error_read)
{
    // The bus function takes the read variant as an int: error_read true passes 1, false passes 0.
    return joint_bus_present() ? RservoFun::get_servo_32b(id, reg, value, error_read ? 1 : 0) : kNoJointBus;
}
ServoBusResult DriveOps::set_motion_zero(int id) { return RservoFun::set_motion_zero(id); }
ServoBusResult DriveOps::set_motion_zeros() { return RservoFun::set_motion_zeros(); }
ServoBusResult DriveOps::tool_get_16bs(int id, int reg, int n, uint8_t* out)
{
    return TgpioFun::get_servo_16bs(id, reg, n, out);
}
ServoBusResult DriveOps::tool_set_32b(int id, int reg, int value) { return TgpioFun::set_servo_32b(id, reg, value); }
ServoBusResult DriveOps::tool_get_32b(int id, int reg, int* value) { return TgpioFun::get_servo_32b(id, reg, value); }
void DriveOps::set_pass_timeout(bool agent, int us, int id)
{
    // Exactly one of the two time-outs changes per call; the other keeps its value.
    if (agent)
        TgpioFun::set_agent_com_timeout(us, id);
    else
        TgpioFun::set_modbus_timeout(us, id);
}
ServoBusResult DriveOps::tool_read_codes(int id, int* result, int* code)
{
    return TgpioFun::read_codes(id, result, code);
}
void DriveOps::reload_model() { Robotics::init(true); }
PowerResult DriveOps::power_request(int what) { return platform_power_request(what); }
