#pragma once
// The robot-model operations the planning chain uses (forward and inverse
// kinematics), reached through one process-wide table of function pointers so
// the task and step processes can be driven by a small stand-in model in
// tests. install_robotics_motion_model() points them at the Robotics facade;
// the start-up sequence calls it once before the task and step processes run.
#include <atomic>
#include <cstdint>

#include "model/kinematics_types.h"

struct MotionModelOps {
    // Robotics::forward_kinematics (joints rad, out Frame4x4 mm): 0.
    std::atomic<int (*)(const double q[7], double T[16])> forward_kinematics{nullptr};
    // Robotics::inverse_kinematics (target, seed, out joints, jump-limited, alternatives or null,
    // clip to +-pi): 0 or a negative solver code.
    std::atomic<int (*)(const double T[16], const double seed[7], double q[7], uint8_t jump_limited,
                        IkSolutionList* solutions, uint8_t clip_to_pi)>
        inverse_kinematics{nullptr};
    // Robotics::ik_line_steps (seed, start, target, out joints, step mm): 0 or a negative code.
    std::atomic<int (*)(const double seed[7], const double start[16], const double target[16], double q[7],
                        double step_mm)>
        ik_line_steps{nullptr};
};

// The process-wide table.
MotionModelOps& motion_model();

// Points the table at the Robotics facade.
void install_robotics_motion_model();

// Calls through the table. Without an installed model forward kinematics
// yields the identity frame and both solvers fail with -1.
int mm_forward_kinematics(const double q[7], double T[16]);
int mm_inverse_kinematics(const double T[16], const double seed[7], double q[7], uint8_t jump_limited,
                          IkSolutionList* solutions, uint8_t clip_to_pi);
int mm_ik_line_steps(const double seed[7], const double start[16], const double target[16], double q[7],
                     double step_mm);
