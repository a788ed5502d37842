// IO commands of the control box: its configurable digital inputs and
// outputs, analog inputs and outputs, the functions of the configurable IO,
// the status block and the output resets on a stop. Outputs are set at once
// or queued to be set when the motion reaches them; the delayed and
// position-triggered outputs live with the in-plan commands.
#include <cstdint>

#include "debug/log_write_buf.h"
#include "interface/intf_reply.h"
#include "records/task_t.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"
#include "rybus/rybus_fun.h"
#include "rybus/rybus_fun_families.h"
#include "rybus/rybus_inplan_kinds.h"
#include "rybus/rybus_proc.h"

namespace {

constexpr int kConfigurableIo = 16;  // configurable inputs and outputs 0..15

ControlBoxIo& box() { return seam<ControlBoxIo>(); }

ReplyResult inputs_get(Rybus_proc& p, rybus_t* f, task_t*) { return p.reply_u16(f, box().get_digit_auxinput()); }

// Codes 132 and 133: raw analog inputs 1 and 2.
ReplyResult analog_input_get(Rybus_proc& p, rybus_t* f, task_t*)
{
    return p.reply_u16(f, f->frame.function == 132 ? box().get_analog_input1() : box().get_analog_input2());
}

ReplyResult status_get(Rybus_proc&, rybus_t* f, task_t*)
{
    uint8_t block[ControlBoxIo::kStatusBytes];
    uint32_t n = 0;
    box().pack_status(block, &n);
    reply_begin(f, 1);
    f->frame.put_bytes(block, static_cast<int>(n));
    return intf_reply(f);
}

// Code 134: the masked output words (outputs 0-7, then 8-15) and whether they
// wait for the motion, by the request's length.
ReplyResult outputs_set(Rybus_proc& p, rybus_t* f, task_t* t)
{
    const uint8_t* d = f->frame.data;
    uint32_t word = 0;
    bool queued = true;
    switch (f->frame.len) {
    case 3: word = read_u16_be(d); break;
    case 4: word = read_u16_be(d), queued = d[2] != 0; break;
    case 5: word = read_u16_be(d) | (static_cast<uint32_t>(read_u16_be(d + 2)) << 16); break;
    case 6:
        word = read_u16_be(d) | (static_cast<uint32_t>(read_u16_be(d + 2)) << 16);
        queued = d[4] != 0;
        break;
    default:
        // An empty mask changes no output: the queued record is harmless.
        log_printf("[Error: CGPIO_SET_DIGIT] Number of param incorrect! Undefined Behavior!\n");
        break;
    }
    if (get_simulation() == 0) {
        if (queued) {
            t->io_kind = IO_CGPIO_DIGITAL;
            t->tmp_a = static_cast<int32_t>(word);
            t->cm = KIND_IO_NOW;
            (void)p.push_task(f, t, false);  // a full queue warns by itself; the reply goes anyway
        } else {
            box().set_digit_auxoutput(word);
        }
    }
    return p.reply_state(f, 1);
}

// Codes 135 and 136: raw analog outputs 1 and 2.
ReplyResult analog_output_set(Rybus_proc& p, rybus_t* f, task_t* t)
{
    const int32_t value = read_u16_be(f->frame.data);
    const bool queued = !(f->frame.len == 4 && f->frame.data[2] == 0);
    const bool first = f->frame.function == 135;
    if (get_simulation() == 0) {
        if (queued) {
            t->io_kind = first ? IO_CGPIO_ANALOG1 : IO_CGPIO_ANALOG2;
            t->tmp_a = value;
            t->cm = KIND_IO_NOW;
            (void)p.push_task(f, t, false);  // a full queue warns by itself; the reply goes anyway
        } else if (first) {
            box().set_analog_output1(value);
        } else {
            box().set_analog_output2(value);
        }
    }
    return p.reply_state(f, 1);
}

// Codes 137 (input) and 138 (output): number, function code.
ReplyResult io_function_set(Rybus_proc& p, rybus_t* f, task_t*)
{
    const int index = f->frame.data[0];
    const int code = f->frame.data[1];
    if (index >= kConfigurableIo)
        return p.reply_refused(f);
    if (f->frame.function == 137)
        box().set_auxin_func(index, code);
    else
        box().set_auxout_func(index, code);
    return p.reply_state(f, 1);
}

// Code 146: selector (0 control box, 1 tool), flag.
ReplyResult reset_on_stop_set(Rybus_proc& p, rybus_t* f, task_t*)
{
    const int flag = f->frame.data[1];
    if (f->frame.data[0] == 0)
        Rconfig::set_stop_cio_reset(flag);
    else if (f->frame.data[0] == 1)
        Rconfig::set_stop_tio_reset(flag);
    return p.reply_cmdnum(f, -1);
}

}  // namespace

void rybus_register_io_handlers()
{
    rybus_register_builtin(131, inputs_get);
    rybus_register_builtin(132, analog_input_get);
    rybus_register_builtin(133, analog_input_get);
    rybus_register_builtin(134, outputs_set);
    rybus_register_builtin(135, analog_output_set);
    rybus_register_builtin(136, analog_output_set);
    rybus_register_builtin(137, io_function_set);
    rybus_register_builtin(138, io_function_set);
    rybus_register_builtin(139, status_get);
    rybus_register_builtin(146, reset_on_stop_set);
}
