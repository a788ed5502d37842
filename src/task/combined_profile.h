#pragma once
// The combined S-curve over a blended line, its blend arc and the following
// line: one profile over the whole length, cut into one piece per plan, so
// that the path speed runs through the corner without the dips of three
// separate profiles.
#include "task/plan_build.h"

// Builds b.combined for a line of length l1, an arc of length larc (0 when
// there is none) and a next line of length l2, starting at the last target's
// path velocity v0 and acceleration a0, cruising at the task's velo and acc
// with the configured linear jerk, ending at rest. True with b.combined
// active; false when the combined profile is abandoned (b.combined.active =
// 0: the pieces are planned one by one).
bool build_combined_profile(PlanBuilder& b, double l1, double larc, double l2, double v0, double a0, double velo,
                           double acc);
