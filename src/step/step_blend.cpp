// Joint-space corner blending of the step process: when the TCP comes within
// the blend radius of a joint move's end (or of a line planned into a joint
// move), the next plan is run forward on a separate tracking record until the
// TCP has left its start by the radius, and the stretch in between is replaced
// by a cubic in each joint. Line-to-line corners are arcs of the task process.
#include <cmath>
#include <cstring>

#include "debug/log_write_buf.h"
#include "maths/pose_geometry.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "step/step_proc.h"
#include "step/step_targets.h"
#include "task/motion_model.h"

namespace {

constexpr int64_t kLookAheadSleepUs = 1000;  // lets the plan of the next task arrive before looking
constexpr int32_t kInplanKindFirst = 51;     // plans of this kind and above carry no path

bool is_motion_kind(int cm) { return cm >= 1 && cm <= 9; }

}  // namespace

StepResult blend_cubic_coefficients(const BlendInputs& in, double coef[7][4]) {
    // Zero (or a duration that is not a number) yields no blend.
    if (!(in.T > 0.0)) return StepResult::kNoBlend;
    const double T = in.T;
    for (int i = 0; i < 7; ++i) {
        const double D = in.qe[i] - in.qs[i] - in.vs[i] * T;
        const double dv = in.ve[i] - in.vs[i];
        coef[i][0] = in.qs[i];
        coef[i][1] = in.vs[i];
        coef[i][2] = 3.0 * D / (T * T) - dv / T;
        coef[i][3] = -2.0 * D / (T * T * T) + dv / (T * T);
    }
    return StepResult::kOk;
}

bool StepProc::blend_wanted() {
    const bool kind = plan_.cm == 2 || (plan_.cm == 7 && plan_.aux == 1);
    if (!kind) {
        blend_attempted_ = 0;
        return false;
    }
    return !blend_attempted_ && plan_.radius > 0.0 && frame_distance(plan_.mat_e, track_.frame) <= plan_.radius;
}

StepResult StepProc::peek_next_plan(int32_t remaining) {
    for (;;) {
        if (plan_que_->peek(&next_plan_) != 0) {
            next_plan_ = plan_t{};
            return StepResult::kNoBlend;
        }
        if (next_plan_.cm < kInplanKindFirst && !next_plan_.feedback_mark) return StepResult::kOk;
        plan_que_->pop(&next_plan_);
        if (take_plan(next_plan_) != StepResult::kOk) {
            next_plan_ = plan_t{};
            return StepResult::kNoBlend;
        }
        if (next_plan_.feedback_mark) {
            // Its own marked record, held back until the next task's first target.
            step_t rec = out_;
            rec.flag = next_plan_.flag;
            rec.task_id = next_plan_.task_id;
            rec.task_slot = next_plan_.task_slot;
            rec.task_seq = next_plan_.task_seq;
            rec.feedback_mark = 1;
            if (check_mode_.load(std::memory_order_acquire) == 0 && push_step(rec, 1) != StepResult::kOk)
                return StepResult::kNoBlend;
            continue;
        }
        if (exec_command(&next_plan_, remaining) == StepResult::kMotionPlan) set_war(WAR_UNKNOWN_CMD);
    }
}

StepResult blend_forward_cycle(PlanSampler* sampler, plan_t* next, PlanPoint* sample, const StopCondition* stop,
                               TargetTrack* track, double end_joints[7], bool quiet, double frame[16]) {
    const int cm = next->cm;
    // Other kinds do not run forward.
    if (!((cm >= 1 && cm <= 3) || cm == 6 || cm == 7)) return StepResult::kPlanEnded;
    if (plan_get_nextpoint(sampler, next, sample, 0, stop) != SampleResult::kSampled) return StepResult::kPlanEnded;
    double q[7];
    std::memcpy(q, track->joints, sizeof q);
    if (cm <= 3) {
        for (int i = 0; i < 7; ++i) q[i] = next->angle_s[i] + next->vect[i] * sample->s;
        mm_forward_kinematics(q, frame);
    } else {
        line_target_frame(*next, sample->s, frame);
        const int r = mm_inverse_kinematics(frame, track->joints, q, 1, nullptr, 1);
        if (r != 0) {
            // Only logged: the blend ends where the forward run got to.
            if (!quiet)
                log_printf("src/step/step_proc  Error: inverse kinematics failed, %d, pl->path.vector[0]: %lf, "
                           "R[0][0]: %lf, mat_s[0][0]: %lf\n",
                           r, next->vect[0], frame[0], next->mat_s[0]);
            std::memcpy(q, track->joints, sizeof q);
        }
    }
    std::memcpy(end_joints, q, 7 * sizeof(double));
    return StepResult::kOk;
}

StepResult StepProc::blend_forward(double radius) {
    double d = 0.0;
    const bool quiet = check_mode_.load(std::memory_order_acquire) != 0;
    while (d < radius) {
        double frame[16];
        if (blend_forward_cycle(&sampler_, &next_plan_, &next_sample_, &stop_, &blend_track_, blend_end_joints_, quiet,
                                frame) != StepResult::kOk)
            break;
        track_target(frame, blend_end_joints_, &blend_track_, false);
        if (check_stop()) return StepResult::kStopped;
        d = frame_distance(next_plan_.mat_s, blend_track_.frame);
    }
    return StepResult::kOk;
}

StepResult StepProc::blend_start(int32_t remaining, double radius) {
    blend_attempted_ = 1;
    plan_que_->pop(&next_plan_);
    const StepResult taken = take_plan(next_plan_);
    if (taken != StepResult::kOk) {
        next_plan_ = plan_t{};
        return taken;
    }
    blend_rec_ = step_t{};
    blend_rec_.flag = next_plan_.flag;
    blend_rec_.task_id = next_plan_.task_id;
    blend_rec_.task_slot = next_plan_.task_slot;
    blend_rec_.task_seq = next_plan_.task_seq;
    set_busy(BUSY_STEP, 1);
    next_sample_ = PlanPoint{};
    std::memcpy(blend_end_joints_, plan_.angle_e, sizeof blend_end_joints_);
    std::memcpy(blend_track_.joints, plan_.angle_e, sizeof blend_track_.joints);
    std::memcpy(blend_track_.frame, next_plan_.mat_s, sizeof blend_track_.frame);
    std::memset(blend_track_.joint_velo, 0, sizeof blend_track_.joint_velo);
    blend_track_.tcp_speed = 0.0;
    blend_in_ = BlendInputs{};

    if (blend_forward(radius) != StepResult::kOk) return StepResult::kStopped;

    std::memcpy(blend_in_.qs, track_.joints, sizeof blend_in_.qs);
    std::memcpy(blend_in_.vs, track_.joint_velo, sizeof blend_in_.vs);
    std::memcpy(blend_in_.qe, blend_track_.joints, sizeof blend_in_.qe);
    std::memcpy(blend_in_.ve, blend_track_.joint_velo, sizeof blend_in_.ve);
    blend_in_.remaining = remaining;
    blend_in_.consumed = next_sample_.cnt;
    const int32_t n = static_cast<int32_t>((remaining + next_sample_.cnt) * 0.5);
    blend_left_ = n;
    blend_total_ = n;
    blend_in_.T = n / FREQUENCY;
    if (n != 0) {
        // The motor loop sees the next task from the first blended target on.
        out_.flag = blend_rec_.flag;
        out_.task_id = blend_rec_.task_id;
        out_.task_slot = blend_rec_.task_slot;
        out_.task_seq = blend_rec_.task_seq;
    }
    return StepResult::kOk;
}

namespace {
// Ends a blend: the next plan becomes the current one, sampled on from the
// cycles the forward run consumed.
void adopt_next(plan_t& plan, plan_t& next, PlanPoint& sample, PlanPoint& next_sample) {
    plan = next;
    sample = next_sample;
    next = plan_t{};
    next_sample = PlanPoint{};
}
}  // namespace

StepResult StepProc::blend_setup() {
    if (!blend_wanted()) return StepResult::kOk;
    const int32_t remaining = plan_.sum - sample_.cnt;
    sleep_us(kLookAheadSleepUs);
    if (peek_next_plan(remaining) != StepResult::kOk) return check_stop() ? StepResult::kStopped : StepResult::kOk;
    if (!is_motion_kind(next_plan_.cm) || frame_distance(next_plan_.mat_s, next_plan_.mat_e) < plan_.radius) {
        // Too short to blend into (or no path): taken later in the ordinary way.
        next_plan_ = plan_t{};
        return StepResult::kOk;
    }
    const StepResult started = blend_start(remaining, plan_.radius);
    if (started != StepResult::kOk) return started;
    if (blend_cubic_coefficients(blend_in_, blend_coef_) != StepResult::kOk) {
        // No cycles to blend over: the next plan runs on from its consumed samples.
        // (The target of this pass, the current segment's last, still goes out.)
        blend_left_ = 0;
        adopt_next(plan_, next_plan_, sample_, next_sample_);
        copy_plan_ids();
        blend_rec_ = step_t{};
        blend_attempted_ = 0;
    }
    return StepResult::kOk;
}

StepResult StepProc::blend_step() {
    // Nothing reaches the joint queue in check-only mode, so its emptiness
    // says nothing there: the watchdog guards real motion only.
    if (check_mode_.load(std::memory_order_acquire) == 0 && produced_ >= 2 && joint_que_->size() == 0) {
        log_printf("Blending took too much time to calculate? Previous cached commands all sent! Check if given "
                   "radius is proper!\n");
        ::set_err(ERR_PLANNING);
        blend_left_ = 0;
        return StepResult::kBlendLate;
    }
    blend_left_ -= 1;
    const double t = (blend_total_ - blend_left_) / FREQUENCY;
    double q[7];
    for (int i = 0; i < 7; ++i)
        q[i] = blend_coef_[i][0] + t * (blend_coef_[i][1] + t * (blend_coef_[i][2] + t * blend_coef_[i][3]));
    double frame[16];
    mm_forward_kinematics(q, frame);
    track_target(frame, q, &track_, true);
    if (blend_left_ == 0) {
        out_.flag = next_plan_.flag;
        adopt_next(plan_, next_plan_, sample_, next_sample_);
        blend_rec_ = step_t{};
        blend_attempted_ = 0;
    }
    return StepResult::kOk;
}
