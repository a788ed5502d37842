#pragma once
// Collision detection by credits: a joint whose measured torque keeps
// deviating from the model torque collects credits at a rate set by the size
// of the deviation; the joint that passes the limit is reported. A joint
// almost at rest is timed separately (static credit). Torques N·m, speeds
// rad/s, accelerations rad/s², times s.

// Credit at which a joint reports a collision.
constexpr double kCreditLimit = 30.0;
// Highest sensitivity level (column of the threshold tables).
constexpr int kCollisLevelMax = 4;

// State of the detector that outlives a call: the static credit of every joint.
struct StaticCredit {
    double t[7];  // time a joint almost at rest has deviated beyond its static threshold (s)
};

// Inputs of one detector call besides the torques.
struct CreditContext {
    int joints;       // axis count of the arm (joints beyond it are not checked)
    int robot_type;   // running robot type (type 9 and 12 scale the thresholds)
    double sens;      // collision sensitivity; 0 switches detection off
    int level;        // threshold column 0..4 (sensitivity - 1, capped)
    double freq;      // control frequency (Hz), sets the credit rates
    double dt;        // time since the previous call (s), sets the static timing
};

// Threshold scale of joint i (0-based): 1 for joints 1-4, 0.5 for 5-7 (0.15 on
// type 9); x1.1 on type 12; x1.5 while |ddq| > 4 rad/s².
double credit_joint_factor(int robot_type, int i, double ddq);

// One detector call. credits (7, caller-owned) and sc are updated. Returns 0,
// or -1 with hit[0] = joint to report, hit[1] = joint whose credit passed the
// limit (0-based).
int detect_collision_credits(const CreditContext& ctx, const double* ddq, const double* dq,
                             const double* tau_s, const double* tau_m, double* credits, int hit[2],
                             StaticCredit* sc);
