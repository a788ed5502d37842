/*
 * Forwards torque and friction requests to the process-wide dynamic model, and converts between
 * joint torques and a flange wrench through the Jacobian of the running robot type. The collision
 * sensitivity is held in atomics that each detector call reads afresh, so a change reaches the
 * next cycle. The detector's static credits are plain data carried from cycle to cycle, so one
 * thread must make those calls.
 */
#include "model/robotics_dynamics.h"

#include <atomic>

#include "model/collision_credits.h"
#include "model/dynamic_model.h"
#include "ry_config/joint_limits.h"
#include "model/tcp_wrench.h"
#include "ry_config/ry_config.h"

namespace {

std::atomic<double> g_collis_sens{0.0};  // collision sensitivity, 0 off
std::atomic<int> g_collis_level{0};      // threshold column 0..4
// Static credits of the detector; the motor loop is its only writer.
StaticCredit g_static_credit = {};

// Speed limit of the hold torques (rad/s).
constexpr double kHoldSpeedMax = 1.5;

// Columns of the flange Jacobian the wrench estimate uses, by robot type.
int wrench_columns(int type)
{
    // The count is also the Jacobian's stride, so it must match the axis count flange_jacobian
    // uses for the type.
    switch (type) {
    case 6: case 8: case 9: case 11: case 12: return 6;
    case 3: case 7: return 7;
    case 5: return 5;
    default: return 0;
    }
}

}  // namespace

void RoboticsDynamics::set_collision_sensitivity(double sens)
{
    // The cast drops the fraction: 3.0 gives level 2 and 2.7 gives level 1. Sensitivity 0 gives
    // -1, raised to 0, the same column as sensitivity 1, so off can only be told from the
    // sensitivity itself.
    int level = static_cast<int>(sens) - 1;
    level = level < 0 ? 0 : (level > kCollisLevelMax ? kCollisLevelMax : level);
    g_collis_level.store(level);
    g_collis_sens.store(sens);
}

double RoboticsDynamics::collision_sensitivity() { return g_collis_sens.load(); }
int RoboticsDynamics::collision_level() { return g_collis_level.load(); }

DynResult RoboticsDynamics::get_model_torques(const double q[7], const double dq[7], const double ddq[7],
                                              double* tau_rb, double* tau_fri, const int* temps)
{
    // The model takes the friction output before the rigid-body one, the reverse of this method;
    // both are double pointers, so the compiler would not notice a swap.
    return dyn_model_torques(tau_fri, tau_rb, q, dq, ddq, temps);
}

DynResult RoboticsDynamics::get_hold_torques(const double q[7], const double dq[7], const double /*ddq*/[7],
                                             double* tau, const int* temps)
{
    double v[7];
    for (int i = 0; i < 7; ++i)
        v[i] = dq[i] > kHoldSpeedMax ? kHoldSpeedMax : (dq[i] < -kHoldSpeedMax ? -kHoldSpeedMax : dq[i]);
    return dyn_hold_torques(q, v, tau, temps);
}

int RoboticsDynamics::within_static_friction(int i, const double a[7], const double b[7], double* excess)
{
    return dyn_within_static_friction(i, a, b, excess);
}

DynResult RoboticsDynamics::add_joint_friction(double* tau, int i, double v)
{
    return dyn_add_joint_friction(tau, i, v);
}

DynResult RoboticsDynamics::get_torques_from_joints(const double q[7], double* tau)
{
    return dyn_torques_from_joints(q, tau);
}

int RoboticsDynamics::detect_collision_credits(const double ddq[7], const double dq[7], const double tau_s[7],
                                               const double tau_m[7], double credits[7], int hit[2],
                                               double dt)
{
    CreditContext ctx;
    ctx.joints = joint_count_of_type(robot_type);
    ctx.robot_type = robot_type;
    ctx.sens = g_collis_sens.load();
    ctx.level = g_collis_level.load();
    ctx.freq = FREQUENCY;
    ctx.dt = dt;
    return ::detect_collision_credits(ctx, ddq, dq, tau_s, tau_m, credits, hit, &g_static_credit);
}

int RoboticsDynamics::estimate_tcp_wrench(double w[6], const double q[7], const double tau_a[7],
                                          const double tau_b[7])
{
    const int n = wrench_columns(robot_type);
    // Sized for seven axes but packed by n: with n = 6, row 1 starts at J[6] and 36 entries are
    // used.
    double J[6 * 7];
    if (n == 0 || flange_jacobian(q, J) != DynResult::kOk) return 0;
    (void)wrench_from_torque_residual(n, J, tau_a, tau_b, w);  // non-finite torques leave w as it was
    return 0;
}

int RoboticsDynamics::wrench_to_joint_torques(const double w[6], const double q[7], double* tau)
{
    // Type 3 is excluded here although the wrench estimate accepts it with seven columns.
    const int n = robot_type == 3 ? 0 : wrench_columns(robot_type);
    double J[6 * 7];
    if (n == 0 || flange_jacobian(q, J) != DynResult::kOk) return 0;
    (void)wrench_to_torques(n, J, w, tau);  // n is 5, 6 or 7 here
    return 0;
}
