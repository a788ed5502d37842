// Wrench estimate from a joint-torque residual and its inverse.
#include <gtest/gtest.h>

#include <cmath>

#include "dyn_chain_fixture.h"
#include "model/robotics_dynamics.h"
#include "model/tcp_wrench.h"
#include "robotics_fixture.h"
#include "ry_config/ry_config.h"

TEST(TcpWrench, RoundTripOnSixAxisArm)
{
    const double q[7] = {0.3, -0.5, 1.1, 0.4, 0.9, -0.2, 0};
    double J[36];
    dynfix::type6_jacobian(q, J);
    const double cases[][6] = {{0, 0, 10, 0, 0, 0}, {5, -3, 8, 0.5, -0.2, 1.0}};
    for (const auto& w : cases) {
        double tau[6], back[6], zero[6] = {};
        ASSERT_EQ(wrench_to_torques(6, J, w, tau), WrenchResult::kOk);
        ASSERT_EQ(wrench_from_torque_residual(6, J, tau, zero, back), WrenchResult::kOk);
        for (int r = 0; r < 6; ++r) EXPECT_NEAR(back[r], w[r], 1e-9);
    }
    // A pure force along z: torques are the moment arms in metres times 10 N.
    double tau[6];
    const double fz[6] = {0, 0, 10, 0, 0, 0};
    EXPECT_EQ(wrench_to_torques(6, J, fz, tau), WrenchResult::kOk);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(tau[i], J[2 * 6 + i] * 0.001 * 10.0, 1e-12);
}

TEST(TcpWrench, RedundantAndShortArmsSolveInLeastSquares)
{
    // Seven columns: the residual of a wrench is matched exactly.
    double J7[42];
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 7; ++c) J7[r * 7 + c] = std::sin(1.0 + r * r * 7 + c * c * 3 + r * c) * (r < 3 ? 300.0 : 1.0);
    const double w[6] = {1, 2, 3, 0.1, 0.2, 0.3};
    double tau[7], back[6], zero[7] = {};
    ASSERT_EQ(wrench_to_torques(7, J7, w, tau), WrenchResult::kOk);
    ASSERT_EQ(wrench_from_torque_residual(7, J7, tau, zero, back), WrenchResult::kOk);
    for (int r = 0; r < 6; ++r) EXPECT_NEAR(back[r], w[r], 1e-9);
    // Five columns: under-determined, the solution reproduces the torques.
    double J5[30];
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 5; ++c) J5[r * 5 + c] = std::cos(0.5 + r * r * 5 + c * c * 2 + r * c) * (r < 3 ? 300.0 : 1.0);
    const double t5[5] = {1.0, -2.0, 0.5, 0.3, -0.1};
    double w5[6], again[5];
    ASSERT_EQ(wrench_from_torque_residual(5, J5, t5, zero, w5), WrenchResult::kOk);
    EXPECT_EQ(wrench_to_torques(5, J5, w5, again), WrenchResult::kOk);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(again[i], t5[i], 1e-9);
    // Bad sizes and inputs leave the output alone.
    double keep[6] = {7, 7, 7, 7, 7, 7};
    EXPECT_EQ(wrench_from_torque_residual(8, J7, tau, zero, keep), WrenchResult::kRefused);
    const double nan_tau[7] = {NAN, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(wrench_from_torque_residual(7, J7, nan_tau, zero, keep), WrenchResult::kRefused);
    EXPECT_EQ(keep[0], 7.0);
}

// The facade takes the running type's own kinematics: nothing before the
// model is built, the round trip through the built type 6 arm after.
TEST_F(ModelTest, TcpWrenchFacadeByRobotType)
{
    const int old_type = robot_type;
    const double q[7] = {0.3, -0.5, 1.1, 0.4, 0.9, -0.2, 0};
    const double w[6] = {0, 0, 10, 0, 0, 0};
    double tau[7] = {}, zero[7] = {}, back[6] = {9, 9, 9, 9, 9, 9};
    robot_type = 6;
    EXPECT_EQ(RoboticsDynamics::estimate_tcp_wrench(back, q, tau, zero), 0);
    EXPECT_EQ(back[0], 9.0);  // no kinematics object yet: unwritten
    build(kType6);
    ASSERT_EQ(robot_type, 6);
    ASSERT_EQ(RoboticsDynamics::wrench_to_joint_torques(w, q, tau), 0);
    EXPECT_NE(tau[1], 0.0);
    ASSERT_EQ(RoboticsDynamics::estimate_tcp_wrench(back, q, tau, zero), 0);
    for (int r = 0; r < 6; ++r) EXPECT_NEAR(back[r], w[r], 1e-9);
    // Type 3 has no wrench-to-torque mapping; unknown types neither direction.
    robot_type = 3;
    double untouched[7] = {5, 5, 5, 5, 5, 5, 5};
    EXPECT_EQ(RoboticsDynamics::wrench_to_joint_torques(w, q, untouched), 0);
    EXPECT_EQ(untouched[0], 5.0);
    robot_type = 4;
    double w_keep[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(RoboticsDynamics::estimate_tcp_wrench(w_keep, q, tau, zero), 0);
    EXPECT_EQ(w_keep[0], 9.0);
    robot_type = old_type;
}
