/*
 * Runs the ordered chain of safety tests that a motor cycle's target and measurements must pass,
 * and keeps the details of failures for other threads to read. A failing test sets a controller
 * error and ends the chain at once, so the order decides which error a target with several faults
 * gets. Counters, the pending self-collision and the collision credits carry over from call to
 * call without a lock, so calls of safety_check and reset must not overlap. The failure records
 * alone are guarded by lock_: they are written through write_record and read as whole copies
 * through records().
 */
#include "motor/safety_check.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"
#include "maths/pose_geometry.h"
#include "model/collision_credits.h"
#include "model/robotics.h"
#include "motor/rservo_fun.h"
#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"
#include "seam/seam.h"
#include "ry_state/move_limit.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"

namespace {

constexpr int kCheckBitLimits = 1u << 0;  // flag bit: self-collision and joint limits
constexpr const char* kFtAxisName[6] = {"X", "Y", "Z", "Rx", "Ry", "Rz"};

bool simulation()
{
    return get_simulation() != 0;
}

bool all_finite(const double* v, int n)
{
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

// First joint whose torque-check inputs are not all finite, or -1.
int first_non_finite_joint(const double* const* arrays, int count)
{
    // Joints are the outer loop, so the lowest joint wins whichever array holds the bad value.
    // With a NaN for index 4 in the first array and one for index 1 in the last, the result is 1.
    for (int j = 0; j < 7; ++j)
        for (int a = 0; a < count; ++a)
            if (!std::isfinite(arrays[a][j]))
                return j;
    return -1;
}

// Logs one joint's delay line and torque window, oldest first.
void log_histories(const SafetyInputs& in, int j, const char* first_label)
{
    // The histories are optional inputs; unless both are given nothing is logged.
    if (in.tau_delay == nullptr || in.tau_win == nullptr)
        return;
    char text[256];
    in.tau_delay[j].to_text(text, sizeof text);
    log_printf("%s: [%s]\n", first_label, text);
    in.tau_win[j].to_text(text, sizeof text);
    log_printf("sensed joint tau history: [%s]\n", text);
}

}  // namespace

MotorSafety::MotorSafety()
{
    // The mutex must exist before reset(), which already takes it.
    init_pi_mutex(&lock_);
    reset();
}

MotorSafety::~MotorSafety()
{
    pthread_mutex_destroy(&lock_);
}

void MotorSafety::reset()
{
    {
        // The inner block limits the lock to the records. The fields below it belong to the
        // checking thread, apart from the atomic peak.
        ScopedLock l(lock_);
        std::memset(&records_, 0, sizeof records_);
    }
    calls_ = 0;
    prev_deadline_ns_ = 0;
    hit_pending_ = false;
    hit_dist_ = 0.0;
    rechecks_ = 0;
    std::memset(credits_, 0, sizeof credits_);
    peak_credit_.store(0.0, std::memory_order_relaxed);
}

template <class Edit>
void MotorSafety::write_record(Edit&& edit)
{
    // Command threads copy a record under the same lock, so none sees half of one.
    ScopedLock l(lock_);
    // The edit runs with the lock held, so callers just store values in it and do their logging
    // and set_err outside.
    edit(records_);
}

// ---------------------------------------------------------------- the sequence

SafetyResult MotorSafety::safety_check(const SafetyInputs& in)
{
    // 1. Time step of the credit detector.
    const double dt = prev_deadline_ns_ == 0 ? control_period.load(std::memory_order_relaxed) : (in.deadline_ns - prev_deadline_ns_) * 1e-9;
    // Stored before any check can return, so the next step is measured from this call even if it
    // fails. Deadlines 1000000 ns apart give dt = 0.001 s. The value 0 means no previous call, and
    // then the configured control period stands in.
    prev_deadline_ns_ = in.deadline_ns;

    // 2. Self-collision, every third call.
    if (++calls_ >= kSelfCollisEvery) {
        // The counter restarts even when the flag bit is clear, so setting the bit does not bring
        // the next check forward.
        calls_ = 0;
        if ((in.flag & kCheckBitLimits) != 0 && angle_collision_check(in.target) != SafetyResult::kPass)
            return SafetyResult::kFail;
    }

    // 3. Joint torque collision.
    if (torque_collision(in, dt) != SafetyResult::kPass)
        return SafetyResult::kFail;

    // 4. Tool collision.
    if (ft_collision_check(in) != SafetyResult::kPass)
        return SafetyResult::kFail;

    // 5. Joint limits.
    if ((in.flag & kCheckBitLimits) != 0 && get_fun_flag(RYFUN_ALIMIT) != 0) {
        // The hard limits come before the configurable ones: a target outside both gets the
        // hard-limit error and leaves the other record as it was.
        int r = limit_hard_check_angle(in.target, false);
        if (r != 0) {
            set_err(ERR_HARD_LIMIT);
            write_record([&](SafetyRecords& s) {
                s.hard_limit_result = r;
                std::memcpy(s.hard_limit_q, in.target, sizeof s.hard_limit_q);
            });
            return SafetyResult::kFail;
        }
        r = limit_check_angle(in.target, Rconfig::get_reduced_on(), false);
        if (r != 0) {
            set_err(ERR_JOINT_LIMIT);
            record_angle_limit(r, in.target);
            return SafetyResult::kFail;
        }
    }

    // 6. Joint speed. The limit check covers joints 1 .. 6 and fails a NaN
    // there; a target joint that is not finite anywhere (joint 7 included)
    // fails here too, so no such value reaches the drives.
    int joint = 0;
    double speed = 0.0;
    MoveLimitResult r = check_limit_speed(speed_count_, in.cmd, in.target, false, &joint, &speed);
    // Runs after a passed limit check only, so a joint and speed that check has reported are kept.
    // The loop stops at the first bad joint.
    if (r == MoveLimitResult::kWithin) {
        for (int j = 0; j < 7 && r == MoveLimitResult::kWithin; ++j)
            if (!std::isfinite(in.target[j]) || !std::isfinite(in.cmd[j])) {
                log_printf("src/motor/motor_proc  Error: joint %d target is not a number: %lf\n", j + 1,
                           in.target[j]);
                joint = j + 1;
                speed = NAN;
                r = MoveLimitResult::kOutside;
            }
    }
    if (r != MoveLimitResult::kWithin) {
        set_err(ERR_JOINT_SPEED);
        write_record([&](SafetyRecords& s) {
            s.speed_joint = joint;
            s.speed = speed;
        });
        return SafetyResult::kFail;
    }

    // 7. TCP speed of joint streaming. Written so that a NaN speed fails.
    if (in.mode == MODE_SERVOJ) {
        // The factor scales the maximum: 0.5 with 1000 mm/s gives 500 mm/s, where a sensed speed
        // of exactly 500 still passes.
        const double limit = Rconfig::get_linear_spd_limit_factor() * trs_velo_max;
        if (!(in.sensed_tcp_speed <= limit)) {
            log_printf("src/motor/motor_proc  Servo Speed Limit Error: sensed linear spd: %lf mm/s, cmd linear spd: "
                       "%lf mm/s, limit_set: %lf mm/s\n",
                       in.sensed_tcp_speed, in.cmd_tcp_speed, trs_velo_max.load());
            set_err(ERR_LINEAR_SPEED);
            write_record([&](SafetyRecords& s) {
                s.tcp_speed_limit = limit;
                s.tcp_speed = in.sensed_tcp_speed;
            });
            return SafetyResult::kFail;
        }
    }

    // 8. Fence, on the previous cycle's TCP pose (the check fails a NaN coordinate).
    if (limit_check_cartesian(in.tcp_pose, false) != MoveLimitResult::kWithin) {
        set_err(ERR_FENCE);
        return SafetyResult::kFail;
    }
    return SafetyResult::kPass;
}

// ---------------------------------------------------------------- self-collision

SafetyResult MotorSafety::angle_collision_check(const double q[7])
{
    if (Rconfig::get_self_collis_check() == 0)
        return SafetyResult::kPass;
    // The collision library is never asked about joints that are not numbers:
    // such a target counts as a collision.
    const bool finite = all_finite(q, 7);
    // Without a pending hit every call measures, and the first collision fails at once. Its
    // distance becomes the reference for the rechecks that follow.
    if (!hit_pending_) {
        double dist = 0.0;
        // A target that is not finite gets code -1 and leaves the distance at 0.
        const int code = finite ? collision_check(q, &dist, self_collis_dist) : -1;
        if (code == 0)
            return SafetyResult::kPass;
        set_err(ERR_SELF_COLLISION);
        log_printf("src/motor/motor_proc  Error: angle collision, code=%d, real_dist = %lf\n", code, dist);
        log_double_array("angles: ", q, 7, false);
        hit_pending_ = true;
        hit_dist_ = dist;
        rechecks_ = 0;
        return SafetyResult::kFail;
    }
    // While a hit is pending, the calls between two rechecks pass unmeasured, which leaves room to
    // move out of the collision. The count is in calls of this method, which safety_check makes on
    // every third cycle at most.
    if (++rechecks_ < kSelfCollisRecheckEvery)
        return SafetyResult::kPass;
    rechecks_ = 0;
    double dist = 0.0;
    const int code = finite ? collision_check(q, &dist, self_collis_dist) : -1;
    if (code == 0) {
        stderr_printf("COLLISION back in normal: %lf\n", dist);
        hit_pending_ = false;
        return SafetyResult::kPass;
    }
    // Still colliding: moving away (or closer by less than the margin) may go on.
    const double margin = simulation() ? kSelfCollisMarginSim : kSelfCollisMargin;
    // With a reference of 10 and a margin of 1, a distance of 9.5 passes and becomes the new
    // reference, while 9 fails. A distance of 0 or less fails whatever the reference is.
    if (finite && dist > 0.0 && dist > hit_dist_ - margin) {
        hit_dist_ = dist;
        return SafetyResult::kPass;
    }
    stderr_printf("real_dist now: %lf\n", dist);
    // The hit stays pending after this failure too, and the next recheck compares with the
    // distance found now.
    hit_dist_ = dist;
    set_err(ERR_SELF_COLLISION);
    log_printf("src/motor/motor_proc  Error: angle collision Further! dist: %lf\n", dist);
    log_double_array("angles: ", q, 7, false);
    return SafetyResult::kFail;
}

// ---------------------------------------------------------------- torque collision

SafetyResult MotorSafety::torque_collision(const SafetyInputs& in, double dt)
{
    double tau_s[7];
    const double* tau_m = in.ctau_fri_buffered;
    // A copy, because the wrench may be added below while the caller's filtered torques must stay
    // as measured for the log and the record.
    std::memcpy(tau_s, in.tau_filter, sizeof tau_s);
    if (in.app_state != 0) {
        // The sensor's wrench, turned into the base frame, is part of what the
        // joints feel while an application presses the tool on something.
        double w_rot[6], w_base[6], tau_ft[7] = {};
        rotate_twist(in.fdb_frame, in.ft_data, w_rot);
        // The first three values and the last three are separate vectors, so each half is rotated
        // on its own.
        Robotics::rotate_to_base(w_rot, w_base);
        Robotics::rotate_to_base(w_rot + 3, w_base + 3);
        Robotics::wrench_to_joint_torques(w_base, in.q_filter, tau_ft);
        for (int j = 0; j < 7; ++j)
            tau_s[j] += tau_ft[j];
        // With an application running, the instant model torque replaces the buffered one in the
        // comparison.
        tau_m = in.ctau_fri;
    }
    // The detector ignores a NaN (no comparison holds): such an input is a
    // failure of this check instead.
    const double* inputs[4] = {in.ddq_filter, in.dq_filter, tau_s, tau_m};
    // Comes after the wrench has been added, so a bad sensor value that reaches the joint torques
    // is caught here as well.
    const int bad = first_non_finite_joint(inputs, 4);
    if (bad >= 0)
        return tau_collision_at(in, bad, bad, false);

    // Zero-based joints: hit[0] is the one reported and rebounded, hit[1] the one with the highest
    // score, which only adds its history to the log.
    int hit[2] = {0, 0};
    const int r = Robotics::detect_collision_credits(in.ddq_filter, in.dq_filter, tau_s, tau_m, credits_, hit, dt);
    double peak = peak_credit_.load(std::memory_order_relaxed);
    // The peak is a share of the limit, 0.5 for a credit at half of it, and falls back only in
    // reset(). It must be taken before tau_collision_at clears the credits.
    for (double c : credits_)
        if (c / kCreditLimit > peak)
            peak = c / kCreditLimit;
    peak_credit_.store(peak, std::memory_order_relaxed);
    if (r == 0)
        return SafetyResult::kPass;
    return tau_collision_at(in, hit[0], hit[1], true);
}

// Common end of both torque failures, a detected collision and an input that is not finite. Joints
// come in zero-based and are logged and recorded from 1.
SafetyResult MotorSafety::tau_collision_at(const SafetyInputs& in, int j, int best_joint, bool finite)
{
    set_err(ERR_COLLISION);
    log_printf("src/motor/motor_proc  Error: tau collision at J%d, temperature: %d\n", j + 1, in.temps[j]);
    log_double_array("q_filter_ : ", in.q_filter, 7, false);
    log_double_array("dq_filter_ : ", in.dq_filter, 7, false);
    log_double_array("tau_filter_(sensed torque): ", in.tau_filter, 7, false);
    log_double_array("ctau_fri_buffered_(buffered theoretical torque): ", in.ctau_fri_buffered, 7, false);
    log_double_array("ctau_fri_(instant theoretical torque): ", in.ctau_fri, 7, false);
    write_record([&](SafetyRecords& s) {
        s.tau_joint = j + 1;
        s.tau_model = in.ctau_fri[j];
        s.tau_sensed = in.tau_filter[j];
    });
    log_histories(in, j, "rebounce joint theoretical tau history");
    if (best_joint != j)
        log_histories(in, best_joint, "max score joint theoretical tau history");
    // A rebound needs a direction: none from values that are not numbers.
    if (finite && Rconfig::get_collision_reb_on() != 0 && !simulation()) {
        // The sign of model minus sensed torque gives the direction: a model of 5 against a sensed
        // 8 gives -1. Equal values give -1 too.
        const int dir = in.ctau_fri[j] - in.tau_filter[j] > 0.0 ? 1 : -1;
        seam<CollisionRebound>().trigger(j, dir, 0);
        // The pause blocks the calling thread, so safety_check returns that much later.
        sleep_us(kReboundPauseUs);
    }
    // Credits left at the limit would count towards the next detection, so it starts again from
    // zero.
    std::memset(credits_, 0, sizeof credits_);
    return SafetyResult::kFail;
}

// ---------------------------------------------------------------- tool collision

SafetyResult MotorSafety::ft_collision_check(const SafetyInputs& in)
{
    // Stays quiet during a rebound and while an error stands, so it adds no second error to the
    // one already raised.
    if (simulation() || get_collision_reb() != 0 || get_err() != 0)
        return SafetyResult::kPass;
    if (in.ft_started == 0 || Rconfig::get_ft_collis_check() != 1)
        return SafetyResult::kPass;
    double thr[6];
    Rconfig::get_ft_collis_threshold(thr);
    int axis = -1;
    double best = 0.0;
    for (int a = 0; a < 6; ++a) {
        // A threshold that is zero, negative or not a number switches its axis off.
        if (!(thr[a] > 0.0))
            continue;
        const double v = in.ft_unfiltered[a];
        // A value that is not a number is over any threshold.
        const double ratio = std::isfinite(v) ? std::fabs(v) / thr[a] : INFINITY;
        // The axis furthest over its own threshold is reported, not the largest value: 30 against
        // 20 gives 1.5 and loses to 5 against 2 with 2.5. On equal ratios the lower axis stays.
        if (!(std::fabs(v) <= thr[a]) && (axis < 0 || ratio > best)) {
            axis = a;
            best = ratio;
        }
    }
    if (axis < 0)
        return SafetyResult::kPass;
    const double v = in.ft_unfiltered[axis];
    set_err(ERR_FT_COLLISION);
    log_printf("src/motor/motor_proc  Error: FT tau collision at TOOL-%s%s\n", kFtAxisName[axis], v > 0 ? "+" : "-");
    log_double_array("ft_raw_data:", in.ft_raw, 6, false);
    log_double_array("ft_ext_data:", in.ft_data, 6, false);
    log_double_array("no_filterd_ext_data:", in.ft_unfiltered, 6, false);
    write_record([&](SafetyRecords& s) {
        // Stored from 1, so that the 0 left by reset() means no axis.
        s.ft_axis = axis + 1;
        s.ft_threshold = thr[axis];
        s.ft_value = v;
    });
    double dist[6];
    Rconfig::get_ft_collis_reb_distance(dist);
    // The sign of the value sets the direction, so it must be finite, and an axis with no rebound
    // distance gets no rebound.
    if (std::isfinite(v) && Rconfig::get_ft_collis_reb_on() != 0 && !simulation() && dist[axis] > 0.0) {
        seam<CollisionRebound>().trigger(axis, v > 0 ? 1 : -1, 1);
        sleep_us(kReboundPauseUs);
    }
    return SafetyResult::kFail;
}

// ---------------------------------------------------------------- teach mode

void MotorSafety::payload_check(const PayloadRef& p)
{
    if (get_payload_check_done() == 1)
        return;
    // The count lives with the caller. Once enough comparisons are made, the following call marks
    // the check as done and later calls return at the top.
    if (*p.checks >= kPayloadChecks) {
        set_payload_check_done(1);
        return;
    }
    const int64_t now = now_us();
    // The drives are read only after the spacing has passed since the last comparison, so frequent
    // calls cost no bus traffic.
    if (now - *p.ref_us <= kPayloadSpacingUs)
        return;
    double curr[7] = {};
    (void)RservoFun::get_curr_angles(curr);  // a drive that does not answer has raised its error (10 + id)
    for (int j = 0; j < 6; ++j) {
        const double dev = curr[j] - p.ref[j];
        // Compared as float32; a deviation that is not a number fails.
        if (!(static_cast<float>(std::fabs(dev)) <= kPayloadTolerance[j])) {
            log_printf("payload check error : %d  init:%f curr:%f\r\n", j + 1, p.ref[j], curr[j]);
            write_record([&](SafetyRecords& s) {
                s.payload_joint = j + 1;
                s.payload_dev = dev;
            });
            set_err(ERR_PAYLOAD);
            // Only the first deviating joint is recorded.
            break;
        }
    }
    *p.ref_us = now;
    // A failed comparison counts as well, and the next one waits for the full spacing again.
    ++*p.checks;
}

// Stores the result and the angles together; setting the error is left to the caller.
void MotorSafety::record_angle_limit(int result, const double q[7])
{
    write_record([&](SafetyRecords& s) {
        s.angle_limit_result = result;
        std::memcpy(s.angle_limit_q, q, sizeof s.angle_limit_q);
    });
}

// ---------------------------------------------------------------- readers

SafetyRecords MotorSafety::records() const
{
    ScopedLock l(lock_);
    // The returned copy is made before the lock is released.
    return records_;
}

void MotorSafety::get_angle_limit_info(int32_t* result, double q[7]) const
{
    // One snapshot serves both outputs, so the result and the angles come from the same failure.
    const SafetyRecords s = records();
    *result = s.angle_limit_result;
    std::memcpy(q, s.angle_limit_q, sizeof s.angle_limit_q);
}

void MotorSafety::get_diag_pair(int32_t* joint, double* speed) const
{
    const SafetyRecords s = records();
    *joint = s.speed_joint;
    *speed = s.speed;
}

void MotorSafety::get_tau_collision_info(int32_t* joint, double* tau_model, double* tau_sensed) const
{
    const SafetyRecords s = records();
    *joint = s.tau_joint;
    *tau_model = s.tau_model;
    *tau_sensed = s.tau_sensed;
}

void MotorSafety::get_payload_check_info(int32_t* joint, double* dev) const
{
    const SafetyRecords s = records();
    *joint = s.payload_joint;
    *dev = s.payload_dev;
}

void MotorSafety::get_hard_limit_info(int32_t* result, double q[7]) const
{
    const SafetyRecords s = records();
    *result = s.hard_limit_result;
    std::memcpy(q, s.hard_limit_q, sizeof s.hard_limit_q);
}

void MotorSafety::get_speed_limit_info(double* limit, double* speed) const
{
    // The limit is the one compared against, with the configured factor already applied.
    const SafetyRecords s = records();
    *limit = s.tcp_speed_limit;
    *speed = s.tcp_speed;
}

void MotorSafety::get_ft_collision_info(int32_t* axis, double* threshold, double* value) const
{
    const SafetyRecords s = records();
    *axis = s.ft_axis;
    *threshold = s.ft_threshold;
    *value = s.ft_value;
}

MotorSafety& motor_safety()
{
    // Built on the first call and shared by all callers.
    static MotorSafety safety;
    return safety;
}

int motor_limit_check_angle(const double q[7], int reduced, int flag)
{
    // Passes straight through to the joint limit check: no error is set and no record is written
    // here.
    return limit_check_angle(q, reduced, flag != 0);
}
