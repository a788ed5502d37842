#pragma once
// Online jerk-limited trajectory generator for seven joints.
//
// Each call of Generator::update advances the trajectory by one cycle
// (delta_time). A trajectory is computed when the input differs from the one
// last computed (or on the first call) and is then sampled at the time elapsed
// since that computation, so the samples never drift from the profile.
//
// Per joint the profile has at most seven segments of jerk +J, 0 or -J: a
// velocity phase from the current (p, v, a) to a cruise velocity with zero
// acceleration, the cruise, and a second velocity phase into the target
// (p, v, a); or, when faster, three ramps of the acceleration without a
// cruise. The slowest joint takes its time-optimal profile among these; with
// time synchronisation every other joint is stretched to end at the same
// instant: on the first form, else on ramps of the acceleration with holds at
// free levels. A synchronised move from rest to rest follows the planner's
// own S-curve (plan_velocity/scurve_math.h) exactly, like a planned joint
// move.
//
// A start beyond the limits (|v| > V, |a| > A, or a velocity that ramping
// the acceleration to zero at full jerk would carry beyond V; the input
// accepts such starts) is handled for safety first:
// - it returns into the limits as quickly as possible: the acceleration is
//   driven at full jerk toward reducing the excess (an acceleration beyond A
//   back toward A, the velocity toward V) and held at the acceleration limit
//   while the velocity is still beyond V. This brake pushes nothing that is
//   within its limit beyond it, and never decelerates so hard that easing
//   off at full jerk would carry the velocity beyond the opposite limit, so
//   the excursion beyond V and A ends as early as the limits allow and is no
//   larger than it has to be;
// - from the moment the state is within the limits it never leaves them;
// - among such trajectories the time-optimal one is taken (with time
//   synchronisation, every joint brakes so and then ends at the common
//   instant).
// The brake takes up to three segments before the seven above.
//
// update() allocates nothing, takes no lock, does no I/O, and every loop in it
// has a fixed bound.
#include <cstdint>

#include "plan_velocity/plan_t.h"

namespace otg {

constexpr int kDofs = 7;  // joints handled by one generator

// Results of Generator::update.
constexpr int kWorking = 0;                  // a new sample is in the output
constexpr int kFinished = 1;                 // past the end: the output is the target state
constexpr int kErrorInvalidInput = -100;     // NaN or infinity, a limit <= 0, a target beyond the limits, delta_time <= 0
constexpr int kErrorDuration = -101;         // the trajectory would last longer than kMaxDuration
constexpr int kErrorExtremalTime = -110;     // no checked time-optimal profile (internal fault)
constexpr int kErrorSynchronization = -111;  // no checked synchronised profile (internal fault)

constexpr double kMaxDuration = 7.6e3;  // s, longest trajectory accepted

// How the joints' profiles relate in time.
enum class Synchronization : int32_t {
    Time = 0,  // all joints end together, at the end of the slowest one
    None = 1,  // every joint on its own time-optimal profile
};

struct Input {
    double current_position[kDofs];      // joint positions now, rad
    double current_velocity[kDofs];      // joint velocities now, rad/s
    double current_acceleration[kDofs];  // joint accelerations now, rad/s^2
    double target_position[kDofs];       // joint positions to reach, rad
    double target_velocity[kDofs];       // joint velocities at the target, rad/s
    double target_acceleration[kDofs];   // joint accelerations at the target, rad/s^2
    double max_velocity[kDofs];          // velocity limits (> 0), rad/s
    double max_acceleration[kDofs];      // acceleration limits (> 0), rad/s^2
    double max_jerk[kDofs];              // jerk limits (> 0), rad/s^3
    Synchronization synchronization;     // time synchronisation of the joints
};

// Element-wise exact comparison (a NaN never compares equal).
bool operator==(const Input& x, const Input& y);
inline bool operator!=(const Input& x, const Input& y) { return !(x == y); }

struct Output {
    double new_position[kDofs];      // sampled joint positions, rad
    double new_velocity[kDofs];      // sampled joint velocities, rad/s
    double new_acceleration[kDofs];  // sampled joint accelerations, rad/s^2
    double time;                     // time since the last computation, s
    double duration;                 // duration of the current trajectory, s
    bool new_calculation;            // this update computed a new trajectory

    // The sampled state becomes the input's current state.
    void pass_to_input(Input& input) const;
};

// Segments of one joint's profile: up to three of the brake into the limits
// and seven of the profile from there; unused ones at the end last no time.
constexpr int kSegments = 10;

// Profile of one joint: segments of constant jerk.
struct JointProfile {
    double t_end[kSegments];  // cumulative end time of each segment, s
    double p[kSegments];      // position at the start of each segment, rad
    double v[kSegments];      // velocity at the start of each segment, rad/s
    double a[kSegments];      // acceleration at the start of each segment, rad/s^2
    double j[kSegments];      // jerk during each segment, rad/s^3
};

// How a joint's samples are produced.
enum class JointMode : int32_t {
    Profile = 0,  // its own JointProfile
    Scaled = 1,   // start + scale * the rest-to-rest S-curve of the leading joint
};

// One computed trajectory of all joints.
struct Trajectory {
    JointMode mode[kDofs];        // how each joint is sampled
    JointProfile profile[kDofs];  // per-joint profiles (mode Profile)
    ScurveProfile lead;           // cumulative S-curve of the leading joint (mode Scaled)
    double scale[kDofs];          // joint delta / leading joint length (mode Scaled)
    double start[kDofs];          // joint positions at the computation, rad
    double duration;              // s
};

struct Generator {
    double delta_time = 0.001;  // time between two update calls, s

    // ---- state of the current trajectory (read-only for callers) ----
    bool computed = false;  // a trajectory has been computed
    Input last{};           // input of that computation, its current state moved along by sampling
    Trajectory traj{};      // the trajectory being sampled
    double time_base = 0.0; // s from the computation to the last change of delta_time
    double step_dt = 0.0;   // delta_time counted by `steps`, s
    int64_t steps = 0;      // updates since time_base

    Generator() = default;
    explicit Generator(double cycle) : delta_time(cycle) {}

    // One cycle: 0 working, 1 finished, or an error code (nothing written,
    // the previous trajectory and input kept).
    int update(const Input& input, Output& output);
};

// Log text of a result code ("" for codes that are not logged).
const char* result_text(int result);

// Time-optimal duration of one joint from (p0, v0, a0) to (pf, vf, af) under
// the limits, s (from a start beyond the limits: the brake into them and the
// time-optimal profile from there); negative when no checked profile exists.
// Used by the tests and by anyone who needs the duration without a generator.
double optimal_duration(double p0, double v0, double a0, double pf, double vf, double af, double V,
                        double A, double J);

}  // namespace otg
