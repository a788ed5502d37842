#pragma once
// The brake of a start beyond the limits for the online joint generator
// (joint_otg.h): at most two segments at full jerk and at the acceleration
// limit that bring the joint's state inside the limits as soon as the limits
// allow, after which what is left is a problem inside the limits, solved with
// every profile form such a start has. Internal to the generator's sources.
#include "online/otg_dof.h"

namespace otg::detail {

struct Brake {
    int n;         // segments: 1 or 2
    double t[2];   // durations, s
    double j[2];   // jerks, rad/s^3
    double T;      // total duration, s
    Dof rest;      // the problem left after the brake: its start inside the limits
};

// The brake of q (whose start lies beyond the limits) into *b: a ramp of the
// acceleration toward the side that brings the velocity back, then a hold
// at the acceleration limit while the velocity is still beyond V. false
// when two such segments cannot reach a state inside the limits (the
// velocity would overshoot on the other side, as with A^2 > 4 J V); the
// profiles whose first phase brakes then decide alone.
[[nodiscard]] bool brake_into_limits(const Dof& q, Brake* b);

}  // namespace otg::detail
