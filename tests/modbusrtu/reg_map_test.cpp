// The register map's hooks against a stand-in robot, joint drives and tool board.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "modbus_fakes.h"
#include "modbusrtu/reg_map.h"
#include "modbusrtu/reg_store.h"
#include "ry_state/ry_state.h"
#include "rybus/rybus_proc.h"

namespace {

class RegMapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_register_store_for_test();
        table_.robot = &robot_;
        joints_.robot = &robot_;
        bind_register_hooks(robot_, joints_);
    }
    void TearDown() override { reset_register_store_for_test(); }

    uint16_t ir(int a)
    {
        uint16_t v = 0;
        EXPECT_EQ(read_input_registers(a, 1, &v), 0);
        return v;
    }
    uint16_t hr(int a)
    {
        uint16_t v = 0;
        EXPECT_EQ(read_holding_registers(a, 1, &v), 0);
        return v;
    }
    void write_hr(int a, uint16_t v) { EXPECT_EQ(write_holding_registers(a, &v, 1), 0); }
    uint8_t coil(int a)
    {
        uint8_t v = 0;
        EXPECT_EQ(read_coils(a, 1, &v), 0);
        return v;
    }
    void write_coil(int a, uint8_t v) { EXPECT_EQ(write_coils(a, &v, 1), 0); }

    FakeRobot robot_;
    FakeTable table_;
    FakeJoints joints_;
    FakeToolIo tool_;
    SeamBinding<ComponentTable> b2_{&table_};
    SeamBinding<ToolIo> b4_{&tool_};
};

}  // namespace

TEST(RegMapScale, RoundsHalfAwayFromZeroAndSaturates)
{
    const double deg10 = 10.0 * kRegDegPerRad;
    EXPECT_EQ(regmap_scale(-0.5, deg10), 0xFEE2);  // -286.47... reads as -286
    EXPECT_EQ(regmap_scale(1.2345, deg10), 707);
    EXPECT_EQ(regmap_scale(0.25, 2.0), 1);         // 0.5 rounds away from zero
    EXPECT_EQ(regmap_scale(-0.25, 2.0), 0xFFFF);
    EXPECT_EQ(regmap_scale(std::numeric_limits<double>::infinity(), 1.0), 0x7FFF);
    EXPECT_EQ(regmap_scale(-std::numeric_limits<double>::infinity(), 1.0), 0x8000);
    EXPECT_EQ(regmap_scale(std::nan(""), 1.0), 0);
    EXPECT_EQ(regmap_scale(1e300, 10.0), 0x7FFF);
    EXPECT_EQ(regmap_scale(4000.0, 10.0), 0x7FFF);   // 40000 does not fit a signed register
    EXPECT_EQ(regmap_scale(-3276.8, 10.0), 0x8000);
}

TEST_F(RegMapTest, ModeAndStateRegisters)
{
    RobotStateScope::mode(1);
    RobotStateScope::runing(2);
    EXPECT_EQ(hr(32), 1);
    EXPECT_EQ(hr(33), 2);

    // 0x0104: payload check done, mode 4 from mode 1: stop for the change first.
    write_hr(32, 0x0104);
    EXPECT_EQ(robot_.payload_check, 1);
    EXPECT_EQ(robot_.calls, (std::vector<std::string>{"runing 5", "mode 4"}));
    // 0x000B only clears the flag.
    robot_.calls.clear();
    write_hr(32, 0x000B);
    EXPECT_EQ(robot_.payload_check, 0);
    EXPECT_TRUE(robot_.calls.empty());
    // A mode the state refuses is still answered; the register reads the mode in force.
    write_hr(32, 3);
    EXPECT_EQ(robot_.calls.back(), "mode 3");
    EXPECT_EQ(hr(32), 4);

    robot_.calls.clear();
    write_hr(33, 2);  // not a state a master may ask for
    EXPECT_TRUE(robot_.calls.empty());
    write_hr(33, 6);
    EXPECT_EQ(robot_.calls, std::vector<std::string>{"runing 6"});
}

TEST_F(RegMapTest, StateAndModeCoils)
{
    RobotStateScope::runing(4);
    EXPECT_EQ(coil(145), 1);
    write_coil(145, 1);  // already stopped: no hook
    EXPECT_TRUE(robot_.calls.empty());
    write_coil(145, 0);
    EXPECT_EQ(robot_.calls, std::vector<std::string>{"runing 0"});
    EXPECT_EQ(coil(144), 0);
    write_coil(144, 1);
    EXPECT_EQ(get_runing(), 3);
    EXPECT_EQ(coil(144), 1);
    EXPECT_EQ(coil(145), 0);

    robot_.calls.clear();
    RobotStateScope::mode(0);
    EXPECT_EQ(coil(146), 1);
    write_coil(148, 1);  // mode 2, from mode 0: no stop
    EXPECT_EQ(robot_.calls, std::vector<std::string>{"mode 2"});
    EXPECT_EQ(robot_.payload_check, 0);
    EXPECT_EQ(coil(148), 1);
    write_coil(148, 0);
    EXPECT_EQ(get_runing_mode(), 0u);
}

TEST_F(RegMapTest, JointEnableAndBrakeCoils)
{
    const double zero[7] = {0, 0, 0, 0, 0, 0, 0};
    state_init(zero, 0, 0);
    set_simulation(0);
    // Enable joint 3: stop, resynchronise, position mode, then the drive.
    write_coil(137, 1);
    EXPECT_EQ(robot_.calls, (std::vector<std::string>{"reset 1", "pos_mods", "able 3 1"}));
    EXPECT_EQ(get_runing(), RUN_STOPPED);
    EXPECT_EQ(get_mtable() & 0x7F, 0x4u);
    EXPECT_EQ(get_mtbrake() & 0x7F, 0x4u);
    EXPECT_EQ(coil(137), 1);

    // The drive already in the requested state: nothing else happens.
    robot_.calls.clear();
    write_coil(137, 1);
    EXPECT_TRUE(robot_.calls.empty());

    // A refused drive call leaves the coil as it was.
    joints_.fail = 5;
    set_mtable(4, 0);
    robot_.calls.clear();
    write_coil(138, 1);
    ASSERT_FALSE(robot_.calls.empty());
    EXPECT_EQ(robot_.calls.back(), "able 4 1");
    EXPECT_EQ(get_coil_cell(138)->get_value(), 0);
    EXPECT_EQ(get_mtable() & 0x08, 0u);

    // Joint 7's coils take nothing.
    write_coil(134, 1);
    write_coil(141, 1);
    EXPECT_EQ(coil(134), 0);
    EXPECT_EQ(coil(141), 0);
}

// A brake coil works on its joint alone: disable it, write the brake, and
// only a brake the drive took changes the tables. Unlike the brake command it
// neither stops nor resynchronises: the run state and the queued motion stay.
TEST_F(RegMapTest, BrakeCoilsLeaveTheRunStateAndTheMotionAlone)
{
    const double zero[7] = {0, 0, 0, 0, 0, 0, 0};
    state_init(zero, 0x3F, 0x3F);
    set_simulation(0);
    RobotStateScope::runing(RUN_MOVING2);
    struct Case {
        int coil;
        uint8_t value;
        int fail;                           // the drives' answer
        std::vector<std::string> calls;
        uint32_t mtable, mtbrake;           // afterwards
        uint8_t reads;                      // the coil afterwards
    };
    const Case cases[] = {
        {129, 0, 0, {"able 2 0", "brake 2 0"}, 0x3D, 0x3D, 0},
        {129, 1, 0, {"able 2 0", "brake 2 1"}, 0x3D, 0x3F, 1},
        {133, 0, 3, {"able 6 0", "brake 6 0"}, 0x3D, 0x3F, 1},  // the drive refused: tables as they were
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.coil * 10 + c.value);
        (void)coil(c.coil);
        joints_.fail = c.fail;
        robot_.calls.clear();
        write_coil(c.coil, c.value);
        EXPECT_EQ(robot_.calls, c.calls);
        EXPECT_EQ(get_runing(), RUN_MOVING2);
        EXPECT_EQ(get_mtable() & 0x7F, c.mtable);
        EXPECT_EQ(get_mtbrake() & 0x7F, c.mtbrake);
        EXPECT_EQ(coil(c.coil), c.reads);
    }
    joints_.fail = 0;
}

// The enable coils run the enable command's own handler.
TEST_F(RegMapTest, JointCoilsLeaveTheStateTheBinaryCommandLeaves)
{
    struct After {
        uint32_t mtable, mtbrake;
        int runing, enable_done;
        std::vector<std::string> calls;
        bool operator==(const After& o) const
        {
            return mtable == o.mtable && mtbrake == o.mtbrake && runing == o.runing &&
                   enable_done == o.enable_done && calls == o.calls;
        }
    };
    struct Case {
        const char* what;
        int coil, code, joint, value;
        bool simulation;
        uint32_t ables, brakes;  // drives enabled and brakes released before (bit per joint)
    };
    const Case cases[] = {
        {"enable joint 3", 137, 11, 3, 1, false, 0x00, 0x00},
        {"disable joint 5", 139, 11, 5, 0, false, 0x1F, 0x1F},
        {"enable joint 1 in simulation", 135, 11, 1, 1, true, 0x00, 0x00},
    };
    const double zero[7] = {0, 0, 0, 0, 0, 0, 0};
    Rybus_proc commands(nullptr, nullptr, joints_);
    auto run = [&](const Case& c, bool by_coil) {
        state_init(zero, c.ables, c.brakes);
        set_runing(RUN_READY);
        set_enable_done(0);
        set_simulation(c.simulation ? 1 : 0);
        for (int j = 0; j < 6; ++j)
            joints_.ables[j] = (c.ables >> j) & 1;
        robot_.calls.clear();
        if (by_coil) {
            uint8_t v = static_cast<uint8_t>(c.value);
            EXPECT_EQ(write_coils(c.coil, &v, 1), 0);
        } else {
            rybus_t f = rybus_make(INTF_NONE);
            f.frame.reset(c.code);
            f.frame.put_u8(c.joint);
            f.frame.put_u8(c.value);
            commands.execute(&f);
        }
        return After{get_mtable() & 0x7F, get_mtbrake() & 0x7F, get_runing(), get_enable_done(), robot_.calls};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const After coil = run(c, true);
        const After command = run(c, false);
        EXPECT_TRUE(coil == command);
        EXPECT_EQ(coil.enable_done, command.enable_done);
        EXPECT_EQ(coil.calls, command.calls);
        EXPECT_EQ(coil.enable_done, c.code == 11 && !c.simulation ? 1 : 0);
        if (!c.simulation) {
            EXPECT_FALSE(coil.calls.empty());
        }
    }
    set_simulation(0);
}

TEST_F(RegMapTest, ToolOutputsInputsAndAnalogs)
{
    write_coil(35, 1);
    write_coil(35, 0);
    tool_.tool_do = 0x08;
    write_coil(35, 0);
    // The coil reads the cached tool outputs: the write of 0 right after the
    // write of 1 met a coil still reading 0 and reached no hook.
    EXPECT_EQ(tool_.writes, (std::vector<int>{0x0808, 0x0800}));
    EXPECT_EQ(coil(35), 1);
    tool_.tool_do = 0x1F;
    EXPECT_EQ(coil(36), 1);

    tool_.writes.clear();
    write_hr(2, 0x0005);
    EXPECT_EQ(tool_.writes, std::vector<int>{0x1F05});
    get_holding_register_cell(2)->set_value(0xFFE0);
    EXPECT_EQ(hr(2), 0xFFFF);  // bits 5-15 are storage, 0-4 the tool outputs

    tool_.regs[0x16] = 4095;
    tool_.regs[0x17] = 1;
    tool_.regs[0x14] = 0b1010;
    EXPECT_EQ(ir(7), 3300);
    EXPECT_EQ(ir(8), 0);
    EXPECT_EQ(ir(2), 0b1010);
    uint8_t di[4];
    ASSERT_EQ(read_discrete_inputs(32, 4, di), 0);
    EXPECT_EQ(Bytes(di, di + 4), (Bytes{0, 1, 0, 1}));

    // The bus fails: reads keep what they reported, writes are refused.
    tool_.fail = -1;
    tool_.regs[0x16] = 0;
    EXPECT_EQ(ir(7), 3300);
    tool_.tool_do = 0;
    write_hr(2, 0x0001);
    EXPECT_EQ(get_holding_register_cell(2)->get_value(), 0xFFE0);
}

TEST_F(RegMapTest, LiveInputRegisters)
{
    RobotStateScope::error(0x1234);
    set_war(12);
    robot_.counter = 0x00050006;
    const double joints[7] = {0, 0, 0, 0, 0, 0, -0.5};
    set_joint_pos(joints);
    const double rpy[6] = {123.46, 0, -0.04, 0, 0, -0.5};
    const double rotvec[6] = {123.46, 0, -0.04, 0, 1.2345, 0};
    hold_tcp_pose(rpy, rotvec);
    robot_.mass = 1.2345;
    robot_.com[2] = 15.5;
    robot_.tcp[1] = 2.0;
    robot_.world[3] = 0.1;
    robot_.temps[0] = -3;
    robot_.speeds[1] = 0.01;
    robot_.tcp_speed = 250.0;
    struct Expect {
        int address;
        uint16_t value;
    };
    for (Expect e : {Expect{32, 0x1234}, Expect{33, 12}, Expect{34, 5}, Expect{35, 6}, Expect{64, 1235},
                     Expect{66, 0}, Expect{69, 0xFEE2}, Expect{71, 707}, Expect{73, 1235}, Expect{76, 155},
                     Expect{78, 20}, Expect{86, 57}, Expect{95, 0xFEE2}, Expect{96, 0xFFFD}, Expect{104, 6},
                     Expect{110, 2500}}) {
        EXPECT_EQ(ir(e.address), e.value) << e.address;
    }
    // Not part of the map: plain storage.
    get_input_register_cell(111)->set_value(9);
    EXPECT_EQ(ir(111), 9);
}

TEST_F(RegMapTest, ReducedModeAndFenceCoils)
{
    write_coil(142, 1);
    write_coil(143, 1);
    EXPECT_EQ(robot_.reduced, 1);
    EXPECT_EQ(robot_.fence, 1);
    robot_.fence = 0;
    EXPECT_EQ(coil(143), 0);
}
