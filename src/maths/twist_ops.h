#pragma once
// Frame operations on twists (unit rotation axis omega, then the linear part v)
// used by the product-of-exponentials kinematics and its calibration.
// Units: positions as the caller's frames hold them, angles in rad.

// E = exp([omega, v] theta) as a frame; omega used as stored (unit length).
void twist_exp(const double tw[6], double theta, double E[16]);
// The point of the twist's axis nearest the origin: -pinv(skew(omega)) v.
void twist_axis_point(const double tw[6], double p[3]);
// R turned about z x d so that its third column points along the unit
// direction d; R unchanged when z and d are parallel or opposite.
void align_frame_z(const double R[9], const double d[3], double out[9]);
// Adjoint of T = [R, p]: the 6 x 6 matrix [R, 0; skew(p) R, R], row-major.
void frame_adjoint(const double T[16], double Ad[36]);
// Logarithm of T: unit twist tw and angle *theta (a pure translation gives
// omega = 0, v = p / |p|, theta = |p|; everything zero below 1e-6).
void frame_log(const double T[16], double tw[6], double* theta);
// Roll, pitch, yaw of the unit quaternion (w, x, y, z).
void quat_to_rpy(const double q[4], double rpy[3]);
