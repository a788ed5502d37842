#pragma once
// Time-optimal profiles without a cruise for one joint of the online joint
// generator, in closed form.
//
// Without a cruise at the velocity limit, a fastest profile is three ramps of
// the acceleration, at jerk +j, -j, +j (j = +/-J): a0 -> a1 -> a2 -> af, with
// a hold at a peak that reaches the acceleration limit. Per sign of j there
// are four kinds: no hold, a hold at the first peak (a1 = sign(j) A), at the
// second (a2 = -sign(j) A), at both. The acceleration and velocity equations
// fix every duration but one; the position equation then is a polynomial in
// the remaining one (of degree 4, with the middle ramp's duration as the
// unknown; of degree 2 in the first hold for the kind with both holds), whose
// real roots in the possible range are the candidates. Each candidate is
// integrated and kept only when its durations are not negative, it stays
// within A and V and ends in the target state.
#include "online/otg_dof.h"

namespace otg::detail {

// Fastest checked profile of q without a cruise (q's start inside the
// limits); false when there is none. Five segments (ramp, hold, ramp, hold,
// ramp), the last two of the seven empty.
[[nodiscard]] bool fastest_without_cruise(const Dof& q, Segments* best);

// A profile of exactly duration T of three ramps with a hold at one peak at
// any level within the limits, for a synchronised joint that the first form
// cannot stretch to T; false when none is found.
[[nodiscard]] bool three_ramps_of_duration(const Dof& q, double T, Segments* out);

// A profile of exactly duration T of four ramps without holds, the
// acceleration turning three times short of zero, for a synchronised joint
// that neither form above can stretch to T; false when none is found.
[[nodiscard]] bool four_ramps_of_duration(const Dof& q, double T, Segments* out);

// A profile of exactly duration T of three ramps with holds at both inner
// levels, one of them at the limit or without a hold, the ramps' jerks as
// the levels ask; false when none is found.
[[nodiscard]] bool held_levels_of_duration(const Dof& q, double T, Segments* out);

// Integrates the n segments from q's start: true when no duration is
// negative beyond rounding (such rounding is set to zero in t), the velocity
// and acceleration stay within the limits and the end is q's target. *T
// receives the total duration.
[[nodiscard]] bool segments_reach_target(const Dof& q, double* t, const double* j, int n, double* T);

}  // namespace otg::detail
