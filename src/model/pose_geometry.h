#pragma once
// Pose and frame conversions. Free functions over caller-owned arrays:
// inputs first, outputs after them.
//   PoseRpy: x, y, z (mm), roll, pitch, yaw (rad); R = Rz(yaw) * Ry(pitch) * Rx(roll).

// T (Frame4x4) from a PoseRpy.
void pose_to_frame(const double pose[6], double T[16]);
// PoseRpy from T: roll and yaw in [-pi, pi], pitch in [-pi/2, pi/2].
void frame_to_pose(const double T[16], double pose[6]);
