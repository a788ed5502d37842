// Collision rebound through the task process's hook: the arm backs away by
// the configured distance in the direction it was given, then the collision
// error is raised, the run state is 4 and the flags are clear again.
#include <gtest/gtest.h>

#include <thread>

#include "task/chain_fixture.h"
#include "task/task_rebound.h"

namespace {

using chain::Chain;

const double kStart[7] = {0.3, 0.2, 0.1, 0.1, 0.2, 0.3, 0};

class Rebound : public ::testing::Test {
protected:
    ReboundSequence rebound_;

    // The motor loop publishes the drives' read-back with the commanded joints,
    // from reads that all answered.
    static void publish_readback() {
        double q[7];
        get_joint_pos(q);
        set_joint_pos_fdb(q);
        for (int i = 0; i < kFreshJointReads; ++i) note_joint_fdb_result(0);
    }

    static bool wait_rebound_done(int64_t timeout_us) {
        return test_support::wait_until([] { return get_collision_reb() == 0; }, timeout_us, 2000);
    }
};

TEST_F(Rebound, TorqueCollisionOnJoint2BacksTheJointAwayThenRaises31) {
    for (int dir : {-1, 1}) {
        SCOPED_TRACE(dir);
        Chain c(kStart, true, nullptr, &rebound_);
        publish_readback();
        Rconfig::set_collis_sens(3);
        const int32_t id = rebound_next_id();
        c.task().trigger_collision_rebound(1, dir, 0);
        EXPECT_EQ(get_collision_reb(), 1);
        // Detection is off while the arm backs away.
        test_support::wait_until([&] { return !c.steps().empty(); }, 5000000, 500);
        EXPECT_EQ(Rconfig::get_collis_sens(), 0);
        ASSERT_TRUE(wait_rebound_done(10000000));
        EXPECT_EQ(Rconfig::get_collis_sens(), 3);
        EXPECT_EQ(get_err(), ERR_COLLISION);
        EXPECT_EQ(get_runing(), RUN_STOPPED);
        const auto steps = c.steps();
        ASSERT_FALSE(steps.empty());
        EXPECT_NEAR(steps.back().angle[1], kStart[1] + dir * kReboundJointRad, 1e-9);
        for (int j : {0, 2, 3, 4, 5}) EXPECT_NEAR(steps.back().angle[j], kStart[j], 1e-9) << j;
        // Moved monotonically away: every step goes in the given direction or rests.
        for (size_t i = 1; i < steps.size(); ++i) EXPECT_GE(dir * (steps[i].angle[1] - steps[i - 1].angle[1]), -1e-12);
        // The rebound motion's finish ended the wait (its id was used and the counter moved on), no frame was sent.
        EXPECT_EQ(rebound_next_id(), id + 1);
        EXPECT_EQ(c.task().rebound_finished_id(), 0);
        set_err(0);
        set_runing(RUN_READY);
    }
}

// An arm that does not answer is not moved: with a drive or bus error, with
// another error than the collision's own, or with a read-back that is not
// fresh, nothing is planned, no error is cleared, and the collision still
// ends in run state 4. A read-back far off the commanded joints is never
// taken as the start.
TEST_F(Rebound, NoMotionOnABusErrorAnotherErrorOrAStaleReadBack) {
    struct Case {
        const char* what;
        int err;         // error present when the rebound starts
        bool fresh;      // the joints were read back fresh
        int err_after;   // error when it ended
    } cases[] = {
        {"bus error of drive 3", 13, true, 13},
        {"an emergency stop", 1, true, 1},
        {"an error of the sensor", ERR_FT_READ, true, ERR_COLLISION},  // replaced by the state's rule, not cleared
        {"stale read-back", 0, false, ERR_COLLISION},
        {"stale read-back after the collision", ERR_COLLISION, false, ERR_COLLISION},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Chain c(kStart, true, nullptr, &rebound_);
        publish_readback();
        const double garbage[7] = {0.3, 0.2, 0.1, -22.6, 0.2, 0.3, 0};
        set_joint_pos_fdb(garbage);
        if (!k.fresh) note_joint_fdb_result(3);
        if (k.err != 0) set_err(k.err);
        c.task().trigger_collision_rebound(1, 1, 0);
        ASSERT_TRUE(wait_rebound_done(10000000));
        EXPECT_TRUE(c.steps().empty());
        EXPECT_EQ(get_err(), k.err_after);
        EXPECT_EQ(get_runing(), RUN_STOPPED);
        double q[7];
        get_joint_pos(q);
        EXPECT_NEAR(q[3], kStart[3], 1e-12) << "the read-back became the joint position";
        set_err(0);
    }
}

TEST_F(Rebound, ForceTorqueCollisionWithDistanceZeroOnlyStopsAndRaises54) {
    Chain c(kStart, true, nullptr, &rebound_);
    publish_readback();
    double dist[6] = {10, 10, 0, 0.01745329, 0.01745329, 0.01745329};
    EXPECT_EQ(Rconfig::set_ft_collis_reb_distance(dist), ConfigResult::kOk);
    c.task().trigger_collision_rebound(2, -1, 1);  // along z: distance 0
    ASSERT_TRUE(wait_rebound_done(10000000));
    EXPECT_TRUE(c.steps().empty());
    EXPECT_EQ(get_err(), ERR_FT_COLLISION);
    EXPECT_EQ(get_runing(), RUN_STOPPED);
    set_err(0);
}

TEST_F(Rebound, ForceTorqueCollisionBacksAlongTheToolAxis) {
    Chain c(kStart, true, nullptr, &rebound_);
    publish_readback();
    double dist[6] = {10, 10, 10, 0.01745329, 0.01745329, 0.01745329};
    EXPECT_EQ(Rconfig::set_ft_collis_reb_distance(dist), ConfigResult::kOk);
    double T0[16];
    chain::gantry_fk(kStart, T0);
    c.task().trigger_collision_rebound(2, -1, 1);
    ASSERT_TRUE(wait_rebound_done(10000000));
    EXPECT_EQ(get_err(), ERR_FT_COLLISION);
    const auto steps = c.steps();
    ASSERT_FALSE(steps.empty());
    // 10 mm back along the tool's own z axis (third column of the start frame).
    double T1[16];
    chain::gantry_fk(steps.back().angle, T1);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(T1[4 * i + 3] - T0[4 * i + 3], -10.0 * T0[4 * i + 2], 1e-6) << i;
    set_err(0);
}

// Records what the task thread was handed, and checks that it belongs together.
struct PairedRequests final : ReboundMotion {
    std::atomic<int> runs{0};
    std::atomic<int> torn{0};
    void run(TaskProc&, int kind, int index, int dir) override {
        runs.fetch_add(1);
        // The trigger below pairs kind 1 and direction +1 with odd axes.
        if (kind != index % 2 || dir != (index % 2 != 0 ? 1 : -1)) torn.fetch_add(1);
    }
};

TEST(ReboundRequest, TaskThreadNeverSeesAHalfWrittenRequest) {
    PairedRequests rec;
    Chain c(kStart, true, nullptr, &rec);
    std::thread motor([&] {
        for (int i = 0; i < 200000; ++i) {
            const int index = i % 6;
            c.task().trigger_collision_rebound(index, index % 2 != 0 ? 1 : -1, index % 2);
        }
    });
    motor.join();
    test_support::wait_until([] { return get_collision_reb() == 0; }, 2000000, 1000);
    EXPECT_GT(rec.runs.load(), 0);
    EXPECT_EQ(rec.torn.load(), 0);
}

TEST(ReboundId, WrapsFrom65535To60000AfterAllIds) {
    int32_t id = kReboundIdFirst;
    int used = 1;
    while ((id = rebound_id_after(id)) != kReboundIdFirst) ++used;
    EXPECT_EQ(used, 5536);
    EXPECT_EQ(rebound_id_after(65534), 65535);
    EXPECT_EQ(rebound_id_after(65535), 60000);
}

}  // namespace
