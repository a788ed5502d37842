// The force/torque unit of the motor loop: the impedance and force-control
// laws closed over a Cartesian stand-in arm, the parameter blocks, and the
// sensor read against the simulated sensor.
#include "motor/ft_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "joint_bus_fixture.h"
#include "maths/pose_geometry.h"
#include "ry_config/ry_config.h"
#include "ry_state/ft_sensor.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"

namespace {

// An arm whose joints are the TCP pose itself: x, y, z (mm) and the rotation
// vector, so the laws' corrections can be read straight off the targets.
struct CartesianArm final : RobotModel {
    bool fail_ik = false;
    int forward_kinematics(const double q[7], double T[16]) override
    {
        rotvec_pose_to_frame(q, T);
        return 0;
    }
    int inverse_kinematics(const double T[16], const double*, double q[7], uint8_t, IkSolutionList*,
                           uint8_t) override
    {
        if (fail_ik)
            return -1;
        frame_to_pos_rotvec(T, q);
        q[6] = 0.0;
        return 0;
    }
};

constexpr double kRate = 200.0;  // Hz while the sensor samples
constexpr double kDt = 1.0 / kRate;

class FtLawTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const double joints[7] = {};
        state_init(joints, 0, 0);
        set_err(0);
        saved_freq_ = FREQUENCY;
        FREQUENCY = kRate;
        std::memset(&c_, 0, sizeof(c_));
        const double thd[6] = {0.1, 0.1, 0.1, 0.01, 0.01, 0.01};
        EXPECT_EQ(Rconfig::set_imp_ctrl_threshold(thd), ConfigResult::kOk);
        fc_.clear_imp_acc(c_);
        fc_.clear_force_state(c_);
    }
    void TearDown() override
    {
        FREQUENCY = saved_freq_;
        set_err(0);
    }
    // One cycle at sensed pose `x` (previous target) with the commanded pose
    // `cmd` and the sensed speed from the last two sensed poses.
    void cycle_state(const double sensed[6], const double prev_sensed[6], const double cmd[6], const double ft[6])
    {
        rotvec_pose_to_frame(sensed, c_.fdb_frame);
        rotvec_pose_to_frame(cmd, c_.new_cmd_frame);
        for (int k = 0; k < 6; ++k) {
            c_.q_filter[k] = sensed[k];
            c_.cmd_joints[k] = sensed[k];
        }
        for (int k = 0; k < 6; ++k) {
            c_.fdb_twist[k] = (sensed[k] - prev_sensed[k]) * kRate;
            c_.cmd_twist[k] = 0.0;
        }
        std::memcpy(c_.ft_data, ft, 6 * sizeof(double));
    }

    CartesianArm arm_;
    SeamBinding<RobotModel> model_{&arm_};
    ForceControl fc_;
    MotorCycle c_;
    double saved_freq_ = 250.0;
};

TEST_F(FtLawTest, ImpedanceFollowsAPushAndComesBackAsTheMassSpringDamperSays)
{
    const double M = 1.0, K = 1000.0;  // kg, N/m: critically damped at 31.6 rad/s
    const uint8_t sw[6] = {1, 0, 0, 0, 0, 0};
    const double mass[6] = {M, 1, 1, 0.01, 0.01, 0.01}, stiff[6] = {K, 0, 0, 0, 0, 0}, damp[6] = {};
    fc_.set_imp_config(0, sw, mass, stiff, damp);

    const double cmd[6] = {300, 0, 200, 0, 0, 0};
    double x[6], prev[6];
    std::memcpy(x, cmd, sizeof(x));
    std::memcpy(prev, cmd, sizeof(prev));
    // Reference: semi-implicit Euler of M x'' + 2 sqrt(M K) x' + K x = F, in metres.
    double rx = 0.0, rv = 0.0;
    const double D = 2.0 * std::sqrt(M * K);
    const int push = 400, total = 1000;  // 2 s of 10 N, then 3 s without
    double peak = 0.0;
    for (int n = 0; n < total; ++n) {
        const double F = n < push ? 10.0 : 0.0;
        const double ft[6] = {F, 0, 0, 0, 0, 0};
        cycle_state(x, prev, cmd, ft);
        double target[7] = {x[0], x[1], x[2], x[3], x[4], x[5], 0.0};
        ASSERT_EQ(fc_.impedance_step(c_, target), FtStepResult::kOk);

        const double Feff = F > 0.1 ? F - 0.1 : 0.0;  // the configured dead band of 0.1 N
        const double a = (Feff - D * rv - K * rx) / M;
        rv += a * kDt;
        rx += rv * kDt;
        ASSERT_NEAR(target[0] - cmd[0], rx * 1000.0, 1e-6) << "cycle " << n;
        EXPECT_NEAR(target[1], cmd[1], 1e-9);
        EXPECT_NEAR(target[2], cmd[2], 1e-9);
        peak = std::fmax(peak, target[0] - cmd[0]);
        std::memcpy(prev, x, sizeof(prev));
        std::memcpy(x, target, 6 * sizeof(double));  // the arm follows its target
    }
    EXPECT_NEAR(peak, 9.9, 0.05);               // F / K, mm, without overshoot (critical damping)
    EXPECT_NEAR(x[0] - cmd[0], 0.0, 0.01);      // back once the push ended
}

TEST_F(FtLawTest, ImpedanceIgnoresTheConfiguredDamping)
{
    const uint8_t sw[6] = {1, 1, 1, 0, 0, 0};
    const double mass[6] = {0.5, 0.5, 0.5, 0.01, 0.01, 0.01}, stiff[6] = {500, 500, 500, 5, 5, 5};
    const double cmd[6] = {100, 50, 20, 0, 0, 0}, sensed[6] = {101, 49, 20.5, 0, 0, 0}, prev[6] = {100.5, 49.5, 20, 0, 0, 0};
    const double ft[6] = {3, -2, 1, 0, 0, 0};
    double out[2][7];
    const double damping[2] = {0.0, 1e4};
    for (int k = 0; k < 2; ++k) {
        const double damp[6] = {damping[k], damping[k], damping[k], damping[k], damping[k], damping[k]};
        fc_.set_imp_config(0, sw, mass, stiff, damp);
        fc_.clear_imp_acc(c_);
        cycle_state(sensed, prev, cmd, ft);
        std::memcpy(out[k], sensed, sizeof(sensed));
        out[k][6] = 0.0;
        ASSERT_EQ(fc_.impedance_step(c_, out[k]), FtStepResult::kOk);
    }
    for (int j = 0; j < 6; ++j)
        EXPECT_DOUBLE_EQ(out[0][j], out[1][j]) << j;
    double back[6];
    uint8_t frame, sws[6];
    fc_.get_imp_config(&frame, sws, nullptr, nullptr, back);
    EXPECT_EQ(back[0], 1e4);  // read back as stored
}

TEST_F(FtLawTest, ImpedanceWithADegenerateFrameEndsTheApplicationInsteadOfNaNTargets)
{
    ASSERT_EQ(ft_ssr_set_enable(1), 0);
    ry_state_block().app_state.store(kFtAppImpedance);
    const uint8_t sw[6] = {1, 1, 1, 1, 1, 1};
    const double mass[6] = {1, 1, 1, 0.01, 0.01, 0.01}, stiff[6] = {100, 100, 100, 1, 1, 1}, damp[6] = {};
    fc_.set_imp_config(0, sw, mass, stiff, damp);
    const double pose[6] = {10, 0, 0, 0, 0, 0}, ft[6] = {5, 0, 0, 0, 0, 0};
    cycle_state(pose, pose, pose, ft);
    std::memset(c_.new_cmd_frame, 0, sizeof(c_.new_cmd_frame));  // the zero frame of a failed forward kinematics
    double target[7] = {1, 2, 3, 0, 0, 0, 0};
    EXPECT_EQ(fc_.impedance_step(c_, target), FtStepResult::kFailed);
    EXPECT_EQ(target[0], 1);
    EXPECT_EQ(get_err(), ERR_FT_APP);
    EXPECT_EQ(get_app_state(), 0);
    ft_ssr_set_enable(0);
}

TEST_F(FtLawTest, ForceControlPressesAgainstAWallToTheTargetForce)
{
    const double kp = 0.01, kw = 10.0, t = 20.0;  // mm/N per cycle, N/mm, N
    const uint8_t sw[6] = {1, 0, 0, 0, 0, 0};
    const double targets[6] = {t, 0, 0, 0, 0, 0}, zeros[6] = {};
    const double kps[6] = {kp, 0, 0, 0, 0, 0};
    double vel[6] = {100, 100, 100, 1, 1, 1};
    fc_.set_force_ctrl_pid(kps, zeros, zeros, vel);
    fc_.set_force_ctrl_config(0, sw, targets, zeros);

    const double wall = 400.0;  // mm, the tool starts touching it
    const double cmd[6] = {wall, 0, 100, 0, 0, 0};
    double x[6];
    std::memcpy(x, cmd, sizeof(x));
    const double dead = 0.002 * t;  // target above 5 N
    for (int n = 1; n <= 200; ++n) {
        const double F = x[0] > wall ? -kw * (x[0] - wall) : 0.0;  // the wall pushes back
        const double ft[6] = {F, 0, 0, 0, 0, 0};
        cycle_state(x, x, cmd, ft);
        double target[7] = {x[0], x[1], x[2], x[3], x[4], x[5], 0.0};
        ASSERT_EQ(fc_.force_ctrl_step(c_, target), FtStepResult::kOk);
        // Reference: a first-order loop, depth_n = t / kw (1 - (1 - kp kw)^n), until the error is in the dead band.
        const double ref = t / kw * (1.0 - std::pow(1.0 - kp * kw, n));
        if (std::fabs(t - kw * ref) > dead)
        {
            ASSERT_NEAR(target[0] - wall, ref, 1e-9) << n;
        }
        std::memcpy(x, target, 6 * sizeof(double));
    }
    const double F = -kw * (x[0] - wall);
    EXPECT_LE(std::fabs(t + F), dead + 1e-9);
    EXPECT_NEAR(x[2], cmd[2], 1e-9);
}

TEST_F(FtLawTest, ForceControlDeadBandsAndTheFirstCycleFromTheSensedPose)
{
    const double zeros[6] = {};
    const double kps[6] = {0.01, 0.01, 0.01, 0.01, 0.01, 0.01};
    double vel[6] = {100, 100, 100, 1, 1, 1};
    fc_.set_force_ctrl_pid(kps, zeros, zeros, vel);
    const struct {
        double target;
        double error;  // target + F
        bool moves;
    } cases[] = {
        {3.0, 0.24, false}, {3.0, 0.26, true},     // floor 0.25 N below 5 N
        {10.0, 0.019, false}, {10.0, 0.021, true}, // 0.002 x 10 N above 5 N
    };
    for (const auto& k : cases) {
        fc_.clear_force_state(c_);
        const uint8_t sw[6] = {1, 0, 0, 0, 0, 0};
        const double targets[6] = {k.target, 0, 0, 0, 0, 0};
        fc_.set_force_ctrl_config(0, sw, targets, zeros);
        const double pose[6] = {50, 0, 0, 0, 0, 0};
        const double ft[6] = {k.error - k.target, 0, 0, 0, 0, 0};
        cycle_state(pose, pose, pose, ft);
        double target[7] = {};
        ASSERT_EQ(fc_.force_ctrl_step(c_, target), FtStepResult::kOk);
        EXPECT_EQ(target[0] != 50.0, k.moves) << k.target << " " << k.error;
    }

    // Every switch off: the commanded pose, but the first cycle after a reset takes x, y, z from the sensed pose.
    const uint8_t off[6] = {};
    fc_.set_force_ctrl_config(0, off, zeros, zeros);
    fc_.clear_force_state(c_);
    const double sensed[6] = {10, 20, 30, 0, 0, 0}, cmd[6] = {11, 21, 31, 0, 0, 0.1};
    const double ft[6] = {50, 50, 50, 1, 1, 1};
    double target[7] = {};
    cycle_state(sensed, sensed, cmd, ft);
    ASSERT_EQ(fc_.force_ctrl_step(c_, target), FtStepResult::kOk);
    for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(target[a], sensed[a], 1e-9);
    EXPECT_NEAR(target[5], 0.1, 1e-9);
    ASSERT_EQ(fc_.force_ctrl_step(c_, target), FtStepResult::kOk);
    for (int a = 0; a < 6; ++a)
        EXPECT_NEAR(target[a], cmd[a], 1e-9);
}

TEST_F(FtLawTest, ParameterBlocksCapAndClamp)
{
    const double zeros[6] = {};
    double vel[6] = {300, 100, 250, 2.0, 1.0, 1.6};
    ASSERT_EQ(fc_.set_force_ctrl_pid(zeros, zeros, zeros, vel), 0);
    EXPECT_EQ(vel[0], 250.0);
    EXPECT_EQ(vel[1], 100.0);
    EXPECT_DOUBLE_EQ(vel[3], M_PI / 2);
    EXPECT_DOUBLE_EQ(vel[5], M_PI / 2);
    const uint8_t sw[6] = {1, 1, 1, 1, 1, 1};
    const double targets[6] = {1e-7, -1000, 50, 0, 0, 100};
    ASSERT_EQ(fc_.set_force_ctrl_config(1, sw, targets, zeros), 0);
    uint8_t frame, sws[6];
    double t[6], further[6], limit[6];
    fc_.get_force_ctrl_config(&frame, sws, t, further, nullptr, nullptr, nullptr, limit);
    EXPECT_EQ(frame, 1);
    EXPECT_EQ(t[0], 0.0);
    EXPECT_EQ(t[1], -ft_limit[1]);
    EXPECT_EQ(t[2], 50.0);
    EXPECT_EQ(t[5], ft_limit[5]);
    EXPECT_DOUBLE_EQ(limit[0], 250.0 / 200.0);
}

TEST_F(FtLawTest, LoadingTheSettingsTakesTheLoadCentreFromMillimetresToMetres)
{
    const double zero[6] = {1, 2, 3, 0.1, 0.2, 0.3}, com_mm[3] = {10, -20, 50};
    ASSERT_EQ(Rconfig::set_ft_sen_load(zero, 2.0, com_mm), ConfigResult::kOk);
    fc_.load_config();
    double z[6], load[4];
    ft_ssr_get_load_offset(z, load);
    EXPECT_EQ(load[0], 2.0);
    EXPECT_DOUBLE_EQ(load[1], 0.010);
    EXPECT_DOUBLE_EQ(load[2], -0.020);
    EXPECT_DOUBLE_EQ(load[3], 0.050);
    EXPECT_EQ(z[2], 3.0);
    const double none[6] = {}, origin[3] = {};
    EXPECT_EQ(Rconfig::set_ft_sen_load(none, 0.0, origin), ConfigResult::kOk);
    ft_ssr_set_load_offset(none, origin, 0.0);
}

TEST_F(FtLawTest, InverseKinematicsFailureRaises21AndKeepsTheTarget)
{
    arm_.fail_ik = true;
    const uint8_t sw[6] = {1, 0, 0, 0, 0, 0};
    const double zeros[6] = {}, targets[6] = {10, 0, 0, 0, 0, 0};
    fc_.set_force_ctrl_config(0, sw, targets, zeros);
    const double pose[6] = {0, 0, 0, 0, 0, 0};
    cycle_state(pose, pose, pose, zeros);
    double target[7] = {7, 7, 7, 7, 7, 7, 7};
    EXPECT_EQ(fc_.force_ctrl_step(c_, target), FtStepResult::kFailed);
    EXPECT_EQ(target[0], 7);
    EXPECT_EQ(get_err(), ERR_IK);
}

// ---------------------------------------------------------------- sensor reads

class FtRead : public bustest::JointBusTest {
protected:
    void SetUp() override
    {
        JointBusTest::SetUp();
        ft_sensor().init();
        ASSERT_EQ(ft_ssr_set_enable(1), 0);
        std::memset(&c_, 0, sizeof(c_));
        c_.ft_sen_id = 8;
    }
    void TearDown() override
    {
        ft_sensor().init();
        JointBusTest::TearDown();
    }
    ForceControl fc_;
    MotorCycle c_;
};

TEST_F(FtRead, RawValuesArriveWithTheirHalvesSwapped)
{
    ASSERT_EQ(sim.cmd("set motor 8 0x12 0x0000"), "");
    ASSERT_EQ(sim.cmd("set motor 8 0x13 0x3F80"), "");
    ASSERT_EQ(fc_.read_sensor(c_), FtStepResult::kOk);
    double raw[6];
    get_ft_raw_data(raw);
    EXPECT_EQ(raw[0], 1.0);
    EXPECT_EQ(c_.ft_raw[0], 1.0);
}

TEST_F(FtRead, TwoFailedReadsInARowStopTheStreamOneBetweenSuccessesDoesNot)
{
    ASSERT_EQ(sim.cmd("ft 1 2 3 0 0 0"), "");
    ASSERT_EQ(fc_.read_sensor(c_), FtStepResult::kOk);
    ASSERT_EQ(sim.cmd("fault motor 8 0x0010 error 3 0"), "");
    EXPECT_NE(fc_.read_sensor(c_), FtStepResult::kOk);
    EXPECT_EQ(fc_.read_failures(), 1);
    ASSERT_EQ(sim.cmd("clear motor 8"), "");
    ASSERT_EQ(fc_.read_sensor(c_), FtStepResult::kOk);
    EXPECT_EQ(fc_.read_failures(), 0);
    ASSERT_EQ(sim.cmd("fault motor 8 0x0010 error 3 0"), "");
    EXPECT_NE(fc_.read_sensor(c_), FtStepResult::kOk);
    ASSERT_EQ(sim.cmd("clear motor 8"), "");
    EXPECT_EQ(ft_ssr_is_started(), 1);
    EXPECT_EQ(get_err(), 0);  // neither error 50 nor a drive error of the sensor's id

    // A non-finite value is a failed read too, and never reaches the filter.
    double before[6];
    ft_sensor().get_data(before);
    ASSERT_EQ(sim.cmd("set motor 8 0x13 0x7FC0"), "");  // Fx NaN
    EXPECT_NE(fc_.read_sensor(c_), FtStepResult::kOk);
    EXPECT_EQ(ft_ssr_is_started(), 0);
    EXPECT_EQ(get_err(), ERR_FT_READ);
    double after[6];
    ft_sensor().get_data(after);
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(std::isfinite(after[i]));
    EXPECT_EQ(fc_.read_sensor(c_), FtStepResult::kFailed);  // stream stopped: nothing read
}

// The emergency stop cuts the sensor's supply: the stream ends, and
// the first read after a client starts the stream again zeroes the sensor
// before that sample is used; a later start does not zero again.
TEST_F(FtRead, AfterTheSupplyWasCutTheNextStartZeroesFirst)
{
    ASSERT_EQ(sim.cmd("ft 5 0 0 0 0 0"), "");
    fc_.ssr_set_enable(0);
    EXPECT_EQ(ft_ssr_is_started(), 0);
    EXPECT_EQ(fc_.read_sensor(c_), FtStepResult::kFailed);  // stopped: nothing read, the zeroing still waits
    EXPECT_TRUE(fc_.rezero_pending());

    ASSERT_EQ(ft_ssr_set_enable(1), 0);
    ASSERT_EQ(fc_.read_sensor(c_), FtStepResult::kOk);
    EXPECT_FALSE(fc_.rezero_pending());
    EXPECT_EQ(ft_ssr_is_zeroing(), 1);
    for (int i = 0; i < 20 && ft_ssr_is_zeroing() != 0; ++i)
        ASSERT_EQ(fc_.read_sensor(c_), FtStepResult::kOk);
    EXPECT_EQ(ft_ssr_is_zeroing(), 0);
    double zero[6];
    ft_sensor().get_zero(zero);
    EXPECT_FLOAT_EQ(zero[0], 5.0);  // the powered-up sensor's own offset

    ASSERT_EQ(ft_ssr_set_enable(0), 0);  // a client's stop is no power cut
    ASSERT_EQ(ft_ssr_set_enable(1), 0);
    ASSERT_EQ(fc_.read_sensor(c_), FtStepResult::kOk);
    EXPECT_EQ(ft_ssr_is_zeroing(), 0);
}

TEST_F(FtRead, SensorIdBelowEightStopsTheStream)
{
    c_.ft_sen_id = 7;
    EXPECT_EQ(fc_.read_sensor(c_), FtStepResult::kFailed);
    EXPECT_EQ(ft_ssr_is_started(), 0);
}

}  // namespace
