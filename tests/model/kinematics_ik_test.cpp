// Inverse kinematics by round trip: targets made by forward kinematics of random
// joints are solved again and the solution's frame must reproduce the target.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "kin_test_support.h"
#include "maths/pose_geometry.h"

namespace {

constexpr double kPi = 3.141592653589793;

// Error norm of the frame of q against the target.
double round_trip_error(TypedKinematics& t, const JointArray q, const Frame4x4 target)
{
    double T[16], e[6];
    t.base().fk(q, T);
    frame_pose_error(T, target, e);
    return pose_error_norm(e);
}

// Error norm each class's solver accepts as solved.
double accepted_error(int n)
{
    return n == 7 ? 5 * 21 * 2e-5 : (n == 6 ? 1e-6 : 1e-3);
}

bool within_limits(const TypedKinematics& t, const JointArray q)
{
    for (int i = 0; i < t.n; ++i)
        if (q[i] < t.lim.lower[i] - 1e-5 || q[i] > t.lim.upper[i] + 1e-5) return false;
    return true;
}

struct RoundTripStats {
    int solved = 0;
    int tried = 0;
    double rate() const { return 100.0 * solved / tried; }
};

}  // namespace

// The query case: from the zero seed with restarts. The per-cycle case: from
// the target joints disturbed by up to 0.1 rad, with the jump limit.
TEST(KinematicsIk, RoundTripOfRandomReachableTargets)
{
    for (int type : kAllTypes) {
        SCOPED_TRACE(type);
        TypedKinematics t = make_typed_kinematics(type);
        std::mt19937_64 rng(1000 + type);
        std::uniform_real_distribution<double> noise(-0.1, 0.1);
        const int targets = 2000;
        RoundTripStats query, cycle;
        for (int s = 0; s < targets; ++s) {
            JointArray q0, seed = {0, 0, 0, 0, 0, 0, 0}, q = {0, 0, 0, 0, 0, 0, 0};
            random_joints(rng, t, q0);
            Frame4x4 target;
            t.base().fk(q0, target);

            ++query.tried;
            if (t.ik_restarts(target, seed, q) == 0) {
                EXPECT_LE(round_trip_error(t, q, target), accepted_error(t.n));
                EXPECT_TRUE(within_limits(t, q));
                ++query.solved;
            }
            for (int i = 0; i < t.n; ++i) seed[i] = q0[i] + noise(rng);
            ++cycle.tried;
            if (t.ik_jump_limited(target, seed, q, 0.5) == 0 &&
                round_trip_error(t, q, target) <= accepted_error(t.n))
                ++cycle.solved;
        }
        std::printf("type %2d: zero seed with restarts %.2f %%, near seed %.2f %% of %d targets\n", type,
                    query.rate(), cycle.rate(), targets);
        EXPECT_GE(query.rate(), 99.5);
        EXPECT_GE(cycle.rate(), 99.6);
    }
}
