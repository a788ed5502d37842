// Process-wide robot-model table of the planning chain. See motion_model.h.
#include "task/motion_model.h"

#include <cstring>

MotionModelOps& motion_model() {
    static MotionModelOps ops;
    return ops;
}

int mm_forward_kinematics(const double q[7], double T[16]) {
    auto fn = motion_model().forward_kinematics.load(std::memory_order_acquire);
    if (fn) return fn(q, T);
    // No model: the identity frame keeps callers' arithmetic defined.
    std::memset(T, 0, 16 * sizeof(double));
    T[0] = T[5] = T[10] = T[15] = 1.0;
    return -1;
}

int mm_inverse_kinematics(const double T[16], const double seed[7], double q[7], uint8_t jump_limited,
                          IkSolutionList* solutions, uint8_t clip_to_pi) {
    auto fn = motion_model().inverse_kinematics.load(std::memory_order_acquire);
    return fn ? fn(T, seed, q, jump_limited, solutions, clip_to_pi) : -1;
}

int mm_ik_line_steps(const double seed[7], const double start[16], const double target[16], double q[7],
                     double step_mm) {
    auto fn = motion_model().ik_line_steps.load(std::memory_order_acquire);
    return fn ? fn(seed, start, target, q, step_mm) : -1;
}
