// Plan-level S-curve entry and per-cycle sampling. See plan.h.
#include "plan_velocity/plan.h"

#include <cmath>
#include <cstdio>

#include "debug/log_write_buf.h"
#include "plan_velocity/scurve_math.h"

namespace {

enum class ProfileWay { kRestToRest, kToStop, kToCruise };

bool is_zero_velo(double v) { return std::fabs(v) < kScurveVeloTol; }

ScurveResult run_profile(ProfileWay way, curve_conditiont_t* cdt, ScurveProfile* p) {
    switch (way) {
        case ProfileWay::kRestToRest:
            return scurve_rest_to_rest(p, cdt->len, cdt->velo[1], cdt->jerk, cdt->acc[1]);
        case ProfileWay::kToStop:
            return Scurve::cal_endzero(cdt, p);
        case ProfileWay::kToCruise:
            return scurve_to_cruise(cdt, p);
    }
    return ScurveResult::kPhaseFailed;
}

double total_time(const ScurveProfile& p) {
    double t = 0.0;
    for (double d : p.time) t += d;
    return t;
}

// Replaces the rest of the profile after segment i (which now ends at t) by
// a stop from the stop record's state. False when the stop phase fails.
bool replan_stop(plan_t* plan, int i, double t, const StopCondition& stop) {
    ScurveProfile& r = plan->rest;
    double times[3];
    double velos[4];
    double dists[3];
    double accs[3];
    double jerks[3];
    if (scurve_phase(times, velos, dists, accs, jerks, 0, stop.point.velocity, 0.0,
                     stop.point.acceleration, stop.jerk, stop.dec) != ScurveResult::kOk) {
        return false;
    }
    // Segments from i up to 3 end here; a stop inside the deceleration
    // (i > 3) re-uses segment 3 as the empty junction.
    for (int k = i > 3 ? 3 : i; k <= 3; ++k) {
        r.time[k] = t;
        r.s[k] = stop.point.s;
    }
    for (int k = 0; k < 3; ++k) {
        r.time[4 + k] = r.time[3 + k] + times[k];
        r.s[4 + k] = r.s[3 + k] + dists[k];
        r.velo[4 + k] = velos[k];
        r.acc[4 + k] = accs[k];
        r.jerk[4 + k] = jerks[k];
    }
    return true;
}

// Time of sample cnt, in floating point (an integer ratio cnt / sum would
// be 0 until the last cycle). After a stop re-plan the rounded cycle count
// puts the last sample up to half a period before or beyond the profile's
// end; the last sample is the profile's end state either way, so that a stop
// ends at rest instead of leaving a residual speed and acceleration behind.
double sample_time(const plan_t& plan, int32_t cnt) {
    if (cnt >= plan.sum) return plan.rest.time[6];
    const double t = static_cast<double>(cnt) / static_cast<double>(plan.sum) * plan.time;
    return t > plan.rest.time[6] ? plan.rest.time[6] : t;
}

}  // namespace

PlanResult plan_scurve(plan_t* plan, curve_conditiont_t* cdt_t, curve_conditiont_t* cdt_r, double frequency) {
    const int mv = plan->mvtype;
    const bool vs_zero = is_zero_velo(cdt_t->velo[0]);
    const bool ve_zero = is_zero_velo(cdt_t->velo[2]);
    ProfileWay way;
    bool cartesian = true;
    switch (mv) {
        case MOVE_LINE:
        case MOVE_CIRCLE:
            way = vs_zero && ve_zero ? ProfileWay::kRestToRest
                  : ve_zero          ? ProfileWay::kToStop
                                     : ProfileWay::kToCruise;
            break;
        case MOVE_LINE_BLEND:
        case MOVE_ARC_BLEND:
            way = ProfileWay::kToCruise;
            break;
        case MOVE_JOINT:
        case MOVE_JOINT_HOME:
            way = vs_zero ? ProfileWay::kRestToRest : ProfileWay::kToStop;
            cartesian = false;
            break;
        default:
            plan->rest.type = static_cast<int>(PlanResult::kBadMoveType);
            return PlanResult::kBadMoveType;
    }

    ScurveProfile prof_t{};
    ScurveProfile prof_r{};
    // A zero length leaves its profile empty (total time 0): a joint move to
    // the current joints becomes a plan of zero cycles, not a failure.
    // A stop that only fits as one constant deceleration (ScurveResult::kStopOverJerk)
    // breaks the jerk and acceleration limits. When it governs, the plan is
    // still filled but reported with its own code: the caller decides whether
    // something else replaces it or it fails.
    bool over_t = false;
    bool over_r = false;
    const bool has_t = cdt_t->len > kScurvePosTol;
    if (has_t) {
        const ScurveResult ret = run_profile(way, cdt_t, &prof_t);
        over_t = ret == ScurveResult::kStopOverJerk;
        if (ret != ScurveResult::kOk && !over_t) {
            // A joint rest-to-rest failure keeps its own code; any other is the plan's.
            const bool joint_rest = !cartesian && way == ProfileWay::kRestToRest;
            PlanResult code = PlanResult::kProfileFailed;
            if (joint_rest && ret == ScurveResult::kRestPhaseFailed)
                code = PlanResult::kRestPhaseFailed;
            else if (joint_rest && ret == ScurveResult::kRestShortFailed)
                code = PlanResult::kRestShortFailed;
            plan->rest.type = static_cast<int>(code);
            return code;
        }
    }
    bool over = over_t;
    if (cartesian) {
        const bool has_r = cdt_r->len > kScurvePosTol;
        if (has_r) {
            const ScurveResult ret = run_profile(way, cdt_r, &prof_r);
            over_r = ret == ScurveResult::kStopOverJerk;
            if (ret != ScurveResult::kOk && !over_r) {
                plan->rest.type = static_cast<int>(PlanResult::kProfileFailed);
                return PlanResult::kProfileFailed;
            }
        }
        if (!has_t && !has_r) {
            plan->rest = ScurveProfile{};
        } else if (total_time(prof_t) > total_time(prof_r)) {
            plan->rest = prof_t;
            plan->rest.type = 14;
        } else {  // equal totals keep the rotation
            plan->rest = prof_r;
            plan->rest.type = 15;
            over = over_r;
        }
    } else {
        plan->rest = prof_t;
        plan->rest.type = 0;
    }

    ScurveProfile& r = plan->rest;
    for (int i = 1; i < 7; ++i) {
        r.s[i] += r.s[i - 1];
        r.time[i] += r.time[i - 1];
    }
    plan->time = r.time[6];
    const double f = std::trunc(frequency);
    const double cycles = plan->time * f;
    plan->sum = cycles > 2147483646.0 ? -1 : static_cast<int32_t>(cycles + 0.5);
    return over ? PlanResult::kStopOverJerk : PlanResult::kOk;
}

SampleResult plan_get_nextpoint(PlanSampler* sampler, plan_t* plan, PlanPoint* point, int replan, const StopCondition* stop) {
    if (plan->start_flag) {
        sampler->carried_cnt = 0;
        plan->start_flag = 0;
    }
    if (point->cnt == 0) point->cnt = sampler->carried_cnt;
    point->cnt += 1;
    if (point->cnt > plan->sum) return SampleResult::kEnded;

    // Sample times in floating point: cnt / sum must not be an integer division.
    double t = sample_time(*plan, point->cnt);
    sampler->sample_period = plan->time / static_cast<double>(plan->sum);
    int i = scurve_find_segment(plan->rest, t);
    if (i < 0) {
        stdout_printf("src/plan_velocity/plan  Error: plan_get_nextpoint->pl->curr_cnt over tatalNum\n");
        return SampleResult::kEnded;
    }

    if (replan && stop) {
        if (!replan_stop(plan, i, t, *stop)) return SampleResult::kEnded;
        plan->time = plan->rest.time[6];
        plan->sum = static_cast<int32_t>(plan->time / sampler->sample_period + 0.5);
        plan->time = plan->sum * sampler->sample_period;
        if (plan->sum < point->cnt) return SampleResult::kEnded;
        t = sample_time(*plan, point->cnt);
        if (t <= plan->rest.time[3] + kScurveTimeTol) {
            // The sample at the cut is the state the stop starts from. Segment 3
            // is only a junction: after a cut inside the deceleration it spans
            // the time up to the cut with the cruise's values, not that state.
            sampler->carried_cnt = point->cnt;
            point->s = stop->point.s;
            point->velocity = stop->point.velocity;
            point->acceleration = stop->point.acceleration;
            return SampleResult::kSampled;
        }
        i = scurve_find_segment(plan->rest, t);
        if (i < 0) {
            stdout_printf("src/plan_velocity/plan  Error: plan_get_nextpoint->pl->curr_cnt over tatalNum\n");
            return SampleResult::kEnded;
        }
    }

    double s = 0.0;
    double v = 0.0;
    double a = 0.0;
    scurve_eval(plan->rest, i, t, &s, &v, &a);
    point->s = s;
    if (s < plan->len + plan->start_len - kScurvePosTol || point->cnt == plan->sum || plan->rest.type != 14) {
        sampler->carried_cnt = point->cnt;
        point->velocity = v;
        point->acceleration = a;
        return SampleResult::kSampled;
    }
    // A translation-governed plan that reaches its length before its last
    // cycle ends early.
    return SampleResult::kEnded;
}
