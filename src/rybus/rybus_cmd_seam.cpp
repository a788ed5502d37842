#include "rybus/rybus_cmd_seam.h"

#include "debug/log_write_buf.h"
#include "model/robotics.h"
#include "motor/motor_proc.h"
#include "motor/rservo_fun.h"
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
void RybusCmd::reload_model() { Robotics::init(true); }
int RybusCmd::power_request(int what) { return rybus_power_request_default(what); }

int rybus_power_request_default(int what) { return platform_power_request(what); }
