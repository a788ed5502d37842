#pragma once
// The external wrench at the flange from a joint-torque residual, and joint
// torques from a wrench, through the flange Jacobian. The Jacobian comes in
// the kinematics' units (6 x n, row-major, linear rows in mm per rad, angular
// rows in rad per rad, base coordinates); the wrench is (fx, fy, fz in N; mx,
// my, mz in N·m) at the flange origin in base coordinates. No allocation.

enum class WrenchResult : int {
    kOk = 0,
    kRefused = -1,  // n outside 1..7, or an input not finite: the output untouched
};

// Solves Jsᵀ w = tau_a - tau_b (n equations) in the least-squares sense, with
// Js the Jacobian whose linear rows are scaled from mm to m.
[[nodiscard]] WrenchResult wrench_from_torque_residual(int n, const double* J, const double* tau_a,
                                                       const double* tau_b, double w[6]);

// tau (n) = Jsᵀ w; kRefused only for n outside 1..7.
[[nodiscard]] WrenchResult wrench_to_torques(int n, const double* J, const double w[6], double* tau);
