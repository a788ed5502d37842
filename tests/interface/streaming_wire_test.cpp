// The streaming motion modes end to end: the controller program with its
// joint bus against the device simulator, driven through the binary command
// protocol. One connection commands (and receives feedback); a second one
// watches the joints with code 42, so that polling never meets a feedback
// frame.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/rt_helpers.h"
#include "support/controller_fixture.h"

namespace {

using namespace test_support;

constexpr uint8_t kFailed = 0x08;      // reply state bit: the command failed
// us, allowed spread of a move's duration between the controller's own
// feedback stamps: its threads slow down in a sanitizer build.
constexpr double kStopTol = 8000.0 * kSanitizerTimeScale;
// us, allowed lag of the command server behind a client that closed its
// connection: the controller stamps neither the close nor its noticing it,
// and on a loaded two-core host the server lags by tens of milliseconds.
// Still far below the 300 ms a motion that outlived its connection would run.
constexpr double kPolledTol = 60000.0 * kSanitizerTimeScale;
constexpr int64_t kCycleUs = 4000;  // the motor loop's period

class StreamingTest : public ControllerWithArmTest {
protected:
    // Joint 1 at pi rad/s swings the tool at more than the default TCP limit
    // of joint streaming (1.2 x 500 mm/s); the cell raises it for this test.
    StreamingTest() { ini_text_ = "[section_wr]\nlinear_spd_limit_factor = 2\n"; }
    void SetUp() override
    {
        ControllerWithArmTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(wait_until([&] { return (cmd_ = connect_uds(uds(502))) >= 0; }, 5000000));
        watch_ = connect_uds(uds(502));
        ASSERT_GE(watch_, 0);
        ASSERT_EQ(command(cmd_, 11, {8, 1}, 15000).size(), 1u);
        ASSERT_EQ(command(cmd_, 12, {0}).size(), 1u);
        // A planned joint move away from the joint limits first.
        Bytes req = float_bytes({kStart[0], kStart[1], kStart[2], kStart[3], kStart[4], kStart[5], 0, 1.0, 2.0, 0});
        ASSERT_EQ(command(cmd_, 23, req).size(), 3u);
        ASSERT_TRUE(wait_until([&] { return std::fabs(joints()[0] - kStart[0]) < 1e-4; }, 10000000));
        ASSERT_TRUE(reports_span(100000));  // settled
    }
    void TearDown() override
    {
        if (cmd_ >= 0)
            close(cmd_);
        if (watch_ >= 0)
            close(watch_);
        ControllerWithArmTest::TearDown();
    }
    // The joints now. Each read waits 1 ms first: the command server runs at
    // real-time priority, and polling it flat out would starve the device
    // simulator of the processor and time out the joint bus.
    std::vector<double> joints()
    {
        sleep_us(1000);
        return floats(command(watch_, 42, {}), 1);
    }
    // Motion mode m, then ready.
    void mode(uint8_t m)
    {
        ASSERT_EQ(command(cmd_, 19, {m})[0] & kFailed, 0) << int(m);
        ASSERT_EQ(command(cmd_, 12, {0}).size(), 1u);
    }
    // Watches joint i until it has not changed for `quiet_us`: the time (us,
    // monotonic) of its last change.
    int64_t last_change(int i, int64_t quiet_us, int64_t limit_us)
    {
        const int64_t t0 = now_us();
        double last = joints()[i];
        int64_t changed = now_us();
        while (now_us() - changed < quiet_us && now_us() - t0 < limit_us) {
            const double q = joints()[i];
            if (q != last) {
                last = q;
                changed = now_us();
            }
        }
        return changed;
    }
    // When the controller took a command: after it was sent, before its reply arrived (us, monotonic).
    struct Taken {
        int64_t sent;
        int64_t replied;
    };
    // One command that must succeed.
    Taken timed(uint8_t code, const Bytes& data)
    {
        Taken t{now_us(), 0};
        const Bytes r = command(cmd_, code, data);
        t.replied = now_us();
        EXPECT_FALSE(r.empty());
        EXPECT_EQ(r.empty() ? kFailed : r[0] & kFailed, 0) << int(code);
        return t;
    }
    // The cycles that moved a joint since the simulator's log was last
    // emptied, and that log.
    struct Moves {
        std::vector<TargetSample> moved;
        std::string log;
    };
    // The cycles that moved joint `joint` (1 .. 6) on from `rest`, once the
    // loop has sent it the same target for 25 further cycles (100 ms of its
    // own). Stillness is judged in the simulator's log, not by this test's
    // polls of the joints: a poll held up for 100 ms would take a moving joint
    // for a still one. The stamps are the simulator's, of the broadcasts it
    // got from the motor loop: the controller's own steps.
    Moves moves_until_still(int joint, long rest)
    {
        constexpr size_t kStillCycles = 25;
        Moves m;
        wait_until(
            [&] {
                m.log = sim("log peek");
                const std::vector<TargetSample> sent = joint_target_samples(m.log, joint);
                m.moved = moving_targets(sent, rest);
                if (m.moved.empty())
                    return false;
                const int64_t last = m.moved.back().t_us;
                return size_t(std::count_if(sent.begin(), sent.end(),
                                            [&](const TargetSample& t) { return t.t_us > last; })) >= kStillCycles;
            },
            10000000, 20000);
        return m;
    }
    // The simulator's stamp of the first request on the joint bus after
    // `t_us` that is not a target broadcast: a cycle reads the drives before
    // it sends their targets, so this opens the loop's next cycle after the
    // one at `t_us` (the end of the log when there is none).
    static int64_t next_cycle_after(const std::string& log, int64_t t_us)
    {
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);) {
            const int64_t t = std::atoll(line.c_str());
            if (t > t_us && line.find(" motor ") != std::string::npos && line.find("fc=0x67") == std::string::npos)
                return t;
        }
        return INT64_MAX;
    }
    // A motion that ends `after_us` after the controller took `command`: its
    // last moving cycle is the last one that began before that deadline. A
    // loop that a loaded machine held up may take its last moving step well
    // before the deadline; the cycle after it then began only after it.
    void expect_ends_after(const Moves& m, const Taken& command, int64_t after_us)
    {
        ASSERT_FALSE(m.moved.empty());
        EXPECT_GE(next_cycle_after(m.log, m.moved.back().t_us), command.sent + after_us - 2 * kCycleUs);
        EXPECT_LE(m.moved.back().t_us, command.replied + after_us + kCycleUs + static_cast<int64_t>(kStopTol));
    }

    static constexpr double kStart[6] = {0.1, -0.1, -0.2, 0.1, 0.2, 0.1};
    int cmd_ = -1;
    int watch_ = -1;
};

// Mode 1: one streamed target 1 rad away on joint 1 and 0.5 rad on joint 2 is
// approached at pi rad/s on joint 1, joint 2 at half the pace: 80 cycles.
TEST_F(StreamingTest, JointStreamingMovesAtTheSpeedLimitAndArrivesTogether)
{
    mode(1);
    const std::vector<double> q0 = joints();
    const long rest1 = sim_target(1), rest2 = sim_target(2);
    sim("log clear");
    timed(29, float_bytes({q0[0] + 1.0, q0[1] + 0.5, q0[2], q0[3], q0[4], q0[5], 0, 0, 0, 0}));
    bool halfway_checked = false;
    EXPECT_TRUE(wait_until(
        [&] {
            const std::vector<double> q = joints();
            const double d1 = q[0] - q0[0], d2 = q[1] - q0[1];
            if (!halfway_checked && d1 > 0.4 && d1 < 0.6) {
                EXPECT_NEAR(d2, d1 / 2, 1e-4);  // joint 2 at half the pace of joint 1
                halfway_checked = true;
            }
            return std::fabs(d1 - 1.0) < 1e-5 && std::fabs(d2 - 0.5) < 1e-5;
        },
        10000000, 0));
    EXPECT_TRUE(halfway_checked);
    // 80 cycles of at most pi/250 rad, counted in the loop's own cycles; both
    // joints take their last step in the same one.
    last_change(0, 20000, 1000000);  // standing: its last broadcast is in the simulator's log
    const std::string log = sim("log");
    const std::vector<TargetSample> moved1 = moving_targets(joint_target_samples(log, 1), rest1);
    const std::vector<TargetSample> moved2 = moving_targets(joint_target_samples(log, 2), rest2);
    EXPECT_NEAR(double(moved1.size()), 80.0, 1.0);
    ASSERT_FALSE(moved2.empty());
    EXPECT_EQ(moved2.back().t_us, moved1.back().t_us);
    // A target that is not a number is refused: the arm stays.
    const Bytes r = command(cmd_, 29, float_bytes({NAN, q0[1], q0[2], q0[3], q0[4], q0[5], 0, 0, 0, 0}));
    EXPECT_EQ(r[0] & kFailed, kFailed);
    ASSERT_TRUE(reports_span(50000));
    EXPECT_NEAR(joints()[0], q0[0] + 1.0, 1e-5);
}

// The reduced joint ranges bind a streamed target only in reduced mode: off,
// a target beyond them is taken; on, the same target raises error 23 and the
// arm stays.
TEST_F(StreamingTest, ReducedJointRangesBindAStreamedTargetOnlyInReducedMode)
{
    mode(1);
    const std::vector<double> q0 = joints();
    ASSERT_GE(q0.size(), 6u);
    std::vector<double> ranges;  // (minimum, maximum) per joint; joint 1 ends 0.2 rad above it
    for (int j = 0; j < 7; ++j) {
        ranges.push_back(j == 0 ? q0[0] - 0.2 : -6.0);
        ranges.push_back(j == 0 ? q0[0] + 0.2 : 6.0);
    }
    ASSERT_EQ(command(cmd_, 58, float_bytes(ranges))[0] & kFailed, 0);
    auto stream_to = [&](double j1) {
        return command(cmd_, 29, float_bytes({j1, q0[1], q0[2], q0[3], q0[4], q0[5], 0, 0, 0, 0}));
    };
    auto reaches = [&](double j1) { return wait_until([&] { return std::fabs(joints()[0] - j1) < 1e-5; }, 3000000); };

    ASSERT_EQ(command(cmd_, 50, {0})[0] & kFailed, 0);
    EXPECT_EQ(stream_to(q0[0] + 0.5).at(0) & kFailed, 0);
    EXPECT_TRUE(reaches(q0[0] + 0.5)) << "reduced mode off: the target is taken";
    EXPECT_EQ(command(cmd_, 15, {}).at(1), 0);
    stream_to(q0[0]);
    ASSERT_TRUE(reaches(q0[0]));

    ASSERT_EQ(command(cmd_, 50, {1})[0] & kFailed, 0);
    stream_to(q0[0] + 0.5);
    EXPECT_TRUE(wait_until([&] { return command(cmd_, 15, {}).at(1) == 23; }, 2000000)) << "reduced mode on: error 23";
    ASSERT_TRUE(reports_span(50000));
    EXPECT_NEAR(joints()[0], q0[0], 1e-5);
    ASSERT_EQ(command(cmd_, 50, {0})[0] & kFailed, 0);
}

// Modes 4 and 5: a timed velocity command stops on time; repeating a joint
// command extends it, repeating the identical Cartesian command does not.
TEST_F(StreamingTest, VelocityCommandsStopWhenTheirDurationEnds)
{
    // The moves are judged by the simulator's stamps of the loop's
    // broadcasts against when the controller took the command.
    mode(4);
    Bytes joint = float_bytes({0.2, 0, 0, 0, 0, 0, 0});
    joint.push_back(0);
    const Bytes dur = float_bytes({0.5});
    joint.insert(joint.end(), dur.begin(), dur.end());
    sim("log clear");
    long rest = sim_target(1);
    Taken taken = timed(81, joint);
    expect_ends_after(moves_until_still(1, rest), taken, 500000);

    // Every 0.3 s again: it moves on without a stop until 0.5 s after the last
    // one. (Only while this test keeps its pace: a command that comes more
    // than 0.5 s after the one before finds the joint stopped, rightly.)
    rest = sim_target(1);
    sim("log clear");
    int64_t longest_gap = 0;
    for (int k = 0; k < 4; ++k) {
        const Taken next = timed(81, joint);
        if (k > 0)
            longest_gap = std::max(longest_gap, next.replied - taken.sent);
        taken = next;
        if (k < 3)
            sleep_us(300000);
    }
    const Moves m = moves_until_still(1, rest);
    expect_ends_after(m, taken, 500000);
    if (longest_gap < 500000 - 2 * kCycleUs) {
        const std::vector<TargetSample>& moved = m.moved;
        int64_t longest_pause = 0;
        for (size_t i = 1; i < moved.size(); ++i)
            longest_pause = std::max(longest_pause, moved[i].t_us - moved[i - 1].t_us);
        EXPECT_LT(longest_pause, 100000) << "the joint stopped between two commands";
    }

    mode(5);
    Bytes cart = float_bytes({20, 0, 0, 0, 0, 0});
    cart.push_back(0);
    cart.insert(cart.end(), dur.begin(), dur.end());
    rest = sim_target(1);
    sim("log clear");
    taken = timed(82, cart);
    sleep_us(300000);
    timed(82, cart);  // identical: the deadline stays
    expect_ends_after(moves_until_still(1, rest), taken, 500000);

    // Without a duration the motion lasts as long as the commanding connection.
    mode(4);
    int other = connect_uds(uds(502));
    ASSERT_GE(other, 0);
    Bytes endless = float_bytes({0.2, 0, 0, 0, 0, 0, 0});
    endless.push_back(0);
    ASSERT_EQ(command(other, 81, endless).size(), 1u);
    ASSERT_TRUE(loop_cycles_pass(75));  // beyond any default duration
    const double moving = joints()[0];
    ASSERT_TRUE(loop_cycles_pass(25));
    EXPECT_GT(joints()[0] - moving, 0.015);  // 0.2 rad/s for 25 cycles (0.1 s)
    rest = sim_target(1);
    sim("log clear");
    const int64_t closing = now_us();
    close(other);
    const Moves ended = moves_until_still(1, rest);
    ASSERT_FALSE(ended.moved.empty());
    // The first cycle that no longer moved began after the close (within the
    // cycle that was under way); the last moving one itself may lie further
    // back when the loop was held up just then.
    EXPECT_GE(next_cycle_after(ended.log, ended.moved.back().t_us), closing - kCycleUs);
    EXPECT_LE(ended.moved.back().t_us, closing + static_cast<int64_t>(kPolledTol));
}

// Mode 6: a joint move 1 rad at 1 rad/s, 2 rad/s^2 and 10 rad/s^3 takes
// 1.7 s from start to finish feedback and ends on the target; a further
// target sent 1.0 s into a move never stops the joint before it arrives;
// targets that are not numbers are refused and logged once.
TEST_F(StreamingTest, OnlineJointPlanningFollowsAndReTargetsWithoutStopping)
{
    ASSERT_EQ(command(cmd_, 33, float_bytes({10})).size(), 3u);  // joint jerk 10 rad/s^3
    sleep_us(50000);
    mode(6);
    ASSERT_EQ(command(cmd_, 254, {3}).size(), 1u);
    const std::vector<double> q0 = joints();
    auto move = [&](double j1) {
        return float_bytes({j1, q0[1], q0[2], q0[3], q0[4], q0[5], 0, 1.0, 2.0, 0});
    };
    const long long skipped_before = logged_skipped_cycles();
    const long rest = sim_target(1);
    sim("log clear");
    ASSERT_EQ(command(cmd_, 23, move(q0[0] + 1.0)).size(), 3u);
    const Feedback start = next_feedback(cmd_, 3000);
    const Feedback finish = next_feedback(cmd_, 5000);
    ASSERT_EQ(start.type, 1);
    ASSERT_EQ(finish.type, 2);
    EXPECT_EQ(start.function, 23);
    EXPECT_EQ(start.task_id, finish.task_id);
    expect_planned_move(static_cast<double>(finish.stamp - start.stamp), 1.7e6, kStopTol, skipped_before, rest);
    // The reported joints follow the finish by a cycle or so: waited for.
    EXPECT_TRUE(wait_until([&] { return std::fabs(joints()[0] - (q0[0] + 1.0)) < 1e-5; }, 2000000))
        << joints()[0] - (q0[0] + 1.0);

    // Back by 1 rad, and 1.0 s in, 0.5 rad further: never a standstill.
    const double goal = q0[0] - 0.5;
    const long from = sim_target(1);
    sim("log clear");
    const int64_t t0 = timed(23, move(q0[0])).replied;
    bool retargeted = false;
    EXPECT_TRUE(wait_until(
        [&] {
            if (!retargeted && now_us() - t0 >= 1000000) {
                EXPECT_EQ(command(watch_, 23, move(goal)).size(), 3u);
                retargeted = true;
            }
            return retargeted && std::fabs(joints()[0] - goal) < 1e-5;
        },
        10000000, 0));
    EXPECT_TRUE(retargeted);
    // Judged in the loop's own cycles, by the targets it broadcast: the plan
    // advances one cycle per broadcast, however the machine's load spaced
    // them. Away from both ends, over every 25 cycles (100 ms) the joint moves
    // on towards the goal. A stop and restart under the 10 rad/s^3 jerk limit
    // averages below 0.02 rad/s over any 100 ms around the standstill, so the
    // window still finds one.
    last_change(0, 20000, 1000000);
    const std::vector<TargetSample> moved = moving_targets(joint_target_samples(sim("log"), 1), from);
    ASSERT_GT(moved.size(), 100u);
    const double pulses_per_rad = double(moved.back().pulses - from) / (goal - (q0[0] + 1.0));
    auto rad = [&](const TargetSample& t) { return q0[0] + 1.0 + double(t.pulses - from) / pulses_per_rad; };
    constexpr size_t kWindow = 25;
    double slowest = 1e9;
    for (size_t i = 75; i + kWindow < moved.size(); ++i) {
        if (std::fabs(rad(moved[i]) - goal) < 0.05)
            break;
        const double speed = (rad(moved[i]) - rad(moved[i + kWindow])) / (kWindow * kCycleUs * 1e-6);
        slowest = std::min(slowest, speed);
    }
    EXPECT_GT(slowest, 0.05);  // rad/s, towards the goal all the way
    EXPECT_LT(slowest, 1e9);   // and there were such windows

    // The feedback of those moves is not looked at here.
    while (next_feedback(cmd_, 200).type != -1) {
    }
    // Three targets that are not numbers: refused, one message.
    for (int k = 0; k < 3; ++k)
        command(cmd_, 23, float_bytes({q0[0], NAN, q0[2], q0[3], q0[4], q0[5], 0, 1.0, 2.0, 0}));
    const std::string text = "[Ruckig:] Error in the input parameter!\n";
    // The message reaches the output through the logger thread, however
    // late; a repeat would follow it within the window after it.
    EXPECT_TRUE(output_shows(text));
    sleep_us(100000);
    const std::string out = read_file(dir_ + "/out.txt");
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
        ++n;
    EXPECT_EQ(n, 1u) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_NEAR(joints()[1], q0[1], 1e-5);
    EXPECT_FALSE(process_gone(pid_));
}

// Mode 7: move-line commands re-target the TCP while it moves; it follows a
// target moving at 50 mm/s within the commands' 100 mm/s and ends on the last.
TEST_F(StreamingTest, OnlineCartesianTargetFollowsAMovingTarget)
{
    mode(7);
    const std::vector<double> p0 = floats(command(watch_, 41, {}), 1);
    ASSERT_EQ(p0.size(), 6u);
    auto line = [&](double dx) {
        return float_bytes({p0[0] + dx, p0[1], p0[2], p0[3], p0[4], p0[5], 100.0, 1000.0, 0});
    };
    // The TCP's path by the full-state report (port 30000): the controller's
    // own stamp and the TCP pose of its joint targets, one report a cycle.
    struct Stamped {
        int64_t t_us;
        double p[3];
    };
    std::vector<Stamped> path;
    const int rep = connect_uds(uds(30000));
    ASSERT_GE(rep, 0);
    ReportReader reports(rep);
    auto drain = [&] {
        reports.drain([&](int64_t stamp, const uint8_t* frame) {
            Stamped s{stamp, {}};
            const std::vector<double> pose = floats(Bytes(frame + 12 + 412, frame + 12 + 424), 0);
            std::copy(pose.begin(), pose.end(), s.p);
            path.push_back(s);
        });
    };
    const int64_t t0 = now_us();
    int64_t next_cmd = t0;
    double dx = 0.0;
    while (now_us() - t0 < 2500000) {
        if (now_us() >= next_cmd && dx < 60.0) {
            dx = std::min(60.0, (now_us() - t0) * 1e-6 * 50.0 + 2.0);
            ASSERT_EQ(command(cmd_, 21, line(dx)).size(), 3u);
            next_cmd += 40000;
        }
        sleep_us(1000);
        drain();
    }
    close(rep);
    // Over every 100 ms of the controller's stamps; each end's pose may be up
    // to a cycle older than its stamp.
    double fastest = 0.0;
    for (size_t i = 0, j = 0; i < path.size(); ++i) {
        while (j < path.size() && path[j].t_us < path[i].t_us + 100000)
            ++j;
        if (j == path.size())
            break;
        const double d = std::hypot(path[j].p[0] - path[i].p[0], path[j].p[1] - path[i].p[1],
                                    path[j].p[2] - path[i].p[2]);
        fastest = std::max(fastest, d / ((path[j].t_us - path[i].t_us) * 1e-6));
    }
    EXPECT_GT(fastest, 40.0) << logged_errors();  // mm/s: it followed
    EXPECT_LT(fastest, 100.0 * 1.1);   // within the commands' speed (and a cycle's sampling at either end)
    ASSERT_TRUE(wait_until([&] { return std::fabs(floats(command(watch_, 41, {}), 1)[0] - p0[0] - 60.0) < 0.05; },
                           5000000))
        << "error " << int(command(cmd_, 15, {}).at(1)) << "\n" << logged_errors();
    const std::vector<double> last = floats(command(watch_, 41, {}), 1);
    EXPECT_NEAR(last[0], p0[0] + 60.0, 0.05);
    EXPECT_NEAR(last[1], p0[1], 0.05);
    EXPECT_NEAR(last[2], p0[2], 0.05);
    EXPECT_EQ(command(cmd_, 15, {})[1], 0);  // no controller error
}

}  // namespace
