// IO commands through the dispatcher: control-box outputs at once or queued
// with the motion by the request's length, inputs and status as the control
// box gives them, the IO functions, the output resets on a stop; and the
// request lengths of every settings, register and IO code.
#include <set>

#include "cmd_fixture.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"

namespace {

constexpr uint8_t kFailed = 0x08;  // state byte: the command failed

// The control-box IO process as the handlers see it, recorded.
struct RecordingBox final : ControlBoxIo {
    std::vector<uint32_t> words;               // digital output words set at once
    std::vector<std::vector<int>> analog;      // {output 1 or 2, raw}
    std::vector<std::vector<int>> functions;   // {0 input / 1 output, index, code}
    int inputs = 0x00F0;
    void set_digit_auxoutput(uint32_t w) override { words.push_back(w); }
    void set_analog_output1(int32_t raw) override { analog.push_back({1, raw}); }
    void set_analog_output2(int32_t raw) override { analog.push_back({2, raw}); }
    int get_digit_auxinput() override { return inputs; }
    int get_analog_input1() override { return 1234; }
    int get_analog_input2() override { return 4095; }
    void pack_status(uint8_t* buf, uint32_t* len) override
    {
        for (uint32_t i = 0; i < kStatusBytes; ++i)
            buf[(*len)++] = static_cast<uint8_t>(i);
    }
    void set_auxin_func(int index, int code) override { functions.push_back({0, index, code}); }
    void set_auxout_func(int index, int code) override { functions.push_back({1, index, code}); }
};

class IoCmdTest : public CmdTest {
protected:
    void SetUp() override
    {
        CmdTest::SetUp();
        rybus_register_io_handlers();
        set_simulation(0);
        set_war(0);
    }
    void TearDown() override
    {
        set_war(0);
        CmdTest::TearDown();
    }
    RecordingBox box_;
};

TEST_F(IoCmdTest, DigitalOutputsQueuedOrAtOnceByLength)
{
    SeamBinding<ControlBoxIo> bound(&box_);
    const struct {
        Bytes data;
        bool queued;
        uint32_t word;
    } cases[] = {
        {Bytes{}.u8(0x01).u8(0x01), true, 0x0101},                                  // length 3
        {Bytes{}.u8(0x01).u8(0x01).u8(0), false, 0x0101},                           // 4, flag 0
        {Bytes{}.u8(0x01).u8(0x01).u8(1), true, 0x0101},                            // 4, flag 1
        {Bytes{}.u8(0x01).u8(0x01).u8(0x02).u8(0x02), true, 0x02020101},            // 5
        {Bytes{}.u8(0x01).u8(0x01).u8(0x02).u8(0x02).u8(0), false, 0x02020101},     // 6, flag 0
        {Bytes{}.u8(0x01).u8(0x01).u8(0x02).u8(0x02).u8(0).u8(9), true, 0},         // 7: empty mask
        {Bytes{}, true, 0},                                                          // 1: empty mask
    };
    for (const auto& c : cases) {
        box_.words.clear();
        Reply r = run(134, c.data);
        ASSERT_TRUE(r.got);
        EXPECT_EQ(r.state & kFailed, 0);
        task_t t;
        if (c.queued) {
            ASSERT_TRUE(pop(&t)) << c.data.b.size();
            EXPECT_EQ(t.cm, 101);
            EXPECT_EQ(t.io_kind, 0);
            EXPECT_EQ(static_cast<uint32_t>(t.tmp_a), c.word);
            EXPECT_TRUE(box_.words.empty());
        } else {
            EXPECT_FALSE(pop(&t));
            EXPECT_EQ(box_.words, std::vector<uint32_t>{c.word});
        }
    }
}

TEST_F(IoCmdTest, AnalogOutputsQueuedOrAtOnceAndNothingInSimulation)
{
    SeamBinding<ControlBoxIo> bound(&box_);
    run(135, Bytes{}.u8(0x0F).u8(0xFF));
    task_t t;
    ASSERT_TRUE(pop(&t));
    EXPECT_EQ(t.io_kind, 2);
    EXPECT_EQ(t.tmp_a, 0x0FFF);
    run(136, Bytes{}.u8(0x01).u8(0x00).u8(0));
    EXPECT_EQ(box_.analog, (std::vector<std::vector<int>>{{2, 0x0100}}));

    set_simulation(1);
    Reply r = run(135, Bytes{}.u8(0x01).u8(0x00).u8(0));
    EXPECT_TRUE(r.got);
    run(134, Bytes{}.u8(0x01).u8(0x01));
    EXPECT_EQ(box_.analog.size(), 1u);
    EXPECT_TRUE(box_.words.empty());
    EXPECT_FALSE(pop(&t));
    set_simulation(0);
}

TEST_F(IoCmdTest, InputsAndStatusAsTheControlBoxGivesThemOrMinus99)
{
    {
        SeamBinding<ControlBoxIo> bound(&box_);
        EXPECT_EQ(run(131).u16(0), 0x00F0);
        EXPECT_EQ(run(132).u16(0), 1234);
        EXPECT_EQ(run(133).u16(0), 4095);
        Reply r = run(139);
        ASSERT_EQ(r.data.size(), 50u);
        EXPECT_EQ(r.data[49], 49);
    }
    // Without the control-box process: -99 as its 16-bit pattern and 50 zero bytes.
    ControlBoxIo absent;
    SeamBinding<ControlBoxIo> bound(&absent);
    EXPECT_EQ(run(131).u16(0), 0xFF9D);
    Reply r = run(139);
    EXPECT_EQ(r.data, std::vector<uint8_t>(50, 0));
}

TEST_F(IoCmdTest, IoFunctionsOfSixteenInputsAndOutputs)
{
    SeamBinding<ControlBoxIo> bound(&box_);
    run(137, Bytes{}.u8(5).u8(12));
    run(138, Bytes{}.u8(15).u8(255));
    for (int code : {137, 138}) {
        set_war(0);
        Reply r = run(code, Bytes{}.u8(16).u8(1));
        EXPECT_EQ(r.state & kFailed, kFailed);
        EXPECT_EQ(get_war(), WAR_BAD_PARAM);
    }
    // Codes the control box does not define are stored like any other, for
    // inputs and outputs alike (the box reports them and leaves the channel alone).
    for (int undefined : {3, 99, 254}) {
        set_war(0);
        Reply r = run(137, Bytes{}.u8(2).u8(static_cast<uint8_t>(undefined)));
        EXPECT_EQ(r.state & kFailed, 0) << undefined;
        EXPECT_EQ(get_war(), 0) << undefined;
    }
    run(138, Bytes{}.u8(3).u8(99));
    EXPECT_EQ(get_war(), 0);
    EXPECT_EQ(box_.functions, (std::vector<std::vector<int>>{{0, 5, 12}, {1, 15, 255}, {0, 2, 3}, {0, 2, 99}, {0, 2, 254}, {1, 3, 99}}));
}

TEST_F(IoCmdTest, AnalogOutputAtAPositionOnlyForOutputsOneAndTwo)
{
    rybus_register_inplan_handlers();
    auto request = [](int selector) {
        return Bytes{}.u8(selector).u8(0x01).u8(0x00).f32s({100, 200, 300, 5});
    };
    run(147, request(1));
    task_t t;
    ASSERT_TRUE(pop(&t));
    EXPECT_EQ(t.cm, 54);
    EXPECT_EQ(t.io_kind, 3);
    EXPECT_EQ(t.io_value, 0x0100);
    EXPECT_DOUBLE_EQ(t.param[2], 300.0);

    Reply r = run(147, request(2));
    EXPECT_EQ(r.state & kFailed, kFailed);
    EXPECT_EQ(get_war(), WAR_BAD_PARAM);
    EXPECT_FALSE(pop(&t));
}

TEST_F(IoCmdTest, ResetOnStopBySelector)
{
    Rconfig::set_stop_cio_reset(0);
    Rconfig::set_stop_tio_reset(0);
    Reply r = run(146, Bytes{}.u8(0).u8(1));
    EXPECT_EQ(r.data.size(), 2u) << "state byte and queue count";
    run(146, Bytes{}.u8(1).u8(1));
    EXPECT_EQ(Rconfig::get_stop_cio_reset(), 1);
    EXPECT_EQ(Rconfig::get_stop_tio_reset(), 1);
    run(146, Bytes{}.u8(2).u8(0));
    EXPECT_EQ(Rconfig::get_stop_cio_reset(), 1);
    EXPECT_EQ(Rconfig::get_stop_tio_reset(), 1);
    Rconfig::set_stop_cio_reset(0);
    Rconfig::set_stop_tio_reset(0);
}

// Every code of the settings, register and IO commands: the lengths the
// request table accepts are answered; any other is refused with warning 12 and
// no reply. Codes that take any length refuse bad ones themselves (tests above).
TEST_F(IoCmdTest, EveryLengthOfEveryCodeAnsweredOrRefused)
{
    SeamBinding<ControlBoxIo> bound(&box_);
    rybus_register_settings_handlers();
    rybus_register_servo_handlers();
    rybus_register_inplan_handlers();
    set_simulation(1);  // no pass-through in simulation: codes 124 and 241 answer nothing
    const struct {
        int code;
        std::set<int> lens;  // accepted lengths; empty: any
    } codes[] = {
        {5, {1}}, {35, {25}}, {36, {17}}, {37, {2}}, {38, {2}}, {39, {1}}, {40, {1}}, {47, {5}}, {48, {5}},
        {49, {1}}, {50, {2}}, {51, {13}}, {52, {25}}, {53, {1}}, {58, {57}}, {59, {2}}, {60, {2}}, {66, {2}},
        {68, {114}}, {70, {2}}, {73, {25}}, {77, {2}}, {78, {}}, {233, {2}}, {232, {}},
        {101, {8}}, {102, {4}}, {103, {8}}, {104, {4}}, {105, {2}}, {106, {1}}, {107, {4}}, {123, {}},
        {124, {}}, {125, {1}}, {126, {5}}, {127, {8, 9}}, {128, {4}}, {129, {8}}, {130, {4}}, {240, {}}, {241, {}},
        {131, {1}}, {132, {1}}, {133, {1}}, {134, {}}, {135, {3, 4}}, {136, {3, 4}}, {137, {3}}, {138, {3}},
        {139, {1}}, {142, {7}}, {143, {7}}, {144, {19}}, {145, {19}}, {146, {3}}, {147, {20}},
    };
    const std::set<int> silent_in_simulation = {124, 241};
    task_t queued;
    for (const auto& c : codes) {
        for (int len = 1; len <= 130; ++len) {
            const bool accepted = c.lens.empty() || c.lens.count(len) != 0;
            set_war(0);
            Bytes data;
            for (int i = 1; i < len; ++i)
                data.u8(0);
            if (c.code == 68)
                data.b.assign(len - 1, 0xFF);  // values no arm has: refused, the model stays
            Reply r = run(c.code, data, 0);
            while (pop(&queued)) {
            }
            if (!accepted) {
                EXPECT_FALSE(r.got) << c.code << " len " << len;
                EXPECT_EQ(get_war(), WAR_BAD_PARAM) << c.code << " len " << len;
            } else if (silent_in_simulation.count(c.code) == 0 || len < 3 || len > 252) {
                EXPECT_TRUE(r.got) << c.code << " len " << len;
            }
        }
    }
    set_simulation(0);
}

}  // namespace
