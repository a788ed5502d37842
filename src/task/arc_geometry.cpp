// Blend arcs, three-point circles and G-code arcs. See arc_geometry.h.
#include "task/arc_geometry.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"
#include "maths/linear_solvers.h"
#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"
#include "task/frame_parts.h"

namespace {

// Rotation part of `rot` applied in front of the rotation of `frame`; the
// translation of `frame` is kept.
void rotate_frame(const double rot[16], const double frame[16], double out[16]) {
    double p[3];
    frame_position(frame, p);
    double f[16];
    // The translation is taken out before the product and put back after it; left in, it would be
    // swung about the base origin along with the axes.
    std::memcpy(f, frame, sizeof f);
    const double zero[3] = {0.0, 0.0, 0.0};
    set_frame_position(f, zero);
    mat4_mul(rot, f, out);
    set_frame_position(out, p);
}

}  // namespace

// corner, next and arc are written only after the last check, so a refusal leaves all three as
// they were.
BlendArcResult lineb_arc_cal(const double start[16], double corner[16], double next[16], ArcGeom* arc, double d) {
    double ps[3], pc[3], pn[3], w1[3], w2[3];
    frame_position(start, ps);
    frame_position(corner, pc);
    frame_position(next, pn);
    for (int i = 0; i < 3; ++i) {
        w1[i] = pc[i] - ps[i];
        w2[i] = pn[i] - pc[i];
    }
    const double L1 = vec_norm(3, w1);
    const double L2 = vec_norm(3, w2);
    vec_normalize(3, w1);
    vec_normalize(3, w2);

    double m[16], theta1, theta2, a1[3], a2[3];
    relative_rotation(corner, start, m);
    rot_to_axis_angle(m, &theta1, a1);
    relative_rotation(next, corner, m);
    rot_to_axis_angle(m, &theta2, a2);

    double phi = 0.0;
    // A line of almost no length has no usable direction; phi then stays 0 and the corner is
    // treated as collinear.
    if (L1 >= kArcLengthTolMm && L2 >= kArcLengthTolMm) {
        // Rounding can push the dot product of two unit vectors past +-1;
        // acos would then give NaN for nearly straight lines.
        double c = vec_dot(3, w1, w2);
        c = c > 1.0 ? 1.0 : (c < -1.0 ? -1.0 : c);
        phi = std::acos(c);
    }
    if (std::fabs(phi) < kArcAngleTolRad) {
        if (std::fabs(theta1) < kArcAngleTolRad || std::fabs(theta2) < kArcAngleTolRad)
            return BlendArcResult::kCollinear;
        return BlendArcResult::kNotNeeded;
    }

    // phi is the change of direction, and the tangent length of an arc of radius R is R tan(phi /
    // 2). A 90 degree corner with d = 10 gives R = 10. A reversal gives R = 0, which the length
    // check below refuses.
    const double tan_half = std::tan(phi / 2.0);
    const double R =
        (std::fabs(phi - M_PI) < kArcAngleTolRad || std::fabs(tan_half) < kArcRatioTol) ? 0.0 : d / tan_half;
    const double shorter = L1 < L2 ? L1 : L2;
    // A blend distance equal to a line's length would leave a line of zero
    // length before or after the arc: refused like a longer one.
    if (R * phi <= kBlendArcMinLengthMm || d >= shorter - kBlendEndMarginMm) return BlendArcResult::kNoFit;

    // Each line keeps the share of its turn that matches its remaining length, and the arc takes
    // the rest. With L1 = 100, L2 = 50 and d = 20 the first line does 80 % of theta1 and the last
    // 60 % of theta2, so arc_end is next turned back by that 60 %.
    theta1 *= 1.0 - d / L1;
    theta2 *= 1.0 - d / L2;
    double A[3], B[3];
    for (int i = 0; i < 3; ++i) {
        A[i] = pc[i] - d * w1[i];
        B[i] = pc[i] + d * w2[i];
    }
    double rot[16], arc_start[16], arc_end[16];
    axis_angle_to_frame(a1, rot, theta1);
    rotate_frame(rot, start, arc_start);
    set_frame_position(arc_start, A);
    axis_angle_to_frame(a2, rot, -theta2);  // Rot(a2, theta2)^-1
    rotate_frame(rot, next, arc_end);
    set_frame_position(arc_end, B);

    double n[3];
    vec_cross(w1, w2, n);
    vec_normalize(3, n);
    // Centre: in the plane of both lines, on the normals to each line through A and B.
    const double M[9] = {w1[0], w1[1], w1[2], w2[0], w2[1], w2[2], n[0], n[1], n[2]};
    // Three planes meet in the centre: through A across w1, through B across w2, and the plane of
    // the lines. With the corner at the origin, w1 = x, w2 = y and d = 10, A is (-10, 0, 0), B is
    // (0, 10, 0) and the centre (-10, 10, 0).
    const double rhs[3] = {vec_dot(3, w1, A), vec_dot(3, w2, B), vec_dot(3, n, pc)};
    double Mi[9], c[3];
    if (mat_inverse(3, M, Mi) != SolveResult::kOk) return BlendArcResult::kNoFit;
    mat3_mul_vec(Mi, rhs, c);

    std::memcpy(arc->cent, c, sizeof c);
    for (int i = 0; i < 3; ++i) arc->u1[i] = A[i] - c[i];
    vec_normalize(3, arc->u1);
    // With u1 pointing from the centre to A, this makes u2 the direction of w1, so the arc leaves
    // the first line tangentially and reaches B at angle phi.
    vec_cross(n, arc->u1, arc->u2);
    vec_normalize(3, arc->u2);
    arc->r = R;
    arc->alpha = phi;
    arc->off[0] = arc->off[1] = arc->off[2] = 0.0;
    std::memcpy(corner, arc_start, 16 * sizeof(double));
    std::memcpy(next, arc_end, 16 * sizeof(double));
    return BlendArcResult::kOk;
}

CircleResult circle_arc_cal_3d(const double start[16], const double mid[16], const double end[16], ArcGeom* arc) {
    double p0[3], p1[3], p2[3], q1[3], q2[3];
    frame_position(start, p0);
    frame_position(mid, p1);
    frame_position(end, p2);
    for (int i = 0; i < 3; ++i) {
        q1[i] = p1[i] - p0[i];
        q2[i] = p2[i] - p0[i];
    }
    const double n1 = vec_norm(3, q1);
    const double n2 = vec_norm(3, q2);
    // Only distances from the start are tested here; a mid point equal to the end gives parallel
    // directions and comes out as kCollinear.
    if (n1 < kArcLengthTolMm || n2 < kArcLengthTolMm) return CircleResult::kPointsCoincide;
    double e1[3], e2n[3], cr[3];
    for (int i = 0; i < 3; ++i) {
        e1[i] = q1[i] / n1;
        e2n[i] = q2[i] / n2;
    }
    vec_cross(e1, e2n, cr);
    // Collinearity is the length of the cross product: its components may
    // well be negative for a proper circle.
    if (vec_norm(3, cr) < kArcRatioTol) return CircleResult::kCollinear;
    if (std::fabs(cr[0]) + std::fabs(cr[1]) + std::fabs(cr[2]) < kArcRatioTol) return CircleResult::kCollinearSum;

    double e2[3], t[3];
    vec_cross(q2, q1, t);
    vec_normalize(3, t);
    vec_cross(t, e1, e2);
    // In axes e1, e2 from the start, the centre is (h, y): h halves the chord to mid, y makes the
    // end equally far. For (0,0), (2,0), (0,2): h = 1, e2 = (0,-1), f = 0, g = -2, y = -1, so the
    // centre is (1,1). g is not 0 because collinear points were refused.
    const double h = n1 / 2.0;
    const double f = vec_dot(3, q2, e1);
    const double g = vec_dot(3, q2, e2);
    const double y = ((f - h) * (f - h) + g * g - h * h) / (2.0 * g);
    double c[3];
    for (int i = 0; i < 3; ++i) c[i] = p0[i] + h * e1[i] + y * e2[i];

    double n[3], d0[3];
    // This order of the factors fixes the running sense start, mid, end; swapping them would run
    // the circle backwards.
    vec_cross(q1, q2, n);
    vec_normalize(3, n);
    for (int i = 0; i < 3; ++i) d0[i] = p0[i] - c[i];
    arc->r = vec_norm(3, d0);
    std::memcpy(arc->cent, c, sizeof c);
    std::memcpy(arc->u1, d0, sizeof d0);
    vec_normalize(3, arc->u1);
    vec_cross(n, arc->u1, arc->u2);
    arc->alpha = 2.0 * M_PI;
    arc->off[0] = arc->off[1] = arc->off[2] = 0.0;
    return CircleResult::kOk;
}

namespace {

// Start and end angle of the arc about (ca, cb), end adjusted to the
// commanded direction (0 clockwise, 1 counter-clockwise).
void arc_angles(double sa, double sb, double ea, double eb, double ca, double cb, double r,
                uint32_t dir, double* start, double* end) {
    *start = std::atan2((sb - cb) / r, (sa - ca) / r);
    *end = std::atan2((eb - cb) / r, (ea - ca) / r);
    // atan2 jumps at +-180 degrees. Clockwise from -170 to 170 the end becomes -190, a sweep of
    // -20 and not +340. Equal angles stay a zero sweep.
    if (dir == 0 && *end > *start) *end -= 2.0 * M_PI;
    if (dir == 1 && *end < *start) *end += 2.0 * M_PI;
}

}  // namespace

GcodeArcResult circle_arc_cal_2d(const double start[16], const double target[16], const task_t& params, ArcGeom* arc) {
    // In-plane coordinates (a, b) and the normal n by plane.
    static const int kAxes[3][3] = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}};
    // The axes are in cyclic order, so a x b = n and positive angles run counter-clockwise about
    // +n in each plane. An unknown plane number counts as 0.
    const uint32_t plane = params.arc_plane <= 2 ? params.arc_plane : 0;
    const int ia = kAxes[plane][0], ib = kAxes[plane][1], in = kAxes[plane][2];
    double S[3], E[3];
    frame_position(start, S);
    frame_position(target, E);
    const double sa = S[ia], sb = S[ib], ea = E[ia], eb = E[ib];
    const double dir_sign = params.arc_dir != 0 ? 1.0 : -1.0;
    // Compared in the plane only: points that differ just along the normal are the same point
    // here.
    const bool same_point = (ea - sa) * (ea - sa) + (eb - sb) * (eb - sb) < kArcAreaTolMm2;

    double ca = 0.0, cb = 0.0, r = 0.0, sweep = 0.0;
    if (params.arc_radius_form) {
        if (same_point) {
            stderr_printf("[ERROR: ] Can not solve for the circle center! Same Start and End point for Radius type!\n");
            return GcodeArcResult::kNoCentre;
        }
        const double R = params.arc_radius;
        r = std::fabs(R);
        const double c0 = 2.0 * (ea - sa);
        // c0 is the divisor below, so points with equal a coordinate are handled apart, with the
        // centre midway and a half turn.
        if (std::fabs(c0) < kArcLengthTolMm) {
            if (std::fabs(std::fabs(eb - sb) / 2.0 - r) > kArcLengthTolMm) {
                stderr_printf("[ERROR: ] same first coord: Can not solve for the circle center!\n");
                return GcodeArcResult::kNoCentre;
            }
            ca = sa;
            cb = (sb + eb) / 2.0;
            sweep = dir_sign * M_PI;
        } else {
            // Equal distance to both points puts the centre on the line ca = m cb + k; inserted
            // into the circle about the start, this gives A cb^2 + B cb + C = 0. For (0,0), (10,0)
            // and R = 13: m = 0, k = 5, C = -144, D = 576, so the centres are (5,12) and (5,-12).
            // Counter-clockwise they sweep about 45 and 315 degrees; R = -13 picks the second.
            const double m = -2.0 * (eb - sb) / c0;
            const double k = -(sa * sa - ea * ea + sb * sb - eb * eb) / c0;
            const double A = m * m + 1.0;
            const double B = -2.0 * ((sa - k) * m + sb);
            const double C = (sa - k) * (sa - k) + sb * sb - R * R;
            const double D = B * B - 4.0 * A * C;
            if (D < -kArcAreaTolMm2) {
                stderr_printf("[ERROR: ] Can not solve for the circle center!\n");
                return GcodeArcResult::kNoCentre;
            }
            double st = 0.0, en = 0.0;
            if (std::fabs(D) < kArcAreaTolMm2) {  // tangent: the points are a diameter apart
                cb = -B / (2.0 * A);
                ca = m * cb + k;
                arc_angles(sa, sb, ea, eb, ca, cb, r, params.arc_dir, &st, &en);
                sweep = en - st;
            } else {
                const double cb1 = (std::sqrt(D) - B) / (2.0 * A);
                const double cb2 = (-B - std::sqrt(D)) / (2.0 * A);
                const double ca1 = m * cb1 + k;
                const double ca2 = m * cb2 + k;
                double st1, en1, st2, en2;
                arc_angles(sa, sb, ea, eb, ca1, cb1, r, params.arc_dir, &st1, &en1);
                arc_angles(sa, sb, ea, eb, ca2, cb2, r, params.arc_dir, &st2, &en2);
                // Clockwise sweeps are negative, so the sizes are compared.
                const double w1 = std::fabs(en1 - st1);
                const double w2 = std::fabs(en2 - st2);
                // A positive radius asks for the shorter arc, a negative one
                // for the longer; a tie keeps the first (positive) or second.
                const bool first = R > 0.0 ? w1 <= w2 : w1 > w2;
                ca = first ? ca1 : ca2;
                cb = first ? cb1 : cb2;
                sweep = first ? en1 - st1 : en2 - st2;
            }
        }
    } else {
        ca = params.arc_centre[ia];
        cb = params.arc_centre[ib];
        const double R1 = std::hypot(sa - ca, sb - cb);
        const double R2 = std::hypot(ea - ca, eb - cb);
        if (std::fabs(R1 - R2) > kArcLengthTolMm || std::fabs(R1) < kArcLengthTolMm) {
            stderr_printf("[ERROR: ] Given P1 and P2 can not generate consistent radius with the centre! Or "
                         "calculated R->0\n");
            return GcodeArcResult::kNoCentre;
        }
        r = R1;
        // Equal end points would give a sweep of 0, but with a given centre they mean a full
        // circle.
        if (same_point) {
            sweep = dir_sign * 2.0 * M_PI;
        } else {
            double st, en;
            arc_angles(sa, sb, ea, eb, ca, cb, r, params.arc_dir, &st, &en);
            sweep = en - st;
        }
    }

    arc->r = r;
    // The first turn is the sweep itself: 90 degrees counter-clockwise with arc_turns = 3 gives 90
    // + 720 = 810.
    arc->alpha = sweep + dir_sign * (static_cast<double>(params.arc_turns) - 1.0) * 2.0 * M_PI;
    arc->cent[ia] = ca;
    arc->cent[ib] = cb;
    arc->cent[in] = S[in];
    for (int i = 0; i < 3; ++i) arc->u1[i] = S[i] - arc->cent[i];
    vec_normalize(3, arc->u1);
    double en_axis[3] = {0, 0, 0};
    en_axis[in] = 1.0;
    // u2 does not depend on the direction; the sign of alpha alone makes the arc run clockwise.
    vec_cross(en_axis, arc->u1, arc->u2);
    arc->off[0] = arc->off[1] = arc->off[2] = 0.0;
    // The centre lies at the start's height, so the rise goes into off and grows with theta /
    // alpha, which makes a helix.
    arc->off[in] = E[in] - S[in];
    return GcodeArcResult::kOk;
}
