// The word executors: result codes, the tasks and frames they queue, the
// commands they dispatch and the outputs they write at once.
#include <gtest/gtest.h>

#include <string>

#include "gcode_fixture.h"

namespace {

// Result codes of single lines from the start-up modal state.
TEST_F(GcodeTest, ResultCodesOfLines)
{
    const ResultCase cases[] = {
        // Parser rejections.
        {"%", 1}, {"G1 X10 *", 1}, {"G1 M62 P1", 1}, {"   ", 1},
        // G words.
        {"g1 x10 y20 ; c", 0}, {"X100 Y0 Z200", 0}, {"G0", 0}, {"G100 M3", 2}, {"G28", 2}, {"G30", 2},
        {"G28.1", 2}, {"G1.5", 2}, {"G90.2", 2}, {"G090", 2}, {"G17", 0}, {"G90.1", 0}, {"G91.1", 0}, {"G21", 0},
        {"F300", 2}, {"N5", 2},
        {"G2 X10 Y0", 11}, {"G2 I5", 11}, {"G2 X10 I5 P0", 13}, {"G2 X10 I5 P-2", 13}, {"G2 X10 I5 P1.5", 12},
        {"G2 X10 Y0 I5", 0}, {"G3 X10 R5", 0}, {"G2 X10 K5", 11},  // K is out of the XY plane
        {"G4", 11}, {"G4 P2.5", 0},
        // M words.
        {"M62 P16", 13}, {"M62 P-1", 13}, {"M62", 11}, {"M62 P1.5", 12}, {"M65 P15", 0}, {"M62.5 P1", 2},
        {"M67 E2 Q5", 13}, {"M67 Q5", 11}, {"M67 E0", 11}, {"M67 E0.5 Q5", 12}, {"M68 E1 Q3", 0},
        {"M100", 11}, {"M100 P1 Q8.5", 12}, {"M103", 11}, {"M104 P1.5", 12},
        {"M115 P5 Q1", 13}, {"M115 P0 Q2", 13}, {"M115 P0", 11},
        {"M116 P99 Q0", 13}, {"M116 P2 Q2", 13}, {"M116 P22 Q12", 13}, {"M116 P11 Q3", 13}, {"M116 Q1", 11},
        {"M7", 2}, {"M", 1},
        // H words.
        {"H11 I8", 11}, {"H11 V1", 11}, {"H11 I8.5 V1", 12}, {"H12", 11}, {"H13", 2}, {"H11.5 I8 V1", 2},
    };
    for (const ResultCase& c : cases) {
        gcode_parser() = GcodeParser{};
        EXPECT_EQ(line(c.line), c.result) << c.line;
    }
}

TEST_F(GcodeTest, RefusedLinesQueueSendAndChangeNothing)
{
    for (const char* l : {"G2 X10 I5 P0", "G4", "M62 P16", "M67 E2 Q5", "H11 I8", "M115 P9 Q10", "M116 P99 Q0",
                          "G28", "G1 M62 P1", "G90.2", "G1.5 F6000"}) {
        line(l);
        EXPECT_TRUE(tasks().empty()) << l;
    }
    EXPECT_TRUE(dispatched().empty());
    EXPECT_TRUE(cgpio.words.empty());
    EXPECT_TRUE(tool.writes.empty());
    EXPECT_TRUE(tool.requests.empty());
    const GcodeParser& p = gcode_parser();
    EXPECT_EQ(p.relative, 0);
    EXPECT_EQ(p.arc_centre_incremental, 1);
    EXPECT_EQ(p.feed, 100.0);
}

// ---- G0 / G1

TEST_F(GcodeTest, CoordinatesAloneQueueAFeedMove)
{
    task_t t = only_task("X100 Y0 Z200");
    EXPECT_EQ(t.cm, 7);
    EXPECT_EQ(t.radius, 0.0);
    EXPECT_EQ(t.move_flags, 0x10);
    EXPECT_EQ(t.task_id, 1);
    EXPECT_EQ(t.cmd.frame.function, 22);
    EXPECT_EQ(t.cmd.frame.len, 37);
    EXPECT_EQ(frame_real(t, 0), 100.0);
    EXPECT_EQ(frame_real(t, 1), 0.0);
    EXPECT_EQ(frame_real(t, 2), 200.0);
    for (int i = 3; i < 6; ++i)
        EXPECT_TRUE(keeps(frame_real(t, i))) << i;
    EXPECT_EQ(frame_real(t, 6), 100.0);  // the feed after start, mm/s
    EXPECT_EQ(frame_real(t, 7), -1.0);
    EXPECT_EQ(frame_real(t, 8), 0.0);
}

TEST_F(GcodeTest, SpeedsOfStraightMoves)
{
    task_t t = only_task("G0 X100 F3000");
    EXPECT_EQ(t.cm, 6);
    EXPECT_EQ(t.radius, -1.0);
    EXPECT_EQ(t.cmd.frame.function, 21);
    EXPECT_EQ(frame_real(t, 6), 240.0);
    EXPECT_EQ(gcode_parser().feed, 100.0);  // G0 does not read F
    EXPECT_EQ(frame_real(only_task("G1 X100 F3000"), 6), 50.0);
    EXPECT_EQ(frame_real(only_task("G1 X0"), 6), 50.0);
    EXPECT_EQ(frame_real(only_task("G1 F0 X10"), 6), 50.0);
    EXPECT_EQ(frame_real(only_task("G1 F-60 X10"), 6), 50.0);
    const std::string huge = "G1 X10 F" + std::string(400, '9');
    EXPECT_EQ(frame_real(only_task(huge.c_str()), 6), 50.0);
    // No coordinates: a move to the last target.
    t = only_task("G1");
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(keeps(frame_real(t, i))) << i;
}

TEST_F(GcodeTest, InchesAndRelativeMoves)
{
    ASSERT_EQ(line("G20"), 0);
    task_t t = only_task("G1 X1 F60");
    EXPECT_NEAR(frame_real(t, 0), 25.4, 1e-5);
    EXPECT_NEAR(frame_real(t, 6), 25.4, 1e-5);
    ASSERT_EQ(line("G91"), 0);
    t = only_task("G1 X10 A90");
    EXPECT_EQ(t.move_flags, 0x12);
    EXPECT_NEAR(frame_real(t, 0), 254.0, 1e-4);
    EXPECT_NEAR(frame_real(t, 3), M_PI / 2, 1e-6);  // angles are degrees whatever the units
    // M2 ends the program: millimetres, absolute, XY plane, feed 100; the centre mode stays.
    ASSERT_EQ(line("G90.1"), 0);
    ASSERT_EQ(line("G18"), 0);
    ASSERT_EQ(line("M2"), 0);
    const GcodeParser& p = gcode_parser();
    EXPECT_EQ(p.length_scale, 1.0f);
    EXPECT_EQ(p.relative, 0);
    EXPECT_EQ(p.plane, 0);
    EXPECT_EQ(p.feed, 100.0);
    EXPECT_EQ(p.arc_centre_incremental, 0);
    t = only_task("G1 X1");
    EXPECT_EQ(frame_real(t, 0), 1.0);
    EXPECT_EQ(t.move_flags, 0x10);
}

TEST_F(GcodeTest, CollisionChecksFollowTheFeatureFlag)
{
    EXPECT_EQ(only_task("G1 X1").flag & 1u, 0u);
    set_fun_flag(RYFUN_COLLIS, 1);
    EXPECT_EQ(only_task("G1 X1").flag & 1u, 1u);
    EXPECT_EQ(only_task("G2 X1 I1").flag & 1u, 1u);
}

// ---- G2 / G3

// Arc frame: end x y z, I or R, J, K, speed, passes (u32 BE), direction, plane, radius form, centre mode.
struct ArcFrame {
    double r[7];
    uint32_t passes;
    uint8_t tail[4];
};

ArcFrame arc_frame(const task_t& t)
{
    ArcFrame a{};
    for (int i = 0; i < 7; ++i)
        a.r[i] = frame_real(t, i);
    const uint8_t* d = t.cmd.frame.data;
    a.passes = (uint32_t(d[28]) << 24) | (uint32_t(d[29]) << 16) | (uint32_t(d[30]) << 8) | d[31];
    std::memcpy(a.tail, d + 32, 4);
    return a;
}

TEST_F(GcodeTest, ArcFrames)
{
    task_t t = only_task("G2 X10 Y0 I5");
    EXPECT_EQ(t.cm, 15);
    EXPECT_EQ(t.move_flags, 0x10);
    EXPECT_EQ(t.cmd.frame.function, 22);
    EXPECT_EQ(t.cmd.frame.len, 37);
    ArcFrame a = arc_frame(t);
    EXPECT_EQ(a.r[0], 10.0);
    EXPECT_EQ(a.r[1], 0.0);
    EXPECT_TRUE(keeps(a.r[2]));
    EXPECT_EQ(a.r[3], 5.0);
    EXPECT_EQ(a.r[4], 0.0);  // an absent offset is 0 with incremental centres
    EXPECT_EQ(a.r[5], 0.0);
    EXPECT_EQ(a.r[6], 100.0);
    EXPECT_EQ(a.passes, 1u);
    EXPECT_EQ(std::vector<uint8_t>(a.tail, a.tail + 4), (std::vector<uint8_t>{0, 0, 0, 1}));

    // Counter-clockwise in the YZ plane, by radius, three passes, at a new feed.
    ASSERT_EQ(line("G19"), 0);
    a = arc_frame(only_task("G3 Y10 R5 P3 F600 I7"));
    EXPECT_EQ(a.r[3], 5.0);  // I is not read with R
    EXPECT_EQ(a.r[4], 0.0);
    EXPECT_EQ(a.r[6], 10.0);
    EXPECT_EQ(a.passes, 3u);
    EXPECT_EQ(std::vector<uint8_t>(a.tail, a.tail + 4), (std::vector<uint8_t>{1, 2, 1, 1}));

    // Absolute centres need both in-plane words; the out-of-plane one stays absent.
    ASSERT_EQ(line("G17"), 0);
    ASSERT_EQ(line("G90.1"), 0);
    EXPECT_EQ(line("G2 X10 Y0 I5"), 11);
    a = arc_frame(only_task("G2 X10 Y0 I5 J2"));
    EXPECT_EQ(a.r[3], 5.0);
    EXPECT_EQ(a.r[4], 2.0);
    EXPECT_TRUE(keeps(a.r[5]));
    EXPECT_EQ(a.tail[3], 0);

    // In the ZX plane the offsets are I and K.
    ASSERT_EQ(line("G91.1"), 0);
    ASSERT_EQ(line("G18"), 0);
    EXPECT_EQ(line("G2 X10 J5"), 11);
    a = arc_frame(only_task("G2 X10 K5"));
    EXPECT_EQ(a.r[5], 5.0);
    EXPECT_EQ(a.tail[1], 1);

    // More passes than the task process runs are left for it to refuse.
    EXPECT_EQ(arc_frame(only_task("G2 X10 K5 P101")).passes, 101u);
}

// The radius is a length like the others: in inches after G20.
TEST_F(GcodeTest, ArcRadiusInProgramUnits)
{
    ASSERT_EQ(line("G20"), 0);
    ArcFrame a = arc_frame(only_task("G2 X1 R0.5"));
    EXPECT_NEAR(a.r[0], 25.4, 1e-5);
    EXPECT_NEAR(a.r[3], 12.7, 1e-5);
}

TEST_F(GcodeTest, DwellInSeconds)
{
    task_t t = only_task("G4 P2.5");
    EXPECT_EQ(t.cm, 31);
    EXPECT_FLOAT_EQ(t.tmp_c, 2.5f);
    EXPECT_EQ(t.move_flags, 0);
}

// ---- control-box outputs

TEST_F(GcodeTest, DigitalOutputsQueuedOrAtOnce)
{
    task_t t = only_task("M62 P1");
    EXPECT_EQ(t.cm, 101);
    EXPECT_EQ(t.io_kind, 0);
    EXPECT_EQ(static_cast<uint32_t>(t.tmp_a), 0x202u);
    t = only_task("M63 P9");
    EXPECT_EQ(static_cast<uint32_t>(t.tmp_a), 0x2000000u);
    EXPECT_EQ(line("M64 P15"), 0);
    EXPECT_EQ(line("M65 P0"), 0);
    EXPECT_EQ(line("M64 P7"), 0);
    EXPECT_EQ(cgpio.words, (std::vector<uint32_t>{0x80800000u, 0x100u, 0x8080u}));
    EXPECT_TRUE(tasks().empty());
}

TEST_F(GcodeTest, AnalogOutputsClampedToTheirRange)
{
    task_t t = only_task("M67 E0 Q5");
    EXPECT_EQ(t.cm, 101);
    EXPECT_EQ(t.io_kind, 2);
    EXPECT_EQ(t.tmp_a, 2047);
    t = only_task("M67 E1 Q10");
    EXPECT_EQ(t.io_kind, 3);
    EXPECT_EQ(t.tmp_a, 4095);
    EXPECT_EQ(only_task("M67 E0 Q25").tmp_a, 4095);
    EXPECT_EQ(only_task("M67 E0 Q-3").tmp_a, 0);
    EXPECT_EQ(line("M68 E0 Q2.5"), 0);
    EXPECT_EQ(line("M68 E1 Q11"), 0);
    EXPECT_EQ(cgpio.analog[0], std::vector<int>{1023});
    EXPECT_EQ(cgpio.analog[1], std::vector<int>{4095});
    // A number too long for a real reads as infinity: refused.
    const std::string huge = "M68 E0 Q" + std::string(400, '9');
    EXPECT_EQ(line(huge.c_str()), 13);
    EXPECT_EQ(cgpio.analog[0].size(), 1u);
}

// ---- dispatched commands

TEST_F(GcodeTest, CommandShortcuts)
{
    const struct {
        const char* line;
        int function;
        std::vector<uint8_t> data;
    } cases[] = {
        {"M100 P1", 11, {8, 1}}, {"M100 P0 Q3", 11, {3, 0}}, {"M101", 16, {}}, {"M102", 17, {}},
        {"M103 P1", 19, {1}},    {"M104 P3", 12, {3}},        {"H11 I8 V1", 11, {8, 1}}, {"H12 V0", 12, {0}},
        {"H16", 16, {}},         {"H17", 17, {}},             {"H19 V2", 19, {2}},
    };
    for (const auto& c : cases) {
        dispatched().clear();
        EXPECT_EQ(line(c.line), 0) << c.line;
        ASSERT_EQ(dispatched().size(), 1u) << c.line;
        EXPECT_EQ(dispatched()[0].function, c.function) << c.line;
        EXPECT_EQ(dispatched()[0].data, c.data) << c.line;
    }
    EXPECT_TRUE(tasks().empty());
}

// ---- tool outputs and end-effector requests

TEST_F(GcodeTest, ToolDigitalOutputs)
{
    task_t t = only_task("M115 P2 Q1");
    EXPECT_EQ(t.cm, 101);
    EXPECT_EQ(t.io_kind, 1);
    EXPECT_EQ(t.tmp_a, 0x1010);
    EXPECT_EQ(only_task("M115 P4 Q0").tmp_a, 0x800);
    EXPECT_EQ(line("M115 P3 Q11"), 0);
    EXPECT_EQ(line("M115 P1 Q10"), 0);
    EXPECT_EQ(tool.writes, (std::vector<std::vector<int>>{{9, 0x0A15, 0x404}, {9, 0x0A15, 0x200}}));
    EXPECT_EQ(only_task("M116 P22 Q1").tmp_a, 0xC08);
    EXPECT_EQ(only_task("M116 P11 Q2").tmp_a, 0x300);
    EXPECT_EQ(line("M116 P12 Q11"), 0);
    EXPECT_EQ(tool.writes.back(), (std::vector<int>{9, 0x0A15, 0x302}));
}

using Req = std::vector<uint8_t>;

// The Modbus requests a line queued, in order (kind 99, function 1, len = byte count).
std::vector<Req> queued_requests(const std::vector<task_t>& ts)
{
    std::vector<Req> out;
    for (const task_t& t : ts) {
        EXPECT_EQ(t.cm, 101);
        EXPECT_EQ(t.io_kind, 99);
        EXPECT_EQ(t.cmd.frame.function, 1);
        out.emplace_back(t.cmd.frame.data, t.cmd.frame.data + t.cmd.frame.len);
    }
    return out;
}

const Req kR1 = {0x08, 0x10, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01};
const Req kR3 = {0x08, 0x06, 0x01, 0x00, 0x00, 0x01};
const Req kR4 = {0x09, 0x03, 0x07, 0xD0, 0x00, 0x03};
const Req kR5 = {0x09, 0x10, 0x03, 0xE8, 0x00, 0x03, 0x06, 0, 0, 0, 0, 0, 0};
const Req kR6 = {0x09, 0x10, 0x03, 0xE8, 0x00, 0x03, 0x06, 1, 0, 0, 0, 0, 0};
Req r2(uint32_t v) { return {0x08, 0x10, 0x07, 0x00, 0x00, 0x02, 0x04, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

TEST_F(GcodeTest, GripperPositionRequests)
{
    ASSERT_EQ(line("M116 P1 Q1000"), 0);
    EXPECT_EQ(queued_requests(tasks()), (std::vector<Req>{kR1, r2(0x352)}));
    ASSERT_EQ(line("M116 P1 Q-50"), 0);
    EXPECT_EQ(queued_requests(tasks()), (std::vector<Req>{kR1, r2(0xFFFFFFF6u)}));  // -10
    ASSERT_EQ(line("M116 P103 Q1"), 0);
    EXPECT_EQ(tool.requests, (std::vector<Req>{kR3, r2(130)}));
    EXPECT_TRUE(tasks().empty());
    ASSERT_EQ(line("M116 P3 Q0"), 0);
    EXPECT_EQ(queued_requests(tasks()), (std::vector<Req>{kR3, r2(50)}));
}

TEST_F(GcodeTest, GripperStatusDecidesTheActivation)
{
    // Ready: status byte 3 has 0b11 in bits 4-5, byte 5's low nibble 9.
    tool.answer = {0x09, 0x03, 0x06, 0x30, 0x00, 0x09, 0, 0, 0};
    ASSERT_EQ(line("M116 P104 Q300 S0 F7"), 0);
    const Req r7 = {0x09, 0x10, 0x03, 0xE8, 0x00, 0x03, 0x06, 0x09, 0, 0, 255, 1, 7};
    EXPECT_EQ(tool.requests, (std::vector<Req>{kR4, r7}));
    // Not ready: reset and activate first; the queued form queues them after the read at once.
    tool.requests.clear();
    tool.answer[3] = 0x10;
    ASSERT_EQ(line("M116 P4 Q3"), 0);
    EXPECT_EQ(tool.requests, (std::vector<Req>{kR4}));
    const Req r7b = {0x09, 0x10, 0x03, 0xE8, 0x00, 0x03, 0x06, 0x09, 0, 0, 3, 255, 255};
    EXPECT_EQ(queued_requests(tasks()), (std::vector<Req>{kR5, kR6, r7b}));
    // A failed status read is the line's result, and nothing follows.
    tool.requests.clear();
    tool.result = 19;
    EXPECT_EQ(line("M116 P105 Q3"), 19);
    EXPECT_EQ(tool.requests, (std::vector<Req>{kR4}));
    EXPECT_TRUE(tasks().empty());
}

TEST_F(GcodeTest, ElectricGripperOpening)
{
    // The jaw angle from the opening in real arithmetic: asin(68 / 110).
    ASSERT_EQ(line("M116 P21 Q90"), 0);
    const Req r8 = {0x08, 0x10, 0x0C, 0x00, 0x00, 0x05, 0x0A, 0x00, 0x01, 0x07, 0x4B, 0x00, 0x32, 0, 0, 0x03, 0x52};
    EXPECT_EQ(queued_requests(tasks()), (std::vector<Req>{r8}));  // speed 1867, force 50, position 850
    // At once, with the device answering exception 2: the older register layout follows.
    tool.answer = {0x08, 0x90, 0x02};
    ASSERT_EQ(line("M116 P123 Q100 S9000 F0"), 0);
    ASSERT_EQ(tool.requests.size(), 5u);
    EXPECT_EQ(tool.requests[0],
              (Req{0x08, 0x10, 0x0C, 0x00, 0x00, 0x05, 0x0A, 0x00, 0x01, 0x0F, 0xA0, 0x00, 0x01, 0, 0, 0, 108}));
    EXPECT_EQ(tool.requests[1], kR3);
    EXPECT_EQ(tool.requests[2], (Req{0x08, 0x06, 0x03, 0x03, 0x0F, 0xA0}));
    EXPECT_EQ(tool.requests[3], (Req{0x08, 0x06, 0x05, 0x06, 0x00, 0x01}));
    EXPECT_EQ(tool.requests[4], r2(108));
    tool.requests.clear();
    tool.answer = {0x08, 0x10, 0x0C, 0x00};
    ASSERT_EQ(line("M116 P123 Q100"), 0);
    EXPECT_EQ(tool.requests.size(), 1u);
}

// Without the tool IO process and the control-box IO process the writes go nowhere.
TEST_F(GcodeTest, WithoutTheIoProcessesNothingIsWritten)
{
    SeamBinding<ToolIo> no_tool(nullptr);
    SeamBinding<ControlBoxIo> no_cgpio(nullptr);
    EXPECT_EQ(line("M64 P1"), 0);
    EXPECT_EQ(line("M115 P0 Q11"), 0);
    EXPECT_EQ(line("M116 P104 Q1"), 0xFF);  // the status read fails with -1
    EXPECT_TRUE(cgpio.words.empty());
    EXPECT_TRUE(tool.writes.empty());
}

}  // namespace
