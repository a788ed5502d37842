// Register and IO commands end to end: the controller with its joint bus,
// tool bus (option -e) and control-box IO process (option -c) against the
// device simulator. Drive and tool-board registers round trip, an error
// answer of a drive shows in the bus codes, a Modbus request passes through
// the tool board to a simulated end device (and an agent request through the
// control box's port), and control-box outputs set at
// once, after a delay and at a position reach the simulated board.
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/controller_fixture.h"

namespace {

constexpr uint8_t kFailed = 0x08;  // reply state byte: the command failed

class RegisterIoTest : public ControllerServersTest {
protected:
    RegisterIoTest()
    {
        with_arm_ = true;
        extra_options_ = " -c -e";
    }
    void SetUp() override
    {
        ControllerServersTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(wait_until([&] { return (fd_ = connect_uds(uds(502))) >= 0; }, 5000000));
        ASSERT_TRUE(wait_until([&] { return out().find("CgpioProc Now Enabled!") != std::string::npos; }, 10000000))
            << out();
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
        ControllerServersTest::TearDown();
    }
    std::string out() { return read_file(dir_ + "/out.txt"); }
    int sim_get(const std::string& what) { return std::stoi(sim("get " + what)); }
    // id, register big-endian, then the rest.
    static Bytes reg(int id, int r, const Bytes& rest = {})
    {
        Bytes b = {static_cast<uint8_t>(id), static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r & 0xFF)};
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    }
    static int32_t be32(const Bytes& r, size_t at)
    {
        return static_cast<int32_t>((r[at] << 24) | (r[at + 1] << 16) | (r[at + 2] << 8) | r[at + 3]);
    }
    int fd_ = -1;
};

TEST_F(RegisterIoTest, DriveRegistersRoundTripAndAnErrorAnswerShowsInTheBusCodes)
{
    Bytes r = command(fd_, 101, reg(2, 0x0600, float_bytes({-123.0})));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0] & kFailed, 0);
    EXPECT_EQ(sim_get("motor 2 0x0600"), -123);
    r = command(fd_, 102, reg(2, 0x0600));
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(be32(r, 1), -123);

    r = command(fd_, 103, reg(3, 0x0610, float_bytes({74565.0})));
    EXPECT_EQ(r[0] & kFailed, 0);
    EXPECT_EQ(std::stoi(sim("get32 motor 3 0x0610")), 74565);
    r = command(fd_, 104, reg(3, 0x0610));
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(be32(r, 1), 74565);

    // Motor zero of joint 2: its present position becomes zero.
    ASSERT_EQ(sim("push 2 5000"), "");
    EXPECT_EQ(std::stoi(sim("get32 motor 2 0x0702")), 5000);
    r = command(fd_, 105, {2});
    EXPECT_EQ(r.size(), 1u);
    EXPECT_EQ(std::stoi(sim("get32 motor 2 0x0702")), 0);

    // The alternative read answers an injected error code as the value.
    sim("fault motor 4 0x0620 error 1 9");
    r = command(fd_, 107, reg(4, 0x0620));
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(be32(r, 1), 9);

    // Joint 1 answers everything with error code 5 (so no other read of the
    // motor loop replaces its codes meanwhile): error 11, and (1, 5) first in the codes.
    sim("fault motor 1 * error 0 5");
    r = command(fd_, 102, reg(1, 0x0600));
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0] & kFailed, kFailed);
    EXPECT_NE(r[0] & 0x40, 0) << "controller error set";
    r = command(fd_, 15, {});
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[1], 11);
    r = command(fd_, 106, {});
    ASSERT_EQ(r.size(), 17u);
    EXPECT_EQ(r[1], 1);
    EXPECT_EQ(r[2], 5);
    sim("clear motor 1");
    EXPECT_FALSE(process_gone(pid_));
}

// A drive id no device on the joint bus can have is refused with warning 12
// and raises no error (a failed transaction would raise error id + 10, which
// for 246 wraps to "no error"); every id a device there has still answers.
TEST_F(RegisterIoTest, DriveIdsNoDeviceCanHaveAreRefused)
{
    for (int id : {0, 246, 255}) {
        ASSERT_EQ(command(fd_, 17, {}).size(), 1u);  // clean the warning
        const Bytes r = command(fd_, 102, reg(id, 0x0040));
        ASSERT_EQ(r.size(), 5u) << id;
        EXPECT_EQ(r[0] & kFailed, kFailed) << id;
        EXPECT_EQ(r[0] & 0x40, 0) << "no controller error, id " << id;
        const Bytes ew = command(fd_, 15, {});
        ASSERT_GE(ew.size(), 3u);
        EXPECT_EQ(ew[1], 0) << id;
        EXPECT_EQ(ew[2], 12) << id;
    }
    ASSERT_EQ(sim("set motor 8 0x0300 0x41"), "");  // the force/torque sensor at its default id
    for (int id = 1; id <= 8; ++id) {
        const Bytes r = command(fd_, 102, reg(id, id == 8 ? 0x0300 : 0x0043));
        ASSERT_EQ(r.size(), 5u) << id;
        EXPECT_EQ(r[0] & kFailed, 0) << id;
        EXPECT_EQ(be32(r, 1), id == 8 ? 0x41 : 30) << id;  // sensor model byte; drive temperature
    }
    EXPECT_EQ(command(fd_, 15, {}).at(1), 0);
}

TEST_F(RegisterIoTest, ToolRegistersAndAModbusRequestThroughTheToolBoard)
{
    // Tool output 0 high at once (length 9, queue flag 0), read back through 0x0A18.
    Bytes value = float_bytes({0x0101});
    value.push_back(0);
    Bytes r = command(fd_, 127, reg(9, 0x0A15, value));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0] & kFailed, 0);
    EXPECT_EQ(sim_get("tool 9 0x0A18") & 1, 1);
    r = command(fd_, 128, reg(9, 0x0A18));
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(be32(r, 1) & 1, 1);

    // A 32-bit register of the base board, and four registers of the tool board at once.
    r = command(fd_, 129, reg(10, 0x0300, {0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(r[0] & kFailed, 0);
    r = command(fd_, 130, reg(10, 0x0300));
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(be32(r, 1), 0x12345678);
    sim("set tool 9 0x0A16 0x0102");
    r = command(fd_, 126, reg(9, 0x0A15, {4}));
    ASSERT_EQ(r.size(), 9u);
    EXPECT_EQ(r[3], 0x01);
    EXPECT_EQ(r[4], 0x02);

    // Modbus write then read of holding register 5 of slave 1 behind the tool board.
    r = command(fd_, 124, {9, 1, 6, 0, 5, 0, 77});
    ASSERT_GE(r.size(), 2u) << out();
    EXPECT_EQ(r[0] & kFailed, 0);
    EXPECT_EQ(r[1], 9);
    EXPECT_EQ(std::stoi(sim("mbget tool 9 1 5")), 77);
    r = command(fd_, 124, {9, 1, 3, 0, 5, 0, 1});
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r.back(), 77);

    // The same read as an agent request through the control box's port.
    ASSERT_EQ(sim("mbset tool 11 2 7 4321"), "");
    r = command(fd_, 241, {11, 2, 3, 0, 7, 0, 1});
    EXPECT_EQ(r, Bytes({r.empty() ? uint8_t(0) : r[0], 11, 2, 3, 2, 0x10, 0xE1})) << out();

    r = command(fd_, 125, {});
    EXPECT_EQ(r.size(), 3u);

    // The tool's pass-through time-out in ms, read back as a common parameter.
    EXPECT_EQ(command(fd_, 123, {0, 80}).size(), 1u);
    r = command(fd_, 233, {4});
    EXPECT_EQ(Bytes(r.begin() + 1, r.end()), Bytes({0, 0, 0, 80}));
    EXPECT_FALSE(process_gone(pid_));
}

// An end-effector request of a G-code line reaches the device behind the tool
// board whole, queued with the motion (P1) as well as at once (P101): the
// bus carries exactly the request's bytes and the device's registers change.
TEST_F(RegisterIoTest, EndEffectorRequestsReachTheDeviceWholeQueuedAndAtOnce)
{
    const int text = connect_uds(uds(504));
    ASSERT_GE(text, 0);
    auto line = [&](const std::string& l) {
        const std::string t = l + "\n";
        send_all(text, Bytes(t.begin(), t.end()));
        const Bytes r = read_for(text, 5, 5000);
        return r.size() == 5 ? int(r[0]) : -1;
    };
    // Pass-through sizes the tool bus carried to the board since the last look.
    auto passed = [&]() {
        std::vector<int> sizes;
        std::istringstream log(sim("log"));
        for (std::string l; std::getline(log, l);) {
            const size_t n = l.find(" n=");
            if (l.find(" tool id=9 fc=0x30 ") != std::string::npos && n != std::string::npos)
                sizes.push_back(std::stoi(l.substr(n + 3)));
        }
        return sizes;
    };
    ASSERT_EQ(command(fd_, 11, {8, 1}, 15000).size(), 1u);
    ASSERT_EQ(command(fd_, 12, {0}).size(), 1u);
    for (const auto& [sub, q] : {std::pair<int, int>{101, 5}, std::pair<int, int>{1, 7}}) {
        ASSERT_EQ(sim("mbset tool 9 8 0x0100 0"), "");
        ASSERT_EQ(sim("mbset tool 9 8 0x0701 0"), "");
        sim("log clear");
        ASSERT_EQ(line("M116 P" + std::to_string(sub) + " Q" + std::to_string(q)), 0) << sub;
        // R1 writes 1 to 0x0100, R2 the 32-bit Q to 0x0700-0x0701.
        EXPECT_TRUE(wait_until([&] { return std::stoi(sim("mbget tool 9 8 0x0701")) == q; }, 5000000))
            << "P" << sub << "\n" << out();
        EXPECT_EQ(std::stoi(sim("mbget tool 9 8 0x0100")), 1) << sub;
        EXPECT_EQ(passed(), std::vector<int>({9, 11})) << sub;
    }
    close(text);
    EXPECT_FALSE(process_gone(pid_));
}

TEST_F(RegisterIoTest, ControlBoxInputsAndOutputsAtOnceAfterADelayAndAtAPosition)
{
    sim("set cgpio 1 0x0A24 1234");
    sim("set cgpio 1 0x0A25 4000");
    auto u16 = [&](uint8_t code) {
        const Bytes r = command(fd_, code, {});
        return r.size() == 3 ? (r[1] << 8) | r[2] : -1;
    };
    ASSERT_TRUE(wait_until([&] { return u16(132) == 1234; }, 2000000)) << u16(132);
    EXPECT_EQ(u16(133), 4000);
    sim("set cgpio 1 0x0A20 0xFF0F");
    EXPECT_TRUE(wait_until([&] { return u16(131) == 0xFF0F; }, 2000000)) << u16(131);
    EXPECT_EQ(command(fd_, 139, {}).size(), 51u);

    // Output 0 at once; analog output 1 at once.
    EXPECT_EQ(command(fd_, 134, {0x01, 0x01, 0}).size(), 1u);
    EXPECT_TRUE(wait_until([&] { return (sim_get("cgpio 1 0x0A22") & 0x01) == 0x01; }, 2000000));
    EXPECT_EQ(command(fd_, 135, {0x03, 0xE8, 0}).size(), 1u);
    EXPECT_TRUE(wait_until([&] { return sim_get("cgpio 1 0x0A26") == 1000; }, 2000000));

    // Output 1 high 0.2 s after the (empty) queued motion.
    ASSERT_EQ(command(fd_, 11, {8, 1}, 15000).size(), 1u);
    ASSERT_EQ(command(fd_, 12, {0}).size(), 1u);
    Bytes delayed = {1, 1};
    const Bytes delay = float_bytes({0.2});
    delayed.insert(delayed.end(), delay.begin(), delay.end());
    EXPECT_EQ(command(fd_, 142, delayed).size(), 1u);
    EXPECT_TRUE(wait_until([&] { return (sim_get("cgpio 1 0x0A22") & 0x02) == 0x02; }, 3000000)) << out();

    // Output 2 high when the TCP reaches the pose of joints A on the way back from B.
    const std::vector<double> a = {0.2, -0.3, -0.5, 0.1, 0.6, -0.2, 0};
    const std::vector<double> b = {0.0, -0.2, -0.4, 0.0, 0.5, 0.0, 0};
    ASSERT_EQ(command(fd_, 254, {7}).size(), 1u);
    auto move = [&](const std::vector<double>& q) {
        Bytes req = float_bytes(q);
        const Bytes tail = float_bytes({1.0, 2.0, 0});
        req.insert(req.end(), tail.begin(), tail.end());
        ASSERT_EQ(command(fd_, 23, req).size(), 3u);
        Feedback fb;
        do {
            fb = next_feedback(fd_, 10000);
        } while (fb.type != -1 && fb.type != 2);
        ASSERT_EQ(fb.type, 2) << out();
    };
    move(a);
    const std::vector<double> pose = floats(command(fd_, 41, {}), 1);
    ASSERT_EQ(pose.size(), 6u);
    move(b);
    EXPECT_EQ(sim_get("cgpio 1 0x0A22") & 0x04, 0);
    Bytes at = {2, 1};
    const Bytes point = float_bytes({pose[0], pose[1], pose[2], 2.0});
    at.insert(at.end(), point.begin(), point.end());
    EXPECT_EQ(command(fd_, 144, at).size(), 1u);
    move(a);
    EXPECT_TRUE(wait_until([&] { return (sim_get("cgpio 1 0x0A22") & 0x04) == 0x04; }, 3000000)) << out();
    EXPECT_FALSE(process_gone(pid_));
}

}  // namespace
