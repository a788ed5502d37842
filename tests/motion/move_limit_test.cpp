// Move-limit checks: joint speed with its counters, the fence with its
// temporary tolerance, the angle limits and NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "ry_config/ry_config.h"
#include "ry_state/move_limit.h"
#include "ry_state/ry_state.h"

namespace {

// SetUp writes the limits anew because they are globals: a test that changes FREQUENCY or the
// fence tolerance does not affect the next one. prev_ starts at zero for each test, so a joint
// value in curr is itself the step, and its speed is curr[j] * FREQUENCY.
class MoveLimit : public ::testing::Test {
protected:
    void SetUp() override {
        FREQUENCY = 250.0;
        p2p_velo_max = M_PI;
        const double fence[6] = {500, -500, 500, -500, 500, -500};
        std::memcpy(fense_limit, fence, sizeof fence);
        Rconfig::set_fense_tolerance_enlarged(0);
    }
    double prev_[7] = {};
    SpeedLimitCount count_;
};

// A step of 0.0202 rad in one 250 Hz cycle is 5.05 rad/s, just over 1.6 * pi = 5.027, so a single
// call fails. Joints are reported counting from 1.
TEST_F(MoveLimit, Joint1Above1Point6PiPerSecondFailsLimit1) {
    double curr[7] = {0.0202, 0, 0, 0, 0, 0, 0};
    int joint = 0;
    double speed = 0.0;
    EXPECT_EQ(check_limit_speed(count_, prev_, curr, true, &joint, &speed), MoveLimitResult::kOutside);
    EXPECT_EQ(joint, 1);
    EXPECT_NEAR(speed, 5.05, 1e-9);
}

// 0.0201 rad gives 5.025 rad/s, under limit 1 (5.027) but over limit 2, so a call only counts. Had
// the slow step not cleared the count, the 20th call of the second loop would be the 50th and
// fail.
TEST_F(MoveLimit, Limit2HeldFor50CallsGivesLimit3AndASlowStepRestartsTheCount) {
    double fast[7] = {0.0201, 0, 0, 0, 0, 0, 0};
    double slow[7] = {0.001, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 30; ++i) ASSERT_EQ(check_limit_speed(count_, prev_, fast, true, nullptr, nullptr), MoveLimitResult::kWithin);
    ASSERT_EQ(check_limit_speed(count_, prev_, slow, true, nullptr, nullptr), MoveLimitResult::kWithin);
    for (int i = 0; i < 49; ++i) ASSERT_EQ(check_limit_speed(count_, prev_, fast, true, nullptr, nullptr), MoveLimitResult::kWithin) << i;
    int joint = 0;
    EXPECT_EQ(check_limit_speed(count_, prev_, fast, true, &joint, nullptr), MoveLimitResult::kLimit2Held);
    EXPECT_EQ(joint, 1);
    // Reporting the held limit also clears that joint's counter.
    EXPECT_EQ(count_.times[0], 0);
}

// The count follows the rate so that the held time stays 0.2 s: 50 / 250 = 40 / 200.
TEST_F(MoveLimit, At200HzTheLimit3CountIs40) {
    FREQUENCY = 200.0;
    double fast[7] = {0.0201, 0, 0, 0, 0, 0, 0};  // 4.02 rad/s: above limit 2 only
    for (int i = 0; i < 39; ++i) ASSERT_EQ(check_limit_speed(count_, prev_, fast, true, nullptr, nullptr), MoveLimitResult::kWithin);
    EXPECT_EQ(check_limit_speed(count_, prev_, fast, true, nullptr, nullptr), MoveLimitResult::kLimit2Held);
}

TEST_F(MoveLimit, SpeedEqualToLimitPassesJoint7IsNotTestedNaNFails) {
    double at_limit1[7] = {};
    at_limit1[3] = 2.0 * M_PI / 250.0;
    // Exactly at limit 1 of joint 4 (above its limit 2): counted, not failed.
    EXPECT_EQ(check_limit_speed(count_, prev_, at_limit1, true, nullptr, nullptr), MoveLimitResult::kWithin);
    // This step amounts to 2500 rad/s and passes only because index 6 is left out of the check.
    double j7[7] = {0, 0, 0, 0, 0, 0, 10.0};
    EXPECT_EQ(check_limit_speed(count_, prev_, j7, true, nullptr, nullptr), MoveLimitResult::kWithin);
    // NaN compares false with any limit, so a plain "speed > limit" test would let it pass.
    double nan_step[7] = {0, NAN, 0, 0, 0, 0, 0};
    int joint = 0;
    EXPECT_EQ(check_limit_speed(count_, prev_, nan_step, true, &joint, nullptr), MoveLimitResult::kOutside);
    EXPECT_EQ(joint, 2);
}

// 515 passes the 500 fence while the tolerance is enlarged. After two points inside the plain
// fence the tolerance is gone, announced once and not per call, so 515 then fails.
TEST_F(MoveLimit, FenceToleranceSequence) {
    Rconfig::set_fense_tolerance_enlarged(1);
    const double p515[3] = {515, 0, 0};
    const double p499[3] = {499, 0, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(limit_check_cartesian(p515, false), MoveLimitResult::kWithin);
    EXPECT_EQ(limit_check_cartesian(p499, false), MoveLimitResult::kWithin);
    EXPECT_EQ(limit_check_cartesian(p499, false), MoveLimitResult::kWithin);
    EXPECT_EQ(limit_check_cartesian(p515, false), MoveLimitResult::kOutside);
    const std::string out = testing::internal::GetCapturedStdout();
    size_t n = 0;
    for (size_t at = out.find("Fense tolerance Changed back.\n"); at != std::string::npos;
         at = out.find("Fense tolerance Changed back.\n", at + 1))
        ++n;
    EXPECT_EQ(n, 1u);
    EXPECT_NE(out.find("Error: X coordinate: (515.000000) exceed limit"), std::string::npos);
    EXPECT_EQ(Rconfig::get_fense_tolerance_enlarged(), 0);
}

TEST_F(MoveLimit, FenceFailsNaNAndEachAxis) {
    const double cases[][3] = {{NAN, 0, 0}, {0, 501, 0}, {0, 0, -501}, {0, NAN, 0}};
    for (const auto& p : cases) EXPECT_EQ(limit_check_cartesian(p, true), MoveLimitResult::kOutside);
    const double inside[3] = {500, -500, 0};  // on the fence passes
    EXPECT_EQ(limit_check_cartesian(inside, true), MoveLimitResult::kWithin);
}

TEST_F(MoveLimit, TeachModeFenceFailureIsSilent) {
    const double joints[7] = {};
    state_init(joints, 0x7F, 0x7F);
    ASSERT_EQ(set_runing_mode(MODE_TEACH), 0);
    const double out_p[3] = {900, 0, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(limit_check_cartesian(out_p, false), MoveLimitResult::kOutside);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("exceed limit"), std::string::npos);
    // The mode outlives the fixture; a failed EXPECT above does not end the test, so this still
    // runs.
    set_runing_mode(MODE_POSITION);
}

// The result is a bit mask by joint index: index 2, at 0.01 past 4 * pi, gives 1 << 2 = 0x4, while
// the 100.0 at index 6 sets no bit.
TEST_F(MoveLimit, HardLimitAndUnknownTypeAngleCheck) {
    double q[7] = {0, 0, 4.0 * M_PI + 0.01, 0, 0, 0, 100.0};
    EXPECT_EQ(limit_hard_check_angle(q, true), 0x4);
    double nan_q[7] = {NAN, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(limit_hard_check_angle(nan_q, true), 0x1);
    robot_type = 0;  // unlisted type passes
    EXPECT_EQ(limit_check_angle(q, 0, true), 0);
}

}  // namespace
