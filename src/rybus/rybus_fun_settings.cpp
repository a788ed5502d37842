// Settings commands: TCP and world offsets, sensitivities, gravity direction,
// reduced mode and fence, self-collision tool, approximate motion, report
// content, the DH table, the common parameters by sub-code, and saving or
// resetting the configuration file. The payload (code 36) is queued with the
// motion and lives with the in-plan commands.
#include <cmath>
#include <cstdint>

#include "debug/log_write_buf.h"
#include "interface/intf_reply.h"
#include "maths/matrix_lib.h"
#include "model/dh_tables.h"
#include "model/robotics.h"
#include "model/self_collision.h"
#include "ry_config/ry_config.h"
#include "ry_config/setting_ranges.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"
#include "rybus/drive_ops.h"
#include "rybus/rybus_fun.h"
#include "rybus/rybus_fun_families.h"
#include "rybus/rybus_proc.h"
#include "rybus/rybus_setting_paths.h"
#include "ry_state/ry_state.h"

namespace {

constexpr int kToolParamsMax = 6;                        // parameters of the self-collision tool model
constexpr int kDhValues = 28;                            // 7 rows of theta, d, alpha, a
constexpr int kDhModeOffset = 112;                       // data offset of code 68's mode byte
constexpr int kReducedRangeJoints = 7;                   // code 58: (minimum, maximum) pairs
constexpr int kUsPerMs = 1000;
constexpr int kToolBoard = 9;                            // tool-bus id of the tool board
constexpr int kControlBoxPort = 11;                      // tool-bus id of the control box's RS-485 port

// Written so that NaN fails too: it compares false with every bound.
bool within(double v, double limit) { return v <= limit && v >= -limit; }

// The reply to a configuration setter's result: a refusal is warning 12 and
// the failure bit.
ReplyResult reply_setter(Rybus_proc& p, rybus_t* f, ConfigResult result)
{
    if (result != ConfigResult::kOk)
        return p.reply_refused(f);
    return p.reply_state(f, 1);
}

ReplyResult report_tau_or_i_get(Rybus_proc& p, rybus_t* f, task_t*)
{
    const uint8_t v = static_cast<uint8_t>(Rconfig::get_report_tau_or_i());
    return p.reply_bytes(f, &v, 1);
}

ReplyResult report_tau_or_i_set(Rybus_proc& p, rybus_t* f, task_t*)
{
    Rconfig::set_report_tau_or_i(f->frame.data[0]);
    return p.reply_state(f, 1);
}

// Codes 35 (TCP offset) and 73 (world offset): x, y, z mm, roll, pitch, yaw rad.
ReplyResult offset_set(Rybus_proc& p, rybus_t* f, task_t*)
{
    double v[6];
    f->frame.get_fp32s(v, 6, 0);
    for (int i = 0; i < 3; ++i) {
        if (!within(v[i], kOffsetXyzMax)) {
            log_printf("set_tcp_offset xyz param error!\r\n");
            return p.reply_refused(f);
        }
    }
    for (int i = 3; i < 6; ++i) {
        if (!within(v[i], kOffsetRpyMax)) {
            log_printf("set_tcp_offset rpy param error!\r\n");
            return p.reply_refused(f);
        }
    }
    stop_for_setting();
    const ConfigResult result = f->frame.function == 35 ? Rconfig::set_tcp_offset(v) : Rconfig::set_world_offset(v);
    Robotics::update_params();
    return reply_setter(p, f, result);
}

// Codes 37 (collision) and 38 (teach) sensitivity.
ReplyResult sensitivity_set(Rybus_proc& p, rybus_t* f, task_t*)
{
    stop_for_setting();
    if (f->frame.function == 37)
        Rconfig::set_collis_sens(f->frame.data[0]);
    else
        Rconfig::set_teach_sens(f->frame.data[0]);
    Robotics::update_params();
    return p.reply_state(f, 1);
}

ReplyResult conf_clean(Rybus_proc& p, rybus_t* f, task_t*)
{
    return p.reply_state(f, Rconfig::clean_file() == ConfigResult::kOk);
}

ReplyResult conf_save(Rybus_proc& p, rybus_t* f, task_t*)
{
    return p.reply_state(f, Rconfig::write_to_file() == ConfigResult::kOk);
}

// Codes 47 (mm/s) and 48 (rad/s).
ReplyResult reduced_speed_set(Rybus_proc& p, rybus_t* f, task_t*)
{
    double v = 0;
    f->frame.get_fp32s(&v, 1, 0);
    const ConfigResult result =
        f->frame.function == 47 ? Rconfig::set_reduced_vel_trs(v) : Rconfig::set_reduced_vel_p2p(v);
    return reply_setter(p, f, result);
}

ReplyResult reduced_on_get(Rybus_proc& p, rybus_t* f, task_t*)
{
    const uint8_t v = static_cast<uint8_t>(Rconfig::get_reduced_on());
    return p.reply_bytes(f, &v, 1);
}

// Codes 50 (reduced mode), 59 (fence), 60 (collision rebound), 66 (approximate
// motion), 77 (self-collision check): one switch byte each.
ReplyResult switch_set(Rybus_proc& p, rybus_t* f, task_t*)
{
    const uint8_t v = f->frame.data[0];
    switch (f->frame.function) {
    case 50: Rconfig::set_reduced_on(v); break;
    case 59: Rconfig::set_fense_on(v); break;
    case 60: Rconfig::set_collision_reb_on(v); break;
    case 66: Rconfig::set_allow_approx_motion(v != 0 ? 1 : 0); break;
    case 77: Rconfig::set_self_collis_check(v); break;
    default: break;
    }
    return p.reply_state(f, 1);
}

ReplyResult gravity_set(Rybus_proc& p, rybus_t* f, task_t*)
{
    double g[3];
    f->frame.get_fp32s(g, 3, 0);
    if (!std::isfinite(g[0]) || !std::isfinite(g[1]) || !std::isfinite(g[2]))
        return p.reply_refused(f);
    vec_normalize(3, g);
    // A vector too short to have a direction normalises to zero: no gravity
    // for the model nor for the sensor's load compensation, so it is refused.
    if (vec_norm(3, g) == 0.0)
        return p.reply_refused(f);
    set_runing(RUN_STOP_CHANGE);
    seam<ComponentTable>().reset(true);
    const ConfigResult result = Rconfig::set_gravity_direction(g);
    Robotics::update_params();
    return reply_setter(p, f, result);
}

ReplyResult fence_limits_set(Rybus_proc& p, rybus_t* f, task_t*)
{
    int32_t lim[6];
    f->frame.get_i32s(lim, 6, 0);
    return reply_setter(p, f, Rconfig::set_xyz_limit(lim));
}

ReplyResult reduced_block_get(Rybus_proc&, rybus_t* f, task_t*)
{
    uint8_t block[128];
    uint32_t n = 0;
    Rconfig::pack_reduced_state(block, &n);
    reply_begin(f, 1);
    f->frame.put_bytes(block, static_cast<int>(n));
    return intf_reply(f);
}

ReplyResult reduced_joint_range_set(Rybus_proc& p, rybus_t* f, task_t*)
{
    double pairs[2 * kReducedRangeJoints];
    f->frame.get_fp32s(pairs, 2 * kReducedRangeJoints, 0);
    double lower[kReducedRangeJoints], upper[kReducedRangeJoints];
    for (int j = 0; j < kReducedRangeJoints; ++j) {
        lower[j] = pairs[2 * j];
        upper[j] = pairs[2 * j + 1];
    }
    return reply_setter(p, f, Rconfig::set_reduced_joint_range(lower, upper));
}

// A DH change is refused while a planned motion runs (run state 1 in position
// mode). The model swaps its kinematics whole (a rebuilt object is published
// in one step), so a change at rest, or in run state 2 that the motor loop
// leaves behind after a move, is taken.
bool planned_motion_running() { return get_runing() == RUN_MOVING && get_runing_mode() == MODE_POSITION; }

ReplyResult dh_set(Rybus_proc& p, rybus_t* f, task_t*)
{
    double v[kDhValues];
    f->frame.get_fp32s(v, kDhValues, 0);
    const uint8_t mode = f->frame.data[kDhModeOffset];
    if (planned_motion_running()) {
        log_printf("Robot in Position motion, forbidden to set dh params\n");
        return p.reply_state(f, 0);
    }
    const bool builtin = mode == kDhModeDefault || mode == kDhModeDefaultRemove;
    if (!builtin && !dh_values_valid(v))
        return p.reply_refused(f);
    return p.reply_state(f, Robotics::set_dh_params(v, mode) == 0);
}

// Code 78: n = (len - 2) / 4 parameters (mm), then the tool type.
ReplyResult collision_tool_set(Rybus_proc& p, rybus_t* f, task_t*)
{
    if (f->frame.len < 2)
        return p.reply_refused(f);
    const int n = (f->frame.len - 2) / 4;
    if (n > kToolParamsMax)
        return p.reply_refused(f);
    double params[kToolParamsMax] = {};
    if (n > 0)
        f->frame.get_fp32s(params, n, 0);
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(params[i]))
            return p.reply_refused(f);
    const int type = f->frame.data[4 * n];
    collision_set_tool(type, static_cast<uint8_t>(Rconfig::get_compat_flag()), n, params);
    (void)Rconfig::set_collis_tool(type, n, params);  // n and the values were checked above
    return p.reply_state(f, 1);
}

// ---- Common parameters by sub-code (codes 232, 233) ----

enum CommonParam : int {
    CP_LINEAR_SPD_FACTOR = 1,
    CP_CMD_HISTORY = 2,
    CP_FDB_HISTORY = 3,
    CP_TOOL_MODBUS_TIMEOUT = 4,
    CP_TOOL_AGENT_TIMEOUT = 5,
    CP_IMP_THRESHOLD = 6,
    CP_KELO7_REDUNDANCY = 7,
    CP_FT_COLLIS_CHECK = 11,
    CP_FT_COLLIS_THRESHOLD = 12,
    CP_FT_COLLIS_REB_ON = 13,
    CP_FT_COLLIS_REB_DISTANCE = 14,
    CP_EXT_DEVICE_MONITOR = 15,
    CP_TGPIO_MONITOR = 16,
    CP_BOX_MODBUS_TIMEOUT = 24,
    CP_BOX_AGENT_TIMEOUT = 25,
    CP_RTU_SERVER = 26,
};

// Value bytes code 232 needs after its sub-code; 0 for a sub-code it does not set.
int common_value_bytes(int sub)
{
    switch (sub) {
    case CP_LINEAR_SPD_FACTOR:
    case CP_CMD_HISTORY:
    case CP_FDB_HISTORY:
    case CP_TOOL_MODBUS_TIMEOUT:
    case CP_TOOL_AGENT_TIMEOUT:
    case CP_FT_COLLIS_CHECK:
    case CP_FT_COLLIS_REB_ON:
    case CP_BOX_MODBUS_TIMEOUT:
    case CP_BOX_AGENT_TIMEOUT:
    case CP_RTU_SERVER: return 4;
    case CP_EXT_DEVICE_MONITOR:
    case CP_TGPIO_MONITOR: return 8;
    case CP_IMP_THRESHOLD:
    case CP_FT_COLLIS_THRESHOLD:
    case CP_FT_COLLIS_REB_DISTANCE: return 24;
    default: return 0;
    }
}

// Milliseconds from the wire to microseconds, saturated to int (the tool bus
// clamps the time-out to its own range after that).
int ms_to_us(int32_t ms)
{
    const int64_t us = static_cast<int64_t>(ms) * kUsPerMs;
    if (us > INT32_MAX)
        return INT32_MAX;
    if (us < INT32_MIN)
        return INT32_MIN;
    return static_cast<int>(us);
}

// Applies one common parameter: kRefused when its setter refused the value,
// or for a sub-code nobody sets (common_set answers those first).
ConfigResult common_set_value(DriveOps& c, int sub, const txbus_t& b)
{
    int32_t iv[2] = {};
    double fv[6] = {};
    b.get_i32s(iv, common_value_bytes(sub) >= 8 ? 2 : 1, 1);
    if (common_value_bytes(sub) == 24)
        b.get_fp32s(fv, 6, 1);
    else
        b.get_fp32s(fv, 1, 1);
    switch (sub) {
    case CP_LINEAR_SPD_FACTOR: return Rconfig::set_linear_spd_limit_factor(fv[0]);
    case CP_CMD_HISTORY: Rconfig::set_cmd_mat_history_num(iv[0]); return ConfigResult::kOk;
    case CP_FDB_HISTORY: Rconfig::set_fdb_mat_history_num(iv[0]); return ConfigResult::kOk;
    case CP_TOOL_MODBUS_TIMEOUT: c.set_pass_timeout(false, ms_to_us(iv[0]), kToolBoard); return ConfigResult::kOk;
    case CP_TOOL_AGENT_TIMEOUT: c.set_pass_timeout(true, ms_to_us(iv[0]), kToolBoard); return ConfigResult::kOk;
    case CP_IMP_THRESHOLD: return Rconfig::set_imp_ctrl_threshold(fv);
    case CP_FT_COLLIS_CHECK: Rconfig::set_ft_collis_check(iv[0] != 0 ? 1 : 0); return ConfigResult::kOk;
    case CP_FT_COLLIS_THRESHOLD: return Rconfig::set_ft_collis_threshold(fv);
    case CP_FT_COLLIS_REB_ON: Rconfig::set_ft_collis_reb_on(iv[0] != 0 ? 1 : 0); return ConfigResult::kOk;
    case CP_FT_COLLIS_REB_DISTANCE: return Rconfig::set_ft_collis_reb_distance(fv);
    case CP_EXT_DEVICE_MONITOR:
        Rconfig::set_external_device_monitor_type(iv[0]);
        Rconfig::set_external_device_monitor_freq(iv[1]);
        return ConfigResult::kOk;
    case CP_TGPIO_MONITOR:
        Rconfig::set_tgpio_monitor_type(iv[0]);
        Rconfig::set_tgpio_monitor_freq(iv[1]);
        return ConfigResult::kOk;
    case CP_BOX_MODBUS_TIMEOUT: c.set_pass_timeout(false, ms_to_us(iv[0]), kControlBoxPort); return ConfigResult::kOk;
    case CP_BOX_AGENT_TIMEOUT: c.set_pass_timeout(true, ms_to_us(iv[0]), kControlBoxPort); return ConfigResult::kOk;
    case CP_RTU_SERVER:
        Rconfig::set_modbus_rtu_server_id(b.data[1]);
        Rconfig::set_modbus_rtu_server_baud_code(b.data[2]);
        Rconfig::set_modbus_rtu_server_stop_bit(b.data[3]);
        Rconfig::set_modbus_rtu_server_parity_code(b.data[4]);
        return ConfigResult::kOk;
    default: return ConfigResult::kRefused;
    }
}

ReplyResult common_set(Rybus_proc& p, rybus_t* f, task_t*)
{
    if (!frame_has(f, 0, 1))
        return p.reply_refused(f);
    const int sub = f->frame.data[0];
    const int need = common_value_bytes(sub);
    if (need == 0)
        return p.reply_state(f, 0);  // a sub-code nobody sets: failure, nothing changed
    if (!frame_has(f, 1, need))
        return p.reply_refused(f);
    return p.reply_state(f, common_set_value(p.drives(), sub, f->frame) == ConfigResult::kOk);
}

ReplyResult common_get(Rybus_proc&, rybus_t* f, task_t*)
{
    const int sub = f->frame.data[0];
    int32_t iv[2] = {};
    double fv[14] = {};
    int ni = 0, nf = 0;
    switch (sub) {
    case CP_LINEAR_SPD_FACTOR: fv[0] = Rconfig::get_linear_spd_limit_factor(), nf = 1; break;
    case CP_CMD_HISTORY: iv[0] = Rconfig::get_cmd_mat_history_num(), ni = 1; break;
    case CP_FDB_HISTORY: iv[0] = Rconfig::get_fdb_mat_history_num(), ni = 1; break;
    case CP_TOOL_MODBUS_TIMEOUT: iv[0] = Rconfig::get_tgpio_modbus_timeout() / kUsPerMs, ni = 1; break;
    case CP_TOOL_AGENT_TIMEOUT: iv[0] = Rconfig::get_tgpio_agent_com_timeout() / kUsPerMs, ni = 1; break;
    case CP_IMP_THRESHOLD: Rconfig::get_imp_ctrl_threshold(fv), nf = 6; break;
    case CP_KELO7_REDUNDANCY: Rconfig::get_kelo7_ik_redundancy(fv, fv + 7), nf = 14; break;
    case CP_FT_COLLIS_CHECK: iv[0] = Rconfig::get_ft_collis_check(), ni = 1; break;
    case CP_FT_COLLIS_THRESHOLD: Rconfig::get_ft_collis_threshold(fv), nf = 6; break;
    case CP_FT_COLLIS_REB_ON: iv[0] = Rconfig::get_ft_collis_reb_on(), ni = 1; break;
    case CP_FT_COLLIS_REB_DISTANCE: Rconfig::get_ft_collis_reb_distance(fv), nf = 6; break;
    case CP_EXT_DEVICE_MONITOR:
        iv[0] = Rconfig::get_external_device_monitor_type();
        iv[1] = Rconfig::get_external_device_monitor_freq();
        ni = 2;
        break;
    case CP_TGPIO_MONITOR:
        iv[0] = Rconfig::get_tgpio_monitor_type();
        iv[1] = Rconfig::get_tgpio_monitor_freq();
        ni = 2;
        break;
    case CP_BOX_MODBUS_TIMEOUT: iv[0] = Rconfig::get_controlbox_modbus_timeout() / kUsPerMs, ni = 1; break;
    case CP_BOX_AGENT_TIMEOUT: iv[0] = Rconfig::get_controlbox_agent_com_timeout() / kUsPerMs, ni = 1; break;
    case CP_RTU_SERVER: {
        const uint8_t rtu[4] = {Rconfig::get_modbus_rtu_server_id(), Rconfig::get_modbus_rtu_server_baud_code(),
                                Rconfig::get_modbus_rtu_server_stop_bit(), Rconfig::get_modbus_rtu_server_parity_code()};
        reply_begin(f, 1);
        f->frame.put_bytes(rtu, 4);
        return intf_reply(f);
    }
    default:
        reply_begin(f, 0);
        f->frame.put_i32s(iv, 1);
        return intf_reply(f);
    }
    reply_begin(f, 1);
    f->frame.put_i32s(iv, ni);
    f->frame.put_fp32s(fv, nf);
    return intf_reply(f);
}

}  // namespace

void rybus_register_settings_handlers()
{
    rybus_register_builtin(5, report_tau_or_i_get);
    rybus_register_builtin(70, report_tau_or_i_set);
    rybus_register_builtin(35, offset_set);
    rybus_register_builtin(73, offset_set);
    rybus_register_builtin(37, sensitivity_set);
    rybus_register_builtin(38, sensitivity_set);
    rybus_register_builtin(39, conf_clean);
    rybus_register_builtin(40, conf_save);
    rybus_register_builtin(47, reduced_speed_set);
    rybus_register_builtin(48, reduced_speed_set);
    rybus_register_builtin(49, reduced_on_get);
    for (int code : {50, 59, 60, 66, 77})
        rybus_register_builtin(code, switch_set);
    rybus_register_builtin(51, gravity_set);
    rybus_register_builtin(52, fence_limits_set);
    rybus_register_builtin(53, reduced_block_get);
    rybus_register_builtin(58, reduced_joint_range_set);
    rybus_register_builtin(68, dh_set);
    rybus_register_builtin(78, collision_tool_set);
    rybus_register_builtin(232, common_set);
    rybus_register_builtin(233, common_get);
}
