// Target frames of line and arc plans. See step_targets.h.
#include "step/step_targets.h"

#include <cmath>

#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"

namespace {

// Below these a plan has no travel of that kind: a share of it is taken as
// none instead of dividing by it.
constexpr double kPathLengthTolMm = 1e-12;  // travel of the TCP
constexpr double kPathAngleTolRad = 1e-12;  // rotation of the tool

// Orientation of a path sample: the start orientation turned by a about the plan's axis.
void sample_rotation(const plan_t& pl, double a, double frame[16]) {
    double rot[16];
    axis_angle_to_frame(&pl.vect[3], rot, a);
    mat4_mul(rot, pl.mat_s, frame);
}

// Distance d and angle a at path position s (ds: the governing share measured
// from where the plan's path starts).
void split_path(const plan_t& pl, double s, double ds, double* d, double* a) {
    const double L = pl.len;
    const double R = pl.rot;
    if (pl.rest.type == 15) {
        *a = ds;
        // A rotation-governed plan without rotation cannot occur; the guard keeps the division defined.
        *d = std::fabs(R) > kPathAngleTolRad ? L * s / R : 0.0;
    } else {
        *d = ds;
        *a = L > kPathLengthTolMm ? R * s / L : 0.0;
    }
}

}  // namespace

void line_target_frame(const plan_t& pl, double s, double frame[16]) {
    double d = 0.0, a = 0.0;
    split_path(pl, s, s - pl.start_len, &d, &a);
    sample_rotation(pl, a, frame);
    for (int i = 0; i < 3; ++i) frame[i * 4 + 3] = pl.mat_s[i * 4 + 3] + pl.vect[i] * d;
}

void arc_target_frame(const plan_t& pl, double s, double frame[16]) {
    double d = 0.0, a = 0.0;
    split_path(pl, s, s, &d, &a);
    const ArcGeom& g = pl.arc;
    const double f = pl.len > kPathLengthTolMm ? d / pl.len : 0.0;
    const double th = f * g.alpha;
    sample_rotation(pl, a, frame);
    for (int i = 0; i < 3; ++i)
        frame[i * 4 + 3] = g.cent[i] + g.r * (g.u1[i] * std::cos(th) + g.u2[i] * std::sin(th)) + g.off[i] * f;
}
