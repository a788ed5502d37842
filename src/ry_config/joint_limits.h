#pragma once
// Per-type joint ranges and the checks built on them. Every check returns a
// bitmask: bit i (2^i) set means joint i+1 is reported; 0 means all pass.
#include <atomic>

#include "maths/robot_types_basic.h"
// robot_type and model_number (plain globals of the configuration) pick the
// table of get_joint_range and the per-type checks.
#include "ry_config/ry_config.h"

// Tolerance by which check_joint_range widens both bounds (rad).
constexpr double kJointRangeTolerance = 1e-5;
// Hard limit of every joint (rad): 4 pi.
constexpr double kHardJointLimit = 12.566370614359172;
// First hardware number of the narrower tables of types 5, 6 and 7.
constexpr int kNarrowRangeModel = 8405;

// Latch of check_joint_range per joint: -1 found below its range, 0 none, +1
// above. One process-wide table shared by the motor loop, the step process,
// the streaming generators and command threads; each word is atomic.
extern std::atomic<int> joint_limit_state[kMaxJoints];

// Source of the robot's current joint position (rad, 7 values; the simulated
// one in simulation) used by the latched check. The robot state registers its
// reader; until then a latched joint is checked as if it had no latch.
using JointPositionReader = void (*)(double q[kMaxJoints]);
void set_joint_position_reader(JointPositionReader reader);
// Result of the lookups below.
enum class JointTableResult : int {
    kOk = 0,
    kNone = -1,  // no position reader registered, or no table for the type: outputs untouched
};

// The robot's current joint position through the registered reader.
[[nodiscard]] JointTableResult read_joint_position(double q[kMaxJoints]);

// Number of joints of a robot type (7, 6 or 5); 0 for an unknown type.
int joint_count_of_type(int type);
// Fills lower and upper with the table of type and hardware number (only the
// type's joint count of entries); kNone for an unknown type.
[[nodiscard]] JointTableResult joint_range_of(int type, int hardware, double lower[kMaxJoints], double upper[kMaxJoints]);

// The table of the running robot_type and model_number; untouched for an unknown type.
void get_joint_range(double lower[kMaxJoints], double upper[kMaxJoints]);
void get_joint_range_type3(double lower[kMaxJoints], double upper[kMaxJoints]);
void get_joint_range_type5(double lower[kMaxJoints], double upper[kMaxJoints]);
void get_joint_range_type6(double lower[kMaxJoints], double upper[kMaxJoints]);
void get_joint_range_type7(double lower[kMaxJoints], double upper[kMaxJoints]);
void get_joint_range_type8(double lower[kMaxJoints], double upper[kMaxJoints]);
void get_joint_range_type9(double lower[kMaxJoints], double upper[kMaxJoints]);
void get_joint_range_type11(double lower[kMaxJoints], double upper[kMaxJoints]);
void get_joint_range_type12(double lower[kMaxJoints], double upper[kMaxJoints]);

// check_joint_range over the type's joints with its table (types 5, 6, 7 by model_number).
int check_joint_range_type3(const double q[kMaxJoints]);
int check_joint_range_type5(const double q[kMaxJoints]);
int check_joint_range_type6(const double q[kMaxJoints]);
int check_joint_range_type7(const double q[kMaxJoints]);
int check_joint_range_type8(const double q[kMaxJoints]);
int check_joint_range_type9(const double q[kMaxJoints]);
int check_joint_range_type11(const double q[kMaxJoints]);
int check_joint_range_type12(const double q[kMaxJoints]);

// Latched check of joints 1..count (note: upper before lower). Bounds widened
// by kJointRangeTolerance. A joint already outside its range may be commanded
// back toward it or held; only targets further out are reported.
int check_joint_range(int count, const double q[kMaxJoints], const double upper[kMaxJoints],
                      const double lower[kMaxJoints]);
// Joints 1-6 with q > upper or q < lower; no tolerance, no latch.
int check_joint_range_minmax(const double q[kMaxJoints], const double lower[kMaxJoints],
                             const double upper[kMaxJoints]);
// Joints among the first count beyond +/-4 pi (exactly 4 pi passes).
int check_hard_joint_range(int count, const double q[kMaxJoints]);
int check_hard_joint_range6(const double q[kMaxJoints]);
