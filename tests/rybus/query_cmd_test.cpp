// Query commands through the dispatcher.
#include <cmath>
#include <string>

#include "cmd_fixture.h"
#include "maths/pose_geometry.h"
#include "model/robotics.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_snapshot.h"
#include "ry_state/ry_state.h"

namespace {

using QueryCmdTest = CmdTest;

// The seventh entry fills the seven-float request; on the six-axis arm the comparison of solved
// joints below stops at index 5.
const double kJ[7] = {0.3, -0.4, -0.6, 0.2, 0.5, -0.7, 0};  // a reachable pose of the six-axis arm

// Narrows the doubles to seven 4-byte floats, 28 bytes in all, which is why the tests compare
// joint values with a tolerance instead of exactly.
Bytes joints_bytes(const double q[7])
{
    Bytes b;
    for (int i = 0; i < 7; ++i)
        b.f32(q[i]);
    return b;
}

TEST_F(QueryCmdTest, IdentityTexts)
{
    identity(kType6);
    Reply r = run(1);
    ASSERT_EQ(r.data.size(), 40u);
    // This constructor stops at the first zero byte, so it needs a text shorter than the 40-byte
    // field; the loop below then checks that the rest is zero padding.
    const std::string text(reinterpret_cast<const char*>(r.data.data()));
    EXPECT_EQ(text, std::string("6,9,") + robot_sn_prefix + "," + controller_model + ",v2.8.2");
    for (size_t i = text.size(); i < 40; ++i)
        EXPECT_EQ(r.data[i], 0);

    r = run(2);
    ASSERT_EQ(r.data.size(), 40u);
    const std::string sn(reinterpret_cast<const char*>(r.data.data()));
    EXPECT_EQ(sn, Rconfig::get_robot_sn());
    // The second serial number starts one byte past the zero that ends the first, hence the + 1.
    const std::string csn(reinterpret_cast<const char*>(r.data.data() + sn.size() + 1));
    EXPECT_EQ(csn, Rconfig::get_controller_sn());
}

// Gives each source its own values (commanded 0.1 up, read back -0.1 down, speeds from 1, torques
// from 10), so the first float of a block tells where the block came from.
TEST_F(QueryCmdTest, JointSelectorsAndTorques)
{
    double joints[7], fdb[7], tau[7];
    for (int i = 0; i < 7; ++i) {
        joints[i] = 0.1 * (i + 1);
        fdb[i] = -0.1 * (i + 1);
        cmd_record().speeds[i] = 1 + i;
        tau[i] = 10 + i;
    }
    set_joint_pos(joints);
    set_joint_pos_sim(joints);  // in simulation the commanded joints are the simulated ones
    set_joint_pos_fdb(fdb);
    set_joint_tau(tau);
    struct Case {
        int len, sel, sim;
        size_t floats;
        double first;  // joint 1 of the reply
    };
    // len counts the function byte as well as the data, so 1 sends no selector and 2 sends one
    // selector byte.
    const Case cases[] = {
        {1, 0, 0, 7, 0.1},      // no selector: commanded
        {2, 0x01, 1, 7, 0.1},   // in simulation: commanded
        {2, 0x01, 0, 7, -0.1},  // read back from the drives
        {2, 0x11, 0, 7, 0.1},   // bit 0x10: commanded
        {2, 0x02, 0, 14, -0.1},
        {2, 0x03, 0, 21, -0.1},
        {2, 0x04, 0, 14, -0.1},
    };
    for (const Case& c : cases) {
        set_simulation(c.sim);
        Bytes b;
        if (c.len == 2)
            b.u8(c.sel);
        Reply r = run(42, b);
        SCOPED_TRACE(c.sel);
        ASSERT_EQ(r.data.size(), c.floats * 4);
        EXPECT_NEAR(r.f32(0), c.first, 1e-6);
        // Seven joint floats take 28 bytes, so byte 28 is joint 1 of the second block, where speed
        // 1 is expected.
        if (c.floats >= 14) {
            EXPECT_NEAR(r.f32(28), 1.0, 1e-6);
        }
        // Selector 0x03 adds a third block; it starts at 14 * 4 = 56 and holds the torques, the
        // first being 10.
        if (c.floats == 21) {
            EXPECT_NEAR(r.f32(56), 10.0, 1e-6);
        }
    }
    set_simulation(0);
    Reply r = run(55);
    ASSERT_EQ(r.data.size(), 28u);
    // Byte 24 is the seventh float: torque 10 + 6 = 16.
    EXPECT_NEAR(r.f32(24), 16.0, 1e-6);
}

// Compares the commands with direct calls to the kinematics, then feeds the forward result into
// the inverse command to close the loop.
TEST_F(QueryCmdTest, KinematicsRoundTrip)
{
    build(kType6);
    Reply fk = run(44, joints_bytes(kJ));
    ASSERT_EQ(fk.data.size(), 24u);
    double T[16];
    Robotics::forward_kinematics(kJ, T);
    double P[6];
    frame_to_pose(T, P);
    Bytes pose;
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(fk.f32(4 * i), P[i], 1e-3);
        // The pose sent back is made of the reply's own floats, so the inverse command gets the
        // same rounded values a client would return.
        pose.f32(fk.f32(4 * i));
    }

    // Code 41 is the pose of the present joints; 91 the same with a rotation vector.
    set_joint_pos(kJ);
    Reply p41 = run(41);
    Reply p91 = run(91);
    ASSERT_EQ(p41.data.size(), 24u);
    ASSERT_EQ(p91.data.size(), 24u);
    double rv[6];
    frame_to_pos_rotvec(T, rv);
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(p41.f32(4 * i), P[i], 1e-3);
        EXPECT_NEAR(p91.f32(4 * i), rv[i], 1e-3);
    }

    // Seeded with the present joints (length 25) the solver lands on them.
    Reply ik = run(43, pose);
    EXPECT_EQ(ik.state & 0x08, 0);
    ASSERT_EQ(ik.data.size(), 28u);
    double q[7];
    for (int i = 0; i < 7; ++i)
        q[i] = ik.f32(4 * i);
    double T2[16];
    Robotics::forward_kinematics(q, T2);
    // These indices are the translation column of a 4x4 frame stored by rows. Comparing positions
    // and not joints lets another joint solution for the same point pass.
    for (int i : {3, 7, 11})
        EXPECT_NEAR(T2[i], T[i], 0.05);

    // Length 54 with the seed given; an unreachable pose fails with warning 14.
    Bytes seeded = pose;
    // The length adds up as function byte 1, pose 24, this byte 1 and seven seed floats 28, which
    // makes 54.
    seeded.u8(1);
    for (double v : kJ)
        seeded.f32(v);
    ik = run(43, seeded);
    EXPECT_EQ(ik.state & 0x08, 0);
    // Here the seed is the expected answer itself, so the joints can be compared directly and more
    // tightly.
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(ik.f32(4 * i), kJ[i], 1e-3);
    ik = run(43, Bytes{}.f32s({5000, 0, 0, 0, 0, 0}).u8(1));
    EXPECT_EQ(ik.state & 0x08, 0x08);
    EXPECT_EQ(get_war(), 14);
}

// Both checks answer with a single byte: 0 for joints or a pose within the limits, 1 for joints
// outside them.
TEST_F(QueryCmdTest, LimitChecks)
{
    build(kType6);
    EXPECT_EQ(run(45, joints_bytes(kJ)).data, (std::vector<uint8_t>{0}));
    double far[7] = {0, 0, 0, 0, 0, 0, 0};
    far[0] = 7.0;  // beyond any joint range
    EXPECT_EQ(run(45, joints_bytes(far)).data, (std::vector<uint8_t>{1}));

    // The present joints are set to the ones the pose is computed from, so a solution is known to
    // exist right where the arm stands.
    set_joint_pos(kJ);
    double T[16];
    Robotics::forward_kinematics(kJ, T);
    double P[6];
    frame_to_pose(T, P);
    Bytes pose;
    for (double v : P)
        pose.f32(v);
    EXPECT_EQ(run(46, pose).data, (std::vector<uint8_t>{0}));
    EXPECT_EQ(get_war(), 0);
}

TEST_F(QueryCmdTest, AxisDistanceOfABadJointIsZeroWithWarning)
{
    build(kType6);
    Reply r = run(6, Bytes{}.u8(9));
    ASSERT_EQ(r.data.size(), 4u);
    EXPECT_EQ(r.f32(0), 0.0);
    EXPECT_EQ(get_war(), 12);
    // Cleared so that the last check sees a warning only if the valid request raises one.
    set_war(0);
    r = run(6, Bytes{}.u8(1));
    EXPECT_GE(r.f32(0), 0.0);
    EXPECT_EQ(get_war(), 0);
}

// The reply is empty until a current command is set; afterwards it holds the function code and len
// - 1 data bytes, so len 4 gives 23, 7, 0, 9.
TEST_F(QueryCmdTest, ExecutingCommand)
{
    Reply r = run(69);
    ASSERT_TRUE(r.got);
    EXPECT_TRUE(r.data.empty());
    // Zero-initialised because data[1] is never assigned yet is expected in the reply as 0.
    rybus_t curr{};
    curr.frame.function = 23;
    curr.frame.len = 4;
    curr.frame.data[0] = 7;
    curr.frame.data[2] = 9;
    set_curr_cmd(&curr);
    r = run(69);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{23, 7, 0, 9}));
}

TEST_F(QueryCmdTest, SmallQueries)
{
    identity(kType6);
    // Pose offset: position difference, orientation of the second relative to the first.
    Reply r = run(76, Bytes{}.f32s({1, 2, 3, 0, 0, 0.5}).f32s({4, 6, 8, 0, 0, 0.75}).u8(0).u8(0));
    ASSERT_EQ(r.data.size(), 24u);
    // Second minus first: 4 - 1 = 3 and 8 - 3 = 5. Both orientations turn about the same single
    // axis, so the relative angle is simply 0.75 - 0.5 = 0.25.
    EXPECT_NEAR(r.f32(0), 3, 1e-6);
    EXPECT_NEAR(r.f32(8), 5, 1e-6);
    EXPECT_NEAR(r.f32(20), 0.25, 1e-6);

    Rconfig::set_allow_approx_motion(1);
    r = run(7);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0, 0, 0, 1}));

    r = run(8);  // no calibration: failure, the flag 0 and zeros
    EXPECT_EQ(r.state & 0x08, 0x08);
    // A failed query keeps its full length of 3 + 168 = 171 bytes, so a client can parse it as it
    // would a success.
    ASSERT_EQ(r.data.size(), 3u + 42 * 4);
    EXPECT_EQ(r.data[0], 0);
    EXPECT_EQ(r.data[1], 6);
    EXPECT_EQ(r.data[2], 9);

    set_cgpio_power_ver(1, 2, 3);
    set_cgpio_safe_ver(4, 5, 6);
    EXPECT_EQ(run(140).data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));

    // The drives' type cannot be read without a joint bus: 0 unless the file name gave it.
    testing::internal::CaptureStderr();
    r = run(141);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.data.size(), 2u);
    EXPECT_EQ(r.data[0], Rconfig::get_controller_hd_type());
    // Which branch runs depends on the configuration in use, so the error text is required only
    // when the type is not already known.
    if (Rconfig::get_hd_type_known() != 0) {
        EXPECT_EQ(r.data[1], r.data[0]);
    } else {
        EXPECT_EQ(r.data[1], 0);
        EXPECT_NE(err.find("get_real_hd_type() failed!\n"), std::string::npos);
    }

    ASSERT_EQ(run(67).data.size(), 28u * 4);
}

}  // namespace
