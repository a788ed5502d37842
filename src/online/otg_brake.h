#pragma once
// The brake of a start beyond the limits for the online joint generator
// (joint_otg.h): the fastest way back into the limits, after which the state
// never leaves them, so that what is left is a problem inside the limits.
// Internal to the generator's sources.
//
// Inside the limits means |v| <= V, |a| <= A, and ramping the acceleration to
// zero at full jerk keeps the velocity within V: |v + a |a| / (2 J)| <= V.
// Outside that set a velocity excursion beyond V is already unavoidable, so
// the brake ends only on entering it. The brake drives the acceleration at
// full jerk toward reducing the excess (an acceleration beyond A back toward
// A, the velocity toward V), holds the acceleration at the limit when the
// velocity is still beyond V, and never decelerates so hard that releasing
// the deceleration at full jerk would carry the velocity beyond the other
// limit. It pushes no quantity that is within its limit beyond it, and it is
// the least time to reach a state inside the limits under those conditions.
#include "online/otg_dof.h"

namespace otg::detail {

constexpr int kMaxBrakeSegments = 3;

struct Brake {
    int n;                        // segments: 0 (the start is inside), 1, 2 or 3
    double t[kMaxBrakeSegments];  // durations, s
    double j[kMaxBrakeSegments];  // jerks, rad/s^3
    double T;                     // total duration, s
    Dof rest;                     // the problem left after the brake: its start inside the limits
};

// The brake of q into *b: no segments (and rest = q) when q's start is
// inside the limits already. At most three segments: a ramp of the
// acceleration, a hold at the acceleration limit, a ramp that eases the
// deceleration while the velocity comes down to V.
void brake_into_limits(const Dof& q, Brake* b);

}  // namespace otg::detail
