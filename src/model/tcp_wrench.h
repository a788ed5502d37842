#pragma once
// The external wrench at the flange from a joint-torque residual, and joint
// torques from a wrench, through the flange Jacobian. The Jacobian comes in
// the kinematics' units (6 x n, row-major, linear rows in mm per rad, angular
// rows in rad per rad, base coordinates); the wrench is (fx, fy, fz in N; mx,
// my, mz in N·m) at the flange origin in base coordinates. No allocation.

// Solves Jsᵀ w = tau_a - tau_b (n equations) in the least-squares sense, with
// Js the Jacobian whose linear rows are scaled from mm to m. Returns 0, or -1
// with w untouched when n lies outside 1..7 or an input is not finite.
int wrench_from_torque_residual(int n, const double* J, const double* tau_a, const double* tau_b,
                                double w[6]);

// tau (n) = Jsᵀ w. Returns 0, or -1 with tau untouched when n lies outside 1..7.
int wrench_to_torques(int n, const double* J, const double w[6], double* tau);
