// Settings commands through the dispatcher: the range checks and what they
// leave unchanged, the setters reached, the common parameters by sub-code and
// the configuration file.
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "cmd_fixture.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"

namespace {

constexpr uint8_t kFailed = 0x08;   // state byte: the command failed
constexpr uint8_t kWarning = 0x20;  // state byte: a warning is set
const double kNan = std::numeric_limits<double>::quiet_NaN();

class SettingsCmdTest : public CmdTest {
protected:
    void SetUp() override
    {
        CmdTest::SetUp();
        rybus_register_settings_handlers();
        set_simulation(1);
        set_err(0);
        set_war(0);
        const double zero[6] = {};
        EXPECT_EQ(Rconfig::set_tcp_offset(zero), ConfigResult::kOk);
        EXPECT_EQ(Rconfig::set_world_offset(zero), ConfigResult::kOk);
        cmd_record().resets = 0;
    }
    void TearDown() override
    {
        set_war(0);
        set_simulation(0);
        CmdTest::TearDown();
    }
    // Code 232 with a sub-code and an int32 LE value.
    Reply set_common_int(int sub, int32_t v)
    {
        Bytes b;
        b.u8(sub);
        for (int i = 0; i < 4; ++i)
            b.u8((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
        return run(232, b);
    }
    static std::vector<double> offsets(int code)
    {
        double world[6], tcp[6];
        Rconfig::get_world_tcp_offset(world, tcp);
        const double* v = code == 35 ? tcp : world;
        return std::vector<double>(v, v + 6);
    }
};

TEST_F(SettingsCmdTest, OffsetsOutOfRangeOrNotANumberAreRefusedAndLeaveTheOffset)
{
    const struct {
        int code;
        std::initializer_list<double> pose;
    } refused[] = {
        {35, {1.5e6, 0, 0, 0, 0, 0}},
        {35, {0, -1.5e6, 0, 0, 0, 0}},
        {35, {0, 0, 0, 7e4, 0, 0}},
        {35, {kNan, 0, 0, 0, 0, 0}},
        {73, {0, 0, kNan, 0, 0, 0}},
        {73, {0, 0, 0, 0, 0, kNan}},
    };
    for (const auto& c : refused) {
        set_war(0);
        Reply r = run(c.code, Bytes{}.f32s(c.pose));
        ASSERT_TRUE(r.got);
        EXPECT_EQ(r.state & (kFailed | kWarning), kFailed | kWarning) << c.code;
        EXPECT_EQ(get_war(), WAR_BAD_PARAM);
        EXPECT_EQ(offsets(c.code), std::vector<double>(6, 0.0));
        EXPECT_EQ(cmd_record().resets, 0) << "nothing stopped for a refused offset";
    }

    set_war(0);
    Reply r = run(35, Bytes{}.f32s({10, 20, 30, 0, 0, 0.5}));
    EXPECT_EQ(r.state & kFailed, 0);
    EXPECT_EQ(get_runing(), RUN_STOP_CHANGE);
    EXPECT_EQ(cmd_record().resets, 1);
    const std::vector<double> tcp = offsets(35);
    EXPECT_DOUBLE_EQ(tcp[2], 30.0);
    EXPECT_FLOAT_EQ(tcp[5], 0.5);
}

// Gravity is normalised; a vector with no direction (zero, or too short to
// have one) or not a number is refused with warning 12 and changes nothing.
TEST_F(SettingsCmdTest, GravityIsNormalisedAndAVectorWithoutDirectionIsRefused)
{
    const struct {
        std::initializer_list<double> in;
        bool taken;
        double x, z;  // gravity afterwards
    } cases[] = {
        {{0, 0, -2}, true, 0.0, -1.0},
        {{0, 0, 0}, false, 0.0, -1.0},
        {{1e-7, 0, 0}, false, 0.0, -1.0},
        {{0, kNan, 1}, false, 0.0, -1.0},
        {{3, 0, 4}, true, 0.6, 0.8},
    };
    for (const auto& c : cases) {
        set_war(0);
        Reply r = run(51, Bytes{}.f32s(c.in));
        EXPECT_EQ(r.state & kFailed, c.taken ? 0 : kFailed);
        EXPECT_EQ(get_war(), c.taken ? 0 : WAR_BAD_PARAM);
        double g[3];
        Rconfig::get_gravity_direction(g);
        EXPECT_NEAR(g[0], c.x, 1e-6);
        EXPECT_NEAR(g[2], c.z, 1e-6);
    }
}

TEST_F(SettingsCmdTest, CommonParametersBySubCode)
{
    Reply r = set_common_int(2, 500);
    EXPECT_EQ(r.state & kFailed, 0);
    r = run(233, Bytes{}.u8(2));
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0xFA}));  // clamped to 250

    r = set_common_int(9, 1);
    EXPECT_EQ(r.state & kFailed, kFailed);
    r = run(233, Bytes{}.u8(9));
    EXPECT_EQ(r.state & kFailed, kFailed);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0, 0, 0, 0}));

    // Time-outs in ms go to the tool bus of the tool board (9) or the control box (11) in us.
    set_common_int(4, 50);
    set_common_int(25, 70);
    EXPECT_EQ(cmd_record().timeouts, (std::vector<std::vector<int>>{{0, 50000, 9}, {1, 70000, 11}}));
    Rconfig::set_tgpio_modbus_timeout(40000);
    r = run(233, Bytes{}.u8(4));
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0, 0, 0, 40}));

    // Two values: type then frequency, read back big-endian.
    Bytes two;
    two.u8(16).u8(2).u8(0).u8(0).u8(0).u8(10).u8(0).u8(0).u8(0);
    r = run(232, two);
    EXPECT_EQ(r.state & kFailed, 0);
    r = run(233, Bytes{}.u8(16));
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0, 0, 0, 2, 0, 0, 0, 10}));

    // Six floats.
    r = run(232, Bytes{}.u8(12).f32s({10, 20, 30, 1, 2, 3}));
    EXPECT_EQ(r.state & kFailed, 0);
    r = run(233, Bytes{}.u8(12));
    ASSERT_EQ(r.data.size(), 24u);
    EXPECT_FLOAT_EQ(r.f32(20), 3.0f);
    r = run(232, Bytes{}.u8(12).f32s({1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(r.state & kFailed, kFailed) << "the setter's refusal";

    r = run(233, Bytes{}.u8(7));
    EXPECT_EQ(r.data.size(), 56u);
}

TEST_F(SettingsCmdTest, CommonParameterShorterThanItsSubCodeNeedsIsRefused)
{
    const struct {
        Bytes data;
    } cases[] = {
        {Bytes{}},                               // no sub-code
        {Bytes{}.u8(2).u8(1).u8(0)},             // int32 cut short
        {Bytes{}.u8(12).f32s({1, 2, 3, 4, 5})},  // five of six floats
        {Bytes{}.u8(15).u8(1).u8(0).u8(0).u8(0)},  // type without frequency
        {Bytes{}.u8(26).u8(1).u8(2)},            // two of four bytes
    };
    const int before = Rconfig::get_cmd_mat_history_num();
    for (const auto& c : cases) {
        set_war(0);
        Reply r = run(232, c.data);
        ASSERT_TRUE(r.got);
        EXPECT_EQ(r.state & kFailed, kFailed);
        EXPECT_EQ(get_war(), WAR_BAD_PARAM);
    }
    EXPECT_EQ(Rconfig::get_cmd_mat_history_num(), before);
}

TEST_F(SettingsCmdTest, ReducedModeBlockSwitchesAndReportContent)
{
    Reply r = run(53);
    EXPECT_EQ(r.data.size(), 79u);

    run(50, Bytes{}.u8(1));
    r = run(49);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{1}));
    run(50, Bytes{}.u8(0));
    EXPECT_EQ(Rconfig::get_reduced_on(), 0);

    run(70, Bytes{}.u8(1));
    r = run(5);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{1}));
    run(70, Bytes{}.u8(0));

    run(66, Bytes{}.u8(7));
    EXPECT_EQ(Rconfig::get_allow_approx_motion(), 1);

    r = run(47, Bytes{}.f32(kNan));
    EXPECT_EQ(r.state & kFailed, kFailed);
}

// A DH change is refused only while a planned motion runs (run state 1 in
// position mode); at rest, in the state 2 a finished move leaves, paused or
// in a streaming mode it is taken.
TEST_F(SettingsCmdTest, DhChangeRefusedWhileAPlannedMotionRunsOrWithValuesNoArmHas)
{
    Bytes table;
    for (int i = 0; i < 28; ++i)
        table.f32(i % 4 == 1 ? 100.0 : 0.0);
    Bytes builtin = table;
    builtin.u8(3);  // the built-in table; no file written

    const struct {
        int runing;
        uint32_t mode;
        bool busy;  // the task process holds a task
        bool taken;
    } cases[] = {
        {RUN_MOVING, MODE_POSITION, true, false},
        {RUN_MOVING2, MODE_POSITION, false, true},
        {RUN_MOVING2, MODE_POSITION, true, true},
        {RUN_READY, MODE_POSITION, false, true},
        {RUN_STOPPED, MODE_POSITION, true, true},
        {RUN_PAUSED, MODE_POSITION, false, true},
        {RUN_MOVING, MODE_SERVOJ, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runing * 100 + static_cast<int>(c.mode) * 10 + (c.busy ? 1 : 0));
        ry_state_block().runing.store(c.runing);
        ry_state_block().runing_mode.store(c.mode);
        set_busy(1, c.busy ? 1 : 0);
        Reply r = run(68, builtin);
        EXPECT_EQ(r.state & kFailed, c.taken ? 0 : kFailed);
    }
    set_busy(1, 0);
    ry_state_block().runing_mode.store(MODE_POSITION);
    ry_state_block().runing.store(RUN_STOPPED);

    Bytes bad;
    for (int i = 0; i < 28; ++i)
        bad.f32(i == 5 ? kNan : 0.0);
    bad.u8(2);
    Reply r = run(68, bad);
    EXPECT_EQ(r.state & kFailed, kFailed);
    EXPECT_EQ(get_war(), WAR_BAD_PARAM);

    Bytes too_long;
    for (int i = 0; i < 28; ++i)
        too_long.f32(i == 1 ? 2500.0 : 0.0);
    too_long.u8(2);
    r = run(68, too_long);
    EXPECT_EQ(r.state & kFailed, kFailed);
}

TEST_F(SettingsCmdTest, CollisionToolByLength)
{
    // Length 2: the tool type alone.
    Reply r = run(78, Bytes{}.u8(3));
    EXPECT_EQ(r.state & kFailed, 0);
    double params[6];
    EXPECT_EQ(Rconfig::get_collis_tool(params), 3);

    // Two parameters, then the type.
    r = run(78, Bytes{}.f32s({10, 20}).u8(4));
    EXPECT_EQ(r.state & kFailed, 0);
    EXPECT_EQ(Rconfig::get_collis_tool(params), 4);
    EXPECT_DOUBLE_EQ(params[1], 20.0);

    // More parameters than the tool model holds, none at all, or not numbers.
    const Bytes refused[] = {Bytes{}.f32s({1, 2, 3, 4, 5, 6, 7}).u8(5), Bytes{}, Bytes{}.f32(kNan).u8(5)};
    for (const Bytes& b : refused) {
        set_war(0);
        r = run(78, b);
        EXPECT_EQ(r.state & kFailed, kFailed);
        EXPECT_EQ(get_war(), WAR_BAD_PARAM);
        EXPECT_EQ(Rconfig::get_collis_tool(params), 4);
    }
}

TEST_F(SettingsCmdTest, SaveWritesTheSettingsAndCleanBringsBackTheDefaults)
{
    run(37, Bytes{}.u8(4));
    EXPECT_EQ(Rconfig::get_collis_sens(), 4);
    Reply r = run(40);
    EXPECT_EQ(r.state & kFailed, 0);
    std::stringstream saved;
    saved << std::ifstream("ry_config.ini").rdbuf();
    EXPECT_NE(saved.str().find("collis_sens=4"), std::string::npos) << saved.str();

    r = run(39);
    EXPECT_EQ(r.state & kFailed, 0);
    std::stringstream cleaned;
    cleaned << std::ifstream("ry_config.ini").rdbuf();
    EXPECT_NE(cleaned.str().find("collis_sens=3"), std::string::npos) << cleaned.str();
}

}  // namespace
