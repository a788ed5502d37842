#include "rybus/rybus_state_seam.h"

#include "ry_state/ry_state.h"

namespace {

int runing_mode() { return static_cast<int>(get_runing_mode()); }

// The process-wide robot state.
const RybusStateOps kRobotState = {
    .get_runing = get_runing,
    .get_runing_mode = runing_mode,
    .get_err = get_err,
    .get_war = get_war,
    .set_err = set_err,
    .set_war = set_war,
    .get_fun_flag = get_fun_flag,
    .set_busy = set_busy,
    .get_collision_reb = get_collision_reb,
    .get_report_moving = get_report_moving,
    .wait_check_result = wait_check_result,
};

RybusStateOps g_ops = kRobotState;

template <typename F>
void take(F& dst, F src, F fallback)
{
    dst = src != nullptr ? src : fallback;
}

}  // namespace

void rybus_bind_state(const RybusStateOps& o)
{
    take(g_ops.get_runing, o.get_runing, kRobotState.get_runing);
    take(g_ops.get_runing_mode, o.get_runing_mode, kRobotState.get_runing_mode);
    take(g_ops.get_err, o.get_err, kRobotState.get_err);
    take(g_ops.get_war, o.get_war, kRobotState.get_war);
    take(g_ops.set_err, o.set_err, kRobotState.set_err);
    take(g_ops.set_war, o.set_war, kRobotState.set_war);
    take(g_ops.get_fun_flag, o.get_fun_flag, kRobotState.get_fun_flag);
    take(g_ops.set_busy, o.set_busy, kRobotState.set_busy);
    take(g_ops.get_collision_reb, o.get_collision_reb, kRobotState.get_collision_reb);
    take(g_ops.get_report_moving, o.get_report_moving, kRobotState.get_report_moving);
    take(g_ops.wait_check_result, o.wait_check_result, kRobotState.wait_check_result);
}

const RybusStateOps& rybus_state() { return g_ops; }
