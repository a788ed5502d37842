// Closed forms of the six-axis (types 9 and 12) and five-axis arms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "kin_test_support.h"
#include "maths/pose_geometry.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

double frame_gap(const Frame4x4 A, const Frame4x4 B)
{
    // The result mixes millimetres and radians as pose_error_norm weighs them, so a tolerance of
    // 1e-6 means 1e-4 mm or 1e-6 rad.
    double e[6];
    frame_pose_error(A, B, e);
    return pose_error_norm(e);
}

// The target of q0 turned about its tool axis until its roll is a half turn:
// the same tool axis, so the five-axis arm reaches it with another joint 5.
void roll_pi_target(TypedKinematics& t, const JointArray q0, Frame4x4 out)
{
    double T[16];
    t.base().fk(q0, T);
    const double zx = T[2], zy = T[6], zz = T[10];
    // With roll pi the tool axis is (-sin B cos C, -sin B sin C, -cos B), and solving that for
    // pitch B and yaw C gives the two atan2 calls. hypot is never negative, so B falls in 0 to pi;
    // a tool axis pointing straight down, zz = -1, gives B = 0.
    const double pose[6] = {T[3], T[7], T[11], kPi, std::atan2(std::hypot(zx, zy), -zz), std::atan2(-zy, -zx)};
    pose_to_frame(pose, out);
}

// Every listed solution's frame lies within tol of the target.
void expect_all_reproduce(TypedKinematics& t, const IkSolutionList& list, const Frame4x4 target, double tol)
{
    for (const auto& sol : list) {
        // fk takes a full JointArray, so entries beyond the arm's own joints are filled with zero.
        JointArray qs = {0, 0, 0, 0, 0, 0, 0};
        std::copy(sol.begin(), sol.end(), qs);
        double T[16];
        t.base().fk(qs, T);
        EXPECT_LT(frame_gap(T, target), tol);
    }
}

}  // namespace

TEST(SixAxisClosedForm, EveryBranchReproducesTheTargetAndTheSeedBranchWins)
{
    for (int type : {9, 12}) {
        SCOPED_TRACE(type);
        TypedKinematics t = make_typed_kinematics(type);
        ASSERT_EQ(t.k6->closed_form(), 1);
        // Two full turns each way replace the type's own limits, so that branches are not dropped
        // from the list for their range.
        const double wide_lo[6] = {-kTwoPi, -kTwoPi, -kTwoPi, -kTwoPi, -kTwoPi, -kTwoPi};
        const double wide_hi[6] = {kTwoPi, kTwoPi, kTwoPi, kTwoPi, kTwoPi, kTwoPi};
        std::mt19937_64 rng(90 + type);
        int eight = 0;
        for (int s = 0; s < 500; ++s) {
            JointArray q0, q = {0, 0, 0, 0, 0, 0, 0};
            random_joints(rng, t, q0);
            Frame4x4 target;
            t.base().fk(q0, target);
            IkSolutionList list;
            ASSERT_EQ(t.k6->ik_closed_form(target, q0, q, wide_lo, wide_hi, &list), 0);
            // The seed is the exact joint vector behind the target, so the chosen solution must be
            // that same branch and not merely one that reaches the frame.
            for (int j = 0; j < 6; ++j) EXPECT_NEAR(q[j], q0[j], 1e-7);
            // Eight is the full set of branches, matching the eight rows that turn_toward_seed
            // works on.
            if (list.size() == 8) ++eight;
            expect_all_reproduce(t, list, target, 1e-9);
        }
        // Away from the shoulder and elbow limits every branch exists.
        EXPECT_GT(eight, 400);
    }
}

TEST(SixAxisClosedForm, WristSingularPosesAreSolved)
{
    for (int type : {9, 12}) {
        // At these values the axes of joints 4 and 6 line up, so the target fixes only a
        // combination of the two angles. The test therefore compares frames and not joints with
        // q0.
        for (double q5 : {0.0, kPi, -kPi}) {
            SCOPED_TRACE(::testing::Message() << type << " q5=" << q5);
            TypedKinematics t = make_typed_kinematics(type);
            const JointArray q0 = {0.4, 0.3, 0.9, -0.7, q5, 1.1, 0};
            Frame4x4 target;
            t.base().fk(q0, target);
            JointArray q = {0, 0, 0, 0, 0, 0, 0};
            const double lo[6] = {-kTwoPi, -kTwoPi, -kTwoPi, -kTwoPi, -kTwoPi, -kTwoPi};
            const double hi[6] = {kTwoPi, kTwoPi, kTwoPi, kTwoPi, kTwoPi, kTwoPi};
            IkSolutionList list;
            ASSERT_EQ(t.k6->ik_closed_form(target, q0, q, lo, hi, &list), 0);
            // expect_all_reproduce passes trivially on an empty list, so that case must be ruled
            // out first.
            ASSERT_FALSE(list.empty());
            expect_all_reproduce(t, list, target, 1e-9);
        }
    }
}

TEST(SixAxisClosedForm, FailuresLeaveTheJointsUntouched)
{
    TypedKinematics t = make_typed_kinematics(12);
    // The 9s are marker values: a failed solve must not write to q, not even partly.
    JointArray q = {9, 9, 9, 9, 9, 9, 0};
    const JointArray seed = {0, 0, 0, 0, 0, 0, 0};
    // Wrist centre far out of reach: one message, -1.
    const double far_pose[6] = {5000, 0, 300, kPi, 0, 0};
    Frame4x4 far;
    pose_to_frame(far_pose, far);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(t.k6->ik_closed_form(far, seed, q), kIkNoSolution);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("ERROR! solve_angle(): No solution for q!!"),
              std::string::npos);
    for (int j = 0; j < 6; ++j) EXPECT_EQ(q[j], 9.0);

    // A reachable target whose every branch lies outside narrow limits: -3, empty list.
    const JointArray q0 = {0.4, 0.3, -0.9, -0.7, 0.5, 1.1, 0};
    Frame4x4 target;
    t.base().fk(q0, target);
    const double lo[6] = {2.0, 2.0, 2.0, 2.0, 2.0, 2.0};
    const double hi[6] = {2.1, 2.1, 2.1, 2.1, 2.1, 2.1};
    // The list starts with one entry, so finding it empty shows that the solver cleared it.
    IkSolutionList list = {{1.0}};
    EXPECT_EQ(t.k6->ik_closed_form(target, seed, q, lo, hi, &list), kIkJointLimits);
    EXPECT_TRUE(list.empty());
    for (int j = 0; j < 6; ++j) EXPECT_EQ(q[j], 9.0);

    // Without a closed form (a6 != 0) the closed form refuses at once.
    TypedKinematics t6 = make_typed_kinematics(6);
    EXPECT_EQ(t6.k6->closed_form(), 0);
    EXPECT_EQ(t6.k6->ik_closed_form(target, seed, q), kIkNoSolution);
}

TEST(SixAxisClosedForm, SolveAngleAndTurnTowardSeed)
{
    double r[2];
    // With the second coefficient 0 the equation solved is cos q + c = 0. c = -0.5 gives +/-pi/3,
    // c = 0 gives +/-pi/2, and c = 2 would need a cosine of -2, which has no solution.
    ASSERT_EQ(solve_angle(r, 1, 0, -0.5), 0);
    EXPECT_NEAR(r[0], kPi / 3, 1e-12);
    EXPECT_NEAR(r[1], -kPi / 3, 1e-12);
    ASSERT_EQ(solve_angle(r, 1, 0, 0), 0);
    EXPECT_NEAR(r[0], kPi / 2, 1e-12);
    EXPECT_NEAR(r[1], -kPi / 2, 1e-12);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(solve_angle(r, 1, 0, 2), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "ERROR! solve_angle(): No solution for q!!  1.000000, 0.000000, 2.000000\n");

    double sols[8][6] = {};
    // 3.0 is 6 rad from the seed at -3.0, but one turn less, about -3.283, is only 0.283 away. The
    // second row already sits on the seed and must stay exactly as it is.
    sols[0][0] = 3.0;
    sols[1][0] = -3.0;
    const double seed[6] = {-3.0, 0, 0, 0, 0, 0};
    turn_toward_seed(sols, seed);
    EXPECT_NEAR(sols[0][0], 3.0 - kTwoPi, 1e-12);
    EXPECT_EQ(sols[1][0], -3.0);
}

TEST(FiveAxisClosedForm, RollHalfTurnTargetsAreSolvedExactly)
{
    TypedKinematics t = make_typed_kinematics(5, true);
    // Limits of +/-20 rad keep the joint range from deciding the outcome, so a refusal comes from
    // the geometry.
    const double lo[5] = {-20, -20, -20, -20, -20}, hi[5] = {20, 20, 20, 20, 20};
    std::mt19937_64 rng(55);
    int solved = 0, tried = 0;
    for (int s = 0; s < 1000; ++s) {
        JointArray q0, q = {0, 0, 0, 0, 0, 0, 0};
        random_joints(rng, t, q0);
        Frame4x4 target, work;
        roll_pi_target(t, q0, target);
        // The solver works on a copy, so the solutions are compared with the target as it was
        // built.
        std::memcpy(work, target, sizeof work);
        double pose[6];
        frame_to_pose(target, pose);
        IkSolutionList list;
        ++tried;
        // A refusal is counted and not failed; the share of solved targets is checked after the
        // loop.
        if (t.k5->ik_closed_form(work, q0, q, lo, hi, &list) != 0) continue;
        ++solved;
        // With the tool pointing nearly straight up the closed form is only
        // approximate (the entries check it and fall back to the numeric solver).
        expect_all_reproduce(t, list, target, std::fabs(pose[4]) < 0.01 ? 2e-3 : 1e-6);
    }
    std::printf("five-axis closed form: %d of %d roll-pi targets\n", solved, tried);
    EXPECT_GT(solved, tried * 3 / 4);
}

TEST(FiveAxisClosedForm, TargetsTheClosedFormRefusesGoToTheNumericSolver)
{
    TypedKinematics t = make_typed_kinematics(5, true);
    std::mt19937_64 rng(56);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    int refused = 0, solved = 0, tracked = 0;
    ::testing::internal::CaptureStderr();
    for (int s = 0; s < 400; ++s) {
        JointArray q0;
        random_joints(rng, t, q0);
        // Every other target with the tool horizontal, where the pose's roll and
        // yaw merge and the roll test refuses it.
        if (s % 2 == 0) q0[3] = kPi / 2 - q0[1] - q0[2] - t.dh.row[1][0] - t.dh.row[2][0] - t.dh.row[3][0];
        // The joint 4 value computed for a horizontal tool can fall outside its limits. It is
        // wrapped where a whole turn helps, and the target is skipped otherwise.
        if (wrap_and_check_joints(5, q0, t.lim.lower, t.lim.upper) != 0) continue;
        Frame4x4 target, work;
        roll_pi_target(t, q0, target);
        std::memcpy(work, target, sizeof work);
        JointArray q = {0, 0, 0, 0, 0, 0, 0}, qj = {0, 0, 0, 0, 0, 0, 0};
        // Only targets the closed form refuses are of interest here, so solved ones are left out
        // of all three counts.
        if (t.k5->ik_closed_form(work, q0, q) == 0) continue;
        ++refused;
        const JointArray zero = {0, 0, 0, 0, 0, 0, 0};
        if (t.k5->ik_restarts(target, zero, q) != 0) continue;
        ++solved;
        double T[16];
        t.base().fk(q, T);
        EXPECT_LT(frame_gap(T, target), 1e-3);
        // Following the target from a nearby seed.
        JointArray seed = {0, 0, 0, 0, 0, 0, 0};
        // The seed is at most 0.05 rad per joint from a known solution, well inside the jump limit
        // of 0.5 used next.
        for (int j = 0; j < 5; ++j) seed[j] = q[j] + noise(rng);
        if (t.k5->ik_jump_limited(target, seed, qj, 0.5) != 0) continue;
        t.base().fk(qj, T);
        if (frame_gap(T, target) <= 1e-3) ++tracked;
    }
    ::testing::internal::GetCapturedStderr();
    std::printf("five-axis: closed form refused %d targets; solved numerically %d, tracked %d\n", refused,
                solved, tracked);
    // The shares below say little about a handful of targets, so enough refusals are required
    // first.
    ASSERT_GT(refused, 50);
    // Integer division rounds the bound down: 51 refusals need 51 * 97 / 100 = 49 solved.
    EXPECT_GE(solved, refused * 97 / 100);
    EXPECT_GE(tracked, solved * 99 / 100);
}

TEST(FiveAxisClosedForm, ZeroJointsAndRollRules)
{
    TypedKinematics t = make_typed_kinematics(5, true);
    const JointArray zero = {0, 0, 0, 0, 0, 0, 0};
    Frame4x4 T;
    t.base().fk(zero, T);
    // Starting at 1 makes the expected zeros distinguishable from joints that were never written.
    JointArray q = {1, 1, 1, 1, 1, 0, 0};
    ASSERT_EQ(t.k5->ik_closed_form(T, zero, q), 0);
    for (int j = 0; j < 5; ++j) EXPECT_NEAR(q[j], 0.0, 1e-7);

    // Roll 0 is the same rotation as roll pi with pitch pi - B and yaw C -/+ pi.
    double pose[6];
    frame_to_pose(T, pose);
    // p0 and p1 describe one rotation: pitch pi - 0.3 with yaw -pi + 0.2 at roll 0 equals pitch
    // 0.3 with yaw 0.2 at roll pi.
    const double p0[6] = {pose[0], pose[1], pose[2], 0.0, kPi - 0.3, -kPi + 0.2};
    const double p1[6] = {pose[0], pose[1], pose[2], kPi, 0.3, 0.2};
    Frame4x4 T0, T1;
    pose_to_frame(p0, T0);
    pose_to_frame(p1, T1);
    JointArray qa = {0, 0, 0, 0, 0, 0, 0}, qb = {0, 0, 0, 0, 0, 0, 0};
    const int ra = t.k5->ik_closed_form(T0, zero, qa), rb = t.k5->ik_closed_form(T1, zero, qb);
    // The two calls are compared with each other, since the rule under test is that both
    // descriptions are treated alike.
    EXPECT_EQ(ra, rb);
    for (int j = 0; j < 5; ++j) EXPECT_NEAR(qa[j], qb[j], 1e-9);

    // Roll 0.5 is neither 0 nor a half turn, so the roll test refuses the pose before any joint is
    // solved.
    const double bad[6] = {200, 0, 300, 0.5, 0, 0};
    Frame4x4 Tb;
    pose_to_frame(bad, Tb);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(t.k5->ik_closed_form(Tb, zero, q), kIkNoSolution);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Input A angle is not 0 or +/- M_PI, can not solve!\n");
}

TEST(FiveAxisClosedForm, CalAlphaAndSnap)
{
    int s = 0;
    // The sign reports which difference was used: 1 for second minus first argument, -1 for first
    // minus second. Inputs 0.5 and 1.0 lie on either side of 0.66 and so take different forms.
    EXPECT_NEAR(cal_alpha(0.5, 0.66, &s), 0.66 - 0.5 - kPi / 2, 1e-12);
    EXPECT_EQ(s, 1);
    EXPECT_NEAR(cal_alpha(1.0, 0.66, &s), 1.0 - 0.66 - kPi / 2, 1e-12);
    EXPECT_EQ(s, -1);
    // This is the same form as for 1.0 with a full turn added: -3.66 - pi/2 is about -5.231, and
    // two pi more gives 1.052.
    EXPECT_NEAR(cal_alpha(-3.0, 0.66, &s), -3.0 - 0.66 + 3 * kPi / 2, 1e-12);
    EXPECT_EQ(s, -1);
    EXPECT_NEAR(cal_alpha(-1.0, 0.66, &s), 0.66 + 1.0 - kPi / 2, 1e-12);
    EXPECT_EQ(s, 1);

    // 0.9999995 is close enough to 1 to snap, which also clears the rest of its row and column.
    // 0.999998 is not, so the snap threshold lies between the two. The translations 5, 6 and 7
    // must survive.
    Frame4x4 T = {0.9999995, 0.0003, 0.0002, 5, 0.0004, 0.7, 0.3, 6, 0.0001, 0.3, 0.999998, 7, 0, 0, 0, 1};
    snap_rotation_axes(T);
    const Frame4x4 want = {1, 0, 0, 5, 0, 0.7, 0.3, 6, 0, 0.3, 0.999998, 7, 0, 0, 0, 1};
    for (int k = 0; k < 16; ++k) EXPECT_EQ(T[k], want[k]) << k;
}
