#pragma once
// What the step process hands to the plan sampler when a running plan has to
// be cut short by a stop: the limits of the stop and the state it starts from.
#include "records/step_t.h"

struct StopCondition {
    double dec;        // stopping deceleration limit (path units/s^2)
    double jerk;       // stopping jerk (path units/s^3)
    PlanPoint point;   // sample to stop from: its velocity, acceleration and position
};
