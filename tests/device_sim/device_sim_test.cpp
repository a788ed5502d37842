// The simulator program driven like the controller drives the hardware: frames
// on its pseudo-terminals, and the control channel for state, faults and logs.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim_current.h"
#include "sim_harness.h"
#include "support/proc_helpers.h"

namespace {

using simtest::Bytes;
using simtest::collect;
using simtest::frame;
using simtest::hex;
using simtest::transact;

class DeviceSim : public ::testing::Test {
protected:
    DeviceSim() = default;
    explicit DeviceSim(const std::vector<std::string>& args) : sim(args) {}
    void SetUp() override
    {
        ASSERT_TRUE(sim.ready()) << "simulator did not come up";
        motor = sim.open_bus("/dev/ttyAMA1");
        tool = sim.open_bus("/dev/ttyAMA2");
        cgpio = sim.open_bus("/dev/ttyAMA4");
        ASSERT_GE(motor, 0);
        ASSERT_GE(tool, 0);
        ASSERT_GE(cgpio, 0);
    }
    // Register read/write helpers that check the answer's form.
    int32_t read32(int id, uint16_t reg)
    {
        Bytes a = transact(motor, frame({0xAA, uint8_t(id), 0x42, uint8_t(reg >> 8), uint8_t(reg)}), 11);
        EXPECT_EQ(a.size(), 11u) << hex(a);
        if (a.size() != 11)
            return INT32_MIN;
        return int32_t(uint32_t(a[5]) << 24 | uint32_t(a[6]) << 16 | uint32_t(a[7]) << 8 | a[8]);
    }
    void write16(int fd, int id, uint16_t reg, uint16_t v)
    {
        Bytes a = transact(fd, frame({0xAA, uint8_t(id), 0x64, uint8_t(reg >> 8), uint8_t(reg), uint8_t(v >> 8), uint8_t(v)}), 7);
        EXPECT_EQ(a, frame({0xAA, uint8_t(id), 0x64, uint8_t(reg >> 8), uint8_t(reg)}));
    }
    int read16(int fd, int id, uint16_t reg)
    {
        Bytes a = transact(fd, frame({0xAA, uint8_t(id), 0x41, uint8_t(reg >> 8), uint8_t(reg)}), 9);
        if (a.size() != 9)
            return INT32_MIN;
        return int16_t(a[5] << 8 | a[6]);
    }
    static Bytes bcast32(uint16_t reg, const std::vector<int32_t>& values)
    {
        Bytes b = {0xAA, 0x55, 0x67, uint8_t(4 * values.size() + 2), uint8_t(reg >> 8), uint8_t(reg)};
        for (int32_t v : values)
            for (int s = 24; s >= 0; s -= 8)
                b.push_back(uint8_t(uint32_t(v) >> s));
        return frame(b);
    }

    simtest::SimProcess sim;
    int motor = -1, tool = -1, cgpio = -1;
};

TEST_F(DeviceSim, LinksPointAtPseudoTerminals)
{
    for (const char* dev : {"/dev/ttyAMA1", "/dev/ttyAMA2", "/dev/ttyAMA4"}) {
        char target[256] = {};
        ASSERT_GT(readlink((sim.root() + dev).c_str(), target, sizeof target - 1), 0) << dev;
        EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;
    }
    std::ifstream ready(sim.root() + "/run/kelo_device_sim.ready");
    std::stringstream text;
    text << ready.rdbuf();
    EXPECT_NE(text.str().find("motor " + sim.root() + "/dev/ttyAMA1"), std::string::npos) << text.str();
}

// Every request form gets the answer form and length the bus master expects.
TEST_F(DeviceSim, AnswerFormsAndLengths)
{
    struct Case {
        int fd;
        Bytes request;
        size_t length;
        uint8_t fc;
    };
    Bytes pass = {0xAA, 0x09, 0x30, 0x06, 0x08, 0x03, 0x00, 0x00, 0x00, 0x08};
    const Case cases[] = {
        {motor, frame({0xAA, 0x01, 0x41, 0x08, 0x1F}), 9, 0x41},
        {motor, frame({0xAA, 0x02, 0x42, 0x07, 0x02}), 11, 0x42},
        {motor, frame({0xAA, 0x03, 0x43, 0x07, 0x02}), 11, 0xC3},
        {motor, frame({0xAA, 0x04, 0x44, 0x00, 0x40, 0x05}), 18, 0x44},
        {motor, frame({0xAA, 0x05, 0x44, 0x00, 0x00, 124}), 256, 0x44},
        {motor, frame({0xAA, 0x06, 0x64, 0x05, 0x00, 0x00, 0x00}), 7, 0x64},
        {motor, frame({0xAA, 0x07, 0x65, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00}), 7, 0x65},
        {motor, frame({0xAA, 0x08, 0x44, 0x00, 0x10, 14}), 36, 0x44},
        {tool, frame({0xAA, 0x0A, 0x41, 0x09, 0x00}), 9, 0x41},
        {tool, frame({0xAA, 0x0B, 0x42, 0x07, 0x02}), 11, 0x42},
        {tool, frame(pass), 25, 0x30},
        {cgpio, frame({0xAA, 0x01, 0x44, 0x0A, 0x20, 0x02}), 12, 0x44},
    };
    for (const Case& c : cases) {
        Bytes a = transact(c.fd, c.request, c.length + 1, 100);
        ASSERT_EQ(a.size(), c.length) << hex(c.request) << "-> " << hex(a);
        EXPECT_EQ(a[0], 0xAA);
        EXPECT_EQ(a[1], c.request[1]);
        EXPECT_EQ(a[2], c.fc);
        if (c.fc != 0x30) {
            EXPECT_EQ(a[3] << 8 | a[4], c.request[3] << 8 | c.request[4]) << "register echo";
        }
        EXPECT_TRUE(simtest::crc_ok(a)) << hex(a);
    }
}

TEST_F(DeviceSim, IdleBoardsAndDriveDefaults)
{
    Bytes a = transact(cgpio, frame({0xAA, 0x01, 0x44, 0x0A, 0x20, 0x02}), 12);
    EXPECT_EQ(a, frame({0xAA, 0x01, 0x44, 0x0A, 0x20, 0x02, 0xFF, 0xFF, 0x01, 0x00}));
    EXPECT_EQ(read16(motor, 1, 0x081F), 1);  // hardware type
    EXPECT_EQ(read16(motor, 1, 0x0801), 3);  // newer gain registers
    EXPECT_EQ(read16(tool, 9, 0x0A14), 0);
    EXPECT_EQ(read16(motor, 3, 0x1234), 0);  // unknown registers read 0...
    write16(motor, 3, 0x1234, 0xBEEF);       // ...and take writes
    EXPECT_EQ(read16(motor, 3, 0x1234), int16_t(0xBEEF));
    // The sensor's model text "AI15" in the low bytes of 0x0300 .. 0x0303.
    a = transact(motor, frame({0xAA, 0x08, 0x44, 0x03, 0x00, 0x04}), 16);
    EXPECT_EQ(a, frame({0xAA, 0x08, 0x44, 0x03, 0x00, 0x04, 0, 'A', 0, 'I', 0, '1', 0, '5'}));
}

TEST_F(DeviceSim, UnknownIdsAndBadCountsGiveNoDataAnswer)
{
    EXPECT_TRUE(transact(motor, frame({0xAA, 0x0C, 0x41, 0x01, 0x00}), 1, 30).empty());  // no id 12
    EXPECT_TRUE(transact(cgpio, frame({0xAA, 0x02, 0x41, 0x01, 0x00}), 1, 30).empty());
    EXPECT_EQ(transact(motor, frame({0xAA, 0x01, 0x44, 0x00, 0x40, 0x00}), 8),
              frame({0xAA, 0x01, 0xC4, 0x00, 0x40, 0x03}));
    EXPECT_EQ(transact(motor, frame({0xAA, 0x01, 0x44, 0x00, 0x40, 125}), 8),
              frame({0xAA, 0x01, 0xC4, 0x00, 0x40, 0x03}));
    // The drives have no RS-485 port to pass a request through.
    EXPECT_EQ(transact(motor, frame({0xAA, 0x01, 0x30, 0x02, 0x08, 0x03}), 8),
              frame({0xAA, 0x01, 0xB0, 0x00, 0x00, 0x01}));
    // Agent pass-through: the device behind the board answers in a 0x30 frame.
    EXPECT_EQ(transact(tool, frame({0xAA, 0x09, 0x20, 0x06, 0x01, 0x03, 0x00, 0x20, 0x00, 0x01}), 11),
              frame({0xAA, 0x09, 0x30, 0x05, 0x01, 0x03, 0x02, 0x00, 0x00}));
}

// Broadcasts are applied without an answer, count in the no-ack counter, and a
// drive follows its target only while enabled in position mode.
TEST_F(DeviceSim, BroadcastTargetsAppliedSilently)
{
    write16(motor, 1, 0x0100, 1);  // enable joint 1 (mode 0 by default)
    write16(motor, 3, 0x0100, 1);
    write16(motor, 3, 0x0101, 2);  // joint 3 in current mode
    EXPECT_TRUE(transact(motor, bcast32(0x0700, {163840, 163840, -5, 4, 5, 6}), 1, 40).empty());
    EXPECT_EQ(read32(1, 0x0702), 163840);
    EXPECT_EQ(read32(2, 0x0702), 0) << "disabled drive keeps its place";
    EXPECT_EQ(read32(2, 0x0700), 163840) << "but stores the target";
    EXPECT_EQ(read32(3, 0x0702), 0) << "current mode does not follow";
    // Feedback block: pulse high and low word (low word 0x8000 must not sign-extend).
    Bytes a = transact(motor, frame({0xAA, 0x01, 0x44, 0x00, 0x40, 0x05}), 18);
    EXPECT_EQ(a, frame({0xAA, 0x01, 0x44, 0x00, 0x40, 0x05, 0x00, 0x02, 0x80, 0x00, 0, 0, 0, 30, 0, 0}));
    for (int id = 1; id <= 6; ++id)
        EXPECT_EQ(read16(motor, id, 0x0019), 1) << id;
    EXPECT_EQ(read16(motor, 7, 0x0019), 0) << "id 7 has no value in a six-value frame";

    // A 16-bit broadcast of torque currents, negative values included.
    Bytes b = frame({0xAA, 0x55, 0x66, 0x06, 0x0B, 0x05, 0xFF, 0xF0, 0x00, 0x10});
    EXPECT_TRUE(transact(motor, b, 1, 40).empty());
    EXPECT_EQ(read16(motor, 1, 0x0B05), -16);
    EXPECT_EQ(read16(motor, 2, 0x0B05), 16);
    EXPECT_EQ(read16(motor, 1, 0x0019), 2);

    // A 32-bit write of the target moves the joint as well; a broadcast-coded frame to
    // another id is ignored.
    Bytes w = frame({0xAA, 0x01, 0x65, 0x07, 0x00, 0xFF, 0xFF, 0xFF, 0xFE});
    EXPECT_EQ(transact(motor, w, 7), frame({0xAA, 0x01, 0x65, 0x07, 0x00}));
    EXPECT_EQ(read32(1, 0x0702), -2);
    Bytes stray = bcast32(0x0700, {99});
    stray[1] = 0x01;
    stray = frame(Bytes(stray.begin(), stray.end() - 2));
    EXPECT_TRUE(transact(motor, stray, 1, 40).empty());
    EXPECT_EQ(read32(1, 0x0700), -2);
}

TEST_F(DeviceSim, EnableHoldsPushedJointAndSetZero)
{
    ASSERT_EQ(sim.cmd("push 2 5000"), "");
    write16(motor, 2, 0x0100, 1);
    EXPECT_EQ(read32(2, 0x0700), 5000) << "enabling holds the joint where it is";
    EXPECT_EQ(read32(2, 0x0702), 5000);
    write16(motor, 2, 0x0817, 1);
    EXPECT_EQ(read32(2, 0x0702), 0);
    EXPECT_EQ(read32(2, 0x0700), 0);
}

TEST_F(DeviceSim, BadCrcDroppedAndSplitRequestsJoined)
{
    Bytes good = frame({0xAA, 0x01, 0x41, 0x08, 0x1F});
    Bytes bad = good;
    std::swap(bad[5], bad[6]);
    EXPECT_TRUE(transact(motor, bad, 1, 40).empty());
    EXPECT_EQ(transact(motor, good, 9).size(), 9u);
    // A request written in two pieces is one request (the pause only lets
    // the first piece arrive on its own).
    ASSERT_EQ(write(motor, good.data(), 3), 3);
    usleep(1000);
    EXPECT_EQ(transact(motor, Bytes(good.begin() + 3, good.end()), 9).size(), 9u);
    EXPECT_NE(sim.cmd("stats").find("motor requests=2 answered=2 broadcasts=0 bad_crc=1"), std::string::npos)
        << sim.cmd("stats");
}

// Injected faults: each kind, per device and register, for a number of requests.
TEST_F(DeviceSim, FaultInjection)
{
    Bytes read3 = frame({0xAA, 0x03, 0x44, 0x00, 0x40, 0x05});
    // Silence for one read of id 3's feedback block; other registers unaffected.
    ASSERT_EQ(sim.cmd("fault motor 3 0x0040 silence 1"), "");
    EXPECT_EQ(read16(motor, 3, 0x0100), 0);
    EXPECT_TRUE(transact(motor, read3, 1, 40).empty());
    EXPECT_EQ(transact(motor, read3, 18).size(), 18u);

    // Error code 5 on any register of id 1, not applied.
    ASSERT_EQ(sim.cmd("fault motor 1 * error 1 5"), "");
    EXPECT_EQ(transact(motor, frame({0xAA, 0x01, 0x64, 0x01, 0x00, 0x00, 0x01}), 8),
              frame({0xAA, 0x01, 0xE4, 0x01, 0x00, 0x05}));
    EXPECT_EQ(read16(motor, 1, 0x0100), 0);
    // On the error-value read the code comes back as the value of a 0xC3 answer.
    ASSERT_EQ(sim.cmd("fault motor 1 0x0702 error 1 7"), "");
    EXPECT_EQ(transact(motor, frame({0xAA, 0x01, 0x43, 0x07, 0x02}), 11),
              frame({0xAA, 0x01, 0xC3, 0x07, 0x02, 0, 0, 0, 7}));

    // Wrong address echo and a corrupted CRC.
    ASSERT_EQ(sim.cmd("fault motor 2 0x0702 wrongaddr 1 0x0100"), "");
    Bytes a = transact(motor, frame({0xAA, 0x02, 0x42, 0x07, 0x02}), 11);
    ASSERT_EQ(a.size(), 11u);
    EXPECT_EQ(a[3] << 8 | a[4], 0x0100);
    EXPECT_TRUE(simtest::crc_ok(a));
    ASSERT_EQ(sim.cmd("fault tool 9 * badcrc 1"), "");
    a = transact(tool, frame({0xAA, 0x09, 0x41, 0x0A, 0x14}), 9);
    ASSERT_EQ(a.size(), 9u);
    EXPECT_FALSE(simtest::crc_ok(a));

    // Delay: nothing for a while, then the whole answer.
    ASSERT_EQ(sim.cmd("fault cgpio 1 * delay 1 60000"), "");
    Bytes q = frame({0xAA, 0x01, 0x41, 0x0A, 0x21});
    EXPECT_TRUE(transact(cgpio, q, 1, 20).empty());
    EXPECT_EQ(collect(cgpio, 300), frame({0xAA, 0x01, 0x41, 0x0A, 0x21, 0x01, 0x00}));

    // Split: the answer comes in two pieces with a pause between them. The
    // first read returns the first piece alone (this client wakes well within
    // the pause), however late the simulator starts to answer.
    ASSERT_EQ(sim.cmd("fault motor 4 * split 1 300000"), "");
    a = transact(motor, frame({0xAA, 0x04, 0x41, 0x08, 0x1F}), 1, 5000);
    EXPECT_GT(a.size(), 0u);
    EXPECT_LT(a.size(), 9u);
    Bytes rest = collect(motor, 1000);
    a.insert(a.end(), rest.begin(), rest.end());
    EXPECT_EQ(a, frame({0xAA, 0x04, 0x41, 0x08, 0x1F, 0x00, 0x01}));

    // A count of 0 holds until cleared; faults are listed.
    ASSERT_EQ(sim.cmd("fault motor 5 * silence 0"), "");
    EXPECT_NE(sim.cmd("faults").find("motor 5 * silence 0"), std::string::npos);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read16(motor, 5, 0x0100), INT32_MIN);
    ASSERT_EQ(sim.cmd("clear motor 5"), "");
    EXPECT_EQ(read16(motor, 5, 0x0100), 0);
    EXPECT_EQ(sim.cmd("faults"), "");
}

TEST_F(DeviceSim, DroppedBroadcastsLeaveNoAckCounterBehind)
{
    write16(motor, 2, 0x0100, 1);
    ASSERT_EQ(sim.cmd("fault motor 2 0x0700 dropbcast 3"), "");
    for (int i = 1; i <= 5; ++i)
        EXPECT_TRUE(transact(motor, bcast32(0x0700, {i, i, i, i, i, i}), 1, 10).empty());
    EXPECT_EQ(read16(motor, 1, 0x0019), 5);
    EXPECT_EQ(read16(motor, 2, 0x0019), 2);
    EXPECT_EQ(read32(2, 0x0702), 5) << "the later frames still arrive";
    write16(motor, 2, 0x0019, 0);  // preset as the target sender does
    EXPECT_EQ(read16(motor, 2, 0x0019), 0);
}

TEST_F(DeviceSim, ControlChannelSetsInputsSensorAndReportsOutputs)
{
    // Inputs of the control-box board: emergency stop bit 0 and input 3 active.
    ASSERT_EQ(sim.cmd("set cgpio 1 0x0A21 0x0101"), "");
    ASSERT_EQ(sim.cmd("set cgpio 1 0x0A20 0xFFF7"), "");
    EXPECT_EQ(transact(cgpio, frame({0xAA, 0x01, 0x44, 0x0A, 0x20, 0x02}), 12),
              frame({0xAA, 0x01, 0x44, 0x0A, 0x20, 0x02, 0xFF, 0xF7, 0x01, 0x01}));

    // Sensor values: 1.0 is 0x3F800000, low word in the first register.
    ASSERT_EQ(sim.cmd("ft 1 -2 0 0 0 0.5"), "");
    Bytes a = transact(motor, frame({0xAA, 0x08, 0x44, 0x00, 0x10, 14}), 36);
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(Bytes(a.begin() + 10, a.begin() + 14), Bytes({0x00, 0x00, 0x3F, 0x80}));
    EXPECT_EQ(Bytes(a.begin() + 14, a.begin() + 18), Bytes({0x00, 0x00, 0xC0, 0x00}));
    EXPECT_EQ(Bytes(a.begin() + 30, a.begin() + 34), Bytes({0x00, 0x00, 0x3F, 0x00}));
    ASSERT_EQ(sim.cmd("ftmodel AI13"), "");
    EXPECT_EQ(read16(motor, 8, 0x0303), '3');

    // Output images of the control box and the tool board.
    write16(cgpio, 1, 0x0A22, 0x0303);
    write16(cgpio, 1, 0x0A26, 2047);
    write16(tool, 9, 0x0A15, 0x0505);  // outputs 0 and 2 on
    EXPECT_EQ(read16(tool, 9, 0x0A18), 0x11);
    write16(tool, 9, 0x0A15, 0x0100);  // output 0 off, output 2 kept
    EXPECT_EQ(sim.cmd("outputs"), "cgpio do1=0x0303 do2=0x0000 ao1=2047 ao2=0\ntool do=0x04 levels=0x0010\n");
    write16(tool, 9, 0x0A15, 0x1F00);
    EXPECT_EQ(read16(tool, 9, 0x0A18), 0);

    // The end device behind the tool board.
    ASSERT_EQ(sim.cmd("mbset tool 9 8 6 0x1234"), "");
    a = transact(tool, frame({0xAA, 0x09, 0x30, 0x06, 0x08, 0x03, 0x00, 0x06, 0x00, 0x01}), 11);
    EXPECT_EQ(a, frame({0xAA, 0x09, 0x30, 0x05, 0x08, 0x03, 0x02, 0x12, 0x34}));

    // Joint current override and back to the model's value.
    ASSERT_EQ(sim.cmd("current 4 -300"), "");
    EXPECT_EQ(read16(motor, 4, 0x0042), -300);
    ASSERT_EQ(sim.cmd("current 4 auto"), "");
    EXPECT_EQ(read16(motor, 4, 0x0042), 0);

    EXPECT_EQ(sim.cmd("frobnicate").rfind("error", 0), 0u);
    EXPECT_EQ(sim.cmd("set motor 99 1 1").rfind("error", 0), 0u);
    EXPECT_EQ(sim.cmd("fault motor 1 * explode 1").rfind("error", 0), 0u);
}

TEST_F(DeviceSim, LogRecordsDecodedRequestsInOrder)
{
    ASSERT_EQ(sim.cmd("log clear"), "");
    ASSERT_EQ(sim.cmd("fault motor 6 * silence 1"), "");
    read16(motor, 6, 0x0019);
    write16(motor, 1, 0x0500, uint16_t(-7));
    transact(motor, bcast32(0x0700, {1, 2, 3, 4, 5, 6}), 1, 20);
    std::string log = sim.cmd("log");
    std::istringstream in(log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u) << log;
    EXPECT_NE(lines[0].find("motor id=6 fc=0x41 reg=0x0019 n=0 silenced fault"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("motor id=1 fc=0x64 reg=0x0500 n=0 answered values=-7"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("id=85 fc=0x67 reg=0x0700 n=6 broadcast values=1,2,3,4,5,6"), std::string::npos)
        << lines[2];
    long long t0 = std::stoll(lines[0]), t2 = std::stoll(lines[2]);
    EXPECT_GT(t0, 0);
    EXPECT_GE(t2, t0);
    EXPECT_EQ(sim.cmd("log"), "") << "reading empties the log";
    EXPECT_NE(sim.cmd("targets").find("targets 1 2 3 4 5 6 0"), std::string::npos);
}

// The drives draw the current of the arm's dynamics: the controller's own
// model of the arm named by the serial number, at the present joints and at the
// speeds and accelerations of the target frames (one frame per 250 Hz period).
class DeviceSimArm : public DeviceSim {
protected:
    static constexpr const char* kSerial = "KI840503200B01";  // six axes, type 6
    DeviceSimArm() : DeviceSim({"--serial", kSerial, "--enabled"}) {}
    void SetUp() override
    {
        DeviceSim::SetUp();
        ASSERT_TRUE(model.build(kSerial, 1, ""));
    }
    // Broadcasts one target frame of joint pulses and reads the currents of joints 1 .. 6 after it.
    std::vector<int> frame_and_currents(const std::vector<int32_t>& pulses)
    {
        transact(motor, bcast32(0x0700, pulses), 1, 5);
        return currents();
    }
    // Reads the currents of joints 1 .. 6 without a frame.
    std::vector<int> currents()
    {
        std::vector<int> out;
        for (int id = 1; id <= 6; ++id)
            out.push_back(read16(motor, id, 0x0042));
        return out;
    }
    // Pulses of joint angles (rad), as the drives count them.
    std::vector<int32_t> pulses_of(const double q[7])
    {
        std::vector<int32_t> p;
        for (int k = 0; k < 6; ++k)
            p.push_back(static_cast<int32_t>(std::lround(q[k] / model.pulse_to_rad(k, 1))));
        return p;
    }
    std::vector<int> expected(const double q[7], const double dq[7], const double ddq[7], const double ext[7])
    {
        int16_t c[7];
        sim::gravity_currents(model, q, dq, ddq, ext, c);
        return std::vector<int>(c, c + 6);
    }
    sim::ArmModel model;
};

TEST_F(DeviceSimArm, AtRestMovingAndBumpedTheCurrentFollowsTheDynamics)
{
    const double zero[7] = {};
    // Three frames one period apart: the third sees speed and acceleration.
    double q0[7] = {0.3, 0.8, -0.6, 0.2, 0.9, 0.1, 0};
    double q1[7], q2[7], dq[7], ddq[7];
    for (int k = 0; k < 7; ++k) {
        q1[k] = q0[k] + 0.004;   // 1 rad/s
        q2[k] = q1[k] + 0.0048;  // 1.2 rad/s: 50 rad/s^2
    }
    // Angles as the pulses carry them.
    auto snap = [&](double q[7]) {
        std::vector<int32_t> p = pulses_of(q);
        for (int k = 0; k < 6; ++k)
            q[k] = model.pulse_to_rad(k, p[k]);
    };
    snap(q0), snap(q1), snap(q2);
    for (int k = 0; k < 7; ++k) {
        dq[k] = (q2[k] - q1[k]) * sim::kCycleHz;
        ddq[k] = (dq[k] - (q1[k] - q0[k]) * sim::kCycleHz) * sim::kCycleHz;
    }
    frame_and_currents(pulses_of(q0));
    currents();  // a cycle without a frame: the arm rests at q0
    const std::vector<int> rest = currents();
    EXPECT_EQ(rest, expected(q0, zero, zero, zero));
    EXPECT_NE(rest[1], 0) << "joint 2 carries a gravity load in this pose";
    // Two frames; in the second cycle the controller reads joint 1 at once and
    // the others only after a pause far longer than a period (a loaded
    // machine): they still report the motion of that cycle, not a stop.
    frame_and_currents(pulses_of(q1));
    transact(motor, bcast32(0x0700, pulses_of(q2)), 1, 5);
    std::vector<int> moving = {read16(motor, 1, 0x0042)};
    usleep(20000);
    for (int id = 2; id <= 6; ++id)
        moving.push_back(read16(motor, id, 0x0042));
    EXPECT_EQ(moving, expected(q2, dq, ddq, zero));
    EXPECT_GT(std::abs(moving[0] - rest[0]), 100) << "joint 1 accelerating its links draws more current";

    // Standing still again: a cycle without a frame brakes, the next ones carry the load of the pose only.
    currents();
    EXPECT_EQ(currents(), expected(q2, zero, zero, zero));
    const std::vector<int> still = frame_and_currents(pulses_of(q2));
    EXPECT_EQ(still, expected(q2, zero, zero, zero));

    // An external torque on joint 2 for a while, then gone; the fixed current
    // of another joint stays. The control channel answers once the bump is
    // applied; it lasts long enough for a loaded machine's next frame to fall
    // inside it, and its end is waited for.
    ASSERT_EQ(sim.cmd("current 4 -300"), "");
    ASSERT_EQ(sim.cmd("bump 2 40 1000"), "");
    const double ext[7] = {0, 40, 0, 0, 0, 0, 0};
    std::vector<int> bumped = frame_and_currents(pulses_of(q2));
    std::vector<int> want = expected(q2, zero, zero, ext);
    want[3] = -300;
    EXPECT_EQ(bumped, want);
    want = expected(q2, zero, zero, zero);
    want[3] = -300;
    std::vector<int> after;
    EXPECT_TRUE(test_support::wait_until([&] { return (after = frame_and_currents(pulses_of(q2))) == want; },
                                         10000000, 20000));
    EXPECT_EQ(after, want);

    // A payload on the flange loads the shoulder further (applied before the channel answers).
    ASSERT_EQ(sim.cmd("payload 5 0 0 80"), "");
    const int loaded = frame_and_currents(pulses_of(q2))[1];
    EXPECT_GT(std::abs(loaded - want[1]), 50);

    EXPECT_EQ(sim.cmd("bump 9 1 1").rfind("error", 0), 0u);
    EXPECT_EQ(sim.cmd("bump 2 nan 10").rfind("error", 0), 0u);
    EXPECT_EQ(sim.cmd("payload -1 0 0 0").rfind("error", 0), 0u);
}

TEST(DeviceSimCurrent, TorqueToCurrentSaturatesAndDropsNaN)
{
    sim::ArmModel m;
    EXPECT_EQ(m.torque_to_current(0, 10.0), 0) << "no model: no current";
    ASSERT_TRUE(m.build("KI840503200B01", 1, ""));
    EXPECT_EQ(m.torque_to_current(3, 1e9), sim::kCurrentMax);
    EXPECT_EQ(m.torque_to_current(3, -1e9), -sim::kCurrentMax);
    EXPECT_EQ(m.torque_to_current(1, std::nan("")), 0);
    EXPECT_FALSE(sim::ArmModel().build("XX0000", 1, "")) << "unknown arm";
}

TEST(DeviceSimOptions, SerialNumberAndStartEnabled)
{
    simtest::SimProcess sim({"--serial", "KS840521010A01", "--enabled", "--hd-type", "3"});
    ASSERT_TRUE(sim.ready());
    int tool = sim.open_bus("/dev/ttyAMA2");
    int motor = sim.open_bus("/dev/ttyAMA1");
    // Two characters per register, the first in the low byte.
    Bytes a = transact(tool, frame({0xAA, 0x0A, 0x44, 0x09, 0x00, 0x07}), 22);
    EXPECT_EQ(a, frame({0xAA, 0x0A, 0x44, 0x09, 0x00, 0x07, 'S', 'K', '4', '8', '5', '0', '1', '2', '1', '0',
                        'A', '0', '1', '0'}));
    EXPECT_EQ(transact(motor, frame({0xAA, 0x01, 0x41, 0x08, 0x1F}), 9),
              frame({0xAA, 0x01, 0x41, 0x08, 0x1F, 0x00, 0x03}));
    EXPECT_NE(sim.cmd("joint 6").find("enable=1 mode=0"), std::string::npos);
}

TEST(DeviceSimOptions, RefusesToRunWithoutPrivateRoot)
{
    std::string exe = std::string(KELO_BINARY_DIR) + "/standins/device_sim/kelo_device_sim";
    std::string command = "env -u KELO_PLATFORM_ROOT " + exe + " >/dev/null 2>&1";
    int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace

namespace {

// Gone, or a zombie nobody has reaped yet: either way it holds no descriptors.
bool process_ended(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

}  // namespace

// A test that dies (an abort, a crash) takes its simulator with it: a
// simulator left behind would keep ctest's output pipe open for ever.
TEST(SimHarness, SimulatorDiesWithItsTestAndLeadsItsOwnGroup)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t stand_in = fork();
    ASSERT_GE(stand_in, 0);
    if (stand_in == 0) {
        // Stands in for a test process; it never gets to destroy its simulator.
        close(fds[0]);
        auto* sim = new simtest::SimProcess();
        int ids[2] = {sim->ready() ? sim->pid() : -1, sim->ready() ? getpgid(sim->pid()) : -1};
        (void)!write(fds[1], ids, sizeof ids);
        raise(SIGKILL);
    }
    close(fds[1]);
    int ids[2] = {-1, -1};
    ASSERT_EQ(read(fds[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
    close(fds[0]);
    waitpid(stand_in, nullptr, 0);
    ASSERT_GT(ids[0], 0) << "the simulator did not come up";
    EXPECT_EQ(ids[1], ids[0]) << "the simulator leads a process group of its own";
    const bool ended = test_support::wait_until([&] { return process_ended(ids[0]); }, 3000000, 10000);
    if (!ended)
        kill(ids[0], SIGKILL);  // never leave it behind, whatever the outcome
    EXPECT_TRUE(ended) << "the simulator outlived its test";
}
