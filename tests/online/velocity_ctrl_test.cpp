// Velocity control: jerk-limited ramps toward commanded joint and Cartesian
// velocities, and the stops by duration and by the commanding connection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "online/stream_fixture.h"
#include "online/velocity_ctrl.h"
#include "runtime/rt_helpers.h"
#include "ry_state/ry_state.h"

namespace {

// A connection slot as the command servers keep it: live while it still
// holds the generation the command saw.
struct FakeWatch final : ConnectionWatch {
    uint32_t generation = 1;
    bool stands(const rybus_t* f) override { return f->client_gen == generation; }
};

class VelocityTest : public StreamTest {
protected:
    void SetUp() override
    {
        StreamTest::SetUp();
        set_runing(RUN_STOPPED);
        route_bound_.emplace(&route_);
        std::memcpy(cmd_, kHome, sizeof(cmd_));
    }
    void TearDown() override
    {
        route_bound_.reset();
        StreamTest::TearDown();
    }
    // One motor cycle: the generator's result; the commanded joints follow.
    int cycle()
    {
        double q[7];
        std::memcpy(q, cmd_, sizeof(q));
        const int r = vc.step(q, cmd_, frame_);
        if (r == 0) {
            std::memcpy(cmd_, q, sizeof(cmd_));
            Robotics::forward_kinematics(cmd_, frame_);
        }
        return r;
    }
    // Runs cycles 4 ms apart until the generator stops (2 s at most after
    // t0), calling `moved` after each cycle that moved.
    struct Run {
        int64_t last_moving = 0;  // when the last cycle that moved began
        int64_t stopped = 0;      // when the cycle that stopped had ended (0: none did)
    };
    Run run_until_stopped(int64_t t0, const std::function<void()>& moved)
    {
        Run r;
        for (;;) {
            const int64_t begun = now_us();
            if (cycle() != 0) {
                r.stopped = now_us();
                return r;
            }
            if (begun - t0 > 2000000)
                return r;
            r.last_moving = begun;
            moved();
            sleep_us(4000);
        }
    }
    // The cycles of `r` against a deadline `after_us` past the command sent
    // between t0 and t1, on the generator's clock: the last cycle that moved
    // began before it and the one that stopped ended after it, however late a
    // loaded host woke the loop from its sleeps.
    void expect_stopped_at_deadline(const Run& r, int64_t deadline, int64_t t0, int64_t t1, int64_t after_us)
    {
        EXPECT_GE(deadline, t0 + after_us);
        EXPECT_LE(deadline, t1 + after_us);
        ASSERT_GT(r.stopped, 0) << "still moving after 2 s";
        EXPECT_LE(r.last_moving, deadline);
        EXPECT_GE(r.stopped, deadline);
    }
    rybus_t from_client(uint32_t gen)
    {
        rybus_t f = rybus_make(INTF_SOCKET);
        f.client = reinterpret_cast<TcpClient*>(&route_);  // only compared, never used
        f.client_gen = gen;
        return f;
    }

    VelocityCtrl vc;
    FakeWatch route_;
    std::optional<SeamBinding<ConnectionWatch>> route_bound_;
    double cmd_[7];
    double frame_[16] = {};
};

TEST_F(VelocityTest, JointVelocityRampsWithinLimitsAndStopsAtTheDeadline)
{
    vc.set_space(0);
    const double v[7] = {0.2, 0, 0, 0, 0, 0, 0};
    const int64_t t0 = now_us();
    ASSERT_EQ(vc.set_joint(v, 0, nullptr, 0.5), 0);
    const int64_t t1 = now_us();
    const int64_t deadline = vc.snapshot().deadline_us;
    const double A = Rconfig::get_p2p_accmax();
    double prev_v = 0;
    int moving = 0;
    const Run r = run_until_stopped(t0, [&] {
        ++moving;
        const VelocityCtrlState s = vc.snapshot();
        EXPECT_LE(std::fabs(s.joint_acc[0]), A * (1 + 1e-9));
        EXPECT_LE(s.joint_cur[0], 0.2 + 1e-12);
        EXPECT_GE(s.joint_cur[0], prev_v - 1e-12);  // no overshoot, no dip
        prev_v = s.joint_cur[0];
        for (int i = 1; i < 7; ++i)
            EXPECT_EQ(cmd_[i], kHome[i]);  // idle joints stay where they are
    });
    expect_stopped_at_deadline(r, deadline, t0, t1, 500000);
    EXPECT_EQ(prev_v, 0.2);
    EXPECT_GT(moving, 50);
    const VelocityCtrlState s = vc.snapshot();
    EXPECT_EQ(s.joint_cur[0], 0.0);  // zero at once
    EXPECT_EQ(cycle(), -1);
}

TEST_F(VelocityTest, DurationsNaNRefusedHugeClampedNegativeKeepsThePrevious)
{
    vc.set_space(0);
    const double v[7] = {0.1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(vc.set_joint(v, 0, nullptr, NAN), -1);
    EXPECT_EQ(vc.snapshot().new_target, 0);
    const double bad[7] = {0.1, NAN, 0, 0, 0, 0, 0};
    EXPECT_EQ(vc.set_joint(bad, 0, nullptr, 1.0), -1);

    for (double huge : {1e300, double(INFINITY)}) {
        ASSERT_EQ(vc.set_joint(v, 0, nullptr, huge), 0);
        const VelocityCtrlState s = vc.snapshot();
        EXPECT_EQ(s.duration_us, VelocityCtrl::kMaxDuration * 1e6);
        EXPECT_GT(s.deadline_us, now_us());  // no overflow into the past
    }
    ASSERT_EQ(vc.set_joint(v, 0, nullptr, 0.2), 0);
    sleep_us(100000);
    const int64_t before = now_us();
    ASSERT_EQ(vc.set_joint(v, 0, nullptr, -1.0), 0);  // keeps 0.2 s, restarted from now
    const VelocityCtrlState s = vc.snapshot();
    EXPECT_EQ(s.duration_us, 200000.0);
    EXPECT_GE(s.deadline_us, before + 200000);
}

TEST_F(VelocityTest, CommandsOfTheOtherSubModeAreIgnored)
{
    vc.set_space(0);
    const double c[6] = {10, 0, 0, 0, 0, 0};
    EXPECT_EQ(vc.set_cartesian(c, 0, nullptr, 0), -1);
    EXPECT_EQ(vc.snapshot().new_target, 0);
    // The sub-mode changes only while stopped.
    set_runing(RUN_READY);
    ASSERT_EQ(get_runing(), RUN_READY);
    vc.set_space(1);
    EXPECT_EQ(vc.snapshot().space, 0);
    set_runing(RUN_STOP_CHANGE);
    vc.set_space(1);
    EXPECT_EQ(vc.snapshot().space, 1);
    const double j[7] = {0.1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(vc.set_joint(j, 0, nullptr, 0), -1);
}

TEST_F(VelocityTest, SynchronisedJointsReachTheirSpeedsTogether)
{
    vc.set_space(0);
    const double v[7] = {0.2, -0.05, 0.1, 0, 0, 0, 0};
    ASSERT_EQ(vc.set_joint(v, 1, nullptr, 0), 0);
    int reached[3] = {-1, -1, -1};
    for (int k = 0; k < 100; ++k) {
        ASSERT_EQ(cycle(), 0);
        const VelocityCtrlState s = vc.snapshot();
        for (int i = 0; i < 3; ++i)
            if (reached[i] < 0 && std::fabs(s.joint_cur[i] - v[i]) < VelocityCtrl::kJointSnap)
                reached[i] = k;
        // A joint on its way is at the leading joint's fraction of its change.
        if (reached[2] < 0) {
            EXPECT_NEAR(s.joint_cur[2] / v[2], s.joint_cur[0] / v[0], 1e-9) << k;
        }
    }
    ASSERT_GE(reached[0], 0);
    EXPECT_NEAR(reached[1], reached[0], 1);
    EXPECT_NEAR(reached[2], reached[0], 1);
}

// The connection watch goes by the connection's generation: a slot reused by a
// later connection (even on the same socket) stops the motion.
TEST_F(VelocityTest, LosingTheCommandingConnectionStopsWithinOneCycle)
{
    vc.set_space(0);
    const double v[7] = {0.3, 0, 0, 0, 0, 0, 0};
    route_.generation = 4;
    rybus_t f = from_client(4);
    ASSERT_EQ(vc.set_joint(v, 0, &f, 0), 0);
    for (int k = 0; k < 20; ++k)
        ASSERT_EQ(cycle(), 0);
    route_.generation = 5;
    EXPECT_EQ(cycle(), -1);
    EXPECT_EQ(vc.snapshot().joint_cur[0], 0.0);
    // A command from the new connection moves again.
    f = from_client(5);
    ASSERT_EQ(vc.set_joint(v, 0, &f, 0), 0);
    EXPECT_EQ(cycle(), 0);
}

TEST_F(VelocityTest, CartesianRepeatDoesNotExtendItsDeadlineAndTheTcpMovesStraight)
{
    set_runing(RUN_STOP_CHANGE);
    vc.set_space(1);
    vc.reset();
    // The loop's previous target frame is no pose at all here: after a reset
    // the first step starts from the frame of the commanded joints.
    std::memset(frame_, 0, sizeof(frame_));
    double start[16];
    Robotics::forward_kinematics(cmd_, start);
    const double c[6] = {20, 0, 0, 0, 0, 0};  // mm/s along base x
    const int64_t t0 = now_us();
    ASSERT_EQ(vc.set_cartesian(c, 0, nullptr, 0.3), 0);
    const int64_t t1 = now_us();
    const int64_t deadline = vc.snapshot().deadline_us;
    int n = 0;
    const Run r = run_until_stopped(t0, [&] {
        if (++n % 25 == 0) {  // repeated: the first command's deadline stays
            EXPECT_EQ(vc.set_cartesian(c, 0, nullptr, 0.3), 0);
            EXPECT_EQ(vc.snapshot().deadline_us, deadline);
        }
    });
    expect_stopped_at_deadline(r, deadline, t0, t1, 300000);
    EXPECT_GT(frame_[3] - start[3], 1.0);
    EXPECT_NEAR(frame_[7], start[7], 1e-3);
    EXPECT_NEAR(frame_[11], start[11], 1e-3);
    EXPECT_EQ(get_err(), 0);
}

}  // namespace
