#pragma once
// Calibration solvers of the teach-and-measure commands: TCP position from four
// flange frames, TCP orientation from two poses, user-frame orientation from
// three taught points, world-offset position from an orientation and an origin.
// Units: mm and rad; poses are PoseRpy, frames Frame4x4.

// Result of the TCP position; the command's log line prints its value.
enum class CalibResult : int {
    kOk = 0,
    kRankDeficient = -1,  // the orientations span rank below 3 (or an input not finite): no unique TCP
    kInaccurate = -2,     // the relative residual exceeds kCalibTcpMaxResidual
};
// Largest relative residual of an accepted TCP position.
constexpr double kCalibTcpMaxResidual = 0.1;

// TCP position t (flange frame, mm) with R_k t + p_k equal for the four
// consecutive frames T (4 x 16). t is written in every case.
[[nodiscard]] CalibResult calib_tcp_position(const double T[64], double t[3]);
// Orientation (roll, pitch, yaw) of the tool pose relative to the flange pose.
void calib_tcp_orientation(const double flange[6], const double tool[6], double rpy[3]);
// Orientation of the user frame through the points P1, P2, P3 (only x, y, z of
// each pose are used), with the axis choice of the two selectors; the axes are
// made orthonormal, so non-perpendicular teach points still give a proper
// rotation. Coincident or collinear points give (0, 0, 0).
void calib_user_frame(const double p1[6], const double p2[6], const double p3[6], int sel1, int sel2,
                      double rpy[3]);
// Position of the world offset: -R o, R the rotation of pose (its position is
// ignored), o the world origin in base coordinates (mm).
void calib_world_offset(const double pose[6], const double origin[3], double pos[3]);
