// Shared pieces of the kinematics classes: frames, POE forward kinematics,
// joint wrap, error norm, damped steps, numeric iteration, link frames and the
// seven-axis redundancy settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "kin_test_support.h"
#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// POE parameters equivalent to the DH model of t: each joint's twist from its
// frame at zero joints, the home frame from the flange at zero joints.
PoeParams poe_from_dh(TypedKinematics& t)
{
    // The DH chain works in millimetres and the POE parameters in metres, so each position is
    // divided by 1000 on its way in. Rotation entries have no unit and are copied as they are.
    PoeParams p = {};
    const JointArray zero = {0, 0, 0, 0, 0, 0, 0};
    // Entry 1 of the five- and six-axis (a6 != 0) link frames is built
    // differently, so the twists come from the plain DH chain.
    DhChain chain;
    dh_chain_init(&chain, t.n, t.dh);
    double T[kMaxJoints][16];
    dh_chain_prefix(chain, zero, T);
    for (int i = 0; i < t.n; ++i) {
        // In a row-major 4x4 frame, entries 2, 6 and 10 are the z axis, about which the joint
        // turns, and 3, 7 and 11 are the origin, a point on that axis.
        const double w[3] = {T[i][2], T[i][6], T[i][10]};
        const double pm[3] = {T[i][3] / 1000, T[i][7] / 1000, T[i][11] / 1000};
        double v[3];
        vec_cross(pm, w, v);  // v = -w x p
        for (int k = 0; k < 3; ++k) {
            p.twist[i][k] = w[k];
            p.twist[i][3 + k] = v[k];
        }
    }
    // The last prefix frame is the flange at zero joints. It is copied whole, and then its three
    // translation entries are scaled to metres.
    std::memcpy(p.home, T[t.n - 1], sizeof p.home);
    p.home[3] /= 1000;
    p.home[7] /= 1000;
    p.home[11] /= 1000;
    return p;
}

}  // namespace

TEST(KinematicsBase, PoseErrorNormWeighsMillimetresAgainstRadians)
{
    // Position counts as 1 per 100 mm and rotation as 1 per radian. The third vector has length
    // sqrt(30*30 + 40*40) = 50 mm and so weighs 0.5, the same as the half radian in the second.
    const double a[6] = {100, 0, 0, 0, 0, 0}, b[6] = {0, 0, 0, 0, 0, 0.5}, c[6] = {30, 40, 0, 0, 0, 0};
    EXPECT_DOUBLE_EQ(pose_error_norm(a), 1.0);
    EXPECT_DOUBLE_EQ(pose_error_norm(b), 0.5);
    EXPECT_DOUBLE_EQ(pose_error_norm(c), 0.5);
}

TEST(KinematicsBase, WrapAndCheckJoints)
{
    struct Case {
        double q, lo, hi;
        int result;
        double out;
    };
    // A joint outside its range is moved by whole turns until it fits: 3.5 becomes about -2.783,
    // and -13.0 needs two turns to reach about -0.434. A value 5e-6 beyond the limit is within
    // tolerance and is not wrapped. 2.5 against +/-2 has no fitting turn, since 2.5 - 2 pi is
    // about -3.783, so it gives -3 and keeps its value.
    const Case cases[] = {
        {7.0, -kPi, kPi, 0, 7.0 - kTwoPi},
        {3.5, -kPi, kPi, 0, 3.5 - kTwoPi},
        {kPi + 5e-6, -kPi, kPi, 0, kPi + 5e-6},
        {-4.0, -kPi, kPi, 0, -4.0 + kTwoPi},
        {2.5, -2.0, 2.0, -3, 2.5},
        {-6.28, -kTwoPi, kTwoPi, 0, -6.28},
        {6.3, -kTwoPi, kTwoPi, 0, 6.3 - kTwoPi},
        {-13.0, -kPi, kPi, 0, -13.0 + 2 * kTwoPi},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.q);
        double q = c.q;
        EXPECT_EQ(wrap_and_check_joints(1, &q, &c.lo, &c.hi), c.result);
        EXPECT_NEAR(q, c.out, 1e-12);
    }
    // The first refused joint stops the check: later joints stay as they were.
    double q[3] = {0.5, 2.5, 7.0};
    const double lo[3] = {-2, -2, -2}, hi[3] = {2, 2, 2};
    EXPECT_EQ(wrap_and_check_joints(3, q, lo, hi), -3);
    // 7.0 would wrap to about 0.717 if the loop reached it, so an exact 7.0 shows that it ended at
    // the second joint.
    EXPECT_EQ(q[2], 7.0);
}

TEST(KinematicsBase, RandomBetweenStaysInRangeAndRepeats)
{
    // Both generators start from the same seed and are drawn in turn. Exact equality holds only if
    // the sequence comes from the state passed in and not from something the two share.
    KinRng a{kKinRngSeed}, b{kKinRngSeed};
    for (int i = 0; i < 1000; ++i) {
        const double x = random_between(&a, -1.5, 2.5);
        EXPECT_GE(x, -1.5);
        EXPECT_LE(x, 2.5);
        EXPECT_EQ(x, random_between(&b, -1.5, 2.5));
    }
}

TEST(KinematicsBase, ToolFrameAppliesOnlyUnderPoe)
{
    TypedKinematics t = make_typed_kinematics(6);
    const JointArray q = {0.3, -0.4, 0.5, 0.2, 1.0, -0.7, 0};
    double T0[16], T1[16], T2[16];
    t.base().fk(q, T0);

    const PoseRpy zero_pose = {0, 0, 0, 0, 0, 0};
    // An all-zero pose is accepted but counts as no tool, so tool_set() stays false.
    EXPECT_EQ(t.base().set_tool_frame(zero_pose), ModelResult::kOk);
    EXPECT_FALSE(t.base().tool_set());

    const PoseRpy tool = {10, 20, 30, 0.1, 0.2, 0.3};
    EXPECT_EQ(t.base().set_tool_frame(tool), ModelResult::kOk);
    EXPECT_TRUE(t.base().tool_set());
    t.base().fk(q, T1);
    // The DH model is still active here, so the stored tool must not change a single bit of the
    // flange frame.
    for (int k = 0; k < 16; ++k) EXPECT_EQ(T1[k], T0[k]);

    // POE equivalent to the DH model: same flange, then the tool frame on top.
    t.base().set_poe_params(poe_from_dh(t), true);
    t.base().fk(q, T2);
    double F[16], expect[16];
    pose_to_frame(tool, F);
    // The tool frame multiplies from the right because it is given relative to the flange. T0
    // comes from the DH model before the switch, which makes it an independent reference.
    mat4_mul(T0, F, expect);
    for (int k = 0; k < 16; ++k) EXPECT_NEAR(T2[k], expect[k], 1e-9);

    // Enable false afterwards keeps POE on with the new parameters.
    PoeParams p2 = t.base().poe_params();
    // The home translation is in metres, so 0.001 is a shift of 1 mm in the millimetre frames that
    // fk returns.
    p2.home[11] += 0.001;
    t.base().set_poe_params(p2, false);
    EXPECT_TRUE(t.base().use_poe());
    t.base().fk(q, T2);
    // The joints rotate the shift away from the base z axis, so the test compares its length,
    // which rotation keeps, and not one coordinate.
    EXPECT_NEAR(std::sqrt(std::pow(T2[3] - expect[3], 2) + std::pow(T2[7] - expect[7], 2) +
                          std::pow(T2[11] - expect[11], 2)),
                1.0, 1e-9);  // the home frame moved by 1 mm
}

TEST(KinematicsBase, PoeForwardKinematicsMatchesTheDhModelOfEveryType)
{
    std::mt19937_64 rng(3);
    for (int type : kAllTypes) {
        SCOPED_TRACE(type);
        TypedKinematics t = make_typed_kinematics(type);
        const PoeParams p = poe_from_dh(t);
        // A second object of the same type is switched to POE while t stays on the DH model, so
        // both can be evaluated at the same joints.
        TypedKinematics u = make_typed_kinematics(type);
        u.base().set_poe_params(p, true);
        for (int s = 0; s < 50; ++s) {
            JointArray q;
            random_joints(rng, t, q);
            double A[16], B[16];
            t.base().fk(q, A);
            u.base().fk(q, B);
            for (int k = 0; k < 16; ++k) ASSERT_NEAR(A[k], B[k], 1e-9);
        }
    }
}

TEST(KinematicsBase, PoeWithoutParametersPrintsAndLeavesTheFrame)
{
    TypedKinematics t = make_typed_kinematics(7);
    double T[16];
    // The fill value makes an untouched frame distinguishable from one written with zeros or an
    // identity.
    for (double& v : T) v = 42.0;
    const JointArray q = {0, 0, 0, 0, 0, 0, 0};
    ::testing::internal::CaptureStderr();
    t.base().fk_by_poe(7, q, T, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ERROR !] fk_by_poe(): use_poe_ NOT SPECIFIED, undefined behavior!\n");
    for (double v : T) EXPECT_EQ(v, 42.0);
}

TEST(KinematicsBase, FiveAxisClosedFormIgnoresPoe)
{
    TypedKinematics t = make_typed_kinematics(5, true);
    PoeParams p = poe_from_dh(t);
    p.home[3] += 0.5;  // a POE model that differs by half a metre
    const JointArray q = {0.3, 0.2, -0.4, 0.5, 0.1, 0, 0};
    double A[16], B[16];
    t.base().fk(q, A);
    // The POE model is switched on here, yet the next frame must equal the DH one bit for bit,
    // because the closed form relies on the DH geometry.
    t.base().set_poe_params(p, true);
    t.base().fk(q, B);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(A[k], B[k]);
    t.k5->set_analytical(false);
    t.base().fk(q, B);
    // With the closed form off, the stored POE parameters take effect without being set again. The
    // home shift of 0.5 m is 500 mm at the flange, and the sum of absolute differences cannot be
    // smaller than that length, so 100 leaves a wide margin.
    EXPECT_GT(std::fabs(A[3] - B[3]) + std::fabs(A[7] - B[7]) + std::fabs(A[11] - B[11]), 100.0);
}

TEST(KinematicsBase, DlsDeltaTwiceEqualsOnceWithTheSum)
{
    TypedKinematics t = make_typed_kinematics(7);
    const JointArray q = {0.3, -0.4, 0.5, 1.2, 1.0, -0.7, 0.2};
    double J[42], Jt[42], A1[36], A2[36];
    t.jacobian(q, J);
    mat_transpose(6, 7, J, Jt);
    mat_mul(6, 7, 6, J, Jt, A1);
    // dls_delta adds its damping to the matrix it is given, so the copy must be taken before the
    // first call.
    std::memcpy(A2, A1, sizeof A1);
    const double e[6] = {1, -2, 3, 0.01, 0.02, -0.03};
    double d1[7], d2[7];
    t.base().dls_delta(7, 0.05, A1, Jt, e, d1);
    // The second call works on the A1 that already holds 0.05 and so solves with 0.10 in total, as
    // the single call on A2 does. Its result overwrites d1 from the first call. The damping adds
    // up linearly: if it were squared first, two steps of 0.05 would give 0.005 against 0.01.
    const double m1 = t.base().dls_delta(7, 0.05, A1, Jt, e, d1);
    const double m2 = t.base().dls_delta(7, 0.10, A2, Jt, e, d2);
    EXPECT_NEAR(m1, m2, 1e-12);
    for (int i = 0; i < 7; ++i) EXPECT_NEAR(d1[i], d2[i], 1e-12);
}

TEST(KinematicsBase, NumericSolveAtAnExactSolutionTakesNoPass)
{
    for (int type : {7, 6, 5}) {
        SCOPED_TRACE(type);
        TypedKinematics t = make_typed_kinematics(type);
        const JointArray q0 = {0.3, -0.4, -0.5, 1.2, 1.0, -0.7, 0.2};
        double T[16];
        t.base().fk(q0, T);
        JointArray q = {0, 0, 0, 0, 0, 0, 0};
        int r = t.k7 ? t.k7->ik_numeric(T, q0, q) : t.k6 ? t.k6->ik_numeric(T, q0, q) : t.k5->ik_numeric(T, q0, q);
        EXPECT_EQ(r, 0);
        // Exact equality is intended: one correction pass would disturb the last bits of the seed.
        // Since q started at zero, it also shows that the seed was copied to the output.
        for (int i = 0; i < t.n; ++i) EXPECT_EQ(q[i], q0[i]);
    }
}

TEST(KinematicsBase, DampedFallbackHoldsTheLargestJointChangeAtPi)
{
    const double far_pose[6] = {-300, 200, 900, 0.3, 2.0, -2.5};
    Frame4x4 far;
    pose_to_frame(far_pose, far);
    for (int type : {7, 6, 5}) {
        SCOPED_TRACE(type);
        TypedKinematics t = make_typed_kinematics(type);
        // The seed is small but not zero, so a q left at its zero fill would show a largest change
        // of 0.4 and fail the check against pi below.
        const JointArray seed = {0.1, 0.2, -0.3, 0.4, 0.01, 0.3, 0.1};
        JointArray q = {0, 0, 0, 0, 0, 0, 0};
        // The five-axis dls_ik takes no fourth argument, unlike the other two.
        int r = t.k7 ? t.k7->dls_ik(far, seed, q, 0.1) : t.k6 ? t.k6->dls_ik(far, seed, q, 0.1) : t.k5->dls_ik(far, seed, q);
        double m = 0.0;
        // m is the largest change of a single joint, not the length of the whole step.
        for (int i = 0; i < t.n; ++i) m = std::max(m, std::fabs(q[i] - seed[i]));
        if (r == 0) {
            EXPECT_LT(m, kPi);
        } else {
            EXPECT_EQ(r, kIkNoSolution);
            // A refused step still writes q, with the largest joint change held at pi.
            EXPECT_NEAR(m, kPi, 1e-9);
        }
    }
    // The five-axis step at a singular seed is large enough to be capped.
    TypedKinematics t = make_typed_kinematics(5);
    const JointArray seed = {0, 0, 0, 0, 0, 0, 0};
    JointArray q = {0, 0, 0, 0, 0, 0, 0};
    const double behind[6] = {-207, 0.5, 112, kPi, 0, 0};
    Frame4x4 Tb;
    pose_to_frame(behind, Tb);
    if (t.k5->dls_ik(Tb, seed, q) != 0) {
        double m = 0.0;
        for (int i = 0; i < 5; ++i) m = std::max(m, std::fabs(q[i] - seed[i]));
        EXPECT_NEAR(m, kPi, 1e-9);
    }
}

TEST(KinematicsBase, JumpLimitedFallsBackToOneDampedStep)
{
    TypedKinematics t = make_typed_kinematics(7);
    const JointArray seed = {0.2, 0.5, -0.3, 1.5, 0.4, 0.6, -0.2};
    JointArray far = {0.2, 0.5, -0.3, 1.5, 0.4, 0.6, -0.2};
    far[0] += 1.0;  // a target one radian of joint 1 away
    double T[16];
    t.base().fk(far, T);
    JointArray q = {0, 0, 0, 0, 0, 0, 0}, qd = {0, 0, 0, 0, 0, 0, 0};
    // The target joints lie 1 rad from the seed, ten times the limit of 0.1, so the full solution
    // is dropped. The result and return code must then match a direct dls_ik call from the same
    // seed bit for bit.
    const int r = t.k7->ik_jump_limited(T, seed, q, 0.1);
    const int rd = t.k7->dls_ik(T, seed, qd, 0.1);
    EXPECT_EQ(r, rd);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(q[i], qd[i]);
    // Within the jump limit the solver's own answer stands.
    EXPECT_EQ(t.k7->ik_jump_limited(T, seed, q, 2.0), 0);
    double Tq[16], e[6];
    t.base().fk(q, Tq);
    frame_pose_error(Tq, T, e);
    // 2.1e-3 is 5 * 21 * 2e-5, the error the round-trip tests accept for seven axes. Taken as
    // position alone it is 0.21 mm.
    EXPECT_LT(pose_error_norm(e), 2.1e-3);
}

TEST(KinematicsBase, LinkFramesAndRelations)
{
    std::mt19937_64 rng(11);
    for (int type : kAllTypes) {
        SCOPED_TRACE(type);
        TypedKinematics t = make_typed_kinematics(type);
        JointArray q;
        random_joints(rng, t, q);
        LinkFrames F;
        t.base().link_frames(q, &F);
        DhChain chain;
        dh_chain_init(&chain, t.n, t.dh);
        double T[kMaxJoints][16];
        dh_chain_prefix(chain, q, T);
        // Entry 1 of the five-axis and numeric six-axis arms leaves out joint 2's
        // offset; entry 2 of the five-axis arm moves it onto joint 3.
        for (int i = 0; i < t.n; ++i) {
            // The expected frame starts as the plain DH chain and is replaced below for the
            // entries that are built differently.
            double want[16];
            std::memcpy(want, T[i], sizeof want);
            const bool alt1 = i == 1 && (t.n == 5 || (t.n == 6 && t.k6->closed_form() == 0));
            if (alt1 || (i == 2 && t.n == 5)) {
                JointArray qa;
                std::memcpy(qa, q, sizeof qa);
                DhTable d = t.dh;
                // Column 0 of a DH row is the joint's angle offset, added to the joint value.
                if (i == 1) d.row[1][0] = 0.0;
                if (i == 2) {
                    d.row[2][0] = 0.0;
                    // For entry 2, joint 2 keeps its offset while joint 3 takes it back and drops
                    // its own. The two angles then add up to q[1] + q[2] without either offset.
                    qa[2] -= t.dh.row[1][0];
                }
                DhChain c2;
                dh_chain_init(&c2, t.n, d);
                double T2[kMaxJoints][16];
                dh_chain_prefix(c2, qa, T2);
                std::memcpy(want, T2[i], sizeof want);
            }
            for (int r = 0; r < 3; ++r) {
                EXPECT_NEAR(F.origin[i][r], want[4 * r + 3], 1e-9) << i;
                // The link rotation is a packed 3x3 with stride 3, the reference a 4x4 frame with
                // stride 4. The bound is tighter than for the origin because these entries are at
                // most 1 while origins are in millimetres.
                for (int c = 0; c < 3; ++c) EXPECT_NEAR(F.rot[i][3 * r + c], want[4 * r + c], 1e-12) << i;
            }
        }
        // The relations chain back to the link frames at zero joints.
        double rot[7][9], trans[7][3];
        if (t.k7) t.k7->link_relations(rot, trans);
        if (t.k6) t.k6->link_relations(rot, trans);
        if (t.k5) t.k5->link_relations(rot, trans);
        const JointArray zero = {0, 0, 0, 0, 0, 0, 0};
        t.base().link_frames(zero, &F);
        double R[9], p[3];
        std::memcpy(R, rot[0], sizeof R);
        // link_relations gives translations in metres and link_frames gives origins in
        // millimetres.
        for (int k = 0; k < 3; ++k) p[k] = trans[0][k] * 1000;
        for (int i = 1; i < t.n; ++i) {
            double Rn[9], dp[3];
            mat_mul(3, 3, 3, R, rot[i], Rn);
            double tm[3] = {trans[i][0] * 1000, trans[i][1] * 1000, trans[i][2] * 1000};
            // trans[i] is expressed in the frame of link i-1, so it is turned by the R accumulated
            // so far. R is replaced by Rn only afterwards; doing that first would turn the offset
            // by one link too many.
            mat3_mul_vec(R, tm, dp);
            vec_add(3, p, dp, p);
            std::memcpy(R, Rn, sizeof R);
            for (int k = 0; k < 9; ++k) EXPECT_NEAR(R[k], F.rot[i][k], 1e-12);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], F.origin[i][k], 1e-9);
        }
    }
}

TEST(SevenAxisRedundancy, ConstructorLimitsAndSetterRefuses)
{
    TypedKinematics t = make_typed_kinematics(7);
    double jref[7], w[7];
    t.k7->get_ik_redundancy(jref, w);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(jref[i], 0.0);
        EXPECT_EQ(w[i], 1.0);
    }
    // The constructor clamps weights into 1 to 10: 0.5 becomes 1, while 20 and 10.5 become 10.
    const double punish[7] = {0.5, 20, 3, 1, 10, 10.5, 2};
    // A reference beyond two pi in size is replaced by 0 and not clamped: 7.0 and -6.3 become 0,
    // while exactly two pi is kept.
    const double ref[7] = {7.0, -1, 0.5, kTwoPi, 0, 0, -6.3};
    Kelo7Kinematics k(t.dh, t.lim.upper, t.lim.lower, ref, punish);
    k.get_ik_redundancy(jref, w);
    const double want_w[7] = {1, 10, 3, 1, 10, 10, 2};
    const double want_ref[7] = {0, -1, 0.5, kTwoPi, 0, 0, 0};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(w[i], want_w[i]);
        EXPECT_EQ(jref[i], want_ref[i]);
    }

    const double ok_ref[7] = {0.5, 0, 0, 0, 0, 0, 0}, ok_w[7] = {10, 1, 1, 1, 1, 1, 1};
    const double bad_w1[7] = {0.5, 1, 1, 1, 1, 1, 1}, bad_w2[7] = {11, 1, 1, 1, 1, 1, 1};
    // 6.3 is just above two pi. NAN needs its own case because comparisons such as greater-than
    // are false for it, so it can slip through a plain range test.
    const double bad_ref[7] = {6.3, 0, 0, 0, 0, 0, 0}, nan_ref[7] = {NAN, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(k.set_ik_redundancy(ok_ref, bad_w1), -1);
    EXPECT_EQ(k.set_ik_redundancy(ok_ref, bad_w2), -1);
    EXPECT_EQ(k.set_ik_redundancy(bad_ref, ok_w), -1);
    EXPECT_EQ(k.set_ik_redundancy(nan_ref, ok_w), -1);
    k.get_ik_redundancy(jref, w);
    // The four refused calls must leave the constructor's weights in place, although some of them
    // carried one valid array.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(w[i], want_w[i]);
    EXPECT_EQ(k.set_ik_redundancy(ok_ref, ok_w), 0);

    double z[7];
    const double q0[7] = {0, 0, 0, 0, 0, 0, 0};
    k.redundancy_gradient(q0, z);
    // The pull is weight * (reference - joint) / 1000, here 10 * 0.5 / 1000 = 0.005.
    EXPECT_NEAR(z[0], 0.005, 1e-15);
    k.redundancy_gradient(ok_ref, z);
    for (double v : z) EXPECT_EQ(v, 0.0);
    const double q7[7] = {0, 7.0, 0, 0, 0, 0, -7.0};
    k.redundancy_gradient(q7, z);
    // Beyond two pi a second term pushes the joint back toward the range. For 7.0 with weight 1
    // and reference 0, the pull is -0.007 and the push (6.2832 - 7.0) * 10 / 6.2832, about -1.141,
    // so the sum is near -1.148.
    EXPECT_NEAR(z[1], -0.007 + (kTwoPi - 7.0) * 10 / kTwoPi, 1e-12);
    EXPECT_NEAR(z[6], 0.007 + (-kTwoPi + 7.0) * 10 / kTwoPi, 1e-12);
}

TEST(SevenAxisRedundancy, NullSpaceTermPullsTowardTheReferences)
{
    TypedKinematics t = make_typed_kinematics(7);
    const JointArray q0 = {0.3, 0.6, -0.4, 1.4, 0.5, 0.7, -0.3};
    double T[16];
    t.base().fk(q0, T);
    const JointArray seed = {0.35, 0.55, -0.35, 1.45, 0.45, 0.75, -0.25};
    // Reference of joint 3 at 1.0 rad with the largest weight: the solution's
    // joint 3 moves further toward it than without the pull.
    JointArray qa = {0, 0, 0, 0, 0, 0, 0}, qb = {0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(t.k7->ik_numeric(T, seed, qa), 0);
    const double ref[7] = {0, 0, 1.0, 0, 0, 0, 0}, w[7] = {1, 1, 10, 1, 1, 1, 1};
    ASSERT_EQ(t.k7->set_ik_redundancy(ref, w), 0);
    ASSERT_EQ(t.k7->ik_numeric(T, seed, qb), 0);
    // Both solves reach the same target. The seventh axis leaves joint motions that keep the
    // flange still, and the pull acts along those.
    EXPECT_GT(qb[2], qa[2]);
}
