// Collision rebound through the real controller program on the simulated arm:
// a bump on joint 2 during a joint move makes the motor loop's torque check
// raise the collision, the task process backs joint 2 off away from the
// obstacle, and the collision error stands afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/controller_fixture.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPulsesPerRad = 32768.0 * 100.0 / kTwoPi;  // joint 2 of this arm: 2^15 per turn, gear 100
constexpr double kReboundRad = 0.0522;                      // how far a torque collision backs its joint off

Bytes joint_move_request(const std::vector<double>& J, double speed, double acc)
{
    Bytes req = float_bytes(J);
    Bytes tail = float_bytes({speed, acc, 0});
    req.insert(req.end(), tail.begin(), tail.end());
    return req;
}

std::vector<double> joints_now(int fd)
{
    std::vector<double> q = floats(command(fd, 42, {}), 1);
    q.resize(7);
    return q;
}


}  // namespace

TEST_F(ControllerWithArmTest, BumpOnJoint2BacksTheJointOffAwayFromTheObstacle)
{
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(connect_enabled(&fd, 3));
    ASSERT_EQ(command(fd, 60, {1}).size(), 1u);  // collision rebound on

    // Joint 2 moving up into an obstacle that holds it back (the drive's
    // current rises), then down into one below it; each time from where the
    // previous rebound left the arm. The second collision is only detected
    // when the first rebound gave the detection its sensitivity back.
    struct Case {
        const char* what;
        double to;    // joint 2's goal, rad
        double bump;  // N·m
        int away;     // the direction away from the obstacle
    };
    const Case cases[] = {{"obstacle above", 0.6, 80.0, -1}, {"obstacle below", -0.6, -80.0, +1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<double> before = joints_now(fd);
        std::vector<double> goal = before;
        goal[1] = c.to;
        ASSERT_EQ(sim("log clear"), "");
        ASSERT_EQ(command(fd, 23, joint_move_request(goal, 0.5, 2.0)).size(), 3u);
        const Feedback start = next_feedback(fd, 5000);
        ASSERT_EQ(start.type, 1);
        // At speed, by the targets the drives were sent: past the 0.0625 rad
        // of the acceleration, well before the goal.
        const long from = sim_target(2);
        ASSERT_TRUE(wait_until([&] { return std::labs(sim_target(2) - from) > 0.15 * kPulsesPerRad; }, 10000000));
        const size_t out_before = read_file(dir_ + "/out.txt").size();
        ASSERT_EQ(sim("bump 2 " + std::to_string(c.bump) + " 300"), "");
        ASSERT_TRUE(wait_until(
            [&] {
                return read_file(dir_ + "/out.txt").find("[REB] collision reb handle finish", out_before) !=
                       std::string::npos;
            },
            10000000 * kSanitizerTimeScale))
            << "no rebound ran to its end:\n"
            << read_file(dir_ + "/out.txt").substr(out_before);

        // Where the collision stopped joint 2 (the farthest target of the move)
        // and where it went after: the rebound distance back, away from the
        // obstacle. A rebound into the obstacle would end at the farthest
        // target itself, 0 from it.
        const std::vector<long> t = joint_targets(sim("log"), 2);
        ASSERT_GT(t.size(), 10u);
        const long stop = c.away < 0 ? *std::max_element(t.begin(), t.end()) : *std::min_element(t.begin(), t.end());
        EXPECT_GT(std::fabs(stop / kPulsesPerRad - c.to), 0.1) << "the move was not stopped";
        EXPECT_NEAR((t.back() - stop) / kPulsesPerRad, c.away * kReboundRad, 0.002);

        // Afterwards the collision error stands, the arm is stopped, the
        // feedback joints are where the drives are, and only joint 2 moved.
        Bytes e = command(fd, 15, {});
        ASSERT_EQ(e.size(), 3u);
        EXPECT_EQ(int(e[1]), 31);
        EXPECT_NE(e[0] & 0x40, 0);
        Bytes s = command(fd, 13, {});
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(int(s[1]), 4);
        const std::vector<double> q = joints_now(fd);
        EXPECT_NEAR(q[1], t.back() / kPulsesPerRad, 1e-4);
        for (int k : {0, 2, 3, 4, 5})
            EXPECT_NEAR(q[k], before[k], 1e-4) << "joint " << k + 1;
        // The rebound's own motion reports nothing to the client.
        for (Feedback f = next_feedback(fd, 150); f.type != -1; f = next_feedback(fd, 150))
            EXPECT_EQ(f.task_id, start.task_id) << "feedback of type " << f.type;

        // Cleared and started again for the next move.
        ASSERT_EQ(command(fd, 16, {}).size(), 1u);
        ASSERT_EQ(command(fd, 12, {0}).size(), 1u);
    }
    close(fd);
    EXPECT_FALSE(process_gone(pid_));
}
