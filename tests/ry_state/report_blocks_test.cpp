// Report blocks of the robot state, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/typed_ring.h"
#include "runtime/rt_helpers.h"
#include "seam/seam.h"
#include "ry_config/ry_config.h"
#include "ry_state/iden_progress.h"
#include "ry_state/ry_report.h"
#include "support/seam_stubs.h"
#include "ry_state/ry_state.h"
#include "snapshot_fixture.h"
#include "support/alloc_probe.h"

namespace {

// Formats bytes as upper-case pairs with single spaces between them and none at the ends. The four
// characters of h hold a space, two digits and the terminator.
std::string hex(const uint8_t* b, uint32_t n) {
    std::string s;
    char h[4];
    for (uint32_t i = 0; i < n; ++i) {
        snprintf(h, sizeof(h), i ? " %02X" : "%02X", b[i]);
        s += h;
    }
    return s;
}

// Gives n zero bytes in the same layout as hex(), so the two can be joined into an expected
// string; the caller supplies the space on either side.
std::string zeros(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += i ? " 00" : "00";
    return s;
}

// Floats are sent low byte first. Building the bits with shifts keeps the check independent of the
// host's byte order: 00 00 80 3F becomes 0x3F800000, which is 1.0.
float f32_at(const uint8_t* b, uint32_t off) {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(b[off + i]) << (8 * i);
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

// 16-bit words are sent high byte first, the opposite of the floats: 0C E4 reads as 0x0CE4 = 3300.
uint32_t u16_at(const uint8_t* b, uint32_t off) { return (static_cast<uint32_t>(b[off]) << 8) | b[off + 1]; }

// Command and task queues for the queued-command count.
TypedRing<uint64_t>* g_rybus_que = nullptr;
TypedRing<uint64_t>* g_task_que = nullptr;
// Lookup types other than 0 and 1 give a null queue and -1, as does a queue that has not been
// created.
int fake_que_get(int type, RingQue** out) {
    *out = type == 0 ? g_rybus_que : (type == 1 ? g_task_que : nullptr);
    return *out ? 0 : -1;
}

class ReportBlocks : public SnapshotFixture {
protected:
    void SetUp() override {
        SnapshotFixture::SetUp();
        g_rybus_que = new TypedRing<uint64_t>(5);
        g_task_que = new TypedRing<uint64_t>(8);
        state_stubs().que_get = &fake_que_get;
        Rconfig::set_report_tau_or_i(0);
        // A filler other than zero makes skipped bytes and writes past the end visible; with
        // zeros, a field never written could pass as a field of value 0.
        memset(buf, 0xEE, sizeof(buf));
    }
    void TearDown() override {
        SnapshotFixture::TearDown();
        delete g_rybus_que;
        delete g_task_que;
        // Cleared after the deletes so that a later lookup reports a missing queue instead of
        // handing out a dangling pointer.
        g_rybus_que = g_task_que = nullptr;
        Rconfig::set_report_tau_or_i(0);
        Rconfig::set_external_device_monitor_type(0);
    }
    // Three commands waiting: one frame, two tasks.
    static void queue_three() {
        const uint64_t rec = 0;
        g_rybus_que->push(&rec);
        g_task_que->push(&rec);
        g_task_que->push(&rec);
    }
    uint8_t buf[1024];
    uint32_t len = 0;
};

// The mode fills the high four bits and the run state the low four, so mode 11 with state 1 gives
// 0xB1. The report_moving flag turns state 2 into 1 but leaves state 5 alone, as the last row
// shows.
TEST_F(ReportBlocks, StateByteCombinesModeAndReportedRunState) {
    struct Row {
        int state;
        int report_moving;
        uint32_t mode;
        uint8_t byte;
    } rows[] = {
        {2, 1, 0, 0x01},   // moving reported as 1 while the task process asks so
        {2, 0, 0, 0x02},
        {4, 0, 1, 0x14},
        {1, 1, 11, 0xB1},
        {5, 1, 7, 0x75},
    };
    for (const Row& r : rows) {
        ry_state_block().runing.store(r.state);
        ry_state_block().report_moving.store(r.report_moving);
        ry_state_block().runing_mode.store(r.mode);
        EXPECT_EQ(report_state_byte(), r.byte) << r.state << " " << r.mode;
    }
}

TEST_F(ReportBlocks, BrakeEnableErrorWarning) {
    ry_state_block().mtbrake.store(0x3F);
    // Only the low byte is sent, so 0x17F is reported as 7F.
    ry_state_block().mtable.store(0x17F);  // low bits only
    ry_state_block().error.store(23);
    ry_state_block().warning.store(12);
    // Packers append at len and advance it. Starting at 2 shows that the block honours the given
    // position instead of writing at the front of the buffer.
    len = 2;
    pack_mt_err_war(buf, &len);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(hex(buf + 2, 4), "3F 7F 17 0C");
    EXPECT_EQ(buf[6], 0xEE);  // nothing written past the block
}

TEST_F(ReportBlocks, StateJointsPoseWithTorquesOrCurrents) {
    ry_state_block().runing.store(4);
    ry_state_block().runing_mode.store(1);
    queue_three();
    const double q[7] = {1, 0, 0.5, 0, 0, 0, -2};
    set_joint_pos(q);
    const double tau[7] = {0.25, 0, 0, 0, 0, 0, 2};
    const double cur[7] = {3, 0, 0, 0, 0, 0, 4};
    set_joint_tau(tau);
    set_joint_current(cur);
    // 14 is mode 1 with state 4, and 00 03 is the count of waiting commands. Seven joint floats
    // follow, then the six pose floats beginning with 100, 200 and 300.
    const std::string head =
        "14 00 03 "
        "00 00 80 3F 00 00 00 00 00 00 00 3F " + zeros(12) + " 00 00 00 C0 "  // joints
        // x, y, z, roll, pitch, yaw; the pitch of the identity rotation comes out as -0.0
        "00 00 C8 42 00 00 48 43 00 00 96 43 00 00 00 00 00 00 00 80 00 00 00 00";
    pack_state_joints_pose(buf, &len);
    ASSERT_EQ(len, kStateJointsPoseBytes);
    EXPECT_EQ(hex(buf, len), head + " 00 00 80 3E " + zeros(20) + " 00 00 00 40");

    // The setting swaps only the last seven floats: torques 0.25 and 2 become currents 3 and 4,
    // while the head and the length stay the same.
    Rconfig::set_report_tau_or_i(1);
    len = 0;
    pack_state_joints_pose(buf, &len);
    ASSERT_EQ(len, kStateJointsPoseBytes);
    EXPECT_EQ(hex(buf, len), head + " 00 00 40 40 " + zeros(20) + " 00 00 80 40");
}

TEST_F(ReportBlocks, StatusWordsCurrentsAndTemperatures) {
    // Status words keep their low 16 bits, so 0x10005 is sent as 00 05 and -1 as FF FF. The block
    // is 7 x 2 bytes of status plus 7 x 4 bytes of current, 42 in all.
    const int32_t status[7] = {1, 0x1234, 0x10005, -1, 0, 0, 0x7F};
    const double cur[7] = {1, 0, 0, 0, 0, 0, -2};
    // Temperatures are cut to one byte each: 300 = 0x12C arrives as 2C and -5 as FB.
    const int32_t temp[7] = {25, 30, 300, -5, 0, 0, 99};
    set_joint_status(status);
    set_joint_current(cur);
    set_joint_temp(temp);
    pack_joint_status_current(buf, &len);
    ASSERT_EQ(len, 42u);
    EXPECT_EQ(hex(buf, len), "00 01 12 34 00 05 FF FF 00 00 00 00 00 7F "
                             "00 00 80 3F " + zeros(20) + " 00 00 00 C0");
    len = 0;
    pack_joint_temp(buf, &len);
    ASSERT_EQ(len, 7u);
    EXPECT_EQ(hex(buf, len), "19 1E 2C FB 00 00 63");
}

TEST_F(ReportBlocks, RotationVectorOfTheTcp) {
    const double q[7] = {1, 0, 0, 0, 0, 0, 0};
    set_joint_pos(q);
    pack_tcp_rotvec(buf, &len);
    ASSERT_EQ(len, 12u);
    EXPECT_EQ(hex(buf, len), zeros(12));  // identity orientation
    // With the fixture's kinematics a second joint value of pi/2 turns the tool by that angle
    // about z, so the whole rotation vector sits in the third float, at offset 8.
    const double q2[7] = {1, M_PI / 2, 0, 0, 0, 0, 0};
    set_joint_pos(q2);
    len = 0;
    pack_tcp_rotvec(buf, &len);
    EXPECT_FLOAT_EQ(f32_at(buf, 8), static_cast<float>(M_PI / 2));
    EXPECT_NEAR(f32_at(buf, 0), 0.0f, 1e-7);
    EXPECT_NEAR(f32_at(buf, 4), 0.0f, 1e-7);
}

TEST_F(ReportBlocks, ConfigurationFlagBits) {
    // One row for each flag alone pins its bit, from reduced mode in bit 0 to continuous motion in
    // bit 4. The last row, 0x1F, shows that the flags combine without disturbing each other.
    struct Row {
        int reduced, fence, tau_i, approx, continuous;
        uint8_t byte;
    } rows[] = {
        {0, 0, 0, 0, 0, 0x00}, {1, 0, 0, 0, 0, 0x01}, {0, 1, 0, 0, 0, 0x02}, {0, 0, 1, 0, 0, 0x04},
        {0, 0, 0, 1, 0, 0x08}, {0, 0, 0, 0, 1, 0x10}, {1, 1, 1, 1, 1, 0x1F},
    };
    for (const Row& r : rows) {
        Rconfig::set_reduced_on(r.reduced);
        Rconfig::set_fense_on(r.fence);
        Rconfig::set_report_tau_or_i(static_cast<uint8_t>(r.tau_i));
        Rconfig::set_allow_approx_motion(static_cast<uint8_t>(r.approx));
        Rconfig::set_cartesian_continuous(static_cast<uint8_t>(r.continuous));
        len = 0;
        pack_config_flags(buf, &len);
        ASSERT_EQ(len, 1u);
        EXPECT_EQ(buf[0], r.byte);
    }
    // The configuration outlives the test, so the flags TearDown does not reset are put back here.
    Rconfig::set_reduced_on(0);
    Rconfig::set_fense_on(0);
    Rconfig::set_allow_approx_motion(0);
    Rconfig::set_cartesian_continuous(0);
}

TEST_F(ReportBlocks, ForceTorqueFlagsAndData) {
    pack_ft_flags(buf, &len);
    EXPECT_EQ(hex(buf, len), "00");  // no sensor
    state_stubs().ft_ssr_is_started = [] { return 1; };
    len = 0;
    pack_ft_flags(buf, &len);
    EXPECT_EQ(hex(buf, len), "01");

    Rstate& s = ry_state_block();
    // The external values are sent before the raw ones, six floats each; different numbers in the
    // two arrays would expose a swap.
    const double ext[6] = {1, 0, 0, 0, 0, 0.5};
    const double raw[6] = {-2, 0, 0, 0, 0, 0.25};
    memcpy(s.ft_ext_data, ext, sizeof(ext));
    memcpy(s.ft_raw_data, raw, sizeof(raw));
    len = 0;
    pack_ft_data(buf, &len);
    ASSERT_EQ(len, 48u);
    EXPECT_EQ(hex(buf, len), "00 00 80 3F " + zeros(16) + " 00 00 00 3F "
                             "00 00 00 C0 " + zeros(16) + " 00 00 80 3E");
}

TEST_F(ReportBlocks, ExternalDeviceBlockLengthFollowsTheCount) {
    int32_t dev[24];
    dev[0] = 7;
    // Multiplying by 0x101 puts the same value in both bytes of a word, so word 3 appears as 03 03
    // and is easy to find in the output.
    for (int i = 1; i < 24; ++i) dev[i] = i * 0x101;
    set_external_device_state(dev);
    Rconfig::set_external_device_monitor_type(3);
    // The first two bytes are the monitor type and the low byte of dev[0]; the words from dev[1]
    // on follow. A count of 5 therefore gives 2 + 4 x 2 = 10 bytes.
    pack_external_device(buf, &len, 5);
    EXPECT_EQ(hex(buf, len), "03 07 01 01 02 02 03 03 04 04");
    struct Row {
        int n;
        uint32_t bytes;
    } rows[] = {{0, 48}, {1, 48}, {2, 4}, {4, 8}, {23, 46}, {24, 48}, {-3, 48}};
    // Counts from 2 to 24 give 2 x n bytes. The rows with 0, 1 and -3 fall back to the full 48, so
    // a count that makes no sense never shortens the block to nothing.
    for (const Row& r : rows) {
        len = 0;
        pack_external_device(buf, &len, r.n);
        EXPECT_EQ(len, r.bytes) << r.n;
    }
    EXPECT_EQ(u16_at(buf, 46), 23u * 0x101);  // the full block ends with word 23
}

TEST_F(ReportBlocks, ReadBackJointsTimestampAndProgress) {
    const double fdb[7] = {1, 0.5, 0, 0, 0, 0, -2};
    set_joint_pos_fdb(fdb);
    pack_joint_pos_fdb(buf, &len);
    EXPECT_EQ(hex(buf, len), "00 00 80 3F 00 00 00 3F " + zeros(16) + " 00 00 00 C0");

    len = 0;
    const uint64_t before = static_cast<uint64_t>(now_us());
    pack_timestamp(buf, &len);
    const uint64_t after = static_cast<uint64_t>(now_us());
    ASSERT_EQ(len, 8u);
    uint64_t t = 0;
    // The timestamp is sent high byte first. Clock readings taken before and after the call bound
    // the value, since its exact number cannot be known.
    for (int i = 0; i < 8; ++i) t = (t << 8) | buf[i];
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);

    // The identification progress comes from the command runner above the
    // state: 0 while none is bound, else its value.
    len = 0;
    pack_iden_progress(buf, &len);
    EXPECT_EQ(hex(buf, len), "00");
    struct Identifying final : IdenProgressSource {
        int iden_progress() override { return 0xA5; }
    } identifying;
    // Declared after the source it refers to, so it is destroyed first and never outlives that
    // object.
    SeamBinding<IdenProgressSource> bound(&identifying);
    len = 0;
    pack_iden_progress(buf, &len);
    EXPECT_EQ(hex(buf, len), "A5");
}

// Motor-loop motion arrays: joint arrays 1.., 11.., 21.., 31..; TCP arrays 41.., 51.., 61.., 71...
void fake_joint_motion(double a[7], double b[7], double c[7], double d[7]) {
    // Each array has its own range of values, so a field filled from the wrong array shows up in
    // its first float.
    for (int i = 0; i < 7; ++i) {
        a[i] = 1 + i;
        b[i] = 11 + i;
        c[i] = 21 + i;
        d[i] = 31 + i;
    }
}
void fake_tcp_motion(double a[6], double b[6], double c[6], double d[6]) {
    for (int i = 0; i < 6; ++i) {
        a[i] = 41 + i;  // commanded velocity
        b[i] = 51 + i;  // sensed velocity
        c[i] = 61 + i;  // commanded acceleration
        d[i] = 71 + i;  // sensed acceleration
    }
}

TEST_F(ReportBlocks, FullStateFieldsAtTheirOffsets) {
    StateStubs& sm = state_stubs();
    sm.motor_get_joint_motion = &fake_joint_motion;
    sm.motor_get_tcp_motion = &fake_tcp_motion;
    ry_state_block().runing.store(1);
    ry_state_block().runing_mode.store(0);
    queue_three();
    const double q[7] = {1, 0, 0, 0, 0, 0, 0.5};
    const double fdb[7] = {2, 0, 0, 0, 0, 0, 0.25};
    const double cur[7] = {3, 0, 0, 0, 0, 0, 0};
    const double tau[7] = {4, 0, 0, 0, 0, 0, 0};
    // The nines must not appear in the report. Only the tool wrench is sent, with its sign turned:
    // 1 and -2 are expected as -1 and 2 at offset 508.
    const double wr_base[6] = {9, 9, 9, 9, 9, 9};
    const double wr_tool[6] = {1, 0, 0, 0, 0, -2};
    const int32_t tool_io[4] = {0x3, 0x1, 3300, 0x12345};
    set_joint_pos(q);
    set_joint_pos_fdb(fdb);
    set_joint_current(cur);
    set_joint_tau(tau);
    set_est_tcp_wrench(wr_base, wr_tool);
    set_tgpio_state(tool_io);
    Rstate& s = ry_state_block();
    const double ft_raw[6] = {5, 0, 0, 0, 0, 0};
    const double ft_ext[6] = {6, 0, 0, 0, 0, 0};
    memcpy(s.ft_raw_data, ft_raw, sizeof(ft_raw));
    memcpy(s.ft_ext_data, ft_ext, sizeof(ft_ext));
    int32_t dev[24] = {};
    dev[0] = 2;
    dev[23] = 0xBEEF;
    set_external_device_state(dev);
    Rconfig::set_external_device_monitor_type(1);

    // Begins at 4 so that the field offsets are shown to be relative to where the block starts.
    len = 4;
    pack_full_state(buf, &len);
    ASSERT_EQ(len, 4u + kFullStateBytes);
    const uint8_t* b = buf + 4;
    EXPECT_EQ(hex(b, 20), "01 00 03 " + zeros(17));
    struct F {
        uint32_t off;
        float first;  // value of the first of the field's floats
        float last;   // and of its last
        int n;
    } fields[] = {
        {20, 1, 0.5f, 7},   {48, 1, 7, 7},      {76, 11, 17, 7},   {104, 2, 0.25f, 7}, {132, 21, 27, 7},
        {160, 31, 37, 7},   {188, 3, 0, 7},     {216, 4, 0, 7},    {412, 100, 0, 6},   {436, 41, 46, 6},
        {460, 200, 0, 6},   {484, 51, 56, 6},   {508, -1, 2, 6},   {532, 61, 66, 6},   {556, 71, 76, 6},
        {676, 5, 0, 6},     {700, 6, 0, 6},
    };
    // Checks only the two ends of each field. For the seven joints at offset 20 the last float
    // lies at 20 + 4 x 6 = 44 and must be 0.5.
    for (const F& f : fields) {
        EXPECT_EQ(f32_at(b, f.off), f.first) << f.off;
        EXPECT_EQ(f32_at(b, f.off + 4 * (f.n - 1)), f.last) << f.off;
    }
    // This range and the one at 580 are sent as zeros. They still take up their space, because the
    // fields behind them have fixed offsets.
    EXPECT_EQ(hex(b + 244, 168), zeros(168));
    EXPECT_EQ(hex(b + 580, 96), zeros(96));
    EXPECT_EQ(f32_at(b, 412 + 4), 200.0f);  // y of the pose of the joint position
    EXPECT_EQ(hex(b + 724, 2), "01 02");
    EXPECT_EQ(u16_at(b, 724 + 46), 0xBEEFu);
    EXPECT_EQ(hex(b + 772, 12), zeros(12));  // no control box
    // Four tool words of 16 bits each, high byte first: 3300 is 0C E4, and 0x12345 loses its top
    // digit and becomes 23 45.
    EXPECT_EQ(hex(b + 784, 8), "00 03 00 01 0C E4 23 45");
}

// Analog readings of 0 to 4095 are scaled to 0 to 10000 with the fraction dropped: 2048 x 10000 /
// 4095 = 5001.2 becomes 5001. The two digital words pass through unscaled.
TEST_F(ReportBlocks, FullStateScalesTheControlBoxAnalogValues) {
    StateStubs& sm = state_stubs();
    sm.cgpio_get_digit_auxinput = [] { return 0x1234; };
    sm.cgpio_get_digit_auxoutput = [] { return 0x00FF; };
    sm.cgpio_get_analog_input1 = [] { return 4095; };
    sm.cgpio_get_analog_input2 = [] { return 2048; };
    sm.cgpio_get_analog_output1 = [] { return 0; };
    sm.cgpio_get_analog_output2 = [] { return 1; };
    pack_full_state(buf, &len);
    ASSERT_EQ(len, kFullStateBytes);
    // 10000 = 0x2710, 5001 = 0x1389, 1 * 10000 / 4095 = 2.
    EXPECT_EQ(hex(buf + 772, 12), "12 34 00 FF 27 10 13 89 00 00 00 02");
}

TEST_F(ReportBlocks, PackersAllocateNothing) {
    auto all = [this] {
        len = 0;
        pack_mt_err_war(buf, &len);
        pack_state_joints_pose(buf, &len);
        pack_joint_status_current(buf, &len);
        pack_joint_temp(buf, &len);
        pack_iden_progress(buf, &len);
        pack_tcp_rotvec(buf, &len);
        pack_config_flags(buf, &len);
        pack_ft_flags(buf, &len);
        pack_external_device(buf, &len, 4);
        pack_ft_data(buf, &len);
        // Starts again at the front because the blocks do not all fit: about 207 bytes are already
        // packed, and the full state with the two blocks before it needs more than 800 of the
        // 1024.
        len = 0;
        pack_joint_pos_fdb(buf, &len);
        pack_timestamp(buf, &len);
        pack_full_state(buf, &len);
    };
    all();  // first use sets up what the packers read
    double q[7] = {};
    // Measures only the loop, after the warm-up call, so allocations made once on first use are
    // not counted.
    allocprobe::start();
    for (int i = 0; i < 100; ++i) {
        q[0] = i;
        set_joint_pos(q);  // new joints: the pose is recomputed every round
        all();
    }
    EXPECT_EQ(allocprobe::stop(), 0);
}

}  // namespace
