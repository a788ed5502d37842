#pragma once
// Joint friction of the dynamics model: Coulomb and viscous friction by
// direction of motion, the restrained variant blended out with speed for the
// hold torques of teach mode, a temperature derating and a static offset term;
// the static-friction test and the sensitivity levels. Torques in N·m,
// velocities in rad/s. Pure functions over the caller's parameters: nothing
// here keeps state or allocates.

// Per-joint friction parameters, one entry per joint (names as the file keys).
struct FrictionParams {
    double coulomb_p[7];         // Coulomb torque moving in the positive direction (N·m, magnitude, 0..50)
    double coulomb_n[7];         // Coulomb torque moving in the negative direction (N·m, magnitude, 0..50)
    double damping_p[7];         // viscous coefficient, positive motion (N·m per rad/s, 0..50)
    double damping_n[7];         // viscous coefficient, negative motion (N·m per rad/s, 0..50)
    double static_[7];           // file key "static" (-10..10): in [1, 7) derating reference temperature (tens of °C); |x| < 0.2 static offset coefficient
    double restrained_ratio[7];  // factor on the viscous term of the restrained friction (0..2)
};

// Speed band of the restrained friction and its Coulomb factor.
struct FricSensitivity {
    double lo;              // below this speed the restrained friction acts fully (rad/s)
    double hi;              // at and above this speed it is gone (rad/s)
    double coulomb_factor;  // factor on the Coulomb term of the restrained friction
};
// The sensitivity in force before any level is set (level 0).
constexpr FricSensitivity kDefaultFricSensitivity = {0.2, 1.2, 0.0};

// Speeds at or below this magnitude count as standing still (rad/s).
constexpr double kMotionEpsilon = 1e-4;

// -1, 0 or +1: 0 when |v| <= kMotionEpsilon.
int motion_sign(double v);

// Fills *s with the speed band of level 0..5; -1 with a message and *s
// unchanged for a higher level.
int set_fric_sensitivity(FricSensitivity* s, unsigned level);

// Blend factor 0..1 of the restrained friction at speed v.
double friction_blend(const FricSensitivity& s, double v);

// Temperature derating of joint i: exp(-0.0235 (T - 10 static)) when the
// joint's static value lies in [1, 7) and 0 < T <= 90 °C, else 1.
double friction_derating(const FrictionParams& f, int i, const int* temps);

// Adds the friction of joints 0..n-1 to tau: the plain friction, or with
// restrained the restrained friction (viscous part times the joint's
// restrained ratio, Coulomb part times the sensitivity's factor, both times the
// speed blend). temps may be null (no derating).
void apply_joint_friction(const FrictionParams& f, const FricSensitivity& s, int n, double* tau,
                          const double* v, const int* sign, bool restrained, const int* temps);

// Adds the static offset -static x kt x 0.95 to every joint whose |static| < 0.2,
// whatever its velocity; kt holds the n joints' torque constants.
void apply_static_offset(const FrictionParams& f, int n, double* tau, const double* kt);

// 1 when x = a[i] - b[i] stays below 1.4 x the Coulomb friction of its sign,
// else 0 with *excess = coulomb_n + x (x <= 0) or x - coulomb_p (x > 0).
int within_static_friction(const FrictionParams& f, int i, const double* a, const double* b,
                           double* excess);

// Adds or subtracts the friction of joint i at speed v to a single torque:
// tau + f when tau v >= 0, else tau - f (nothing when |v| <= kMotionEpsilon).
void add_single_joint_friction(const FrictionParams& f, int i, double* tau, double v);
