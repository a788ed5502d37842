// Plan building: geometry, boundary conditions, profile and push. See plan_build.h.
#include "task/plan_build.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"
#include "debug/log_write_log.h"
#include "task/motion_log.h"
#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"
#include "plan_velocity/plan.h"
#include "task/frame_parts.h"

namespace {

// Tolerances of the geometry, per quantity.
constexpr double kPlanLengthTolMm = 1e-6;   // a Cartesian travel below this is none
constexpr double kPlanAngleTolRad = 1e-6;   // a rotation below this is none

bool is_cartesian(int mv) {
    return mv == MOVE_LINE || mv == MOVE_LINE_BLEND || mv == MOVE_ARC_BLEND || mv == MOVE_CIRCLE ||
           mv == MOVE_LINE_TO_JOINT;
}

bool is_joint(int mv) { return mv == MOVE_JOINT || mv == MOVE_JOINT_HOME; }

void unknown_type(PlanBuilder& b, int mv) {
    log_printf("src/task/task_procError: Unkonw type = %d\n", mv);
    b.host->set_err(29);
}

// v := R(frame) v.
void rotate_by(const double frame[16], double v[3]) {
    double t[3];
    for (int r = 0; r < 3; ++r) t[r] = frame[r * 4] * v[0] + frame[r * 4 + 1] * v[1] + frame[r * 4 + 2] * v[2];
    std::memcpy(v, t, sizeof t);
}

double distance3(const double* a, const double* b) {
    const double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    return vec_norm(3, d);
}

// Commanded rotations of more than half a turn: the geometric rotation from
// mat_s to mat_e only knows the angle modulo a full turn, so the task's
// count of whole half turns (tmp_a) and remainder (tmp_c) restore it.
void apply_half_turns(PlanBuilder& b, const task_t& task, plan_t* plan) {
    const int n = task.tmp_a < 0 ? -task.tmp_a : task.tmp_a;
    if (n == 0) return;
    double* axis = &plan->vect[3];
    if (n > 4) {
        b.host->set_err(25);
        return;
    }
    double u[3] = {task.rotvec[0], task.rotvec[1], task.rotvec[2]};
    vec_normalize(3, u);
    if (task.move_flags & 0x01) rotate_by(plan->mat_s, u);
    const bool remainder = task.tmp_c != 0.0f;
    if ((n == 1 || n == 3) && remainder) {
        plan->rot = (n + 1) * M_PI - plan->rot;
        for (int i = 0; i < 3; ++i) axis[i] = -axis[i];
    } else if (n == 1 || n == 3) {
        if (n == 3) plan->rot = 4.0 * M_PI - plan->rot;
        // 0.01: the geometric axis of a half turn may come out either way round.
        if (distance3(axis, u) > 0.01)
            for (int i = 0; i < 3; ++i) axis[i] = -axis[i];
    } else if (std::fabs(plan->rot) > kPlanAngleTolRad) {  // n = 2 or 4
        plan->rot = n * M_PI + plan->rot;
    } else {
        // Whole turns leave no geometric axis: take the commanded one.
        if (task.move_flags & 0x01) {
            double z[3] = {plan->mat_s[2], plan->mat_s[6], plan->mat_s[10]};
            if (distance3(z, u) > 0.01)
                for (double& c : z) c = -c;
            std::memcpy(axis, z, sizeof z);
        } else {
            std::memcpy(axis, u, sizeof u);
        }
        plan->rot = n * M_PI;
    }
}

void set_cond(curve_conditiont_t* c, double len, double v_s, double v_max, double v_e, double a_s,
              double a_max, double jerk) {
    c->len = len;
    c->velo[0] = v_s;
    c->velo[1] = v_max;
    c->velo[2] = v_e;
    c->acc[0] = a_s;
    c->acc[1] = a_max;
    c->acc[2] = 0.0;
    c->jerk = jerk;
}

// The task's speed and acceleration within the limits of its kind (joint or
// Cartesian), remembered as the last of that kind.
void clamp_speeds(PlanBuilder& b, task_t* task, const PlanLimits& lim) {
    const int cm = task->cm;
    if (cm >= 1 && cm <= 3) {
        if (task->velo > lim.p2p_velo_max) task->velo = lim.p2p_velo_max;
        if (task->acc > lim.p2p_acc_max) task->acc = lim.p2p_acc_max;
        b.speeds.last_joint_velo = task->velo;
        b.speeds.last_joint_acc = task->acc;
    } else if ((cm >= 6 && cm <= 9) || cm == 11 || cm == 15) {
        if (task->velo > lim.trs_velo_max) task->velo = lim.trs_velo_max;
        if (task->acc > lim.trs_acc_max) task->acc = lim.trs_acc_max;
        b.speeds.last_line_velo = task->velo;
        b.speeds.last_line_acc = task->acc;
    }
}

// The segment's start and end by move type: false when the plan is already
// complete (a recorded trajectory) or the type is unknown.
bool set_ends(PlanBuilder& b, task_t* task, plan_t* plan, int mvtype) {
    PlanHost& h = *b.host;
    double start_joints[7];
    switch (mvtype) {
        case REC_TRAJ:
            plan->aux = task->tmp_a;
            plan->flag = static_cast<uint32_t>(task->tmp_b);
            stderr_printf("MOVE_TYPE::REC_TRAJ get_mat() start!!\n");
            h.start_pose(task->only_check, plan->mat_s);
            stderr_printf("MOVE_TYPE::REC_TRAJ get_angle() start!!\n");
            h.start_joints(task->only_check, start_joints);
            std::memcpy(plan->angle_s, start_joints, sizeof start_joints);
            stderr_printf("MOVE_TYPE::REC_TRAJ get_angle() end!!\n");
            return false;
        case MOVE_JOINT:
        case MOVE_JOINT_HOME:
            std::memcpy(plan->angle_e, task->angle, sizeof task->angle);
            h.forward_kinematics(plan->angle_e, plan->mat_e);
            h.start_joints(task->only_check, start_joints);
            std::memcpy(plan->angle_s, start_joints, sizeof start_joints);
            h.forward_kinematics(plan->angle_s, plan->mat_s);
            plan->radius = task->radius;
            break;
        case MOVE_LINE_TO_JOINT: {
            plan->mvtype = MOVE_LINE;
            h.start_pose(task->only_check, plan->mat_s);
            h.start_joints(task->only_check, start_joints);
            double end_joints[7];
            const int ret = h.ik_line_steps(start_joints, plan->mat_s, task->pos1, end_joints, 4.0);
            if (ret != 0) {
                stderr_printf("LINEB + JOINT calculation FAILED!!!! ret = %d\n", ret);
            } else {
                plan->aux = 1;
                plan->radius = task->radius;
                std::memcpy(plan->angle_e, end_joints, sizeof end_joints);
            }
            std::memcpy(plan->mat_e, task->pos1, sizeof plan->mat_e);
            break;
        }
        case MOVE_LINE:
        case MOVE_LINE_BLEND:
        case MOVE_ARC_BLEND:
            std::memcpy(plan->mat_e, task->pos1, sizeof plan->mat_e);
            h.start_pose(task->only_check, plan->mat_s);
            break;
        case MOVE_CIRCLE:
            std::memcpy(plan->mat_e, task->pos2, sizeof plan->mat_e);
            h.start_pose(task->only_check, plan->mat_s);
            break;
        default:
            unknown_type(b, mvtype);
            return false;
    }
    return true;
}

// Length and direction: Cartesian distance, direction and rotation, or the
// largest joint travel and the joints' direction.
void set_geometry(plan_t* plan, bool cartesian) {
    if (cartesian) {
        for (int i = 0; i < 3; ++i) plan->vect[i] = plan->mat_e[i * 4 + 3] - plan->mat_s[i * 4 + 3];
        plan->len = vec_norm(3, plan->vect);
        if (plan->len < kPlanLengthTolMm) {
            plan->vect[0] = plan->vect[1] = 0.0;
            plan->vect[2] = 1.0;
        } else {
            for (int i = 0; i < 3; ++i) plan->vect[i] /= plan->len;
        }
        double m[16];
        relative_rotation(plan->mat_e, plan->mat_s, m);
        rot_to_axis_angle(m, &plan->rot, &plan->vect[3]);
    } else {
        plan->len = 0.0;
        for (int i = 0; i < 6; ++i) {
            const double d = std::fabs(plan->angle_e[i] - plan->angle_s[i]);
            if (d > plan->len) plan->len = d;
        }
        // A move to the current joints has no direction (and no cycles).
        for (int i = 0; i < 6; ++i)
            plan->vect[i] = plan->len > 0.0 ? (plan->angle_e[i] - plan->angle_s[i]) / plan->len : 0.0;
    }
    plan->start_flag = 1;
}

// Boundary conditions of the translation (or joint travel) and the rotation.
void set_boundaries(PlanBuilder& b, task_t* task, plan_t* plan, curve_conditiont_t* cdt_t,
                    curve_conditiont_t* cdt_r, bool cartesian, int blend_next, const PlanLimits& lim) {
    PlanHost& h = *b.host;
    // 500 mm/s of line speed corresponds to pi rad/s of rotation.
    if (cartesian) {
        const double v0 = h.last_velo();
        const double a0 = h.last_acc();
        set_cond(cdt_t, plan->len, v0, task->velo, blend_next ? task->velo : 0.0, a0, task->acc, lim.trs_jerk);
        set_cond(cdt_r, plan->rot, v0 / 500.0 * M_PI, task->velo / 500.0 * M_PI, 0.0, 0.0, 30.0, 500.0);
        apply_half_turns(b, *task, plan);
        cdt_r->len = plan->rot;
    } else {
        set_cond(cdt_t, plan->len, 0.0, task->velo, 0.0, 0.0, task->acc, lim.p2p_jerk);
        *cdt_r = curve_conditiont_t{};
    }

    if (plan->mvtype == MOVE_LINE_BLEND && plan->len < kPlanLengthTolMm && plan->rot > kPlanAngleTolRad) {
        plan->mvtype = MOVE_LINE;
        cdt_t->velo[0] = 0.0;
        cdt_r->velo[0] = 0.0;
    }
}

// What the move type makes of the segment: a line's length, a blend arc's
// length and end speed, a circle's share of the full turn and its end pose.
void shape_segment(task_t* task, plan_t* plan, curve_conditiont_t* cdt_t, ArcGeom* arc) {
    switch (plan->mvtype) {
        case MOVE_LINE:
            cdt_t->len = plan->len;
            break;
        case MOVE_ARC_BLEND:
            if (arc) plan->arc = *arc;
            plan->len = cdt_t->len = plan->arc.r * plan->arc.alpha;
            cdt_t->velo[2] = task->velo;
            break;
        case MOVE_CIRCLE: {
            const double pct = task->radius / 100.0;  // the task's share of a full circle
            if (arc) {
                arc->alpha *= pct;
                plan->arc = *arc;
            }
            const ArcGeom& a = plan->arc;
            plan->len = cdt_t->len = std::fabs(a.r * 2.0 * M_PI * pct);
            double rot[16], end_rot[16];
            axis_angle_to_frame(&plan->vect[3], rot, plan->rot);
            double start_rot[16];
            std::memcpy(start_rot, plan->mat_s, sizeof start_rot);
            start_rot[3] = start_rot[7] = start_rot[11] = 0.0;
            mat4_mul(rot, start_rot, end_rot);
            const double theta = pct * 2.0 * M_PI;
            for (int i = 0; i < 3; ++i) {
                end_rot[i * 4 + 3] =
                    a.cent[i] + a.r * (a.u1[i] * std::cos(theta) + a.u2[i] * std::sin(theta)) + a.off[i];
            }
            std::memcpy(plan->mat_e, end_rot, sizeof end_rot);
            break;
        }
        default:
            break;
    }
}

}  // namespace

void build_path(PlanBuilder& b, task_t* task, curve_conditiont_t* cdt_t, curve_conditiont_t* cdt_r,
                ArcGeom* arc, plan_t* plan, int mvtype, int blend_next) {
    const PlanLimits lim = b.host->limits();

    *plan = plan_t{};
    plan->mvtype = mvtype;
    plan->flag = task->flag;
    plan->cm = task->cm;
    plan->only_check = task->only_check;
    plan->task_id = task->task_id;
    plan->task_slot = static_cast<int32_t>(task->slot);

    clamp_speeds(b, task, lim);
    if (!set_ends(b, task, plan, mvtype))
        return;
    const bool cartesian = is_cartesian(mvtype);
    set_geometry(plan, cartesian);
    set_boundaries(b, task, plan, cdt_t, cdt_r, cartesian, blend_next, lim);
    shape_segment(task, plan, cdt_t, arc);
}

void plam_curve(PlanBuilder& b, plan_t* plan, curve_conditiont_t* cdt_t, curve_conditiont_t* cdt_r, int mvtype) {
    PlanHost& h = *b.host;
    const PlanLimits lim = h.limits();

    if (mvtype != REC_TRAJ) {
        PlanResult ret = plan_scurve(plan, cdt_t, cdt_r, lim.frequency);
        // A stop that fits only beyond the jerk and acceleration limits is
        // never run as planned; the combined profile over blended lines, which
        // keeps the limits, may still replace it below.
        const bool over_limits = ret == PlanResult::kStopOverJerk;
        if (ret != PlanResult::kOk && !over_limits) plan->rest.type = static_cast<int>(ret);
        CombinedProfile& cp = b.combined;
        int piece = -1;
        if (cp.active && plan->rest.type == 14) {
            if (plan->mvtype == MOVE_LINE_BLEND) piece = kPieceLine;
            if (plan->mvtype == MOVE_ARC_BLEND) piece = kPieceArc;
            if (plan->mvtype == MOVE_LINE) piece = kPieceNextLine;
        }
        if (piece >= 0) {
            plan->rest = cp.piece[piece];
            plan->rest.type = 14;
            plan->time = cp.end_time[piece];
            plan->sum = static_cast<int32_t>(plan->time * lim.frequency + 0.5);
            cdt_t->velo[2] = cp.end_velo[piece];
            cdt_t->acc[2] = cp.end_acc[piece];
            if (piece == kPieceNextLine) cp.active = 0;
            ret = PlanResult::kOk;
        } else {
            cp.active = 0;
            if (over_limits) plan->rest.type = static_cast<int>(ret);
        }

        write_buf_plan(h.plan_queue_size(), plan, cdt_t, cdt_r);

        const bool check_only = plan->only_check != 0;
        if (ret != PlanResult::kOk || plan->sum < 0) {
            if (check_only) {
                h.set_check_result(25);
                stdout_printf("src/task/task_proc  Error: plam_curve,ret=%d\n", static_cast<int>(ret));
            } else {
                h.set_err(25);
                log_printf("src/task/task_proc  Error: plam_curve,ret=%d\n", static_cast<int>(ret));
            }
            return;
        }
        if (plan->sum < kPlanCountMin) {
            h.set_check_mode(plan->only_check);
            const char* fmt = "pl->sum = %d < Rconfig::PLAN_COUNT_MIN !!!!!, (%lf, %lf, %lf), %lf\n";
            if (check_only) {
                h.set_check_result(0);
                stdout_printf(fmt, plan->sum, plan->vect[3], plan->vect[4], plan->vect[5], plan->rot);
            } else {
                log_printf(fmt, plan->sum, plan->vect[3], plan->vect[4], plan->vect[5], plan->rot);
            }
            plan->feedback_mark = 1;
        }
    }

    if (!h.push_plan(*plan)) return;
    if (plan->feedback_mark) return;

    if (mvtype == REC_TRAJ) return;
    if (is_cartesian(mvtype)) {
        h.set_last_pose(plan->mat_e, cdt_t->velo[2], cdt_t->acc[2]);
        // The end joints of a line into a joint move are known only when the
        // inverse kinematics along the line succeeded; otherwise the joints
        // stay to be taken from the arm.
        if (mvtype == MOVE_LINE_TO_JOINT && plan->aux == 1) h.set_last_joints(plan->angle_e, 0.0, 0.0);
    } else if (is_joint(mvtype)) {
        h.set_last_joints(plan->angle_e, cdt_t->velo[2], cdt_t->acc[2]);
    } else {
        unknown_type(b, mvtype);
    }
}
