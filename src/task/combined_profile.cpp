// Combined line-blend profile. See combined_profile.h.
#include "task/combined_profile.h"

#include <cmath>
#include <cstring>

#include "debug/log_write_log.h"
#include "task/motion_log.h"
#include "maths/scalar_numerics.h"
#include "plan_velocity/plan.h"
#include "plan_velocity/scurve_math.h"

namespace {

constexpr int kCombinedLogRemain = 7777;  // plan-log marker of the combined profile

// Tolerances of the split, per quantity. A phase whose jerk (or jerk and
// acceleration) is below its tolerance has the lower-order distance formula.
constexpr double kSplitEndTolMm = 1e-9;        // the last split is the profile's own end, computed, not copied
constexpr double kSplitAtStartTolMm = 1e-12;   // a split this close to a phase's start lies on it
constexpr double kPhaseJerkTolMmS3 = 1e-6;     // mm/s^3: a phase without jerk
constexpr double kPhaseAccTolMmS2 = 1e-6;      // mm/s^2: a phase without acceleration
constexpr double kPhaseVeloTolMmS = 1e-12;     // mm/s: a phase standing still never reaches the split

// State of the profile where it reaches one split position.
struct SplitState {
    int seg;       // segment that holds the position
    double time;   // s from the profile start
    double pos;    // path position
    double velo;   // path velocity there
    double acc;    // path acceleration there
};

// False when the position lies in segment 0, beyond the end, or its time
// cannot be solved.
bool split_at(const ScurveProfile& p, double x, SplitState* out) {
    int k = -1;
    for (int i = 0; i < 7; ++i) {
        if (p.s[i] >= x - kSplitEndTolMm) {
            k = i;
            break;
        }
    }
    if (k <= 0) return false;
    const double t0 = p.time[k - 1];
    const double s0 = p.s[k - 1];
    const double v = p.velo[k], a = p.acc[k], j = p.jerk[k];
    double dt = -1.0;
    if (std::fabs(j) < kPhaseJerkTolMmS3 && std::fabs(a) < kPhaseAccTolMmS2) {
        dt = std::fabs(v) > kPhaseVeloTolMmS ? (x - s0) / v : -1.0;
    } else if (std::fabs(j) < kPhaseJerkTolMmS3) {
        const double disc = v * v - 2.0 * a * (s0 - x);
        dt = disc >= 0.0 ? (std::sqrt(disc) - v) / a : -1.0;
    } else if (std::fabs(x - s0) < kSplitAtStartTolMm) {
        dt = 0.0;
    } else if (solve_cubic(&dt, kRootSmallestPositive, j / 6.0, a / 2.0, v, s0 - x) != 0) {
        dt = -1.0;
    }
    if (!(dt >= 0.0)) return false;
    out->seg = k;
    out->time = t0 + dt;
    out->pos = x;
    out->velo = seg_velo(dt, v, a, j);
    out->acc = seg_acc(dt, a, j);
    return true;
}

// The part of `p` between two split states, times and positions relative to `from`.
void make_piece(const ScurveProfile& p, const SplitState& from, const SplitState& to, ScurveProfile* out) {
    *out = ScurveProfile{};
    out->type = 14;
    const double span_t = to.time - from.time;
    const double span_s = to.pos - from.pos;
    for (int i = 0; i < 7; ++i) {
        if (i < from.seg) {
            // Before the piece: empty segments at its start state.
            out->time[i] = 0.0;
            out->s[i] = 0.0;
            out->velo[i] = from.velo;
            out->acc[i] = from.acc;
            out->jerk[i] = 0.0;
        } else if (i <= to.seg) {
            out->time[i] = i == to.seg ? span_t : p.time[i] - from.time;
            out->s[i] = i == to.seg ? span_s : p.s[i] - from.pos;
            out->velo[i] = i == from.seg ? from.velo : p.velo[i];
            out->acc[i] = i == from.seg ? from.acc : p.acc[i];
            out->jerk[i] = p.jerk[i];
        } else {
            // After the piece: empty segments at its end state.
            out->time[i] = span_t;
            out->s[i] = span_s;
            out->velo[i] = to.velo;
            out->acc[i] = to.acc;
            out->jerk[i] = 0.0;
        }
    }
}

}  // namespace

bool build_combined_profile(PlanBuilder& b, double l1, double larc, double l2, double v0, double a0, double velo,
                           double acc) {
    CombinedProfile& cp = b.combined;
    cp.active = 0;
    const PlanLimits lim = b.host->limits();

    plan_t scratch{};
    scratch.mvtype = MOVE_LINE;
    scratch.len = l1 + larc + l2;
    curve_conditiont_t cdt_t{}, cdt_r{};
    cdt_t.len = scratch.len;
    cdt_t.velo[0] = v0;
    cdt_t.velo[1] = velo;
    cdt_t.velo[2] = 0.0;
    cdt_t.acc[0] = a0;
    cdt_t.acc[1] = acc;
    cdt_t.acc[2] = 0.0;
    cdt_t.jerk = lim.trs_jerk;
    const PlanResult ret = plan_scurve(&scratch, &cdt_t, &cdt_r, lim.frequency);
    write_buf_plan(kCombinedLogRemain, &scratch, &cdt_t, &cdt_r);
    if (ret != PlanResult::kOk || scratch.rest.type != 14) return false;
    const ScurveProfile& p = scratch.rest;

    SplitState start{};
    start.seg = 0;
    start.velo = p.velo[0];
    start.acc = p.acc[0];
    SplitState cut[3];
    int n = 0;
    if (!split_at(p, l1, &cut[n++])) return false;
    const bool with_arc = larc > 0.0;
    if (with_arc && !split_at(p, l1 + larc, &cut[n++])) return false;
    if (!split_at(p, l1 + larc + l2, &cut[n++])) return false;

    const int roles[3] = {kPieceLine, with_arc ? kPieceArc : kPieceNextLine, kPieceNextLine};
    const SplitState* from = &start;
    for (int i = 0; i < n; ++i) {
        const int r = roles[i];
        make_piece(p, *from, cut[i], &cp.piece[r]);
        cp.end_time[r] = cut[i].time - from->time;
        cp.end_velo[r] = cut[i].velo;
        cp.end_acc[r] = cut[i].acc;
        from = &cut[i];
    }
    cp.active = 1;
    return true;
}
