// The control-box IO process's configurable channels: what the inputs do by
// their function codes, what drives the outputs, the commanded output and
// analog levels, and the status block that reports them.
#include <cstdint>

#include "debug/log_write_buf.h"
#include "motor/cgpio_internal.h"
#include "motor/cgpio_proc.h"
#include "motor/rservo3_cmd.h"
#include "runtime/packers.h"
#include "runtime/scoped_lock.h"
#include "ry_config/ry_config.h"
#include "ry_state/offline_tasks.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"

using namespace cgpio_internal;

namespace {

// Inputs are active-low: a clear bit means active, so 0xFFFE has input 0 active and the other
// fifteen idle. This is why the stored input words start as 0xFFFF.
bool input_active(uint32_t word, int n) { return ((word >> n) & 1u) == 0; }

int32_t clamp_analog(int32_t raw) { return raw < 0 ? 0 : (raw > kCgpioAnalogMax ? kCgpioAnalogMax : raw); }

}  // namespace

// Compares the word of this poll with that of the last pass to find edges. Stop, protective-stop
// reset, offline task and enable-all act on the level, so they are tried again on every poll while
// the input is held; teach and reduced mode act on edges only. It runs on the IO thread, from
// cycle(), which calls it only with valid inputs and no standing bus error.
void CgpioProc::process_digit_auxinput()
{
    const uint32_t now = aux_inputs_.load();
    const uint32_t prev = prev_inputs_;
    int pstop_reset = 0;
    const bool in_estop = estop_.load() != 0;
    for (int i = 0; i < channels_; ++i) {
        const int code = in_funcs_[i].load();
        const bool active = input_active(now, i);
        const bool became_active = active && !input_active(prev, i);
        const bool became_inactive = !active && input_active(prev, i);
        switch (code) {
        case CGPIO_IN_NONE:
        case 255:
            break;
        case CGPIO_IN_STOP:
            if (active) {
                set_runing(RUN_STOPPED);
                log_printf("CgpioProc::process_digit_auxinput : External STOP signal!\n");
            }
            break;
        case CGPIO_IN_PSTOP_RESET:
            // Set whether or not the input is active: it records that some input has this
            // function, not that a reset is asked for.
            pstop_reset = 1;
            // The latch, the paused state and released protective-stop inputs are all required, so
            // a held reset input cannot resume motion while either protective stop is still
            // active.
            if (active && pstop_latched_.load() == 1 && get_runing() == RUN_PAUSED &&
                (fixed_inputs_.load() & CGPIO_FIX_PSTOP_MASK) == 0) {
                set_runing(RUN_READY);
                pstop_latched_.store(0);
                stderr_printf("Protective STOP Reset!!! \n");
            }
            break;
        case CGPIO_IN_OFFLINE_TASK:
            // The input index travels above the low four bits of the action: input 3 posts 5 + 16
            // * 3 = 53, from which 53 % 16 gives the action and 53 / 16 the input. New action
            // kinds must therefore stay below 16.
            if (active && offline_running_.load() == 0 && !in_estop && seam<OfflineTasks>().is_finished() == 1)
                post_action(ACT_OFFLINE_TASK + 16 * i);
            break;
        case CGPIO_IN_TEACH:
            if (in_estop)
                break;
            // An edge is needed here, as a held switch would otherwise ask for teach mode again on
            // each poll. The release acts only if teach mode is really on.
            if (became_active && get_runing_mode() != MODE_TEACH && get_runing() != RUN_MOVING &&
                offline_running_.load() == 0)
                post_action(ACT_TEACH_ON);
            else if (became_inactive && get_runing_mode() == MODE_TEACH)
                post_action(ACT_TEACH_OFF);
            break;
        case CGPIO_IN_REDUCED:
            if (became_active)
                Rconfig::set_reduced_on(1);
            else if (became_inactive)
                Rconfig::set_reduced_on(0);
            break;
        case CGPIO_IN_ENABLE_ALL:
            // Nothing while the last one still runs, nor while the emergency stop holds the power off.
            if (active && !in_estop)
                post_action(ACT_ENABLE_ALL);
            break;
        default:
            // Said once for each code an input is given, not on every poll.
            if (unsupported_told_[i] != code) {
                stderr_printf("for digit_auxinput index [%d]: Code %d Not supported!\n", i, code);
                unsupported_told_[i] = code;
            }
            break;
        }
        // A defined code clears the memory, so going back to the same undefined code later is
        // reported again.
        if (ControlBoxIo::input_func_defined(code))
            unsupported_told_[i] = 0;
    }
    pstop_reset_configured_ = pstop_reset;
    // Updated only at the end of a full pass. When cycles are skipped after a bus failure the old
    // word stays, and a change that lasts beyond the gap still shows up as an edge.
    prev_inputs_ = now;
}

// Brings both register images up to date with the robot state, on every enabled cycle and even
// when the inputs could not be read. Each image holds the mask in bits 8-15 and the levels in bits
// 0-7: output 10 is bit 2 of out_word2_, with mask 0x0400 and level 0x04.
void CgpioProc::process_digit_auxoutput()
{
    const uint32_t fix = fixed_inputs_.load();
    for (int i = 0; i < channels_; ++i) {
        int32_t& word = i < 8 ? out_word1_ : out_word2_;
        const int bit = i < 8 ? i : i - 8;
        const int32_t mask = 1 << (bit + 8), level = 1 << bit;
        bool on = false;
        switch (out_funcs_[i].load()) {
        // The continue belongs to the for loop, so it passes over the level assignment below; only
        // the mask is renewed.
        case CGPIO_OUT_COMMAND: word |= mask; continue;  // the level stays as commanded
        case CGPIO_OUT_STOPPED: on = get_runing() == RUN_STOPPED; break;
        case CGPIO_OUT_MOVING: on = get_runing() == RUN_MOVING; break;
        case CGPIO_OUT_ERROR: on = get_err() != 0; break;
        case CGPIO_OUT_WARNING: on = get_war() != 0; break;
        case CGPIO_OUT_COLLISION: on = get_err() == ERR_COLLISION; break;
        case CGPIO_OUT_TEACH: on = get_runing_mode() == MODE_TEACH; break;
        case CGPIO_OUT_OFFLINE_TASK: on = offline_running_.load() != 0; break;
        case CGPIO_OUT_REDUCED: on = Rconfig::get_reduced_on() != 0; break;
        case CGPIO_OUT_ENABLED: on = is_all_enabled(); break;
        // Looks at bits 0 and 1 only, while CGPIO_FIX_ESTOP_MASK also covers bit 2.
        case CGPIO_OUT_ESTOP: on = (fix & 0x3u) != 0; break;
        default: continue;  // other codes leave the output alone
        }
        word |= mask;
        word = on ? (word | level) : (word & ~level);
    }
}

// Changes only the images; the board gets them with the next output write of cycle(). The words
// are copied so that the log call runs after lock_ is released, since the IO thread takes that
// lock in every cycle.
void CgpioProc::set_digit_auxoutput(uint32_t word)
{
    int32_t w1, w2;
    {
        ScopedLock l(lock_);
        apply_digit_auxoutput(word);
        w1 = out_word1_;
        w2 = out_word2_;
    }
    log_printf("set_digit_auxoutput:0x%x, 0x%x, 0x%x\n", word, w1, w2);
}

// Each 16-bit half of the word is laid out like its register: levels in the low byte, mask in the
// high byte. 0x0101 switches output 0 on, 0x0100 switches it off, and 0x02020000 switches output 9
// on. Outputs without a mask bit, or with a function other than CGPIO_OUT_COMMAND, keep their
// level.
void CgpioProc::apply_digit_auxoutput(uint32_t word)
{
    for (int half = 0; half < 2; ++half) {
        const uint32_t h = (word >> (16 * half)) & 0xFFFFu;
        int32_t& out = half == 0 ? out_word1_ : out_word2_;
        for (int b = 0; b < 8; ++b) {
            const int idx = 8 * half + b;
            // Outputs past the board's channels are never driven.
            if (((h >> (b + 8)) & 1u) == 0 || idx >= channels_ || out_funcs_[idx].load() != CGPIO_OUT_COMMAND)
                continue;
            out |= 1 << (b + 8);
            out = ((h >> b) & 1u) != 0 ? (out | (1 << b)) : (out & ~(1 << b));
        }
    }
}

// The IO thread picks the new code up in its next pass, without a restart. An index outside 0-15
// is ignored and nothing is saved.
void CgpioProc::set_auxin_func(int index, int code)
{
    if (index < 0 || index >= kCgpioChannels)
        return;
    // An undefined code is stored and reported as given; the input then does nothing.
    in_funcs_[index].store(code == 255 ? 0 : code);
    save_funcs();
}

void CgpioProc::set_auxout_func(int index, int code)
{
    if (index < 0 || index >= kCgpioChannels)
        return;
    out_funcs_[index].store(code == 255 ? 0 : code);
    save_funcs();
}

// Writes both tables in full, all 16 entries even on an 8-channel box, so both must be filled
// before the first call, as the constructor does.
void CgpioProc::save_funcs()
{
    int32_t in[16], out[16];
    for (int i = 0; i < kCgpioChannels; ++i) {
        in[i] = in_funcs_[i].load();
        out[i] = out_funcs_[i].load();
    }
    Rconfig::set_aux_io_config(in, out);
}

// Drops the mask bytes and joins the levels: images 0x0301 and 0x0202 give 0x0201.
uint32_t CgpioProc::output_levels()
{
    ScopedLock l(lock_);
    return (static_cast<uint32_t>(out_word1_) & 0xFFu) | ((static_cast<uint32_t>(out_word2_) & 0xFFu) << 8);
}

int CgpioProc::output_level(int n)
{
    if (n < 0 || n >= kCgpioChannels)
        return 0;
    return static_cast<int>((output_levels() >> n) & 1u);
}

// Touches only the level bit and does not check the function: on an output that follows a robot
// state, the next process_digit_auxoutput() overwrites it.
void CgpioProc::set_output_level(int n, int on)
{
    if (n < 0 || n >= kCgpioChannels)
        return;
    ScopedLock l(lock_);
    int32_t& word = n < 8 ? out_word1_ : out_word2_;
    const int32_t level = 1 << (n < 8 ? n : n - 8);
    word = on != 0 ? (word | level) : (word & ~level);
}

// Clears the mask bytes too. process_digit_auxoutput() sets them again for outputs with a defined
// function before cycle() copies the words for writing.
void CgpioProc::set_output_levels(uint32_t value)
{
    ScopedLock l(lock_);
    out_word1_ = static_cast<int32_t>(value & 0xFFu);
    out_word2_ = static_cast<int32_t>((value >> 8) & 0xFFu);
}

// A value of 2 selects the second output; any other selects the first.
void CgpioProc::set_analog_output(int which, int32_t raw)
{
    // Values from registers and commands may exceed the converter's 12 bits.
    analog_out_[which == 2 ? 1 : 0].store(clamp_analog(raw));
}

// Appends at buf + *len and moves *len on, so the caller must leave room for the whole block.
// Words are big-endian.
void CgpioProc::pack_status(uint8_t* buf, uint32_t* len)
{
    uint8_t* p = buf + *len;
    int result = 0, code = 0;
    bus_->get_codes(kCgpioBusId, &result, &code);
    p[0] = static_cast<uint8_t>(result);
    p[1] = static_cast<uint8_t>(code);
    put_u16_be(fixed_inputs_.load(), p + 2);
    put_u16_be(aux_inputs_.load(), p + 4);
    put_u16_be(0, p + 6);
    put_u16_be(output_levels(), p + 8);
    put_u16_be(static_cast<uint32_t>(analog_in_[0].load()), p + 10);
    put_u16_be(static_cast<uint32_t>(analog_in_[1].load()), p + 12);
    put_u16_be(static_cast<uint32_t>(analog_out_[0].load()), p + 14);
    put_u16_be(static_cast<uint32_t>(analog_out_[1].load()), p + 16);
    // The tables are interleaved by halves: inputs 0-7, outputs 0-7, inputs 8-15, outputs 8-15,
    // filling bytes 18 to 49. Each code is cut to its low byte.
    for (int i = 0; i < 8; ++i) {
        p[18 + i] = static_cast<uint8_t>(in_funcs_[i].load());
        p[26 + i] = static_cast<uint8_t>(out_funcs_[i].load());
        p[34 + i] = static_cast<uint8_t>(in_funcs_[8 + i].load());
        p[42 + i] = static_cast<uint8_t>(out_funcs_[8 + i].load());
    }
    *len += ControlBoxIo::kStatusBytes;
}
