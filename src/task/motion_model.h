#pragma once
// The robot-model operations the planning chain uses (forward and inverse
// kinematics). They go through the robot state's RobotModel seam, which the
// composition root binds to the Robotics facade and tests bind to a small
// stand-in model.
#include <cstdint>

#include "model/kinematics_types.h"

// Without a bound model forward kinematics yields the identity frame and both
// solvers fail with -1.
int mm_forward_kinematics(const double q[7], double T[16]);
int mm_inverse_kinematics(const double T[16], const double seed[7], double q[7], uint8_t jump_limited,
                          IkSolutionList* solutions, uint8_t clip_to_pi);
int mm_ik_line_steps(const double seed[7], const double start[16], const double target[16], double q[7],
                     double step_mm);
