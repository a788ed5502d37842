// Force/torque commands: read the sensor, start and stop its stream, zero it,
// set its zero offsets and load, choose the application (none, impedance,
// force control), set the impedance and force-control parameters and report
// the whole configuration.
#include <cmath>
#include <cstring>

#include "debug/log_write_buf.h"
#include "interface/intf_reply.h"
#include "motor/ft_control.h"
#include "ry_config/ry_config.h"
#include "ry_state/ft_sensor.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"
#include "rybus/rybus_fun.h"
#include "rybus/rybus_fun_families.h"
#include "rybus/rybus_proc.h"
#include "ry_state/ry_state.h"

namespace {

constexpr int kRawSelector = 1;             // code 200: raw reading instead of the compensated one
constexpr int kSensorBusErrBase = 10;       // bus error of device id n is 10 + n
constexpr int kConfigBlockBytes = 281;      // code 212's block after the state byte

// The motor process's force/torque unit takes new parameter blocks; without a
// motor process there is none and the command fails. True when it took them.
bool set_imp_blocks(uint8_t frame, const uint8_t sw[6], const double mass[6], const double stiffness[6],
                    const double damping[6])
{
    ForceControl* unit = force_control_in_service();
    return unit != nullptr && unit->set_imp_config(frame, sw, mass, stiffness, damping) == 0;
}

bool finite_all(const double* v, int n)
{
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

// Parameters from the wire: a NaN or an infinity is refused whole, before
// anything is stored, so a bad frame never reaches a control law.
bool refuse_non_finite(const double* v, int n)
{
    if (finite_all(v, n))
        return false;
    set_war(WAR_BAD_PARAM);
    return true;
}

// Frame byte and six switch bytes at offset 0.
void get_frame_switches(const rybus_t* f, uint8_t* frame, uint8_t sw[6])
{
    *frame = f->frame.data[0];
    std::memcpy(sw, f->frame.data + 1, 6);
}

ReplyResult ft_read(Rybus_proc& p, rybus_t* f, task_t*)
{
    const bool raw = f->frame.len >= 2 && f->frame.data[0] == kRawSelector;
    double v[6];
    if (raw)
        get_ft_raw_data(v);
    else
        get_ft_ext_data(v);
    return p.reply_fp32s_state(f, 6, v, 1);
}

ReplyResult ft_enable(Rybus_proc& p, rybus_t* f, task_t*)
{
    int on = f->frame.data[0] != 0 ? 1 : 0;
    const int err = get_err();
    // The emergency stop has cut the sensor's supply: an enable is refused while
    // its input is pressed, even when a client cleared its error meanwhile.
    const bool power_off = is_estop_err(-1) || log_estop_value() == 1;
    // A sensor that failed on its bus or in its readings would only fail again.
    const bool device_err = err == Rconfig::get_ft_sen_id() + kSensorBusErrBase || err == ERR_FT_READ;
    bool refused = false;
    if (on != 0 && (device_err || power_off)) {
        log_printf("[WARN: ] CANNOT ENABLE FT_SENSOR WITH DEVICE ERR or POWER OFF!\n");
        // The stream is stopped as asked, but the enable was not done: the reply says so.
        on = 0;
        refused = true;
    }
    set_runing(RUN_STOP_CHANGE);
    const int result = ft_ssr_set_enable(on);
    Rconfig::update_ft_model_limits();
    return p.reply_state(f, result == 0 && !refused);
}

ReplyResult ft_app(Rybus_proc& p, rybus_t* f, task_t*)
{
    set_runing(RUN_STOP_CHANGE);
    const int result = seam<ForceTorqueState>().set_app_state(f->frame.data[0]);
    return p.reply_state(f, result == 0);
}

ReplyResult ft_app_get(Rybus_proc& p, rybus_t* f, task_t*)
{
    const uint8_t app = static_cast<uint8_t>(get_app_state());
    return p.reply_bytes(f, &app, 1);
}

ReplyResult ft_zero(Rybus_proc& p, rybus_t* f, task_t*)
{
    set_runing(RUN_STOP_CHANGE);
    return p.reply_state(f, ft_ssr_set_zero() == 0);
}

ReplyResult ft_load(Rybus_proc& p, rybus_t* f, task_t*)
{
    double v[10];
    f->frame.get_fp32s(v, 10, 0);
    if (refuse_non_finite(v, 10))
        return p.reply_state(f, 0);
    set_runing(RUN_STOP_CHANGE);
    const double mass = v[0];
    const double com_mm[3] = {v[1], v[2], v[3]};
    const double* zero = v + 4;
    (void)Rconfig::set_ft_sen_load(zero, mass, com_mm);  // finite: refuse_non_finite checked it
    const int result = ft_ssr_set_load_offset_mm(zero, com_mm, mass);  // mm on the wire and in the settings
    return p.reply_state(f, result == 0);
}

ReplyResult ft_imp(Rybus_proc& p, rybus_t* f, task_t*)
{
    uint8_t frame, sw[6];
    get_frame_switches(f, &frame, sw);
    double v[18];
    f->frame.get_fp32s(v, 6, 7);
    f->frame.get_fp32s(v + 6, 6, 31);
    f->frame.get_fp32s(v + 12, 6, 55);
    if (refuse_non_finite(v, 18))
        return p.reply_state(f, 0);
    set_runing(RUN_STOP_CHANGE);
    (void)Rconfig::set_imp_params(v, v + 6, v + 12);  // finite; limits applied, values in force written back
    return p.reply_state(f, set_imp_blocks(frame, sw, v, v + 6, v + 12));
}

ReplyResult ft_pid(Rybus_proc& p, rybus_t* f, task_t*)
{
    double v[24];
    f->frame.get_fp32s(v, 24, 0);
    if (refuse_non_finite(v, 24))
        return p.reply_state(f, 0);
    set_runing(RUN_STOP_CHANGE);
    (void)Rconfig::set_force_ctrl_params(v, v + 6, v + 12, v + 18);  // finite; values in force written back
    ForceControl* unit = force_control_in_service();
    const bool taken = unit != nullptr && unit->set_force_ctrl_pid(v, v + 6, v + 12, v + 18) == 0;
    return p.reply_state(f, taken);
}

ReplyResult ft_force(Rybus_proc& p, rybus_t* f, task_t*)
{
    uint8_t frame, sw[6];
    get_frame_switches(f, &frame, sw);
    double v[12];
    f->frame.get_fp32s(v, 12, 7);
    if (refuse_non_finite(v, 12))
        return p.reply_state(f, 0);
    set_runing(RUN_STOP_CHANGE);
    ForceControl* unit = force_control_in_service();
    const bool taken = unit != nullptr && unit->set_force_ctrl_config(frame, sw, v, v + 6) == 0;
    return p.reply_state(f, taken);
}

ReplyResult ft_imp_params(Rybus_proc& p, rybus_t* f, task_t*)
{
    double v[18];
    f->frame.get_fp32s(v, 18, 0);
    if (refuse_non_finite(v, 18))
        return p.reply_state(f, 0);
    set_runing(RUN_STOP_CHANGE);
    return p.reply_state(f, Rconfig::set_imp_params(v, v + 6, v + 12) == ConfigResult::kOk);
}

ReplyResult ft_imp_switches(Rybus_proc& p, rybus_t* f, task_t*)
{
    uint8_t frame, sw[6];
    get_frame_switches(f, &frame, sw);
    set_runing(RUN_STOP_CHANGE);
    double mass[6], stiffness[6], damping[6];
    Rconfig::get_imp_params(mass, stiffness, damping);
    return p.reply_state(f, set_imp_blocks(frame, sw, mass, stiffness, damping));
}

ReplyResult ft_config(Rybus_proc&, rybus_t* f, task_t*)
{
    int type = 0, id = 0, freq = 0;
    double mass = 0, bias = 0, centroid[3], zero[6], kp[6], ki[6], kd[6], vmax[6], imass[6], ik[6], ib[6];
    Rconfig::get_ft_sen_config(&type, &id, &freq, &mass, &bias, centroid, zero, kp, ki, kd, vmax, imass, ik, ib);
    uint8_t imp_frame = 0, imp_sw[6] = {}, fc_frame = 0, fc_sw[6] = {};
    double targets[6] = {}, further[6] = {};
    if (ForceControl* unit = force_control_in_service()) {
        unit->get_imp_config(&imp_frame, imp_sw, nullptr, nullptr, nullptr);
        unit->get_force_ctrl_config(&fc_frame, fc_sw, targets, further, nullptr, nullptr, nullptr, nullptr);
    }

    reply_begin(f, 1);
    txbus_t& b = f->frame;
    const int start = b.len;
    b.put_u8(get_app_state());
    b.put_u8(ft_ssr_is_started());
    b.put_u8(type);
    b.put_u8(id);
    b.put_u16(freq);
    b.put_fp32(mass);
    b.put_fp32(bias);
    b.put_fp32s(centroid, 3);
    b.put_fp32s(zero, 6);
    b.put_u8(imp_frame);
    b.put_bytes(imp_sw, 6);
    b.put_fp32s(imass, 6);
    b.put_fp32s(ik, 6);
    b.put_fp32s(ib, 6);
    b.put_u8(fc_frame);
    b.put_bytes(fc_sw, 6);
    b.put_fp32s(targets, 6);
    b.put_fp32s(further, 6);
    b.put_fp32s(kp, 6);
    b.put_fp32s(ki, 6);
    b.put_fp32s(kd, 6);
    b.put_fp32s(vmax, 6);
    // The listed fields take 280 bytes; clients read a block of 281, so the
    // last byte is reserved and sent as 0.
    while (b.len - start < kConfigBlockBytes)
        b.put_u8(0);
    return intf_reply(f);
}

}  // namespace

void rybus_register_ft_handlers()
{
    rybus_register_builtin(200, ft_read);
    rybus_register_builtin(201, ft_enable);
    rybus_register_builtin(202, ft_app);
    rybus_register_builtin(203, ft_app_get);
    rybus_register_builtin(205, ft_load);
    rybus_register_builtin(206, ft_zero);
    rybus_register_builtin(207, ft_imp);
    rybus_register_builtin(208, ft_pid);
    rybus_register_builtin(209, ft_force);
    rybus_register_builtin(210, ft_imp_params);
    rybus_register_builtin(211, ft_imp_switches);
    rybus_register_builtin(212, ft_config);
}
