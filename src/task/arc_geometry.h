#pragma once
// Arc constructions of the planner: the blend arc that cuts the corner between
// two lines, the circle through three poses and the G-code arc in a coordinate
// plane. Pure functions over 4x4 frames (mm, rad); all fill an ArcGeom, on
// which the point at angle theta is
//   cent + r (u1 cos theta + u2 sin theta) + (theta / alpha) off.
#include "plan_velocity/plan_t.h"
#include "records/task_t.h"

// Results of the constructions, one set per construction; the values are
// those the task log prints.
enum class BlendArcResult : int {
    kOk = 0,           // arc computed
    kNotNeeded = 1,    // collinear lines that both turn the tool: no arc
    kCollinear = -11,  // collinear with a line that keeps its orientation
    kNoFit = -12,      // no arc fits (reversal, blend distance too long)
};
enum class CircleResult : int {
    kOk = 0,
    kPointsCoincide = -1,  // two of the three points coincide
    kCollinear = -2,       // the three points lie on one line
    kCollinearSum = -3,    // the same, found by the sum of the cross product's components
};
enum class GcodeArcResult : int {
    kOk = 0,
    kNoCentre = -1,  // no centre fits the end points and the radius or centre given
};

// Tolerances of the constructions, per quantity.
constexpr double kArcLengthTolMm = 1e-6;     // a length or coordinate difference below this is none
constexpr double kArcAreaTolMm2 = 1e-6;      // a squared distance or discriminant below this is none
constexpr double kArcAngleTolRad = 1e-6;     // an angle below this (or this close to pi) is none
constexpr double kArcRatioTol = 1e-6;        // a sine or tangent below this is none
constexpr double kBlendArcMinLengthMm = 1e-5;  // a blend arc no longer than this does not fit
constexpr double kBlendEndMarginMm = 1e-8;     // a blend distance this close to a line's length takes all of it

// Blend arc at `corner` between the line start -> corner and the line
// corner -> next, starting and ending `d` mm from the corner. On 0 `corner`
// becomes the arc's start frame and `next` its end frame (orientation
// changes cut in proportion), and `arc` is filled.
[[nodiscard]] BlendArcResult lineb_arc_cal(const double start[16], double corner[16], double next[16], ArcGeom* arc, double d);

// Circle through the positions of start, mid and end, running from start
// towards mid (alpha = 2 pi).
[[nodiscard]] CircleResult circle_arc_cal_3d(const double start[16], const double mid[16], const double end[16], ArcGeom* arc);

// G-code arc from the position of `start` to that of `target` in the plane
// and direction of the task's arc fields (arc_dir, arc_turns,
// arc_radius_form, arc_radius, arc_centre, arc_plane); a refusal leaves a
// message on standard error.
[[nodiscard]] GcodeArcResult circle_arc_cal_2d(const double start[16], const double target[16], const task_t& params, ArcGeom* arc);
