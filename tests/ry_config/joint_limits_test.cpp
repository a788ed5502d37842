#include "ry_config/joint_limits.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

double g_current[kMaxJoints];

void read_current(double q[kMaxJoints])
{
    for (int i = 0; i < kMaxJoints; ++i) q[i] = g_current[i];
}

class JointLimitsTest : public testing::Test {
protected:
    void SetUp() override
    {
        for (auto& s : joint_limit_state) s.store(0);
        for (double& c : g_current) c = 0.0;
        set_joint_position_reader(read_current);
        robot_type = 7;
        model_number = 8300;
    }
    void TearDown() override { set_joint_position_reader(nullptr); }
};

}  // namespace

TEST_F(JointLimitsTest, HardwareGenerationSelectsTable)
{
    struct Row {
        int type, model;
        double j2;
        int mask;
    };
    const Row rows[] = {
        {7, 8404, 2.03, 0},     // wide table: 2.0944
        {7, 8405, 2.03, 0x2},   // narrow table: 2.025
        {6, 8404, 2.03, 0},
        {6, 8405, 2.03, 0x2},
        {5, 8405, 2.03, 0x2},
        {3, 9000, 2.03, 0},     // type 3 has one table
    };
    for (const Row& r : rows) {
        for (auto& s : joint_limit_state) s.store(0);
        model_number = r.model;
        double q[kMaxJoints] = {0, r.j2, 0, 0, 0, 0, 0};
        // J4 of type 7 ranges from -0.19198 (or -0.10472); stay inside on every type.
        if (r.type == 7) q[3] = 1.0;
        if (r.type == 5 || r.type == 6) q[2] = -1.0;
        if (r.type == 3) q[3] = -1.0;
        int got = -1;
        switch (r.type) {
        case 3: got = check_joint_range_type3(q); break;
        case 5: got = check_joint_range_type5(q); break;
        case 6: got = check_joint_range_type6(q); break;
        case 7: got = check_joint_range_type7(q); break;
        }
        EXPECT_EQ(got, r.mask) << "type " << r.type << " model " << r.model;
    }
}

TEST_F(JointLimitsTest, ToleranceAndLatch)
{
    double upper[kMaxJoints], lower[kMaxJoints];
    for (int i = 0; i < kMaxJoints; ++i) {
        upper[i] = 1.0;
        lower[i] = -1.0;
    }
    double q[kMaxJoints] = {};
    q[0] = 1.0 + 1e-5;  // exactly on the widened bound
    EXPECT_EQ(check_joint_range(6, q, upper, lower), 0);
    EXPECT_EQ(joint_limit_state[0].load(), 0);
    q[0] = 1.0 + 2e-5;
    EXPECT_EQ(check_joint_range(6, q, upper, lower), 0x1);
    EXPECT_EQ(joint_limit_state[0].load(), 1);

    // Latched, joint still above its range at 1.2.
    g_current[0] = 1.2;
    q[0] = 1.2;  // hold
    EXPECT_EQ(check_joint_range(6, q, upper, lower), 0);
    q[0] = 1.1;  // back toward the range
    EXPECT_EQ(check_joint_range(6, q, upper, lower), 0);
    q[0] = 1.3;  // further out
    EXPECT_EQ(check_joint_range(6, q, upper, lower), 0x1);
    EXPECT_EQ(joint_limit_state[0].load(), 1);

    // Joint back inside: the latch clears and an outside target passes once;
    // the next call checks it without a latch and reports it.
    g_current[0] = 0.5;
    q[0] = 1.5;
    EXPECT_EQ(check_joint_range(6, q, upper, lower), 0);
    EXPECT_EQ(joint_limit_state[0].load(), 0);
    EXPECT_EQ(check_joint_range(6, q, upper, lower), 0x1);

    // Below the range: latch -1, lower targets reported, a target inside clears it.
    for (auto& s : joint_limit_state) s.store(0);
    g_current[2] = -1.3;
    q[0] = 0;
    q[2] = -1.4;
    EXPECT_EQ(check_joint_range(6, q, upper, lower), 0x4);
    EXPECT_EQ(joint_limit_state[2].load(), -1);
    EXPECT_EQ(check_joint_range(6, q, upper, lower), 0x4);
    q[2] = 0.0;
    EXPECT_EQ(check_joint_range(6, q, upper, lower), 0);
    EXPECT_EQ(joint_limit_state[2].load(), 0);

    // Without a position source a latched joint is checked as unlatched.
    set_joint_position_reader(nullptr);
    joint_limit_state[1].store(1);
    q[1] = 1.05;
    EXPECT_EQ(check_joint_range(6, q, upper, lower), 0x2);
    q[1] = 0.0;
    EXPECT_EQ(check_joint_range(6, q, upper, lower), 0);
    EXPECT_EQ(joint_limit_state[1].load(), 0);

    // NaN never passes a limit.
    q[4] = NAN;
    EXPECT_EQ(check_joint_range(6, q, upper, lower), 0x10);
    // The caller's bounds are not widened in place.
    EXPECT_EQ(upper[0], 1.0);
    EXPECT_EQ(lower[0], -1.0);
}

TEST_F(JointLimitsTest, SixAxisIgnoresSeventhEntry)
{
    robot_type = 6;
    double q[kMaxJoints] = {0, 0, -1.0, 0, 0, 0, 1e6};
    EXPECT_EQ(check_joint_range_type6(q), 0);
    EXPECT_EQ(joint_limit_state[6].load(), 0);
}

TEST_F(JointLimitsTest, MinMaxAndHardLimits)
{
    double q[kMaxJoints] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 99};
    EXPECT_EQ(check_joint_range_minmax(q, q, q), 0);  // strict comparisons
    double lo[kMaxJoints] = {}, hi[kMaxJoints] = {};
    for (int i = 0; i < kMaxJoints; ++i) {
        lo[i] = 0.15;
        hi[i] = 0.45;
    }
    EXPECT_EQ(check_joint_range_minmax(q, lo, hi), 0x1 | 0x10 | 0x20);

    const double h = kHardJointLimit;
    double hq[kMaxJoints] = {h, -h, 12.57, -12.57, 0, NAN, 20};
    EXPECT_EQ(check_hard_joint_range(4, hq), 0xC);
    EXPECT_EQ(check_hard_joint_range6(hq), 0xC | 0x20);
    EXPECT_EQ(check_hard_joint_range(7, hq), 0xC | 0x20 | 0x40);
}

TEST_F(JointLimitsTest, RangeLookup)
{
    double lo[kMaxJoints], hi[kMaxJoints];
    for (int i = 0; i < kMaxJoints; ++i) lo[i] = hi[i] = 42;
    robot_type = 4;
    get_joint_range(lo, hi);
    for (int i = 0; i < kMaxJoints; ++i) {
        EXPECT_EQ(lo[i], 42);
        EXPECT_EQ(hi[i], 42);
    }
    robot_type = 7;
    model_number = 8405;
    get_joint_range(lo, hi);
    EXPECT_EQ(lo[1], -2.043);
    EXPECT_EQ(hi[1], 2.025);
    EXPECT_EQ(lo[3], -0.10472);
    EXPECT_EQ(hi[5], 3.141592653589793);

    // Five- and six-joint tables leave the later entries as they were.
    for (int i = 0; i < kMaxJoints; ++i) lo[i] = hi[i] = 42;
    get_joint_range_type5(lo, hi);
    EXPECT_EQ(hi[2], 0.175);
    EXPECT_EQ(lo[5], 42);
    get_joint_range_type12(lo, hi);
    EXPECT_EQ(lo[2], -4.2236968);
    EXPECT_EQ(lo[6], 42);
    get_joint_range_type9(lo, hi);
    EXPECT_EQ(hi[2], 5.235988);

    EXPECT_EQ(joint_count_of_type(3), 7);
    EXPECT_EQ(joint_count_of_type(5), 5);
    EXPECT_EQ(joint_count_of_type(11), 6);
    EXPECT_EQ(joint_count_of_type(4), 0);
    EXPECT_EQ(joint_range_of(4, 8300, lo, hi), JointTableResult::kNone);
}
