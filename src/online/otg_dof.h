#pragma once
// One joint's problem for the online joint generator (joint_otg.h): start and
// target state, limits, and the tolerances its profiles are checked with.
// Internal to the generator's sources.
#include <cmath>
#include <limits>

namespace otg::detail {

// ---- Tolerances ----
// End state of a computed profile against the target: rounding of a few dozen
// operations on values of the size of the distance and the limits.
constexpr double kEndPosTol = 1e-8;  // rad, times max(1, |distance|)
constexpr double kEndVelTol = 1e-8;  // rad/s, times max(1, V)
constexpr double kEndAccTol = 1e-8;  // rad/s^2, times max(1, A)
// A computed profile may pass a limit by this fraction (rounding only).
constexpr double kLimitRel = 1e-9;
// A segment duration this far below zero is rounding of a zero duration, s.
constexpr double kDurationTol = 1e-12;

constexpr double kInf = std::numeric_limits<double>::infinity();

inline bool within(double x, double limit) { return std::fabs(x) <= limit * (1.0 + kLimitRel); }

// The larger and the smaller of two finite values, as plain comparisons (the
// library's fmax and fmin are calls, for their treatment of NaN).
inline double max2(double x, double y) { return x > y ? x : y; }
inline double min2(double x, double y) { return x < y ? x : y; }

struct Dof {
    double p0, v0, a0;  // start state: rad, rad/s, rad/s^2
    double pf, vf, af;  // target state: rad, rad/s, rad/s^2
    double V, A, J;     // limits: rad/s, rad/s^2, rad/s^3
    double D;           // pf - p0, rad
};

// The start lies within the limits: within V and A, and ramping its
// acceleration to zero does not carry the velocity beyond V.
inline bool start_inside(const Dof& q) {
    return within(q.v0, q.V) && within(q.a0, q.A) && within(q.v0 + q.a0 * std::fabs(q.a0) / (2.0 * q.J), q.V);
}

// Size of the positions of a joint's problem, rad.
inline double pos_scale(const Dof& q) { return std::fabs(q.D) > 1.0 ? std::fabs(q.D) : 1.0; }

// End position tolerance of a profile, rad.
inline double pos_tol(const Dof& q) { return kEndPosTol * pos_scale(q); }

// A profile given by its segments: durations and jerks.
struct Segments {
    double t[7];  // s
    double j[7];  // rad/s^3
    double T;     // total duration, s
};

}  // namespace otg::detail
