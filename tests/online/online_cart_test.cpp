// Online Cartesian target: the TCP follows a target that commands move while
// it runs, within the target's speed and acceleration limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "maths/pose_geometry.h"
#include "online/online_cart.h"
#include "online/stream_fixture.h"

namespace {

constexpr double kDt = 0.004;                                         // s, one control cycle
const OnlineCartLimits kLim{100.0, 1000.0, 100.0 / 500.0 * M_PI, 30.0};  // as a 100 mm/s line move sets them

// A move-line command whose first six request values are the pose.
rybus_t line_command(const double pose[6])
{
    rybus_t f = rybus_make();
    f.frame.function = 21;
    f.frame.len = 1;
    f.frame.put_fp32s(pose, 6);
    return f;
}

class OnlineCartTest : public StreamTest {
protected:
    void SetUp() override
    {
        StreamTest::SetUp();
        gen.reset(kHome);
        std::memcpy(joints_, kHome, sizeof(joints_));
        Robotics::forward_kinematics(kHome, start_);
    }
    // One cycle; the generator's result, the joints and frame follow.
    int cycle(rybus_t* handed)
    {
        double q[7];
        std::memcpy(q, joints_, sizeof(q));
        const int r = gen.step(q, joints_, frame_, handed, kDt);
        if (r == 0)
            std::memcpy(joints_, q, sizeof(joints_));
        return r;
    }
    OnlineCart gen;
    double joints_[7];
    double start_[16];
    double frame_[16] = {};
};

TEST_F(OnlineCartTest, TcpFollowsAMovingTargetWithinTheLimits)
{
    rybus_t cmd = rybus_make();
    cmd.frame.bus_flag = 3;
    double prev[3] = {start_[3], start_[7], start_[11]};
    double prev_speed = 0.0;
    double max_speed = 0.0, max_acc = 0.0;
    double target[16];
    // The target runs 80 mm along x and 30 mm down z in 1.6 s (about 54 mm/s), then rests.
    for (int k = 0; k < 1000; ++k) {
        const double s = std::fmin((k + 1) * kDt / 1.6, 1.0);
        std::memcpy(target, start_, sizeof(target));
        target[3] += 80.0 * s;
        target[11] -= 30.0 * s;
        ASSERT_EQ(gen.set_target(target, kLim, &cmd, false), 0);
        rybus_t handed = rybus_make();
        const int r = cycle(&handed);
        if (k == 0) {
            EXPECT_EQ(handed.frame.bus_flag, 3u);  // the start is handed with the first step
        }
        if (r == -1)
            break;
        ASSERT_EQ(r, 0) << k;
        double d[3] = {frame_[3] - prev[0], frame_[7] - prev[1], frame_[11] - prev[2]};
        const double speed = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) / kDt;
        max_speed = std::fmax(max_speed, speed);
        max_acc = std::fmax(max_acc, std::fabs(speed - prev_speed) / kDt);
        prev_speed = speed;
        prev[0] = frame_[3];
        prev[1] = frame_[7];
        prev[2] = frame_[11];
        // The joints solve the generator's frame.
        double back[16], e[6];
        Robotics::forward_kinematics(joints_, back);
        frame_pose_error(frame_, back, e);
        for (double x : e)
            EXPECT_LT(std::fabs(x), 1e-3) << k;
    }
    EXPECT_LE(max_speed, kLim.v_max * (1 + 1e-6));
    EXPECT_LE(max_acc, kLim.a_max * (1 + 1e-6));
    EXPECT_GT(max_speed, 40.0);  // it did follow
    EXPECT_NEAR(frame_[3], target[3], 0.01);
    EXPECT_NEAR(frame_[11], target[11], 0.01);
    EXPECT_EQ(get_err(), 0);
}

TEST_F(OnlineCartTest, InfinityKeepsTheGeneratorsOwnValue)
{
    // Move 20 mm along y first, so that the generator's x differs from nothing measured.
    double target[16];
    std::memcpy(target, start_, sizeof(target));
    target[7] += 20.0;
    ASSERT_EQ(gen.set_target(target, kLim, nullptr, false), 0);
    rybus_t handed;
    for (int k = 0; k < 50; ++k)
        cycle(&handed);
    OnlineCartState st;
    OnlineCartTarget tg;
    gen.snapshot(&st, &tg);
    double pose[6];
    frame_to_pose(start_, pose);
    pose[0] = INFINITY;
    pose[2] -= 15.0;
    rybus_t cmd = line_command(pose);
    double given[16];
    pose_to_frame(pose, given);  // NaN where the infinity was
    ASSERT_EQ(gen.set_target(given, kLim, &cmd, false), 0);
    gen.snapshot(&st, &tg);
    EXPECT_NEAR(tg.p[0], st.p[0], 1e-6);
    EXPECT_NEAR(tg.p[2], start_[11] - 15.0, 1e-3);
    // Any other value that is not a number is refused and the target stays.
    pose[0] = NAN;
    cmd = line_command(pose);
    EXPECT_EQ(gen.set_target(given, kLim, &cmd, false), -1);
    OnlineCartTarget after;
    gen.snapshot(&st, &after);
    EXPECT_EQ(after.p[0], tg.p[0]);
}

TEST_F(OnlineCartTest, RelativeTargetShiftsFromTheCurrentPositionInBaseCoordinates)
{
    const double offset[16] = {1, 0, 0, 10, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    ASSERT_EQ(gen.set_target(offset, kLim, nullptr, true), 0);
    OnlineCartState st;
    OnlineCartTarget tg;
    gen.snapshot(&st, &tg);
    EXPECT_NEAR(tg.p[0], start_[3] + 10.0, 1e-9);
    EXPECT_NEAR(tg.p[1], start_[7], 1e-9);
    EXPECT_NEAR(tg.p[2], start_[11], 1e-9);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(tg.R[r * 3 + c], start_[r * 4 + c], 1e-12);
    // A reset puts the generator at rest on the reset joints.
    rybus_t handed;
    for (int k = 0; k < 20; ++k)
        ASSERT_EQ(cycle(&handed), 0);
    gen.reset(kHome);
    gen.snapshot(&st, &tg);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(st.v[k], 0.0);
        EXPECT_EQ(st.w[k], 0.0);
        EXPECT_NEAR(st.p[k], start_[k * 4 + 3], 1e-9);
    }
    EXPECT_EQ(cycle(&handed), -1);  // nothing to do
}

}  // namespace
