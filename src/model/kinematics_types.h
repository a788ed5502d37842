#pragma once
// Records shared by the kinematics classes, the DH tables and model building.
#include <vector>

#include "maths/robot_types_basic.h"

// Modified-DH table: row n (0-based) for joint n + 1: {theta offset (rad), d (mm),
// alpha (rad), a (mm)}. Five- and six-axis arms use the first 5 or 6 rows.
struct DhTable {
    double row[kMaxJoints][4];  // {theta offset rad, d mm, alpha rad, a mm} per joint
};

// Frame of every joint in base coordinates; entry i belongs to joint i + 1.
struct LinkFrames {
    double rot[kMaxJoints][9];     // rotation of the joint's frame, row-major
    double origin[kMaxJoints][3];  // origin of the joint's frame (mm)
};

// Product-of-exponentials model: seven joint twists in base coordinates and the
// flange frame at all joints zero.
struct PoeParams {
    double twist[kMaxJoints][6];  // unit axis omega (3), then v (3, m) per joint
    double home[16];              // Frame4x4 of the flange at zero joints, translation in m
};

// Result codes of every inverse-kinematics solver of the kinematics classes.
constexpr int kIkOk = 0;             // solved; the output joints are valid
constexpr int kIkNoSolution = -1;    // no closed-form solution, passes used up (5/6 axes), step capped at pi
constexpr int kIkPassesUsedUp = -2;  // the seven-axis numeric solver used up its passes
constexpr int kIkJointLimits = -3;   // the result lies outside the joint limits
constexpr int kIkStepFloor = -4;     // the numeric step factor fell below its floor
constexpr int kIkRestartsUsedUp = -5;  // every restart failed
// The line search of Robotics::ik_line_steps refused its step (outside (0, 10] mm).
constexpr int kIkBadLineStep = -999;

// Result of the model operations that can refuse, other than the solvers.
enum class ModelResult : int {
    kOk = 0,
    kRefused = -1,  // a frame without an inverse, no kinematics object or link frames for the type,
                    // or a TCP that would not move: outputs and object unchanged
};

// Optional list of alternative solutions of the closed forms (one joint vector per entry).
using IkSolutionList = std::vector<std::vector<double>>;
