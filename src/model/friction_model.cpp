/*
 * Computes joint friction torques from parameters the caller owns, keeping no state. Damping and
 * Coulomb values are picked by direction of motion, then scaled by temperature and, in the
 * restrained case, faded out with speed. The static offset is added separately and also acts on a
 * resting joint.
 */
#include "model/friction_model.h"

#include <cmath>
#include <cstdio>

#include "debug/log_write_buf.h"

namespace {
// Speed bands of the sensitivity levels 0..5 (rad/s); the Coulomb factor is 0
// at every level, so the restrained friction is viscous only.
constexpr FricSensitivity kLevels[6] = {
    {0.2, 1.2, 0.0}, {0.0, 1.0, 0.0}, {0.2, 1.2, 0.0},
    {0.4, 1.5, 0.0}, {0.6, 1.75, 0.0}, {0.8, 2.0, 0.0},
};
}  // namespace

int motion_sign(double v)
{
    if (std::fabs(v) <= kMotionEpsilon) return 0;
    return v > 0.0 ? 1 : -1;
}

int set_fric_sensitivity(FricSensitivity* s, unsigned level)
{
    if (level > 5) {
        stderr_printf("[SetFricSensitivity() ERROR: ] given level of sensitivity (%u) incorrect!\n",
                     level);
        return -1;
    }
    *s = kLevels[level];
    return 0;
}

double friction_blend(const FricSensitivity& s, double v)
{
    const double a = std::fabs(v);
    if (a < s.lo) return 1.0;
    // Linear fade: with lo 0.2 and hi 1.2 a speed of 0.7 gives 0.5. A band with equal ends never
    // reaches this division.
    if (a < s.hi) return (s.hi - a) / (s.hi - s.lo);
    return 0.0;
}

double friction_derating(const FrictionParams& f, int i, const int* temps)
{
    if (!temps) return 1.0;
    const double ref = f.static_[i];
    const int t = temps[i];
    // A static value of 3 means 30 °C: at 40 °C the factor is exp(-0.235), about 0.79, at 20 °C
    // about 1.26.
    if (ref >= 1.0 && ref < 7.0 && t > 0 && t <= 90) return std::exp(-0.0235 * (t - 10.0 * ref));
    return 1.0;
}

void apply_joint_friction(const FrictionParams& f, const FricSensitivity& s, int n, double* tau,
                          const double* v, const int* sign, bool restrained, const int* temps)
{
    for (int i = 0; i < n; ++i) {
        const double k = friction_derating(f, i, temps);
        if (std::fabs(v[i]) <= kMotionEpsilon) continue;
        const bool pos = v[i] > 0.0;
        const double d = pos ? f.damping_p[i] : f.damping_n[i];
        const double c = pos ? f.coulomb_p[i] : f.coulomb_n[i];
        if (restrained)
            tau[i] += k * (v[i] * d * f.restrained_ratio[i] + sign[i] * s.coulomb_factor * c) *
                      friction_blend(s, v[i]);
        else
            tau[i] += k * (v[i] * d + sign[i] * c);
    }
}

void apply_static_offset(const FrictionParams& f, int n, double* tau, const double* kt)
{
    for (int i = 0; i < n; ++i)
        if (std::fabs(f.static_[i]) < 0.2) tau[i] += -f.static_[i] * kt[i] * 0.95;
}

int within_static_friction(const FrictionParams& f, int i, const double* a, const double* b,
                           double* excess)
{
    // The excess counts from the Coulomb torque, not from the 1.4 limit: with coulomb_p 10, x = 13
    // returns 1 and leaves *excess alone, x = 15 returns 0 with 5.
    const double x = a[i] - b[i];
    if (x <= 0.0) {
        if (std::fabs(x) < 1.4 * f.coulomb_n[i]) return 1;
        *excess = f.coulomb_n[i] + x;
        return 0;
    }
    if (std::fabs(x) < 1.4 * f.coulomb_p[i]) return 1;
    *excess = x - f.coulomb_p[i];
    return 0;
}

void add_single_joint_friction(const FrictionParams& f, int i, double* tau, double v)
{
    if (std::fabs(v) <= kMotionEpsilon) return;
    const bool pos = v > 0.0;
    const double d = pos ? f.damping_p[i] : f.damping_n[i];
    const double c = pos ? f.coulomb_p[i] : f.coulomb_n[i];
    // With non-negative parameters fr has the sign of v, so the next step enlarges a non-zero
    // torque either way: tau 5, v -1, d 2, c 3 give fr -5 and 10.
    const double fr = d * v + (pos ? 1.0 : -1.0) * c;
    *tau = (*tau * v >= 0.0) ? *tau + fr : *tau - fr;
}
