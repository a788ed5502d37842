#pragma once
// Plain geometric record types shared by every subsystem.
//   Frame4x4: row-major homogeneous transform: rotation in elements 0-2, 4-6,
//             8-10, translation (mm) in elements 3, 7, 11, last row 0, 0, 0, 1.
//   JointArray: 7 joint values (rad); entries beyond the axis count are ignored.
//   PoseRpy: x, y, z (mm), roll, pitch, yaw (rad); R = Rz(yaw) * Ry(pitch) * Rx(roll).
//   PoseRotvec: x, y, z (mm), rotation vector rx, ry, rz (unit axis times angle, rad).
//   Rot3x3: row-major 3x3 rotation.
//   Twist6: linear half (elements 0-2) and angular half (elements 3-5).
using Frame4x4 = double[16];
using JointArray = double[7];
using PoseRpy = double[6];
using PoseRotvec = double[6];
using Rot3x3 = double[9];
using Twist6 = double[6];

// Joint count of every JointArray, whatever the arm's axis count.
constexpr int kMaxJoints = 7;

// Robot type (3, 5, 6, 7, 8, 9, 11 or 12); fixes the axis count and the tables.
using RobotType = int;

// Lower and upper joint ranges of one robot type and hardware generation.
struct JointLimits {
    double lower[kMaxJoints];  // lower bound per joint (rad)
    double upper[kMaxJoints];  // upper bound per joint (rad)
};
