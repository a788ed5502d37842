// Collision detection by credits at 250 Hz.
#include <gtest/gtest.h>

#include <string>

#include "model/collision_credits.h"
#include "model/robotics_dynamics.h"
#include "ry_config/ry_config.h"

namespace {

// Holds the inputs and the carried state of one detector. The context is filled by position, so it
// depends on the field order of CreditContext; 0.004 is the period of 250 Hz. The hit indices
// start at -1 so that a test can tell an unreported joint from joint 0.
struct Detector {
    CreditContext ctx = {6, 6, 1.0, 0, 250.0, 0.004};
    double credits[7] = {};
    StaticCredit sc = {};
    double ddq[7] = {};
    double dq[7] = {};
    double ts[7] = {};
    double tm[7] = {};
    int hit[2] = {-1, -1};

    // Credits and static state persist between calls, so repeated steps with constant inputs act
    // as consecutive control cycles.
    int step() { return detect_collision_credits(ctx, ddq, dq, ts, tm, credits, hit, &sc); }
    // Calls until a collision is reported; the call number, or 0 after limit calls.
    int calls_to_trip(int limit)
    {
        // Counting continues from whatever state earlier calls left. It starts at 1, so a return
        // of 0 can only mean that nothing tripped.
        for (int k = 1; k <= limit; ++k)
            if (step() == -1) return k;
        return 0;
    }
};

}  // namespace

TEST(CollisionCredits, HighDeviationTripsAfterR1)
{
    Detector d;
    d.dq[0] = 0.5;
    d.ts[0] = 31.0;
    testing::internal::CaptureStdout();
    const int k = d.calls_to_trip(100);
    const std::string out = testing::internal::GetCapturedStdout();
    // The deviation is 31 - 0. At 4 ms per call, 45 calls are 180 ms; one call more is accepted.
    EXPECT_TRUE(k == 45 || k == 46) << k;
    EXPECT_EQ(d.hit[0], 0);
    EXPECT_EQ(d.hit[1], 0);
    // The credit stands exactly at the limit after the trip, without overshoot, and is not
    // cleared.
    EXPECT_EQ(d.credits[0], kCreditLimit);
    EXPECT_NE(out.find("collision credits for each axis:"), std::string::npos);
}

TEST(CollisionCredits, LargeDeviationAgainstSmallModelTorqueUsesR2)
{
    Detector d;
    d.dq[0] = 0.5;
    d.ts[0] = 34.0;
    d.tm[0] = 5.0;  // deviation 29 > T2 and > 2.5 x |5|
    testing::internal::CaptureStdout();
    // 76 calls are 304 ms, slower than the 180 ms of the R1 case.
    EXPECT_EQ(d.calls_to_trip(200), 76);
    testing::internal::GetCapturedStdout();
}

TEST(CollisionCredits, OneCycleBelowT2ResetsAndSmallerSameSignIsNoDeviation)
{
    Detector d;
    d.dq[0] = 0.5;
    d.ts[0] = 31.0;
    d.tm[0] = 10.0;  // deviation 21, just above T2 and below 2.5 x |10|: R3 rate, 1.5 s to the limit
    // 200 calls are 0.8 s, a little over half of the 1.5 s needed, so no call may trip yet.
    for (int k = 0; k < 200; ++k) ASSERT_EQ(d.step(), 0);
    EXPECT_GT(d.credits[0], 15.0);
    d.ts[0] = 29.0;
    // The deviation falls to 29 - 10 = 19. The credit drops to zero in a single call rather than
    // decaying.
    EXPECT_EQ(d.step(), 0);
    EXPECT_EQ(d.credits[0], 0.0);
    // Same sign, smaller than the model: marked -1 (positive) or -2 (negative).
    d.ts[0] = 10.0;
    d.tm[0] = 40.0;
    // The difference is 30 in size, but a measured value smaller than the model with the same sign
    // does not count. A negative credit is therefore a marker, not an amount.
    EXPECT_EQ(d.step(), 0);
    EXPECT_EQ(d.credits[0], -1.0);
    d.ts[0] = -10.0;
    d.tm[0] = -40.0;
    EXPECT_EQ(d.step(), 0);
    EXPECT_EQ(d.credits[0], -2.0);
}

TEST(CollisionCredits, SwitchedOffReturnsZeroAndTouchesNothing)
{
    Detector d;
    d.ctx.sens = 0.0;
    d.dq[0] = 0.5;
    d.ts[0] = 500.0;
    // The credit starts just short of the limit and the deviation is huge, so a single evaluated
    // cycle would show up in the checks below.
    d.credits[0] = 29.9;
    for (int k = 0; k < 10; ++k) EXPECT_EQ(d.step(), 0);
    EXPECT_EQ(d.credits[0], 29.9);
    EXPECT_EQ(d.hit[0], -1);
}

TEST(CollisionCredits, StaticBranchTimesAJointAlmostAtRest)
{
    Detector d;
    d.dq[1] = 0.002;
    d.ts[1] = 61.0;
    testing::internal::CaptureStdout();
    const int k = d.calls_to_trip(1000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // credits are not logged
    // 500 calls at 4 ms are 2 s; up to two further calls are accepted.
    EXPECT_GE(k, 500);
    EXPECT_LE(k, 502);
    EXPECT_EQ(d.hit[0], 1);
    EXPECT_EQ(d.hit[1], 1);
    EXPECT_EQ(d.sc.t[1], 0.0);
    EXPECT_EQ(d.credits[1], 0.0);  // the static branch leaves the credit alone
    // Standing still (|dq| <= 0.0005) is not timed.
    d.dq[1] = 0.0004;
    // 1000 calls are 4 s, twice the time that tripped the joint above.
    EXPECT_EQ(d.calls_to_trip(1000), 0);
}

TEST(CollisionCredits, ReportsLargestDeviationJointWhenAWristJointTrips)
{
    Detector d;
    d.dq[1] = 0.5;
    d.ts[1] = 19.0;  // joint 2: largest deviation but below its T2
    d.dq[4] = 0.5;
    d.ts[4] = 16.0;  // joint 5: above T1 x 0.5
    // Preloading the credit makes the first call trip, so the report can be checked in one step.
    d.credits[4] = 29.9;
    testing::internal::CaptureStdout();
    EXPECT_EQ(d.step(), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    // The hit indices count from 0: hit[0] names the joint with the largest deviation (19 against
    // 16), hit[1] the joint whose credit tripped.
    EXPECT_EQ(d.hit[0], 1);
    EXPECT_EQ(d.hit[1], 4);
    EXPECT_NE(out.find("returned max_diff_index (1) instead of max_credit_index (4)\n"), std::string::npos);
}

TEST(CollisionCredits, OnlyTheArmsAxesAreChecked)
{
    Detector d;
    d.dq[6] = 0.5;
    d.ts[6] = 1000.0;  // a seventh value on a six-axis arm is not a joint
    EXPECT_EQ(d.calls_to_trip(100), 0);
    EXPECT_EQ(d.credits[6], 0.0);
}

TEST(CollisionCredits, JointFactors)
{
    // Joints count from 0. The last three rows cover acceleration: 4.5 and -5 multiply the factor
    // by 1.5 (0.55 becomes 0.825), so the sign is ignored, while exactly 4.0 does not.
    struct Case {
        int type, joint;
        double ddq, expect;
    } cases[] = {
        {6, 0, 0, 1.0},  {6, 3, 0, 1.0},   {6, 4, 0, 0.5},    {7, 6, 0, 0.5},       {9, 4, 0, 0.15},
        {9, 3, 0, 1.0},  {12, 2, 0, 1.1},  {12, 5, 0, 0.55},  {6, 1, 4.5, 1.5},     {12, 5, -5, 0.825},
        {6, 1, 4.0, 1.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(credit_joint_factor(c.type, c.joint, c.ddq), c.expect, 1e-12) << c.type << " " << c.joint;
}

TEST(CollisionCredits, FacadeUsesSensitivityTypeAndFrequency)
{
    // These globals are shared with other tests and are put back at the end; the checks use EXPECT
    // so that a failure still reaches the restore.
    const int old_type = robot_type;
    const double old_freq = FREQUENCY;
    robot_type = 6;
    FREQUENCY = 250.0;
    RoboticsDynamics::set_collision_sensitivity(9);
    EXPECT_EQ(RoboticsDynamics::collision_level(), 4);
    RoboticsDynamics::set_collision_sensitivity(1);
    // Level 0 is still an active detector; sensitivity 0 is what switches it off, as the last
    // check shows.
    EXPECT_EQ(RoboticsDynamics::collision_level(), 0);
    double ddq[7] = {}, dq[7] = {0.5}, ts[7] = {31.0}, tm[7] = {}, credits[7] = {};
    int hit[2] = {-1, -1};
    // k counts the calls that returned 0, so the tripping call is k + 1.
    int k = 0;
    testing::internal::CaptureStdout();
    while (k < 100 && RoboticsDynamics::detect_collision_credits(ddq, dq, ts, tm, credits, hit, 0.004) == 0) ++k;
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(k + 1 == 45 || k + 1 == 46) << k;
    RoboticsDynamics::set_collision_sensitivity(0);
    EXPECT_EQ(RoboticsDynamics::detect_collision_credits(ddq, dq, ts, tm, credits, hit, 0.004), 0);
    robot_type = old_type;
    FREQUENCY = old_freq;
}
