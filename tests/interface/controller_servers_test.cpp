// The socket servers of the real controller program (feature flag tcppt,
// option -s), started in private mount and network namespaces with its
// platform paths under a scratch directory. Unix sockets are reached through
// the scratch directory; TCP ports from a helper process that joins the
// controller's network namespace.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/controller_fixture.h"

namespace {

// The reply of a modal G-code line right after start: result 0, run state 4
// in mode 0, nothing queued. Byte 2 is whatever error the start left (a
// missing robot model, for example).
void expect_line_reply(const Bytes& r)
{
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[1], 0x04);
    EXPECT_EQ(r[3], 0);
    EXPECT_EQ(r[4], 0);
}

}  // namespace

TEST_F(ControllerServersTest, ServesItsPortsAndUnixSockets)
{
    // Every entry of the three servers opened, Unix sockets owner and group only.
    ASSERT_TRUE(wait_until([&] { return read_file(dir_ + "/out.txt").find("init_uds_server, inx=1, tcp_type=3, "
                                                                          "port=504") != std::string::npos; },
                           5000000));
    for (int port : {502, 503, 504, 30000, 30001, 30002, 30003, 30004}) {
        struct stat st;
        ASSERT_EQ(lstat(uds(port).c_str(), &st), 0) << port;
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << port;
        EXPECT_EQ(st.st_mode & 07777, 0660u) << port;
    }
    // The server thread logs its start when it runs, which a loaded machine
    // may put after the last socket's line: each line is waited for.
    for (const char* line : {"init_tcp_server, inx=0, tcp_type=0, port=502", "init_tcp_server, inx=6, tcp_type=10, "
                             "port=30004", "init_uds_server, inx=7, tcp_type=1, port=502",
                             "init_tcp_server, inx=0, tcp_type=0, port=503", "init_tcp_server, inx=0, tcp_type=2, "
                             "port=504", "epoll_tcp_major proc start"})
        EXPECT_TRUE(wait_until([&] { return read_file(dir_ + "/out.txt").find(line) != std::string::npos; }, 5000000))
            << line;

    // A text line answers with run state 4 after start.
    int text = connect_uds(uds(504));
    ASSERT_GE(text, 0);
    send_all(text, {'G', '2', '1', '\n'});
    expect_line_reply(read_for(text, 5, 2000));
    close(text);

    // Five clients on Unix 502; the sixth is closed at once, the five stay.
    std::vector<int> five;
    for (int i = 0; i < 5; ++i) {
        five.push_back(connect_uds(uds(502)));
        ASSERT_GE(five.back(), 0);
    }
    int sixth = connect_uds(uds(502));
    ASSERT_GE(sixth, 0);
    EXPECT_TRUE(closed_by_peer(sixth, 2000));
    close(sixth);
    // Bad frames (length 0, protocol 5, unknown code) get no answer and close nothing.
    const Bytes bad = {0, 1, 0, 3, 0, 0, 13, 0, 2, 0, 5, 0, 1, 13, 0, 3, 0, 3, 0, 1, 9};
    for (int fd : five)
        send_all(fd, bad);
    for (int fd : five) {
        pollfd p = {fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 100), 0);
        close(fd);
    }

    // TCP ports from inside the controller's network: limits of 502 and the
    // text port 504 answer as the Unix sockets do.
    in_controller_net([] {
        std::vector<int> c;
        for (int i = 0; i < 5; ++i) {
            c.push_back(connect_local(502));
            ASSERT_GE(c.back(), 0);
        }
        int extra = connect_local(502);
        ASSERT_GE(extra, 0);
        EXPECT_TRUE(closed_by_peer(extra, 2000));
        for (int fd : c)
            close(fd);
        int t = connect_local(504);
        ASSERT_GE(t, 0);
        send_all(t, {'M', '2', '\n'});
        expect_line_reply(read_for(t, 5, 2000));
        close(t);
        // Two report clients on 29999; a third is closed.
        int r1 = connect_local(29999), r2 = connect_local(29999), r3 = connect_local(29999);
        EXPECT_TRUE(closed_by_peer(r3, 2000));
        close(r1);
        close(r2);
        close(r3);
    });
    EXPECT_FALSE(process_gone(pid_));
}

TEST_F(ControllerServersTest, StreamsItsReportsOnTheUnixSockets)
{
    // Whole reports, each led by its own length: three of every port.
    const struct {
        int port;
        size_t size;
    } ports[] = {{30000, 804}, {30001, 145}, {30002, 587}, {30003, 135}, {30004, 4}};
    for (const auto& p : ports) {
        int fd = connect_uds(uds(p.port));
        ASSERT_GE(fd, 0) << p.port;
        const Bytes got = read_for(fd, 3 * p.size, 2000);
        close(fd);
        ASSERT_GE(got.size(), 3 * p.size) << p.port;
        for (size_t k = 0; k < 3; ++k) {
            const uint8_t* r = got.data() + k * p.size;
            EXPECT_EQ((size_t(r[0]) << 24) | (size_t(r[1]) << 16) | (size_t(r[2]) << 8) | r[3], p.size) << p.port;
        }
    }
    EXPECT_FALSE(process_gone(pid_));
}


// The run-state and mode rules as a client sees them, and the board's power
// request, which under a platform root is only recorded.
TEST_F(ControllerServersTest, StateAndModeCommandsThroughTheWire)
{
    int fd = -1;
    ASSERT_TRUE(wait_until([&] { return (fd = connect_uds(uds(502))) >= 0; }, 5000000));
    auto state = [&] {
        Bytes r = command(fd, 13, {});
        return r.size() == 2 ? r[1] : -1;
    };
    EXPECT_EQ(state(), 4);
    Bytes r = command(fd, 11, {8, 1});  // enable all joints
    ASSERT_EQ(r.size(), 1u);
    struct Step {
        uint8_t request;
        int after;
    };
    // Ready, pause, ready again, stop after the queue (none queued: stopped at once), stop.
    for (const Step& s : {Step{0, 0}, Step{3, 3}, Step{0, 0}, Step{6, 5}, Step{4, 4}, Step{0, 0}}) {
        r = command(fd, 12, {s.request});
        ASSERT_EQ(r.size(), 1u);
        const int now = state();
        // Ready is 0, or 2 (idle in motion) when the motor loop found its queue
        // empty after the record of the resynchronisation a start from a stop makes.
        if (s.after == 0)
            EXPECT_TRUE(now == 0 || now == 2) << now;
        else
            EXPECT_EQ(now, s.after) << int(s.request);
    }
    // Code 12 with 1: warning 12, state unchanged; code 15 shows it, code 17 clears it.
    r = command(fd, 12, {1});
    EXPECT_EQ(r[0] & 0x20, 0x20);
    EXPECT_EQ(command(fd, 15, {})[2], 12);
    command(fd, 17, {});

    r = command(fd, 19, {1});
    EXPECT_EQ(r[0] & 0x08, 0);
    r = command(fd, 19, {3});
    EXPECT_EQ(r[0] & 0x08, 0x08);
    EXPECT_TRUE(wait_until(
        [&] { return read_file(dir_ + "/out.txt").find("current runing_mode = 1, set_runing_mode = 3") !=
                     std::string::npos; },
        2000000));
    EXPECT_EQ(command(fd, 19, {0})[0] & 0x08, 0);
    EXPECT_EQ(command(fd, 79, {1}).size(), 1u);
    r = command(fd, 19, {2});
    EXPECT_EQ(r[0] & 0x08, 0x08);
    EXPECT_TRUE(wait_until(
        [&] { return read_file(dir_ + "/out.txt").find("Operating in Simulation, forbidden to set to mode = 2") !=
                     std::string::npos; },
        2000000));
    // In simulation the enable command answers nothing.
    EXPECT_TRUE(command(fd, 11, {8, 0}, 300).empty());
    command(fd, 79, {0});

    // Reboot: stops, and under the platform root only records the request.
    r = command(fd, 10, {2});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(state(), 4);
    EXPECT_EQ(read_file(dir_ + "/root/power_request"), "/sbin/reboot\n");
    close(fd);
    EXPECT_FALSE(process_gone(pid_));
}


// Joints, pose and kinematics queries of the controller's own model agree.
TEST_F(ControllerServersTest, KinematicsQueriesThroughTheWire)
{
    int fd = -1;
    ASSERT_TRUE(wait_until([&] { return (fd = connect_uds(uds(502))) >= 0; }, 5000000));
    Bytes joints = command(fd, 42, {});
    ASSERT_EQ(joints.size(), 1u + 28);
    Bytes fk = command(fd, 44, Bytes(joints.begin() + 1, joints.end()));
    ASSERT_EQ(fk.size(), 1u + 24);
    Bytes pose = command(fd, 41, {});
    ASSERT_EQ(pose.size(), 1u + 24);
    const std::vector<double> P = floats(fk, 1);
    const std::vector<double> Q = floats(pose, 1);
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(Q[i], P[i], 1e-3) << i;
    EXPECT_GT(std::fabs(P[0]) + std::fabs(P[2]), 100.0);  // a real arm, not an empty model

    // Inverse kinematics of a reachable pose, seeded near its joints, lands on them.
    const std::vector<double> J = {0.3, -0.4, -0.6, 0.2, 0.5, -0.7, 0};
    Bytes pj = command(fd, 44, float_bytes(J));
    Bytes req(pj.begin() + 1, pj.end());
    req.push_back(1);
    Bytes seed = float_bytes({0.25, -0.35, -0.55, 0.25, 0.45, -0.65, 0});
    req.insert(req.end(), seed.begin(), seed.end());
    Bytes ik = command(fd, 43, req);
    ASSERT_EQ(ik.size(), 1u + 28);
    EXPECT_EQ(ik[0] & 0x08, 0);
    const std::vector<double> K = floats(ik, 1);
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(K[i], J[i], 1e-3) << i;
    // Within the joint ranges.
    Bytes lim = command(fd, 45, float_bytes(J));
    ASSERT_EQ(lim.size(), 2u);
    EXPECT_EQ(lim[1], 0);
    close(fd);
}

namespace {

// A line (code 21, short form) to the pose that code 44 gives for J: S+Q,
// started and finished feedback of one task with function code 0x15, then
// code 42 answers J and code 41 that pose.
void line_to_pose_of(int fd, const std::vector<double>& J)
{
    Bytes pj = command(fd, 44, float_bytes(J));
    ASSERT_EQ(pj.size(), 25u);
    const std::vector<double> P = floats(pj, 1);
    Bytes line(pj.begin() + 1, pj.end());
    Bytes speeds = float_bytes({200, 2000, 0});
    line.insert(line.end(), speeds.begin(), speeds.end());
    Bytes r = command(fd, 21, line);
    ASSERT_EQ(r.size(), 3u);
    Feedback start = next_feedback(fd, 5000);
    Feedback finish = next_feedback(fd, 10000);
    EXPECT_EQ(start.type, 1);
    EXPECT_EQ(finish.type, 2);
    EXPECT_EQ(start.function, 0x15);
    EXPECT_EQ(finish.function, 0x15);
    EXPECT_EQ(start.task_id, finish.task_id);
    EXPECT_GT(finish.stamp, start.stamp);

    const std::vector<double> q = floats(command(fd, 42, {}), 1);
    ASSERT_EQ(q.size(), 7u);
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(q[i], J[i], 1e-3) << i;
    const std::vector<double> p = floats(command(fd, 41, {}), 1);
    ASSERT_EQ(p.size(), 6u);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(p[i], P[i], 1e-2) << i;
    for (int i = 3; i < 6; ++i)
        EXPECT_NEAR(std::remainder(p[i] - P[i], 2 * M_PI), 0.0, 1e-3) << i;
}

}  // namespace

// The main road in simulation mode: enable, ready, feedback mask, joint moves
// (one timed) and a line to a pose from the controller's own kinematics, with
// their started and finished feedback, the joints and pose where the line
// ended, then the feedback check.
TEST_F(ControllerServersTest, PlannedMotionWithFeedbackInSimulation)
{
    int fd = -1;
    ASSERT_TRUE(wait_until([&] { return (fd = connect_uds(uds(502))) >= 0; }, 5000000));
    ASSERT_EQ(command(fd, 11, {8, 1}).size(), 1u);
    ASSERT_EQ(command(fd, 79, {1}).size(), 1u);
    ASSERT_EQ(command(fd, 12, {0}).size(), 1u);
    ASSERT_EQ(command(fd, 254, {3}).size(), 1u);

    // Joint move to a pose away from singularities.
    const std::vector<double> J0 = {0.2, -0.3, -0.5, 0.1, 0.6, -0.2, 0};
    Bytes req = float_bytes(J0);
    Bytes tail = float_bytes({1.0, 2.0, 0});
    req.insert(req.end(), tail.begin(), tail.end());
    Bytes r = command(fd, 23, req);
    ASSERT_EQ(r.size(), 3u);  // S+Q
    Feedback start = next_feedback(fd, 5000);
    Feedback finish = next_feedback(fd, 10000);
    EXPECT_EQ(start.type, 1);
    EXPECT_EQ(finish.type, 2);
    EXPECT_EQ(start.function, 23);
    EXPECT_EQ(start.task_id, finish.task_id);

    // Joint 1 by +1 rad at 1 rad/s and 2 rad/s^2 with a joint jerk of 10 rad/s^3:
    // 0.7 s to speed up, 0.3 s at speed, 0.7 s to stop.
    ASSERT_EQ(command(fd, 33, float_bytes({10})).size(), 3u);
    std::vector<double> J1 = J0;
    J1[0] += 1.0;
    req = float_bytes(J1);
    tail = float_bytes({1.0, 2.0, 0});
    req.insert(req.end(), tail.begin(), tail.end());
    const long long skipped_before = logged_skipped_cycles();
    ASSERT_EQ(command(fd, 23, req).size(), 3u);
    start = next_feedback(fd, 5000);
    finish = next_feedback(fd, 10000);
    ASSERT_EQ(start.type, 1);
    ASSERT_EQ(finish.type, 2);
    expect_planned_move(static_cast<double>(finish.stamp - start.stamp), 1.7e6, 8e3, skipped_before, std::nullopt);

    line_to_pose_of(fd, {0.3, -0.4, -0.6, 0.2, 0.5, -0.3, 0});

    // The feedback check: S+Q, then exactly one finished frame.
    r = command(fd, 253, {});
    ASSERT_EQ(r.size(), 3u);
    Feedback fc = next_feedback(fd, 5000);
    EXPECT_EQ(fc.type, 2);
    EXPECT_EQ(fc.function, 253);
    EXPECT_EQ(next_feedback(fd, 300).type, -1);
    close(fd);
    EXPECT_FALSE(process_gone(pid_));
}

// With the joint bus against the device simulator: enable, ready, a joint
// move and a line with their feedback, and the simulator saw the controller's
// broadcasts.
TEST_F(ControllerWithArmTest, MovesOnTheSimulatedArm)
{
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(connect_enabled(&fd, 3));
    // The buses are the simulator's Unix sockets, with the answer wait the environment set.
    EXPECT_NE(read_file(dir_ + "/out.txt").find("bus answer wait: 20000 us"), std::string::npos);
    Bytes req = float_bytes({0.1, -0.1, -0.2, 0.1, 0.2, 0.1, 0, 1.0, 2.0, 0});
    ASSERT_EQ(command(fd, 23, req).size(), 3u);
    Feedback start = next_feedback(fd, 5000);
    Feedback finish = next_feedback(fd, 10000);
    EXPECT_EQ(start.type, 1) << read_file(dir_ + "/out.txt");
    EXPECT_EQ(finish.type, 2);
    EXPECT_EQ(start.task_id, finish.task_id);
    line_to_pose_of(fd, {0.2, -0.3, -0.5, 0.2, 0.4, -0.1, 0});
    close(fd);
    // The targets went out as broadcasts on the joint bus.
    int ctl = connect_uds(dir_ + "/root/run/kelo_device_sim.sock");
    ASSERT_GE(ctl, 0);
    send_all(ctl, {'s', 't', 'a', 't', 's', '\n'});
    std::string stats;
    for (int i = 0; i < 20 && stats.find("ok\n") == std::string::npos; ++i) {
        Bytes b = read_for(ctl, 1, 200);
        stats.append(b.begin(), b.end());
    }
    close(ctl);
    const size_t at = stats.find("motor ");
    ASSERT_NE(at, std::string::npos) << stats;
    const size_t b = stats.find("broadcasts=", at);
    ASSERT_NE(b, std::string::npos) << stats;
    EXPECT_GT(atol(stats.c_str() + b + 11), 100) << stats;
    EXPECT_FALSE(process_gone(pid_));
}

// Teach mode on the simulated arm: a joint guided into the margin before its
// range limit is switched to position mode and driven back to the margin's
// edge, where it is inside again and returns to current mode with its normal
// gains. Joint 1 ranges over +/- 2 pi on every arm, its margin is 2 degrees.
TEST_F(ControllerWithArmTest, TeachModeHoldsAJointAtItsSoftLimit)
{
    constexpr double kTwoPi = 6.283185307179586;
    constexpr double kMargin = 0.03490658503988659;      // rad
    constexpr double kPulsesPerRad = 32768.0 * 100.0 / kTwoPi;  // joint 1: 2^15 per turn, gear 100
    auto present_of_joint1 = [&] {
        std::istringstream in(sim("targets"));
        std::string word;
        while (in >> word && word != "present") {
        }
        long long v = 0;
        in >> v;
        return v;
    };
    auto joint1_reg = [&](const char* reg) { return std::atoi(sim(std::string("get motor 1 ") + reg).c_str()); };
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(connect_enabled(&fd, 3));
    // Joint 1 close to its upper limit, still outside the margin.
    ASSERT_EQ(command(fd, 23, float_bytes({kTwoPi - 0.1, 0, 0, 0, 0, 0, 0, 3.0, 10.0, 0})).size(), 3u);
    ASSERT_EQ(next_feedback(fd, 5000).type, 1);
    ASSERT_EQ(next_feedback(fd, 10000).type, 2);
    // Teach mode, the payload check marked done (the mode command's second byte).
    ASSERT_EQ(command(fd, 19, {2, 1})[0] & 0x08, 0);
    ASSERT_EQ(command(fd, 12, {0}).size(), 1u);
    ASSERT_TRUE(wait_until([&] { return joint1_reg("0x0101") == 2; }, 2000000)) << sim("joint 1");
    ASSERT_TRUE(reports_span(200000));  // the controller settled in teach mode, on its own clock
    // The operator pushes joint 1 into the margin.
    ASSERT_EQ(sim("push 1 " + std::to_string(std::llround((kTwoPi - 0.01) * kPulsesPerRad))), "");
    ASSERT_TRUE(wait_until(
        [&] { return read_file(dir_ + "/out.txt").find("teach mode limit -> 1 into angle soft limit mode") !=
                     std::string::npos; },
        2000000))
        << read_file(dir_ + "/out.txt");
    // Driven back to the edge of the margin, then normal teach again.
    const double edge = (kTwoPi - kMargin) * kPulsesPerRad;
    EXPECT_TRUE(wait_until([&] { return std::fabs(present_of_joint1() - edge) < 3; }, 2000000))
        << present_of_joint1() << " " << edge;
    EXPECT_TRUE(wait_until(
        [&] { return read_file(dir_ + "/out.txt").find("teach mode limit -> 1 return to normal teach mode") !=
                     std::string::npos; },
        2000000));
    EXPECT_TRUE(wait_until([&] { return joint1_reg("0x0101") == 2; }, 2000000));
    EXPECT_EQ(joint1_reg("0x0210"), 600);
    EXPECT_EQ(joint1_reg("0x0211"), 400);
    EXPECT_EQ(command(fd, 15, {})[1], 0);  // no error
    close(fd);
    EXPECT_FALSE(process_gone(pid_));
}

namespace {

// The next feedback frame of type 64 (trajectory), skipping others; type -1 when none within ms.
Feedback next_traj_feedback(int fd, int ms)
{
    const int64_t end = now_us() + int64_t(ms) * 1000;
    for (;;) {
        const int64_t left = (end - now_us()) / 1000;
        if (left <= 0)
            return Feedback{};
        Feedback fb = next_feedback(fd, static_cast<int>(left));
        if (fb.type == 64 || fb.type == -1)
            return fb;
    }
}

Bytes traj_name(const std::string& name)
{
    Bytes b(81, 0);
    std::memcpy(b.data(), name.data(), name.size());
    return b;
}

// A joint move (code 23) and its started and finished feedback.
void joint_move(int fd, const std::vector<double>& J, float speed = 1.0f)
{
    Bytes req = float_bytes(J);
    Bytes tail = float_bytes({speed, 2.0, 0});
    req.insert(req.end(), tail.begin(), tail.end());
    ASSERT_EQ(command(fd, 23, req).size(), 3u);
    ASSERT_EQ(next_feedback(fd, 5000).type, 1);
    ASSERT_EQ(next_feedback(fd, 10000).type, 2);
}

// Simulation, enabled, ready, feedback of every kind on fd.
void ready_in_simulation(int fd)
{
    ASSERT_EQ(command(fd, 11, {8, 1}).size(), 1u);
    ASSERT_EQ(command(fd, 79, {1}).size(), 1u);
    ASSERT_EQ(command(fd, 12, {0}).size(), 1u);
    ASSERT_EQ(command(fd, 254, {64 | 3}).size(), 1u);
}

// Records the joint move from J0 to J1 and saves it as name.
void record_move(int fd, const std::vector<double>& J0, const std::vector<double>& J1, const std::string& name)
{
    joint_move(fd, J0);
    ASSERT_EQ(command(fd, 61, {1}).size(), 1u);
    joint_move(fd, J1);
    ASSERT_EQ(command(fd, 61, {0}).size(), 1u);
    ASSERT_EQ(command(fd, 62, traj_name(name)).size(), 1u);
    Feedback saved = next_traj_feedback(fd, 5000);
    ASSERT_EQ(saved.function, 62);
    ASSERT_EQ(saved.code, 0);
}

// The points of a trajectory file (header skipped).
std::vector<std::vector<double>> read_points(const std::string& text)
{
    std::vector<std::vector<double>> path;
    std::stringstream s(text);
    std::string line;
    std::getline(s, line);
    while (std::getline(s, line)) {
        std::vector<double> q;
        std::stringstream ls(line);
        for (std::string v; std::getline(ls, v, ',');)
            q.push_back(std::stod(v));
        path.push_back(q);
    }
    return path;
}

// Largest joint difference on joints 1..6.
double joint_dist(const std::vector<double>& a, const std::vector<double>& b)
{
    double d = 0;
    for (int j = 0; j < 6; ++j)
        d = std::max(d, std::fabs(a[j] - b[j]));
    return d;
}

struct Playback {
    double seconds = 0;                     // from the play command to its feedback
    std::vector<std::vector<double>> seen;  // the joint position of every full-state report meanwhile
    Feedback done;                          // the playback's feedback
};

// Loads name, plays it (passes, factor) and keeps the joint position of every
// full-state report (reports, the report port's path: one report a cycle,
// sent by the controller whatever the test thread is doing) until the
// playback reports its end.
Playback load_and_play(int fd, const std::string& reports, const std::string& name, int passes, int factor)
{
    Playback pb;
    EXPECT_EQ(command(fd, 63, traj_name(name)).size(), 1u);
    Feedback loaded = next_traj_feedback(fd, 5000);
    EXPECT_EQ(loaded.function, 63);
    EXPECT_EQ(loaded.code, 0);
    Bytes st = command(fd, 65, {});
    EXPECT_EQ(st.size(), 2u);
    EXPECT_EQ(st.size() == 2 ? st[1] : -1, 2) << "loaded";
    const int rep = connect_uds(reports);
    EXPECT_GE(rep, 0);
    ReportReader reader(rep);
    auto drain = [&] {
        reader.drain([&](int64_t, const uint8_t* frame) {
            pb.seen.push_back(floats(Bytes(frame + 12 + 20, frame + 12 + 48), 0));
        });
    };
    const int64_t t0 = now_us();
    Bytes play = {static_cast<uint8_t>(passes), 0, 0, 0, static_cast<uint8_t>(factor), 0, 0, 0};
    EXPECT_EQ(command(fd, 64, play).size(), 1u);
    while (pb.done.type == -1 && now_us() - t0 < 40000000) {
        drain();
        pb.done = next_traj_feedback(fd, 10);
    }
    pb.seconds = static_cast<double>(now_us() - t0) / 1e6;
    drain();
    close(rep);
    return pb;
}

}  // namespace

// Record a joint move, save it, then load it and play it back at 1x, 2x and
// 4x: each playback ends on the recorded end, stays on the recorded path and
// is shorter by the speed factor.
TEST_F(ControllerServersTest, RecordSaveLoadAndPlayBackInSimulation)
{
    int fd = -1;
    ASSERT_TRUE(wait_until([&] { return (fd = connect_uds(uds(502))) >= 0; }, 5000000));
    const int probe = connect_uds(uds(502));  // a second client without feedback
    ASSERT_GE(probe, 0);
    ready_in_simulation(fd);
    const std::vector<double> J0 = {0.2, -0.3, -0.5, 0.1, 0.6, -0.2, 0};
    std::vector<double> J1 = J0;
    J1[0] += 1.5;
    J1[4] -= 0.5;
    joint_move(fd, J0);
    ASSERT_EQ(command(fd, 61, {1}).size(), 1u);
    // Slow enough that four times its speed stays within the motor loop's
    // joint speed limit (p2p_velo_max x 1.05), which stops a faster playback.
    joint_move(fd, J1, 0.75f);
    ASSERT_EQ(command(fd, 61, {0}).size(), 1u);

    // Save: saving or saved, then saved, then idle.
    ASSERT_EQ(command(fd, 62, traj_name("t1")).size(), 1u);
    std::vector<int> seen;
    EXPECT_TRUE(wait_until(
        [&] {
            const Bytes s = command(probe, 65, {});
            EXPECT_EQ(s.size(), 2u);
            seen.push_back(s.size() == 2 ? s[1] : -1);
            return s.size() != 2 || seen.back() == 0;
        },
        10000000, 20000));
    ASSERT_GE(seen.size(), 2u);
    EXPECT_TRUE(seen[0] == 4 || seen[0] == 5) << seen[0];
    EXPECT_EQ(seen.back(), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 5), 1);
    Feedback saved = next_traj_feedback(fd, 5000);
    EXPECT_EQ(saved.function, 62);
    EXPECT_EQ(saved.code, 0);

    // The file: the header line, then the recorded points, seven each. The
    // saver keeps one point of the final rest: the first within its repeat
    // tolerance (0.001 rad) of the end.
    const std::string text = read_file(dir_ + "/traj/t1");
    ASSERT_EQ(text.rfind("# frequency=250.000000\n", 0), 0u) << text.substr(0, 80);
    const std::vector<std::vector<double>> path = read_points(text);
    for (const std::vector<double>& p : path)
        ASSERT_EQ(p.size(), 7u);
    const double T = static_cast<double>(path.size()) / 250.0;
    ASSERT_GT(T, 1.5);
    EXPECT_LT(joint_dist(path.back(), J1), 1e-3);

    double took[5] = {};
    for (int factor : {1, 2, 4}) {
        const Playback pb = load_and_play(fd, uds(30000), "t1", 1, factor);
        ASSERT_EQ(pb.done.function, 64) << read_file(dir_ + "/out.txt");
        EXPECT_EQ(pb.done.code, 0);
        took[factor] = pb.seconds;
        // Every sample lies on the recorded path (the approach runs along it backwards).
        double worst = 0;
        for (const std::vector<double>& q : pb.seen) {
            ASSERT_EQ(q.size(), 7u);
            double nearest = 1e9;
            for (const std::vector<double>& p : path)
                nearest = std::min(nearest, joint_dist(p, q));
            worst = std::max(worst, nearest);
        }
        // The playback keeps one point of the final rest too: within twice the tolerance of the end.
        const double end_err = joint_dist(floats(command(fd, 42, {}), 1), J1);
        std::printf("playback %dx: %.3f s including the approach, largest distance from the recorded path %.6f rad, "
                    "end joint error %.6f rad\n",
                    factor, pb.seconds, worst, end_err);
        EXPECT_LT(worst, 0.01) << factor;
        EXPECT_LT(end_err, 2e-3) << factor;
        // Back to planned motion for the next load.
        ASSERT_EQ(command(fd, 19, {0}).size(), 1u);
        ASSERT_EQ(command(fd, 12, {0}).size(), 1u);
    }
    // The approach is the same each time: the differences are the playbacks'
    // own, T / 2 and 3 T / 4 (wide bounds: the end is seen by a 200 ms poll,
    // and a loaded machine stretches every cycle).
    EXPECT_GT(took[1] - took[2], 0.3 * T);
    EXPECT_LT(took[1] - took[2], 0.7 * T);
    EXPECT_GT(took[1] - took[4], 0.55 * T);
    EXPECT_LT(took[1] - took[4], 0.95 * T);

    // Names outside the folder fail and touch nothing there.
    const std::string cfg = read_file(dir_ + "/ry_config.ini");
    ASSERT_EQ(command(fd, 61, {1}).size(), 1u);
    ASSERT_TRUE(reports_span(100000));  // recorded for 100 ms of the controller's clock
    ASSERT_EQ(command(fd, 61, {0}).size(), 1u);
    ASSERT_EQ(command(fd, 62, traj_name("../ry_config.ini")).size(), 1u);
    Feedback refused = next_traj_feedback(fd, 5000);
    EXPECT_EQ(refused.function, 62);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(read_file(dir_ + "/ry_config.ini"), cfg);
    ASSERT_EQ(command(fd, 63, traj_name("../../etc/passwd")).size(), 1u);
    refused = next_traj_feedback(fd, 5000);
    EXPECT_EQ(refused.function, 63);
    EXPECT_EQ(refused.code, 1);
    close(probe);
    close(fd);
    EXPECT_FALSE(process_gone(pid_));
}

// Three passes, started at the trajectory's end and from elsewhere: the arm
// comes to the first point three times (the approach and two recorded ways
// back, or two approaches and one way back) and ends at the end.
TEST_F(ControllerServersTest, PlaysThreePassesFromTheEndAndFromElsewhere)
{
    int fd = -1;
    ASSERT_TRUE(wait_until([&] { return (fd = connect_uds(uds(502))) >= 0; }, 5000000));
    ready_in_simulation(fd);
    const std::vector<double> J0 = {0.2, -0.3, -0.5, 0.1, 0.6, -0.2, 0};
    std::vector<double> J1 = J0;
    J1[0] += 1.0;
    record_move(fd, J0, J1, "t3");
    const std::vector<double> first = read_points(read_file(dir_ + "/traj/t3")).front();

    std::vector<double> elsewhere = J0;
    elsewhere[1] += 0.6;
    for (bool from_end : {true, false}) {
        if (!from_end)
            joint_move(fd, elsewhere);
        const Playback pb = load_and_play(fd, uds(30000), "t3", 3, 2);
        ASSERT_EQ(pb.done.function, 64) << read_file(dir_ + "/out.txt");
        EXPECT_EQ(pb.done.code, 0);
        int visits = 0;
        bool near = false;
        for (const std::vector<double>& q : pb.seen) {
            ASSERT_EQ(q.size(), 7u);
            const double d = joint_dist(q, first);
            if (!near && d < 0.05) {
                near = true;
                ++visits;
            } else if (near && d > 0.3) {
                near = false;
            }
        }
        const double end_err = joint_dist(floats(command(fd, 42, {}), 1), J1);
        std::printf("three passes at 2x from %s: %.3f s, %d visits to the first point, end joint error %.6f rad\n",
                    from_end ? "the end" : "elsewhere", pb.seconds, visits, end_err);
        EXPECT_EQ(visits, 3) << (from_end ? "from the end" : "from elsewhere");
        // Each start of a playback keeps one point of the final rest, and from
        // elsewhere there are two starts: within three times the tolerance.
        EXPECT_LT(end_err, 3e-3);
        ASSERT_EQ(command(fd, 19, {0}).size(), 1u);
        ASSERT_EQ(command(fd, 12, {0}).size(), 1u);
    }
    EXPECT_NE(read_file(dir_ + "/out.txt").find("Starting position not at end_jpose, just execute once!!"),
              std::string::npos);
    close(fd);
}

// On the device simulator's joint bus: a recorded move plays back at 2x to its end.
TEST_F(ControllerWithArmTest, PlaysBackOnTheSimulatedArm)
{
    int fd = -1;
    ASSERT_TRUE(wait_until([&] { return (fd = connect_uds(uds(502))) >= 0; }, 5000000));
    ASSERT_EQ(command(fd, 11, {8, 1}, 15000).size(), 1u);
    ASSERT_EQ(command(fd, 12, {0}).size(), 1u);
    ASSERT_EQ(command(fd, 254, {64 | 3}).size(), 1u);
    const std::vector<double> J0 = {0.1, -0.1, -0.2, 0.1, 0.2, 0.1, 0};
    std::vector<double> J1 = J0;
    J1[0] += 0.8;
    J1[2] -= 0.4;
    record_move(fd, J0, J1, "arm");
    joint_move(fd, J0);
    const Playback pb = load_and_play(fd, uds(30000), "arm", 1, 2);
    ASSERT_EQ(pb.done.function, 64) << read_file(dir_ + "/out.txt");
    EXPECT_EQ(pb.done.code, 0);
    const double end_err = joint_dist(floats(command(fd, 42, {}), 1), J1);
    std::printf("playback 2x on the simulated arm: %.3f s, end joint error %.6f rad\n", pb.seconds, end_err);
    EXPECT_LT(end_err, 2e-3);
    close(fd);
    EXPECT_FALSE(process_gone(pid_));
}
