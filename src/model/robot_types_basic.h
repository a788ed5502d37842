#pragma once
// Plain geometric record types shared by every subsystem.
//   Frame4x4: row-major homogeneous transform, translation (mm) in elements 3, 7, 11.
//   JointArray: 7 joint values (rad); six-axis arms leave the seventh 0.
using Frame4x4 = double[16];
using JointArray = double[7];
