#pragma once
// Limits of the online Cartesian target, shared by the command handlers that
// set a target and the per-cycle step function that follows it (4 doubles).
struct OnlineCartLimits {
    double v_max;   // linear speed maximum, mm/s
    double a_max;   // linear acceleration maximum, mm/s^2
    double w_max;   // angular speed maximum, rad/s
    double al_max;  // angular acceleration maximum, rad/s^2
};
