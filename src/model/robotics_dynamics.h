#pragma once
// The dynamics side of the robot-model facade: model and hold torques for the
// motor loop, the static-friction test, collision detection by credits and the
// TCP wrench estimate. The facade class derives from RoboticsDynamics, so
// these are reached as Robotics::get_model_torques and so on.
#include <cstdint>

#include "model/dynamic_model.h"  // DynResult

// Flange Jacobian of the running type's kinematics object at q (defined with
// the kinematics objects, robotics_build.cpp): 6 x n, row-major, n the robot
// type's axis count, linear rows in mm per rad. Before the model is built
// there is none (kRefused, J unwritten): no wrench estimate.
[[nodiscard]] DynResult flange_jacobian(const double q[7], double* J);

class RoboticsDynamics {
public:
    // Collision sensitivity (0 off, 1..5) and its threshold column
    // collis_level = sensitivity - 1, capped to 0..4. Set by update_params.
    static void set_collision_sensitivity(double sens);
    static double collision_sensitivity();
    static int collision_level();

    // Rigid-body torques and torques with friction of the process-wide model
    // (temps: joint temperatures in °C, may be null). kRefused without a model.
    [[nodiscard]] static DynResult get_model_torques(const double q[7], const double dq[7], const double ddq[7],
                                                     double* tau_rb, double* tau_fri, const int* temps);
    // Hold torques of teach mode: speeds clamped to +/-1.5 rad/s, zero
    // acceleration (ddq is not used). kRefused without a model.
    [[nodiscard]] static DynResult get_hold_torques(const double q[7], const double dq[7], const double ddq[7],
                                                    double* tau, const int* temps);
    // 1 when joint i's a - b stays within 1.4 x its Coulomb friction, else 0
    // with *excess (-1 without a model).
    static int within_static_friction(int i, const double a[7], const double b[7], double* excess);
    [[nodiscard]] static DynResult add_joint_friction(double* tau, int i, double v);
    [[nodiscard]] static DynResult get_torques_from_joints(const double q[7], double* tau);

    // One credit-detector cycle over the running type's axes (the motor loop
    // is the only caller). 0, or -1 with hit = (joint to report, joint whose
    // credit passed the limit), 0-based.
    static int detect_collision_credits(const double ddq[7], const double dq[7], const double tau_s[7],
                                        const double tau_m[7], double credits[7], int hit[2], double dt);

    // Least-squares flange wrench (N, N·m, base coordinates) of tau_a - tau_b.
    // Returns 0; w is left unwritten for types without a Jacobian here or
    // without a Jacobian source.
    static int estimate_tcp_wrench(double w[6], const double q[7], const double tau_a[7],
                                   const double tau_b[7]);
    // tau = Jᵀ w over the type's axes (types 5, 6, 7, 8, 9, 11, 12; others
    // leave tau unwritten). Returns 0.
    static int wrench_to_joint_torques(const double w[6], const double q[7], double* tau);
};
