/*
 * Builds one kinematics object for a robot type and lets the tests drive it without knowing its
 * axis count. make_typed_kinematics fills the DH table and the limits first, because the joint
 * count it gets back decides which of the three pointers is set. The forwarding methods then test
 * the pointers in the order seven, six, five. The table and limits stay beside the object, so
 * random_joints can draw poses from the ranges the object was built with.
 */
#pragma once
// Kinematics objects of every robot type on their built-in DH tables and
// limits, behind one small interface for the type-generic tests.
#include <memory>
#include <random>

#include "model/dh_tables.h"
#include "ry_config/joint_limits.h"
#include "model/kelo5_kinematics.h"
#include "model/kelo6_kinematics.h"
#include "model/kelo7_kinematics.h"

constexpr int kAllTypes[] = {3, 5, 6, 7, 8, 9, 11, 12};
constexpr int kTestHardware = 8405;

struct TypedKinematics {
    int type = 0;
    int n = 0;
    DhTable dh{};
    JointLimits lim{};
    std::unique_ptr<Kelo7Kinematics> k7;
    std::unique_ptr<Kelo6Kinematics> k6;
    std::unique_ptr<Kelo5Kinematics> k5;

    KeloKinematicsBase& base()
    {
        if (k7) return *k7;
        if (k6) return *k6;
        // Five axes is the case left over, so one of the three pointers must be set before base()
        // is called.
        return *k5;
    }
    void jacobian(const JointArray q, double* J)
    {
        if (k7) k7->jacobian(q, J);
        else if (k6) k6->jacobian(q, J);
        else k5->jacobian(q, J);
    }
    int ik_restarts(const Frame4x4 T, const JointArray seed, JointArray q)
    {
        if (k7) return k7->ik_restarts(T, seed, q);
        if (k6) return k6->ik_restarts(T, seed, q);
        return k5->ik_restarts(T, seed, q);
    }
    int ik_jump_limited(const Frame4x4 T, const JointArray seed, JointArray q, double L)
    {
        if (k7) return k7->ik_jump_limited(T, seed, q, L);
        if (k6) return k6->ik_jump_limited(T, seed, q, L);
        return k5->ik_jump_limited(T, seed, q, L);
    }
};

inline TypedKinematics make_typed_kinematics(int type, bool analytical5 = false)
{
    TypedKinematics t;
    t.type = type;
    EXPECT_EQ(builtin_dh_table(type, &t.dh, &t.n), DhResult::kOk);
    EXPECT_EQ(joint_range_of(type, kTestHardware, t.lim.lower, t.lim.upper), JointTableResult::kOk);
    // The constructors take the upper limits before the lower ones, the reverse of joint_range_of.
    if (t.n == 7) t.k7 = std::make_unique<Kelo7Kinematics>(t.dh, t.lim.upper, t.lim.lower);
    if (t.n == 6) t.k6 = std::make_unique<Kelo6Kinematics>(t.dh, t.lim.upper, t.lim.lower);
    if (t.n == 5) t.k5 = std::make_unique<Kelo5Kinematics>(t.dh, t.lim.upper, t.lim.lower, analytical5);
    return t;
}

// Joints drawn uniformly within the limits, narrowed to +/-pi where wider.
inline void random_joints(std::mt19937_64& rng, const TypedKinematics& t, JointArray q)
{
    // Entries past t.n stay zero, so a five-axis pose has q[5] and q[6] at 0.
    for (int i = 0; i < kMaxJoints; ++i) q[i] = 0.0;
    for (int i = 0; i < t.n; ++i) {
        const double lo = std::max(t.lim.lower[i], -3.141592653589793);
        const double hi = std::min(t.lim.upper[i], 3.141592653589793);
        q[i] = std::uniform_real_distribution<double>(lo, hi)(rng);
    }
}
