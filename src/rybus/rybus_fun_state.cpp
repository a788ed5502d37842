// Robot state commands: model reload, shutdown, joint enable and brakes, run
// state, motion mode, error and warning, simulation.
#include <cstdio>

#include "debug/log_write_buf.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "ry_state/ry_seams.h"
#include "rybus/drive_ops.h"
#include "rybus/rybus_fun.h"
#include "rybus/rybus_fun_families.h"
#include "rybus/rybus_proc.h"
#include "ry_state/ry_state.h"
#include "runtime/rt_helpers.h"

namespace {

constexpr int kAllJoints = 7;      // joint ids from 7 up address every joint
constexpr int kDriveJoints = 6;    // joints with a drive
constexpr int kFenceError = 35;
constexpr int kModeIgnoredAbove = 10;

ReplyResult reload_model(Rybus_proc& p, rybus_t* f, task_t*)
{
    set_runing(RUN_STOPPED);
    p.drives().reload_model();
    return p.reply_state(f, 1);
}

ReplyResult shutdown_board(Rybus_proc& p, rybus_t* f, task_t*)
{
    set_runing(RUN_STOPPED);
    seam<ComponentTable>().reset(true);
    int what = f->frame.data[0];
    if (what == 1 || what == 2)
        (void)p.drives().power_request(what);  // a failure is logged and changes nothing in the reply
    return p.reply_state(f, 1);
}

ReplyResult motion_enable(Rybus_proc& p, rybus_t* f, task_t*)
{
    if (get_simulation() != 0)
        return ReplyResult::kNoReply;  // the simulated arm has no drives to enable: no reply at all
    const int id = f->frame.data[0];
    const int en = f->frame.data[1];
    if (id == 0) {
        set_war(WAR_BAD_PARAM);
        return p.reply_state(f, 1);
    }
    DriveOps& c = p.drives();
    int ables[kDriveJoints] = {0, 0, 0, 0, 0, 0};
    (void)c.get_ables(ables);  // a drive that does not answer reads as disabled
    if (id < kAllJoints) {
        if (ables[id - 1] == en) {
            stderr_printf("Joint %d: No need to enable/disable again!\n", id);
            return p.reply_state(f, 1);
        }
    } else {
        int enabled = 0;
        for (int v : ables)
            enabled += v != 0 ? 1 : 0;
        if (enabled == kDriveJoints && en != 0) {
            stderr_printf("All Joints: No need to enable again!\n");
            return p.reply_state(f, 1);
        }
        if (enabled == 0 && en == 0) {
            stderr_printf("All Joints: No need to disable again!\n");
            return p.reply_state(f, 1);
        }
    }
    set_enable_done(0);
    set_runing(RUN_STOPPED);
    seam<ComponentTable>().reset(true);
    (void)c.into_pos_mods();  // the enable below answers for the drives
    const ServoBusResult ret = id < kAllJoints ? c.set_able(id, en) : c.set_ables(en);
    if (ret == ServoBusResult::kOk) {
        // Only a drive that took the command changes the tables.
        set_mtable(id, en);
        set_mtbrake(id, en);
    }
    set_enable_done(1);
    return p.reply_state(f, 1);
}

ReplyResult set_state(Rybus_proc& p, rybus_t* f, task_t*)
{
    const int v = f->frame.data[0];
    bool ok = true;
    if (v == RUN_READY || v == RUN_PAUSED || v == RUN_STOPPED || v == RUN_STOP_AFTER) {
        if (get_collision_reb() != 0) {
            log_printf("set_state discard because collision rebound\n");
        } else {
            const RunRequestResult r = request_runing(v);
            // A refusal is the client's to see (the failure bit). A start while
            // a stop input is held is logged here with the request's code and
            // transaction; the state's own log says why of the others.
            if (r == RunRequestResult::kEmergencyStopHeld || r == RunRequestResult::kProtectiveStopHeld)
                log_task_refused(f, run_request_refusal(r));
            ok = r == RunRequestResult::kDone;
        }
    } else {
        set_war(WAR_BAD_PARAM);
    }
    return p.reply_state(f, ok ? 1 : 0);
}

ReplyResult get_state(Rybus_proc& p, rybus_t* f, task_t*) { return p.reply_get_state(f); }

ReplyResult get_cmdnum(Rybus_proc& p, rybus_t* f, task_t*) { return p.reply_cmdnum(f, -1); }

ReplyResult get_error(Rybus_proc& p, rybus_t* f, task_t*)
{
    const uint8_t codes[2] = {static_cast<uint8_t>(get_err()),
                              static_cast<uint8_t>(get_war())};
    return p.reply_bytes(f, codes, 2);
}

ReplyResult clean_err(Rybus_proc& p, rybus_t* f, task_t*)
{
    const int err = get_err();
    if (err == kFenceError) {
        // Lets the arm be moved back inside the fence without tripping it again.
        Rconfig::set_fense_tolerance_enlarged(1);
        log_printf("CLEAN_ERR: Temporary Enlarge fense tolerance.\n");
    }
    if (err != 0) {
        set_err(0);
        set_runing(RUN_STOPPED);
    }
    return p.reply_state(f, 1);
}

ReplyResult clean_war(Rybus_proc& p, rybus_t* f, task_t*)
{
    set_war(0);
    return p.reply_state(f, 1);
}

ReplyResult set_brake(Rybus_proc& p, rybus_t* f, task_t*)
{
    const int id = f->frame.data[0];
    const int value = f->frame.data[1];
    DriveOps& c = p.drives();
    set_runing(RUN_STOPPED);
    seam<ComponentTable>().reset(true);
    ServoBusResult ret = ServoBusResult::kOk;
    // Only the brake's own answer changes the tables: the disable before it
    // is the brake's precondition on the drive, not a result of its own.
    if (id < kAllJoints) {
        (void)c.set_able(id, 0);
        ret = c.set_brake(id, value);
    } else {
        (void)c.set_ables(0);
        ret = c.set_brakes(value);
    }
    if (ret == ServoBusResult::kOk) {
        set_mtable(id, 0);
        set_mtbrake(id, value);
    }
    return p.reply_state(f, 1);
}

ReplyResult set_mode(Rybus_proc& p, rybus_t* f, task_t*)
{
    const uint32_t mode = f->frame.data[0];
    if (mode > kModeIgnoredAbove)
        return p.reply_state(f, 1);
    const uint32_t cur = get_runing_mode();
    if (mode != 0 && cur != 0 && mode != cur) {
        // A change between two streaming modes stops first and lets the motor
        // loop finish the cycles of the old mode.
        set_runing(RUN_STOP_CHANGE);
        sleep_us(static_cast<int64_t>(2 * control_period * 1e6));
    }
    int result = set_runing_mode(mode);
    // The new mode takes effect at a cycle boundary of the motor loop.
    const int64_t limit_us = static_cast<int64_t>(control_period * 1e6);
    for (int64_t waited = 0; get_motor_in_cycle() == 1 && waited < limit_us; waited += 100)
        sleep_us(100);
    set_payload_check_done(f->frame.len == 3 ? f->frame.data[1] : 0);
    return p.reply_state(f, result == 0 ? 1 : 0);
}

ReplyResult set_simulation_cmd(Rybus_proc& p, rybus_t* f, task_t*)
{
    const int v = f->frame.data[0];
    if (v != 0 && v != 1) {
        set_war(WAR_BAD_PARAM);
    } else {
        stderr_printf("set_simulation: %d\n", v);
        set_simulation(v);
    }
    return p.reply_state(f, 1);
}

}  // namespace

void rybus_register_state_handlers()
{
    rybus_register_builtin(4, reload_model);
    rybus_register_builtin(10, shutdown_board);
    rybus_register_builtin(11, motion_enable);
    rybus_register_builtin(12, set_state);
    rybus_register_builtin(13, get_state);
    rybus_register_builtin(14, get_cmdnum);
    rybus_register_builtin(15, get_error);
    rybus_register_builtin(16, clean_err);
    rybus_register_builtin(17, clean_war);
    rybus_register_builtin(18, set_brake);
    rybus_register_builtin(19, set_mode);
    rybus_register_builtin(79, set_simulation_cmd);
}
