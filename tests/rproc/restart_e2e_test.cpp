// A quick restart of the controller on the simulated arm: the controller is
// killed (SIGKILL) while the drives stand enabled, started again at once, and
// a client that connects as soon as it can readies the arm and sends a joint
// move a few hundredths of a radian from where the arm stands. Start-up is
// not complete while the servers already listen: no command may move the arm
// before start-up has read the joints of the drives and set every stage to
// them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/controller_fixture.h"

namespace {

Bytes joint_move_request(const std::vector<double>& J, double speed, double acc)
{
    Bytes req = float_bytes(J);
    Bytes tail = float_bytes({speed, acc, 0});
    req.insert(req.end(), tail.begin(), tail.end());
    return req;
}

// The joints of a code-42 reply (state byte, then 6 float32 values).
std::vector<double> joints_of(const Bytes& r)
{
    std::vector<double> q = floats(r, 1);
    q.resize(7, 0.0);
    return q;
}

}  // namespace

TEST_F(ControllerWithArmTest, TheFirstMoveAfterAQuickRestartRunsFromWhereTheArmStands)
{
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(connect_enabled(&fd, 3));
    // The arm stands away from the start-up joints (all 0).
    const std::vector<double> stand = {0.5, -0.3, -0.6, 0.2, 0.7, -0.4, 0};
    ASSERT_EQ(command(fd, 23, joint_move_request(stand, 1.0, 4.0)).size(), 3u);
    ASSERT_EQ(next_feedback(fd, 5000).type, 1);
    ASSERT_EQ(next_feedback(fd, 15000).type, 2);
    close(fd);

    constexpr int kRestarts = 5;
    int refused = 0;
    for (int i = 0; i < kRestarts; ++i) {
        SCOPED_TRACE("restart " + std::to_string(i + 1));
        kill(pid_, SIGKILL);
        ASSERT_EQ(waitpid(pid_, nullptr, 0), pid_);
        ASSERT_NO_FATAL_FAILURE(start_controller(true));
        // As soon as the command port takes a client: ready the arm and move
        // joint 1 by a few hundredths of a radian.
        int c = -1;
        ASSERT_TRUE(wait_until([&] { return (c = connect_uds(uds(502))) >= 0; }, 20000000, 200));
        std::vector<double> goal = stand;
        goal[0] += 0.05 * ((i % 2) ? -1 : 1);
        ASSERT_EQ(command(c, 254, {3}, 20000).size(), 1u);
        const Bytes ready = command(c, 12, {0}, 20000);
        ASSERT_EQ(ready.size(), 1u);
        const Bytes move = command(c, 23, joint_move_request(goal, 0.5, 2.0), 20000);
        ASSERT_EQ(move.size(), 3u);
        // The move either runs to its end, or the controller refuses it (failure
        // bit, or an error): judged by the error it raised.
        const Feedback started = next_feedback(c, 5000);
        const Feedback finished = started.type == 1 ? next_feedback(c, 10000) : Feedback{};
        const Bytes err = command(c, 15, {});
        ASSERT_GE(err.size(), 2u);
        if (err[1] != 0 || finished.type != 2) {
            ++refused;
            ADD_FAILURE() << "error " << int(err[1]) << ", feedback " << started.type << "/" << finished.type
                          << ", ready reply state 0x" << std::hex << int(ready[0]) << ", move reply state 0x"
                          << int(move[0]) << std::dec << "\n"
                          << logged_errors();
        }
        // The arm stands at the goal: where the next restart begins.
        const std::vector<double> q = joints_of(command(c, 42, {}));
        if (err[1] == 0 && finished.type == 2) {
            EXPECT_NEAR(q[0], goal[0], 1e-3);
        }
        close(c);
    }
    EXPECT_EQ(refused, 0);
}
