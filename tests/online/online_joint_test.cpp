// Online joint planning: the wrapper around our generator that the motor loop
// updates four times per control cycle and the move command re-targets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "online/online_joint.h"
#include "online/stream_fixture.h"
#include "ry_config/joint_limits.h"

namespace {

const double kLimits[3] = {10.0, 2.0, 1.0};  // jerk rad/s^3, acceleration rad/s^2, speed rad/s
constexpr double kQuarter = 0.001;           // s, a quarter of the 4 ms control period

class OnlineJointTest : public StreamTest {
protected:
    void SetUp() override
    {
        StreamTest::SetUp();
        gen.reset(kHome);
        cmd = rybus_make();
        cmd.frame.bus_flag = 7;
    }
    // Runs quarter updates until the generator stops working; the number of
    // working updates. `each` sees every new position.
    template <class F>
    int run(F each, int max_updates = 20000)
    {
        int n = 0;
        double q[7];
        rybus_t handed = rybus_make();
        while (n < max_updates && gen.update(q, &handed, kQuarter) == 0) {
            ++n;
            each(n, q);
        }
        return n;
    }
    int count(const std::string& text, const std::string& what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    OnlineJoint gen;
    rybus_t cmd;
};

TEST_F(OnlineJointTest, JointMoveTakesTheSCurveTimeAndEndsOnTheTarget)
{
    double target[7];
    std::memcpy(target, kHome, sizeof(target));
    target[0] += 1.0;
    ASSERT_EQ(gen.set_target(kLimits, target, &cmd), 0);
    // The first working update hands the command (the start); later ones do not.
    double q[7];
    rybus_t handed = rybus_make();
    ASSERT_EQ(gen.update(q, &handed, kQuarter), 0);
    EXPECT_EQ(handed.frame.bus_flag, 7u);
    handed = rybus_make();
    double last[7];
    const int n = 1 + run([&](int, const double* p) { std::memcpy(last, p, sizeof(last)); });
    EXPECT_EQ(handed.frame.bus_flag, 0u);
    // 0.7 s up to speed, 0.3 s at speed, 0.7 s down: 1.7 s of 1 ms updates.
    EXPECT_NEAR(n * kQuarter, 1.7, 0.0011);
    EXPECT_NEAR(last[0], target[0], 1e-5);
    for (int i = 1; i < 7; ++i)
        EXPECT_EQ(last[i], kHome[i]);
}

TEST_F(OnlineJointTest, FourQuarterUpdatesAdvanceOnePeriod)
{
    double target[7];
    std::memcpy(target, kHome, sizeof(target));
    target[2] -= 0.8;
    ASSERT_EQ(gen.set_target(kLimits, target, &cmd), 0);
    otg::Generator ref(0.004);
    otg::Input in = gen.input();
    otg::Output ro{};
    double q[7];
    for (int cycle = 0; cycle < 100; ++cycle) {
        for (int k = 0; k < 4; ++k)
            ASSERT_EQ(gen.update(q, &cmd, kQuarter), 0);
        ASSERT_EQ(ref.update(in, ro), 0);
        ro.pass_to_input(in);
        EXPECT_NEAR(q[2], ro.new_position[2], 1e-12) << cycle;
    }
}

TEST_F(OnlineJointTest, NewTargetWhileMovingNeverStopsBeforeArrival)
{
    double target[7];
    std::memcpy(target, kHome, sizeof(target));
    target[0] += 1.0;
    ASSERT_EQ(gen.set_target(kLimits, target, &cmd), 0);
    double prev = kHome[0];
    double min_step = 1.0;
    const int n = run([&](int k, const double* q) {
        if (k == 1000) {  // 1.0 s in: a farther target
            double further[7];
            std::memcpy(further, target, sizeof(further));
            further[0] += 0.5;
            ASSERT_EQ(gen.set_target(kLimits, further, &cmd), 0);
        }
        min_step = std::fmin(min_step, q[0] - prev);
        prev = q[0];
    });
    EXPECT_GT(n, 1700);
    EXPECT_GT(min_step, 0.0);  // moving forward at every update until the end
    EXPECT_NEAR(prev, kHome[0] + 1.5, 1e-5);
}

TEST_F(OnlineJointTest, NonFiniteTargetsAreRefusedAndLoggedOnce)
{
    double target[7];
    std::memcpy(target, kHome, sizeof(target));
    target[0] += 0.3;
    ASSERT_EQ(gen.set_target(kLimits, target, &cmd), 0);
    double q[7];
    for (int k = 0; k < 100; ++k)
        ASSERT_EQ(gen.update(q, &cmd, kQuarter), 0);
    double bad[7];
    std::memcpy(bad, target, sizeof(bad));
    testing::internal::CaptureStdout();
    for (double v : {NAN, NAN, NAN}) {
        bad[1] = v;
        EXPECT_EQ(gen.set_target(kLimits, bad, &cmd), -1);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "[Ruckig:] Error in the input parameter!\n"), 1) << out;
    // The arm goes on to the target it had.
    double last[7];
    run([&](int, const double* p) { std::memcpy(last, p, sizeof(last)); });
    EXPECT_NEAR(last[0], target[0], 1e-5);
    EXPECT_EQ(last[1], kHome[1]);
    // After a taken target a refusal is logged again; so is a limit error of
    // the generator, once per change of result.
    testing::internal::CaptureStdout();
    EXPECT_EQ(gen.set_target(kLimits, target, &cmd), 0);
    bad[1] = -INFINITY;
    EXPECT_EQ(gen.set_target(kLimits, bad, &cmd), -1);
    const double zero_jerk[3] = {0.0, 2.0, 1.0};
    target[0] -= 0.3;
    ASSERT_EQ(gen.set_target(zero_jerk, target, &cmd), 0);
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(gen.update(q, &cmd, kQuarter), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "[Ruckig:] Error in the input parameter!\n"), 2) << out;
}

TEST_F(OnlineJointTest, InfinityKeepsAJointAndASixAxisArmIgnoresTheSeventh)
{
    ASSERT_EQ(joint_count_of_type(robot_type), 6);
    double target[7];
    std::memcpy(target, kHome, sizeof(target));
    target[0] = INFINITY;
    target[3] += 0.4;
    target[6] = 2.5;  // no seventh joint: neither moved nor waited for
    ASSERT_EQ(gen.set_target(kLimits, target, &cmd), 0);
    const otg::Input in = gen.input();
    EXPECT_EQ(in.target_position[0], kHome[0]);
    EXPECT_EQ(in.target_position[6], kHome[6]);
    const int n = run([](int, const double*) {});
    EXPECT_NEAR(n * kQuarter, otg::optimal_duration(kHome[3], 0, 0, target[3], 0, 0, 1.0, 2.0, 10.0), 0.0011);
}

TEST_F(OnlineJointTest, ResetStopsAtRestAndATargetAtTheCurrentPositionIsFinished)
{
    double target[7];
    std::memcpy(target, kHome, sizeof(target));
    target[0] += 1.0;
    ASSERT_EQ(gen.set_target(kLimits, target, &cmd), 0);
    double q[7];
    for (int k = 0; k < 500; ++k)
        ASSERT_EQ(gen.update(q, &cmd, kQuarter), 0);
    gen.reset(q);
    const otg::Input in = gen.input();
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(in.current_velocity[i], 0.0);
        EXPECT_EQ(in.current_acceleration[i], 0.0);
        EXPECT_EQ(in.target_position[i], q[i]);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(gen.update(q, &cmd, kQuarter), -1);
    ASSERT_EQ(gen.set_target(kLimits, q, &cmd), 0);
    EXPECT_EQ(gen.update(q, &cmd, kQuarter), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
