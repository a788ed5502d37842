// The planning chain's robot model. See motion_model.h.
#include "task/motion_model.h"

#include <cstring>

#include "ry_state/ry_seams.h"

// Passes each kinematics call to the RobotModel bound to the seam and keeps no state of its own;
// only the forward direction replaces its output on failure.
int mm_forward_kinematics(const double q[7], double T[16]) {
    if (seam<RobotModel>().forward_kinematics(q, T) == 0) return 0;
    // No model: the identity frame keeps callers' arithmetic defined.
    std::memset(T, 0, 16 * sizeof(double));
    // Row-major 4x4: 0, 5, 10 and 15 are the diagonal, while the cleared 3, 7 and 11 leave the
    // translation zero.
    T[0] = T[5] = T[10] = T[15] = 1.0;
    return -1;
}

int mm_inverse_kinematics(const double T[16], const double seed[7], double q[7], uint8_t jump_limited,
                          IkSolutionList* solutions, uint8_t clip_to_pi) {
    // The result code passes through unchanged and q gets no fallback here, so callers must check
    // the code first.
    return seam<RobotModel>().inverse_kinematics(T, seed, q, jump_limited, solutions, clip_to_pi);
}

int mm_ik_line_steps(const double seed[7], const double start[16], const double target[16], double q[7],
                     double step_mm) {
    return seam<RobotModel>().ik_line_steps(seed, start, target, q, step_mm);
}
