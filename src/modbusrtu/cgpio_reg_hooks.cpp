/*
 * Connects Modbus cells to the control box I/O, so that a register or coil access becomes a call
 * on ControlBoxIo. Binding first seeds idle values, then installs the read and write hooks. The
 * hooks look up the seam on every call rather than keeping a reference from bind time. Outputs 0
 * to 15 are reachable both as single coils and as holding register 0, while coils 16 to 31 and
 * holding register 1 keep each other's bits in step through the register store alone.
 */
#include "modbusrtu/cgpio_reg_hooks.h"

#include <cstdint>

#include "modbusrtu/reg_store.h"
#include "ry_state/ry_seams.h"

namespace {
constexpr int kChannels = 16;  // configurable inputs and outputs of the control box

// A getter's "process absent" answer reads as 0, never as a wrapped -99.
uint16_t word_or_zero(int v) { return v == ControlBoxIo::kAbsent ? 0 : static_cast<uint16_t>(v); }

uint16_t output_levels_word()
{
    ControlBoxIo& io = seam<ControlBoxIo>();
    uint16_t w = 0;
    // Only a level of exactly 1 sets a bit, so an absent process contributes 0. Outputs 0 and 3
    // high give 0x0009.
    for (int n = 0; n < kChannels; ++n)
        if (io.get_output_level(n) == 1)
            w = static_cast<uint16_t>(w | (1u << n));
    return w;
}
}  // namespace

void bind_control_box_register_hooks()
{
    // Inputs are active low, so 1 is the idle value. Inputs 0 to 15 fall back on it while the
    // process is absent; 16 to 31 get no read hook here.
    for (int n = 0; n < 2 * kChannels; ++n)
        get_discrete_input_cell(n)->set_value(1);
    get_input_register_cell(1)->set_value(0xFFFF);

    for (int n = 0; n < kChannels; ++n) {
        // Level of configurable input n: 1 inactive, 0 active.
        get_discrete_input_cell(n)->set_read_hook([n](uint8_t cached) -> uint8_t {
            // All inputs arrive as one word: 0xFFFB gives 0 for input 2 and 1 for the others.
            const int in = seam<ControlBoxIo>().get_digit_auxinput();
            return in == ControlBoxIo::kAbsent ? cached : static_cast<uint8_t>((in >> n) & 1);
        });
        // Level bit of output n; a write sets or clears it, its mask follows with the next cycle.
        BitCell* coil = get_coil_cell(n);
        coil->set_read_hook([n](uint8_t cached) -> uint8_t {
            const int v = seam<ControlBoxIo>().get_output_level(n);
            return v == ControlBoxIo::kAbsent ? cached : static_cast<uint8_t>(v);
        });
        coil->set_write_hook([n](uint8_t v) {
            seam<ControlBoxIo>().set_output_level(n, v != 0 ? 1 : 0);
            return 0;
        });
        // Coils 16 to 31 mirror the bits of holding register 1.
        get_coil_cell(kChannels + n)->set_write_hook([n](uint8_t v) {
            WordCell* h1 = get_holding_register_cell(1);
            const uint16_t bit = static_cast<uint16_t>(1u << n);
            // Read, modify, write keeps the other 15 bits: with 0x0005 stored, setting coil 17
            // gives 0x0007.
            h1->set_value(static_cast<uint16_t>(v != 0 ? (h1->get_value() | bit) : (h1->get_value() & ~bit)));
            return 0;
        });
    }

    get_input_register_cell(0)->set_read_hook(
        [](uint16_t) { return word_or_zero(seam<ControlBoxIo>().get_digit_auxinput()); });
    get_input_register_cell(3)->set_read_hook(
        [](uint16_t) { return static_cast<uint16_t>(ControlBoxIo::raw_to_mv(seam<ControlBoxIo>().get_analog_input1())); });
    get_input_register_cell(4)->set_read_hook(
        [](uint16_t) { return static_cast<uint16_t>(ControlBoxIo::raw_to_mv(seam<ControlBoxIo>().get_analog_input2())); });

    WordCell* h0 = get_holding_register_cell(0);
    h0->set_read_hook([](uint16_t) { return output_levels_word(); });
    h0->set_write_hook([](uint16_t v) {
        seam<ControlBoxIo>().set_output_levels(v);
        return 0;
    });
    // Holding register 1 mirrors its bits into coils 16 to 31.
    get_holding_register_cell(1)->set_write_hook([](uint16_t v) {
        // Every mirrored coil is rewritten, cleared bits included: 0x0005 leaves only coils 16 and
        // 18 at 1.
        for (int i = 0; i < kChannels; ++i)
            get_coil_cell(kChannels + i)->set_value(static_cast<uint8_t>((v >> i) & 1));
        return 0;
    });
    WordCell* h3 = get_holding_register_cell(3);
    h3->set_read_hook(
        [](uint16_t) { return static_cast<uint16_t>(ControlBoxIo::raw_to_mv(seam<ControlBoxIo>().get_analog_output1())); });
    // The register carries millivolts, the seam raw units, so writes convert one way and reads
    // convert back.
    h3->set_write_hook([](uint16_t v) {
        seam<ControlBoxIo>().set_analog_output1(ControlBoxIo::mv_to_raw(v));
        return 0;
    });
    WordCell* h4 = get_holding_register_cell(4);
    h4->set_read_hook(
        [](uint16_t) { return static_cast<uint16_t>(ControlBoxIo::raw_to_mv(seam<ControlBoxIo>().get_analog_output2())); });
    h4->set_write_hook([](uint16_t v) {
        seam<ControlBoxIo>().set_analog_output2(ControlBoxIo::mv_to_raw(v));
        return 0;
    });
}
