#include "maths/pose_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "maths/matrix_lib.h"

#ifdef KELO_HAVE_KDL
#include <kdl/frames.hpp>
#endif

namespace {

void expect_near(const double* got, const double* want, int n, double tol, const char* what)
{
    for (int i = 0; i < n; ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " element " << i;
}

void frame_of(const double R[9], double T[16])
{
    const double p[3] = {0, 0, 0};
    rot_pos_to_frame(R, p, T);
}

}  // namespace

TEST(RpyPose, RoundTripAndPitchSingularity)
{
    struct Row {
        double pitch;
        double roll, yaw;  // expected after the round trip from roll 0.1, yaw 0.3
    };
    const Row rows[] = {
        {M_PI / 2, -0.2, 0.0},
        {-M_PI / 2, 0.4, 0.0},
        {M_PI / 2 - 0.01, 0.1, 0.3},  // outside the band: unchanged
    };
    for (const Row& r : rows) {
        const double pose[6] = {1, 2, 3, 0.1, r.pitch, 0.3};
        double T[16], back[6];
        pose_to_frame(pose, T);
        frame_to_pose(T, back);
        EXPECT_NEAR(back[3], r.roll, 1e-9) << r.pitch;
        EXPECT_NEAR(back[4], r.pitch, 1e-9) << r.pitch;
        EXPECT_NEAR(back[5], r.yaw, 1e-9) << r.pitch;
        expect_near(back, pose, 3, 0, "position");
        // Whatever the split, the rotation is the same.
        double T2[16];
        pose_to_frame(back, T2);
        expect_near(T2, T, 16, 1e-9, "same rotation");
    }
}

TEST(AxisAngle, IdentityAndHalfTurnTieRules)
{
    struct Row {
        double R[9];
        double angle;
        double axis[3];
    };
    const double h = 0.7071067811865476;
    const Row rows[] = {
        {{1, 0, 0, 0, 1, 0, 0, 0, 1}, 0.0, {0, 0, 1}},
        {{1, 0, 0, 0, -1, 0, 0, 0, -1}, M_PI, {1, 0, 0}},
        {{-1, 0, 0, 0, 1, 0, 0, 0, -1}, M_PI, {0, 1, 0}},
        {{-1, 0, 0, 0, -1, 0, 0, 0, 1}, M_PI, {0, 0, 1}},
        // xx = yy > zz: the tie goes to the later (y) case.
        {{0, 1, 0, 1, 0, 0, 0, 0, -1}, M_PI, {h, h, 0}},
        // xx = yy = zz is impossible for a half turn; yy = zz > xx: z case.
        {{-1, 0, 0, 0, 0, 1, 0, 1, 0}, M_PI, {0, h, h}},
        // Quarter turn about z: generic branch.
        {{0, -1, 0, 1, 0, 0, 0, 0, 1}, M_PI / 2, {0, 0, 1}},
    };
    for (const Row& r : rows) {
        double T[16], angle = -1, axis[3];
        frame_of(r.R, T);
        rot_to_axis_angle(T, &angle, axis);
        EXPECT_NEAR(angle, r.angle, 1e-12);
        expect_near(axis, r.axis, 3, 1e-9, "axis");
    }
}

TEST(Rotvec, SplitZeroAndRoundTrip)
{
    const double z[3] = {0, 0, 0};
    double angle = -1, axis[3];
    split_rotvec(z, &angle, axis);
    EXPECT_EQ(angle, 0.0);
    const double ez[3] = {0, 0, 1};
    expect_near(axis, ez, 3, 0, "zero axis");
    const double pose[6] = {10, 20, 30, 0, 0, 0};
    double T[16];
    rotvec_pose_to_frame(pose, T);
    const double Tw[16] = {1, 0, 0, 10, 0, 1, 0, 20, 0, 0, 1, 30, 0, 0, 0, 1};
    expect_near(T, Tw, 16, 0, "zero rotation");

    std::mt19937 rng(21);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int i = 0; i < 200; ++i) {
        double p[6] = {100 * u(rng), 100 * u(rng), 100 * u(rng), u(rng), u(rng), u(rng)};
        vec_normalize(3, p + 3);
        vec_scale(3, p + 3, 3.1 * (u(rng) + 1) / 2 + 0.001);  // angle below pi
        double F[16], back[6];
        rotvec_pose_to_frame(p, F);
        frame_to_pos_rotvec(F, back);
        expect_near(back, p, 6, 1e-9, "rotvec pose round trip");
        double R[9], v[3];
        rotvec_to_rot(p + 3, R);
        rot_to_rotvec(R, v);
        expect_near(v, p + 3, 3, 1e-9, "rotvec round trip");
        // The quaternion form agrees with the Rodrigues form.
        double R2[9];
        rodrigues_rotation(p + 3, R2);
        expect_near(R, R2, 9, 1e-12, "quaternion vs Rodrigues");
    }
    // axis_angle_to_frame: rotation with zero translation, axis first.
    double F[16];
    const double ax[3] = {0, 0, 1};
    axis_angle_to_frame(ax, F, M_PI / 2);
    const double Fw[16] = {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    expect_near(F, Fw, 16, 1e-15, "axis_angle_to_frame");
}

TEST(FrameOps, ErrorOffsetTwistAndChanges)
{
    const double p1[6] = {100, 0, 50, 0.2, -0.3, 1.0};
    double T1[16], T2[16];
    pose_to_frame(p1, T1);
    double e[6];
    frame_pose_error(T1, T1, e);
    for (double v : e) EXPECT_NEAR(v, 0, 1e-15);

    // T2 = Rz(0.1) about the base z axis applied to T1, shifted by (1, 2, 3).
    const double z[3] = {0, 0, 1};
    double Rz[16];
    axis_angle_to_frame(z, Rz, 0.1);
    mat4_mul(Rz, T1, T2);
    T2[3] = T1[3] + 1;
    T2[7] = T1[7] + 2;
    T2[11] = T1[11] + 3;
    frame_pose_error(T1, T2, e);
    const double ew[6] = {1, 2, 3, 0, 0, std::sin(0.1)};
    expect_near(e, ew, 6, 1e-12, "error in base coordinates");
    EXPECT_NEAR(frame_distance(T1, T2), std::sqrt(14.0), 1e-12);

    // pose_offset: linear half is the plain difference, the rotation that of T2 T1^-1.
    double p2[6];
    frame_to_pose(T2, p2);
    double off[6];
    ASSERT_EQ(pose_offset(p1, p2, 0, 1, off), SolveResult::kOk);
    const double offw[6] = {1, 2, 3, 0, 0, 0.1};
    expect_near(off, offw, 6, 1e-9, "pose_offset rotvec out");
    ASSERT_EQ(pose_offset(p1, p2, 0, 0, off), SolveResult::kOk);
    expect_near(off, offw, 6, 1e-9, "pose_offset rpy out");

    // frame_twist with dead bands.
    double tw[6];
    double A[16], B[16];
    pose_to_frame(p1, B);
    pose_to_frame(p1, A);
    A[3] += 0.3;  // 0.09 mm^2 < 0.1
    ASSERT_EQ(frame_twist(A, B, tw, 1.0), SolveResult::kOk);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tw[i], 0.0);
    A[3] += 0.1;  // 0.16 mm^2
    EXPECT_EQ(frame_twist(A, B, tw, 1.0), SolveResult::kOk);
    EXPECT_NEAR(tw[0], 0.4, 1e-12);
    axis_angle_to_frame(z, Rz, 0.001);
    mat4_mul(Rz, B, A);
    EXPECT_EQ(frame_twist(A, B, tw, 1.0), SolveResult::kOk);
    for (int i = 3; i < 6; ++i) EXPECT_EQ(tw[i], 0.0);
    axis_angle_to_frame(z, Rz, 0.01);
    mat4_mul(Rz, B, A);
    EXPECT_EQ(frame_twist(A, B, tw, 0.5), SolveResult::kOk);  // 0.005 rad/s, above the dead band
    EXPECT_NEAR(tw[5], 0.005, 1e-9);
    EXPECT_EQ(frame_twist(A, B, tw, 0.1), SolveResult::kOk);  // 0.001 rad/s, inside it
    EXPECT_EQ(tw[5], 0.0);
    double degenerate[16] = {};
    EXPECT_EQ(frame_twist(A, degenerate, tw, 1.0), SolveResult::kUnsolvable);
    for (double v : tw) EXPECT_EQ(v, 0.0);

    // rotvec_between_frames = rotvec of RA R(v) RB^-1; with A = B = I it is v.
    const double I[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const double v[3] = {0.1, 0.2, -0.3};
    double out[3];
    ASSERT_EQ(rotvec_between_frames(I, I, v, out), SolveResult::kOk);
    expect_near(out, v, 3, 1e-12, "identity frames");
    // Conjugation by a frame turns the axis with it.
    ASSERT_EQ(rotvec_between_frames(T1, T1, v, out), SolveResult::kOk);
    double R1[9], turned[3];
    frame_rotation(T1, R1);
    mat3_mul_vec(R1, v, turned);
    expect_near(out, turned, 3, 1e-12, "conjugated");

    // rotate_twist and its inverse undo each other.
    const double w6[6] = {1, 2, 3, 4, 5, 6};
    double r6[6], b6[6];
    rotate_twist(T1, w6, r6);
    rotate_twist_inverse(T1, r6, b6);
    expect_near(b6, w6, 6, 1e-12, "rotate_twist round trip");
}

TEST(DhAndJacobian, LinkFrameAndColumn)
{
    double T[16];
    const double zero[4] = {0, 0, 0, 0};
    dh_link_frame(zero, T);
    const double I[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    expect_near(T, I, 16, 0, "zero row");
    const double row[4] = {M_PI / 2, 100, 0, 0};
    dh_link_frame(row, T);
    const double Tw[16] = {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 100, 0, 0, 0, 1};
    expect_near(T, Tw, 16, 1e-15, "x onto y, lifted 100");
    // alpha and a: RotX(alpha) TransX(a) RotZ(theta) TransZ(d) by products.
    const double row2[4] = {0.4, 30, -0.7, 50};
    dh_link_frame(row2, T);
    const double x[3] = {1, 0, 0}, zax[3] = {0, 0, 1};
    double Rx[16], Rzt[16], Tx[16] = {1, 0, 0, 50, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
                            Tz[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 30, 0, 0, 0, 1};
    axis_angle_to_frame(x, Rx, -0.7);
    axis_angle_to_frame(zax, Rzt, 0.4);
    double P1[16], P2[16], P3[16];
    mat4_mul(Rx, Tx, P1);
    mat4_mul(P1, Rzt, P2);
    mat4_mul(P2, Tz, P3);
    expect_near(T, P3, 16, 1e-12, "modified DH product");

    // Joint at the base turning about z, end 100 mm along x: v = z x p = (0, 100, 0).
    const double U[16] = {1, 0, 0, 100, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    double col[6];
    revolute_jacobian_column(I, U, col);
    const double colw[6] = {0, 100, 0, 0, 0, 1};
    expect_near(col, colw, 6, 1e-12, "jacobian column");
}

#ifdef KELO_HAVE_KDL
// Independent rotation library: same roll-pitch-yaw convention and the same
// rotation vector; checked away from the pitch band where the split of roll
// and yaw is a convention of its own.
TEST(CrossCheck, RpyAndRotvecAgainstIndependentLibrary)
{
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> ang(-M_PI, M_PI);
    std::uniform_real_distribution<double> pit(-M_PI / 2, M_PI / 2);
    int checked = 0;
    for (int i = 0; i < 2000; ++i) {
        const double pose[6] = {0, 0, 0, ang(rng), pit(rng), ang(rng)};
        double T[16];
        pose_to_frame(pose, T);
        const KDL::Rotation k = KDL::Rotation::RPY(pose[3], pose[4], pose[5]);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) ASSERT_NEAR(T[r * 4 + c], k(r, c), 1e-12);
        if (std::fabs(std::fabs(T[8]) - 1.0) < 1e-4) continue;  // near the singular band
        double back[6];
        frame_to_pose(T, back);
        double kr, kp, ky;
        k.GetRPY(kr, kp, ky);
        EXPECT_NEAR(back[3], kr, 1e-9);
        EXPECT_NEAR(back[4], kp, 1e-9);
        EXPECT_NEAR(back[5], ky, 1e-9);

        // Rotation vector of the same rotation, away from the half turn (where
        // angles within ~0.0014 rad of pi are taken as pi and the sign of the
        // axis is a convention) and from tiny angles (taken as no rotation).
        const KDL::Vector kv = k.GetRot();
        if (kv.Norm() > M_PI - 0.01 || kv.Norm() < 0.01) continue;
        double v[3], R[9];
        frame_rotation(T, R);
        rot_to_rotvec(R, v);
        EXPECT_NEAR(v[0], kv.x(), 1e-9);
        EXPECT_NEAR(v[1], kv.y(), 1e-9);
        EXPECT_NEAR(v[2], kv.z(), 1e-9);
        double W[9], w[3];
        log_rotation(R, W);
        skew_to_vec(W, w);
        EXPECT_NEAR(vec_distance(3, w, v), 0, 1e-9);

        // And back: rotation of a rotation vector.
        const KDL::Rotation kb = KDL::Rotation::Rot(kv, kv.Norm());
        double Rb[9];
        rotvec_to_rot(v, Rb);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(Rb[r * 3 + c], kb(r, c), 1e-9);
        ++checked;
    }
    EXPECT_GT(checked, 1800);
}
#endif
