// Streaming commands through the dispatcher: what reaches the joint
// streaming and velocity-control generators, and the replies.
#include <cmath>
#include <cstring>
#include <vector>

#include "cmd_fixture.h"
#include "maths/pose_geometry.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"

namespace {

struct StreamRecord {
    std::vector<std::vector<double>> servoj;  // targets handed to joint streaming
    std::vector<double> velocity;             // the last velocity command's values
    int velocity_calls = 0;
    int sync_or_tool = -1;
    double duration = -99;
    uint32_t gen = 0;                         // connection generation of the last velocity command
};

StreamRecord& rec()
{
    static StreamRecord r;
    return r;
}

struct RecordingServoj final : ServojStream {
    int set_target(const double q[7]) override
    {
        rec().servoj.emplace_back(q, q + 7);
        return 0;
    }
};

struct RecordingVelocity final : VelocityControl {
    int set_joint(const double v[7], uint8_t sync, const rybus_t* cmd, double duration) override
    {
        return take(v, 7, sync, cmd, duration);
    }
    int set_cartesian(const double v[6], int32_t tool, const rybus_t* cmd, double duration) override
    {
        return take(v, 6, tool, cmd, duration);
    }
    static int take(const double* v, int n, int flag, const rybus_t* cmd, double duration)
    {
        ++rec().velocity_calls;
        rec().velocity.assign(v, v + n);
        rec().sync_or_tool = flag;
        rec().duration = duration;
        rec().gen = cmd->client_gen;
        return 0;
    }
};

constexpr uint8_t kFailed = 0x08;  // reply state bit: the command failed

class StreamCmdTest : public CmdTest {
protected:
    void SetUp() override
    {
        CmdTest::SetUp();
        build(kType6);
        rec() = StreamRecord{};
        p2p_velo_max = M_PI;
        trs_velo_max = 500.0;
        set_err(0);
        set_joint_pos(kJ);
        rybus_register_stream_handlers();
        // After the fixture's own stand-ins for the state's seams.
        servoj_bound_.emplace(&servoj_);
        velocity_bound_.emplace(&velocity_);
    }
    void TearDown() override
    {
        velocity_bound_.reset();
        servoj_bound_.reset();
        CmdTest::TearDown();
    }
    // FK of joints as a pose.
    std::vector<double> pose_of(const double q[7])
    {
        double T[16], p[6];
        Robotics::forward_kinematics(q, T);
        frame_to_pose(T, p);
        return std::vector<double>(p, p + 6);
    }
    static constexpr double kJ[7] = {0.2, -0.3, -0.5, 0.1, 0.6, -0.2, 0.0};  // present joints
    RecordingServoj servoj_;
    RecordingVelocity velocity_;
    std::optional<SeamBinding<ServojStream>> servoj_bound_;
    std::optional<SeamBinding<VelocityControl>> velocity_bound_;
};

TEST_F(StreamCmdTest, JointVelocityIsClampedAndTheSeventhJointStands)
{
    Reply r = run(81, Bytes{}.f32s({0.1, 10, -10, 0, 0, 0, 0.5}).u8(1).f32(0.5));
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.state & kFailed, 0);
    ASSERT_EQ(rec().velocity.size(), 7u);
    EXPECT_NEAR(rec().velocity[0], 0.1, 1e-7);
    EXPECT_DOUBLE_EQ(rec().velocity[1], M_PI);
    EXPECT_DOUBLE_EQ(rec().velocity[2], -M_PI);
    EXPECT_EQ(rec().velocity[6], 0.0);
    EXPECT_EQ(rec().sync_or_tool, 1);
    EXPECT_DOUBLE_EQ(rec().duration, 0.5);
    EXPECT_EQ(rec().gen, client.slot.generation);  // the connection is watched by its generation
    // Without the duration: no limit.
    run(81, Bytes{}.f32s({0.1, 0, 0, 0, 0, 0, 0}).u8(0));
    EXPECT_EQ(rec().duration, 0.0);
    EXPECT_EQ(rec().sync_or_tool, 0);
}

TEST_F(StreamCmdTest, CartesianVelocityIsScaledToItsLimits)
{
    Reply r = run(82, Bytes{}.f32s({600, 0, 0, 0, 4, 0}).u8(1).f32(2.0));
    EXPECT_EQ(r.state & kFailed, 0);
    ASSERT_EQ(rec().velocity.size(), 6u);
    EXPECT_DOUBLE_EQ(rec().velocity[0], 500.0);
    EXPECT_DOUBLE_EQ(rec().velocity[4], M_PI);
    EXPECT_EQ(rec().sync_or_tool, 1);
    EXPECT_DOUBLE_EQ(rec().duration, 2.0);
    // Within the limits the values go through as given.
    run(82, Bytes{}.f32s({300, -400, 0, 0.5, 0, 0}).u8(0));
    EXPECT_DOUBLE_EQ(rec().velocity[0], 300.0);
    EXPECT_DOUBLE_EQ(rec().velocity[1], -400.0);
    EXPECT_DOUBLE_EQ(rec().velocity[3], 0.5);
}

TEST_F(StreamCmdTest, ValuesThatAreNotNumbersAreRefusedWhereTheyEnter)
{
    struct Case {
        int code;
        Bytes data;
    };
    const std::vector<Case> cases = {
        {81, Bytes{}.f32s({0.1, NAN, 0, 0, 0, 0, 0}).u8(0)},
        {81, Bytes{}.f32s({0.1, 0, 0, 0, 0, 0, 0}).u8(0).f32(NAN)},
        {82, Bytes{}.f32s({INFINITY, 0, 0, 0, 0, 0}).u8(0)},
        {82, Bytes{}.f32s({10, 0, 0, 0, 0, 0}).u8(0).f32(NAN)},
        {29, Bytes{}.f32s({0.1, NAN, 0, 0, 0, 0, 0, 0, 0, 0})},
        {29, Bytes{}.f32s({0.1, -INFINITY, 0, 0, 0, 0, 0, 0, 0, 0})},
        {30, Bytes{}.f32s({300, NAN, 300, 0, 0, 0, 0, 0, 0})},
        {93, Bytes{}.f32s({300, 0, 300, 0, 0, NAN, 0, 0}).f32(0).u8(0)},
    };
    for (const Case& c : cases) {
        Reply r = run(c.code, c.data);
        ASSERT_TRUE(r.got) << c.code;
        EXPECT_EQ(r.state & kFailed, kFailed) << c.code;
    }
    EXPECT_EQ(rec().velocity_calls, 0);
    EXPECT_TRUE(rec().servoj.empty());
    EXPECT_EQ(get_err(), 0);
}

TEST_F(StreamCmdTest, ServoJointKeepsPresentJointsForInfinity)
{
    Reply r = run(29, Bytes{}.f32s({0.25, INFINITY, -0.4, 0.1, 0.5, -0.1, 0, 0, 0, 0}));
    EXPECT_EQ(r.state & kFailed, 0);
    ASSERT_EQ(rec().servoj.size(), 1u);
    EXPECT_NEAR(rec().servoj[0][0], 0.25, 1e-7);
    EXPECT_EQ(rec().servoj[0][1], kJ[1]);
}

TEST_F(StreamCmdTest, ServoCartesianSolvesAbsoluteToolAndBaseRelativePoses)
{
    // Streamed targets lie close to the present position: the solver is the
    // jump-limited one, which answers a far pose with a damped step toward it.
    const double J1[7] = {0.202, -0.302, -0.498, 0.102, 0.598, -0.202, 0};
    // Absolute pose (code 30, tool-relative 0.0): the joints of that pose, near the present ones.
    std::vector<double> p = pose_of(J1);
    Bytes req;
    for (double x : p)
        req.f32(x);
    req.f32s({0, 0, 0.0});
    run(30, req);
    ASSERT_EQ(rec().servoj.size(), 1u);
    double q[7];
    std::copy(rec().servoj[0].begin(), rec().servoj[0].end(), q);
    const std::vector<double> reached = pose_of(q);
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(reached[i], p[i], 1e-3) << i;
    // Tool-relative 1.0 with no offset: the present joints.
    run(30, Bytes{}.f32s({0, 0, 0, 0, 0, 0, 0, 0, 1.0}));
    ASSERT_EQ(rec().servoj.size(), 2u);
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(rec().servoj[1][i], kJ[i], 1e-6) << i;
    // Code 93, base-relative: 0.5 mm along base x from the present TCP.
    run(93, Bytes{}.f32s({0.5, 0, 0, 0, 0, 0, 0, 0}).f32(0).u8(1));
    ASSERT_EQ(rec().servoj.size(), 3u);
    std::copy(rec().servoj[2].begin(), rec().servoj[2].end(), q);
    const std::vector<double> now = pose_of(kJ), moved = pose_of(q);
    EXPECT_NEAR(moved[0] - now[0], 0.5, 1e-3);
    EXPECT_NEAR(moved[1], now[1], 1e-3);
    EXPECT_NEAR(moved[2], now[2], 1e-3);
    // Out of reach: the IK error, nothing streamed, the reply still goes out.
    Reply r = run(30, Bytes{}.f32s({9000, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.state & kFailed, 0);
    EXPECT_EQ(get_err(), ERR_IK);
    EXPECT_EQ(rec().servoj.size(), 3u);
}

}  // namespace
