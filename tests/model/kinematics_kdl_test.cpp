// Forward kinematics and Jacobians of every built-in table against KDL.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "kin_test_support.h"
#include "maths/pose_geometry.h"

#ifdef KELO_HAVE_KDL
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainjnttojacsolver.hpp>

#include "dh_kdl_chain.h"

// The generator starts from a fixed seed, so a failure comes back with the same joint vectors on
// the same standard library. KDL serves as an independent reference: both sides start from one DH
// table, and the flange, the Jacobian and the last link origin must agree within 1e-9.
TEST(KinematicsKdl, ForwardKinematicsAndJacobianMatchKdlOnEveryBuiltinTable)
{
    std::mt19937_64 rng(7);
    for (int type : kAllTypes) {
        SCOPED_TRACE(type);
        TypedKinematics t = make_typed_kinematics(type);
        const KDL::Chain chain = dh_to_kdl_chain(t.dh, t.n);
        ASSERT_EQ(chain.getNrOfJoints(), static_cast<unsigned>(t.n));
        ASSERT_EQ(chain.getNrOfSegments(), static_cast<unsigned>(t.n)) << "one segment per joint, as benchmarked";
        KDL::ChainFkSolverPos_recursive fk(chain);
        KDL::ChainJntToJacSolver jac(chain);
        for (int s = 0; s < 200; ++s) {
            JointArray q;
            // The range goes slightly past a full turn (2π is about 6.283) on both sides, so joint
            // angles beyond one revolution are compared as well.
            std::uniform_real_distribution<double> u(-6.3, 6.3);
            // A JointArray has room for seven joints. Entries past t.n stay zero on shorter arms
            // instead of holding indeterminate values.
            for (double& v : q) v = 0.0;
            for (int i = 0; i < t.n; ++i) q[i] = u(rng);
            KDL::JntArray kq(t.n);
            for (int i = 0; i < t.n; ++i) kq(i) = q[i];
            KDL::Frame kf;
            ASSERT_GE(fk.JntToCart(kq, kf), 0);
            double Tk[16], T[16];
            kdl_frame_to_array(kf, Tk);
            t.base().fk(q, T);
            for (int k = 0; k < 16; ++k) ASSERT_NEAR(T[k], Tk[k], 1e-9) << "element " << k;

            KDL::Jacobian kj(t.n);
            ASSERT_GE(jac.JntToJac(kq, kj), 0);
            double J[42];
            t.jacobian(q, J);
            // Our Jacobian is packed by rows with t.n columns, so the row stride changes with the
            // type: element (1, 0) is J[5] on a five-axis arm and J[7] on a seven-axis one. The 42
            // entries fit the largest case, 6 x 7.
            for (int r = 0; r < 6; ++r)
                for (int c = 0; c < t.n; ++c) ASSERT_NEAR(J[r * t.n + c], kj(r, c), 1e-9) << r << "," << c;

            // The last link frame is the flange.
            LinkFrames F;
            t.base().link_frames(q, &F);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(F.origin[t.n - 1][k], Tk[4 * k + 3], 1e-9);
        }
    }
}

TEST(KinematicsKdl, ZeroJointsFlangeOfEveryType)
{
    for (int type : kAllTypes) {
        SCOPED_TRACE(type);
        TypedKinematics t = make_typed_kinematics(type);
        const KDL::Chain chain = dh_to_kdl_chain(t.dh, t.n);
        KDL::ChainFkSolverPos_recursive fk(chain);
        // KDL sets a new JntArray to zero, which is why no joint values are assigned here.
        KDL::JntArray kq(t.n);
        KDL::Frame kf;
        fk.JntToCart(kq, kf);
        double Tk[16], T[16];
        kdl_frame_to_array(kf, Tk);
        const JointArray zero = {0, 0, 0, 0, 0, 0, 0};
        t.base().fk(zero, T);
        for (int k = 0; k < 16; ++k) EXPECT_NEAR(T[k], Tk[k], 1e-9);
    }
}
#endif

TEST(KinematicsKdl, FiveAxisFlangeAtZeroJoints)
{
    TypedKinematics t = make_typed_kinematics(5);
    const JointArray zero = {0, 0, 0, 0, 0, 0, 0};
    double T[16], pose[6];
    t.base().fk(zero, T);
    frame_to_pose(T, pose);
    EXPECT_NEAR(pose[0], 207.0, 0.01);
    EXPECT_NEAR(pose[1], 0.0, 1e-6);
    EXPECT_NEAR(pose[2], 112.0, 0.01);
    // Rotations by π and -π are the same orientation, so the sign of this angle is left open.
    EXPECT_NEAR(std::fabs(pose[3]), 3.141592653589793, 1e-6);
    EXPECT_NEAR(pose[4], 0.0, 1e-6);
    EXPECT_NEAR(pose[5], 0.0, 1e-6);
}
