#include "maths/pose_geometry.h"

#include <cmath>

#include "maths/linear_solvers.h"
#include "maths/matrix_lib.h"

namespace {

// A rotation vector shorter than this (rad) is no rotation.
constexpr double kRotvecMinAngleRad = 1e-6;
// cos(angle) of a rotation this close to +1 or -1 is no turn or a half turn.
constexpr double kCosAngleTol = 1e-6;
// A squared axis component (n_i^2 = (R_ii + 1) / 2) of a half turn below this is none.
constexpr double kHalfTurnAxisTol2 = 1e-6;
// An axis vector shorter than this is left as it is rather than normalised.
constexpr double kAxisMinNorm = 1e-6;
// Band on R20 around -/+1 within which roll and yaw cannot be told apart.
constexpr double kPitchSingularBand = 1e-5;
// Axis component of a half turn whose diagonal term vanishes (7 digits, kept
// as written so results match the rest of the system bit for bit).
constexpr double kHalfTurnAxis = 0.7071068;
// Dead bands of frame_twist: squared linear speed (mm^2/s^2) and angular speed (rad/s).
constexpr double kTwistLinearDeadBand2 = 0.1;
constexpr double kTwistAngularDeadBand = 0.00175;

}  // namespace

void pose_to_frame(const double pose[6], double T[16])
{
    const double cr = std::cos(pose[3]), sr = std::sin(pose[3]);
    const double cp = std::cos(pose[4]), sp = std::sin(pose[4]);
    const double cy = std::cos(pose[5]), sy = std::sin(pose[5]);
    T[0] = cy * cp; T[1] = cy * sp * sr - sy * cr; T[2] = cy * sp * cr + sy * sr; T[3] = pose[0];
    T[4] = sy * cp; T[5] = sy * sp * sr + cy * cr; T[6] = sy * sp * cr - cy * sr; T[7] = pose[1];
    T[8] = -sp;     T[9] = cp * sr;                T[10] = cp * cr;               T[11] = pose[2];
    T[12] = 0.0;    T[13] = 0.0;                   T[14] = 0.0;                   T[15] = 1.0;
}

void frame_to_pose(const double T[16], double pose[6])
{
    pose[0] = T[3];
    pose[1] = T[7];
    pose[2] = T[11];
    const double r20 = T[8];
    // Within the band of pitch = +/-pi/2 roll and yaw cannot be told apart: the
    // whole rotation about the vertical goes into roll and yaw is 0.
    if (std::fabs(r20 + 1.0) < kPitchSingularBand) {
        pose[4] = M_PI / 2;
        pose[5] = 0.0;
        pose[3] = std::atan2(T[1], T[2]);
    } else if (std::fabs(r20 - 1.0) < kPitchSingularBand) {
        pose[4] = -M_PI / 2;
        pose[5] = 0.0;
        pose[3] = std::atan2(-T[1], -T[2]);
    } else {
        pose[4] = std::atan2(-r20, std::sqrt(T[9] * T[9] + T[10] * T[10]));
        pose[3] = std::atan2(T[9], T[10]);
        pose[5] = std::atan2(T[4], T[0]);
    }
}

void split_rotvec(const double v[3], double* angle, double axis[3])
{
    const double a = vec_norm(3, v);
    // No rotation has no axis: a fixed one keeps later products well defined.
    if (!(a >= kRotvecMinAngleRad)) {
        *angle = 0.0;
        axis[0] = 0.0;
        axis[1] = 0.0;
        axis[2] = 1.0;
        return;
    }
    *angle = a;
    for (int i = 0; i < 3; ++i) axis[i] = v[i] / a;
}

void axis_angle_to_rot(const double axis[3], double R[9], double angle)
{
    const double w = std::cos(angle / 2.0), s = std::sin(angle / 2.0);
    const double x = s * axis[0], y = s * axis[1], z = s * axis[2];
    R[0] = 1.0 - 2.0 * (y * y + z * z); R[1] = 2.0 * (x * y - w * z);       R[2] = 2.0 * (x * z + w * y);
    R[3] = 2.0 * (x * y + w * z);       R[4] = 1.0 - 2.0 * (x * x + z * z); R[5] = 2.0 * (y * z - w * x);
    R[6] = 2.0 * (x * z - w * y);       R[7] = 2.0 * (y * z + w * x);       R[8] = 1.0 - 2.0 * (x * x + y * y);
}

void axis_angle_to_frame(const double axis[3], double T[16], double angle)
{
    double R[9];
    axis_angle_to_rot(axis, R, angle);
    const double p[3] = {0.0, 0.0, 0.0};
    rot_pos_to_frame(R, p, T);
}

void rotvec_to_rot(const double v[3], double R[9])
{
    double angle, axis[3];
    split_rotvec(v, &angle, axis);
    axis_angle_to_rot(axis, R, angle);
}

void rotvec_pose_to_frame(const double pose[6], double T[16])
{
    double angle, axis[3];
    split_rotvec(pose + 3, &angle, axis);
    axis_angle_to_frame(axis, T, angle);
    T[3] = pose[0];
    T[7] = pose[1];
    T[11] = pose[2];
}

void rot_to_axis_angle(const double T[16], double* angle, double axis[3])
{
    const double r00 = T[0], r01 = T[1], r02 = T[2];
    const double r10 = T[4], r11 = T[5], r12 = T[6];
    const double r20 = T[8], r21 = T[9], r22 = T[10];
    double x = (r00 + r11 + r22 - 1.0) / 2.0;
    if (std::fabs(x - 1.0) < kCosAngleTol) {
        *angle = 0.0;
        axis[0] = 0.0;
        axis[1] = 0.0;
        axis[2] = 1.0;
    } else if (std::fabs(x + 1.0) < kCosAngleTol) {
        // Half turn: R - R^T vanishes, the axis comes from R = 2 n n^T - I,
        // read from the largest diagonal term for the best conditioning.
        *angle = M_PI;
        const double xx = (r00 + 1.0) / 2.0, yy = (r11 + 1.0) / 2.0, zz = (r22 + 1.0) / 2.0;
        const double xy = (r01 + r10) / 4.0, xz = (r02 + r20) / 4.0, yz = (r12 + r21) / 4.0;
        if (xx > yy && xx > zz) {
            if (std::fabs(xx) < kHalfTurnAxisTol2) {
                axis[0] = 0.0; axis[1] = kHalfTurnAxis; axis[2] = kHalfTurnAxis;
            } else {
                const double s = std::sqrt(xx);
                axis[0] = s; axis[1] = xy / s; axis[2] = xz / s;
            }
        } else if (yy > zz) {
            if (std::fabs(yy) < kHalfTurnAxisTol2) {
                axis[0] = kHalfTurnAxis; axis[1] = 0.0; axis[2] = kHalfTurnAxis;
            } else {
                const double s = std::sqrt(yy);
                axis[0] = xy / s; axis[1] = s; axis[2] = yz / s;
            }
        } else {
            if (std::fabs(zz) < kHalfTurnAxisTol2) {
                axis[0] = kHalfTurnAxis; axis[1] = kHalfTurnAxis; axis[2] = 0.0;
            } else {
                const double s = std::sqrt(zz);
                axis[0] = xz / s; axis[1] = yz / s; axis[2] = s;
            }
        }
    } else {
        if (x > 1.0) x = 1.0;
        if (x < -1.0) x = -1.0;
        *angle = std::acos(x);
        const double d = 2.0 * std::sin(*angle);
        axis[0] = (r21 - r12) / d;
        axis[1] = (r02 - r20) / d;
        axis[2] = (r10 - r01) / d;
    }
    const double n = vec_norm(3, axis);
    if (n > kAxisMinNorm)
        for (int i = 0; i < 3; ++i) axis[i] /= n;
}

void frame_to_pos_rotvec(const double T[16], double pose[6])
{
    pose[0] = T[3];
    pose[1] = T[7];
    pose[2] = T[11];
    double angle, axis[3];
    rot_to_axis_angle(T, &angle, axis);
    for (int i = 0; i < 3; ++i) pose[3 + i] = axis[i] * angle;
}

void rot_to_rotvec(const double R[9], double v[3])
{
    const double p[3] = {0.0, 0.0, 0.0};
    double T[16];
    rot_pos_to_frame(R, p, T);
    double angle, axis[3];
    rot_to_axis_angle(T, &angle, axis);
    for (int i = 0; i < 3; ++i) v[i] = axis[i] * angle;
}

void frame_rotation(const double T[16], double R[9])
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) R[i * 3 + j] = T[i * 4 + j];
}

double frame_distance(const double T1[16], const double T2[16])
{
    const double p1[3] = {T1[3], T1[7], T1[11]};
    const double p2[3] = {T2[3], T2[7], T2[11]};
    return vec_distance(3, p2, p1);
}

void frame_pose_error(const double T1[16], const double T2[16], double e[6])
{
    e[0] = T2[3] - T1[3];
    e[1] = T2[7] - T1[7];
    e[2] = T2[11] - T1[11];
    double R1[9], R2[9], R1t[9], M[9];
    frame_rotation(T1, R1);
    frame_rotation(T2, R2);
    mat_transpose(3, 3, R1, R1t);
    mat_mul(3, 3, 3, R2, R1t, M);
    e[3] = (M[7] - M[5]) / 2.0;
    e[4] = (M[2] - M[6]) / 2.0;
    e[5] = (M[3] - M[1]) / 2.0;
}

SolveResult pose_offset(const double pose1[6], const double pose2[6], int rotvec_in, int rotvec_out,
                        double out[6])
{
    double T1[16], T2[16], T1i[16], M[16];
    if (rotvec_in) {
        rotvec_pose_to_frame(pose1, T1);
        rotvec_pose_to_frame(pose2, T2);
    } else {
        pose_to_frame(pose1, T1);
        pose_to_frame(pose2, T2);
    }
    if (mat_inverse(4, T1, T1i) != SolveResult::kOk) return SolveResult::kUnsolvable;
    mat4_mul(T2, T1i, M);
    if (rotvec_out)
        frame_to_pos_rotvec(M, out);
    else
        frame_to_pose(M, out);
    // The linear part is the plain difference of the positions, not the
    // translation of M (which mixes in the rotation of pose1).
    for (int i = 0; i < 3; ++i) out[i] = pose2[i] - pose1[i];
    return SolveResult::kOk;
}

SolveResult frame_twist(const double A[16], const double B[16], double out[6], double k)
{
    double Bi[16], M[16];
    if (mat4_inverse(B, Bi) != SolveResult::kOk) {
        // No motion can be derived from a degenerate frame; say so instead of
        // reading an unwritten inverse.
        vec_zero(6, out);
        return SolveResult::kUnsolvable;
    }
    mat4_mul(A, Bi, M);
    double angle, axis[3];
    rot_to_axis_angle(M, &angle, axis);
    out[0] = k * (A[3] - B[3]);
    out[1] = k * (A[7] - B[7]);
    out[2] = k * (A[11] - B[11]);
    const double ka = k * angle;
    for (int i = 0; i < 3; ++i) out[3 + i] = axis[i] * ka;
    if (out[0] * out[0] + out[1] * out[1] + out[2] * out[2] < kTwistLinearDeadBand2) vec_zero(3, out);
    if (std::fabs(ka) < kTwistAngularDeadBand) vec_zero(3, out + 3);
    return SolveResult::kOk;
}

SolveResult rotvec_between_frames(const double A[16], const double B[16], const double v[3], double out[3])
{
    double RA[9], RB[9], Rv[9], Rvi[9], P[9], Pi[9], M[9];
    frame_rotation(A, RA);
    frame_rotation(B, RB);
    rotvec_to_rot(v, Rv);
    // RA * Rv * RB^-1 written as RA * (RB * Rv^-1)^-1.
    if (mat_inverse(3, Rv, Rvi) != SolveResult::kOk) return SolveResult::kUnsolvable;
    mat_mul(3, 3, 3, RB, Rvi, P);
    if (mat_inverse(3, P, Pi) != SolveResult::kOk) return SolveResult::kUnsolvable;
    mat_mul(3, 3, 3, RA, Pi, M);
    rot_to_rotvec(M, out);
    return SolveResult::kOk;
}

void rotate_twist(const double T[16], const double v[6], double out[6])
{
    double R[9];
    frame_rotation(T, R);
    mat3_mul_vec(R, v, out);
    mat3_mul_vec(R, v + 3, out + 3);
}

void rotate_twist_inverse(const double T[16], const double v[6], double out[6])
{
    double R[9], Rt[9];
    frame_rotation(T, R);
    mat_transpose(3, 3, R, Rt);
    mat3_mul_vec(Rt, v, out);
    mat3_mul_vec(Rt, v + 3, out + 3);
}

void dh_link_frame(const double dh[4], double T[16])
{
    const double ct = std::cos(dh[0]), st = std::sin(dh[0]);
    const double ca = std::cos(dh[2]), sa = std::sin(dh[2]);
    const double d = dh[1], a = dh[3];
    T[0] = ct;      T[1] = -st;     T[2] = 0.0;  T[3] = a;
    T[4] = st * ca; T[5] = ct * ca; T[6] = -sa;  T[7] = -d * sa;
    T[8] = st * sa; T[9] = ct * sa; T[10] = ca;  T[11] = d * ca;
    T[12] = 0.0;    T[13] = 0.0;    T[14] = 0.0; T[15] = 1.0;
}

void revolute_jacobian_column(const double T[16], const double U[16], double col[6])
{
    const double z[3] = {T[2], T[6], T[10]};
    double R[9];
    frame_rotation(T, R);
    const double p[3] = {U[3], U[7], U[11]};
    double w[3];
    mat3_mul_vec(R, p, w);
    vec_cross(z, w, col);
    col[3] = z[0];
    col[4] = z[1];
    col[5] = z[2];
}
