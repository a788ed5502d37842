/*
 * Runs the motor loop on its own real-time thread. A cycle sleeps until its deadline, reads and
 * filters the drives' feedback, publishes joints, torques and wrenches, then fetches a target for
 * the motion mode, lets the force/torque application correct it, checks it and sends it. Stops,
 * pauses and drive errors leave this path early. The cycle's state sits in c_ under cycle_lock_,
 * while speeds shared with other threads sit in motor_speeds under speed_lock, which is taken
 * second where both are held. The constructor must finish all set-up before it starts the thread,
 * and the destructor joins the thread before freeing what it uses.
 */
#include "motor/motor_proc.h"

#include <errno.h>
#include <sys/prctl.h>
#include <time.h>

#include <cmath>
#include <cstring>

#include "debug/log_write_buf.h"
#include "debug/log_ring.h"
#include "debug/log_write_log.h"
#include "maths/pose_geometry.h"
#include "model/robotics.h"
#include "motor/motor_seams.h"
#include "motor/rservo_fun.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ft_sensor.h"
#include "ry_state/rque_type.h"
#include "ry_state/ry_snapshot.h"
#include "ry_state/ry_state.h"

namespace {

constexpr double kStillSpeed = 0.01;  // rad/s below which a joint counts as still for the published torque

bool simulation()
{
    return get_simulation() != 0;
}

int app_state_now()
{
    return seam<ForceTorqueState>().app_state();
}

int ft_started()
{
    return seam<ForceTorqueState>().is_started();
}

int do_not_flush()
{
    return seam<TrajRecording>().do_not_flush();
}

// The impedance acceleration is cleared on each call. The force-control memory is kept when
// force_state_too is false, which the stop path of cycle() uses for trajectory playback.
void clear_ft_memory(ForceTorqueCycle& ft, MotorCycle& c, bool force_state_too)
{
    ft.clear_imp_acc(c);
    if (force_state_too)
        ft.clear_force_state(c);
}

void publish_joint_pos(const double q[7])
{
    if (simulation())
        set_joint_pos_sim(q);
    else
        set_joint_pos(q);
}

void read_tcp_pose(double out[6])
{
    get_tcp_pose(out, 0);  // the robot state's cached pose of the published joints
}

// Modes in which update_mode() puts the drives in position mode. A mode that is neither listed
// here nor MODE_TEACH is still recorded as the current one there, but the drives are not switched
// for it.
bool is_position_family(uint32_t mode)
{
    return mode == MODE_POSITION || mode == MODE_SERVOJ || mode == MODE_JOINT_VELOCITY ||
           mode == MODE_CART_VELOCITY || mode == MODE_ONLINE_JOINT || mode == MODE_ONLINE_CART ||
           mode == MODE_TRAJ_PLAYBACK;
}

}  // namespace

// Forward kinematics through the model facade; an identity-free zero frame
// while no model is registered.
void MotorProc::fk(const double q[7], Frame4x4 T)
{
    if (seam<RobotModel>().forward_kinematics(q, T) != 0)
        std::memset(T, 0, sizeof(Frame4x4));
}

int64_t LoopClock::now_ns() { return ::now_ns(); }

// The deadline is absolute, so a sleep resumed after a signal still ends at the same instant, and
// a deadline already past returns at once. The result is 0 or the error number itself, since
// clock_nanosleep does not report through errno.
int LoopClock::sleep_until_ns(int64_t deadline_ns)
{
    const struct timespec ts = ns_to_timespec(deadline_ns);
    int rc;
    do {
        rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    } while (rc == EINTR);
    return rc;
}

namespace {
LoopClock g_monotonic;
}  // namespace

// Order matters here: the lock and the sender must exist before reset() uses them, and the thread
// starts last because its first cycle may touch any member. A null clock selects the shared
// monotonic one; a null probe means no measurements.
MotorProc::MotorProc(StepRing* joint_que, const double joints[7], SafetyChecks& checks, ForceTorqueCycle& ft,
                     LoopClock* clock, CycleProbe* probe)
    : checks_(checks), ft_(ft), clock_(clock != nullptr ? clock : &g_monotonic), probe_(probe)
{
    // Every plain member starts at zero (the class holds only plain data and
    // windows that are created below).
    std::memset(c_.cmd_joints, 0, sizeof(c_.cmd_joints));
    std::memset(c_.sensed_joints, 0, sizeof(c_.sensed_joints));
    std::memset(c_.sensed_tau, 0, sizeof(c_.sensed_tau));
    std::memset(c_.temps, 0, sizeof(c_.temps));
    std::memset(c_.status, 0, sizeof(c_.status));
    std::memset(c_.currents, 0, sizeof(c_.currents));
    std::memset(c_.ft_raw, 0, sizeof(c_.ft_raw));
    std::memset(c_.ft_data, 0, sizeof(c_.ft_data));
    std::memset(c_.ft_unfiltered, 0, sizeof(c_.ft_unfiltered));
    std::memset(c_.q_filter, 0, sizeof(c_.q_filter));
    std::memset(c_.dq_filter, 0, sizeof(c_.dq_filter));
    std::memset(c_.ddq_filter, 0, sizeof(c_.ddq_filter));
    std::memset(c_.tau_filter, 0, sizeof(c_.tau_filter));
    std::memset(c_.current_filter, 0, sizeof(c_.current_filter));
    std::memset(c_.tau_rb, 0, sizeof(c_.tau_rb));
    std::memset(c_.ctau_fri, 0, sizeof(c_.ctau_fri));
    std::memset(c_.ctau_fri_buffered, 0, sizeof(c_.ctau_fri_buffered));
    std::memset(c_.tau_hold, 0, sizeof(c_.tau_hold));
    std::memset(c_.tau_friction, 0, sizeof(c_.tau_friction));
    std::memset(c_.tau_published, 0, sizeof(c_.tau_published));
    std::memset(c_.tcp_pose, 0, sizeof(c_.tcp_pose));
    std::memset(c_.est_wrench_base, 0, sizeof(c_.est_wrench_base));
    std::memset(c_.est_wrench_world, 0, sizeof(c_.est_wrench_world));
    std::memset(c_.est_wrench_tool, 0, sizeof(c_.est_wrench_tool));
    std::memset(c_.prev_cmd_frame, 0, sizeof(c_.prev_cmd_frame));
    std::memset(c_.prev_fdb_frame, 0, sizeof(c_.prev_fdb_frame));
    std::memset(c_.new_cmd_frame, 0, sizeof(c_.new_cmd_frame));
    std::memset(c_.fdb_frame, 0, sizeof(c_.fdb_frame));
    std::memset(c_.fdb_twist, 0, sizeof(c_.fdb_twist));
    std::memset(c_.cmd_twist, 0, sizeof(c_.cmd_twist));
    std::memset(c_.prev_fdb_twist, 0, sizeof(c_.prev_fdb_twist));
    std::memset(c_.payload_ref, 0, sizeof(c_.payload_ref));
    c_.payload_ref_us = 0;
    c_.payload_checks = 0;
    c_.app_state = 0;
    c_.last_app_state = 0;
    // -1 means no limit is waiting; update_mode() sets one only when the application state
    // changes, and both states start equal.
    c_.pending_que_limit = -1;
    c_.kalman_static = 0;
    std::memset(prev_q_, 0, sizeof(prev_q_));
    std::memset(prev_dq_, 0, sizeof(prev_dq_));
    cmd_frames_.clear();
    fdb_frames_.clear();
    std::memset(&target_rec_, 0, sizeof(target_rec_));
    std::memset(&task_copy_, 0, sizeof(task_copy_));
    exec_slot_ = -1;
    exec_seq_ = 0;
    std::memset(&stream_cmd_, 0, sizeof(stream_cmd_));
    std::memset(&stream_handed_, 0, sizeof(stream_handed_));
    stream_id_ = -1;
    // Taking the present flag as reference keeps the power state found at start-up from counting
    // as a change.
    power_ref_ = get_power_on();
    power_changes_ = 0;
    first_read_ = false;
    app_started_ = false;
    windows_primed_ = false;
    tau_log_every_ = 0;
    tau_log_count_ = 0;
    stop_.store(false);
    thread_started_ = false;

    joint_que_ = joint_que;
    // The loop runs at real-time priority and holds this lock for a cycle; a
    // lower-priority reset waiting on it must not be starved by a third thread.
    init_pi_mutex(&cycle_lock_);

    sender_ = new MotorSender();
    servo_mode_ = MODE_POSITION;
    // Nanoseconds per cycle: 250 Hz gives 4,000,000 and 200 Hz gives 5,000,000. update_mode()
    // recalculates it as the rate changes.
    period_ = static_cast<uint64_t>(1e9 / FREQUENCY);
    c_.ft_sen_id = Rconfig::get_ft_sen_id();
    c_.ft_dir_bias = 0.0;
    Rconfig::get_ft_dir_bias(&c_.ft_dir_bias);

    for (int j = 0; j < 7; ++j) {
        speed_win_[j].fill_zero(kSpeedWindow);
        acc_win_[j].fill_zero(kAccWindow);
        tau_win_[j].fill_zero(kTauWindow);
        current_win_[j].fill_zero(kCurrentWindow);
        tau_delay_[j].fill_zero(kTauDelay);
    }
    // These point into this object's own arrays, so they are valid only while it lives, also in
    // copies of c_ handed out by cycle_snapshot().
    c_.tau_delay = tau_delay_;
    c_.tau_win = tau_win_;

    reset(joints);
    tid_ = start_rt_thread({"motor_proc", kMotorPriority, rt_core(kRtCoreMotorLoop, kMotorCore)}, &MotorProc::thread_main, this);
    thread_started_ = tid_ != 0;
}

MotorProc::~MotorProc()
{
    // The loop is asked to end and joined rather than cancelled: a cancel in
    // the middle of a bus transaction would leave the bus lock held.
    stop_.store(true);
    // The join waits for a running cycle to end. Only then may the sender and the lock go, since
    // the cycle uses both.
    if (thread_started_)
        pthread_join(tid_, nullptr);
    delete sender_;
    pthread_mutex_destroy(&cycle_lock_);
}

void* MotorProc::thread_main(void* arg)
{
    MotorProc* self = static_cast<MotorProc*>(arg);
    log_printf("motor proc thread start\n");
    // run() also returns when a sleep fails. It is then entered again with a fresh schedule and a
    // new switch to position mode, while the raised error stays for the cycles to find.
    while (!self->stop_.load())
        self->run();
    return nullptr;
}

void MotorProc::run()
{
    CycleSchedule schedule;
    schedule.start(clock_->now_ns());
    (void)RservoFun::into_pos_mods();  // a drive that refuses has raised its error (10 + id)
    while (!stop_.load()) {
        set_motor_in_cycle(0);
        // Read anew each turn, because the cycle before may have changed the rate in
        // update_mode().
        const int64_t period = static_cast<int64_t>(period_);
        const int64_t deadline = schedule.next(period);
        if (clock_->sleep_until_ns(deadline) != 0) {
            log_printf("src/motor/motor_proc  Error: clock_nanosleep failed\n");
            set_err(ERR_SLEEP);
            return;
        }
        const int64_t woke = clock_->now_ns();
        // A stop requested during the sleep ends the loop here, before another command can reach
        // the drives.
        if (stop_.load())
            break;
        const int64_t lag = schedule.wake(woke, period);
        if (lag > 0)
            note_lag(lag, period, woke);
        else if (lag_run_.lags > 0)
            end_lag_run();
        cycle(schedule.deadline);
        cycles_.fetch_add(1);
        const int64_t end = clock_->now_ns();
        // Counted here, written to the log by the main thread.
        const int64_t past_next = end - (schedule.deadline + period);
        if (past_next > 0) {
            overruns_.fetch_add(1);
            if (past_next > worst_overrun_ns_.load())
                worst_overrun_ns_.store(past_next);
        }
        if (probe_ != nullptr)
            probe_->cycle_done(woke - deadline, end, deadline);
    }
    set_motor_in_cycle(0);
}

void MotorProc::note_lag(int64_t lag, int64_t period, int64_t woke)
{
    // Whole periods only: at 4 ms, a lag of 9 ms skips 2 cycles, and a lag of 3 ms skips none but
    // still counts as a lag.
    const int64_t skipped = lag / period;
    lags_.fetch_add(1);
    skipped_.fetch_add(static_cast<uint64_t>(skipped));
    if (lag > largest_lag_ns_.load())
        largest_lag_ns_.store(lag);
    // The first lag of a run is logged with its size; the rest of the run in
    // one line when the loop is in time again (a drive answering late slows
    // every cycle, and a line each would flood the log ring).
    if (lag_run_.lags == 0) {
        log_printf("src/motor/motor_proc  Error: cycle %lld us late, %lld cycles skipped\n",
                   static_cast<long long>(lag / 1000), static_cast<long long>(skipped));
        lag_run_ = {0, 0, 0, 0, woke};
    }
    ++lag_run_.lags;
    lag_run_.skipped += skipped;
    lag_run_.total_ns += lag;
    if (lag > lag_run_.largest_ns)
        lag_run_.largest_ns = lag;
    // The lag is summed over the whole run of late cycles, so three lags of 2 ms count as 6 ms.
    // moved_ still describes the previous cycle here, as cycle() clears it only later. An error
    // already raised is not replaced.
    if (lag_run_.total_ns >= kMovingLagStopNs && moved_ && get_err() == 0) {
        // Acted on before this cycle runs: it finds the stop and sends nothing.
        set_err(ERR_SLEEP);
        log_printf("src/motor/motor_proc  Error: %lld us late in %lld late cycles while the arm moved, motion "
                   "stopped\n",
                   static_cast<long long>(lag_run_.total_ns / 1000), static_cast<long long>(lag_run_.lags));
    }
}

// A run of one lag was already logged in full by note_lag(), so it gets no second line. Zeroing
// the count tells run() that no run is open, and lets the next lag be logged as a first one.
void MotorProc::end_lag_run()
{
    if (lag_run_.lags > 1)
        log_printf("src/motor/motor_proc  Error: %lld late cycles in %lld ms, %lld cycles skipped, the longest lag "
                   "%lld us; in time again\n",
                   static_cast<long long>(lag_run_.lags),
                   static_cast<long long>((clock_->now_ns() - lag_run_.first_ns) / 1000000),
                   static_cast<long long>(lag_run_.skipped), static_cast<long long>(lag_run_.largest_ns / 1000));
    lag_run_ = {0, 0, 0, 0, 0};
}

// Waits for a running cycle to finish, so the copy never mixes values from two cycles. The window
// pointers in it still lead to the live windows, which the loop goes on changing.
MotorCycle MotorProc::cycle_snapshot()
{
    ScopedLock l(cycle_lock_);
    return c_;
}

void MotorProc::reset(const double joints[7])
{
    // Held for the whole reset, so no cycle can run between the new joints and the restart of the
    // streams and the sender. Calling this from inside a cycle would wait on the lock the cycle
    // already holds, unless the lock is recursive.
    ScopedLock cycle(cycle_lock_);
    std::memcpy(c_.cmd_joints, joints, sizeof(c_.cmd_joints));
    if (!simulation())
        std::memcpy(c_.q_filter, joints, sizeof(c_.q_filter));
    std::memset(c_.dq_filter, 0, sizeof(c_.dq_filter));
    std::memset(c_.ddq_filter, 0, sizeof(c_.ddq_filter));
    std::memset(c_.tau_filter, 0, sizeof(c_.tau_filter));
    pthread_mutex_lock(&speed_lock);
    std::memset(motor_speeds.cmd_joint_speed, 0, sizeof(motor_speeds.cmd_joint_speed));
    std::memset(motor_speeds.prev_cmd_joint_speed, 0, sizeof(motor_speeds.prev_cmd_joint_speed));
    std::memset(motor_speeds.cmd_joint_acc, 0, sizeof(motor_speeds.cmd_joint_acc));
    std::memset(motor_speeds.fdb_joint_speed, 0, sizeof(motor_speeds.fdb_joint_speed));
    std::memset(motor_speeds.fdb_joint_acc, 0, sizeof(motor_speeds.fdb_joint_acc));
    pthread_mutex_unlock(&speed_lock);
    seam<ServojStream>().reset(joints);
    seam<VelocityControl>().reset();
    seam<OnlineJointStream>().reset(joints);
    seam<OnlineCartStream>().reset(joints);
    sender_->reset();
    c_.kalman_static = 0;
    std::memset(&stream_cmd_, 0, sizeof(stream_cmd_));
    stream_id_ = -1;
}

void MotorProc::get_cmd_joints(double out[7]) const
{
    std::memcpy(out, c_.cmd_joints, sizeof(c_.cmd_joints));
}

// Tells the cycle whether to send nothing. A pause keeps the queued joint targets so that motion
// can resume from them; both stop states discard them, but only RUN_STOPPED also flushes the
// trajectory recording.
MotorProc::StopState MotorProc::check_stop_state()
{
    const int rs = get_runing();
    if (rs == RUN_PAUSED) {
        set_busy(BUSY_MOTOR, 0);
        return StopState::kPaused;
    }
    if (rs == RUN_STOPPED || rs == RUN_STOP_CHANGE) {
        if (joint_que_ != nullptr && joint_que_->size() != 0)
            joint_que_->flush();
        if (rs == RUN_STOPPED)
            seam<TrajRecording>().flush();
        set_busy(BUSY_MOTOR, 0);
        return StopState::kStopped;
    }
    return StopState::kNone;
}

void MotorProc::apply_queue_limit()
{
    // The queue takes a smaller limit only once it holds no more records than
    // that; the step process refills it at most one record per cycle then, so
    // the change is retried each cycle instead of waiting here.
    if (c_.pending_que_limit < 0 || joint_que_ == nullptr)
        return;
    // A refused limit stays pending and is tried again on the next call.
    if (joint_que_->set_limit(c_.pending_que_limit) == 0)
        c_.pending_que_limit = -1;
}

// Brings application state, loop rate and drive mode in line with the request. True tells cycle()
// to realign its frames and clear the force/torque memory. It is returned for a new mode and also
// for an application change alone: going from 0 to 1 in an unchanged mode returns true with
// kMotorQueLimitApp pending.
bool MotorProc::update_mode(uint32_t mode, const double torques[7])
{
    bool changed = false;
    if (c_.app_state != c_.last_app_state) {
        c_.pending_que_limit = c_.app_state != 0 ? kMotorQueLimitApp : kMotorQueLimitNormal;
        c_.last_app_state = c_.app_state;
        changed = true;
    }
    apply_queue_limit();

    // The loop slows to 200 cycles per second while the sensor stream is started. Speeds computed
    // from differences multiply by FREQUENCY, so it and control_period must change together with
    // the period.
    const double freq = ft_started() ? 200.0 : 250.0;
    if (freq != FREQUENCY.load(std::memory_order_relaxed)) {
        FREQUENCY.store(freq);
        control_period.store(1.0 / freq);
    }
    period_.store(static_cast<uint64_t>(1e9 / freq), std::memory_order_relaxed);

    if (mode == static_cast<uint32_t>(servo_mode_))
        return changed;
    if (mode == MODE_TEACH) {
        if (Robotics::dyn_params_valid() == 0) {
            set_err(ERR_MODEL_43);
            log_printf("src/motor/motor_proc [SEVERE ERROR: ] No Valid dynamic model loaded! Check if [SN] is in "
                       "correct format !\n");
            // The drives stay in position mode, and so does the robot: the
            // error already returned the motion mode to 0.
            return changed;
        }
        checks_.read_teach_gains(0);
        // Sent before the switch to current mode, so that the drives already have a torque command
        // when they begin to follow torques.
        sender_->send_torques(torques);
        // A drive that refuses or does not answer has raised its error (10 + id).
        (void)RservoFun::into_curr_mods();
        (void)RservoFun::get_curr_angles(c_.payload_ref);
        c_.payload_ref_us = now_us();
        c_.payload_checks = 0;
        log_printf("src/motor/motor_proc  RservoFun::into_curr_mods()\n");
    } else if (is_position_family(mode)) {
        checks_.exit_teach_soft_limits();
        (void)RservoFun::into_pos_mods();  // a drive that refuses has raised its error (10 + id)
        set_payload_check_done(1);
        log_printf("src/motor/motor_proc  RservoFun::into_pos_mods(), prev_mode: %d, now: %d, state_now: %d, "
                   "c_.kalman_static: %d\n",
                   servo_mode_.load(), static_cast<int>(mode), get_runing(), c_.kalman_static);
    }
    // Writes the mode back to the robot state. This matters when teach mode is stopped or paused:
    // cycle() then passes MODE_POSITION, and this line is what takes the robot out of teach mode.
    set_runing_mode(mode);
    servo_mode_ = static_cast<int32_t>(mode);
    return true;
}

// Zeroes the commanded speeds and the accelerations when no motion is commanded. The frame window
// is emptied too, or the next commanded twist would span the standstill. The sensed twist is left
// alone, since the arm may still be moving.
void MotorProc::clear_speeds()
{
    std::memset(c_.cmd_twist, 0, sizeof(c_.cmd_twist));
    cmd_frames_.clear();
    ScopedLock l(speed_lock);
    std::memset(motor_speeds.cmd_tcp_acc, 0, sizeof(motor_speeds.cmd_tcp_acc));
    std::memset(motor_speeds.fdb_tcp_acc, 0, sizeof(motor_speeds.fdb_tcp_acc));
    std::memset(motor_speeds.prev_servoj_twist, 0, sizeof(motor_speeds.prev_servoj_twist));
    std::memset(motor_speeds.prev_cmd_joint_speed, 0, sizeof(motor_speeds.prev_cmd_joint_speed));
    std::memset(motor_speeds.cmd_joint_speed, 0, sizeof(motor_speeds.cmd_joint_speed));
    std::memset(motor_speeds.cmd_joint_acc, 0, sizeof(motor_speeds.cmd_joint_acc));
    std::memset(motor_speeds.cmd_twist, 0, sizeof(motor_speeds.cmd_twist));
}

// Makes the sensed frame the starting point of both twist calculations. Without it, the first
// difference after a mode change or a gap would turn an old offset between frames into a false
// speed.
void MotorProc::sync_pose_history()
{
    if (simulation())
        return;
    std::memcpy(c_.prev_fdb_frame, c_.fdb_frame, sizeof(Frame4x4));
    std::memcpy(c_.prev_cmd_frame, c_.fdb_frame, sizeof(Frame4x4));
    std::memcpy(c_.new_cmd_frame, c_.fdb_frame, sizeof(Frame4x4));
}

// Called while feedback is read, before the new target is known, so the commanded twist is still
// that of an earlier cycle. The speeds use the linear part only: components 3, 4 and 0 give 5. In
// simulation the commanded speed stands in for the sensed one.
void MotorProc::update_tcp_speed()
{
    ScopedLock l(speed_lock);
    // Readers in other threads (the reports) take the twists from this copy.
    std::memcpy(motor_speeds.cmd_twist, c_.cmd_twist, sizeof(motor_speeds.cmd_twist));
    std::memcpy(motor_speeds.fdb_twist, c_.fdb_twist, sizeof(motor_speeds.fdb_twist));
    motor_speeds.cmd_tcp_speed = std::sqrt(c_.cmd_twist[0] * c_.cmd_twist[0] + c_.cmd_twist[1] * c_.cmd_twist[1] +
                                           c_.cmd_twist[2] * c_.cmd_twist[2]);
    if (simulation())
        motor_speeds.fdb_tcp_speed = motor_speeds.cmd_tcp_speed;
    else
        motor_speeds.fdb_tcp_speed = std::sqrt(c_.fdb_twist[0] * c_.fdb_twist[0] + c_.fdb_twist[1] * c_.fdb_twist[1] +
                                               c_.fdb_twist[2] * c_.fdb_twist[2]);
}

void MotorProc::publish_torque_log()
{
    // Worked out once, on the first call, and cut to a whole number: 250 / 100 gives 2, so every
    // second call writes, and 200 / 100 gives 2 as well. The lower bound of 1 below covers rates
    // under 100.
    if (tau_log_every_ == 0)
        tau_log_every_ = static_cast<int32_t>(FREQUENCY / 100.0);
    if (tau_log_every_ < 1)
        tau_log_every_ = 1;
    if (++tau_log_count_ < tau_log_every_)
        return;
    tau_log_count_ = 0;
    Rlog::write_buf_tau(c_.q_filter, c_.dq_filter, c_.ddq_filter, c_.tau_filter, c_.tau_rb, c_.ctau_fri, c_.tau_hold, c_.ft_data, 0);
}

void MotorProc::filter_feedback()
{
    if (!windows_primed_) {
        // Torque and current averages start from the first sample, not from
        // zero, so the first published torques are not a quarter of the load.
        for (int j = 0; j < 7; ++j) {
            for (int k = 0; k < kTauWindow; ++k)
                tau_win_[j].average(c_.sensed_tau[j]);
            for (int k = 0; k < kCurrentWindow; ++k)
                current_win_[j].average(c_.currents[j]);
            // Makes the first position difference zero. Starting from 0 instead, a joint standing
            // at 1 rad would show 250 rad/s at 250 Hz.
            prev_q_[j] = c_.sensed_joints[j];
        }
        windows_primed_ = true;
    }
    for (int j = 0; j < 7; ++j) {
        c_.q_filter[j] = c_.sensed_joints[j];
        // Raw speed from one position step: 0.004 rad at 250 Hz is 1 rad/s. A small step in the
        // reading gives a large value, hence the average that follows.
        const double v = (c_.q_filter[j] - prev_q_[j]) * FREQUENCY;
        prev_q_[j] = c_.q_filter[j];
        const double dq = speed_win_[j].average(v);
        // Uses the averaged speed of the previous cycle, so it must run before dq_filter is
        // overwritten. The difference of averaged speeds is then averaged again.
        c_.ddq_filter[j] = acc_win_[j].average((dq - c_.dq_filter[j]) * FREQUENCY);
        c_.dq_filter[j] = dq;
        c_.tau_filter[j] = tau_win_[j].average(c_.sensed_tau[j]);
        c_.current_filter[j] = current_win_[j].average(c_.currents[j]);
    }
    ScopedLock l(speed_lock);
    std::memcpy(motor_speeds.fdb_joint_speed, c_.dq_filter, sizeof(c_.dq_filter));
    std::memcpy(motor_speeds.fdb_joint_acc, c_.ddq_filter, sizeof(c_.ddq_filter));
}

// Twist between the present frame and an earlier one. A setting below 2 compares neighbouring
// cycles; otherwise the oldest frame in the window is used and the rate is divided by the number
// of frames held. With 5 frames at 250 Hz the factor is 50, and while the window fills the smaller
// count keeps the scale right.
void MotorProc::twist_from_window(const Frame4x4 now, const Frame4x4 prev, FrameWindow& w, int setting,
                                  double out[6])
{
    // A degenerate frame reads as no motion: frame_twist zeroes out then.
    if (setting < 2) {
        (void)frame_twist(now, prev, out, FREQUENCY);
        return;
    }
    w.push(prev, setting);
    (void)frame_twist(now, w.oldest(), out, FREQUENCY / w.count);
}

// Turns one drive reading into published state. The filters come first because the torque model,
// the sensed frame and the wrench estimate build on their results, and the twist comes last
// because it needs the new frame beside the previous one.
void MotorProc::read_and_publish(int err)
{
    // Cleared before the cycle's first bus access, so that the test at the end of cycle() sees
    // only errors of this cycle.
    RservoFun::set_bus_err_flag(0);
    const ServoBusResult fdb =
        RservoFun::get_curr_feedback(c_.sensed_joints, c_.sensed_tau, c_.temps, c_.status, c_.currents);
    set_joint_pos_fdb(c_.sensed_joints);
    note_joint_fdb_result(bus_code(fdb));
    filter_feedback();

    // Without an application the model follows the commanded motion. With one it follows the
    // measured motion, because cycle() does not update the commanded joint speeds then. app_state
    // is still the previous cycle's value here; cycle() refreshes it after this call.
    if (c_.app_state == 0) {
        double dq[7], ddq[7];
        pthread_mutex_lock(&speed_lock);
        std::memcpy(dq, motor_speeds.cmd_joint_speed, sizeof(dq));
        std::memcpy(ddq, motor_speeds.cmd_joint_acc, sizeof(ddq));
        pthread_mutex_unlock(&speed_lock);
        // Without a model the torques keep their last values.
        (void)RoboticsDynamics::get_model_torques(c_.cmd_joints, dq, ddq, c_.tau_rb, c_.ctau_fri, c_.temps);
    } else {
        (void)RoboticsDynamics::get_model_torques(c_.q_filter, c_.dq_filter, c_.ddq_filter, c_.tau_rb, c_.ctau_fri,
                                                  c_.temps);
    }
    for (int j = 0; j < 6; ++j)
        c_.ctau_fri_buffered[j] = tau_delay_[j].delay(c_.ctau_fri[j]);

    // Only a good sample is compensated and published. After any other result the last published
    // force/torque data stay in place.
    if (ft_.read_sensor(c_) == FtStepResult::kOk) {
        ft_.compensate(c_.ft_data, c_.ft_unfiltered, c_.ft_dir_bias);
        set_ft_ext_data(c_.ft_data);
    }

    fk(c_.q_filter, c_.fdb_frame);

    for (int j = 0; j < 7; ++j) {
        c_.tau_friction[j] = c_.ctau_fri[j] - c_.tau_rb[j];
        // Takes the modelled friction out of the sensed torque. With 12 sensed, 10 modelled with
        // friction and 9 without, friction is 1 and 11 is published; if the joint is still and
        // within static friction, the 9 is published instead.
        c_.tau_published[j] = c_.tau_filter[j] - c_.tau_friction[j];
        double excess = 0.0;
        // A still joint within its static friction shows the model load: the
        // sensed torque of a joint held by friction says nothing about the load.
        if (std::fabs(c_.dq_filter[j]) < kStillSpeed &&
            RoboticsDynamics::within_static_friction(j, c_.tau_filter, c_.tau_rb, &excess) == 1)
            c_.tau_published[j] = c_.tau_rb[j];
    }

    RoboticsDynamics::estimate_tcp_wrench(c_.est_wrench_base, c_.q_filter, c_.tau_filter, c_.ctau_fri);
    // Force and moment are separate vectors of three, so each half is rotated by itself.
    Robotics::rotate_to_world(c_.est_wrench_base, c_.est_wrench_world);
    Robotics::rotate_to_world(c_.est_wrench_base + 3, c_.est_wrench_world + 3);
    // Tool frame: the transposed rotation of the sensed frame.
    for (int half = 0; half < 2; ++half)
        for (int r = 0; r < 3; ++r)
            c_.est_wrench_tool[half * 3 + r] = c_.fdb_frame[0 * 4 + r] * c_.est_wrench_world[half * 3 + 0] +
                                             c_.fdb_frame[1 * 4 + r] * c_.est_wrench_world[half * 3 + 1] +
                                             c_.fdb_frame[2 * 4 + r] * c_.est_wrench_world[half * 3 + 2];
    set_est_tcp_wrench(c_.est_wrench_world, c_.est_wrench_tool);

    set_joint_tau(c_.tau_published);
    set_joint_current(c_.current_filter);
    set_joint_temp(c_.temps);
    set_joint_status(c_.status);
    // Counts reads up to a ceiling. A skipped read in cycle() and reset() both start it again from
    // 0.
    if (c_.kalman_static < kKalmanStaticMax)
        ++c_.kalman_static;

    // The first read after a gap must have answered: a failed read leaves the
    // joints of an earlier cycle, and reading the drives' gains against a
    // drive that did not answer holds the loop up for two more transactions.
    if (!first_read_ && err == 0 && fdb == ServoBusResult::kOk) {
        // The sensed joints are published first, because the TCP pose read next is the one cached
        // for the published joints. Returning here leaves out the twist, which would otherwise
        // compare against a frame from before the gap.
        set_joint_pos(c_.sensed_joints);
        read_tcp_pose(c_.tcp_pose);
        checks_.read_teach_gains(1);
        sync_pose_history();
        first_read_ = true;
        return;
    }
    double twist[6];
    twist_from_window(c_.fdb_frame, c_.prev_fdb_frame, fdb_frames_, Rconfig::get_fdb_mat_history_num(), twist);
    // The average with the last smoothed twist makes a step arrive gradually: from 0 to a steady
    // 10 it reads 5, then 7.5, then 8.75.
    for (int k = 0; k < 6; ++k)
        c_.fdb_twist[k] = (twist[k] + c_.prev_fdb_twist[k]) * 0.5;
    update_tcp_speed();
    std::memcpy(c_.prev_fdb_frame, c_.fdb_frame, sizeof(Frame4x4));
    pthread_mutex_lock(&speed_lock);
    // Needs the old twist, so it must stay ahead of the copy into prev_fdb_twist below; after that
    // copy the difference would be zero.
    for (int k = 0; k < 6; ++k)
        motor_speeds.fdb_tcp_acc[k] = (c_.fdb_twist[k] - c_.prev_fdb_twist[k]) * FREQUENCY;
    pthread_mutex_unlock(&speed_lock);
    std::memcpy(c_.prev_fdb_twist, c_.fdb_twist, sizeof(c_.prev_fdb_twist));
}

// One pass of the loop under cycle_lock_: feedback, then stop handling, then mode changes, then
// the target. Only a target that passes the safety checks is sent and becomes the new cmd_joints;
// the early returns leave cmd_joints as it was.
void MotorProc::cycle(int64_t deadline_ns)
{
    set_motor_in_cycle(1);
    ScopedLock cycle(cycle_lock_);  // released on every way out of the cycle
    moved_ = false;

    const int err = get_err();
    const uint8_t power = get_power_on();
    // Counts cycles in which the flag differs from the reference, not the changes themselves. Once
    // the count passes the limit, one read goes through, and the reference then takes the new
    // value.
    if (power != power_ref_)
        ++power_changes_;
    // An emergency stop or a drive error keeps the drives unread; a change of
    // the power flag lets one read through after 100 cycles.
    if (err >= 1 && err <= 20 && power_changes_ <= kPowerChangeCycles) {
        // Marks the gap, so that the next good read without an error realigns the frames instead
        // of computing a speed across it.
        c_.kalman_static = 0;
        first_read_ = false;
    } else {
        read_and_publish(err);
    }
    if (power_changes_ > kPowerChangeCycles) {
        power_changes_ = 0;
        power_ref_ = power;
    }

    // Mode and application state are read once and used for the rest of the cycle, so a command
    // arriving meanwhile takes effect in the next one.
    const uint32_t mode = get_runing_mode();
    c_.app_state = app_state_now();
    const StopState stop = check_stop_state();

    if (stop != StopState::kNone) {
        clear_speeds();
        // A pause outside teach mode only clears the speeds, which keeps the drive mode and the
        // force/torque memory for the resume. A stop, or a pause in teach mode, goes through the
        // full clean-up.
        if (!(stop == StopState::kPaused && mode != MODE_TEACH)) {
            if (!simulation()) {
                const bool changed = update_mode(mode == MODE_TEACH ? MODE_POSITION : mode, c_.tau_rb);
                // In teach mode the arm may have been moved by hand, so the sensed joints become
                // the published position on leaving it.
                if (changed && mode == MODE_TEACH)
                    set_joint_pos(c_.sensed_joints);
            }
            if (!do_not_flush()) {
                sync_pose_history();
                double pose[6] = {};
                read_tcp_pose(pose);
                // Replaces the sensed frame that sync_pose_history() has just stored, so the next
                // commanded twist starts from the published pose. In simulation, where that call
                // does nothing, this is the only update of the frame.
                pose_to_frame(pose, c_.prev_cmd_frame);
                clear_ft_memory(ft_, c_, mode != MODE_TRAJ_PLAYBACK);
            }
            if (stop == StopState::kStopped) {
                // A stop drops the step in execution; a pause in teach mode keeps it.
                exec_slot_ = -1;
                exec_seq_ = 0;
            }
        }
        return;
    }

    // update_mode() stands first in the condition because it must run in every cycle that gets
    // here; the other tests only decide whether the history is cleared. Playback and
    // do_not_flush() carry theirs across the change.
    if (update_mode(mode, c_.tau_rb) && !do_not_flush() && mode != MODE_TRAJ_PLAYBACK) {
        sync_pose_history();
        cmd_frames_.clear();
        fdb_frames_.clear();
        clear_ft_memory(ft_, c_, true);
    }

    // ---- the cycle's target by motion mode ----
    double target[7];
    // 0 means target has been filled. For any other result it must not be used until the branch
    // below copies the last sent joints into it.
    const int result = next_target(mode, target);

    // Records the joints last sent, not this cycle's target, which has yet to be corrected and
    // checked.
    if (seam<TrajRecording>().record_point(c_.cmd_joints) != 0)
        set_err(ERR_TRAJ_OVERFLOW);

    if (result != 0) {
        // A sleeping task counts as busy although it yields no target, so the robot does not
        // report idle in the middle of a program.
        if (get_task_sleeping() != 0) {
            set_busy(BUSY_MOTOR, 1);
            set_runing(RUN_MOVING);
        } else {
            set_busy(BUSY_MOTOR, 0);
            set_runing(RUN_MOVING2);
        }
        if (c_.app_state != 0) {
            // An application needs a joint target to correct even when no motion is queued, so the
            // last one sent is held. Without an application the cycle ends below and sends
            // nothing.
            std::memcpy(target, c_.cmd_joints, sizeof(target));
        } else {
            if (mode != MODE_SERVOJ)
                clear_speeds();
            return;
        }
    } else {
        set_busy(BUSY_MOTOR, 1);
        // On the first cycle with both an application and a target, the frame history restarts
        // from the sensed pose. The flag prevents a repeat each cycle and is cleared once the
        // application ends.
        if (c_.app_state != 0 && !app_started_) {
            sync_pose_history();
            app_started_ = true;
        }
        std::memcpy(c_.new_cmd_frame, target_rec_.tcp, sizeof(Frame4x4));
    }
    if (c_.app_state == 0)
        app_started_ = false;

    if (mode != MODE_SERVOJ) {
        double twist[6];
        twist_from_window(c_.new_cmd_frame, c_.prev_cmd_frame, cmd_frames_, Rconfig::get_cmd_mat_history_num(),
                          twist);
        pthread_mutex_lock(&speed_lock);
        std::memcpy(c_.cmd_twist, twist, sizeof(c_.cmd_twist));
        pthread_mutex_unlock(&speed_lock);
        // Compares the new target with the last one sent, so it must come before cmd_joints is
        // overwritten.
        if (c_.app_state == 0)
            motor_set_cmd_speeds(target, c_.cmd_joints);
    }

    if (mode != MODE_TEACH) {
        // Runs before the safety checks, so that they judge the corrected joints that would really
        // be sent.
        ft_.app_step(c_, c_.app_state, target);
        set_runing(result != 0 && c_.app_state != 0 ? RUN_MOVING2 : RUN_MOVING);
        const SafetyResult checked =
            checks_.check(c_, target_rec_.flag, target, c_.cmd_joints, static_cast<int>(mode), deadline_ns);
        // On any other result this cycle sends no angles and cmd_joints keeps the last accepted
        // target, from which the next cycle continues.
        if (checked == SafetyResult::kPass) {
            if (!simulation())
                sender_->send_angles(target);
            // Must precede the copy below, after which no joint would differ. One changed joint is
            // enough, and note_lag() uses the answer to decide whether lateness should stop the
            // motion.
            for (int j = 0; j < 7; ++j)
                moved_ = moved_ || target[j] != c_.cmd_joints[j];
            std::memcpy(c_.cmd_joints, target, sizeof(c_.cmd_joints));
        }
    } else {
        set_runing(RUN_MOVING2);
        // Teach mode has no target to check, so the sensed joints are tested instead. Outside the
        // limits, zero torques replace the hold torques and the error is raised.
        const int bad = checks_.limit_check_angle(c_.sensed_joints, Rconfig::get_reduced_on(), 0);
        if (bad != 0) {
            const double zeros[7] = {};
            sender_->send_torques(zeros);
            set_err(ERR_JOINT_LIMIT);
            checks_.record_angle_limit(c_, bad, c_.sensed_joints);
        } else {
            checks_.teach_soft_limits(c_.sensed_joints);
            sender_->send_torques(c_.tau_hold);
            // The commanded joints follow the hand-guided arm, so that a later change to position
            // mode starts from where the arm is, not from where teaching began.
            std::memcpy(c_.cmd_joints, c_.q_filter, sizeof(c_.cmd_joints));
        }
    }

    // Kept for the next cycle's commanded twist, so it must come after this cycle's twist has been
    // computed.
    std::memcpy(c_.prev_cmd_frame, c_.new_cmd_frame, sizeof(Frame4x4));
    if (RservoFun::get_bus_err_flag() == 0)
        sender_->check_noack();
    // Published before the TCP pose is read, since that pose belongs to the published joints.
    publish_joint_pos(c_.cmd_joints);
    read_tcp_pose(c_.tcp_pose);
    publish_torque_log();
    if (mode == MODE_TEACH)
        checks_.payload_check(c_);
}
