// Planned motion commands, queued settings, feedback check and mask through
// the dispatcher: the queued task records and the reply bytes.
#include <cmath>

#include <optional>

#include "cmd_fixture.h"
#include "maths/pose_geometry.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "support/state_scope.h"

namespace {

// Each test picks the motion mode with RobotStateScope::mode where it matters, sends a command
// through run() and then reads the queue and the reply. The optional lets TearDown end the state
// scope before the base class cleans up, which the reverse order of destruction alone would not
// give.
class MoveCmdTest : public CmdTest {
protected:
    void SetUp() override
    {
        CmdTest::SetUp();
        state_.emplace();  // the motion mode and run state as each test sets them
        RobotStateScope::runing(0);
    }
    void TearDown() override
    {
        state_.reset();  // before the fixture's own state clean-up
        CmdTest::TearDown();
    }
    std::optional<RobotStateScope> state_;
    // The one task the last command queued.
    task_t queued()
    {
        // The second pop proves that nothing else was queued. Call this once after each command
        // that queues: a task left behind would be popped first by the next check and fail it
        // there.
        task_t t{};
        EXPECT_TRUE(pop(&t));
        task_t more{};
        EXPECT_FALSE(pop(&more)) << "one task per command";
        return t;
    }
};

Bytes line_short(double speed, double acc)
{
    // Nine floats, position, rotation, speed, acceleration and a last 0, make 36 data bytes, so
    // length 37 with the code byte. Tests append bytes or another float to reach the longer forms
    // of the same command.
    return Bytes{}.f32s({300, 10, 200, M_PI, 0, 0.5, speed, acc, 0});
}

TEST_F(MoveCmdTest, LineShortFormFloorsAndCheckByte)
{
    struct Case {
        double speed, acc, velo, accq;
    };
    // Zero, negative and NaN inputs all end at the floors of 0.1 for speed and 1 for acceleration,
    // while 100 and 2000 pass unchanged. NaN has its own row because a plain "less than the floor"
    // test is false for it.
    const Case cases[] = {
        {0, 0, 0.1, 1}, {-5, -1, 0.1, 1}, {NAN, NAN, 0.1, 1}, {100, 2000, 100, 2000},
    };
    for (const Case& c : cases) {
        Reply r = run(21, line_short(c.speed, c.acc));
        ASSERT_EQ(r.data.size(), 2u);  // S+Q, no check byte
        task_t t = queued();
        EXPECT_EQ(t.cm, 6);
        EXPECT_NEAR(t.velo, c.velo, 1e-6);
        EXPECT_NEAR(t.acc, c.accq, 1e-6);
        EXPECT_EQ(t.move_flags, 0);
        EXPECT_EQ(t.cmd.frame.function, 21);
    }
    // Check byte 0 and the multi-configuration byte.
    Reply r = run(21, line_short(50, 500).u8(0).u8(2));
    ASSERT_EQ(r.data.size(), 3u);
    EXPECT_EQ(r.data[2], 0);
    task_t t = queued();
    EXPECT_EQ(t.multi_config, 2);
    double pose[6];
    frame_to_pose(t.pos1, pose);
    EXPECT_NEAR(pose[0], 300, 1e-3);
    EXPECT_NEAR(pose[5], 0.5, 1e-6);
}

TEST_F(MoveCmdTest, LineLongFormRadiusSelectsKind)
{
    struct Case {
        double radius;
        int kind;
    };
    // Radius 0 belongs with the positive radii: only the negative one gives kind 6, and 0 and 5
    // both give kind 7.
    for (const Case& c : {Case{-1, 6}, Case{0, 7}, Case{5, 7}}) {
        Bytes b = line_short(50, 500).f32(c.radius).u8(0).u8(0).u8(1);
        Reply r = run(21, b);
        ASSERT_EQ(r.data.size(), 3u);
        task_t t = queued();
        EXPECT_EQ(t.cm, c.kind);
        EXPECT_EQ(t.radius, c.radius);
    }
    // Rotation vector form relative to the tool keeps turns beyond pi.
    Bytes b = Bytes{}.f32s({0, 0, 10, 0, 0, 4.0, 50, 500, 0, -1}).u8(1).u8(1).u8(0).u8(3);
    run(21, b);
    task_t t = queued();
    // The first byte after the ten floats marks the move as relative to the tool, and the last
    // one, 3, is the multi-configuration byte.
    EXPECT_EQ(t.move_flags, 0x01);
    EXPECT_EQ(t.multi_config, 3);
    EXPECT_EQ(t.tmp_a, 1);
    // A yaw of 4.0 is past half a turn, so it is split: tmp_a is 1 and tmp_c holds the rest, 4.0 -
    // 3.1416 = 0.8584.
    EXPECT_NEAR(t.tmp_c, 4.0 - M_PI, 1e-6);
}

TEST_F(MoveCmdTest, ToolLineKeepsTheFullYaw)
{
    // This code has no frame byte in its nine floats, yet the task carries the tool flag 0x01.
    Reply r = run(28, Bytes{}.f32s({0, 0, 0, 0, 0, 4.0, 50, 500, 0}));
    ASSERT_EQ(r.data.size(), 2u);
    task_t t = queued();
    EXPECT_EQ(t.cm, 8);
    EXPECT_EQ(t.move_flags, 0x01);
    EXPECT_NEAR(t.rotvec[2], 4.0, 1e-6);
    EXPECT_EQ(t.tmp_a, 1);
    EXPECT_NEAR(t.tmp_c, 4.0 - M_PI, 1e-6);
}

TEST_F(MoveCmdTest, OnlineModesBypassTheQueue)
{
    RobotStateScope::mode(7);
    // An absolute line goes to the online target; no check byte even when asked.
    Reply r = run(21, line_short(50, 500).u8(0));
    EXPECT_EQ(r.data.size(), 2u);
    EXPECT_EQ(cmd_record().online_cart_calls, 1);
    EXPECT_FALSE(cmd_record().online_cart_relative);
    task_t t;
    EXPECT_FALSE(pop(&t));
    // Besides the empty queue, the task record of the last dispatch must keep kind 0, so that no
    // caller takes the online move for a planned one.
    EXPECT_EQ(last_task.cm, 0);
    // A tool-relative line is queued as usual.
    run(28, line_short(50, 500));
    EXPECT_EQ(queued().cm, 8);
    // A Cartesian relative move targets the present pose.
    run(83, Bytes{}.f32s({1, 2, 3, 0, 0, 0, 0, 50, 500, 0, 0}).u8(0).u8(0));
    // The count runs on from the absolute line above, so 2 means one more call for this move.
    EXPECT_EQ(cmd_record().online_cart_calls, 2);
    EXPECT_TRUE(cmd_record().online_cart_relative);
    EXPECT_FALSE(pop(&t));

    RobotStateScope::mode(6);
    r = run(23, Bytes{}.f32s({0.1, 0.2, 0.3, 0, 0, 0, 0, 100, 0, 0}).u8(1));
    EXPECT_EQ(r.data.size(), 2u);
    EXPECT_EQ(cmd_record().online_joint_calls, 1);
    EXPECT_DOUBLE_EQ(cmd_record().online_joint_limits[0], std::fabs(Rconfig::get_p2p_jerk()));
    // The request gives acceleration 0, which is raised to the 0.01 floor and then held to the
    // configured maximum. The speed of 100 comes out as p2p_velo_max.
    EXPECT_DOUBLE_EQ(cmd_record().online_joint_limits[1], std::fmin(0.01, Rconfig::get_p2p_accmax()));
    EXPECT_DOUBLE_EQ(cmd_record().online_joint_limits[2], p2p_velo_max);
    EXPECT_FALSE(pop(&t));
    EXPECT_EQ(r.state & 0x08, 0);

    // A target the generator refuses is answered with the failure bit, never as done.
    cmd_record().online_refuse = true;
    // The mode is still 6 here, so this is the joint generator refusing; the switch to mode 7
    // below covers the two Cartesian paths with the same refusal set.
    r = run(23, Bytes{}.f32s({0.1, 0.2, 0.3, 0, 0, 0, 0, 100, 0, 0}).u8(1));
    EXPECT_EQ(r.state & 0x08, 0x08);
    RobotStateScope::mode(7);
    r = run(21, line_short(50, 500).u8(0));
    EXPECT_EQ(r.state & 0x08, 0x08);
    EXPECT_EQ(r.data.size(), 2u);
    r = run(83, Bytes{}.f32s({1, 2, 3, 0, 0, 0, 0, 50, 500, 0, 0}).u8(0).u8(0));
    EXPECT_EQ(r.state & 0x08, 0x08);
    EXPECT_FALSE(pop(&t));
}

TEST_F(MoveCmdTest, JointMovesAndCheckBytes)
{
    Bytes j = Bytes{}.f32s({0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0, 0, 2.5});
    Reply r = run(23, j);
    EXPECT_EQ(r.data.size(), 2u);  // no check byte asked, none given
    task_t t = queued();
    EXPECT_EQ(t.cm, 1);
    EXPECT_NEAR(t.angle[6], 0.7, 1e-6);
    // Speed and acceleration were sent as 0 and take the joint floors, 0.001 and 0.01, which
    // differ from those of a line. The last float, 2.5, shows up in both time and radius.
    EXPECT_NEAR(t.velo, 0.001, 1e-9);
    EXPECT_NEAR(t.acc, 0.01, 1e-9);
    EXPECT_NEAR(t.time, 2.5, 1e-6);
    EXPECT_NEAR(t.radius, 2.5, 1e-6);

    r = run(24, j);
    ASSERT_EQ(r.data.size(), 3u);  // code 24 always carries the check byte
    EXPECT_EQ(r.data[2], 0);
    EXPECT_EQ(queued().cm, 2);

    // Check byte 1 waits for the check result.
    set_check_result(1);
    Bytes jc = j;
    r = run(23, jc.u8(1));
    ASSERT_EQ(r.data.size(), 3u);
    EXPECT_EQ(r.data[2], 1);
    EXPECT_EQ(queued().only_check, 1);

    r = run(25, Bytes{}.f32s({1, 2, 3}).u8(4));
    ASSERT_EQ(r.data.size(), 3u);
    EXPECT_EQ(r.data[2], 0);  // above 3 counts as 0
    t = queued();
    EXPECT_EQ(t.cm, 3);
    EXPECT_NEAR(t.velo, 1, 1e-6);
    EXPECT_NEAR(t.time, 3, 1e-6);
}

TEST_F(MoveCmdTest, RelativeMoves)
{
    struct Case {
        int joint;
        double radius;
        int kind;
        uint8_t flags;
    };
    // With the joint byte set, radius 0 gives kind 1 and radius 3 gives kind 2. Without it the
    // move is Cartesian, and radius 0 gives kind 7 while a negative one gives 6, as for a line.
    const Case cases[] = {{1, 0, 1, 0x04}, {1, 3, 2, 0x04}, {0, 0, 7, 0x02}, {0, -1, 6, 0x02}};
    for (const Case& c : cases) {
        Reply r = run(83, Bytes{}.f32s({0.1, 0, 0, 0, 0, 0, 0, 50, 500, 1, c.radius}).u8(c.joint).u8(0).u8(0).u8(1));
        ASSERT_EQ(r.data.size(), 3u);
        task_t t = queued();
        EXPECT_EQ(t.cm, c.kind);
        EXPECT_EQ(t.move_flags, c.flags);
        EXPECT_EQ(t.multi_config, 1);
        EXPECT_NEAR(t.time, 1, 1e-6);
    }
    // Rotation vector offset beyond half a turn.
    run(83, Bytes{}.f32s({0, 0, 0, 0, 0, -5, 0, 50, 500, 0, -1}).u8(0).u8(1));
    task_t t = queued();
    EXPECT_EQ(t.tmp_a, 1);  // the norm is split; the sign lives in the axis
    // The split works on the length of the rotation vector: 5 - 3.1416 = 1.8584, although the yaw
    // sent is -5.
    EXPECT_NEAR(t.tmp_c, 5 - M_PI, 1e-6);
    EXPECT_NEAR(t.rotvec[2], -5, 1e-6);
}

TEST_F(MoveCmdTest, OtherMoves)
{
    Reply r = run(22, Bytes{}.f32s({1, 2, 3, 0, 0, 0, 50, 500, 0, -2}).u8(0).u8(1));
    ASSERT_EQ(r.data.size(), 3u);
    task_t t = queued();
    EXPECT_EQ(t.cm, 7);
    EXPECT_EQ(t.radius, -2);  // kept whatever its sign
    EXPECT_EQ(t.multi_config, 1);

    struct Case {
        int tool, base;
        uint8_t flags;
    };
    // With both bytes set, the tool flag wins. The yaw of 3.5 is past half a turn, but tmp_a
    // records this only for the relative forms; the absolute one leaves it 0.
    for (const Case& c : {Case{0, 0, 0}, Case{1, 1, 0x01}, Case{0, 1, 0x02}}) {
        run(92, Bytes{}.f32s({1, 2, 3, 0, 0, 3.5, 50, 500, 0}).u8(c.tool).u8(c.base));
        t = queued();
        EXPECT_EQ(t.cm, 9);
        EXPECT_EQ(t.move_flags, c.flags);
        EXPECT_EQ(t.tmp_a, c.flags != 0 ? 1 : 0);
    }

    // Two poses of six floats, then speed, acceleration, 0 and 150: 64 data bytes, length 65. One
    // and three more bytes give lengths 66 and 68, whose replies gain the check byte.
    Bytes circle = Bytes{}.f32s({1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 50, 500, 0, 150});
    r = run(27, circle);
    EXPECT_EQ(r.data.size(), 2u);
    t = queued();
    EXPECT_EQ(t.cm, 11);
    EXPECT_EQ(t.radius, 150);
    EXPECT_NEAR(t.pos2[7], 1, 1e-6);
    Bytes c66 = circle;
    r = run(27, c66.u8(0));
    EXPECT_EQ(r.data.size(), 3u);
    // Takes the task off the queue, so that the next queued() finds just its own.
    queued();
    Bytes c68 = circle;
    r = run(27, c68.u8(1).u8(1).u8(0));
    EXPECT_EQ(r.data.size(), 3u);
    EXPECT_EQ(queued().move_flags, 0x01);
}

TEST_F(MoveCmdTest, QueuedSettings)
{
    struct Case {
        int code, kind;
    };
    for (const Case& c : {Case{26, 31}, Case{31, 21}, Case{32, 22}, Case{33, 23}, Case{34, 24}}) {
        Reply r = run(c.code, Bytes{}.f32(1.5));
        EXPECT_EQ(r.data.size(), 2u);
        task_t t = queued();
        EXPECT_EQ(t.cm, c.kind);
        EXPECT_FLOAT_EQ(t.tmp_c, 1.5f);
    }
    Reply r = run(80, Bytes{}.u8(1));
    EXPECT_TRUE(r.data.empty());
    task_t t = queued();
    EXPECT_EQ(t.cm, 25);
    EXPECT_EQ(t.tmp_a, 1);
}

TEST_F(MoveCmdTest, FeedbackCheckAndMask)
{
    Reply r = run(253);
    EXPECT_EQ(r.data.size(), 2u);
    task_t t = queued();
    EXPECT_EQ(t.cm, 99);
    EXPECT_EQ(t.task_id, 1);
    EXPECT_TRUE(cmd_record().feedback.empty());

    RobotStateScope::mode(1);
    r = run(253);
    EXPECT_EQ(r.data.size(), 2u);
    EXPECT_FALSE(pop(&t));
    ASSERT_EQ(cmd_record().feedback.size(), 1u);
    // In mode 1 the check is answered by a direct feedback call, and nothing reaches the queue.
    EXPECT_EQ(cmd_record().feedback[0], (std::vector<int>{2, 0, 2}));

    r = run(254, Bytes{}.u8(3));
    EXPECT_TRUE(r.got);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(client.slot.feedback_type, 3);
    // A frame whose connection has gone changes nothing.
    rybus_t f = client.request(254, 2);
    f.frame.data[0] = 0;
    // A generation that differs from the slot's stands for a closed connection, so the 0 in this
    // frame must not replace the stored 3.
    f.client_gen = client.slot.generation + 1;
    task_t task;
    (void)proc.dispatch(&f, &task);
    EXPECT_EQ(client.slot.feedback_type, 3);
}

TEST_F(MoveCmdTest, ReboundDropsTheTaskButReplies)
{
    set_collision_reb(1);
    Reply r = run(21, line_short(50, 500));
    EXPECT_EQ(r.data.size(), 2u);
    task_t t;
    EXPECT_FALSE(pop(&t));
}

}  // namespace
