/*
 * Writes tasks, plans and steps as readable text lines to the log topic of their kind. Frames of a
 * task are turned into six pose values first, while those of a plan are written as matrix rows.
 * The records are only read, a null pointer makes the call return without output, and remain is a
 * number the caller chooses to mark the entry.
 */
#include "task/motion_log.h"

#include "debug/log_write_log.h"
#include "maths/pose_geometry.h"
#include "plan_velocity/plan_t.h"
#include "records/step_t.h"
#include "records/task_t.h"

void write_buf_task(int remain, const task_t* t)
{
    if (t == nullptr)
        return;
    LogRecord l1, l2, l3, l4, l5, l6;
    l1.add("remain:%d cm:%d flag:%u", remain, t->cm, t->flag);
    l2.add("velo: %g acc: %g time: %g r:%g", t->velo, t->acc, t->time, t->radius);
    // %g takes a double, hence the cast whatever the type of tmp_c.
    l3.add("tmp: %d %d %g", t->tmp_a, t->tmp_b, static_cast<double>(t->tmp_c));
    // p serves both poses, so pos1 has to be formatted before the second conversion overwrites it.
    double p[6];
    frame_to_pose(t->pos1, p);
    l4.add("pos1:%g %g %g %g %g %g", p[0], p[1], p[2], p[3], p[4], p[5]);
    frame_to_pose(t->pos2, p);
    l5.add("pos2:%g %g %g %g %g %g", p[0], p[1], p[2], p[3], p[4], p[5]);
    l6.add("angle:");
    log_add_array(l6, t->angle, 7);
    log_topic_write(LogTopic::task, l1.buf);
    log_topic_write(LogTopic::task, l2.buf);
    log_topic_write(LogTopic::task, l3.buf);
    log_topic_write(LogTopic::task, l4.buf);
    log_topic_write(LogTopic::task, l5.buf);
    log_topic_write(LogTopic::task, l6.buf);
}

// build_combined_profile calls this before it looks at the planner's result, so the plan may be
// one that failed.
void write_buf_plan(int remain, const plan_t* p, const curve_conditiont_t* ct,
                    const curve_conditiont_t* cr)
{
    if (p == nullptr || ct == nullptr || cr == nullptr)
        return;
    // Gives each line a fresh record and writes it at once, so no text carries over from the line
    // before.
    auto rec = [](auto&& fill) {
        LogRecord l;
        fill(l);
        log_topic_write(LogTopic::plan, l.buf);
    };
    log_topic_write(LogTopic::plan, "\n");
    rec([&](LogRecord& l) { l.add("remain:%d flag:%u", remain, p->flag); });
    rec([&](LogRecord& l) { l.add("sum   :%d time:%g", p->sum, p->time); });
    rec([&](LogRecord& l) {
        l.add("mvtype:%d start_len/flag:%g %d", p->mvtype, p->start_len, p->start_flag ? 1 : 0);
    });
    rec([&](LogRecord& l) { l.add("len   :%g rot:%g", p->len, p->rot); });
    rec([&](LogRecord& l) { l.add("angle_s:"); log_add_array(l, p->angle_s, 7); });
    rec([&](LogRecord& l) { l.add("angle_e:"); log_add_array(l, p->angle_e, 7); });
    log_topic_frame_rows(LogTopic::plan, "mat_s:", "     ", p->mat_s);
    log_topic_frame_rows(LogTopic::plan, "mat_e:", "     ", p->mat_e);
    rec([&](LogRecord& l) { l.add("vect :"); log_add_array(l, p->vect, 7); });
    // Translation first, then rotation; the three acc and velo entries are start, cruise and end,
    // as build_combined_profile fills them.
    const curve_conditiont_t* conds[2] = {ct, cr};
    const char* heads[2] = {"cdt_t: len:", "cdt_r: len:"};
    for (int k = 0; k < 2; ++k) {
        const curve_conditiont_t* c = conds[k];
        rec([&](LogRecord& l) { l.add("%s%g jerk:%g", heads[k], c->len, c->jerk); });
        rec([&](LogRecord& l) { l.add("acc  :"); log_add_array(l, c->acc, 3); });
        rec([&](LogRecord& l) { l.add("velo :"); log_add_array(l, c->velo, 3); });
    }
    rec([&](LogRecord& l) { l.add("rest : type:%d", p->rest.type); });
    // As split_at reads a profile, s and time are totals at the end of each segment, velo and acc
    // the values at its start: segment 2 begins at time[1] with velo[2].
    rec([&](LogRecord& l) { l.add("s    :"); log_add_array(l, p->rest.s, 7); });
    rec([&](LogRecord& l) { l.add("time :"); log_add_array(l, p->rest.time, 7); });
    rec([&](LogRecord& l) { l.add("velo :"); log_add_array(l, p->rest.velo, 7); });
    rec([&](LogRecord& l) { l.add("acc  :"); log_add_array(l, p->rest.acc, 7); });
    rec([&](LogRecord& l) { l.add("jerk :"); log_add_array(l, p->rest.jerk, 7); });
    // Written for line plans as well; the sign of alpha gives the direction of a G-code arc.
    rec([&](LogRecord& l) { l.add("arc:  r = %g alpha = %g", p->arc.r, p->arc.alpha); });
    rec([&](LogRecord& l) { l.add("cent :"); log_add_array(l, p->arc.cent, 3); });
    rec([&](LogRecord& l) { l.add("u1   :"); log_add_array(l, p->arc.u1, 3); });
    rec([&](LogRecord& l) { l.add("u2   :"); log_add_array(l, p->arc.u2, 3); });
}

void write_buf_step(int remain, double length, const step_t* s)
{
    if (s == nullptr)
        return;
    LogRecord l1, l2;
    l1.add("remain:%d len:%g flag:%u", remain, length, s->flag);
    l2.add("angle:");
    log_add_array(l2, s->angle, 7);
    log_topic_write(LogTopic::step, l1.buf);
    log_topic_write(LogTopic::step, l2.buf);
}
