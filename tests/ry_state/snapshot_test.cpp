// Snapshots and the TCP pose cache of the robot state.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "maths/pose_geometry.h"
#include "support/seam_stubs.h"
#include "ry_state/ry_state.h"
#include "snapshot_fixture.h"

namespace {

// Both arrays hold different values at every index, so a read that mixed them would fail the byte
// comparison. The simulation flag alone picks the source: a later set_joint_pos must not show
// through while the flag is 1.
TEST_F(SnapshotFixture, SimulationReadsTheSimulatedJointsWhateverTheJointPositionSays) {
    const double real[7] = {1, 2, 3, 4, 5, 6, 7};
    const double sim[7] = {-1, -2, -3, -4, -5, -6, -7};
    set_joint_pos_sim(sim);
    set_joint_pos(real);
    double q[7];
    get_joint_pos(q);
    EXPECT_EQ(0, memcmp(q, real, sizeof(q)));
    ry_state_block().simulation.store(1);
    get_joint_pos(q);
    EXPECT_EQ(0, memcmp(q, sim, sizeof(q)));
    set_joint_pos(real);  // the motor loop keeps publishing the commanded joints
    get_joint_pos(q);
    EXPECT_EQ(0, memcmp(q, sim, sizeof(q)));
}

// The trace holds the stores of the joints get_joint_pos reads, each with its
// time, in order; a reader that fell behind by more than the ring resumes at
// the oldest entry kept, and one past the end reads nothing.
TEST_F(SnapshotFixture, JointTraceKeepsEveryStoreOfTheActiveJointsInOrder) {
    // Start at the current end, so the counts below cover only the stores this test makes.
    uint64_t cursor = joint_trace_end();
    const uint64_t start = cursor;
    double q[7] = {};
    for (int i = 0; i < 3; ++i) {
        q[0] = i;
        set_joint_pos(q);
        set_joint_pos_sim(q);  // not the active array: not traced
    }
    ry_state_block().simulation.store(1);
    q[0] = 10;
    set_joint_pos(q);      // now not traced
    set_joint_pos_sim(q);  // traced
    ry_state_block().simulation.store(0);
    JointTraceEntry e[8];
    // Three stores with the flag at 0 and one with it at 1 give four entries. The buffer has room
    // for eight, so the count comes from the trace and not from the buffer size.
    ASSERT_EQ(read_joint_trace(&cursor, e, 8), 4);
    EXPECT_EQ(cursor, start + 4);
    const double expect[4] = {0, 1, 2, 10};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(e[i].q[0], expect[i]) << i;
        if (i > 0) {
            // Equal times are allowed, as two quick stores can fall on the same clock reading.
            EXPECT_GE(e[i].at_us, e[i - 1].at_us);
        }
    }
    EXPECT_EQ(read_joint_trace(&cursor, e, 8), 0);
    // A cursor 100 entries past the end is also pulled back to the end, so that reader picks up
    // the next store.
    uint64_t past = cursor + 100;
    EXPECT_EQ(read_joint_trace(&past, e, 8), 0);
    EXPECT_EQ(past, cursor);

    // The reader is level with the end when this starts. With ten more stores than slots, values 0
    // to 9 are lost and 10 is the oldest left.
    for (uint64_t i = 0; i < kJointTraceSlots + 10; ++i) {
        q[0] = static_cast<double>(i);
        set_joint_pos(q);
    }
    ASSERT_EQ(read_joint_trace(&cursor, e, 2), 2);
    EXPECT_EQ(e[0].q[0], 10.0);  // the first 10 stores were overwritten
    EXPECT_EQ(e[1].q[0], 11.0);
}

TEST_F(SnapshotFixture, WrenchCopyPicksTheFrameAndNegatesAfterTheCopy) {
    const double base[6] = {1, 2, 3, 4, 5, 6};
    const double tool[6] = {0.0, -1, 0, 0, 0, 0.5};
    set_est_tcp_wrench(base, tool);
    double out[6];
    get_est_tcp_wrench(out, false, false);
    EXPECT_EQ(0, memcmp(out, base, sizeof(out)));
    get_est_tcp_wrench(out, true, true);
    // The sign bit is tested because -0.0 == 0.0 would let a missed negation pass.
    EXPECT_TRUE(std::signbit(out[0]));  // 0.0 becomes -0.0
    EXPECT_EQ(out[1], 1.0);
    EXPECT_EQ(out[5], -0.5);
    // The stored wrench is untouched by the negation.
    get_est_tcp_wrench(out, true, false);
    EXPECT_EQ(0, memcmp(out, tool, sizeof(out)));
}

// The comparison spans the whole struct, so bytes left at zero must arrive too, not only the four
// data bytes that len announces.
TEST_F(SnapshotFixture, CurrentCommandIsCopiedWhole) {
    rybus_t cmd{};
    cmd.frame.bus_flag = 77;
    cmd.frame.function = 21;
    cmd.frame.len = 4;
    cmd.frame.data[2] = 0xAB;
    set_curr_cmd(&cmd);
    rybus_t got{};
    get_curr_cmd(&got);
    EXPECT_EQ(0, memcmp(&got, &cmd, sizeof(cmd)));
}

TEST_F(SnapshotFixture, PoseIsComputedOncePerJointChangeWhateverRepresentationIsAsked) {
    const double q[7] = {1, M_PI / 2, 0, 0, 0, 0, 0};
    set_joint_pos(q);
    double rpy[6], rv[6];
    get_tcp_pose(rpy, 0);
    EXPECT_EQ(fk_calls(), 1);
    // Alternating callers (motor loop with 0, reports with 1) share one computation.
    for (int i = 0; i < 5; ++i) {
        get_tcp_pose(rv, 1);
        get_tcp_pose(rpy, 0);
    }
    EXPECT_EQ(fk_calls(), 1);
    EXPECT_NEAR(rpy[0], 100.0, 1e-9);
    EXPECT_NEAR(rpy[1], 200.0, 1e-9);
    EXPECT_NEAR(rpy[2], 300.0, 1e-9);
    EXPECT_NEAR(rpy[5], M_PI / 2, 1e-9);  // yaw
    EXPECT_NEAR(rv[3], 0.0, 1e-9);
    EXPECT_NEAR(rv[4], 0.0, 1e-9);
    EXPECT_NEAR(rv[5], M_PI / 2, 1e-9);  // rotation vector about z
    // A pose read clears the update flag and the next joint store sets it again; that is how one
    // computation serves repeated reads.
    EXPECT_EQ(ry_state_block().update.load(), 0);

    const double q2[7] = {2, 0, 0, 0, 0, 0, 0};
    set_joint_pos(q2);
    EXPECT_EQ(ry_state_block().update.load(), 1);
    get_tcp_pose(rv, 1);
    EXPECT_EQ(fk_calls(), 2);
    EXPECT_NEAR(rv[0], 200.0, 1e-9);
    // No rotation means no defined axis, so the conversion must give exact zeros here rather than
    // a division by a zero angle.
    for (int i = 3; i < 6; ++i) EXPECT_EQ(rv[i], 0.0) << i;  // identity orientation
    double T[16];
    get_tcp_matrix(T);
    double expect[16];
    // This direct call raises the counter as well, so a check of fk_calls() placed after it would
    // count one too many.
    fake_fk(q2, expect);
    EXPECT_EQ(0, memcmp(T, expect, sizeof(T)));
}

// No joints are stored between the two reads. Only the flag changes, so a cache refreshed by joint
// stores alone would still give 100 instead of 300.
TEST_F(SnapshotFixture, SwitchingSimulationRefreshesThePose) {
    const double real[7] = {1, 0, 0, 0, 0, 0, 0};
    const double sim[7] = {3, 0, 0, 0, 0, 0, 0};
    set_joint_pos(real);
    set_joint_pos_sim(sim);
    double p[6];
    get_tcp_pose(p, 0);
    EXPECT_NEAR(p[0], 100.0, 1e-9);
    ry_state_block().simulation.store(1);
    get_tcp_pose(p, 0);
    EXPECT_NEAR(p[0], 300.0, 1e-9);
}

TEST_F(SnapshotFixture, WithoutARobotModelTheCacheKeepsItsValue) {
    const double q[7] = {1, 0, 0, 0, 0, 0, 0};
    set_joint_pos(q);
    double p[6];
    get_tcp_pose(p, 0);
    // With no kinematics function the new joints cannot be turned into a pose: x stays at 100 and
    // does not become 500.
    state_stubs().forward_kinematics = nullptr;
    const double q2[7] = {5, 0, 0, 0, 0, 0, 0};
    set_joint_pos(q2);
    get_tcp_pose(p, 0);
    EXPECT_NEAR(p[0], 100.0, 1e-9);
}

// A pose read racing with joint updates never leaves the cache behind the
// joints: once the writer stops, the next read gives the pose of the last joints.
TEST_F(SnapshotFixture, PoseFollowsTheLastJointsAfterConcurrentUpdates) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        double p[6];
        int r = 0;
        while (!stop.load()) get_tcp_pose(p, (r++) & 1);
    });
    double q[7] = {};
    for (int i = 1; i <= 20000; ++i) {
        q[0] = i;
        set_joint_pos(q);
    }
    stop = true;
    // Join before the final read, so that only this thread can refresh the cache. The reader may
    // have computed from older joints while the last store came in, and that store must still
    // cause a new computation.
    reader.join();
    double p[6];
    get_tcp_pose(p, 0);
    EXPECT_NEAR(p[0], 100.0 * 20000, 1e-6);
    double T[16];
    get_tcp_matrix(T);
    EXPECT_NEAR(T[3], 100.0 * 20000, 1e-6);
}

TEST_F(SnapshotFixture, ResetOfTheJointsRefreshesThePoseInBothRepresentations) {
    double p[6];
    // This read fills the cache first, so the 400 below can only come from a refresh after the
    // reset.
    get_tcp_pose(p, 1);
    const double q2[7] = {4, 0, 0, 0, 0, 0, 0};
    reset_state_joints(q2, 0x3F, 0x3F);
    get_tcp_pose(p, 1);
    EXPECT_NEAR(p[0], 400.0, 1e-9);
    get_tcp_pose(p, 0);
    EXPECT_NEAR(p[0], 400.0, 1e-9);
}

}  // namespace

namespace {

TEST_F(SnapshotFixture, StatePrintListsFlagsInItsOrderAndThePose) {
    set_fun_flag(RYFUN_TCPPT, 1);
    set_fun_flag(RYFUN_MOTOR, 1);
    // No pose is read before printing, so the output must show update as 1 and still give the pose
    // of these joints.
    const double q[7] = {1, 0, 0, 0, 0, 0, 0};
    set_joint_pos(q);
    testing::internal::CaptureStdout();
    print_state();
    const std::string out = testing::internal::GetCapturedStdout();
    const char* lines[] = {
        "--------------------ry state--------------------", "runing : 4", "runmode: 0", "error  : 0",
        "war    : 0", "mtable : 0x0", "mtbrake: 0x0", "RYFUN  : log   0", "        485pt  0",
        "        model  0", "        plot   0", "        motor  1", "        termi  0", "        collis 1",
        "        alimit 1", "        tcppt  1", "        tgpio  0", "        cgpio  0", "BUSY  : rybus  0",
        "        task   0", "        step   0", "        motor  0", "update: 1",
        "joint : 1.000000 0.000000 0.000000 0.000000 0.000000 0.000000 0.000000 ",
        "pose  : 100.000000 200.000000 300.000000 0.000000 -0.000000 0.000000 ",
        "tau   : 0.000000 0.000000 0.000000 0.000000 0.000000 0.000000 0.000000 ",
    };
    // Each search begins where the last match ended, which checks the order while allowing other
    // text in between. The pose line includes a negative zero, so even a change of sign on a zero
    // fails.
    size_t at = 0;
    for (const char* l : lines) {
        const size_t found = out.find(l, at);
        ASSERT_NE(found, std::string::npos) << l << "\n" << out;
        at = found + strlen(l);
    }
}

}  // namespace
