// The control box's Modbus cells against a stand-in control-box process.
#include <gtest/gtest.h>

#include "modbusrtu/cgpio_reg_hooks.h"
#include "modbusrtu/reg_store.h"
#include "ry_state/ry_seams.h"

namespace {

struct FakeBox : ControlBoxIo {
    int inputs = 0xFFFE;        // input 0 active (0), the others inactive
    uint32_t levels = 0;        // output level bits 0..15
    int ai1 = 4095, ai2 = 0;    // raw analog inputs
    int ao1 = 0, ao2 = 0;       // raw analog outputs
    int get_digit_auxinput() override { return inputs; }
    int get_output_level(int n) override { return static_cast<int>((levels >> n) & 1u); }
    void set_output_level(int n, int on) override { levels = on ? (levels | (1u << n)) : (levels & ~(1u << n)); }
    void set_output_levels(uint32_t v) override { levels = v & 0xFFFFu; }
    int get_analog_input1() override { return ai1; }
    int get_analog_input2() override { return ai2; }
    int get_analog_output1() override { return ao1; }
    int get_analog_output2() override { return ao2; }
    void set_analog_output1(int32_t raw) override { ao1 = raw; }
    void set_analog_output2(int32_t raw) override { ao2 = raw; }
};

TEST(ControlBoxCells, InputsOutputsAnalogValuesAndMirrors)
{
    FakeBox box;
    SeamBinding<ControlBoxIo> bound(&box);
    bind_control_box_register_hooks();

    // Inputs: bit levels, the word, the preset cells.
    EXPECT_EQ(get_discrete_input_cell(0)->read(), 0);
    EXPECT_EQ(get_discrete_input_cell(1)->read(), 1);
    EXPECT_EQ(get_discrete_input_cell(20)->read(), 1);
    EXPECT_EQ(get_input_register_cell(0)->read(), 0xFFFE);
    EXPECT_EQ(get_input_register_cell(1)->read(), 0xFFFF);
    EXPECT_EQ(get_input_register_cell(3)->read(), 10000);  // 4095 raw = 10 V
    EXPECT_EQ(get_input_register_cell(4)->read(), 0);

    // Outputs: a coil sets one level bit, holding register 0 all of them.
    EXPECT_EQ(get_coil_cell(9)->write(1), 0);
    EXPECT_EQ(box.levels, 1u << 9);
    EXPECT_EQ(get_holding_register_cell(0)->read(), 1u << 9);
    EXPECT_EQ(get_holding_register_cell(0)->write(0x0103), 0);
    EXPECT_EQ(box.levels, 0x0103u);
    EXPECT_EQ(get_coil_cell(8)->read(), 1);
    EXPECT_EQ(get_coil_cell(9)->read(), 0);

    // Analog outputs in millivolts.
    EXPECT_EQ(get_holding_register_cell(3)->write(5000), 0);
    EXPECT_EQ(box.ao1, 2047);
    EXPECT_EQ(get_holding_register_cell(3)->read(), ControlBoxIo::raw_to_mv(2047));

    // Holding register 1 and coils 16 to 31 mirror each other.
    EXPECT_EQ(get_holding_register_cell(1)->write(0x0005), 0);
    EXPECT_EQ(get_coil_cell(16)->read(), 1);
    EXPECT_EQ(get_coil_cell(17)->read(), 0);
    EXPECT_EQ(get_coil_cell(18)->read(), 1);
    EXPECT_EQ(get_coil_cell(17)->write(1), 0);
    EXPECT_EQ(get_holding_register_cell(1)->read(), 0x0007);
}

}  // namespace
