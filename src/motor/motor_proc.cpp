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
#include "model/teach_soft_limits.h"
#include "motor/motor_seams.h"
#include "motor/rservo_fun.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/rque_type.h"
#include "ry_state/ry_state.h"

namespace {

constexpr double kStillSpeed = 0.01;  // rad/s below which a joint counts as still for the published torque

bool simulation()
{
    return get_simulation() != 0;
}

// Forward kinematics through the model facade; an identity-free zero frame
// while no model is registered.
void fk(const double q[7], Frame4x4 T)
{
    if (auto f = ry_seams().forward_kinematics.load())
        f(q, T);
    else
        std::memset(T, 0, sizeof(Frame4x4));
}

int app_state_now()
{
    auto f = motor_seams().get_app_state.load();
    return f != nullptr ? f() : 0;
}

int ft_started()
{
    auto f = motor_seams().ft_ssr_is_started.load();
    return f != nullptr ? f() : 0;
}

int do_not_flush()
{
    auto f = motor_seams().traj_get_do_not_flush.load();
    return f != nullptr ? f() : 0;
}

void clear_ft_memory(MotorProc* m, bool force_state_too)
{
    if (auto f = motor_seams().ft_clear_imp_acc.load())
        f(m);
    if (force_state_too)
        if (auto f = motor_seams().ft_clear_force_state.load())
            f(m);
}

void publish_joint_pos(const double q[7])
{
    if (simulation()) {
        if (auto f = motor_seams().set_joint_pos_sim.load())
            f(q);
    } else if (auto f = motor_seams().set_joint_pos.load()) {
        f(q);
    }
}

void read_tcp_pose(double out[6])
{
    if (auto f = motor_seams().get_tcp_pose.load())
        f(out, 0);
}

bool is_position_family(uint32_t mode)
{
    return mode == MODE_POSITION || mode == MODE_SERVOJ || mode == MODE_JOINT_VELOCITY ||
           mode == MODE_CART_VELOCITY || mode == MODE_ONLINE_JOINT || mode == MODE_ONLINE_CART ||
           mode == MODE_TRAJ_PLAYBACK;
}

}  // namespace

MotorProc::MotorProc(StepRing* joint_que, const double joints[7])
{
    // Every plain member starts at zero (the class holds only plain data and
    // windows that are created below).
    std::memset(cmd_joints_, 0, sizeof(cmd_joints_));
    std::memset(sensed_joints_, 0, sizeof(sensed_joints_));
    std::memset(sensed_tau_, 0, sizeof(sensed_tau_));
    std::memset(temps_, 0, sizeof(temps_));
    std::memset(status_, 0, sizeof(status_));
    std::memset(currents_, 0, sizeof(currents_));
    std::memset(ft_raw_, 0, sizeof(ft_raw_));
    std::memset(ft_data_, 0, sizeof(ft_data_));
    std::memset(ft_unfiltered_, 0, sizeof(ft_unfiltered_));
    std::memset(q_filter_, 0, sizeof(q_filter_));
    std::memset(dq_filter_, 0, sizeof(dq_filter_));
    std::memset(ddq_filter_, 0, sizeof(ddq_filter_));
    std::memset(tau_filter_, 0, sizeof(tau_filter_));
    std::memset(current_filter_, 0, sizeof(current_filter_));
    std::memset(tau_rb_, 0, sizeof(tau_rb_));
    std::memset(ctau_fri_, 0, sizeof(ctau_fri_));
    std::memset(ctau_fri_buffered_, 0, sizeof(ctau_fri_buffered_));
    std::memset(tau_hold_, 0, sizeof(tau_hold_));
    std::memset(tau_friction_, 0, sizeof(tau_friction_));
    std::memset(tau_published_, 0, sizeof(tau_published_));
    std::memset(tcp_pose_, 0, sizeof(tcp_pose_));
    std::memset(est_wrench_base_, 0, sizeof(est_wrench_base_));
    std::memset(est_wrench_world_, 0, sizeof(est_wrench_world_));
    std::memset(est_wrench_tool_, 0, sizeof(est_wrench_tool_));
    std::memset(prev_cmd_frame_, 0, sizeof(prev_cmd_frame_));
    std::memset(prev_fdb_frame_, 0, sizeof(prev_fdb_frame_));
    std::memset(new_cmd_frame_, 0, sizeof(new_cmd_frame_));
    std::memset(fdb_frame_, 0, sizeof(fdb_frame_));
    std::memset(fdb_twist_, 0, sizeof(fdb_twist_));
    std::memset(cmd_twist_, 0, sizeof(cmd_twist_));
    std::memset(prev_fdb_twist_, 0, sizeof(prev_fdb_twist_));
    std::memset(payload_ref_, 0, sizeof(payload_ref_));
    payload_ref_us_ = 0;
    payload_checks_ = 0;
    app_state_ = 0;
    last_app_state_ = 0;
    pending_que_limit_ = -1;
    kalman_static_ = 0;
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
    power_ref_ = get_power_on();
    power_changes_ = 0;
    first_read_ = false;
    app_started_ = false;
    windows_primed_ = false;
    tau_log_every_ = 0;
    tau_log_count_ = 0;
    wake_probe_ = nullptr;
    wake_probe_arg_ = nullptr;
    stop_.store(false);
    thread_started_ = false;

    joint_que_ = joint_que;
    // The loop runs at real-time priority and holds this lock for a cycle; a
    // lower-priority reset waiting on it must not be starved by a third thread.
    init_pi_mutex(&cycle_lock_);

    sender_ = new MotorSender();
    servo_mode_ = MODE_POSITION;
    period_ = static_cast<uint64_t>(1e9 / FREQUENCY);
    ft_sen_id_ = Rconfig::get_ft_sen_id();
    ft_dir_bias_ = 0.0;
    Rconfig::get_ft_dir_bias(&ft_dir_bias_);

    for (int j = 0; j < 7; ++j) {
        speed_win_[j].fill_zero(kSpeedWindow);
        acc_win_[j].fill_zero(kAccWindow);
        tau_win_[j].fill_zero(kTauWindow);
        current_win_[j].fill_zero(kCurrentWindow);
        tau_delay_[j].fill_zero(kTauDelay);
    }

    reset(joints);
    motor_speeds_attach(this);
    if (pthread_create(&tid_, nullptr, &MotorProc::thread_main, this) == 0)
        thread_started_ = true;
    else
        log_printf("error: pthread create failes\n");
}

MotorProc::~MotorProc()
{
    // The loop is asked to end and joined rather than cancelled: a cancel in
    // the middle of a bus transaction would leave the bus lock held.
    stop_.store(true);
    if (thread_started_)
        pthread_join(tid_, nullptr);
    motor_speeds_attach(nullptr);
    delete sender_;
    pthread_mutex_destroy(&cycle_lock_);
}

void* MotorProc::thread_main(void* arg)
{
    MotorProc* self = static_cast<MotorProc*>(arg);
    log_mark_rt_thread();
    log_printf("motor proc thread start\n");
    prctl(PR_SET_NAME, "motor_proc", 0, 0, 0);
    set_rt_priority(kMotorPriority);
    pthread_tid(pthread_self(), kMotorCore);
    while (!self->stop_.load())
        self->run();
    return nullptr;
}

void MotorProc::set_wake_probe(void (*fn)(void* arg, int64_t late_ns, int64_t end_ns, int64_t deadline_ns),
                               void* arg)
{
    wake_probe_arg_ = arg;
    wake_probe_ = fn;
}

void MotorProc::run()
{
    int64_t deadline = now_ns();
    RservoFun::into_pos_mods();
    while (!stop_.load()) {
        set_motor_in_cycle(0);
        deadline += static_cast<int64_t>(period_);
        const struct timespec ts = ns_to_timespec(deadline);
        int rc;
        do {
            rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        } while (rc == EINTR);
        if (rc != 0) {
            log_printf("src/motor/motor_proc  Error: clock_nanosleep failed\n");
            set_err(ERR_SLEEP);
            return;
        }
        const int64_t woke = now_ns();
        if (stop_.load())
            break;
        cycle(deadline);
        if (auto probe = wake_probe_)
            probe(wake_probe_arg_, woke - deadline, now_ns(), deadline);
    }
    set_motor_in_cycle(0);
}

int MotorProc::reset(const double joints[7])
{
    ScopedLock cycle(cycle_lock_);
    std::memcpy(cmd_joints_, joints, sizeof(cmd_joints_));
    if (!simulation())
        std::memcpy(q_filter_, joints, sizeof(q_filter_));
    std::memset(dq_filter_, 0, sizeof(dq_filter_));
    std::memset(ddq_filter_, 0, sizeof(ddq_filter_));
    std::memset(tau_filter_, 0, sizeof(tau_filter_));
    pthread_mutex_lock(&speed_lock);
    std::memset(motor_speeds.cmd_joint_speed, 0, sizeof(motor_speeds.cmd_joint_speed));
    std::memset(motor_speeds.prev_cmd_joint_speed, 0, sizeof(motor_speeds.prev_cmd_joint_speed));
    std::memset(motor_speeds.cmd_joint_acc, 0, sizeof(motor_speeds.cmd_joint_acc));
    std::memset(motor_speeds.fdb_joint_speed, 0, sizeof(motor_speeds.fdb_joint_speed));
    pthread_mutex_unlock(&speed_lock);
    MotorSeams& s = motor_seams();
    if (auto f = s.servoj_set_target.load())
        f(joints);
    if (auto f = s.servoj_reset.load())
        f();
    if (auto f = s.velocity_ctrl_reset.load())
        f();
    if (auto f = s.online_joint_reset.load())
        f(joints);
    if (auto f = s.online_cart_reset.load())
        f(joints);
    sender_->reset();
    kalman_static_ = 0;
    std::memset(&stream_cmd_, 0, sizeof(stream_cmd_));
    stream_id_ = -1;
    return 0;
}

void MotorProc::get_cmd_joints(double out[7]) const
{
    std::memcpy(out, cmd_joints_, sizeof(cmd_joints_));
}

int MotorProc::check_stop_state()
{
    const int rs = get_runing();
    if (rs == RUN_PAUSED) {
        set_busy(BUSY_MOTOR, 0);
        return 2;
    }
    if (rs == RUN_STOPPED || rs == RUN_STOP_CHANGE) {
        if (joint_que_ != nullptr && joint_que_->size() != 0)
            joint_que_->flush();
        if (rs == RUN_STOPPED)
            if (auto f = motor_seams().traj_flush.load())
                f();
        set_busy(BUSY_MOTOR, 0);
        return 1;
    }
    return 0;
}

void MotorProc::apply_queue_limit()
{
    // The queue takes a smaller limit only once it holds no more records than
    // that; the step process refills it at most one record per cycle then, so
    // the change is retried each cycle instead of waiting here.
    if (pending_que_limit_ < 0 || joint_que_ == nullptr)
        return;
    if (joint_que_->set_limit(pending_que_limit_) == 0)
        pending_que_limit_ = -1;
}

int MotorProc::update_mode(uint32_t mode, const double torques[7])
{
    int changed = 0;
    if (app_state_ != last_app_state_) {
        pending_que_limit_ = app_state_ != 0 ? kMotorQueLimitApp : kMotorQueLimitNormal;
        last_app_state_ = app_state_;
        changed = 1;
    }
    apply_queue_limit();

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
        read_servo_gains(0);
        sender_->send_torques(torques);
        RservoFun::into_curr_mods();
        RservoFun::get_curr_angles(payload_ref_);
        payload_ref_us_ = now_us();
        payload_checks_ = 0;
        log_printf("src/motor/motor_proc  RservoFun::into_curr_mods()\n");
    } else if (is_position_family(mode)) {
        exit_teach_mode_limit();
        RservoFun::into_pos_mods();
        set_payload_check_done(1);
        log_printf("src/motor/motor_proc  RservoFun::into_pos_mods(), prev_mode: %d, now: %d, state_now: %d, "
                   "kalman_static_: %d\n",
                   servo_mode_.load(), static_cast<int>(mode), get_runing(), kalman_static_);
    }
    set_runing_mode(mode);
    servo_mode_ = static_cast<int32_t>(mode);
    return 1;
}

void MotorProc::clear_speeds()
{
    std::memset(cmd_twist_, 0, sizeof(cmd_twist_));
    cmd_frames_.clear();
    ScopedLock l(speed_lock);
    std::memset(motor_speeds.cmd_tcp_acc, 0, sizeof(motor_speeds.cmd_tcp_acc));
    std::memset(motor_speeds.fdb_tcp_acc, 0, sizeof(motor_speeds.fdb_tcp_acc));
    std::memset(motor_speeds.prev_servoj_twist, 0, sizeof(motor_speeds.prev_servoj_twist));
    std::memset(motor_speeds.prev_cmd_joint_speed, 0, sizeof(motor_speeds.prev_cmd_joint_speed));
    std::memset(motor_speeds.cmd_joint_speed, 0, sizeof(motor_speeds.cmd_joint_speed));
    std::memset(motor_speeds.cmd_joint_acc, 0, sizeof(motor_speeds.cmd_joint_acc));
}

void MotorProc::sync_pose_history()
{
    if (simulation())
        return;
    std::memcpy(prev_fdb_frame_, fdb_frame_, sizeof(Frame4x4));
    std::memcpy(prev_cmd_frame_, fdb_frame_, sizeof(Frame4x4));
    std::memcpy(new_cmd_frame_, fdb_frame_, sizeof(Frame4x4));
}

void MotorProc::update_tcp_speed()
{
    ScopedLock l(speed_lock);
    motor_speeds.cmd_tcp_speed = std::sqrt(cmd_twist_[0] * cmd_twist_[0] + cmd_twist_[1] * cmd_twist_[1] +
                                           cmd_twist_[2] * cmd_twist_[2]);
    if (simulation())
        motor_speeds.fdb_tcp_speed = motor_speeds.cmd_tcp_speed;
    else
        motor_speeds.fdb_tcp_speed = std::sqrt(fdb_twist_[0] * fdb_twist_[0] + fdb_twist_[1] * fdb_twist_[1] +
                                               fdb_twist_[2] * fdb_twist_[2]);
}

void MotorProc::publish_torque_log()
{
    if (tau_log_every_ == 0)
        tau_log_every_ = static_cast<int32_t>(FREQUENCY / 100.0);
    if (tau_log_every_ < 1)
        tau_log_every_ = 1;
    if (++tau_log_count_ < tau_log_every_)
        return;
    tau_log_count_ = 0;
    Rlog::write_buf_tau(q_filter_, dq_filter_, ddq_filter_, tau_filter_, tau_rb_, ctau_fri_, tau_hold_, ft_data_, 0);
}

void MotorProc::filter_feedback()
{
    if (!windows_primed_) {
        // Torque and current averages start from the first sample, not from
        // zero, so the first published torques are not a quarter of the load.
        for (int j = 0; j < 7; ++j) {
            for (int k = 0; k < kTauWindow; ++k)
                tau_win_[j].average(sensed_tau_[j]);
            for (int k = 0; k < kCurrentWindow; ++k)
                current_win_[j].average(currents_[j]);
            prev_q_[j] = sensed_joints_[j];
        }
        windows_primed_ = true;
    }
    for (int j = 0; j < 7; ++j) {
        q_filter_[j] = sensed_joints_[j];
        const double v = (q_filter_[j] - prev_q_[j]) * FREQUENCY;
        prev_q_[j] = q_filter_[j];
        const double dq = speed_win_[j].average(v);
        ddq_filter_[j] = acc_win_[j].average((dq - dq_filter_[j]) * FREQUENCY);
        dq_filter_[j] = dq;
        tau_filter_[j] = tau_win_[j].average(sensed_tau_[j]);
        current_filter_[j] = current_win_[j].average(currents_[j]);
    }
    ScopedLock l(speed_lock);
    std::memcpy(motor_speeds.fdb_joint_speed, dq_filter_, sizeof(dq_filter_));
}

void MotorProc::twist_from_window(const Frame4x4 now, const Frame4x4 prev, FrameWindow& w, int setting,
                                  double out[6])
{
    if (setting < 2) {
        frame_twist(now, prev, out, FREQUENCY);
        return;
    }
    w.push(prev, setting);
    frame_twist(now, w.oldest(), out, FREQUENCY / w.count);
}

void MotorProc::read_and_publish(int err)
{
    MotorSeams& s = motor_seams();
    RservoFun::set_bus_err_flag(0);
    RservoFun::get_curr_feedback(sensed_joints_, sensed_tau_, temps_, status_, currents_);
    if (auto f = s.set_joint_pos_fdb.load())
        f(sensed_joints_);
    filter_feedback();

    if (app_state_ == 0) {
        double dq[7], ddq[7];
        pthread_mutex_lock(&speed_lock);
        std::memcpy(dq, motor_speeds.cmd_joint_speed, sizeof(dq));
        std::memcpy(ddq, motor_speeds.cmd_joint_acc, sizeof(ddq));
        pthread_mutex_unlock(&speed_lock);
        RoboticsDynamics::get_model_torques(cmd_joints_, dq, ddq, tau_rb_, ctau_fri_, temps_);
    } else {
        RoboticsDynamics::get_model_torques(q_filter_, dq_filter_, ddq_filter_, tau_rb_, ctau_fri_, temps_);
    }
    for (int j = 0; j < 6; ++j)
        ctau_fri_buffered_[j] = tau_delay_[j].delay(ctau_fri_[j]);

    if (auto f = s.read_ft_sensor.load()) {
        if (f(this) == 0) {
            if (auto c = s.ft_ssr_compensate.load())
                c(ft_data_, ft_unfiltered_, ft_dir_bias_);
            if (auto p = s.set_ft_ext_data.load())
                p(ft_data_);
        }
    }

    fk(q_filter_, fdb_frame_);

    for (int j = 0; j < 7; ++j) {
        tau_friction_[j] = ctau_fri_[j] - tau_rb_[j];
        tau_published_[j] = tau_filter_[j] - tau_friction_[j];
        double excess = 0.0;
        // A still joint within its static friction shows the model load: the
        // sensed torque of a joint held by friction says nothing about the load.
        if (std::fabs(dq_filter_[j]) < kStillSpeed &&
            RoboticsDynamics::within_static_friction(j, tau_filter_, tau_rb_, &excess) == 1)
            tau_published_[j] = tau_rb_[j];
    }

    RoboticsDynamics::estimate_tcp_wrench(est_wrench_base_, q_filter_, tau_filter_, ctau_fri_);
    Robotics::rotate_to_world(est_wrench_base_, est_wrench_world_);
    Robotics::rotate_to_world(est_wrench_base_ + 3, est_wrench_world_ + 3);
    // Tool frame: the transposed rotation of the sensed frame.
    for (int half = 0; half < 2; ++half)
        for (int r = 0; r < 3; ++r)
            est_wrench_tool_[half * 3 + r] = fdb_frame_[0 * 4 + r] * est_wrench_world_[half * 3 + 0] +
                                             fdb_frame_[1 * 4 + r] * est_wrench_world_[half * 3 + 1] +
                                             fdb_frame_[2 * 4 + r] * est_wrench_world_[half * 3 + 2];
    if (auto f = s.set_est_tcp_wrench.load())
        f(est_wrench_world_, est_wrench_tool_);

    if (auto f = s.set_joint_tau.load())
        f(tau_published_);
    if (auto f = s.set_joint_current.load())
        f(current_filter_);
    if (auto f = s.set_joint_temp.load())
        f(temps_);
    if (auto f = s.set_joint_status.load())
        f(status_);
    if (kalman_static_ < kKalmanStaticMax)
        ++kalman_static_;

    if (!first_read_ && err == 0) {
        if (auto f = s.set_joint_pos.load())
            f(sensed_joints_);
        read_tcp_pose(tcp_pose_);
        read_servo_gains(1);
        sync_pose_history();
        first_read_ = true;
        return;
    }
    double twist[6];
    twist_from_window(fdb_frame_, prev_fdb_frame_, fdb_frames_, Rconfig::get_fdb_mat_history_num(), twist);
    for (int k = 0; k < 6; ++k)
        fdb_twist_[k] = (twist[k] + prev_fdb_twist_[k]) * 0.5;
    update_tcp_speed();
    std::memcpy(prev_fdb_frame_, fdb_frame_, sizeof(Frame4x4));
    pthread_mutex_lock(&speed_lock);
    for (int k = 0; k < 6; ++k)
        motor_speeds.fdb_tcp_acc[k] = (fdb_twist_[k] - prev_fdb_twist_[k]) * FREQUENCY;
    pthread_mutex_unlock(&speed_lock);
    std::memcpy(prev_fdb_twist_, fdb_twist_, sizeof(prev_fdb_twist_));
}

void MotorProc::send_task_feedback(int type, int32_t id, int code)
{
    if (auto f = motor_seams().send_feedback.load())
        f(&task_copy_.cmd, type, id, code, 0, nullptr);
}

void MotorProc::finish_feedback()
{
    send_task_feedback(2, exec_slot_ > kTaskIdMax ? exec_slot_ : task_copy_.task_id, 0);
}

int MotorProc::pop_target(double target[7], uint32_t* flag)
{
    for (;;) {
        if (joint_que_ == nullptr || joint_que_->pop(&target_rec_) != 0) {
            if (exec_slot_ >= 0) {
                finish_feedback();
                exec_slot_ = -1;
                exec_seq_ = 0;
            }
            pthread_mutex_lock(&speed_lock);
            std::memset(motor_speeds.cmd_tcp_acc, 0, sizeof(motor_speeds.cmd_tcp_acc));
            std::memset(motor_speeds.fdb_tcp_acc, 0, sizeof(motor_speeds.fdb_tcp_acc));
            pthread_mutex_unlock(&speed_lock);
            return -1;
        }
        const step_t& rec = target_rec_;
        if (check_stop_state() != 0) {
            // A stop arrived meanwhile: the popped record is still this cycle's
            // target, and nothing further is popped.
            std::memcpy(target, rec.angle, sizeof(JointArray));
            *flag = rec.flag;
            return 0;
        }
        pthread_mutex_lock(&speed_lock);
        std::memcpy(motor_speeds.cmd_tcp_acc, rec.tcp_acc, sizeof(motor_speeds.cmd_tcp_acc));
        pthread_mutex_unlock(&speed_lock);
        // A new task: another slot, or the same slot reused by a later task.
        if (rec.task_slot != exec_slot_ || rec.task_seq != exec_seq_) {
            if (exec_slot_ >= 0)
                finish_feedback();
            exec_slot_ = rec.task_slot;
            exec_seq_ = rec.task_seq;
            const bool queued = exec_slot_ <= kTaskIdMax;
            auto origin = motor_seams().get_task_origin.load();
            if (queued && origin != nullptr && rec.task_seq != 0) {
                // The task's own route; an unknown number gives no route at all
                // rather than another task's.
                std::memset(&task_copy_, 0, sizeof(task_copy_));
                if (origin(rec.task_seq, &task_copy_.task_id, &task_copy_.cmd) != 0)
                    std::memset(&task_copy_, 0, sizeof(task_copy_));
            } else if (queued) {
                RingQue* q = nullptr;
                auto que_get = ry_seams().que_get.load();
                TaskRing* tq = que_get != nullptr && que_get(RQUE_TASK, &q) == 0 ? ring_cast<task_t>(q) : nullptr;
                if (tq != nullptr)
                    tq->read_slot(&task_copy_, exec_slot_);
            } else {
                // A rebound motion has no queued task: its feedback must not
                // go to the client of whichever task ran before it.
                std::memset(&task_copy_, 0, sizeof(task_copy_));
            }
            const int32_t id = queued ? task_copy_.task_id : exec_slot_;
            if (rec.feedback_mark)
                send_task_feedback(2, id, 2);
            else
                send_task_feedback(1, id, 0);
            if (!rec.feedback_mark && queued)
                if (auto f = motor_seams().set_curr_cmd.load())
                    f(&task_copy_.cmd);
        }
        if (rec.feedback_mark) {
            exec_slot_ = -1;
            exec_seq_ = 0;
            continue;
        }
        std::memcpy(target, rec.angle, sizeof(JointArray));
        *flag = rec.flag;
        return 0;
    }
}

void MotorProc::stream_feedback(int result, const rybus_t& handed)
{
    auto send = motor_seams().send_feedback.load();
    if (result != 0) {
        if (stream_id_ >= 0 && send != nullptr)
            send(&stream_cmd_, 2, stream_id_, 0, 0, nullptr);
        stream_id_ = -1;
        return;
    }
    uint32_t now_word = 0, kept_word = 0;
    std::memcpy(&now_word, &handed, sizeof(now_word));
    std::memcpy(&kept_word, &stream_cmd_, sizeof(kept_word));
    if (now_word == kept_word)
        return;
    if (stream_id_ >= 0 && send != nullptr)
        send(&stream_cmd_, 2, stream_id_, 0, 0, nullptr);
    // -1 (none) gives 0; 59999 wraps to 1.
    stream_id_ = (stream_id_ % kStreamIdMax) + 1;
    stream_cmd_ = handed;
    if (send != nullptr)
        send(&stream_cmd_, 1, stream_id_, 0, 0, nullptr);
}

void MotorProc::cycle(int64_t deadline_ns)
{
    MotorSeams& s = motor_seams();
    set_motor_in_cycle(1);
    ScopedLock cycle(cycle_lock_);  // released on every way out of the cycle

    const int err = get_err();
    const uint8_t power = get_power_on();
    if (power != power_ref_)
        ++power_changes_;
    // An emergency stop or a drive error keeps the drives unread; a change of
    // the power flag lets one read through after 100 cycles.
    if (err >= 1 && err <= 20 && power_changes_ <= kPowerChangeCycles) {
        kalman_static_ = 0;
        first_read_ = false;
    } else {
        read_and_publish(err);
    }
    if (power_changes_ > kPowerChangeCycles) {
        power_changes_ = 0;
        power_ref_ = power;
    }

    const uint32_t mode = get_runing_mode();
    app_state_ = app_state_now();
    const int stop = check_stop_state();

    if (stop != 0) {
        clear_speeds();
        if (!(stop == 2 && mode != MODE_TEACH)) {
            if (!simulation()) {
                const int changed = update_mode(mode == MODE_TEACH ? MODE_POSITION : mode, tau_rb_);
                if (changed && mode == MODE_TEACH)
                    if (auto f = s.set_joint_pos.load())
                        f(sensed_joints_);
            }
            if (!do_not_flush()) {
                sync_pose_history();
                double pose[6] = {};
                read_tcp_pose(pose);
                pose_to_frame(pose, prev_cmd_frame_);
                clear_ft_memory(this, mode != MODE_TRAJ_PLAYBACK);
            }
            if (stop == 1) {
                exec_slot_ = -1;
                exec_seq_ = 0;
            }
        }
        return;
    }

    if (update_mode(mode, tau_rb_) != 0 && !do_not_flush() && mode != MODE_TRAJ_PLAYBACK) {
        sync_pose_history();
        cmd_frames_.clear();
        fdb_frames_.clear();
        clear_ft_memory(this, true);
    }

    // ---- the cycle's target by motion mode ----
    double target[7];
    std::memcpy(target, cmd_joints_, sizeof(target));
    uint32_t flag = target_rec_.flag;
    const uint32_t collis = get_fun_flag(RYFUN_COLLIS) != 0 ? 1u : 0u;
    int result = -1;
    switch (mode) {
    case MODE_POSITION:
        result = pop_target(target, &flag);
        if (app_state_ != 0)
            flag |= collis;
        break;
    case MODE_SERVOJ:
        if (auto f = s.servoj_next_point.load())
            result = f(target);
        if (result == 0) {
            fk(target, target_rec_.tcp);
            double twist[6] = {};
            if (auto f = s.servoj_get_tcp_velocity.load())
                f(twist);
            pthread_mutex_lock(&speed_lock);
            std::memcpy(cmd_twist_, twist, sizeof(cmd_twist_));
            for (int k = 0; k < 6; ++k) {
                motor_speeds.cmd_tcp_acc[k] = (twist[k] - motor_speeds.prev_servoj_twist[k]) * FREQUENCY;
                motor_speeds.prev_servoj_twist[k] = twist[k];
            }
            if (app_state_ == 0) {
                if (auto f = s.servoj_get_joint_velocity.load())
                    f(motor_speeds.cmd_joint_speed);
                if (auto f = s.servoj_get_joint_acceleration.load())
                    f(motor_speeds.cmd_joint_acc);
            }
            pthread_mutex_unlock(&speed_lock);
        }
        break;
    case MODE_TEACH:
        RoboticsDynamics::get_hold_torques(q_filter_, dq_filter_, ddq_filter_, tau_hold_, temps_);
        std::memcpy(target, q_filter_, sizeof(target));
        fk(target, target_rec_.tcp);
        result = 0;
        break;
    case MODE_JOINT_VELOCITY:
    case MODE_CART_VELOCITY:
        if (auto f = s.velocity_ctrl_step.load())
            result = f(target, cmd_joints_, target_rec_.tcp);
        if (result == 0)
            fk(target, target_rec_.tcp);
        break;
    case MODE_ONLINE_JOINT:
        if (auto f = s.online_joint_update.load())
            for (int k = 0; k < 4; ++k)
                result = f(target, &stream_handed_, control_period / 4.0);
        stream_feedback(result, stream_handed_);
        if (result == 0)
            fk(target, target_rec_.tcp);
        break;
    case MODE_ONLINE_CART:
        if (auto f = s.online_cart_step.load())
            result = f(target, cmd_joints_, target_rec_.tcp, &stream_handed_, control_period);
        stream_feedback(result, stream_handed_);
        break;
    case MODE_TRAJ_PLAYBACK:
        if (auto f = s.traj_play_next.load())
            result = f(target);
        if (result == 0)
            fk(target, target_rec_.tcp);
        break;
    default:
        break;
    }
    if (mode != MODE_TEACH && mode != MODE_POSITION)
        flag |= collis;
    if (mode != MODE_TEACH)
        target_rec_.flag = flag;

    if (auto f = s.traj_record_point.load())
        if (f(cmd_joints_) != 0)
            set_err(ERR_TRAJ_OVERFLOW);

    if (result != 0) {
        if (get_task_sleeping() != 0) {
            set_busy(BUSY_MOTOR, 1);
            set_runing(RUN_MOVING);
        } else {
            set_busy(BUSY_MOTOR, 0);
            set_runing(RUN_MOVING2);
        }
        if (app_state_ != 0) {
            std::memcpy(target, cmd_joints_, sizeof(target));
        } else {
            if (mode != MODE_SERVOJ)
                clear_speeds();
            return;
        }
    } else {
        set_busy(BUSY_MOTOR, 1);
        if (app_state_ != 0 && !app_started_) {
            sync_pose_history();
            app_started_ = true;
        }
        std::memcpy(new_cmd_frame_, target_rec_.tcp, sizeof(Frame4x4));
    }
    if (app_state_ == 0)
        app_started_ = false;

    if (mode != MODE_SERVOJ) {
        double twist[6];
        twist_from_window(new_cmd_frame_, prev_cmd_frame_, cmd_frames_, Rconfig::get_cmd_mat_history_num(),
                          twist);
        pthread_mutex_lock(&speed_lock);
        std::memcpy(cmd_twist_, twist, sizeof(cmd_twist_));
        pthread_mutex_unlock(&speed_lock);
        if (app_state_ == 0)
            motor_set_cmd_speeds(target, cmd_joints_);
    }

    if (mode != MODE_TEACH) {
        if (auto f = s.ft_app_step.load())
            f(this, app_state_, target);
        set_runing(result != 0 && app_state_ != 0 ? RUN_MOVING2 : RUN_MOVING);
        auto check = s.safety_check.load();
        const int checked =
            check != nullptr ? check(this, flag, target, cmd_joints_, static_cast<int>(mode), deadline_ns) : 0;
        if (checked == 0) {
            if (!simulation())
                sender_->send_angles(target);
            std::memcpy(cmd_joints_, target, sizeof(cmd_joints_));
        }
    } else {
        set_runing(RUN_MOVING2);
        auto limit = s.limit_check_angle.load();
        const int bad = limit != nullptr ? limit(sensed_joints_, Rconfig::get_reduced_on(), 0) : 0;
        if (bad != 0) {
            const double zeros[7] = {};
            sender_->send_torques(zeros);
            set_err(ERR_JOINT_LIMIT);
            if (auto f = s.record_angle_limit.load())
                f(this, bad, sensed_joints_);
        } else {
            teach_mode_limit(sensed_joints_);
            sender_->send_torques(tau_hold_);
            std::memcpy(cmd_joints_, q_filter_, sizeof(cmd_joints_));
        }
    }

    std::memcpy(prev_cmd_frame_, new_cmd_frame_, sizeof(Frame4x4));
    if (RservoFun::get_bus_err_flag() == 0)
        sender_->check_noack();
    publish_joint_pos(cmd_joints_);
    read_tcp_pose(tcp_pose_);
    publish_torque_log();
    if (mode == MODE_TEACH)
        if (auto f = s.payload_check.load())
            f(this);
}
