// The planning chain's robot model is the Robotics facade.
#include "model/robotics.h"
#include "task/motion_model.h"

namespace {

// Adapts the Robotics kinematics to plain function pointers, which install_robotics_motion_model
// stores in the operation table that motion_model() returns.
int fk(const double q[7], double T[16]) { return Robotics::forward_kinematics(q, T); }

int ik(const double T[16], const double seed[7], double q[7], uint8_t jump_limited, IkSolutionList* solutions,
       uint8_t clip_to_pi) {
    return Robotics::inverse_kinematics(T, seed, q, jump_limited, solutions, clip_to_pi);
}

int ik_line(const double seed[7], const double start[16], const double target[16], double q[7], double step_mm) {
    return Robotics::ik_line_steps(seed, start, target, q, step_mm);
}

}  // namespace

void install_robotics_motion_model() {
    MotionModelOps& m = motion_model();
    // Release order lets a thread that loads a pointer with acquire also see the writes made
    // before its store. The three stores are separate, so a concurrent reader may see only some of
    // them.
    m.forward_kinematics.store(&fk, std::memory_order_release);
    m.inverse_kinematics.store(&ik, std::memory_order_release);
    m.ik_line_steps.store(&ik_line, std::memory_order_release);
}
