/*
 * Supplies the default behaviour of the RybusCmd seam by passing each call to the motor loop,
 * RservoFun, TgpioFun, Robotics or the platform's power request. It keeps no state and adds no
 * checks, so arguments arrive as the handler gave them and the result codes are those of the
 * called component.
 */
#include "rybus/rybus_cmd_seam.h"

#include "debug/log_write_buf.h"
#include "model/robotics.h"
#include "motor/motor_proc.h"
#include "motor/rservo_fun.h"
#include "motor/tgpio_fun.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "runtime/power_request.h"

void RybusCmd::get_joint_speeds(double v[7]) { motor_get_joint_speeds(v); }
int RybusCmd::get_ables(int values[6]) { return RservoFun::get_ables(values); }
int RybusCmd::set_able(int id, int en) { return RservoFun::set_able(id, en); }
int RybusCmd::set_ables(int en) { return RservoFun::set_ables(en); }
int RybusCmd::into_pos_mods() { return RservoFun::into_pos_mods(); }
int RybusCmd::set_brake(int id, int en) { return RservoFun::set_brake(id, en); }
int RybusCmd::set_brakes(int en) { return RservoFun::set_brakes(en); }
// No test for a joint bus comes first, so the answer without one is whatever RservoFun gives.
int RybusCmd::servo_set_32b(int id, int reg, int value) { return RservoFun::set_servo_32b(id, reg, value); }
int RybusCmd::servo_get_32b(int id, int reg, int* value, bool error_read)
{
    // error_read selects the read variant as an int, 1 for true and 0 for false.
    return RservoFun::get_servo_32b(id, reg, value, error_read ? 1 : 0);
}
int RybusCmd::set_motion_zero(int id) { return RservoFun::set_motion_zero(id); }
int RybusCmd::set_motion_zeros() { return RservoFun::set_motion_zeros(); }
int RybusCmd::tool_get_16bs(int id, int reg, int n, uint8_t* out) { return TgpioFun::get_servo_16bs(id, reg, n, out); }
int RybusCmd::tool_set_32b(int id, int reg, int value) { return TgpioFun::set_servo_32b(id, reg, value); }
int RybusCmd::tool_get_32b(int id, int reg, int* value) { return TgpioFun::get_servo_32b(id, reg, value); }
void RybusCmd::set_pass_timeout(bool agent, int us, int id)
{
    // The flag picks which time-out is set for board id; the other is not touched.
    if (agent)
        TgpioFun::set_agent_com_timeout(us, id);
    else
        TgpioFun::set_modbus_timeout(us, id);
}
int RybusCmd::tool_read_codes(int id, int* result, int* code) { return TgpioFun::read_codes(id, result, code); }
void RybusCmd::reload_model() { Robotics::init(true); }
// Goes through the free function below, so code without a RybusCmd object can make the same
// request; overriding this method does not redirect such direct calls.
int RybusCmd::power_request(int what) { return rybus_power_request_default(what); }

int rybus_power_request_default(int what) { return platform_power_request(what); }
