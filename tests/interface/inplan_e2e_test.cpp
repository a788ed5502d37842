// Check-only moves and queued IO events through the real controller program:
// the check byte of the reply, that nothing moves, the forced self-collision
// of the stand-in library, and the feedback of a delayed output on the arm.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "support/controller_fixture.h"

namespace {

const std::vector<double> kJ0 = {0.2, -0.3, -0.5, 0.1, 0.6, -0.2, 0};

// Simulation, enabled, ready, feedback of types 1, 2 and 4 on fd.
void ready_in_simulation(int fd)
{
    ASSERT_EQ(command(fd, 11, {8, 1}).size(), 1u);
    ASSERT_EQ(command(fd, 79, {1}).size(), 1u);
    ASSERT_EQ(command(fd, 12, {0}).size(), 1u);
    ASSERT_EQ(command(fd, 254, {7}).size(), 1u);
}

void joint_move(int fd, const std::vector<double>& J)
{
    Bytes req = float_bytes(J);
    Bytes tail = float_bytes({1.0, 2.0, 0});
    req.insert(req.end(), tail.begin(), tail.end());
    ASSERT_EQ(command(fd, 23, req).size(), 3u);
    ASSERT_EQ(next_feedback(fd, 5000).type, 1);
    ASSERT_EQ(next_feedback(fd, 10000).type, 2);
}

// Code 23 with its check byte: the reply's check byte.
int checked_joint_move(int fd, const std::vector<double>& J)
{
    Bytes req = float_bytes(J);
    Bytes tail = float_bytes({1.0, 2.0, 0});
    req.insert(req.end(), tail.begin(), tail.end());
    req.push_back(1);  // check only
    Bytes r = command(fd, 23, req, 9000);
    EXPECT_EQ(r.size(), 4u);
    if (r.size() != 4u)
        return -1;
    EXPECT_EQ(r[0] & 0x40, 0);  // no controller error
    return r[3];
}

std::vector<double> joints_now(int fd)
{
    Bytes r = command(fd, 42, {});
    std::vector<double> q = floats(r, 1);
    q.resize(7);
    return q;
}

void expect_joints(const std::vector<double>& a, const std::vector<double>& b)
{
    for (size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(a[i], b[i], 1e-5) << i;
}

}  // namespace

TEST_F(ControllerServersTest, CheckOnlyMovesAnswerTheirCheckByteAndMoveNothing)
{
    int fd = -1;
    ASSERT_TRUE(wait_until([&] { return (fd = connect_uds(uds(502))) >= 0; }, 5000000));
    ready_in_simulation(fd);
    joint_move(fd, kJ0);
    const std::vector<double> before = joints_now(fd);

    // Joint 3 past its range (type 6: up to 0.19 rad), arm stretched away from itself: 23.
    std::vector<double> past = kJ0;
    past[2] = 0.4;
    EXPECT_EQ(checked_joint_move(fd, past), 23);
    expect_joints(joints_now(fd), before);

    // Reachable: 0, and still nothing moved, no feedback of a motion.
    std::vector<double> near = kJ0;
    near[0] += 0.3;
    EXPECT_EQ(checked_joint_move(fd, near), 0);
    expect_joints(joints_now(fd), before);
    EXPECT_EQ(next_feedback(fd, 300).type, -1);

    // A line far out of reach (x = 1e5 mm): a non-zero check byte within 8 s.
    Bytes req = float_bytes({1e5, 0, 300, 3.14159, 0, 0, 100, 1000, 0});
    req.push_back(1);
    const int64_t t0 = now_us();
    Bytes r = command(fd, 21, req, 9000);
    const int64_t took = now_us() - t0;
    ASSERT_EQ(r.size(), 4u);
    EXPECT_NE(r[3], 0);
    EXPECT_LT(took, 8000000);
    expect_joints(joints_now(fd), before);
    close(fd);
    EXPECT_FALSE(process_gone(pid_));
}

// The stand-in self-collision library reports a collision while joint 1 lies in [0.5, 1.0].
class ControllerForcedCollisionTest : public ControllerServersTest {
protected:
    void SetUp() override
    {
        setenv("KELO_COLLISION_FORCE", "0.5:1.0", 1);  // inherited by the controller
        ControllerServersTest::SetUp();
        unsetenv("KELO_COLLISION_FORCE");
    }
};

TEST_F(ControllerForcedCollisionTest, CheckOnlyMoveIntoAForcedSelfCollisionAnswers22)
{
    int fd = -1;
    ASSERT_TRUE(wait_until([&] { return (fd = connect_uds(uds(502))) >= 0; }, 5000000));
    ready_in_simulation(fd);
    joint_move(fd, kJ0);
    std::vector<double> into = kJ0;
    into[0] = 0.8;
    EXPECT_EQ(checked_joint_move(fd, into), 22) << read_file(dir_ + "/out.txt");
    std::vector<double> beside = kJ0;
    beside[0] = 0.4;
    EXPECT_EQ(checked_joint_move(fd, beside), 0);
    close(fd);
}

TEST_F(ControllerWithArmTest, DelayedOutputFeedbackArrivesAfterItsDelay)
{
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(connect_enabled(&fd, 7));
    // Control-box output 0 high 0.5 s after the (empty) joint queue has run out.
    Bytes req = {0, 1};
    Bytes delay = float_bytes({0.5});
    req.insert(req.end(), delay.begin(), delay.end());
    Bytes r = command(fd, 142, req);
    const int64_t replied = now_us();
    ASSERT_EQ(r.size(), 1u);
    Feedback fb = next_feedback(fd, 3000);
    const int64_t arrived = now_us();
    EXPECT_EQ(fb.type, 4) << read_file(dir_ + "/out.txt");
    EXPECT_EQ(fb.function, 142);
    EXPECT_EQ(fb.code, 0);
    std::printf("delayed output: type-4 feedback %.1f ms after the reply\n", (arrived - replied) / 1000.0);
    // Within 30 ms: the event thread, the feedback thread and this client share
    // loaded cores with the controller: the feedback was seen 15 ms late in a
    // sanitizer build, and 10 ms "early" when this client took that long to
    // return from reading the reply. A wrong delay is off by far more.
    const double tolerance_us = 30000.0;
    EXPECT_NEAR(static_cast<double>(arrived - replied), 0.5e6, tolerance_us);
    close(fd);
    EXPECT_FALSE(process_gone(pid_));
}
