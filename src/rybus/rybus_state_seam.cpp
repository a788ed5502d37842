#include "rybus/rybus_state_seam.h"

namespace {

int zero() { return 0; }
int zero_of(int) { return 0; }
void drop(int) {}
void drop2(int, int) {}
int check_timed_out(bool, int) { return 255; }

const RybusStateOps kUnbound = {zero, zero, zero, zero, drop, drop, zero_of, drop2, zero, zero, check_timed_out};

RybusStateOps g_ops = kUnbound;

template <typename F>
void take(F& dst, F src, F fallback)
{
    dst = src != nullptr ? src : fallback;
}

}  // namespace

void rybus_bind_state(const RybusStateOps& o)
{
    take(g_ops.get_runing, o.get_runing, kUnbound.get_runing);
    take(g_ops.get_runing_mode, o.get_runing_mode, kUnbound.get_runing_mode);
    take(g_ops.get_err, o.get_err, kUnbound.get_err);
    take(g_ops.get_war, o.get_war, kUnbound.get_war);
    take(g_ops.set_err, o.set_err, kUnbound.set_err);
    take(g_ops.set_war, o.set_war, kUnbound.set_war);
    take(g_ops.get_fun_flag, o.get_fun_flag, kUnbound.get_fun_flag);
    take(g_ops.set_busy, o.set_busy, kUnbound.set_busy);
    take(g_ops.get_collision_reb, o.get_collision_reb, kUnbound.get_collision_reb);
    take(g_ops.get_report_moving, o.get_report_moving, kUnbound.get_report_moving);
    take(g_ops.wait_check_result, o.wait_check_result, kUnbound.wait_check_result);
}

const RybusStateOps& rybus_state() { return g_ops; }
