// Commands executed in order with the queued motion: outputs after a delay or
// when the TCP passes a position, the user counter, the payload. Each becomes a
// task the step process executes when the motion reaches it.
#include <cstdio>

#include "debug/log_write_buf.h"
#include "model/robotics.h"
#include "records/task_t.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "rybus/rybus_fun.h"
#include "rybus/rybus_fun_families.h"
#include "rybus/rybus_inplan_kinds.h"
#include "rybus/rybus_proc.h"
#include "rybus/rybus_setting_paths.h"

namespace {

// Codes 142 (control box) and 143 (tool): index, level, delay in s.
ReplyResult io_delayed(Rybus_proc& p, rybus_t* f, task_t* t)
{
    if (!get_simulation()) {
        t->io_kind = f->frame.function == 142 ? IO_CGPIO_DIGITAL : IO_TOOL_DIGITAL;
        t->io_index = f->frame.data[0];
        t->io_level = f->frame.data[1];
        f->frame.get_fp32s(&t->time, 1, 2);
        t->cm = KIND_IO_DELAYED;
        (void)p.push_task(f, t, false);  // a full queue warns by itself; the reply goes anyway
    }
    return p.reply_state(f, 1);
}

// Codes 144 (control box), 145 (tool): index, level, x, y, z, tolerance;
// 147 (analog): selector, raw value, x, y, z, tolerance.
ReplyResult io_at_position(Rybus_proc& p, rybus_t* f, task_t* t)
{
    const uint8_t* d = f->frame.data;
    // Analog outputs 1 and 2 only: any other selector would leave an event that
    // drives digital output 0 low.
    if (f->frame.function == 147 && d[0] > 1)
        return p.reply_refused(f);
    if (!get_simulation()) {
        int at = 2;
        if (f->frame.function == 147) {
            t->io_kind = d[0] == 0 ? IO_CGPIO_ANALOG1 : IO_CGPIO_ANALOG2;
            t->io_value = read_u16_be(d + 1);
            at = 3;
        } else {
            t->io_kind = f->frame.function == 144 ? IO_CGPIO_DIGITAL : IO_TOOL_DIGITAL;
            t->io_index = d[0];
            t->io_level = d[1];
        }
        f->frame.get_fp32s(t->param, 4, at);
        t->cm = KIND_IO_AT_POSITION;
        (void)p.push_task(f, t, false);  // a full queue warns by itself; the reply goes anyway
    }
    return p.reply_state(f, 1);
}

// Codes 74 (reset) and 75 (plus one).
ReplyResult counter(Rybus_proc& p, rybus_t* f, task_t* t)
{
    t->cm = f->frame.function == 74 ? KIND_COUNTER_RESET : KIND_COUNTER_PLUS;
    (void)p.push_task(f, t, false);  // a full queue warns by itself; the reply goes anyway
    return p.reply_cmdnum(f, -1);
}

// Code 36: mass (kg) and centre of mass x, y, z (mm).
ReplyResult set_payload(Rybus_proc& p, rybus_t* f, task_t* t)
{
    double v[4] = {};
    f->frame.get_fp32s(v, 4, 0);
    if (!payload_in_range(v[0], v + 1)) {
        set_war(WAR_BAD_PARAM);
        return p.reply_state(f, 0);
    }
    if (!Rconfig::payload_valid()) {
        // The file's payload was not valid, so the arm has been refused every
        // start and holds nothing queued; a queued payload would be flushed
        // with the stopped queue. It takes effect now.
        (void)Rconfig::set_load(v[0], v + 1);  // in range: checked above
        Robotics::update_params();
        return p.reply_state(f, 1);
    }
    for (int i = 0; i < 4; ++i)
        t->param[i] = v[i];
    t->cm = KIND_PAYLOAD;
    (void)p.push_task(f, t, false);  // a full queue warns by itself; the reply goes anyway
    return p.reply_state(f, 1);
}

}  // namespace

void rybus_register_inplan_handlers()
{
    rybus_register_builtin(142, io_delayed);
    rybus_register_builtin(143, io_delayed);
    for (int code : {144, 145, 147})
        rybus_register_builtin(code, io_at_position);
    rybus_register_builtin(74, counter);
    rybus_register_builtin(75, counter);
    rybus_register_builtin(36, set_payload);
}
