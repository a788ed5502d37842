#pragma once
// Pose and frame conversions and the small frame operations shared by the
// subsystems. Free functions over caller-owned arrays: inputs first, outputs
// after them (see maths/robot_types_basic.h for the record layouts):
//   PoseRpy: x, y, z (mm), roll, pitch, yaw (rad); R = Rz(yaw) * Ry(pitch) * Rx(roll).
//   PoseRotvec: x, y, z (mm), rotation vector (unit axis * angle, rad).
//   Frame4x4: row-major, translation (mm) in elements 3, 7, 11.
//   DH row: {theta, d, alpha, a} (rad, mm, rad, mm), theta = joint + offset.
//   6-vector: linear half (0-2), angular half (3-5).
// Stateless and reentrant.
#include "maths/matrix_lib.h"  // SolveResult

// T (Frame4x4) from a PoseRpy.
void pose_to_frame(const double pose[6], double T[16]);
// PoseRpy from T: roll and yaw in [-pi, pi], pitch in [-pi/2, pi/2]; within
// 1e-5 of R20 = -/+1 (pitch +/-pi/2) yaw is 0 and the vertical turn goes to roll.
void frame_to_pose(const double T[16], double pose[6]);

// T from a PoseRotvec.
void rotvec_pose_to_frame(const double pose[6], double T[16]);
// PoseRotvec from T; the angle lies in [0, pi].
void frame_to_pos_rotvec(const double T[16], double pose[6]);

// angle = |v|, axis = v / angle; angle 0 and axis (0, 0, 1) when |v| < 1e-6.
void split_rotvec(const double v[3], double* angle, double axis[3]);
// Rotation (3x3) about a unit axis (not normalised here) by angle (rad).
void axis_angle_to_rot(const double axis[3], double R[9], double angle);
// Frame with that rotation and translation 0.
void axis_angle_to_frame(const double axis[3], double T[16], double angle);
// Rotation (3x3) of a rotation vector.
void rotvec_to_rot(const double v[3], double R[9]);
// Angle in [0, pi] and unit axis of the 3x3 part of the frame T; angle 0 and
// axis (0, 0, 1) for no rotation.
void rot_to_axis_angle(const double T[16], double* angle, double axis[3]);
// Rotation vector of the rotation R (3x3).
void rot_to_rotvec(const double R[9], double v[3]);
// R = 3x3 part of T.
void frame_rotation(const double T[16], double R[9]);
// Distance (mm) between the origins of T1 and T2.
double frame_distance(const double T1[16], const double T2[16]);
// Error from T1 to T2 in base coordinates: e0..2 = p2 - p1, e3..5 = half the
// skew part of R2 * R1^T (sin(angle) * axis of the turn carrying R1 onto R2).
void frame_pose_error(const double T1[16], const double T2[16], double e[6]);
// Offset of pose2 from pose1: the rotation of T2 * T1^-1 as a PoseRotvec
// (rotvec_out != 0) or PoseRpy part, with poses read as PoseRotvec when
// rotvec_in != 0; out0..2 is the plain difference of the positions.
// kOk; kUnsolvable with out untouched when pose1 gives no invertible frame.
[[nodiscard]] SolveResult pose_offset(const double pose1[6], const double pose2[6], int rotvec_in, int rotvec_out,
                                      double out[6]);
// Scaled motion from B to A: out0..2 = k (pA - pB), out3..5 = axis * k * angle
// of A * B^-1; a linear half with squared norm below 0.1 and an angular half
// with |k * angle| below 0.00175 are set to 0 (dead bands of speed readings).
// kOk; kUnsolvable with out all 0 when B's 3x3 part cannot be inverted.
[[nodiscard]] SolveResult frame_twist(const double A[16], const double B[16], double out[6], double k);
// out = rotation vector of RA * R(v) * RB^-1 (RA, RB the 3x3 parts of frames A, B).
// kOk; kUnsolvable with out untouched when a rotation cannot be inverted.
[[nodiscard]] SolveResult rotvec_between_frames(const double A[16], const double B[16], const double v[3], double out[3]);
// Both halves of v turned by the rotation of T (rotate_twist) or by its
// transpose (rotate_twist_inverse).
void rotate_twist(const double T[16], const double v[6], double out[6]);
void rotate_twist_inverse(const double T[16], const double v[6], double out[6]);
// Modified-DH link frame RotX(alpha) * TransX(a) * RotZ(theta) * TransZ(d).
void dh_link_frame(const double dh[4], double T[16]);
// Geometric Jacobian column (base coordinates) of a revolute joint with frame T
// in the base and end frame U relative to that joint: (z x R p_U, z).
void revolute_jacobian_column(const double T[16], const double U[16], double col[6]);
