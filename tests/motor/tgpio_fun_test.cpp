// Tool IO: guarded register access, tool outputs, polling at the monitor rate,
// the end-device decoders and the pass-through to a simulated end device.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "motor/tgpio_fun.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_snapshot.h"
#include "ry_state/ry_state.h"
#include "support/proc_helpers.h"
#include "tool_bus_fixture.h"

namespace {

using tooltest::ToolBusTest;

// A component table whose command server exists, so "tgpio_proc" polls.
struct ServerUp final : ComponentTable {
    bool command_server_present() override { return true; }
};

// ---------------------------------------------------------------- pure parts

TEST(ToolOutputs, MaskInTheHighByteSelectsTheOutputsChanged)
{
    TgpioFun::update_tool_do(0x1F00);
    EXPECT_EQ(TgpioFun::get_tool_do(), 0);
    TgpioFun::update_tool_do(0x0101);  // output 0 on
    TgpioFun::update_tool_do(0x0808);  // output 3 on
    TgpioFun::update_tool_do(0x0200);  // output 1 off (already off)
    EXPECT_EQ(TgpioFun::get_tool_do(), 0x09);
    TgpioFun::update_tool_do(0x00FF);  // no mask: nothing changes
    EXPECT_EQ(TgpioFun::get_tool_do(), 0x09);
    TgpioFun::update_tool_do(0x1F00);
    EXPECT_EQ(TgpioFun::get_tool_do(), 0);
}

TEST(ToolIoDecoding, AnalogValuesAndBitPlaces)
{
    EXPECT_EQ(TgpioFun::analog_mv(4095), 3300);
    EXPECT_EQ(TgpioFun::analog_mv(0), 0);
    EXPECT_EQ(TgpioFun::analog_mv(2048), 1650);  // 1650.4 truncated
    // 0x0A14 bits 0 .. 3 are inputs 0, 1, 3, 4; 0x0A12 bit 0 is input 2 on types 9 and 12.
    EXPECT_EQ(TgpioFun::map_tool_inputs(0x0F, 0, false), 0x1B);
    EXPECT_EQ(TgpioFun::map_tool_inputs(0x04, 1, true), 0x0C);
    EXPECT_EQ(TgpioFun::map_tool_inputs(0x00, 1, false), 0x00);
    // 0x0A18: bit 0 out 0, bit 1 out 1, bit 4 out 2, bit 2 out 3, bit 3 out 4.
    EXPECT_EQ(TgpioFun::map_tool_output_levels(0x10), 0x04);
    EXPECT_EQ(TgpioFun::map_tool_output_levels(0x04), 0x08);
    EXPECT_EQ(TgpioFun::map_tool_output_levels(0x1F), 0x1F);
}

// An end-device status answer: slave 8, function 3, 16 bytes of registers 0 .. 7.
std::vector<uint8_t> status_answer(int16_t r0, int16_t r1, int16_t r3, int32_t pos)
{
    std::vector<uint8_t> a = {0x08, 0x03, 0x10};
    int16_t regs[8] = {r0, r1, 0, r3, 0, 0, static_cast<int16_t>(pos >> 16), static_cast<int16_t>(pos & 0xFFFF)};
    for (int16_t r : regs) {
        a.push_back(static_cast<uint8_t>(static_cast<uint16_t>(r) >> 8));
        a.push_back(static_cast<uint8_t>(r));
    }
    return a;
}

TEST(EndDeviceDecoding, TypeThreeHoldsThePositionAgainstOneStepOfJitter)
{
    EndDeviceMonitor m;
    const struct {
        int raw;
        int pos;
    } rows[] = {{100, 98}, {101, 98}, {103, 99}, {-10000, 71}, {400, 150}};
    for (const auto& r : rows) {
        auto a = status_answer(7, 120, 1455, r.raw);
        int32_t out[4] = {};
        ASSERT_EQ(TgpioFun::decode_end_device(3, a.data(), static_cast<int>(a.size()), &m, out), ToolResult::kOk);
        EXPECT_EQ(out[1], r.pos) << "raw " << r.raw;
        EXPECT_EQ(out[0], 3);     // status: register 0 and 3
        EXPECT_EQ(out[2], 9);     // 120 x 0.0833 truncated
        EXPECT_EQ(out[3], 99);    // 1455 / 14555 x 1000 truncated
    }
}

TEST(EndDeviceDecoding, TypesOneTwoAndFour)
{
    EndDeviceMonitor m;
    m.zero_offset = 100;
    auto a = status_answer(1, 600, 250, 252);  // position raw 252 - 100 = 152
    int32_t out[4] = {};
    ASSERT_EQ(TgpioFun::decode_end_device(1, a.data(), static_cast<int>(a.size()), &m, out), ToolResult::kOk);
    EXPECT_EQ(out[2], 98);    // 600 x 9.88235 / 60 = 98.8
    EXPECT_EQ(out[1], static_cast<int>(std::sin((152 / 18.28 - 8.33) / 57.29577951308232) * 110 + 16));
    EXPECT_EQ(out[3], 2500);  // 250 / 100 x 1000
    ASSERT_EQ(TgpioFun::decode_end_device(2, a.data(), static_cast<int>(a.size()), &m, out), ToolResult::kOk);
    EXPECT_EQ(out[3], 85);    // 250 / 2911 x 1000 = 85.9; no zero offset for type 2
    EXPECT_EQ(out[1], static_cast<int>(std::sin((252 / 18.28 - 8.33) / 57.29577951308232) * 110 + 16));

    const uint8_t t4[9] = {0x09, 0x03, 0x06, 0xC5, 0x00, 0x00, 0x00, 0x42, 0x17};
    ASSERT_EQ(TgpioFun::decode_end_device(4, t4, 9, &m, out), ToolResult::kOk);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[1], 0x42);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 0x17);
    // Too short to hold the registers: nothing is decoded.
    EXPECT_EQ(TgpioFun::decode_end_device(1, a.data(), 10, &m, out), ToolResult::kFailed);
    EXPECT_EQ(TgpioFun::decode_end_device(4, t4, 8, &m, out), ToolResult::kFailed);
}

TEST(ToolBusAbsent, EveryCallFailsWithoutTraffic)
{
    TgpioFun::set_tool_bus(nullptr);
    int v = 77;
    EXPECT_EQ(TgpioFun::set_servo_16b(9, TOOL_REG_DO, 0x0101), ServoBusResult::kNotOpen);
    EXPECT_EQ(TgpioFun::get_servo_16b(9, TOOL_REG_DI, &v), ServoBusResult::kNotOpen);
    EXPECT_EQ(v, 77);
    uint8_t ans[8];
    int len = 5;
    const uint8_t req[2] = {1, 3};
    EXPECT_EQ(TgpioFun::set_servo_modbus(11, req, 2, ans, 8, &len, 0), ServoBusResult::kNotOpen);
    uint8_t codes[4] = {9, 9, 9, 9};
    uint32_t n = 0;
    TgpioFun::pack_tool_codes(codes, &n);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[1], 0);
}

TEST(PassThroughTimeouts, ValuesFromTheWireAreClampedToOneToThousandMilliseconds)
{
    const struct {
        int in_us;
        int kept_us;
    } rows[] = {{600000000, 1000000}, {0, 1000}, {-5, 1000}, {250000, 250000}};
    for (const auto& r : rows) {
        TgpioFun::set_modbus_timeout(r.in_us, 9);
        TgpioFun::set_agent_com_timeout(r.in_us, 11);
        EXPECT_EQ(TgpioFun::modbus_timeout(9), r.kept_us);
        EXPECT_EQ(Rconfig::get_tgpio_modbus_timeout(), r.kept_us);
        EXPECT_EQ(TgpioFun::agent_com_timeout(11), r.kept_us);
        EXPECT_EQ(Rconfig::get_controlbox_agent_com_timeout(), r.kept_us);
    }
}

// ---------------------------------------------------------------- against the simulator

TEST_F(ToolBusTest, OutputWritesCarryTheMaskAndUpdateTheCachedBits)
{
    TgpioFun::update_tool_do(0x1F00);
    ASSERT_EQ(TgpioFun::set_servo_16b(9, TOOL_REG_DO, 0x0101), ServoBusResult::kOk);
    ASSERT_EQ(TgpioFun::tool_io().set_servo_16b(9, TOOL_REG_DO, 0x1010), ServoBusResult::kOk);  // as G-code and IO events write
    EXPECT_EQ(TgpioFun::get_tool_do(), 0x11);
    EXPECT_NE(sim.cmd("outputs").find("tool do=0x11 levels=0x0009"), std::string::npos) << sim.cmd("outputs");
    auto writes = requests(9, "reg=0x0a15");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_NE(writes[0].find("values=257"), std::string::npos);  // 0x0101: mask 0x01 in the high byte

    // A failed write leaves the cached bits and raises the tool-board error.
    sim.cmd("fault tool 9 0x0A15 silence 0");
    EXPECT_EQ(TgpioFun::set_servo_16b(9, TOOL_REG_DO, 0x1F00), ServoBusResult::kTimeout);
    EXPECT_EQ(TgpioFun::get_tool_do(), 0x11);
    EXPECT_EQ(get_err(), 19);

    // The control box's emergency stop forgets the outputs through the tool seam.
    TgpioFun::tool_io().update_tool_do(0x1F00);
    EXPECT_EQ(TgpioFun::get_tool_do(), 0x00);
}

TEST_F(ToolBusTest, DuringAnEmergencyStopOnlyTheControlBoxPortIsServed)
{
    tooltest::FixedEstop estop;
    estop.value = 1;
    SeamBinding<EstopSource> bound(&estop);
    int v = 123;
    EXPECT_EQ(TgpioFun::set_servo_16b(9, TOOL_REG_DO, 0x0101), ServoBusResult::kNotOpen);
    EXPECT_EQ(TgpioFun::get_servo_16b(10, 0x0900, &v), ServoBusResult::kNotOpen);
    EXPECT_EQ(v, 123);
    uint8_t ans[8];
    int len = 5;
    const uint8_t req[2] = {1, 3};
    EXPECT_EQ(TgpioFun::set_servo_modbus(9, req, 2, ans, 8, &len, 0), ServoBusResult::kNotOpen);
    EXPECT_EQ(TgpioFun::set_agent_com_data(9, req, 2, ans, 8, &len), ServoBusResult::kNotOpen);
    EXPECT_EQ(len, 5);  // nothing sent, so no answer length either
    EXPECT_EQ(TgpioFun::set_servo_16b(11, 0x0A15, 0x0101), ServoBusResult::kOk);
    EXPECT_TRUE(requests(9).empty());
    EXPECT_TRUE(requests(10).empty());
    EXPECT_EQ(requests(11).size(), 1u);
    EXPECT_EQ(get_err(), 0);  // refused, not failed
    estop.value = 0;
    EXPECT_EQ(TgpioFun::set_servo_16b(9, TOOL_REG_DO, 0x0101), ServoBusResult::kOk);
}

TEST_F(ToolBusTest, OnePollPublishesInputsOutputsAndMillivolts)
{
    sim.cmd("set tool 9 0x0A14 0x0005");  // inputs 0 and 3
    sim.cmd("set tool 9 0x0A16 4095");
    sim.cmd("set tool 9 0x0A17 1000");
    ASSERT_EQ(TgpioFun::set_servo_16b(9, TOOL_REG_DO, 0x0404), ServoBusResult::kOk);  // output 2: read-back bit 4
    TgpioFun::poll_tool_io();
    int32_t st[4] = {};
    get_tgpio_state(st);
    EXPECT_EQ(st[0], 0x09);
    EXPECT_EQ(st[1], 0x04);
    EXPECT_EQ(st[2], 3300);
    EXPECT_EQ(st[3], 805);  // 1000 x 3300 / 4095 = 805.8

    // A failed read leaves its field 0 and raises error 19.
    sim.cmd("fault tool 9 0x0A16 silence 0");
    TgpioFun::poll_tool_io();
    get_tgpio_state(st);
    EXPECT_EQ(st[2], 0);
    EXPECT_EQ(st[3], 805);
    EXPECT_EQ(get_err(), 19);
}

TEST_F(ToolBusTest, PollsAtTheMonitorRateAndStopsForDriveFaults)
{
    ServerUp table;
    SeamBinding<ComponentTable> bound(&table);
    // Monitor type 1 at frequency 0 (its value after start): one poll a second.
    ASSERT_EQ(Rconfig::get_tgpio_monitor_freq(), 0);
    Rconfig::set_tgpio_monitor_type(1);
    ASSERT_EQ(TgpioFun::start_proc(0), ToolResult::kOk);
    // The polls' spacing in the simulator's stamps of them: a loaded machine
    // may delay one poll, never shorten the period.
    auto poll_steps = [&](size_t n) {
        std::vector<std::string> polls;
        EXPECT_TRUE(test_support::wait_until([&] { return (polls = requests(9, "reg=0x0a14")).size() >= n; },
                                             10000000));
        std::vector<long long> steps;
        for (size_t i = 1; i < polls.size(); ++i)
            steps.push_back(std::stoll(polls[i]) - std::stoll(polls[i - 1]));
        std::sort(steps.begin(), steps.end());
        return steps;
    };
    std::vector<long long> steps = poll_steps(4);
    ASSERT_FALSE(steps.empty());
    EXPECT_GE(steps.front(), 990000);  // one a second
    EXPECT_NEAR(steps[steps.size() / 2], 1000000, 50000);

    // Error 21 (not a drive fault) keeps polling; error 2 stops it and the end-device monitor.
    Rconfig::set_tgpio_monitor_freq(50);  // taken for the due time after the next poll
    set_err(21);
    const size_t before = requests(9, "reg=0x0a14").size();
    ASSERT_TRUE(test_support::wait_until([&] { return requests(9, "reg=0x0a14").size() >= before + 2; }, 5000000));
    sim.cmd("log clear");
    // The poller sets the next poll due a period after a poll ends, so the
    // period is the pause from a poll's last request to the next poll's first
    // (the simulator's stamps); the poll's own reads, which a loaded machine
    // stretches, lie outside it.
    ASSERT_TRUE(test_support::wait_until([&] { return requests(9, "reg=0x0a14").size() >= 6; }, 10000000));
    std::vector<long long> pauses;
    const std::vector<std::string> tool = requests(9);
    for (size_t i = 1; i < tool.size(); ++i)
        if (tool[i].find("reg=0x0a14") != std::string::npos)
            pauses.push_back(std::stoll(tool[i]) - std::stoll(tool[i - 1]));
    std::sort(pauses.begin(), pauses.end());
    ASSERT_GE(pauses.size(), 5u);
    EXPECT_GE(pauses.front(), 19000);                    // never sooner than the period
    EXPECT_NEAR(pauses[pauses.size() / 2], 20000, 5000);  // 50 a second
    Rconfig::set_external_device_monitor_type(4);
    set_err(2);
    // The poller switches the end-device monitor off in the pass that saw the
    // fault, after its earlier passes' transactions ended.
    EXPECT_TRUE(test_support::wait_until([] { return Rconfig::get_external_device_monitor_type() == 0; },
                                         5000000));
    sim.cmd("log clear");
    // A stopped poller stamps nothing on the bus, but every pass it makes
    // while the fault lasts switches an end-device monitor a client set back
    // off: three such passes (a 100 ms pause each, fifteen of the old 20 ms
    // periods) counted so show it polls no more.
    for (int pass = 0; pass < 3; ++pass) {
        Rconfig::set_external_device_monitor_type(4);
        ASSERT_TRUE(test_support::wait_until([] { return Rconfig::get_external_device_monitor_type() == 0; },
                                             5000000));
    }
    EXPECT_TRUE(requests(9).empty());
    EXPECT_EQ(Rconfig::get_external_device_monitor_type(), 0);
    TgpioFun::stop_proc();
    Rconfig::set_tgpio_monitor_type(0);
}

TEST_F(ToolBusTest, PassThroughReachesTheEndDeviceAndComesBackWhole)
{
    for (int a = 0; a < 8; ++a)
        sim.cmd("mbset tool 9 8 " + std::to_string(a) + " " + std::to_string(0x0100 + a));
    const uint8_t req[6] = {0x08, 0x03, 0x00, 0x00, 0x00, 0x08};
    uint8_t ans[64];
    int len = 0;
    ASSERT_EQ(TgpioFun::set_servo_modbus(9, req, 6, ans, sizeof ans, &len, 0), ServoBusResult::kOk);
    ASSERT_EQ(len, 19);
    EXPECT_EQ(ans[0], 0x08);
    EXPECT_EQ(ans[1], 0x03);
    EXPECT_EQ(ans[2], 16);
    for (int a = 0; a < 8; ++a) {
        EXPECT_EQ(ans[3 + 2 * a], 0x01);
        EXPECT_EQ(ans[4 + 2 * a], a);
    }
    // At most the caller's buffer is copied.
    uint8_t small[8];
    std::memset(small, 0xEE, sizeof small);
    ASSERT_EQ(TgpioFun::set_servo_modbus(9, req, 6, small, 5, &len, 0), ServoBusResult::kOk);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(small[4], 0x00);
    EXPECT_EQ(small[5], 0xEE);

    // The control-box port answers too, with its own time-out.
    ASSERT_EQ(TgpioFun::set_servo_modbus(11, req, 6, ans, sizeof ans, &len, 0), ServoBusResult::kOk);
    EXPECT_EQ(len, 19);
}

TEST_F(ToolBusTest, AStaleOrShortAnswerIsRefusedNeverCopied)
{
    sim.cmd("mbset tool 9 8 0 0x1234");
    const uint8_t req[6] = {0x08, 0x03, 0x00, 0x00, 0x00, 0x01};
    uint8_t ans[32];
    int len = 0;

    // A late 0x41 answer arrives 5 ms before the device's answer (the split puts
    // it and one byte of the answer in the first write): it is dropped and the
    // device's answer taken.
    sim.cmd("set tool 9 0x0A16 0x0FFF");
    sim.cmd("fault tool 9 * stale 1 0x0A16");
    sim.cmd("fault tool 9 * split 1 5000");
    std::memset(ans, 0xEE, sizeof ans);
    ASSERT_EQ(TgpioFun::set_servo_modbus(9, req, 6, ans, sizeof ans, &len, 0), ServoBusResult::kOk);
    ASSERT_EQ(len, 5);
    const uint8_t want[5] = {0x08, 0x03, 0x02, 0x12, 0x34};
    EXPECT_EQ(std::memcmp(ans, want, 5), 0);

    // Only frames whose count byte does not match their length: every try fails,
    // nothing is copied, the answer length is 0 and the tool-board error is raised.
    sim.cmd("fault tool 9 * short 0");
    std::memset(ans, 0xEE, sizeof ans);
    len = 99;
    EXPECT_EQ(TgpioFun::set_servo_modbus(9, req, 6, ans, sizeof ans, &len, 0), ServoBusResult::kTimeout);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(ans[0], 0xEE);
    EXPECT_EQ(get_err(), 19);

    // A quiet pass-through (the caller handles the failure) raises nothing.
    set_err(0);
    len = 99;
    EXPECT_EQ(TgpioFun::set_servo_modbus(9, req, 6, ans, sizeof ans, &len, 1), ServoBusResult::kTimeout);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(ans[0], 0xEE);
    EXPECT_EQ(get_err(), 0);
}

TEST_F(ToolBusTest, EndDevicePollReadsTheZeroOffsetOnceAndPublishes)
{
    sim.cmd("mbset tool 9 8 0 1");       // status
    sim.cmd("mbset tool 9 8 1 600");     // speed raw
    sim.cmd("mbset tool 9 8 3 250");     // current raw
    sim.cmd("mbset tool 9 8 7 252");     // position raw, low word
    sim.cmd("mbset tool 9 8 0x0819 512");  // zero offset: 512 x 6480 / 32768 = 101.25
    EndDeviceMonitor m;
    ASSERT_EQ(TgpioFun::poll_end_device(1, &m), ToolResult::kOk);
    EXPECT_EQ(m.zero_pending, 0);
    EXPECT_EQ(m.zero_offset, 101);
    int32_t dev[24] = {};
    get_external_device_state(dev);
    EXPECT_EQ(dev[0], 1);
    EXPECT_EQ(dev[1], static_cast<int>(std::sin((151 / 18.28 - 8.33) / 57.29577951308232) * 110 + 16));
    EXPECT_EQ(dev[2], 98);
    EXPECT_EQ(dev[3], 2500);
    ASSERT_EQ(TgpioFun::poll_end_device(1, &m), ToolResult::kOk);
    EXPECT_EQ(requests(9).size(), 3u);  // the zero offset is not read again

    // A failed pass-through keeps the last state.
    sim.cmd("fault tool 9 * silence 0");
    EXPECT_EQ(TgpioFun::poll_end_device(1, &m), ToolResult::kFailed);
    get_external_device_state(dev);
    EXPECT_EQ(dev[3], 2500);
    EXPECT_EQ(get_err(), 19);
}

}  // namespace
