// Step process: one joint command per control cycle from the plans of the
// plan queue. See step_proc.h.
#include "step/step_proc.h"

#include <sys/prctl.h>

#include <cmath>
#include <cstring>

#include "debug/log_write_buf.h"
#include "debug/log_ring.h"
#include "maths/pose_geometry.h"
#include "plan_velocity/plan.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "step/step_targets.h"
#include "task/motion_model.h"

namespace {

constexpr int64_t kQueueRetryUs = 300;  // wait on a full joint queue or an empty plan queue
constexpr int64_t kBlendCacheSlots = 32;  // marked records held back during a blend look-ahead

}  // namespace

StepProc::StepProc(PlanRing* plan_que, StepRing* joint_que, const double joints[7], InplanExecutor* inplan)
    : plan_que_(plan_que), joint_que_(joint_que), inplan_(inplan != nullptr ? inplan : &no_inplan_) {
    current_ = new InflightTask{};
    blend_cache_ = new StepRing(kBlendCacheSlots, 0);
    stop_request_.store(0);
    stop_planned_.store(0);
    check_mode_.store(0);
    ::set_check_result(-1);
    static_cast<void>(reset(joints));  // always kOk
    thread_ = start_rt_thread({"step_proc", kStepPriority, kNoCore}, &StepProc::thread_fn, this);
}

StepProc::~StepProc() {
    stop();
    delete current_;
    delete blend_cache_;
}

void StepProc::stop() {
    quit_.store(true, std::memory_order_release);
    if (thread_ != 0) {
        pthread_join(thread_, nullptr);
        thread_ = 0;
    }
}

void* StepProc::thread_fn(void* self) {
    auto* sp = static_cast<StepProc*>(self);
    log_printf("step proc start\n");
    sp->run();
    return nullptr;
}


StepResult StepProc::reset(const double joints[7]) {
    std::lock_guard<PiMutex> l(reset_mutex_);
    reset_locked(joints);
    return StepResult::kOk;
}

void StepProc::reset_locked(const double joints[7]) {
    std::memcpy(track_.joints, joints, sizeof track_.joints);
    std::memcpy(last_joints_, joints, sizeof last_joints_);
    plan_ = plan_t{};
    next_plan_ = plan_t{};
    out_ = step_t{};
    blend_rec_ = step_t{};
    sample_ = PlanPoint{};
    next_sample_ = PlanPoint{};
    sampler_ = PlanSampler{};
    std::memcpy(out_.angle, joints, sizeof out_.angle);
    stop_request_.store(0, std::memory_order_release);
    stop_planned_.store(0, std::memory_order_release);
    mm_forward_kinematics(joints, track_.frame);
    std::memcpy(out_.tcp, track_.frame, sizeof out_.tcp);
    have_plan_ = false;
    failed_ = false;
    blend_in_ = BlendInputs{};
    blend_left_ = 0;
    blend_total_ = 0;
    blend_attempted_ = 0;
}

void StepProc::run() {
    while (!stopping()) (void)run_once();
}

void StepProc::stop_limits() {
    switch (plan_.mvtype) {
        case MOVE_LINE:
        case MOVE_LINE_BLEND:
        case MOVE_ARC_BLEND:
            if (plan_.rest.type == 14) {
                stop_dec_ = 50000.0;
                stop_jerk_ = 100000.0;
            } else {
                stop_dec_ = 20.0;
                stop_jerk_ = 500.0;
            }
            break;
        case MOVE_JOINT:
        case MOVE_JOINT_HOME:
            stop_dec_ = 20.0;
            stop_jerk_ = 500.0;
            break;
        default:
            // Circles and other kinds stop with the limits of the last line or joint segment.
            break;
    }
}

bool StepProc::run_once() {
    std::unique_lock<PiMutex> hold(reset_mutex_);
    cycle_hold_ = &hold;
    const bool r = run_cycle();
    cycle_hold_ = nullptr;
    return r;
}

void StepProc::idle_wait() {
    // No plan, no cycle state in use: a component reset may run meanwhile.
    if (cycle_hold_ != nullptr) cycle_hold_->unlock();
    sleep_us(kQueueRetryUs);
    if (cycle_hold_ != nullptr) cycle_hold_->lock();
}

bool StepProc::run_cycle() {
    const bool blending = blend_left_ > 0;
    double prev[7];
    std::memcpy(prev, last_joints_, sizeof prev);
    if (!blending) {
        stop_limits();
        if (stop_request_.load(std::memory_order_acquire)) {
            stop_.dec = stop_dec_;
            stop_.jerk = stop_jerk_;
            step_t oldest;
            // The motor loop pops concurrently: every queue step is checked, and
            // a queue that ran dry meanwhile stops from the last produced target.
            // Truncating and reading the kept record is one queue operation: as
            // two, the motor loop could take the kept record in between, and the
            // stop would start from the last produced target, skipping the
            // dropped ones (a jump of the joint targets).
            if (joint_que_->size() == 0) {
                stop_request_.store(0, std::memory_order_release);
            } else {
                if (joint_que_->keep_oldest(&oldest) == 0) {
                    stop_.point = oldest.sample;
                    sample_.cnt = oldest.sample.cnt - 1;
                    std::memcpy(track_.frame, oldest.tcp, sizeof track_.frame);
                    std::memcpy(track_.joints, oldest.angle, sizeof track_.joints);
                } else {
                    stop_.point = out_.sample;
                    sample_.cnt = out_.sample.cnt - 1;
                }
                // The stop profile is anchored at the kept record's own cycle
                // (the sample taken here repeats that record and is not pushed);
                // the next sample below is the first target of the stop.
                if (plan_get_nextpoint(&sampler_, &plan_, &sample_, 1, &stop_) == SampleResult::kSampled) {
                    stop_planned_.store(1, std::memory_order_release);
                    stop_request_.store(0, std::memory_order_release);
                }
            }
        }
        const SampleResult r = have_plan_ ? plan_get_nextpoint(&sampler_, &plan_, &sample_,
                                                               stop_request_.load(std::memory_order_acquire), &stop_)
                                          : SampleResult::kEnded;
        if (r != SampleResult::kSampled) {
            if (have_plan_ && check_mode_.load(std::memory_order_acquire) != 0) check_segment_end();
            have_plan_ = false;
            if (fetch_plan() != StepResult::kOk) return false;
            have_plan_ = true;
            // The arc of a blended line continues the check its line began.
            const bool arc_in_check = check_mode_.load(std::memory_order_acquire) != 0 && plan_.only_check != 0 &&
                                      plan_.mvtype == MOVE_ARC_BLEND;
            if (!arc_in_check) plan_.only_check = set_check_mode(plan_.only_check);
            copy_plan_ids();
            produced_ = joint_que_->size();
            std::memcpy(prev, last_joints_, sizeof prev);
        }
        if (check_mode_.load(std::memory_order_acquire) != 0 && ry_state_block().check_result.load() != -1)
            return false;
        failed_ = compute_joints() != StepResult::kOk;
        if (check_stop() || failed_) return false;
        if (blend_setup() != StepResult::kOk) return false;
    }
    if (blend_left_ > 0 && blend_step() != StepResult::kOk) return false;
    ++produced_;
    if (check_mode_.load(std::memory_order_acquire) != 0) {
        check_target(prev);
        return false;
    }
    std::memcpy(last_joints_, out_.angle, sizeof last_joints_);
    return push_step(out_, 0) == StepResult::kOk;
}

void StepProc::copy_plan_ids() {
    out_.flag = plan_.flag;
    out_.task_id = plan_.task_id;
    out_.task_slot = plan_.task_slot;
    out_.task_seq = plan_.task_seq;
    out_.feedback_mark = plan_.feedback_mark;
}

StepResult StepProc::fetch_plan() {
    for (;;) {
        if (stopping()) return StepResult::kStopped;
        if (plan_que_->pop(&plan_) != 0) {
            set_busy(BUSY_STEP, 0);
            idle_wait();
            if (get_runing() == RUN_STOP_AFTER && joint_que_->size() == 0) {
                stop_planned_.store(0, std::memory_order_release);
                set_runing(RUN_STOP_CHANGE);
            }
            check_stop();
            continue;
        }
        set_busy(BUSY_STEP, 1);
        if (take_plan(plan_) != StepResult::kOk) continue;
        if (exec_command(&plan_, joint_que_->size()) == StepResult::kInplanDone) continue;
        copy_plan_ids();
        if (plan_.feedback_mark) {
            // No path: one marked record carrying the last target.
            // Given up only on a stop, which the next turn of the loop meets.
            if (check_mode_.load(std::memory_order_acquire) == 0) (void)push_step(out_, 0);
            out_.feedback_mark = 0;
            continue;
        }
        sample_ = PlanPoint{};
        if (plan_get_nextpoint(&sampler_, &plan_, &sample_, 0, &stop_) != SampleResult::kSampled) continue;
        return StepResult::kOk;
    }
}

StepResult StepProc::take_plan(const plan_t& plan) {
    if (get_reduced_changed()) {
        // The task process re-plans everything; only the arc part of a
        // blended line already under way is kept.
        const bool keep = plan.only_check == 0 && plan.task_id < 1 && last_kind_ == MOVE_LINE_BLEND;
        if (!keep) {
            plan_que_->flush();
            return StepResult::kRefused;
        }
    }
    TaskProc* tp = task_proc_.load(std::memory_order_acquire);
    if (plan.only_check == 0 && tp != nullptr) tp->pop_inflight(current_);
    last_kind_ = plan.mvtype;
    return StepResult::kOk;
}

StepResult StepProc::exec_command(plan_t* plan, int64_t queued) {
    const int cm = plan->cm;
    // Trajectory playback (12) also travels as an in-plan command.
    const bool inplan = (cm >= 51 && cm <= 55) || cm == 12 || cm == 101 || cm == 102;
    if (!inplan) return StepResult::kMotionPlan;
    return inplan_->run(*this, plan, queued);
}

StepResult InplanExecutor::run(StepProc& /*step*/, plan_t* plan, int64_t /*queued*/) {
    log_printf("src/step/step_proc  in-plan command %d has no executor\n", plan->cm);
    return StepResult::kInplanDone;
}

// ---- Joints of a sample ----

int StepProc::joints_line(double frame[16], double joints[7]) {
    line_target_frame(plan_, sample_.s, frame);
    const int r = mm_inverse_kinematics(frame, track_.joints, joints, 1, nullptr, 1);
    if (r != 0 && check_mode_.load(std::memory_order_acquire) == 0)
        log_printf("src/step/step_proc  Error: inverse kinematics failed, %d, pl->path.vector[0]: %lf, R[0][0]: "
                   "%lf, mat_s[0][0]: %lf\n",
                   r, plan_.vect[0], frame[0], plan_.mat_s[0]);
    return r;
}

int StepProc::joints_arc(double frame[16], double joints[7]) {
    arc_target_frame(plan_, sample_.s, frame);
    const int r = mm_inverse_kinematics(frame, track_.joints, joints, 1, nullptr, 1);
    if (r != 0) {
        const bool check = check_mode_.load(std::memory_order_acquire) != 0;
        log_printf("src/step/step_proc  Error: inverse kinematics (ARC) failed, %d, pl->path.vector[0]: %lf, "
                   "R[0][0]: %lf, mat_s[0][0]: %lf\n",
                   r, plan_.vect[0], frame[0], plan_.mat_s[0]);
        if (check) {
            if (ry_state_block().check_result.load() == -1) ::set_check_result(ERR_IK);
        } else {
            ::set_err(ERR_IK);
            log_printf("src/step/step_proc  Error: getjoint_arc failed\n");
        }
    }
    return r;
}

void StepProc::line_failed() {
    // The targets already queued still run; the error follows once they are out.
    while (joint_que_->size() > 0 && !stopping()) {
        if (plan_que_->size() > 0) plan_que_->flush();
        if (check_stop()) break;
        sleep_us(kQueueRetryUs);
    }
    if (check_mode_.load(std::memory_order_acquire) != 0) {
        if (ry_state_block().check_result.load() == -1) ::set_check_result(ERR_IK);
    } else {
        ::set_err(ERR_IK);
        log_printf("src/step/step_proc  Error: step_getjoint_line failed\n");
    }
}

StepResult StepProc::compute_joints() {
    out_.sample = sample_;
    double frame[16];
    double q[7];
    std::memcpy(q, track_.joints, sizeof q);
    switch (plan_.mvtype) {
        case MOVE_LINE:
        case MOVE_LINE_BLEND:
            if (joints_line(frame, q) != 0) {
                line_failed();
                return StepResult::kFailed;
            }
            break;
        case MOVE_ARC_BLEND:
        case MOVE_CIRCLE:
            if (joints_arc(frame, q) != 0) return StepResult::kFailed;
            break;
        case MOVE_JOINT:
        case MOVE_JOINT_HOME:
            for (int i = 0; i < 7; ++i) q[i] = plan_.angle_s[i] + plan_.vect[i] * sample_.s;
            mm_forward_kinematics(q, frame);
            break;
        default:
            log_printf("src/step/step_procError: Unkonw pl.path.mvtype = %d\n", plan_.mvtype);
            ::set_err(ERR_INTERNAL);
            return StepResult::kFailed;
    }
    track_target(frame, q, &track_, true);
    return StepResult::kOk;
}

void StepProc::track_target(const double frame[16], const double joints[7], TargetTrack* track,
                            bool update_record) {
    const bool stop_req = stop_request_.load(std::memory_order_acquire) != 0;
    if (!stop_req) {
        track->tcp_speed = FREQUENCY * frame_distance(frame, track->frame);
        for (int i = 0; i < 7; ++i) track->joint_velo[i] = (joints[i] - track->joints[i]) * FREQUENCY;
    }
    if (update_record) {
        double old_jv[7], old_tv[6];
        std::memcpy(old_jv, out_.joint_velo, sizeof old_jv);
        std::memcpy(old_tv, out_.tcp_velo, sizeof old_tv);
        if (!stop_req) {
            (void)frame_twist(frame, track->frame, out_.tcp_velo, FREQUENCY);  // zero for a degenerate frame
            std::memcpy(out_.joint_velo, track->joint_velo, sizeof out_.joint_velo);
        }
        for (int i = 0; i < 7; ++i) out_.joint_acc[i] = (out_.joint_velo[i] - old_jv[i]) * FREQUENCY;
        for (int i = 0; i < 6; ++i) out_.tcp_acc[i] = (out_.tcp_velo[i] - old_tv[i]) * FREQUENCY;
        std::memcpy(out_.tcp, frame, sizeof out_.tcp);
        std::memcpy(out_.angle, joints, sizeof out_.angle);
    }
    std::memcpy(track->frame, frame, sizeof track->frame);
    std::memcpy(track->joints, joints, sizeof track->joints);
}

// ---- Stop and push ----

bool StepProc::check_stop() {
    const int r = get_runing();
    TaskProc* tp = task_proc_.load(std::memory_order_acquire);
    if (r == RUN_STOPPED || r == RUN_STOP_CHANGE) {
        joint_que_->flush();
        blend_cache_->flush();
        plan_que_->flush();
        clear_traj_load_pending();
        if (tp) tp->clear_inflight();
        // Resynchronise on the last computed target (read under the lock: the
        // component reset may be writing the measured joints meanwhile).
        std::lock_guard<PiMutex> l(reset_mutex_);
        double q[7];
        std::memcpy(q, track_.joints, sizeof q);
        reset_locked(q);
        return true;
    }
    if (r == RUN_STOP_AFTER) {
        if (!stop_planned_.load(std::memory_order_acquire)) {
            if (sample_.cnt < joint_que_->size()) {
                // The queued records reach back into an earlier segment: no smooth stop from here.
                set_runing(RUN_STOPPED);
                return false;
            }
            stop_request_.store(1, std::memory_order_release);
        }
        plan_que_->flush();
        clear_traj_load_pending();
        if (tp) tp->clear_inflight();
    }
    return false;
}

StepResult StepProc::push_step(const step_t& rec, int into_cache) {
    if (into_cache && blend_cache_->push(&rec) == 0) return StepResult::kOk;
    // A full cache (or a direct push): into the joint queue. Marked records
    // held back in the cache go first when the next task begins.
    if (rec.task_id != last_task_id_.load(std::memory_order_acquire) && drain_blend_cache() != StepResult::kOk)
        return StepResult::kStopped;
    while (joint_que_->push(&rec) != 0) {
        if (stopping()) return StepResult::kStopped;
        sleep_us(kQueueRetryUs);
        if (check_stop()) return StepResult::kStopped;
    }
    last_task_id_.store(rec.task_id, std::memory_order_release);
    return StepResult::kOk;
}

StepResult StepProc::drain_blend_cache() {
    step_t c;
    while (blend_cache_->peek(&c) == 0) {
        while (joint_que_->push(&c) != 0) {
            if (stopping()) return StepResult::kStopped;
            sleep_us(kQueueRetryUs);
            if (check_stop()) return StepResult::kStopped;
        }
        blend_cache_->pop(&c);
    }
    return StepResult::kOk;
}
