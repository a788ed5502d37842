// The motor loop's safety checks on their inputs: the order with its early
// exit, the check bit, non-finite inputs, the self-collision re-checks, the
// force/torque axis choice and failure records that a reader never sees torn.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "model/robotics_fixture.h"
#include "motor/motor_cycle.h"
#include "motor/motor_seams.h"
#include "motor/safety_check.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"

namespace {

constexpr const char* kArm = "dynconfig_KI840521010A01.yaml";  // type 6, 8405, HD 3

// Inputs of one safety check: a still arm at its zero pose, every value finite.
struct CheckInputs {
    double target[7], cmd[7], q[7], dq[7], ddq[7], tau[7], tau_m[7], tau_mb[7];
    int32_t temps[7];
    double frame[16], tcp[6], ft_raw[6], ft[6], ft_un[6];
    SafetyInputs in;
    int64_t deadline = 1000000000;

    CheckInputs() { reset(); }
    CheckInputs(const CheckInputs&) = delete;  // in points into this object
    void reset()
    {
        for (double* a : {target, cmd, q, dq, ddq, tau, tau_m, tau_mb})
            std::memset(a, 0, 7 * sizeof(double));
        for (double* a : {ft_raw, ft, ft_un})
            std::memset(a, 0, 6 * sizeof(double));
        for (int32_t& t : temps)
            t = 30;
        const double id[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        std::memcpy(frame, id, sizeof frame);
        const double pose[6] = {300, 0, 400, 0, 0, 0};
        std::memcpy(tcp, pose, sizeof tcp);
        in = SafetyInputs{};
        in.target = target, in.cmd = cmd, in.q_filter = q, in.dq_filter = dq, in.ddq_filter = ddq;
        in.tau_filter = tau, in.ctau_fri = tau_m, in.ctau_fri_buffered = tau_mb, in.temps = temps;
        in.fdb_frame = frame, in.tcp_pose = tcp, in.ft_raw = ft_raw, in.ft_data = ft, in.ft_unfiltered = ft_un;
    }
    // The inputs of the next cycle, one period later.
    const SafetyInputs& next(uint32_t flag, int mode)
    {
        deadline += 4000000;
        in.flag = flag;
        in.mode = mode;
        in.deadline_ns = deadline;
        return in;
    }
};

class SafetyCheckTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        build(kArm);
        set_err(0);
        set_simulation(0);
        set_fun_flag(RYFUN_ALIMIT, 1);
        FREQUENCY = 250.0;
        control_period = 0.004;
    }
    void TearDown() override
    {
        Rconfig::set_reduced_on(0);
        Rconfig::set_ft_collis_check(0);
        set_err(0);
        ModelTest::TearDown();
    }
    SafetyResult check(uint32_t flag = 1, int mode = MODE_POSITION) { return safety.safety_check(ci.next(flag, mode)); }
    // Sensor started, collision check on, thresholds in N and N·m.
    void ft_check_on(const double thr[6])
    {
        Rconfig::set_ft_collis_check(1);
        double t[6];
        std::memcpy(t, thr, sizeof t);
        ASSERT_EQ(Rconfig::set_ft_collis_threshold(t), ConfigResult::kOk);
        ci.in.ft_started = 1;
    }

    MotorSafety safety;
    CheckInputs ci;
};

// Each later check fails too; only the first in the order raises its error.
TEST_F(SafetyCheckTest, ChecksRunInOrderAndStopAtTheFirstFailure)
{
    struct Case {
        int first;     // first violated check: 0 FT, 1 hard limit, 2 limit, 3 speed, 4 TCP speed, 5 fence, 6 none
        int error;     // expected controller error
    } cases[] = {{0, ERR_FT_COLLISION}, {1, ERR_HARD_LIMIT}, {2, ERR_JOINT_LIMIT}, {3, ERR_JOINT_SPEED},
                 {4, ERR_LINEAR_SPEED}, {5, ERR_FENCE},      {6, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("first violated check " + std::to_string(c.first));
        safety.reset();
        set_err(0);
        ci.reset();
        const double thr[6] = {10, 10, 10, 1, 1, 1};
        if (c.first <= 0) {
            ft_check_on(thr);
            ci.ft_un[2] = 50;
        }
        // Joint 1 beyond +-4 pi, or beyond the reduced range only, or inside both.
        ci.target[0] = c.first <= 1 ? 13.0 : (c.first == 2 ? 1.5 : 0.5);
        double lo[6] = {-1, -6, -6, -6, -6, -6}, hi[6] = {1, 6, 6, 6, 6, 6};
        ASSERT_EQ(Rconfig::set_reduced_joint_range(lo, hi), ConfigResult::kOk);
        Rconfig::set_reduced_on(c.first <= 2 ? 1 : 0);
        // 0.1 rad in one period is 25 rad/s.
        ci.cmd[0] = c.first <= 3 ? ci.target[0] - 0.1 : ci.target[0];
        ci.in.sensed_tcp_speed = c.first <= 4 ? 1e4 : 0.0;
        ci.tcp[0] = c.first <= 5 ? 1e6 : 300.0;
        EXPECT_EQ(check(1, MODE_SERVOJ), c.error == 0 ? SafetyResult::kPass : SafetyResult::kFail);
        EXPECT_EQ(get_err(), c.error);
        Rconfig::set_reduced_on(0);
        Rconfig::set_ft_collis_check(0);
    }
    // The records of the failures that happened.
    const SafetyRecords r = safety.records();
    EXPECT_EQ(r.ft_axis, 0) << "reset empties the records";
    int32_t joint = 0;
    double speed = 0;
    safety.reset();
    set_err(0);
    ci.reset();
    ci.cmd[0] = -0.1;
    EXPECT_EQ(check(0), SafetyResult::kFail);
    safety.get_diag_pair(&joint, &speed);
    EXPECT_EQ(joint, 1);
    EXPECT_NEAR(speed, 25.0, 1e-9);
    ci.reset();
    set_err(0);
    ci.in.sensed_tcp_speed = 700.0;
    EXPECT_EQ(check(0, MODE_SERVOJ), SafetyResult::kFail);
    double limit = 0, sensed = 0;
    safety.get_speed_limit_info(&limit, &sensed);
    EXPECT_DOUBLE_EQ(limit, Rconfig::get_linear_spd_limit_factor() * trs_velo_max);
    EXPECT_DOUBLE_EQ(sensed, 700.0);
    ci.in.sensed_tcp_speed = 700.0;
    set_err(0);
    EXPECT_EQ(check(0, MODE_POSITION), SafetyResult::kPass) << "the TCP speed limit is joint streaming's only";
}

TEST_F(SafetyCheckTest, CheckBitZeroClearSkipsSelfCollisionAndJointLimitsOnly)
{
    ci.target[0] = ci.cmd[0] = 13.0;  // beyond the hard limit, not moving
    EXPECT_EQ(check(1), SafetyResult::kFail);
    EXPECT_EQ(get_err(), ERR_HARD_LIMIT);
    int32_t result = 0;
    double q[7];
    safety.get_hard_limit_info(&result, q);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(q[0], 13.0);
    set_err(0);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(check(0), SafetyResult::kPass);
    // Speed and fence still run.
    ci.cmd[0] = 12.9;
    EXPECT_EQ(check(0), SafetyResult::kFail);
    EXPECT_EQ(get_err(), ERR_JOINT_SPEED);
    set_err(0);
    ci.cmd[0] = 13.0;
    ci.tcp[2] = -1e6;
    EXPECT_EQ(check(0), SafetyResult::kFail);
    EXPECT_EQ(get_err(), ERR_FENCE);
}

// A value that is not a number fails the check that reads it; none reaches the drives.
TEST_F(SafetyCheckTest, EveryNonFiniteInputFailsItsCheck)
{
    const double nan = std::nan(""), inf = INFINITY;
    struct Case {
        const char* what;
        std::function<void(CheckInputs&)> set;  // makes the input non-finite
        uint32_t flag;
        int mode;
        int error;
    } cases[] = {
        {"target joint 1, limits on", [&](CheckInputs& c) { c.target[0] = nan; }, 1, 0, ERR_HARD_LIMIT},
        {"target joint 1, limits off", [&](CheckInputs& c) { c.target[0] = nan; }, 0, 0, ERR_JOINT_SPEED},
        {"target joint 4 infinite", [&](CheckInputs& c) { c.target[3] = inf; }, 0, 0, ERR_JOINT_SPEED},
        {"target joint 7 (not speed checked)", [&](CheckInputs& c) { c.target[6] = nan; }, 1, 0, ERR_JOINT_SPEED},
        {"sensed speed", [&](CheckInputs& c) { c.dq[1] = nan; }, 1, 0, ERR_COLLISION},
        {"sensed acceleration", [&](CheckInputs& c) { c.ddq[4] = nan; }, 1, 0, ERR_COLLISION},
        {"sensed torque", [&](CheckInputs& c) { c.tau[2] = inf; }, 1, 0, ERR_COLLISION},
        {"model torque", [&](CheckInputs& c) { c.tau_mb[0] = -inf; }, 1, 0, ERR_COLLISION},
        {"FT data in an application", [&](CheckInputs& c) { c.ft[2] = nan, c.in.app_state = 1; }, 1, 0,
         ERR_COLLISION},
        {"TCP pose", [&](CheckInputs& c) { c.tcp[1] = nan; }, 1, 0, ERR_FENCE},
        {"TCP speed in joint streaming", [&](CheckInputs& c) { c.in.sensed_tcp_speed = nan; }, 1, MODE_SERVOJ,
         ERR_LINEAR_SPEED},
        {"unfiltered FT value", [&](CheckInputs& c) { c.ft_un[4] = nan, c.in.ft_started = 1; }, 1, 0,
         ERR_FT_COLLISION},
    };
    const double thr[6] = {10, 10, 10, 1, 1, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        safety.reset();
        set_err(0);
        ci.reset();
        Rconfig::set_ft_collis_check(1);
        double t[6];
        std::memcpy(t, thr, sizeof t);
        EXPECT_EQ(Rconfig::set_ft_collis_threshold(t), ConfigResult::kOk);
        c.set(ci);
        EXPECT_EQ(check(c.flag, c.mode), SafetyResult::kFail);
        EXPECT_EQ(get_err(), c.error);
    }
    int32_t axis = 0;
    double th = 0, v = 0;
    safety.get_ft_collision_info(&axis, &th, &v);
    EXPECT_EQ(axis, 5);
    EXPECT_TRUE(std::isnan(v));
}

TEST_F(SafetyCheckTest, ForceTorqueCollisionReportsTheLargestRatio)
{
    const double thr[6] = {10, 10, 0, 1, 1, 1};  // Fz has no threshold
    ft_check_on(thr);
    ci.ft_un[0] = 25;    // 2.5
    ci.ft_un[2] = 500;   // no threshold: never reported
    ci.ft_un[5] = -3;    // 3.0
    testing::internal::CaptureStdout();
    EXPECT_EQ(check(), SafetyResult::kFail);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("src/motor/motor_proc  Error: FT tau collision at TOOL-Rz-\n"), std::string::npos) << out;
    EXPECT_NE(out.find("no_filterd_ext_data:"), std::string::npos);
    int32_t axis = 0;
    double th = 0, v = 0;
    safety.get_ft_collision_info(&axis, &th, &v);
    EXPECT_EQ(axis, 6);
    EXPECT_EQ(th, 1.0);
    EXPECT_EQ(v, -3.0);

    // Equal ratios: the first axis.
    set_err(0);
    ci.ft_un[1] = 25;
    ci.ft_un[5] = 0;
    EXPECT_EQ(check(), SafetyResult::kFail);
    safety.get_ft_collision_info(&axis, &th, &v);
    EXPECT_EQ(axis, 1);

    // Silent while the sensor is not started, in simulation and while an error is set.
    set_err(0);
    ci.in.ft_started = 0;
    EXPECT_EQ(check(), SafetyResult::kPass);
    ci.in.ft_started = 1;
    set_simulation(1);
    EXPECT_EQ(check(), SafetyResult::kPass);
    set_simulation(0);
    set_err(ERR_TRAJ_OVERFLOW);
    EXPECT_EQ(safety.ft_collision_check(ci.next(1, 0)), SafetyResult::kPass);
}

// The credit detector trips on a joint whose torque keeps deviating, and the
// record names that joint with its torques.
TEST_F(SafetyCheckTest, TorqueCollisionAfterCreditsAndItsRecord)
{
    ci.dq[1] = 0.5;         // moving, not the static branch
    ci.tau_mb[1] = 20.0;    // model
    ci.tau_m[1] = 21.0;
    ci.tau[1] = 80.0;       // sensed: 60 N·m more
    int calls = 0;
    testing::internal::CaptureStdout();
    while (check() == SafetyResult::kPass && calls < 200)
        ++calls;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(get_err(), ERR_COLLISION);
    EXPECT_GT(calls, 10) << "credits take time to collect";
    EXPECT_LT(calls, 100);
    EXPECT_NE(out.find("src/motor/motor_proc  Error: tau collision at J2, temperature: 30\n"), std::string::npos);
    EXPECT_NE(out.find("ctau_fri_buffered_(buffered theoretical torque): "), std::string::npos);
    int32_t joint = 0;
    double model = 0, sensed = 0;
    safety.get_tau_collision_info(&joint, &model, &sensed);
    EXPECT_EQ(joint, 2);
    EXPECT_EQ(model, 21.0);
    EXPECT_EQ(sensed, 80.0);
    EXPECT_DOUBLE_EQ(safety.peak_credit_fraction(), 1.0);
}

// A reader copies a record while the motor thread rewrites it: every copy is one whole record.
TEST_F(SafetyCheckTest, RecordsAreNeverReadTorn)
{
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        double q[7];
        for (int k = 1; !stop.load(); ++k) {
            for (double& v : q)
                v = k;
            safety.record_angle_limit(k, q);
        }
    });
    int torn = 0;
    for (int i = 0; i < 200000; ++i) {
        int32_t result = 0;
        double q[7];
        safety.get_angle_limit_info(&result, q);
        for (double v : q)
            torn += result != 0 && v != result;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0);
}

// Self-collision forced inside a joint box of the stand-in library, with the
// library's geometric distance to tell moving away from moving closer.
class SelfCollisionTest : public SafetyCheckTest {
protected:
    void SetUp() override
    {
        setenv("KELO_COLLISION_FORCE", "0.5:1.0", 1);
        SafetyCheckTest::SetUp();
        unsetenv("KELO_COLLISION_FORCE");
        Rconfig::set_self_collis_check(1);
    }
    // Geometric distance of a pose with joint 3 at q3 inside the box.
    double dist_at(double q3)
    {
        double q[7] = {0.7, 0.3, q3, 0.0, 0.8, 0.0, 0};
        double d = -1;
        EXPECT_NE(collision_check(q, &d, self_collis_dist), 0);
        return d;
    }
    void pose(double q3)
    {
        const double q[7] = {0.7, 0.3, q3, 0.0, 0.8, 0.0, 0};
        std::memcpy(ci.target, q, sizeof q);
        std::memcpy(ci.cmd, q, sizeof q);
    }
};

TEST_F(SelfCollisionTest, HitThenReChecksMovingAwayPassesMovingCloserFails)
{
    // Two poses inside the box: the links closest together and farthest apart.
    double near_q3 = 0, far_q3 = 0, near_d = INFINITY, far_d = -INFINITY;
    for (double q3 = -2.5; q3 <= 0.5; q3 += 0.1) {
        const double d = dist_at(q3);
        if (d > 0.0 && d < near_d)
            near_d = d, near_q3 = q3;
        if (d > far_d)
            far_d = d, far_q3 = q3;
    }
    ASSERT_LT(near_d, far_d - 10 * kSelfCollisMargin);

    pose(near_q3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(check(), SafetyResult::kPass);
    EXPECT_EQ(check(), SafetyResult::kPass);
    EXPECT_EQ(check(), SafetyResult::kFail) << "every third call checks";
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(get_err(), ERR_SELF_COLLISION);
    EXPECT_NE(out.find("src/motor/motor_proc  Error: angle collision, code=1, real_dist = "), std::string::npos)
        << out;
    set_err(0);

    // Moving away: the pending hit is re-checked on every third self-collision check.
    pose(far_q3);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(check(), SafetyResult::kPass) << i;
    // Moving closer by more than the margin.
    pose(near_q3);
    testing::internal::CaptureStdout();
    int failed_at = -1;
    for (int i = 0; i < 9 && failed_at < 0; ++i)
        if (check() != SafetyResult::kPass)
            failed_at = i;
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failed_at, 8) << "the next re-check: the ninth call";
    EXPECT_EQ(get_err(), ERR_SELF_COLLISION);
    EXPECT_NE(out.find("src/motor/motor_proc  Error: angle collision Further! dist: "), std::string::npos) << out;
    set_err(0);

    // Out of the box: the hit is over, and the check bit clear skips it altogether.
    std::memcpy(ci.target, ci.cmd, sizeof ci.target);
    ci.target[0] = ci.cmd[0] = 0.2;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(check(), SafetyResult::kPass);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("COLLISION back in normal: "), std::string::npos);
    pose(near_q3);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(check(0), SafetyResult::kPass);
    EXPECT_EQ(get_err(), 0);
}

}  // namespace

// The safety checks' own interface fails closed: no target passes an absent
// check and no joint counts as in range. (A drive register write without a
// joint bus fails in the command side's drive operations.)
TEST(UnboundSafetySeams, ChecksRefuse)
{
    MotorCycle c{};
    const double q[7] = {};
    SafetyChecks absent;
    EXPECT_EQ(absent.check(c, 1, q, q, 0, 0), SafetyResult::kFail);
    EXPECT_NE(absent.limit_check_angle(q, 0, 0), 0);
}
