#pragma once
// Seven-segment jerk-limited velocity profiles along one path coordinate s
// (mm along a line or arc, rad of rotation, rad of the leading joint), and the
// per-cycle step functions of the streaming generators.
//
// Segments: 0 jerk up, 1 constant acceleration, 2 jerk down, 3 cruise,
// 4 jerk down, 5 constant deceleration, 6 jerk up. The profile computations
// below write per-segment durations and distances (not cumulative); the
// plan-level entry (plan_velocity/plan.h) makes them cumulative.
//
// Free functions without state; nothing here allocates.
#include <cstdint>

#include "records/online_cart_limits.h"
#include "plan_velocity/plan_t.h"

// Segment formulas: t duration (s), u0 and a0 the values at the segment start,
// j the jerk of the segment.
inline double seg_acc(double t, double a0, double j) { return a0 + j * t; }
inline double seg_velo(double t, double u0, double a0, double j) {
    return u0 + a0 * t + j * t * t / 2.0;
}
inline double seg_dist(double t, double u0, double a0, double j) {
    return u0 * t + a0 * t * t / 2.0 + j * t * t * t / 6.0;
}
// Velocity after ramping the acceleration from a0 to a1 with k = 1/jerk.
inline double ramp_velo_up(double u0, double a0, double a1, double k) {
    return u0 + (a1 - a0) * a0 * k + (a1 - a0) * (a1 - a0) * k / 2.0;
}
// Velocity before a ramp from a0 down to a1 that ends at u1 (k = 1/jerk).
inline double ramp_velo_down(double u1, double a1, double a0, double k) {
    return u1 - (a0 - a1) * a1 * k - (a0 - a1) * (a0 - a1) * k / 2.0;
}
// Distance and time to change velocity from u0 to u1 at constant acceleration a.
inline double brake_dist(double u0, double u1, double a) { return (u1 * u1 - u0 * u0) / (2.0 * a); }
inline double brake_time(double u0, double u1, double a) { return (u1 - u0) / a; }

// Tolerances of the profile computations, one per quantity. Each absorbs the
// rounding of sums, differences and roots of exact expressions; none hides a
// real shortfall.
constexpr double kScurvePosTol = 1e-6;   // path position and length, mm or rad
constexpr double kScurveVeloTol = 1e-6;  // path velocity, mm/s or rad/s
constexpr double kScurveTimeTol = 1e-6;  // segment duration and sample time, s
constexpr double kScurveDiscTol = 1e-6;  // discriminant 2 a^2 - 4 j dv of a phase, (mm/s^2)^2 or (rad/s^2)^2

// Result codes of the profile computations; the values are those the logs print.
enum class ScurveResult : int {
    kOk = 0,
    kPhaseNoRoot = -2,        // phase: the peak acceleration has no real solution
    kPhaseOvershoot = -3,     // phase: the start acceleration alone overshoots the end velocity
    kPhaseFailed = -5,        // phase failed
    kRestPhaseFailed = -7,    // rest to rest: the phase to the cruise velocity failed
    kRestShortFailed = -8,    // rest to rest: the short profile failed
    kCruisePhaseFailed = -9,  // to cruise: the phase to the cruise velocity failed
    kCruiseRoot0 = -10,       // to cruise: no end time inside segment 0
    kCruiseRoot1 = -11,       // to cruise: no end time inside segment 1
    kCruiseRoot2 = -12,       // to cruise: no end time inside segment 2
    kStopPhaseUp = -13,       // to a stop: the phase to the cruise velocity failed
    kStopPhaseDown = -14,     // to a stop: the phase from the cruise to the end velocity failed
    kStopPhaseDirect = -15,   // to a stop: the phase from the start to the end velocity failed
    kStopShortFailed = -16,   // to a stop: the short profile failed
    kStopOverJerk = -17,      // to a stop: only the constant deceleration fits (profile written)
    kZeroLength = -99,        // |L| < kScurvePosTol: nothing to plan
};

// One acceleration or deceleration phase (three segments) from velocity v_s
// with acceleration a_s to velocity v_e with acceleration 0, under jerk J and
// acceleration limit A (magnitudes). Writes durations, distances, start
// accelerations and jerks of the three segments and the velocities at their
// starts; velos[3] receives v_e unless keep_end is 1. kOk or kPhaseFailed.
[[nodiscard]] ScurveResult scurve_phase(double times[3], double velos[4], double dists[3], double accs[3],
                                        double jerks[3], int keep_end, double v_s, double v_e, double a_s,
                                        double J, double A);

// From rest to rest over L with cruise velocity V (falls back to the short
// profile when V cannot be reached). kOk, kRestPhaseFailed, kRestShortFailed
// or kZeroLength.
[[nodiscard]] ScurveResult scurve_rest_to_rest(ScurveProfile* profile, double L, double V, double J, double A);

// Rest-to-rest profile over L that never reaches a cruise velocity. kOk or
// kZeroLength.
[[nodiscard]] ScurveResult scurve_short(ScurveProfile* profile, double L, double J, double A);

// From the start state of `cdt` to its maximum velocity, then cruise to the
// end of `len` (a segment that blends into the next). When the length ends
// inside the acceleration phase, cdt->velo[2] and cdt->acc[2] receive the
// velocity and acceleration reached. kOk, kCruisePhaseFailed, kCruiseRoot0 to
// kCruiseRoot2 or kZeroLength.
[[nodiscard]] ScurveResult scurve_to_cruise(curve_conditiont_t* cdt, ScurveProfile* profile);

namespace Scurve {
// From the start state of `cdt` to its end velocity (a stop when that is 0).
// May lower cdt->velo[1] (cruise speed) and writes cdt->acc[2]. kOk,
// kStopPhaseUp to kStopShortFailed, kZeroLength, or kStopOverJerk when not
// even the jerk-limited stop fits: the profile then holds one constant
// deceleration to rest over the length, which
// keeps neither the jerk limit nor the acceleration limit; the caller decides
// whether to run it.
[[nodiscard]] ScurveResult cal_endzero(curve_conditiont_t* cdt, ScurveProfile* profile);
}  // namespace Scurve

// Segment of time t in a cumulative profile: the first i with time[i] >= t;
// up to kScurveTimeTol past the end (a sample time rounded beyond it), the
// segment that ends the profile; -1 when t lies further beyond the end.
int scurve_find_segment(const ScurveProfile& profile, double t);

// Position, velocity and acceleration at time t inside segment i of a
// cumulative profile (any output may be null).
void scurve_eval(const ScurveProfile& profile, int i, double t, double* s, double* v, double* a);

// ---- Per-cycle step functions of the streaming generators ----

// Moves the velocity x (and its acceleration r) one period dt toward `goal`
// under jerk J and acceleration limit A; x and r are updated in place.
void velocity_ramp_step(double goal, double dt, double* x, double* r, double J, double A);

// Cartesian state of the online target generator (24 doubles).
struct OnlineCartState {
    double p[3];   // position, mm
    double v[3];   // velocity, mm/s
    double a[3];   // acceleration, mm/s^2 (written by online_cart_plan_step)
    double R[9];   // orientation, row-major rotation matrix
    double w[3];   // angular velocity, rad/s
    double al[3];  // angular acceleration, rad/s^2 (written by online_cart_plan_step)
};

// Moving Cartesian target (18 doubles).
struct OnlineCartTarget {
    double p[3];  // position, mm
    double v[3];  // velocity, mm/s
    double R[9];  // orientation, row-major rotation matrix
    double w[3];  // angular velocity, rad/s
};

enum class OnlineStepResult : int {
    kStepped = 0,    // the accelerations of this period are written
    kAtTarget = -1,  // the state already equals the target: nothing written
};

// Linear and angular accelerations (state->a, state->al) that bring the TCP
// toward the moving target within one period dt.
[[nodiscard]] OnlineStepResult online_cart_plan_step(OnlineCartState* state, const OnlineCartTarget& target,
                          const OnlineCartLimits& limits, double dt);

// The sample period last handed to online_cart_plan_step, s.
double online_cart_sample_period();

// A vector shorter than this (in its own unit: mm, mm/s, rad/s ...) has no direction.
constexpr double kScaleMinLength = 1e-6;

// Rescales the n-vector v to the given length. False when |v| <
// kScaleMinLength (v unchanged; a vector that short is as good as zero).
bool vec_scale_to(double* v, int n, double length);
