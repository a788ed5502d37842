#pragma once
// Plan-level S-curve entry and the per-cycle sampling of a plan.
#include "plan_velocity/plan_t.h"
#include "records/step_t.h"
#include "plan_velocity/stop_condition.h"

// Result codes of plan_scurve; the values are those the logs print and the
// failed plan's profile type keeps.
enum class PlanResult : int {
    kOk = 0,
    kProfileFailed = -1,     // a profile of the plan failed
    kRestPhaseFailed = -7,   // joint rest to rest: the phase to the cruise velocity failed
    kRestShortFailed = -8,   // joint rest to rest: the short profile failed
    kStopOverJerk = -17,     // the governing stop fits only beyond the jerk and acceleration limits
    kBadMoveType = -999,     // the plan's mvtype has no profile
};

// Computes the governing profile of `plan` from its boundary conditions by
// the plan's mvtype: fills plan->rest (cumulative), plan->time and plan->sum
// (control cycles at `frequency` Hz, truncated to an integer; -1 when the
// duration does not fit 32 bits). The conditions' end velocity and
// acceleration may be rewritten (see scurve_math.h). kStopOverJerk comes with
// the plan filled with the constant-deceleration stop (the caller decides
// whether to run it).
[[nodiscard]] PlanResult plan_scurve(plan_t* plan, curve_conditiont_t* cdt_t, curve_conditiont_t* cdt_r, double frequency);

// What the sampling carries from one call to the next. Each sampling thread
// owns one (the step process keeps one for its whole plan stream), so that
// samplers never share state and sampling is reentrant.
struct PlanSampler {
    int32_t carried_cnt;   // cycle count handed to a plan whose sample starts at 0 (its start_flag clear)
    double sample_period;  // time / sum of the plan sampled last, s
};

// One sample of a plan per control cycle: advances point->cnt and writes the
// path position, velocity and acceleration. With `replan` set the rest of
// the profile is first replaced by a stop from `stop`'s state.
enum class SampleResult : int {
    kSampled = 0,  // the point holds this cycle's sample
    kEnded = -1,   // the plan is finished, or cannot be sampled (its stop failed, the time lies past its profile)
};
[[nodiscard]] SampleResult plan_get_nextpoint(PlanSampler* sampler, plan_t* plan, PlanPoint* point, int replan, const StopCondition* stop);
