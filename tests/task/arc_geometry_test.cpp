// Blend arcs, three-point circles and G-code arcs.
#include "task/arc_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// Frame with identity rotation at (x, y, z).
void at(double T[16], double x, double y, double z) {
    const double t[16] = {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1};
    std::memcpy(T, t, sizeof t);
}

// Frame rotated about z by `yaw` at (x, y, z).
void at_yaw(double T[16], double x, double y, double z, double yaw) {
    const double c = std::cos(yaw), s = std::sin(yaw);
    const double t[16] = {c, -s, 0, x, s, c, 0, y, 0, 0, 1, z, 0, 0, 0, 1};
    std::memcpy(T, t, sizeof t);
}

void expect_vec(const double* v, double x, double y, double z, double tol = 1e-9) {
    EXPECT_NEAR(v[0], x, tol);
    EXPECT_NEAR(v[1], y, tol);
    EXPECT_NEAR(v[2], z, tol);
}

// Point of the arc at angle theta.
void arc_point(const ArcGeom& a, double theta, double p[3]) {
    for (int i = 0; i < 3; ++i)
        p[i] = a.cent[i] + a.r * (a.u1[i] * std::cos(theta) + a.u2[i] * std::sin(theta)) +
               (a.alpha != 0 ? theta / a.alpha : 0) * a.off[i];
}

task_t gcode(uint32_t dir, uint32_t turns, bool radius_form, double R, double ci = 0, double cj = 0) {
    task_t t{};
    t.arc_dir = dir;
    t.arc_turns = turns;
    t.arc_radius_form = radius_form ? 1 : 0;
    t.arc_radius = R;
    t.arc_centre[0] = ci;
    t.arc_centre[1] = cj;
    t.arc_centre[2] = INFINITY;  // the normal coordinate plays no part
    t.arc_plane = 0;
    return t;
}

}  // namespace

TEST(BlendArc, RightAngleCorner) {
    double s[16], c[16], n[16];
    at(s, 0, 0, 0);
    at(c, 100, 0, 0);
    at(n, 100, 100, 0);
    ArcGeom arc{};
    ASSERT_EQ(lineb_arc_cal(s, c, n, &arc, 10.0), BlendArcResult::kOk);
    EXPECT_NEAR(arc.r, 10.0, 1e-9);
    EXPECT_NEAR(arc.alpha, M_PI / 2, 1e-12);
    expect_vec(arc.cent, 90, 10, 0);
    EXPECT_NEAR(c[3], 90, 1e-9);  // corner replaced by the arc start
    EXPECT_NEAR(c[7], 0, 1e-9);
    EXPECT_NEAR(n[3], 100, 1e-9);  // next replaced by the arc end
    EXPECT_NEAR(n[7], 10, 1e-9);
    double p[3];
    arc_point(arc, 0, p);
    expect_vec(p, 90, 0, 0);
    arc_point(arc, arc.alpha, p);
    expect_vec(p, 100, 10, 0);
}

TEST(BlendArc, OrientationChangesAreCutInProportion) {
    // The tool turns 0.4 rad on the first line and 0.2 rad on the second; a
    // blend distance of a quarter of each line keeps three quarters of each.
    double s[16], c[16], n[16];
    at_yaw(s, 0, 0, 0, 0.0);
    at_yaw(c, 40, 0, 0, 0.4);
    at_yaw(n, 40, 40, 0, 0.6);
    ArcGeom arc{};
    ASSERT_EQ(lineb_arc_cal(s, c, n, &arc, 10.0), BlendArcResult::kOk);
    EXPECT_NEAR(std::atan2(c[4], c[0]), 0.3, 1e-9);        // start + 3/4 of 0.4
    EXPECT_NEAR(std::atan2(n[4], n[0]), 0.6 - 0.15, 1e-9);  // next - 3/4 of 0.2
}

TEST(BlendArc, Refusals) {
    struct Case {
        double nx, ny;    // next position (corner at (100, 0, 0))
        double d;
        double yaw_next;  // orientation of the next target
        BlendArcResult want;
    } cases[] = {
        {200, 0, 10, 0.0, BlendArcResult::kCollinear},   // straight on, no turn
        {200, 0, 10, 0.5, BlendArcResult::kCollinear},   // straight on, the first line keeps its orientation
        {0, 0, 10, 0.0, BlendArcResult::kNoFit},         // reversal
        {100, 100, 100, 0.0, BlendArcResult::kNoFit},    // blend distance equal to a line
        {100, 30, 40, 0.0, BlendArcResult::kNoFit},      // longer than the second line
    };
    for (const Case& k : cases) {
        double s[16], c[16], n[16];
        at(s, 0, 0, 0);
        at(c, 100, 0, 0);
        at_yaw(n, k.nx, k.ny, 0, k.yaw_next);
        ArcGeom arc{};
        EXPECT_EQ(lineb_arc_cal(s, c, n, &arc, k.d), k.want) << k.nx << " " << k.ny << " " << k.d;
    }
    // Collinear lines that both turn the tool need no arc.
    double s[16], c[16], n[16];
    at_yaw(s, 0, 0, 0, 0.0);
    at_yaw(c, 100, 0, 0, 0.3);
    at_yaw(n, 200, 0, 0, 0.6);
    ArcGeom arc{};
    EXPECT_EQ(lineb_arc_cal(s, c, n, &arc, 10), BlendArcResult::kNotNeeded);
    // Straight on along (1, 1, 1): the unit directions' dot product rounds to
    // 1 + 2e-16, which must read as collinear, not as a NaN arc.
    at(s, 0, 0, 0);
    at(c, 100, 100, 100);
    at(n, 200, 200, 200);
    EXPECT_EQ(lineb_arc_cal(s, c, n, &arc, 10), BlendArcResult::kCollinear);
}

TEST(Circle3d, ThroughThreePointsFromStartTowardsMid) {
    // Cross product (0, 0, -1): all components <= 0, still a proper circle.
    double p0[16], p1[16], p2[16];
    at(p0, 0, 0, 0);
    at(p1, 0, 10, 0);
    at(p2, 10, 0, 0);
    ArcGeom arc{};
    ASSERT_EQ(circle_arc_cal_3d(p0, p1, p2, &arc), CircleResult::kOk);
    expect_vec(arc.cent, 5, 5, 0);
    EXPECT_NEAR(arc.r, std::sqrt(50.0), 1e-9);
    EXPECT_NEAR(arc.alpha, 2 * M_PI, 1e-12);
    double p[3];
    arc_point(arc, 0, p);
    expect_vec(p, 0, 0, 0);
    arc_point(arc, M_PI / 2, p);  // a quarter turn from the start reaches the mid point
    expect_vec(p, 0, 10, 0);
    arc_point(arc, M_PI, p);  // half way round: opposite the start
    expect_vec(p, 10, 10, 0);
}

TEST(Circle3d, DegenerateInputs) {
    double p0[16], p1[16], p2[16];
    ArcGeom arc{};
    at(p0, 1, 2, 3);
    at(p1, 1, 2, 3);
    at(p2, 5, 0, 0);
    EXPECT_EQ(circle_arc_cal_3d(p0, p1, p2, &arc), CircleResult::kPointsCoincide);
    at(p1, 2, 3, 4);
    at(p2, 4, 5, 6);
    EXPECT_EQ(circle_arc_cal_3d(p0, p1, p2, &arc), CircleResult::kCollinear);
}

TEST(GcodeArc, RadiusFormHalfCircleAndTurns) {
    double s[16], e[16];
    at(s, 0, 0, 5);
    at(e, 20, 0, 5);
    ArcGeom arc{};
    ASSERT_EQ(circle_arc_cal_2d(s, e, gcode(1, 1, true, 10), &arc), GcodeArcResult::kOk);
    expect_vec(arc.cent, 10, 0, 5);
    EXPECT_NEAR(arc.alpha, M_PI, 1e-12);
    ASSERT_EQ(circle_arc_cal_2d(s, e, gcode(1, 2, true, 10), &arc), GcodeArcResult::kOk);
    EXPECT_NEAR(arc.alpha, 3 * M_PI, 1e-12);
    ASSERT_EQ(circle_arc_cal_2d(s, e, gcode(0, 1, true, 10), &arc), GcodeArcResult::kOk);
    EXPECT_NEAR(arc.alpha, -M_PI, 1e-12);
    double p[3];
    arc_point(arc, arc.alpha, p);
    expect_vec(p, 20, 0, 5);
}

TEST(GcodeArc, PositiveRadiusShortArcNegativeLongArc) {
    double s[16], e[16];
    at(s, 0, 0, 0);
    at(e, 10, 10, 0);
    ArcGeom arc{};
    ASSERT_EQ(circle_arc_cal_2d(s, e, gcode(1, 1, true, 10), &arc), GcodeArcResult::kOk);
    EXPECT_NEAR(std::fabs(arc.alpha), M_PI / 2, 1e-9);
    double p[3];
    arc_point(arc, arc.alpha, p);
    expect_vec(p, 10, 10, 0);
    ASSERT_EQ(circle_arc_cal_2d(s, e, gcode(1, 1, true, -10), &arc), GcodeArcResult::kOk);
    EXPECT_NEAR(std::fabs(arc.alpha), 3 * M_PI / 2, 1e-9);
    arc_point(arc, arc.alpha, p);
    expect_vec(p, 10, 10, 0);
}

TEST(GcodeArc, CentreFormHelixAndFullCircle) {
    double s[16], e[16];
    at(s, 10, 0, 0);
    at(e, 0, 10, 4);
    ArcGeom arc{};
    ASSERT_EQ(circle_arc_cal_2d(s, e, gcode(1, 1, false, 0, 0, 0), &arc), GcodeArcResult::kOk);
    EXPECT_NEAR(arc.alpha, M_PI / 2, 1e-12);
    expect_vec(arc.off, 0, 0, 4);
    double p[3];
    arc_point(arc, arc.alpha, p);
    expect_vec(p, 0, 10, 4);
    // Start equal to end: one full turn in the commanded direction.
    ASSERT_EQ(circle_arc_cal_2d(s, s, gcode(0, 1, false, 0, 0, 0), &arc), GcodeArcResult::kOk);
    EXPECT_NEAR(arc.alpha, -2 * M_PI, 1e-12);
}

TEST(GcodeArc, OtherPlanes) {
    // zx plane (normal y): from z = 0, x = 10 to z = 10, x = 0 about the origin.
    double s[16], e[16];
    at(s, 10, 3, 0);
    at(e, 0, 3, 10);
    task_t t = gcode(1, 1, false, 0);
    t.arc_plane = 1;
    t.arc_centre[0] = 0;  // i: x
    t.arc_centre[2] = 0;  // k: z
    ArcGeom arc{};
    ASSERT_EQ(circle_arc_cal_2d(s, e, t, &arc), GcodeArcResult::kOk);
    expect_vec(arc.cent, 0, 3, 0);
    double p[3];
    arc_point(arc, arc.alpha, p);
    expect_vec(p, 0, 3, 10);
}

TEST(GcodeArc, Failures) {
    double s[16], e[16];
    at(s, 0, 0, 0);
    ArcGeom arc{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(circle_arc_cal_2d(s, s, gcode(1, 1, true, 10), &arc), GcodeArcResult::kNoCentre);  // same points, radius form
    at(e, 30, 0, 0);
    EXPECT_EQ(circle_arc_cal_2d(s, e, gcode(1, 1, true, 10), &arc), GcodeArcResult::kNoCentre);  // radius too small
    at(e, 0, 30, 0);
    EXPECT_EQ(circle_arc_cal_2d(s, e, gcode(1, 1, true, 10), &arc), GcodeArcResult::kNoCentre);  // same first coordinate
    at(e, 5, 0, 0);
    EXPECT_EQ(circle_arc_cal_2d(s, e, gcode(1, 1, false, 0, 1, 0), &arc), GcodeArcResult::kNoCentre);  // inconsistent radii
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Same Start and End point for Radius type!"), std::string::npos);
    EXPECT_NE(err.find("same first coord"), std::string::npos);
    // Same first coordinate a diameter apart: half a turn.
    at(e, 0, 20, 0);
    ASSERT_EQ(circle_arc_cal_2d(s, e, gcode(1, 1, true, 10), &arc), GcodeArcResult::kOk);
    expect_vec(arc.cent, 0, 10, 0);
    EXPECT_NEAR(arc.alpha, M_PI, 1e-12);
}
