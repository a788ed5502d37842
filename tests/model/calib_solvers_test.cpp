/*
 * Builds inputs from a known answer, runs the calibration solvers and the screw-motion helpers on
 * them, and checks that the answer comes back within a tolerance. A pose is x, y, z, roll, pitch,
 * yaw with angles in radians; pose_to_frame turns it into a row-major 4x4 frame whose translation
 * sits at indices 3, 7 and 11. Degenerate inputs follow the good ones inside the same test, so
 * later steps reuse and alter the earlier arrays. The tests share nothing but kPi.
 */
#include "model/calib_solvers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"
#include "maths/twist_ops.h"

namespace {

constexpr double kPi = 3.141592653589793;

TEST(CalibTcpPosition, FourPosesAboutAFixedTipSolveTheOffset)
{
    // The tool tip c stays put while the flange turns about distinct axes.
    const double t_true[3] = {12.0, -7.0, 95.0};
    const double c[3] = {400.0, 100.0, 250.0};
    const double rpy[4][3] = {{0, 0, 0}, {0.4, 0, 0}, {0, 0.5, 0.1}, {0.2, -0.3, 0.6}};
    // Four 4x4 frames lie back to back, so frame k starts at element 16 * k.
    double T[64];
    for (int k = 0; k < 4; ++k) {
        double pose[6] = {0, 0, 0, rpy[k][0], rpy[k][1], rpy[k][2]};
        pose_to_frame(pose, T + 16 * k);
        double Rt[9], R[9];
        frame_rotation(T + 16 * k, R);
        mat3_mul_vec(R, t_true, Rt);
        // Choosing the flange position as c - R * t_true makes position + R * t_true equal c for
        // each pose, which is the condition the solver inverts. For k = 0, R is the identity and
        // the position is (388, 107, 155).
        T[16 * k + 3] = c[0] - Rt[0];
        T[16 * k + 7] = c[1] - Rt[1];
        T[16 * k + 11] = c[2] - Rt[2];
    }
    double t[3];
    testing::internal::CaptureStderr();
    EXPECT_EQ(calib_tcp_position(T, t), CalibResult::kOk);
    // rfind with start position 0 matches only at the beginning, so the captured text must start
    // with this prefix.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("solution_err: 0.0000", 0), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(t[i], t_true[i], 1e-6);

    // Same orientation four times: the offset is not observable.
    double same[64];
    // All four copies carry the rotation of pose 0 and differ only in x: 388, 398, 408, 418. With
    // equal rotations the differences between the pose equations no longer contain the offset,
    // hence the rank error.
    for (int k = 0; k < 4; ++k) {
        std::memcpy(same + 16 * k, T, 16 * sizeof(double));
        same[16 * k + 3] += 10.0 * k;
    }
    EXPECT_EQ(calib_tcp_position(same, t), CalibResult::kRankDeficient);

    // Tip moving between the poses: the residual gives it away.
    T[16 * 3 + 3] += 200.0;
    // The four rotations still differ, so the system can be solved, but the last flange x is 200
    // off and no single offset fits all poses. This edit comes last because it spoils T.
    EXPECT_EQ(calib_tcp_position(T, t), CalibResult::kInaccurate);
}

TEST(CalibTcpOrientation, RelativeOrientationOfTheTool)
{
    const double flange[6] = {0, 0, 0, 0.3, -0.2, 0.5};
    double rpy[3];
    calib_tcp_orientation(flange, flange, rpy);
    for (double v : rpy) EXPECT_NEAR(v, 0.0, 1e-12);
    // The tool yawed 90 degrees about the flange's z axis.
    double Te[16], Rz[16], Tt[16], tool[6];
    pose_to_frame(flange, Te);
    const double z[3] = {0, 0, 1};
    axis_angle_to_frame(z, Rz, kPi / 2);
    // Multiplying on the right turns about the flange's own z axis, so the orientation relative to
    // the flange is a pure yaw whatever the flange angles are.
    mat4_mul(Te, Rz, Tt);
    frame_to_pose(Tt, tool);
    calib_tcp_orientation(flange, tool, rpy);
    EXPECT_NEAR(rpy[0], 0.0, 1e-9);
    EXPECT_NEAR(rpy[1], 0.0, 1e-9);
    EXPECT_NEAR(rpy[2], kPi / 2, 1e-9);
}

TEST(CalibUserFrame, AxesFromThreePoints)
{
    // Only the positions are given; the remaining three elements are zero-initialised.
    const double p1[6] = {0, 0, 0}, p2[6] = {100, 0, 0}, p3[6] = {100, 100, 0};
    double rpy[3];
    calib_user_frame(p1, p2, p3, 0, 0, rpy);
    for (double v : rpy) EXPECT_NEAR(v, 0.0, 1e-12);
    // Teach points that are not perpendicular still give the proper frame.
    const double p3_slanted[6] = {200, 100, 0};
    // The slanted third point still lies in the z = 0 plane on the positive y side, so the axes
    // come out unchanged.
    calib_user_frame(p1, p2, p3_slanted, 0, 0, rpy);
    for (double v : rpy) EXPECT_NEAR(v, 0.0, 1e-12);
    // Collinear points: no frame, angles zero.
    const double p3_line[6] = {300, 0, 0};
    calib_user_frame(p1, p2, p3_line, 0, 0, rpy);
    for (double v : rpy) EXPECT_EQ(v, 0.0);
}

TEST(CalibUserFrame, EverySelectorGivesAProperRotation)
{
    // Points of a frame turned by R, slanted: the result must be a rotation
    // (orthonormal, determinant 1) whose inverse maps the taught directions.
    const double turn[6] = {0, 0, 0, 0.3, -0.4, 0.9};
    double R[16];
    pose_to_frame(turn, R);
    // The three local points share z = 30, so their plane is parallel to the local xy plane and
    // its normal in base coordinates is the third column of R.
    const double local[3][3] = {{10, 20, 30}, {130, 25, 30}, {170, 140, 30}};
    double pts[3][6] = {};
    for (int k = 0; k < 3; ++k) {
        double w[3];
        double Rr[9];
        frame_rotation(R, Rr);
        mat3_mul_vec(Rr, local[k], w);
        std::memcpy(pts[k], w, sizeof w);
    }
    for (int s1 = 0; s1 < 2; ++s1) {
        for (int s2 = 0; s2 < 2; ++s2) {
            // The trace value 0 to 3 identifies the selector pair when a check fails.
            SCOPED_TRACE(s1 * 2 + s2);
            double rpy[3];
            calib_user_frame(pts[0], pts[1], pts[2], s1, s2, rpy);
            double pose[6] = {0, 0, 0, rpy[0], rpy[1], rpy[2]}, F[16];
            pose_to_frame(pose, F);
            double Fr[9], Rr[9], M[9];
            frame_rotation(F, Fr);
            frame_rotation(R, Rr);
            // The taught plane's normal (R z) seen through the result is a
            // coordinate axis, whatever the selectors.
            mat_mul(3, 3, 3, Fr, Rr, M);
            // M is Fr * Rr, so its third column is the plane normal after the result is applied.
            // Fr is used without transposing because the result maps base directions into the new
            // frame.
            const double z[3] = {M[2], M[5], M[8]};
            // A unit vector whose largest absolute component is 1 lies along a coordinate axis;
            // fabs accepts either sign.
            const double big = std::fmax(std::fabs(z[0]), std::fmax(std::fabs(z[1]), std::fabs(z[2])));
            EXPECT_NEAR(big, 1.0, 1e-9);
        }
    }
}

TEST(CalibWorldOffset, NegatedRotatedOrigin)
{
    const double pose[6] = {0, 0, 0, 0, 0, kPi / 2};
    const double origin[3] = {100, 0, 0};
    double pos[3];
    // A yaw of 90 degrees takes (100, 0, 0) to (0, 100, 0), and negating gives (0, -100, 0). Using
    // the inverse rotation would give +100, so the sign of y pins the direction of the rotation.
    calib_world_offset(pose, origin, pos);
    EXPECT_NEAR(pos[0], 0.0, 1e-9);
    EXPECT_NEAR(pos[1], -100.0, 1e-9);
    EXPECT_NEAR(pos[2], 0.0, 1e-9);
}

TEST(TwistOps, ExponentialAndLogarithm)
{
    // Twists hold the rotation axis in the first three elements and the linear part in the last
    // three.
    const double tw[6] = {0, 0, 1, 0, 0, 0};
    double E[16];
    twist_exp(tw, 0.0, E);
    // Indices 0, 5, 10 and 15 are the diagonal, so a zero angle must give the identity.
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(E[i], (i % 5 == 0) ? 1.0 : 0.0, 1e-15);
    twist_exp(tw, kPi / 2, E);
    EXPECT_NEAR(E[0], 0.0, 1e-12);
    EXPECT_NEAR(E[1], -1.0, 1e-12);
    EXPECT_NEAR(E[4], 1.0, 1e-12);
    EXPECT_NEAR(E[3], 0.0, 1e-12);

    const double T[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 5, 0, 0, 0, 1};
    double lt[6], th;
    frame_log(T, lt, &th);
    // Without rotation, theta is the distance travelled and the linear part is a unit vector: 5
    // along z becomes theta 5 and direction (0, 0, 1).
    EXPECT_NEAR(th, 5.0, 1e-12);
    const double pure[6] = {0, 0, 0, 0, 0, 1};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(lt[k], pure[k], 1e-12);

    // log(exp(xi theta)) gives the twist back for a general screw.
    double w[3] = {1, 2, 2};
    // The axis must have unit length for theta to come back as the angle; (1, 2, 2) has length 3.
    // The angle 1.1 is below pi, so the logarithm does not pick a different turn.
    vec_normalize(3, w);
    const double xi[6] = {w[0], w[1], w[2], 30, -40, 12};
    twist_exp(xi, 1.1, E);
    frame_log(E, lt, &th);
    EXPECT_NEAR(th, 1.1, 1e-9);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(lt[k], xi[k], 1e-7);
}

TEST(TwistOps, AxisPointAlignmentAdjointQuaternion)
{
    // Axis along z through (3, 4, 0): v = -w x p.
    const double p[3] = {3, 4, 0}, w[3] = {0, 0, 1};
    double v[3];
    // p x w equals -w x p and gives (4, -3, 0). Since p is perpendicular to the axis, it is the
    // axis point nearest the origin, and w x v returns exactly (3, 4, 0).
    vec_cross(p, w, v);
    const double tw[6] = {0, 0, 1, v[0], v[1], v[2]};
    double q[3];
    twist_axis_point(tw, q);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(q[k], p[k], 1e-9);

    const double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double out[9];
    // The z axis already points along w, so the matrix must come back unchanged, compared exactly.
    align_frame_z(R, w, out);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(out[k], R[k]);
    double d[3] = {0.1, 0.2, 0.9};
    vec_normalize(3, d);
    align_frame_z(R, d, out);
    // Elements 2, 5 and 8 are the third column, the frame's z axis in base coordinates.
    EXPECT_NEAR(out[2], d[0], 1e-7);
    EXPECT_NEAR(out[5], d[1], 1e-7);
    EXPECT_NEAR(out[8], d[2], 1e-7);

    // Ad(A B) = Ad(A) Ad(B).
    const double pa[6] = {10, 20, 30, 0.1, 0.2, 0.3}, pb[6] = {-5, 7, 1, -0.4, 0.1, 0.6};
    double A[16], B[16], AB[16], Ad_a[36], Ad_b[36], Ad_ab[36], prod[36];
    pose_to_frame(pa, A);
    pose_to_frame(pb, B);
    mat4_mul(A, B, AB);
    frame_adjoint(A, Ad_a);
    frame_adjoint(B, Ad_b);
    frame_adjoint(AB, Ad_ab);
    mat_mul(6, 6, 6, Ad_a, Ad_b, prod);
    for (int k = 0; k < 36; ++k) EXPECT_NEAR(prod[k], Ad_ab[k], 1e-9);

    // Quaternion of a yaw of 0.7.
    const double quat[4] = {std::cos(0.35), 0, 0, std::sin(0.35)};
    double rpy[3];
    quat_to_rpy(quat, rpy);
    EXPECT_NEAR(rpy[0], 0.0, 1e-12);
    EXPECT_NEAR(rpy[1], 0.0, 1e-12);
    EXPECT_NEAR(rpy[2], 0.7, 1e-12);
}

}  // namespace
