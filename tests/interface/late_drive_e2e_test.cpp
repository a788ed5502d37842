// A drive that answers late, on the simulated arm through the real controller:
// drive 3 answers its feedback reads 15 ms late (inside the controller's 20 ms
// answer wait) and then 30 ms late (past it) while joint 1 moves at 0.2 rad/s.
// The simulator's log of the targets it received shows that no joint was ever
// commanded faster than planned (a late loop once replayed its missed targets
// at several times the speed), the joints read back show that no drive's late
// answer was taken for another drive's; the loop's stop and go behind the
// first stops the arm with error 26, and drive 3's bus error the second.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/controller_fixture.h"

namespace {

// Joints 1 .. 6 apart, so that an answer taken for the wrong drive shows.
const std::vector<double> kStart = {0.2, -0.3, -0.5, 0.1, 0.6, -0.2, 0};
constexpr double kSpeed = 0.2;   // rad/s of joint 1's move
constexpr double kReadBackOffset = 116;  // joints read back in a report of port 30000
constexpr size_t kFullStateReport = 804;

Bytes joint_move_request(const std::vector<double>& J, double speed, double acc)
{
    Bytes req = float_bytes(J);
    Bytes tail = float_bytes({speed, acc, 0});
    req.insert(req.end(), tail.begin(), tail.end());
    return req;
}

// The fastest any joint was commanded over any 250 ms of the log, in pulses/s.
// A loop up to two periods late catches up on its grid (two steps of a
// window's 62 may come at once), and the simulator stamps the frames as it
// reads them: a few percent over the plan in a window; a replay of missed
// cycles is several times the plan.
double fastest_commanded(const std::vector<BroadcastTargets>& t, int* joint)
{
    constexpr int64_t kWindowUs = 250000;
    double fastest = 0;
    size_t j = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        j = std::max(j, i);
        while (j < t.size() && t[j].t_us - t[i].t_us < kWindowUs)
            ++j;
        if (j == t.size())
            break;
        const double dt = (t[j].t_us - t[i].t_us) * 1e-6;
        for (int k = 0; k < 6; ++k) {
            const double v = std::fabs(static_cast<double>(t[j].pulse[k] - t[i].pulse[k])) / dt;
            if (v > fastest) {
                fastest = v;
                *joint = k + 1;
            }
        }
    }
    return fastest;
}

// "targets t1 .. t7" of the simulator: the last target pulses of the drives.
std::vector<long> sim_targets(const std::string& reply)
{
    std::vector<long> out;
    std::istringstream in(reply.substr(std::min(reply.size(), reply.find("targets") + 7)));
    long v = 0;
    while (out.size() < 6 && in >> v)
        out.push_back(v);
    return out;
}

}  // namespace

TEST_F(ControllerWithArmTest, ALateDriveNeverSpeedsTheArmUpNorLendsItsAnswerToAnother)
{
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(connect_enabled(&fd, 3));
    ASSERT_EQ(command(fd, 23, joint_move_request(kStart, 1.0, 2.0)).size(), 3u);
    ASSERT_EQ(next_feedback(fd, 5000).type, 1);
    ASSERT_EQ(next_feedback(fd, 15000).type, 2);
    // Joint 1's pulses per radian, from where the first move left it.
    const std::vector<long> at_start = sim_targets(sim("targets"));
    ASSERT_EQ(at_start.size(), 6u);
    const double pulses_per_rad = at_start[0] / kStart[0];
    ASSERT_GT(std::fabs(pulses_per_rad), 1000.0);

    // The joints read back, from the full-state reports, all the while.
    std::atomic<bool> reading{true};
    std::vector<std::vector<float>> read_back;
    const int rep = connect_uds(uds(30000));
    ASSERT_GE(rep, 0);
    std::thread reader([&] {
        std::vector<uint8_t> buf;
        while (reading.load()) {
            Bytes got = read_for(rep, kFullStateReport, 50);
            buf.insert(buf.end(), got.begin(), got.end());
            while (buf.size() >= kFullStateReport) {
                std::vector<float> q(6);
                std::memcpy(q.data(), buf.data() + static_cast<size_t>(kReadBackOffset), 6 * sizeof(float));
                read_back.push_back(q);
                buf.erase(buf.begin(), buf.begin() + kFullStateReport);
            }
        }
    });

    // Errors are asked for, cleared and the arm readied on a connection of its
    // own, apart from the feedback of the moves.
    const int ctl = connect_uds(uds(502));
    ASSERT_GE(ctl, 0);
    // The loop's stop and go behind a late drive, not a collision, is what this is about.
    ASSERT_EQ(command(ctl, 37, {0}).size(), 1u);
    ASSERT_EQ(command(ctl, 12, {0}).size(), 1u);  // the change left the arm stopped for it (run state 5)
    auto move_joint1 = [&] {
        ASSERT_TRUE(wait_until(
            [&] {
                const Bytes r = command(ctl, 13, {});
                return r.size() == 2 && (r[1] == 0 || r[1] == 2);
            },
            3000000));  // ready, or idle in motion
        std::vector<double> goal = kStart;
        goal[0] = 1.0;  // at 0.2 rad/s: about 4 s from the start
        ASSERT_EQ(command(fd, 23, joint_move_request(goal, kSpeed, 2.0)).size(), 3u);
        ASSERT_EQ(next_feedback(fd, 5000).type, 1);
        ASSERT_TRUE(loop_cycles_pass(125));  // at speed
    };
    auto error_code = [&] {
        int err = 0;
        EXPECT_TRUE(wait_until(
            [&] {
                const Bytes r = command(ctl, 15, {});
                err = r.size() >= 2 ? r[1] : -1;
                return err != 0;
            },
            5000000));
        return err;
    };
    ASSERT_EQ(sim("log clear"), "");
    ASSERT_NO_FATAL_FAILURE(move_joint1());
    // Inside the answer wait: every cycle takes drive 3's late answer and runs
    // late, in stop and go; 200 ms lost that way stop the arm.
    ASSERT_EQ(sim("fault motor 3 0x0040 delay 100 15000"), "");
    EXPECT_EQ(error_code(), 26) << read_file(dir_ + "/out.txt");
    ASSERT_EQ(sim("clear"), "");
    EXPECT_TRUE(output_shows("late cycles while the arm moved, motion stopped"));
    // Again on the way, then past the answer wait: drive 3's reads fail, and
    // two in a row raise its error.
    ASSERT_EQ(command(ctl, 16, {}).size(), 1u);
    ASSERT_EQ(command(ctl, 11, {8, 1}, 15000).size(), 1u);
    ASSERT_EQ(command(ctl, 12, {0}).size(), 1u);
    ASSERT_NO_FATAL_FAILURE(move_joint1());
    ASSERT_EQ(sim("fault motor 3 0x0040 delay 0 30000"), "");
    EXPECT_EQ(error_code(), 13) << read_file(dir_ + "/out.txt");
    ASSERT_EQ(sim("clear"), "");
    EXPECT_TRUE(reports_span(200000));  // the reader sees the stop settle, on the controller's clock
    reading = false;
    reader.join();
    close(rep);
    const std::string log = sim("log");

    // Never faster than planned: the fastest joint over any 250 ms, against 0.2 rad/s.
    const std::vector<BroadcastTargets> targets = broadcast_targets(log);
    ASSERT_GT(targets.size(), 100u);
    int joint = 0;
    const double fastest = fastest_commanded(targets, &joint) / std::fabs(pulses_per_rad);
    std::printf("late drive: fastest commanded joint %d at %.3f rad/s over 250 ms (planned %.1f)\n", joint, fastest,
                kSpeed);
    EXPECT_LE(fastest, kSpeed * 1.1) << "joint " << joint;
    // No joint read back another drive's position: each stayed at its own.
    ASSERT_GT(read_back.size(), 100u);
    for (const std::vector<float>& q : read_back)
        for (int k = 1; k < 6; ++k)
            ASSERT_NEAR(q[static_cast<size_t>(k)], kStart[static_cast<size_t>(k)], 0.01) << "joint " << k + 1;
    // Drive 3's late answers were dropped, and counted.
    EXPECT_TRUE(wait_until([&] { return logged_loop_count(" late bus answers dropped") > 0; }, 3000000))
        << read_file(dir_ + "/out.txt");
    close(ctl);
    close(fd);
    EXPECT_FALSE(process_gone(pid_));
}

namespace {

// Drive 3's feedback reads (function 0x44 of register 0x0040) in the
// simulator's request log that its fault delayed.
long long delayed_reads_of_drive3(const std::string& log)
{
    long long n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(" id=3 ") != std::string::npos && line.find("fc=0x44") != std::string::npos &&
            line.find("reg=0x0040") != std::string::npos && line.find(" fault") != std::string::npos)
            ++n;
    return n;
}

}  // namespace

// Drive 3 answers every request just past the controller's 20 ms answer wait
// (20.5 to 21.5 ms), first with the arm at rest, then while joint 1 moves.
// Each of its feedback reads fails its three tries, and the second failed
// read raises its error (13) within the error-counting window, at rest as
// while moving (where the loop's lag once stopped the arm with error 26, and
// at rest no error came at all while most cycles were lost). Judged from the
// simulator's log: the delayed reads of drive 3 up to the error are those of
// two failed reads (the error stops the reads).
TEST_F(ControllerWithArmTest, ADriveAnsweringJustPastTheWaitRaisesItsErrorAtRestAndMoving)
{
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(connect_enabled(&fd, 3));
    const int ctl = connect_uds(uds(502));
    ASSERT_GE(ctl, 0);
    ASSERT_EQ(command(ctl, 37, {0}).size(), 1u);  // not a collision's business
    ASSERT_EQ(command(ctl, 12, {0}).size(), 1u);
    auto raised = [&] {
        int err = 0;
        wait_until(
            [&] {
                const Bytes r = command(ctl, 15, {});
                err = r.size() >= 2 ? r[1] : -1;
                return err != 0;
            },
            5000000 * kSanitizerTimeScale);
        return err;
    };
    struct Case {
        const char* what;
        int delay_us;
        bool moving;
    } cases[] = {{"at rest", 20500, false}, {"at rest", 21500, false}, {"moving", 21000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.delay_us) + " us");
        int state = -1;
        ASSERT_TRUE(wait_until(
            [&] {
                const Bytes r = command(ctl, 13, {});
                state = r.size() == 2 ? r[1] : -1;
                return state == 0 || state == 2;  // ready, or idle in motion
            },
            3000000 * kSanitizerTimeScale))
            << "run state " << state << "\n" << logged_errors();
        if (c.moving) {
            std::vector<double> goal = kStart;
            goal[0] = 1.0;
            ASSERT_EQ(command(fd, 23, joint_move_request(goal, kSpeed, 2.0)).size(), 3u);
            ASSERT_EQ(next_feedback(fd, 5000).type, 1);
            ASSERT_TRUE(loop_cycles_pass(50));  // at speed
        } else {
            ASSERT_TRUE(reports_span(200000));  // the arm stands, its drives read every cycle
        }
        ASSERT_EQ(sim("log clear"), "");
        ASSERT_EQ(sim("fault motor 3 * delay 0 " + std::to_string(c.delay_us)), "");
        EXPECT_EQ(raised(), 13) << logged_errors();
        // Every delayed answer given, the drive keeps its time again.
        ASSERT_EQ(sim("clear"), "");
        EXPECT_TRUE(reports_span(200000));
        const long long reads = delayed_reads_of_drive3(sim("log"));
        EXPECT_GE(reads, 6) << "two failed reads of three tries each";
        EXPECT_LE(reads, 7) << "the error came later than the second failed read";
        ASSERT_EQ(command(ctl, 16, {}).size(), 1u);
        ASSERT_EQ(command(ctl, 11, {8, 1}, 15000).size(), 1u);
        ASSERT_EQ(command(ctl, 12, {0}).size(), 1u);
        if (c.moving)  // the interrupted move's feedback, if any, is not this case's
            while (next_feedback(fd, 200).type != -1) {
            }
    }
    close(ctl);
    close(fd);
    EXPECT_FALSE(process_gone(pid_));
}
