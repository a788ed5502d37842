// Joint streaming: the per-cycle speed-limited step toward the newest target
// and the estimates of the streamed target's motion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "online/servoj.h"
#include "online/stream_fixture.h"
#include "runtime/rt_helpers.h"
#include "ry_state/ry_state.h"

namespace {

class ServojTest : public StreamTest {
protected:
    void SetUp() override
    {
        StreamTest::SetUp();
        gen.reset(kHome);  // as a motor reset does
    }
    ServojGen gen;
};

TEST_F(ServojTest, FarTargetIsApproachedAtTheSpeedLimitAndAllJointsArriveTogether)
{
    double target[7];
    std::memcpy(target, kHome, sizeof(target));
    target[0] += 1.0;
    target[1] += 0.5;
    ASSERT_EQ(gen.set_target(target), 0);
    const double step = M_PI / 250.0;  // 0.0125664 rad per cycle
    double prev[7];
    std::memcpy(prev, kHome, sizeof(prev));
    int cycles = 0;
    double q[7];
    for (;;) {
        std::memcpy(q, prev, sizeof(q));
        q[6] = 0.7;  // the motor loop's own seventh joint is left as it is
        if (gen.next_point(q) != 0)
            break;
        ++cycles;
        EXPECT_EQ(q[6], 0.7);
        if (cycles < 80) {
            EXPECT_NEAR(q[0] - prev[0], step, 1e-12) << cycles;
            EXPECT_NEAR(q[1] - prev[1], step / 2, 1e-12) << cycles;
            for (int i = 2; i < 6; ++i)
                EXPECT_EQ(q[i], kHome[i]);
        }
        std::memcpy(prev, q, sizeof(prev));
        ASSERT_LT(cycles, 200);
    }
    EXPECT_EQ(cycles, 80);
    EXPECT_EQ(prev[0], target[0]);
    EXPECT_EQ(prev[1], target[1]);
}

TEST_F(ServojTest, TargetWithinTheArrivalToleranceIsNotStepped)
{
    double target[7];
    for (int i = 0; i < 7; ++i)
        target[i] = kHome[i] + 0.00005;
    ASSERT_EQ(gen.set_target(target), 0);
    double q[7] = {};
    EXPECT_EQ(gen.next_point(q), -1);
    EXPECT_EQ(q[0], target[0]);  // out holds the target, nothing moves
}

TEST_F(ServojTest, RefusedTargetsLeaveTheStreamAlone)
{
    struct Case {
        int joint;
        double value;
        int err;  // error raised
    };
    for (const Case& c : {Case{2, NAN, 0}, Case{0, INFINITY, 0}, Case{4, -INFINITY, 0}, Case{1, 9.0, ERR_JOINT_LIMIT}}) {
        set_err(0);
        double target[7];
        std::memcpy(target, kHome, sizeof(target));
        target[c.joint] = c.value;
        EXPECT_EQ(gen.set_target(target), -1) << c.joint;
        EXPECT_EQ(get_err(), c.err) << c.joint;
        double q[7] = {};
        EXPECT_EQ(gen.next_point(q), -1) << c.joint;  // still at the old target
        EXPECT_EQ(q[c.joint], kHome[c.joint]);
    }
    // A motor reset takes its joints even outside the ranges (the arm is
    // there): nothing is left to drive towards.
    double outside[7];
    std::memcpy(outside, kHome, sizeof(outside));
    outside[1] = 9.0;
    gen.reset(outside);
    double q[7] = {};
    EXPECT_EQ(gen.next_point(q), -1);
    EXPECT_EQ(q[1], 9.0);
    double v[7] = {1, 1, 1, 1, 1, 1, 1};
    gen.joint_velocity(v);
    EXPECT_EQ(v[0], 0.0);
}

// The reduced joint ranges bind a streamed target only while reduced mode is
// on; off, the arm's own ranges do.
TEST_F(ServojTest, ReducedRangesBindOnlyInReducedMode)
{
    double lo[6], hi[6], keep_lo[6], keep_hi[6];
    Rconfig::get_reduced_joint_range(keep_lo, keep_hi);
    const int keep_on = Rconfig::get_reduced_on();
    std::memcpy(lo, keep_lo, sizeof(lo));
    std::memcpy(hi, keep_hi, sizeof(hi));
    lo[0] = -0.2, hi[0] = 0.2;
    ASSERT_EQ(Rconfig::set_reduced_joint_range(lo, hi), ConfigResult::kOk);
    double target[7];
    std::memcpy(target, kHome, sizeof(target));
    target[0] = 0.5;
    for (int on : {0, 1}) {
        Rconfig::set_reduced_on(on);
        p2p_velo_max = M_PI;
        set_err(0);
        gen.reset(kHome);
        EXPECT_EQ(gen.set_target(target), on ? -1 : 0) << "reduced mode " << on;
        EXPECT_EQ(get_err(), on ? ERR_JOINT_LIMIT : 0) << "reduced mode " << on;
        double q[7] = {};
        EXPECT_EQ(gen.next_point(q), on ? -1 : 0) << "reduced mode " << on;
    }
    Rconfig::set_reduced_on(keep_on);
    EXPECT_EQ(Rconfig::set_reduced_joint_range(keep_lo, keep_hi), ConfigResult::kOk);
    p2p_velo_max = M_PI;
    set_err(0);
}

// Streams n targets on a 10 ms grid, joint 1 moving 0.005 rad each
// (0.5 rad/s), each followed by a second target within the control period when
// `nudge`. The estimates follow the real times between targets, so a host that
// did not keep the grid gives other estimates, rightly: false then, and the
// caller starts a new stream after a pause.
bool stream_on_grid(ServojGen& gen, double target[7], int n, bool nudge)
{
    constexpr int64_t kGridNs = 10000000, kJitterNs = 1000000, kCallNs = 500000;
    bool timely = true;
    int64_t prev = 0;
    for (int k = 1; k <= n; ++k) {
        sleep_ns(kGridNs - now_ns() % kGridNs);
        const int64_t before = now_ns();
        target[0] += 0.005;
        EXPECT_EQ(gen.set_target(target), 0);
        if (k == 1) {
            // The first target of a stream only starts it.
            double v[7] = {1};
            gen.joint_velocity(v);
            EXPECT_EQ(v[0], 0.0);
        }
        if (nudge) {
            // A second target within one control period updates the target only.
            target[0] += 1e-6;
            EXPECT_EQ(gen.set_target(target), 0);
            target[0] -= 1e-6;
        }
        if (now_ns() - before > kCallNs || (prev != 0 && std::llabs(before - prev - kGridNs) > kJitterNs))
            timely = false;
        prev = before;
    }
    return timely;
}

TEST_F(ServojTest, EstimatesFollowTheStreamAndRestartAfterAPause)
{
    double target[7];
    bool timely = false;
    for (int attempt = 0; attempt < 20 && !timely; ++attempt) {
        // The pause is the stimulus: the generator ends a stream by the time
        // since its last target, longer than a new stream's gap.
        if (attempt > 0)
            sleep_us(300000);
        std::memcpy(target, kHome, sizeof(target));
        timely = stream_on_grid(gen, target, 8, true);
    }
    ASSERT_TRUE(timely) << "the host kept no 10 ms grid for 8 targets in 20 tries";
    double v[7] = {}, a[7] = {}, tw[6] = {};
    gen.joint_velocity(v);
    gen.joint_acceleration(a);
    gen.tcp_velocity(tw);
    EXPECT_NEAR(v[0], 0.5, 0.1);
    EXPECT_NEAR(v[1], 0.0, 1e-9);
    EXPECT_LT(std::fabs(a[0]), 20.0);
    EXPECT_GT(std::fabs(tw[5]), 0.1);  // joint 1 turns the TCP about the base z axis

    sleep_us(300000);  // no target for longer than a new stream's gap: the stream has ended
    gen.joint_velocity(v);
    gen.tcp_velocity(tw);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(v[i], 0.0);
        EXPECT_EQ(tw[i], 0.0);
    }
    // A new stream starts from zero estimates, its second target gives the speed.
    timely = false;
    for (int attempt = 0; attempt < 20 && !timely; ++attempt) {
        if (attempt > 0)
            sleep_us(300000);  // a new stream again
        timely = stream_on_grid(gen, target, 2, false);
    }
    ASSERT_TRUE(timely) << "the host kept no 10 ms grid for 2 targets in 20 tries";
    gen.joint_velocity(v);
    EXPECT_NEAR(v[0], 0.5, 0.1);
}

}  // namespace
