// Robot state commands through the dispatcher.
#include <fstream>
#include <sstream>

#include "cmd_fixture.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "rybus/drive_ops.h"

namespace {

const double kZeroJoints[7] = {};

using StateCmdTest = CmdTest;

TEST_F(StateCmdTest, EnableInSimulationSendsNothing)
{
    set_simulation(1);
    Reply r = run(11, Bytes{}.u8(3).u8(1));
    EXPECT_FALSE(r.got);
    EXPECT_EQ(last_ret, ReplyResult::kDelivered);
    EXPECT_TRUE(cmd_record().drive_calls.empty());
}

TEST_F(StateCmdTest, EnableRules)
{
    struct Case {
        int ables[6];
        int id, en, drive_ret;
        bool drives_called;   // the enable sequence ran
        int war;              // warning afterwards
        uint32_t mtable;      // enable table afterwards (starts 0)
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0}, 0, 1, 0, false, 12, 0x00},    // id 0: warning, still a reply
        {{0, 0, 1, 0, 0, 0}, 3, 1, 0, false, 0, 0x00},     // already enabled: nothing
        {{0, 0, 0, 0, 0, 0}, 3, 1, 0, true, 0, 0x04},      // enable joint 3
        {{1, 1, 1, 1, 1, 1}, 7, 1, 0, false, 0, 0x00},     // all enabled already
        {{0, 0, 0, 0, 0, 0}, 8, 0, 0, false, 0, 0x00},     // none to disable
        {{0, 0, 0, 0, 0, 0}, 7, 1, 0, true, 0, 0x7F},      // enable all
        {{0, 0, 0, 0, 0, 0}, 3, 1, -1, true, 0, 0x00},     // drive refused: tables unchanged
    };
    for (const Case& c : cases) {
        state_init(kZeroJoints, 0, 0);
        set_war(0);
        cmd_record() = CmdRecord{};
        std::memcpy(cmd_record().ables, c.ables, sizeof(c.ables));
        cmd_record().drive_ret = c.drive_ret;
        Reply r = run(11, Bytes{}.u8(c.id).u8(c.en));
        SCOPED_TRACE(c.id * 10 + c.en);
        ASSERT_TRUE(r.got);
        EXPECT_TRUE(r.data.empty());
        EXPECT_EQ(r.state & 0x08, 0);
        EXPECT_EQ(get_war(), c.war);
        EXPECT_EQ(!cmd_record().drive_calls.empty(), c.drives_called);
        EXPECT_EQ(cmd_record().resets, c.drives_called ? 1 : 0);
        EXPECT_EQ(get_mtable() & 0x7F, c.mtable);
        EXPECT_EQ(get_enable_done(), 1);
        if (c.drives_called) {
            EXPECT_EQ(get_runing(), RUN_STOPPED);
            ASSERT_EQ(cmd_record().drive_calls.size(), 2u);
            EXPECT_EQ(cmd_record().drive_calls[0][0], 5);  // position mode first
            const std::vector<int> want = c.id < 7 ? std::vector<int>{1, c.id, c.en} : std::vector<int>{2, 0, c.en};
            EXPECT_EQ(cmd_record().drive_calls[1], want);
        }
    }
}

TEST_F(StateCmdTest, SetStateTakesOnlyItsRequests)
{
    struct Case {
        int from, request, after, war;
    };
    const Case cases[] = {
        {4, 0, 0, 0}, {0, 3, 3, 0}, {0, 4, 4, 0},
        {0, 6, 5, 0},  // stop after the queued motion, with none queued: the state rules stop at once
        {0, 1, 0, 12}, {0, 2, 0, 12}, {0, 5, 0, 12},
    };
    for (const Case& c : cases) {
        state_init(kZeroJoints, 0x7F, 0x7F);  // state 0 needs enabled joints
        set_war(0);
        set_runing(RUN_STOPPED);
        set_runing(c.from);
        ASSERT_EQ(get_runing(), c.from);
        Reply r = run(12, Bytes{}.u8(c.request));
        ASSERT_TRUE(r.got);
        EXPECT_EQ(get_runing(), c.after) << c.request;
        EXPECT_EQ(get_war(), c.war) << c.request;
    }
    // During a collision rebound the request is dropped.
    set_runing(RUN_STOPPED);
    set_collision_reb(1);
    run(12, Bytes{}.u8(0));
    EXPECT_EQ(get_runing(), RUN_STOPPED);
    set_collision_reb(0);
}

// Started on a payload out of range, the arm is refused every start: the
// start request answers with the failure bit until a client sets a payload,
// which then takes effect at once (nothing can be queued before it).
TEST_F(StateCmdTest, AStartIsRefusedUntilAPayloadIsSetWhenTheFilesWasOutOfRange)
{
    rybus_register_inplan_handlers();
    {
        std::ofstream("ry_config.ini") << "[section_wr]\nload_mass=-2\n";
    }
    Rconfig::init(0);
    state_init(kZeroJoints, 0x7F, 0x7F);
    ASSERT_EQ(get_runing(), RUN_STOPPED);
    Reply r = run(12, Bytes{}.u8(0));
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.state & 0x08, 0x08);
    EXPECT_EQ(get_runing(), RUN_STOPPED);

    r = run(36, Bytes{}.f32s({1.5, 0, 0, 40}));
    EXPECT_EQ(r.state & 0x08, 0);
    EXPECT_EQ(last_task.cm, 0) << "not queued";
    double mass = 0, com[3];
    Rconfig::get_load(&mass, com);
    EXPECT_FLOAT_EQ(mass, 1.5);
    EXPECT_FLOAT_EQ(com[2], 40);

    r = run(12, Bytes{}.u8(0));
    EXPECT_EQ(r.state & 0x08, 0);
    EXPECT_EQ(get_runing(), RUN_READY);
    // Once given, a payload is queued with the motion again.
    r = run(36, Bytes{}.f32s({2.0, 0, 0, 0}));
    EXPECT_NE(last_task.cm, 0);
}

TEST_F(StateCmdTest, StateQueueErrorAndClearing)
{
    state_init(kZeroJoints, 0x7F, 0x7F);
    set_runing(RUN_STOPPED);
    set_runing(RUN_READY);
    Reply r = run(13);
    ASSERT_EQ(r.data.size(), 1u);
    EXPECT_EQ(r.data[0], 0);
    EXPECT_EQ(r.state, 0x00);

    task_t t{};
    t.cm = 1;
    task_que.push(&t);
    r = run(14);
    ASSERT_EQ(r.data.size(), 2u);
    EXPECT_EQ(r.u16(0), 1);

    set_err(35);
    set_war(12);
    r = run(15);
    ASSERT_EQ(r.data.size(), 2u);
    EXPECT_EQ(r.data[0], 35);
    EXPECT_EQ(r.data[1], 12);
    EXPECT_EQ(r.state & 0x60, 0x60);

    // Clearing the fence error widens the fence until the arm is back inside.
    r = run(16);
    EXPECT_EQ(get_err(), 0);
    EXPECT_EQ(get_runing(), RUN_STOPPED);
    EXPECT_EQ(Rconfig::get_fense_tolerance_enlarged(), 1);
    run(17);
    EXPECT_EQ(get_war(), 0);
}

TEST_F(StateCmdTest, BrakeDisablesThenWritesTheBrake)
{
    set_mtable(7, 1);
    run(18, Bytes{}.u8(2).u8(1));
    ASSERT_EQ(cmd_record().drive_calls.size(), 2u);
    EXPECT_EQ(cmd_record().drive_calls[0], (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(cmd_record().drive_calls[1], (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(get_mtable() & 0x02, 0u);
    EXPECT_NE(get_mtbrake() & 0x02, 0u);
    EXPECT_EQ(cmd_record().resets, 1);

    cmd_record() = CmdRecord{};
    run(18, Bytes{}.u8(9).u8(0));
    EXPECT_EQ(cmd_record().drive_calls[0], (std::vector<int>{2, 0, 0}));
    EXPECT_EQ(cmd_record().drive_calls[1], (std::vector<int>{4, 0, 0}));
    EXPECT_EQ(get_mtbrake() & 0x7F, 0u);
}

TEST_F(StateCmdTest, ModeChanges)
{
    set_runing(RUN_STOPPED);
    // Above 10: ignored, reported as success.
    Reply r = run(19, Bytes{}.u8(11));
    EXPECT_EQ(r.state & 0x08, 0);
    EXPECT_EQ(get_runing_mode(), 0u);

    r = run(19, Bytes{}.u8(1).u8(1));
    EXPECT_EQ(r.state & 0x08, 0);
    EXPECT_EQ(get_runing_mode(), 1u);
    EXPECT_EQ(get_payload_check_done(), 1);

    // A refused mode fails the reply.
    r = run(19, Bytes{}.u8(3));
    EXPECT_EQ(r.state & 0x08, 0x08);
    EXPECT_EQ(get_runing_mode(), 1u);

    // From one streaming mode to another through state 5.
    r = run(19, Bytes{}.u8(4));
    EXPECT_EQ(get_runing_mode(), 4u);
    EXPECT_EQ(get_payload_check_done(), 0);
    set_runing(RUN_STOPPED);
    r = run(19, Bytes{}.u8(5));
    EXPECT_EQ(r.state & 0x08, 0);
    EXPECT_EQ(get_runing_mode(), 5u);
    EXPECT_EQ(get_runing(), RUN_STOP_CHANGE);
}

TEST_F(StateCmdTest, SimulationSwitch)
{
    run(79, Bytes{}.u8(2));
    EXPECT_EQ(get_war(), 12);
    EXPECT_EQ(get_simulation(), 0);
    set_war(0);
    testing::internal::CaptureStderr();
    run(79, Bytes{}.u8(1));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("set_simulation: 1\n"), std::string::npos);
    EXPECT_EQ(get_simulation(), 1);
    // Teaching is refused in simulation.
    Reply r = run(19, Bytes{}.u8(2));
    EXPECT_EQ(r.state & 0x08, 0x08);
    set_simulation(0);
}

TEST_F(StateCmdTest, ReloadAndShutdownStopFirst)
{
    run(4);
    EXPECT_EQ(cmd_record().reloads, 1);
    EXPECT_EQ(get_runing(), RUN_STOPPED);
    for (int what : {1, 2, 3}) {
        Reply r = run(10, Bytes{}.u8(what));
        EXPECT_TRUE(r.got);
    }
    EXPECT_EQ(cmd_record().power, (std::vector<int>{1, 2}));
    EXPECT_EQ(cmd_record().resets, 3);
}

// With a platform root the request is only written down, never carried out.
TEST_F(StateCmdTest, PowerRequestUnderPlatformRootIsRecordedOnly)
{
    DriveOps real;
    EXPECT_EQ(real.power_request(1), PowerResult::kDone);
    EXPECT_EQ(real.power_request(2), PowerResult::kDone);
    EXPECT_EQ(real.power_request(7), PowerResult::kDone);
    std::ifstream f(root_ + "/power_request");
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), "/sbin/shutdown -h now -t 1\n/sbin/reboot\n");
}

}  // namespace
