#pragma once
// Arc constructions of the planner: the blend arc that cuts the corner between
// two lines, the circle through three poses and the G-code arc in a coordinate
// plane. Pure functions over 4x4 frames (mm, rad); all fill an ArcGeom, on
// which the point at angle theta is
//   cent + r (u1 cos theta + u2 sin theta) + (theta / alpha) off.
#include "plan_velocity/plan_t.h"
#include "records/task_t.h"

// Results of lineb_arc_cal.
constexpr int kBlendArcOk = 0;           // arc computed
constexpr int kBlendArcNotNeeded = 1;    // collinear lines that both turn the tool: no arc
constexpr int kBlendArcCollinear = -11;  // collinear with a line that keeps its orientation
constexpr int kBlendArcNoFit = -12;      // no arc fits (reversal, blend distance too long)

// Blend arc at `corner` between the line start -> corner and the line
// corner -> next, starting and ending `d` mm from the corner. On 0 `corner`
// becomes the arc's start frame and `next` its end frame (orientation
// changes cut in proportion), and `arc` is filled.
int lineb_arc_cal(const double start[16], double corner[16], double next[16], ArcGeom* arc, double d);

// Circle through the positions of start, mid and end, running from start
// towards mid (alpha = 2 pi). 0; -1 two points coincide; -2 / -3 the points
// are collinear.
int circle_arc_cal_3d(const double start[16], const double mid[16], const double end[16], ArcGeom* arc);

// G-code arc from the position of `start` to that of `target` in the plane
// and direction of the task's arc fields (arc_dir, arc_turns,
// arc_radius_form, arc_radius, arc_centre, arc_plane). 0 or -1 (message on
// standard error).
int circle_arc_cal_2d(const double start[16], const double target[16], const task_t& params, ArcGeom* arc);
