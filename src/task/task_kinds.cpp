// Task kinds and target resolution: what the task thread does with one
// popped task. See task_proc.h.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"
#include "maths/pose_geometry.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "task/arc_geometry.h"
#include "task/combined_profile.h"
#include "task/frame_parts.h"
#include "task/motion_model.h"
#include "task/task_proc.h"

namespace {

// The resolvers test these bits of move_flags in a fixed order: decoding first, then the tool
// frame, then the base offset. With kMoveDecodePose set, kMoveBaseOffset means that the decoded
// coordinates are added to the last target's, not that frames are combined.
constexpr uint8_t kMoveToolFrame = 0x01;   // pos1 / pos2 relative to the tool frame of the last target
constexpr uint8_t kMoveBaseOffset = 0x02;  // pos1 an offset in the base frame
constexpr uint8_t kMoveJointRel = 0x04;    // angle relative to the last target joints
constexpr uint8_t kMoveDecodePose = 0x10;  // Cartesian target decoded from the command at execution
constexpr uint8_t kMoveDecodeJoint = 0x20; // joint target decoded from the command at execution

constexpr uint32_t kArcTurnsMax = 100;     // G-code arc passes beyond this are refused
// In microseconds, so 0.1 s. A blending move with nothing queued behind it is held back this long
// and then planned as if nothing followed.
constexpr int64_t kLookAheadUs = 100000;   // how long the look-ahead waits for the next task
constexpr int64_t kLookAheadPollUs = 10;

// In a request, +infinity stands for "keep the last target's value". NaN and minus infinity do not
// match, so they are not replaced.
bool is_pos_inf(double v) { return std::isinf(v) && v > 0.0; }

float rd_f32(const uint8_t* data, int off) {
    // Request reals are float32 little-endian (the host order of every target).
    float f;
    // A copy rather than a pointer cast, because off need not leave the address aligned for a
    // float.
    std::memcpy(&f, data + off, sizeof f);
    return f;
}

// Unlike the reals, this integer arrives most significant byte first: bytes 0, 0, 1, 2 give 258.
// Each byte is widened before its shift, so a large first byte does not run into the sign bit of
// an int.
uint32_t rd_u32_be(const uint8_t* data, int off) {
    return (uint32_t(data[off]) << 24) | (uint32_t(data[off + 1]) << 16) | (uint32_t(data[off + 2]) << 8) |
           uint32_t(data[off + 3]);
}

// These two sets decide which resolver a task goes through and which fields refuse_non_finite
// tests. Kind 12 is in neither, so only its velo and acc are tested.
bool cartesian_kind(int cm) { return (cm >= 6 && cm <= 9) || cm == 11 || cm == 15; }
bool joint_kind(int cm) { return cm >= 1 && cm <= 3; }

bool all_finite(const double* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// Frame product a * b.
void frame_mul(const double a[16], const double b[16], double out[16]) {
    // Built in a temporary because callers pass the same array as b and out; writing straight to
    // out would overwrite elements of b that are still to be read.
    double t[16];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            double s = 0.0;
            for (int k = 0; k < 4; ++k) s += a[r * 4 + k] * b[k * 4 + c];
            t[r * 4 + c] = s;
        }
    std::memcpy(out, t, sizeof t);
}

}  // namespace

// ---- Target resolution ----

void TaskProc::resolve_pose_target(task_t* task, const double* base) {
    // Leaves an absolute pose in pos1. base is the pose the target is relative to: the look-ahead
    // passes the end of the current line, which is not yet the last target, and null takes the
    // last target or the end of the previous check.
    double base_pose[16];
    if (base != nullptr)
        std::memcpy(base_pose, base, sizeof base_pose);
    else
        start_pose(task->only_check, base_pose);
    const uint8_t* data = task->cmd.frame.data;

    // Kind 15 takes this branch whatever its flags. Here the coordinates, speed and the rest are
    // read from the raw command, so the task's own pos1 is overwritten.
    if (task->cm == 15 || (task->move_flags & kMoveDecodePose)) {
        if (task->cm != 6 && task->cm != 7 && task->cm != 15) return;
        double b6[6];
        frame_to_pose(base_pose, b6);
        double p6[6];
        // Starting from the last target means that a coordinate skipped below, and the whole
        // orientation of a kind 15 move, keeps its old value.
        std::memcpy(p6, b6, sizeof p6);
        const bool add = (task->move_flags & kMoveBaseOffset) != 0;
        const int ncoord = task->cm == 15 ? 3 : 6;
        for (int i = 0; i < ncoord; ++i) {
            const double v = rd_f32(data, 4 * i);
            // With a last x of 300, a decoded 20 gives 320 as an offset and 20 as an absolute
            // value; +infinity leaves 300 in both cases.
            if (!is_pos_inf(v)) p6[i] = add ? b6[i] + v : v;
        }
        const double speed = rd_f32(data, 24);
        // Zero, a negative value and NaN all fail the comparison and fall back to last_line_velo.
        // The lower bounds are written as "not greater than" so that a NaN in the fallback is
        // raised to the minimum too.
        task->velo = speed > 0.0 ? speed : builder_.speeds.last_line_velo;
        // 0.1 mm/s and 1 mm/s^2: the smallest speeds a G-code move may run at.
        if (!(task->velo > 0.1)) task->velo = 0.1;
        if (task->cm == 15) {
            task->acc = builder_.speeds.last_line_acc;
            task->arc_turns = rd_u32_be(data, 28);
            task->arc_dir = data[32];
            task->arc_plane = data[33];
            task->arc_radius_form = data[34] != 0 ? 1 : 0;
            // The radius and the first centre coordinate are read from the same four bytes, so
            // only one of the two readings is meaningful in a given command. Both are stored,
            // along with the form flag from byte 34.
            task->arc_radius = rd_f32(data, 12);
            for (int i = 0; i < 3; ++i) {
                task->arc_centre[i] = rd_f32(data, 12 + 4 * i);
                // A non-zero byte 35 makes the centre an offset from the point where the arc
                // starts, hence b6 and not the new end point p6.
                if (data[35] != 0) task->arc_centre[i] += b6[i];
            }
        } else {
            const double acc = rd_f32(data, 28);
            task->acc = acc > 0.0 ? acc : builder_.speeds.last_line_acc;
            if (!(task->acc > 1.0)) task->acc = 1.0;
            task->time = rd_f32(data, 32);
            // The sign of the radius picks the kind: zero or more becomes 7, which waits for the
            // next task and may blend into it, and a negative radius such as -1 becomes 6.
            task->cm = task->radius >= 0.0 ? 7 : 6;
        }
        pose_to_frame(p6, task->pos1);
        // Kept as six numbers for a following absolute target that has +infinity coordinates and
        // is resolved against a given base.
        std::memcpy(last_cmd_pose_, p6, sizeof p6);
        return;
    }

    if (task->move_flags & kMoveToolFrame) {
        // The base stands on the left, so pos1 acts in the tool's own axes: a z of 10 moves 10
        // along the tool's z axis, whichever way that points.
        frame_mul(base_pose, task->pos1, task->pos1);
        frame_mul(base_pose, task->pos2, task->pos2);
        return;
    }
    // Rotation and translation are combined separately because a plain frame product would also
    // swing the position about the base origin. With the last target at x = 300 and pos1 a pure 90
    // degree turn about z, the tool turns in place at x = 300; the product would carry it to y =
    // 300.
    if (task->move_flags & kMoveBaseOffset) {
        // Rotation R(pos1) R(base), translation t(pos1) + t(base).
        double out[16];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                double s = 0.0;
                for (int k = 0; k < 3; ++k) s += task->pos1[r * 4 + k] * base_pose[k * 4 + c];
                out[r * 4 + c] = s;
            }
        for (int r = 0; r < 3; ++r) out[r * 4 + 3] = task->pos1[r * 4 + 3] + base_pose[r * 4 + 3];
        out[12] = out[13] = out[14] = 0.0;
        out[15] = 1.0;
        std::memcpy(task->pos1, out, sizeof out);
        return;
    }

    // Absolute target: a coordinate of +infinity keeps the last target's.
    double p6[6];
    // Without a kept coordinate, pos1 stays exactly as the task carries it and p6 serves only to
    // update last_cmd_pose_.
    bool keep = false;
    for (int i = 0; i < 6; ++i) {
        p6[i] = rd_f32(data, 4 * i);
        if (is_pos_inf(p6[i])) keep = true;
    }
    if (keep) {
        double b6[6];
        // The commanded numbers are preferred to a conversion from the frame, because one
        // orientation can be written with different angles and mixing a kept angle with new ones
        // needs the original set.
        if (base != nullptr)
            std::memcpy(b6, last_cmd_pose_, sizeof b6);
        else
            frame_to_pose(base_pose, b6);
        for (int i = 0; i < 6; ++i)
            if (is_pos_inf(p6[i])) p6[i] = b6[i];
        pose_to_frame(p6, task->pos1);
    }
    std::memcpy(last_cmd_pose_, p6, sizeof p6);
}

// Leaves absolute joints in task->angle, taken from the command or from the angles already there.
// The start joints are fetched only when a relative move or a +infinity needs them, since
// start_joints can wait until the arm has finished a Cartesian move.
void TaskProc::resolve_joint_target(task_t* task) {
    const bool rel = (task->move_flags & kMoveJointRel) != 0;
    const bool decode = (task->move_flags & kMoveDecodeJoint) != 0;
    if (decode && task->cm != 1 && task->cm != 2) return;
    const uint8_t* data = task->cmd.frame.data;
    double q[7];
    bool need_base = rel;
    for (int i = 0; i < 7; ++i) {
        q[i] = decode ? rd_f32(data, 4 * i) : task->angle[i];
        if (is_pos_inf(q[i])) need_base = true;
    }
    // +infinity keeps the last target's joint; relative joints are added to it.
    if (need_base) {
        double b[7];
        start_joints(task->only_check, b);
        // With a start joint of 0.5 and a value of 0.2, a relative move gives 0.7 and an absolute
        // one 0.2; +infinity gives 0.5 in both.
        for (int i = 0; i < 7; ++i) q[i] = is_pos_inf(q[i]) ? b[i] : (rel ? b[i] + q[i] : q[i]);
    }
    std::memcpy(task->angle, q, sizeof q);
    // A task that was not decoded already carries its own speed, acceleration, time and kind.
    if (!decode) return;
    const double speed = rd_f32(data, 28);
    const double acc = rd_f32(data, 32);
    // 0.001 rad/s and 0.01 rad/s^2: the smallest speeds a decoded joint move may run at.
    task->velo = speed > 0.0 ? speed : builder_.speeds.last_joint_velo;
    if (!(task->velo > 0.001)) task->velo = 0.001;
    task->acc = acc > 0.0 ? acc : builder_.speeds.last_joint_acc;
    if (!(task->acc > 0.01)) task->acc = 0.01;
    task->time = rd_f32(data, 36);
    // Both kinds are planned as MOVE_JOINT without a blend; the difference here is that kind 2
    // makes look_ahead wait for a following task.
    task->cm = task->radius >= 0.0 ? 2 : 1;
}

// A target that is still not finite after resolution never reaches the planner.
bool TaskProc::refuse_non_finite(const task_t& t) {
    bool bad = !std::isfinite(t.velo) || !std::isfinite(t.acc);
    // pos2 is tested only for kind 11, where it is part of the target. For kind 15 plan_arc fills
    // it in later.
    if (cartesian_kind(t.cm)) bad = bad || !all_finite(t.pos1, 16) || (t.cm == 11 && !all_finite(t.pos2, 16));
    if (joint_kind(t.cm)) bad = bad || !all_finite(t.angle, 7);
    if (!bad) return false;
    // A check must not raise an error for the running system, so it reports through the check
    // result, which also ends the wait in check_run.
    if (t.only_check) {
        // A check of a target that is not a number fails like one past its limit.
        ::set_check_result(ERR_JOINT_LIMIT);
        stdout_printf("src/task/task_proc  Error: target not finite, cm = %d\n", t.cm);
    } else {
        log_printf("src/task/task_proc  Error: target not finite, cm = %d\n", t.cm);
        ::set_err(ERR_PLANNING);
    }
    return true;
}

// ---- Look-ahead ----

void TaskProc::look_ahead(task_t* task, task_t* next, int* blend_next) {
    *blend_next = 0;
    // Copies the following task into next without taking it off its queue, and sets *blend_next if
    // the current move may run into it. The flag is cleared for each task, so a target resolved
    // for an earlier pair is not reused.
    next_resolved_ = false;
    std::memset(next, 0, sizeof *next);
    const bool cont = Rconfig::get_cartesian_continuous() == 1;
    // Other kinds return at once, so a plain line is not delayed by the wait unless continuous
    // Cartesian motion is on.
    if (!(task->cm == 7 || task->cm == 2 || (cont && task->cm < 20))) return;

    bool found = false;
    const int64_t end = now_us() + kLookAheadUs;
    while (!found && !stopping()) {
        if (check_stop(0)) return;
        InflightTask rec;
        // The replay queue comes first because pop_task empties it before it takes new tasks.
        // Kinds from 50 up, such as the outputs 53 and 54, carry no path and are skipped, so a
        // blend can reach across them to the next move.
        for (int32_t i = 0; !found && replay_que_->peek_at(i, &rec) == 0; ++i) {
            if (rec.task.cm < 50) {
                *next = rec.task;
                found = true;
            }
        }
        for (int32_t i = 0; !found && task_que_->peek_at(i, next) == 0; ++i) {
            // A settings or sleep task (21 to 31) also ends the search. Being above 19 it leaves
            // *blend_next at 0, so no blend crosses it.
            if (next->cm < 50) found = true;
            sleep_us(2);
        }
        if (found || now_us() >= end) break;
        sleep_us(kLookAheadPollUs);
    }
    if (!found) {
        // The search may have left a skipped task in next, so it is cleared again.
        std::memset(next, 0, sizeof *next);
        return;
    }
    // A kind 2 move without continuous motion has waited above, but it is planned as if nothing
    // followed.
    if (!(task->cm == 7 || cont)) {
        std::memset(next, 0, sizeof *next);
        return;
    }
    // check_multi_config may yet turn such a task into a joint move, so its path is not known now.
    // Kind 0 makes the next test give no blend.
    if (next->multi_config) next->cm = 0;
    next->only_check = task->only_check;
    *blend_next = (next->cm >= 1 && next->cm <= 19) ? 1 : 0;
    // Without continuous motion a kind 6 line does not blend on, so it ends the chain. Its end
    // point is therefore known now, which is what one speed profile over all the pieces needs.
    if (*blend_next && next->cm == 6 && !cont) {
        // One profile over this line, its blend arc and the next line.
        builder_.combined.active = 1;
        resolve_pose_target(next, task->pos1);
        // Tells plan_line_blend not to resolve next again. A tool frame or offset target would
        // otherwise have its offset applied twice.
        next_resolved_ = true;
        std::memcpy(next_target_, next->pos1, sizeof next_target_);
    }
}

// ---- Multi-configuration check ----

namespace {

constexpr int64_t kMcPollUs = 4000;          // wait for the arm to be idle
constexpr int64_t kCheckWaitUs = 3000000;    // longest wait for one check run's result
constexpr int64_t kCheckPollUs = 10;
// Also returned on a stop. Callers compare with 0 only, so this counts as a failed check.
constexpr int kCheckTimedOut = 255;

// A pure test, unlike check_stop, which also empties the queues.
bool stop_run_state() {
    const int r = get_runing();
    return r == RUN_STOPPED || r == RUN_STOP_CHANGE || r == RUN_STOP_AFTER;
}

}  // namespace

// Plans the task as a check and waits for the verdict; 0 means it passed. The result is set to -1
// beforehand so that an older verdict cannot be taken for this one. The caller has to put back
// only_check and the last target.
int TaskProc::check_run(task_t* task) {
    if (task->only_check == 0) task->only_check = 1;
    ::set_check_result(-1);
    task_parse(task, 1);
    const int64_t end = now_us() + kCheckWaitUs;
    while (now_us() < end && !stopping()) {
        if (stop_run_state()) return kCheckTimedOut;
        const int r = ry_state_block().check_result.load();
        // Both conditions are needed: an idle step process may simply not have taken the plan yet,
        // and a result that is already set may belong to a run still in progress.
        if (!is_busy(BUSY_STEP) && r != -1) return r;
        sleep_us(kCheckPollUs);
    }
    return kCheckTimedOut;
}

// Mode 1 first checks the task as given. If that fails, and in mode 2 straight away, joint moves
// to the inverse kinematics solutions are checked one by one until one passes. On kResolved the
// task is ready to plan without another resolution, either unchanged in kind or rewritten as a
// kind 1 joint move.
MultiConfigResult TaskProc::check_multi_config(task_t* task) {
    const bool kind = task->cm == 6 || task->cm == 7 || task->cm == 9;
    CheckStage* step = step_proc_.load(std::memory_order_acquire);
    if (!kind || (task->multi_config != 1 && task->multi_config != 2) || step == nullptr) return MultiConfigResult::kAsGiven;

    set_report_moving(1);
    // Idle has to be seen twice running, 4 ms apart; a busy reading in between starts the count
    // again.
    for (int idle = 0; idle < 2;) {
        if (stop_run_state() || stopping()) return MultiConfigResult::kAbandoned;
        if (get_reduced_changed()) return MultiConfigResult::kReducedChanged;
        idle = (!is_busy(BUSY_STEP) && !is_busy(BUSY_MOTOR)) ? idle + 1 : 0;
        sleep_us(kMcPollUs);
    }

    // Done once, before any check. check_run parses with resolved set, so a relative target is not
    // added a second time.
    resolve_pose_target(task, nullptr);
    TaskTargetValues saved;
    target_save(&saved);
    // The last target and the step stage's state are both saved here and put back between checks,
    // so that every candidate starts from the same place.
    step->save_state();
    const uint8_t only_check = task->only_check;
    double pos1[16];
    std::memcpy(pos1, task->pos1, sizeof pos1);
    const int32_t cm = task->cm;
    const double velo = task->velo;
    const double acc = task->acc;

    if (task->multi_config == 1) {
        const int r = check_run(task);
        task->only_check = only_check;
        step->restore_state();
        target_restore(saved);
        if (r == 0) {
            // Planning can rewrite pos1, as plan_line_blend does with a corner, so the resolved
            // target is put back for the real run.
            std::memcpy(task->pos1, pos1, sizeof pos1);
            return get_reduced_changed() ? MultiConfigResult::kReducedChanged : MultiConfigResult::kResolved;
        }
    }

    // A joint move to a configuration whose move passes the check.
    task->cm = 1;
    // Scales a line speed to a joint speed, 500 mm/s becoming pi rad/s: 250 gives about 1.57. The
    // acceleration goes from 50000 to 20 in the same way, so 5000 gives 2.
    task->velo = velo / 500.0 * M_PI;
    task->acc = acc / 50000.0 * 20.0;
    double seed[7];
    // In check modes 2 and 3 the move continues from where the step stage's last check ended, not
    // from where the arm stands.
    if (only_check == 2 || only_check == 3)
        step->get_last_joints(seed);
    else
        get_joint_pos(seed);
    double q[7];
    std::memcpy(q, seed, sizeof q);
    IkSolutionList alternatives;
    const int ret_ik = mm_inverse_kinematics(pos1, seed, q, 0, &alternatives, 1);
    bool passed = false;
    int tried = 0;
    int last = -1;
    if (ret_ik == 0) {
        // Candidate 0 is the solution in q, and candidate k is alternatives[k - 1]: 7 alternatives
        // make 8 tries. An alternative replaces at most the first six joints, and the seventh
        // keeps its value from q.
        const size_t n = alternatives.size() + 1;
        for (size_t k = 0; k < n && !passed; ++k) {
            if (stop_run_state() || get_reduced_changed() || stopping()) break;
            double cand[7];
            std::memcpy(cand, q, sizeof cand);
            if (k > 0)
                for (size_t i = 0; i < 6 && i < alternatives[k - 1].size(); ++i) cand[i] = alternatives[k - 1][i];
            std::memcpy(task->angle, cand, sizeof cand);
            target_restore(saved);
            task->cm = 1;
            last = check_run(task);
            ++tried;
            task->only_check = only_check;
            task->velo = velo / 500.0 * M_PI;
            task->acc = acc / 50000.0 * 20.0;
            step->restore_state();
            passed = last == 0;
        }
    }
    if (!passed)
        log_printf("[MC] size=%ld, ret_ik=%d, valid=%d, cnts=%d, ret_check=%d\n",
                   static_cast<long>(alternatives.size()), ret_ik, 0, tried, last);

    task->only_check = only_check;
    target_restore(saved);
    // New limits make even a passed check out of date, so the Cartesian form is put back and
    // run_once sets the task aside to be planned again.
    if (get_reduced_changed()) {
        task->velo = velo;
        task->acc = acc;
        task->cm = cm;
        return MultiConfigResult::kReducedChanged;
    }
    // The loop ends at the first pass, so task->angle still holds the candidate that passed, and
    // velo and acc are already joint values.
    if (passed) {
        task->cm = 1;
        return MultiConfigResult::kResolved;
    }
    task->velo = velo;
    task->acc = acc;
    task->cm = cm;
    // After a stop the checks were cut short rather than failed, so no error is reported.
    if (!stop_run_state()) {
        if (only_check != 0)
            ::set_check_result(ERR_LINE_FALLBACK);
        else
            ::set_err(ERR_LINE_FALLBACK);
    }
    set_report_moving(0);
    return MultiConfigResult::kAbandoned;
}

// ---- Planning by kind ----

void TaskProc::plan_segment(task_t* task, int mvtype, int blend_next, ArcGeom* arc) {
    // build_path comes first because plam_curve works on the plan and the two curve conditions it
    // was given to fill.
    plan_t plan;
    curve_conditiont_t cdt_t{}, cdt_r{};
    build_path(builder_, task, &cdt_t, &cdt_r, arc, &plan, mvtype, blend_next);
    plam_curve(builder_, &plan, &cdt_t, &cdt_r, mvtype);
}

void TaskProc::plan_line_blend(task_t* task, int blend_next, task_t* next) {
    // A following line gets a blend arc, a following joint move gets MOVE_LINE_TO_JOINT if the
    // radius is positive, and anything else leaves a plain line.
    if (next->cm == 6 || next->cm == 7) {
        // The base is the end of this line, because the last target still lies at its start.
        if (!next_resolved_) resolve_pose_target(next, task->pos1);
        double start[16];
        start_pose(task->only_check, start);
        const bool combined = blend_next && builder_.combined.active;
        if (std::fabs(task->radius) < kArcLengthTolMm) {
            // No radius: the line runs into the next one at speed, without an arc.
            if (combined) combine(task, start, task->pos1, 0.0, task->pos1);
            plan_segment(task, MOVE_LINE_BLEND, 1, nullptr);
            return;
        }
        double corner[16], next_pose[16];
        // The arc calculation works on copies, so if it fails task->pos1 still holds the commanded
        // corner for the plain line planned instead.
        std::memcpy(corner, task->pos1, sizeof corner);
        std::memcpy(next_pose, next->pos1, sizeof next_pose);
        ArcGeom arc{};
        const BlendArcResult r = lineb_arc_cal(start, corner, next_pose, &arc, task->radius);
        if (static_cast<int>(r) < 0) {
            log_printf("src/task/task_proc  target: %lf, %lf, %lf, Error: lineb_arc_cal (radius = %lf), ret = %d\n",
                       next->pos1[3], next->pos1[7], next->pos1[11], task->radius, static_cast<int>(r));
            builder_.combined.active = 0;
            plan_segment(task, MOVE_LINE, 0, nullptr);
            return;
        }
        // The arc gets a task of its own: it ends at next_pose, where the next line is joined, and
        // runs at the speed and acceleration of this line.
        task_t arc_task = *next;
        arc_task.velo = task->velo;
        arc_task.acc = task->acc;
        arc_task.cm = 7;
        std::memcpy(arc_task.pos1, next_pose, sizeof next_pose);
        std::memcpy(task->pos1, corner, sizeof corner);
        // Radius times angle is the arc's length: 10 mm over a quarter turn is 15.7 mm. This comes
        // before the line is planned because the profile starts from last_velo() and last_acc(),
        // which planning may move on.
        if (combined) combine(task, start, corner, r == BlendArcResult::kOk ? arc.r * arc.alpha : 0.0, next_pose);
        plan_segment(task, MOVE_LINE_BLEND, 1, nullptr);
        if (r != BlendArcResult::kOk || check_stop(0)) return;
        // A negative id marks the arc as internal. When the limits change, pop_task lets such a
        // plan run out and does not replay its record, since planning the line again produces the
        // arc as well.
        arc_task.task_id = -task->task_id;
        arc_task.slot = task->slot;
        arc_task.only_check = task->only_check;
        arc_task.flag = task->flag;
        // push_plan queues current_ along with each real plan, so the arc's record has to be in
        // place before the arc is planned.
        if (!arc_task.only_check) current_->task = arc_task;
        plan_segment(&arc_task, MOVE_ARC_BLEND, 1, &arc);
        return;
    }
    if ((next->cm == 1 || next->cm == 2) && task->radius > 0.0) {
        plan_segment(task, MOVE_LINE_TO_JOINT, blend_next, nullptr);
        return;
    }
    plan_segment(task, MOVE_LINE, blend_next, nullptr);
}

void TaskProc::combine(const task_t* task, const double start[16], const double line_end[16], double arc_len,
                       const double next_start[16]) {
    // Needs next_target_ from look_ahead. For a line from (0, 0) to (90, 0), a 10 mm quarter arc
    // and a next line from (100, 10) to (100, 100), the lengths are 90, 15.7 and 90.
    double a[3], b[3], c[3], d[3];
    frame_position(start, a);
    frame_position(line_end, b);
    frame_position(next_start, c);
    frame_position(next_target_, d);
    const double l1 = std::hypot(b[0] - a[0], std::hypot(b[1] - a[1], b[2] - a[2]));
    const double l2 = std::hypot(d[0] - c[0], std::hypot(d[1] - c[1], d[2] - c[2]));
    // A negligible arc counts as none.
    const double larc = std::fabs(arc_len) > kArcLengthTolMm ? std::fabs(arc_len) : 0.0;
    // Abandoned, it leaves b.combined inactive and each piece is planned on its own.
    build_combined_profile(builder_, l1, larc, l2, last_velo(), last_acc(), std::fmin(task->velo, trs_velo_max),
                           std::fmin(task->acc, Rconfig::get_trs_accmax()));
}

void TaskProc::plan_arc(task_t* task) {
    double start[16];
    start_pose(task->only_check, start);
    ArcGeom arc{};
    int r = 0;
    if (task->cm == 11) {
        r = static_cast<int>(circle_arc_cal_3d(start, task->pos1, task->pos2, &arc));
    } else {
        // G-code arc: 0 passes is the arc alone; an absurd count is refused.
        if (task->arc_turns == 0) task->arc_turns = 1;
        if (task->arc_turns > kArcTurnsMax) {
            r = -100;
        } else {
            double p[3];
            frame_position(task->pos1, p);
            // A kind 15 arc keeps the orientation of its start: the end position is taken out
            // first, then pos1 becomes the start frame with that position put back.
            std::memcpy(task->pos1, start, sizeof start);
            set_frame_position(task->pos1, p);
            std::memcpy(task->pos2, task->pos1, sizeof task->pos2);
            r = static_cast<int>(circle_arc_cal_2d(start, task->pos1, *task, &arc));
            if (r == 0) {
                // The angle travels as a percentage of a full turn in radius, while the geometry
                // itself describes the whole circle. A quarter arc gives 25.
                task->radius = arc.alpha / (2.0 * M_PI) * 100.0;
                arc.alpha = 2.0 * M_PI;
            }
        }
    }
    if (r != 0) {
        const int dim = task->cm == 11 ? 3 : 2;
        auto out = task->only_check ? &console_printf : &log_printf;
        out("src/task/task_proc  Error: circle_arc_cal(%dD),%d\n", dim, r);
        out("pos1 %f %f %f\n", start[3], start[7], start[11]);
        out("pos2 %f %f %f\n", task->pos1[3], task->pos1[7], task->pos1[11]);
        if (task->cm == 11) out("pos3 %f %f %f\n", task->pos2[3], task->pos2[7], task->pos2[11]);
        const bool check = task->only_check != 0;
        task->cm = 0;
        if (check)
            ::set_check_result(ERR_CIRCLE);
        else
            ::set_err(ERR_CIRCLE);
        return;
    }
    plan_segment(task, MOVE_CIRCLE, 0, &arc);
}

void TaskProc::plan_inplan(const task_t& task) {
    // These kinds have no path. Sending them through the plan queue keeps them in order with the
    // moves around them.
    plan_t plan{};
    plan.flag = task.flag;
    plan.cm = task.cm;
    plan.task_id = task.task_id;
    plan.task_slot = static_cast<int32_t>(task.slot);
    plan.only_check = task.only_check;
    switch (task.cm) {
        case 53:
        case 54:
            plan.io_kind = task.io_kind;
            plan.io_index = task.io_index;
            plan.io_level = task.io_level;
            plan.io_value = task.io_value;
            plan.radius = task.time;  // the output delay, s
            std::memcpy(plan.param, task.param, sizeof plan.param);
            break;
        case 101:
            plan.io_kind = task.io_kind;
            plan.aux = task.tmp_a;
            break;
        case 102:
            std::memcpy(plan.param, task.param, sizeof plan.param);
            break;
        case 99:
            // Kind 99 goes out as a real plan even if its task was a check, so push_plan queues a
            // task record for it too.
            plan.only_check = 0;
            plan.feedback_mark = 1;
            break;
        default:
            break;
    }
    push_plan(plan);  // given up only on a stop, which empties the queues anyway
}

void TaskProc::task_parse(task_t* task, int resolved) {
    // While parsing_ is set, push_plan stamps plans with this task's command, so both exits have
    // to clear it. A current_seq_ of 0 makes the first plan store the origin, and later plans of
    // the task share it.
    parsing_ = task;
    current_seq_ = 0;
    if (task->only_check > 3) task->only_check = 0;

    if (!resolved) {
        if (cartesian_kind(task->cm)) resolve_pose_target(task, nullptr);
        if (joint_kind(task->cm)) resolve_joint_target(task);
    }
    // The test comes after resolution, because +infinity is a legal request value until then, and
    // before look_ahead, which may use pos1 as the base of the next target.
    if (refuse_non_finite(*task)) {
        parsing_ = nullptr;
        return;
    }

    task_t next;
    int blend_next = 0;
    look_ahead(task, &next, &blend_next);

    switch (task->cm) {
        case 99:
        case 51:
        case 52:
        case 53:
        case 54:
        case 55:
        case 101:
        case 102:
            plan_inplan(*task);
            break;
        case 1:
        case 2:
            plan_segment(task, MOVE_JOINT, 0, nullptr);
            break;
        case 3:
            plan_segment(task, MOVE_JOINT_HOME, 0, nullptr);
            break;
        case 6:
        case 8:
        case 9:
            // For these kinds blend_next can be 1 only with continuous Cartesian motion on;
            // otherwise look_ahead returns before it looks at the queues.
            plan_segment(task, blend_next ? MOVE_LINE_BLEND : MOVE_LINE, blend_next, nullptr);
            break;
        case 7:
            plan_line_blend(task, blend_next, &next);
            break;
        case 11:
        case 15:
            plan_arc(task);
            break;
        case 12:
            plan_segment(task, REC_TRAJ, 0, nullptr);
            break;
        case 21:  // clamped, so always finite and stored
            (void)Rconfig::set_trs_jerk(std::fmin(std::fmax(task->tmp_c, 1.0f), 100000.0f));
            break;
        case 22:
            (void)Rconfig::set_trs_accmax(std::fmin(std::fmax(task->tmp_c, 1.0f), 50000.0f));
            break;
        // fmax passes over a NaN operand, so NaN turns into the lower bound, here 0.1, while 900
        // is cut to 500.
        case 23:
            (void)Rconfig::set_p2p_jerk(std::fmin(std::fmax(task->tmp_c, 0.1f), 500.0f));
            break;
        case 24:
            (void)Rconfig::set_p2p_accmax(std::fmin(std::fmax(task->tmp_c, 0.01f), 20.0f));
            break;
        case 25:
            Rconfig::set_cartesian_continuous(task->tmp_a != 0 ? 1 : 0);
            break;
        case 31:
            sleep_task(*task);
            break;
        default:
            log_printf("src/task/task_procError: Unkonw task->cm = %d\n", task->cm);
            ::set_err(ERR_INTERNAL);
            break;
    }
    parsing_ = nullptr;
}
