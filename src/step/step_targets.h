#pragma once
// Target frame of a path plan at a path position: the geometry of one step
// of the step process, apart from sampling and inverse kinematics.
#include "plan_velocity/plan_t.h"

// Line plans (kinds 1, 3): start orientation turned about the plan's axis by
// the rotation share of s, start position moved along the direction by the
// translation share (measured from the plan's start_len).
void line_target_frame(const plan_t& plan, double s, double frame[16]);

// Arc plans (kinds 4, 6): the point of the plan's arc at the share of s,
// orientation as for lines.
void arc_target_frame(const plan_t& plan, double s, double frame[16]);
