#pragma once
// The checks the motor loop runs before it sends a target, in a fixed order
// that stops at the first failure: self-collision of the target joints, joint
// torque collision by credits, tool collision by the force/torque sensor, hard
// and soft joint limits, joint speed, the TCP speed of joint streaming, and
// the fence. A failing check raises its controller error, keeps a record of
// the failure for the command threads and makes the loop skip the send. In
// teach mode the loop runs the payload check after every cycle instead.
//
// The checks are functions of their inputs (SafetyInputs): the loop, or the
// composition root on its behalf, fills one per cycle from the cycle's state.
// Their own state across cycles (call counter, previous deadline, pending
// self-collision hit, credits) and the failure records live in MotorSafety.
//
// Every check fails a NaN or infinite value among the inputs it reads, and no
// non-finite target joint passes the whole sequence.
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "motor/cycle_parts.h"
#include "motor/moving_window.h"
#include "ry_state/move_limit.h"

// The task process's collision rebound, as the motor side reaches it (bound by
// the composition root; unbound, no rebound is armed).
struct CollisionRebound {
    virtual ~CollisionRebound() = default;
    // index: joint (kind 0) or force/torque axis (kind 1), 0-based; dir +1 or -1.
    virtual void trigger(int /*index*/, int /*dir*/, int /*kind*/) {}
};

// Self-collision re-check margins: how much closer a pending hit may come (mm).
constexpr double kSelfCollisMarginSim = 0.3;
constexpr double kSelfCollisMargin = 1.0;
// The self-collision check runs on every n-th safety check, a pending hit is
// re-checked on every n-th self-collision check.
constexpr int kSelfCollisEvery = 3;
constexpr int kSelfCollisRecheckEvery = 3;
// Payload check of teach mode: checks in all, spacing (us), tolerances of joints 1 .. 6 (rad).
constexpr int kPayloadChecks = 5;
constexpr int64_t kPayloadSpacingUs = 20000;
constexpr float kPayloadTolerance[6] = {0.001f, 0.001f, 0.001f, 0.15f, 0.1f, 0.15f};
// Pause after arming a rebound, so the task process sees it before the loop goes on (us).
constexpr int64_t kReboundPauseUs = 500;

// What one safety check reads of the motor cycle. Joint arrays hold 7
// values, force/torque arrays 6 (N, N·m).
struct SafetyInputs {
    uint32_t flag;                   // check bits of the target: bit 0 self-collision and joint limits
    const double* target;            // target joints of this cycle, rad
    const double* cmd;               // commanded joints (the last target sent), rad
    int mode;                        // motion mode
    int64_t deadline_ns;             // the cycle's absolute deadline, monotonic ns
    const double* q_filter;          // sensed joints, rad
    const double* dq_filter;         // sensed joint speeds, rad/s
    const double* ddq_filter;        // sensed joint accelerations, rad/s^2
    const double* tau_filter;        // sensed joint torques, N·m
    const double* ctau_fri;          // model torques with friction, N·m
    const double* ctau_fri_buffered; // the same delayed by 10 cycles, N·m
    const int32_t* temps;            // joint temperatures, °C
    const MovingWindow* tau_delay;   // the 7 delay lines of the model torques; null: histories not logged
    const MovingWindow* tau_win;     // the 7 sensed-torque windows; null: histories not logged
    const double* fdb_frame;         // sensed TCP frame, Frame4x4 row-major
    const double* tcp_pose;          // TCP pose published at the end of the previous cycle, PoseRpy (mm, rad)
    const double* ft_raw;            // raw force/torque data
    const double* ft_data;           // compensated force/torque data
    const double* ft_unfiltered;     // compensated, unfiltered force/torque data
    int app_state;                   // force/torque application: 0 none, 1 impedance, 2 force control
    int ft_started;                  // 1 while the force/torque sensor samples against settled zero offsets (no zeroing runs)
    double sensed_tcp_speed;         // sensed TCP speed of the speed snapshot, mm/s
    double cmd_tcp_speed;            // commanded TCP speed of the speed snapshot, mm/s
};

// The last failure of each check (all zero at start), as the readers copy it out.
struct SafetyRecords {
    int32_t angle_limit_result;      // error 23: result of limit_check_angle
    double angle_limit_q[7];         // joints tested, rad
    int32_t speed_joint;             // error 24: joint number (1-based)
    double speed;                    // its speed, rad/s
    int32_t tau_joint;               // error 31: joint (1-based)
    double tau_model;                // ctau_fri of that joint, N·m
    double tau_sensed;               // tau_filter of that joint, N·m
    int32_t payload_joint;           // error 37: joint (1-based)
    double payload_dev;              // angle deviation current - reference, rad
    int32_t hard_limit_result;       // error 38: result of limit_hard_check_angle
    double hard_limit_q[7];          // joints tested, rad
    double tcp_speed_limit;          // error 60: limit, mm/s
    double tcp_speed;                // sensed TCP speed, mm/s
    int32_t ft_axis;                 // error 54: axis (1-based)
    double ft_threshold;             // its threshold
    double ft_value;                 // its value
};

// The teach-mode payload check's reference, owned by the motor loop (set when
// teach mode is entered).
struct PayloadRef {
    const double* ref;               // joints at the reference, rad (6 used)
    int64_t* ref_us;                 // time stamp of the reference or the previous check, monotonic us
    int32_t* checks;                 // checks done since the entry into teach mode
};

class MotorSafety {
public:
    MotorSafety();
    ~MotorSafety();
    MotorSafety(const MotorSafety&) = delete;
    MotorSafety& operator=(const MotorSafety&) = delete;

    // The whole sequence: kPass when the target may be sent, kFail when a check failed.
    [[nodiscard]] SafetyResult safety_check(const SafetyInputs& in);
    // Self-collision of joints with its pending-hit re-checks.
    [[nodiscard]] SafetyResult angle_collision_check(const double q[7]);
    // Tool collision by the force/torque sensor.
    [[nodiscard]] SafetyResult ft_collision_check(const SafetyInputs& in);
    // Teach mode, after every cycle.
    void payload_check(const PayloadRef& p);
    // Record of a teach-mode joint-limit failure (error 23).
    void record_angle_limit(int result, const double q[7]);

    // Readers for the command threads: each copies its record out.
    void get_angle_limit_info(int32_t* result, double q[7]) const;
    void get_diag_pair(int32_t* joint, double* speed) const;
    void get_tau_collision_info(int32_t* joint, double* tau_model, double* tau_sensed) const;
    void get_payload_check_info(int32_t* joint, double* dev) const;
    void get_hard_limit_info(int32_t* result, double q[7]) const;
    void get_speed_limit_info(double* limit, double* speed) const;
    void get_ft_collision_info(int32_t* axis, double* threshold, double* value) const;
    SafetyRecords records() const;

    // Largest collision credit since the last reset, as a fraction of the
    // detector's limit (any thread).
    double peak_credit_fraction() const { return peak_credit_.load(std::memory_order_relaxed); }
    void reset_peak_credit() { peak_credit_.store(0.0, std::memory_order_relaxed); }
    // Everything back to its start values, records included (the loop must not run a check meanwhile).
    void reset();

private:
    [[nodiscard]] SafetyResult torque_collision(const SafetyInputs& in, double dt);
    [[nodiscard]] SafetyResult tau_collision_at(const SafetyInputs& in, int joint, int best_joint, bool finite);
    template <class Edit>
    void write_record(Edit&& edit);

    mutable pthread_mutex_t lock_;   // guards records_ (priority inheriting: the motor loop writes)
    SafetyRecords records_;          // last failures
    int32_t calls_;                  // safety checks since the last self-collision check
    int64_t prev_deadline_ns_;       // deadline of the previous call, 0 before the first
    bool hit_pending_;               // a self-collision hit waits for its re-checks
    double hit_dist_;                // distance at the last hit or re-check, mm
    int32_t rechecks_;               // self-collision checks since the last re-check
    double credits_[7];              // collision credits of the credit detector
    std::atomic<double> peak_credit_;  // largest credit / limit since reset
    SpeedLimitCount speed_count_;    // the joint-speed check of the loop's targets
};

// The process-wide checks of the motor loop.
MotorSafety& motor_safety();

// The motor loop's joint-angle limit check (teach mode): limit_check_angle;
// flag non-zero sends its messages to the console only.
int motor_limit_check_angle(const double q[7], int reduced, int flag);
