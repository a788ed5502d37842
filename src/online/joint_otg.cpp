// Online jerk-limited trajectory generator. See joint_otg.h.
//
// One joint, first form: a velocity phase takes (v0, a0) to (vc, 0), a cruise
// holds vc for tc >= 0, a second phase takes (vc, 0) to (vf, af). Each phase
// is the fastest one for its velocity change (closed form), so a cruise
// velocity vc fixes the phases' time T0(vc) and distance d(vc); the cruise
// covers D - d(vc), which needs vc * (D - d(vc)) >= 0.
//
// A start beyond the limits first brakes into them (otg_brake.h), the
// fastest way there; everything below then works on the problem left after
// the brake, whose start is inside, and the brake's segments precede the
// profile. The time-optimal profile of a start within the limits cruises at
// +/-V, or has no cruise: three ramps of the acceleration with holds at the
// limit (otg_peaks.h, closed form).
//
// A synchronised joint takes the first form and solves T0(vc) + tc = T on the
// feasible intervals between the roots of d(vc) - D on [-V, V] (found by
// scanning the smooth pieces of d and refining sign changes), or takes a
// root's own duration; failing those, three ramps with holds at free levels
// or four ramps without holds (otg_peaks.h). When a joint cannot take the
// common duration (a blocked duration, possible with a non-zero start or end
// velocity), the common duration rises to the next one it can take and all
// joints try again.
#include "online/joint_otg.h"

#include <cmath>
#include <limits>

#include "online/otg_brake.h"
#include "online/otg_cruise.h"
#include "online/otg_dof.h"
#include "online/otg_peaks.h"
#include "plan_velocity/scurve_math.h"

namespace otg {
namespace {

using detail::Brake;
using detail::Dof;
using detail::kInf;
using detail::pos_scale;
using detail::pos_tol;
using detail::Segments;
using detail::within;
using detail::kEndAccTol;
using detail::kEndPosTol;
using detail::kEndVelTol;
using detail::kDurationTol;
using detail::bracket_root;
using detail::end_time;
using detail::find_roots;
using detail::kMaxRoots;
using detail::kRootPosRel;
using detail::kVcTolRel;
using detail::miss_at;
using detail::Roots;
using detail::Shape;
using detail::shape_at;
using detail::sort_small;
using detail::time_with_cruise;

// ---- Tolerances and bounds (the shared ones in otg_dof.h, otg_cruise.h) ----
// A synchronised profile's cruise velocity is found once the distance it
// misses is this small, times max(1, |distance|), rad: G(vc) is that miss
// itself, four orders below what the profile check allows.
constexpr double kSyncPosRel = 1e-12;
// The S-curve plans nothing below this length (its own zero-length rule), rad.
constexpr double kScurveMinLen = 1e-6;
constexpr int kSyncPasses = 16;  // raises of the common duration past blocked durations

// A chosen profile: cruise velocity and cruise time, total time; or a
// profile without cruise given by its segments.
struct Choice {
    double vc;                // cruise velocity, rad/s
    double tc;                // cruise time, s
    double T;                 // total time, s
    bool explicit_segments = false;  // the profile is `seg` (vc, tc unused)
    Segments seg{};
};

// A first-form choice whose shape is at hand, kept as its segments so that
// the profile is built without computing the shape again.
Choice cruise_choice(const Shape& sh, double vc, double tc, double T) {
    Choice c{vc, tc, T};
    c.explicit_segments = true;
    const double d7[7] = {sh.ph1.t[0], sh.ph1.t[1], sh.ph1.t[2], tc, sh.ph2r.t[2], sh.ph2r.t[1], sh.ph2r.t[0]};
    const double j7[7] = {sh.ph1.j[0], sh.ph1.j[1], sh.ph1.j[2], 0.0, sh.ph2r.j[2], sh.ph2r.j[1], sh.ph2r.j[0]};
    for (int k = 0; k < 7; ++k) {
        c.seg.t[k] = d7[k];
        c.seg.j[k] = j7[k];
    }
    c.seg.T = T;
    return c;
}

// What the search for a joint's fastest profile leaves for its
// synchronisation: the shapes at +V and -V.
struct LimitShapes {
    Shape at[2];  // at +V, at -V
    bool have = false;
};

bool idle(const Dof& q) { return q.D == 0.0 && q.v0 == 0.0 && q.a0 == 0.0 && q.vf == 0.0 && q.af == 0.0; }

// An idle joint for duration T: it stays where it is.
Choice idle_choice(double T) {
    Choice c{0.0, T, T};
    c.explicit_segments = true;
    c.seg.t[3] = T;
    c.seg.T = T;
    return c;
}

// Time-optimal profile of q (its start inside the limits): cruise at +/-V,
// or none, then the closed-form profiles without cruise.
bool solve_optimal(const Dof& q, Choice* best, LimitShapes* lim) {
    best->explicit_segments = false;
    if (idle(q)) {
        *best = idle_choice(0.0);  // already there
        return true;
    }
    best->T = kInf;
    const double ends[2] = {q.V, -q.V};
    lim->have = true;
    for (int e = 0; e < 2; ++e) {
        const double vc = ends[e];
        double tc = 0.0;
        const double T = time_with_cruise(q, vc, &tc, &lim->at[e]);
        if (T < best->T) {
            best->vc = vc;
            best->tc = tc;
            best->T = T;
        }
    }
    // A cruise at the velocity limit that fits the distance is the fastest
    // profile there is: it reaches the limit as soon as possible and leaves
    // it as late as possible. Only without one are the profiles without
    // cruise needed.
    if (best->T < kInf) return true;
    Segments seg;
    if (detail::fastest_without_cruise(q, &seg) && seg.T < best->T) {
        best->T = seg.T;
        best->explicit_segments = true;
        best->seg = seg;
    }
    return best->T < kInf;
}

// G(vc) = vc (T - T0) - (D - d) for a duration T: zero where the cruise
// fills the distance in the time left. It keeps the shape of its last
// evaluation, which a root search usually ends on, so that the profile at
// the root is not shaped again.
struct CruiseMiss {
    const Dof& q;
    double T;
    double last_vc = kInf;
    Shape last{};

    double operator()(double vc) {
        shape_at(q, vc, &last);
        last_vc = vc;
        return vc * (T - last.T0) - (q.D - last.d);
    }
    void shape(double vc, Shape* sh) const {
        if (vc == last_vc) *sh = last;
        else shape_at(q, vc, sh);
    }
};

// The first form at cruise velocity vc (a root of G for duration T) into
// *out when its cruise neither runs backwards nor lasts less than nothing.
bool cruise_fits(const CruiseMiss& G, double vc, Choice* out) {
    const Dof& q = G.q;
    const double T = G.T;
    Shape sh;
    G.shape(vc, &sh);
    const double tc = T - sh.T0;
    if (tc < -kDurationTol * (1.0 + T) || (q.D - sh.d) / vc < -kDurationTol * (1.0 + T)) return false;
    *out = cruise_choice(sh, vc, tc > 0.0 ? tc : 0.0, T);
    return true;
}

// A profile of exactly duration T on the first form's interval of cruise
// velocities next to zero velocity, where the cruise runs toward the target:
// from zero velocity (unbounded time) up to the velocity limit, or to the
// first root of d(vc) - D before it. false when T is not on it, or the root
// of G found there is not a profile (a cruise backwards); the general search
// then decides. sh0 is the shape at zero velocity.
bool solve_sync_near_zero(const Dof& q, double T, const Shape& sh0, const LimitShapes& lim, Choice* out) {
    const double rest0 = q.D - sh0.d;
    if (rest0 == 0.0) return false;
    const double vm = rest0 > 0.0 ? q.V : -q.V;
    const double tol = kVcTolRel * (q.V > 1.0 ? q.V : 1.0);
    const double ftol = kSyncPosRel * pos_scale(q);
    CruiseMiss miss_of{q, T};
    const auto G = [&miss_of](double vc) { return miss_of(vc); };
    Shape sh;
    if (lim.have)
        sh = lim.at[vm > 0.0 ? 0 : 1];
    else
        shape_at(q, vm, &sh);
    double end = vm;
    double t_end;
    if ((q.D - sh.d) / vm >= 0.0) {
        t_end = sh.T0 + (q.D - sh.d) / vm;
    } else {
        // Beyond the first root of d(vc) - D the cruise would run backwards,
        // and a root of G there is no profile. Most often G changes sign
        // before that root, on the whole way to the limit: try that first.
        const double g_vm = vm * (T - sh.T0) - (q.D - sh.d);
        if (g_vm != 0.0 && (g_vm < 0.0) != (-rest0 < 0.0)) {
            const double vc = vm > 0.0 ? bracket_root(G, 0.0, -rest0, vm, g_vm, tol, ftol)
                                       : bracket_root(G, vm, g_vm, 0.0, -rest0, tol, ftol);
            if (vc != 0.0 && cruise_fits(miss_of, vc, out)) return true;
        }
        // The first root of d(vc) - D on the way to the limit ends the interval.
        const auto miss = [&q](double vc) { return miss_at(q, vc); };
        end = vm > 0.0 ? bracket_root(miss, 0.0, -rest0, vm, sh.d - q.D, tol, ftol)
                       : bracket_root(miss, vm, sh.d - q.D, 0.0, -rest0, tol, ftol);
        t_end = end_time(q, end);
    }
    if (!(T >= t_end)) return false;
    const double g_end = G(end);
    double vc = end;
    if (g_end != 0.0) {
        if ((g_end < 0.0) == (-rest0 < 0.0)) return false;
        vc = end > 0.0 ? bracket_root(G, 0.0, -rest0, end, g_end, tol, ftol)
                       : bracket_root(G, end, g_end, 0.0, -rest0, tol, ftol);
    }
    return vc != 0.0 && cruise_fits(miss_of, vc, out);
}

// A profile of exactly duration T of q (its start inside the limits). false
// when T is blocked for this joint; *t_next then receives the next duration
// above T it can take (kInf: none). The roots of d(vc) - D are found on
// first need only (*have_roots).
bool solve_sync(const Dof& q, const LimitShapes& lim, Roots* roots, bool* have_roots, double T, Choice* out,
                double* t_next) {
    *t_next = kInf;
    Shape sh;
    // At the target side of zero velocity: wait there as long as needed.
    shape_at(q, 0.0, &sh);
    if (sh.d == q.D && sh.T0 <= T) {
        *out = cruise_choice(sh, 0.0, T - sh.T0, T);
        return true;
    }
    if (solve_sync_near_zero(q, T, sh, lim, out)) return true;
    if (!*have_roots) {
        find_roots(q, roots);
        *have_roots = true;
    }
    const Roots& r = *roots;
    // A root of d(vc) - D is a profile without cruise of its own duration
    // T0, even where the cruise would run backwards on both sides of it:
    // taken when T is that duration, else a candidate for the next one.
    for (int i = 0; i < r.n; ++i) {
        shape_at(q, r.x[i], &sh);
        if (std::fabs(sh.d - q.D) > pos_tol(q)) continue;  // a jump of the distance, no root
        if (std::fabs(sh.T0 - T) <= kDurationTol * (1.0 + T)) {
            *out = cruise_choice(sh, r.x[i], 0.0, T);
            return true;
        }
        if (sh.T0 > T && sh.T0 < *t_next) *t_next = sh.T0;
    }
    double x[kMaxRoots + 3];
    int n = 0;
    x[n++] = -q.V;
    x[n++] = 0.0;
    x[n++] = q.V;
    for (int i = 0; i < r.n; ++i) x[n++] = r.x[i];
    sort_small(x, n);
    const double tol = kVcTolRel * (q.V > 1.0 ? q.V : 1.0);
    CruiseMiss miss_of{q, T};
    const auto G = [&miss_of](double vc) { return miss_of(vc); };
    // Prefer cruising in the direction of the distance.
    for (int k = 0; k + 1 < n; ++k) {
        const int i = q.D >= 0.0 ? n - 2 - k : k;
        const double lo = x[i];
        const double hi = x[i + 1];
        if (!(hi > lo)) continue;
        const double mid = 0.5 * (lo + hi);
        const double rest = -miss_at(q, mid);
        if (!(mid * rest > 0.0)) continue;  // the cruise would run backwards here
        // Durations this interval offers: between its end times (unbounded
        // toward zero velocity), by continuity.
        const double t_lo = end_time(q, lo);
        const double t_hi = end_time(q, hi);
        const double t_min = t_lo < t_hi ? t_lo : t_hi;
        const double t_max = t_lo < t_hi ? t_hi : t_lo;
        if (T < t_min) {
            if (t_min < *t_next) *t_next = t_min;
            continue;
        }
        if (T > t_max) continue;
        const double glo = G(lo);
        const double ghi = G(hi);
        double vc;
        if (glo != 0.0 && ghi != 0.0 && (glo < 0.0) != (ghi < 0.0)) {
            vc = bracket_root(G, lo, glo, hi, ghi, tol, kRootPosRel * pos_scale(q));
        } else {
            // No sign change although T lies between the end times: T is an
            // end time up to rounding (as after a raise to t_next); take that end.
            vc = std::fabs(t_lo - T) <= std::fabs(t_hi - T) ? lo : hi;
        }
        miss_of.shape(vc, &sh);
        // T - T0 >= 0 and the cruise fills the distance at a root of G; an
        // end taken for a root, or a search that stalled on a jump of G,
        // leaves neither, and the next interval (or another form) decides.
        const double tc = T - sh.T0 > 0.0 ? T - sh.T0 : 0.0;
        if (T - sh.T0 < -kDurationTol * (1.0 + T) || std::fabs(vc * tc - (q.D - sh.d)) > pos_tol(q)) continue;
        *out = cruise_choice(sh, vc, tc, T);
        return true;
    }
    // The first form cannot take T: three ramps with a hold at a free level,
    // or four ramps without holds, may.
    Segments seg;
    if (!detail::three_ramps_of_duration(q, T, &seg) && !detail::four_ramps_of_duration(q, T, &seg) &&
        !detail::held_levels_of_duration(q, T, &seg))
        return false;
    out->vc = out->tc = 0.0;
    out->T = T;
    out->explicit_segments = true;
    out->seg = seg;
    return true;
}

// Builds the profile of joint q into *pr, the brake bk (none when q starts
// inside the limits) followed by the profile of choice c for bk.rest, and
// checks it: it ends in the target state and keeps the limits after the
// brake. Unused segments at the end last no time. false when it does not.
bool build_profile(const Dof& q, const Brake& bk, const Choice& c, JointProfile* pr) {
    double dur[kSegments], jerk[kSegments];
    for (int k = 0; k < bk.n; ++k) {
        dur[k] = bk.t[k];
        jerk[k] = bk.j[k];
    }
    double* d7 = dur + bk.n;
    double* j7 = jerk + bk.n;
    if (c.explicit_segments) {
        for (int k = 0; k < 7; ++k) {
            d7[k] = c.seg.t[k];
            j7[k] = c.seg.j[k];
        }
    } else {
        Shape sh;
        shape_at(bk.rest, c.vc, &sh);
        const double t[7] = {sh.ph1.t[0], sh.ph1.t[1], sh.ph1.t[2], c.tc, sh.ph2r.t[2], sh.ph2r.t[1], sh.ph2r.t[0]};
        const double j[7] = {sh.ph1.j[0], sh.ph1.j[1], sh.ph1.j[2], 0.0, sh.ph2r.j[2], sh.ph2r.j[1], sh.ph2r.j[0]};
        for (int k = 0; k < 7; ++k) {
            d7[k] = t[k];
            j7[k] = j[k];
        }
    }
    const int used = bk.n + 7;
    bool ok = true;
    double p = q.p0, v = q.v0, a = q.a0, t = 0.0;
    for (int k = 0; k < used; ++k) {
        const double h = dur[k], jk = jerk[k];
        pr->p[k] = p;
        pr->v[k] = v;
        pr->a[k] = a;
        pr->j[k] = jk;
        if (!(h >= 0.0)) ok = false;
        if (k >= bk.n) {
            if (!within(jk, q.J) || !within(v, q.V) || !within(a, q.A)) ok = false;
            // A velocity extreme inside the segment, where the acceleration
            // crosses zero (it runs against the jerk and reaches zero before
            // the segment ends).
            if (a * jk < 0.0 && std::fabs(a) < std::fabs(jk) * h && !within(seg_velo(-a / jk, v, a, jk), q.V))
                ok = false;
        }
        p += seg_dist(h, v, a, jk);
        v = seg_velo(h, v, a, jk);
        a = seg_acc(h, a, jk);
        t += h;
        pr->t_end[k] = t;
    }
    for (int k = used; k < kSegments; ++k) {  // at rest in the end state, for no time
        pr->p[k] = p;
        pr->v[k] = v;
        pr->a[k] = a;
        pr->j[k] = 0.0;
        pr->t_end[k] = t;
    }
    return ok && within(v, q.V) && within(a, q.A) && std::fabs(p - q.pf) <= pos_tol(q) &&
           std::fabs(v - q.vf) <= kEndVelTol * (q.V > 1.0 ? q.V : 1.0) &&
           std::fabs(a - q.af) <= kEndAccTol * (q.A > 1.0 ? q.A : 1.0);
}

Dof make_dof(const Input& in, int i) {
    return Dof{in.current_position[i], in.current_velocity[i], in.current_acceleration[i],
               in.target_position[i],  in.target_velocity[i],  in.target_acceleration[i],
               in.max_velocity[i],     in.max_acceleration[i], in.max_jerk[i],
               in.target_position[i] - in.current_position[i]};
}

bool finite_all(const double* x) {
    for (int i = 0; i < kDofs; ++i)
        if (!std::isfinite(x[i])) return false;
    return true;
}

int validate(const Input& in) {
    const double* all[] = {in.current_position, in.current_velocity, in.current_acceleration,
                           in.target_position,  in.target_velocity,  in.target_acceleration,
                           in.max_velocity,     in.max_acceleration, in.max_jerk};
    for (const double* x : all)
        if (!finite_all(x)) return kErrorInvalidInput;
    if (in.synchronization != Synchronization::Time && in.synchronization != Synchronization::None)
        return kErrorInvalidInput;
    for (int i = 0; i < kDofs; ++i) {
        const double V = in.max_velocity[i], A = in.max_acceleration[i], J = in.max_jerk[i];
        if (!(V > 0.0 && A > 0.0 && J > 0.0)) return kErrorInvalidInput;
        // The target must be reachable within the limits: arriving with its
        // acceleration from zero must not have needed a velocity beyond V.
        const double vf = in.target_velocity[i], af = in.target_acceleration[i];
        if (!within(vf, V) || !within(af, A) || !within(vf - af * std::fabs(af) / (2.0 * J), V))
            return kErrorInvalidInput;
    }
    return 0;
}

bool rest_to_rest(const Input& in) {
    for (int i = 0; i < kDofs; ++i)
        if (in.current_velocity[i] != 0.0 || in.current_acceleration[i] != 0.0 ||
            in.target_velocity[i] != 0.0 || in.target_acceleration[i] != 0.0)
            return false;
    return in.synchronization == Synchronization::Time;
}

constexpr int kNotScaled = 1;  // plan_scaled: the general profiles are needed

// From rest to rest the leading joint follows the planner's S-curve and the
// others its shape scaled by their distance, like a planned joint move, when
// the scaled shape keeps their limits. 0, kNotScaled or an error code.
int plan_scaled(const Input& in, const Dof* q, Trajectory* tr) {
    double t_lead = -1.0;
    int lead = -1;
    ScurveProfile& sp = tr->lead;
    for (int i = 0; i < kDofs; ++i) {
        double T;
        ScurveProfile cand{};
        if (std::fabs(q[i].D) >= kScurveMinLen) {
            if (scurve_rest_to_rest(&cand, std::fabs(q[i].D), q[i].V, q[i].J, q[i].A) != ScurveResult::kOk)
                return kNotScaled;
            T = 0.0;
            for (double t : cand.time) T += t;
        } else {
            // Below the S-curve's own zero length: the general profile's time.
            Choice c;
            LimitShapes lim;
            if (!solve_optimal(q[i], &c, &lim)) return kErrorExtremalTime;
            T = c.T;
        }
        if (T > t_lead) {
            t_lead = T;
            lead = i;
            sp = cand;
        }
    }
    if (lead < 0 || std::fabs(q[lead].D) < kScurveMinLen) return kNotScaled;
    if (!(t_lead <= kMaxDuration)) return kErrorDuration;
    double v_peak = 0.0, a_peak = 0.0;
    for (int k = 0; k < 7; ++k) {
        if (std::fabs(sp.velo[k]) > v_peak) v_peak = std::fabs(sp.velo[k]);
        if (std::fabs(sp.acc[k]) > a_peak) a_peak = std::fabs(sp.acc[k]);
    }
    for (int k = 1; k < 7; ++k) {  // cumulative, as the plan-level entry leaves it
        sp.s[k] += sp.s[k - 1];
        sp.time[k] += sp.time[k - 1];
    }
    const double L = std::fabs(q[lead].D);
    if (std::fabs(sp.s[6] - L) > kEndPosTol * (L > 1.0 ? L : 1.0)) return kNotScaled;
    const double J_lead = q[lead].J;
    tr->duration = sp.time[6];
    for (int i = 0; i < kDofs; ++i) {
        tr->start[i] = in.current_position[i];
        tr->scale[i] = q[i].D / L;
        const double k = std::fabs(tr->scale[i]);
        if (i == lead || (within(k * v_peak, q[i].V) && within(k * a_peak, q[i].A) &&
                          within(k * J_lead, q[i].J))) {
            tr->mode[i] = JointMode::Scaled;
            continue;
        }
        Roots r;
        bool have_roots = false;
        Choice c;
        double t_next;
        if (!solve_sync(q[i], LimitShapes{}, &r, &have_roots, tr->duration, &c, &t_next)) return kNotScaled;
        tr->mode[i] = JointMode::Profile;
        Brake none;  // from rest: inside the limits
        detail::brake_into_limits(q[i], &none);
        if (!build_profile(q[i], none, c, &tr->profile[i])) return kNotScaled;
    }
    return 0;
}

// Computes the trajectory of `in` into *tr: 0 or an error code.
int plan(const Input& in, Trajectory* tr) {
    Dof q[kDofs];
    Roots r[kDofs];
    bool have_roots[kDofs] = {};
    Choice c[kDofs];
    LimitShapes lim[kDofs];
    for (int i = 0; i < kDofs; ++i) q[i] = make_dof(in, i);
    if (rest_to_rest(in)) {
        const int res = plan_scaled(in, q, tr);
        if (res != kNotScaled) return res;
    }
    // Each joint's profile is its brake into the limits (none from inside)
    // and a profile of what is left after it, of duration total - brake.
    Brake bk[kDofs];
    double total[kDofs];
    double t_max = 0.0;
    for (int i = 0; i < kDofs; ++i) {
        detail::brake_into_limits(q[i], &bk[i]);
        if (!solve_optimal(bk[i].rest, &c[i], &lim[i])) return kErrorExtremalTime;
        total[i] = bk[i].T + c[i].T;
        if (total[i] > t_max) t_max = total[i];
        tr->mode[i] = JointMode::Profile;
        tr->start[i] = in.current_position[i];
        tr->scale[i] = 0.0;
    }
    if (!(t_max <= kMaxDuration)) return kErrorDuration;

    double T = t_max;
    Choice sync[kDofs];
    const Choice* use[kDofs];  // the profile each joint takes
    for (int i = 0; i < kDofs; ++i) use[i] = &c[i];
    if (in.synchronization == Synchronization::Time) {
        bool done = false;
        for (int pass = 0; pass < kSyncPasses && !done; ++pass) {
            done = true;
            double t_next = kInf;
            for (int i = 0; i < kDofs; ++i) {
                use[i] = &sync[i];
                if (total[i] == T || idle(q[i])) {
                    // The limiting joint keeps its optimal profile; an idle one is built below.
                    use[i] = &c[i];
                    continue;
                }
                double tn;
                if (!solve_sync(bk[i].rest, lim[i], &r[i], &have_roots[i], T - bk[i].T, &sync[i], &tn)) {
                    done = false;
                    if (tn + bk[i].T < t_next) t_next = tn + bk[i].T;
                }
            }
            if (!done) {
                // A blocked duration: all joints try the next one the stuck joint can take.
                if (!(t_next < kInf)) return kErrorSynchronization;
                T = t_next;
                if (!(T <= kMaxDuration)) return kErrorDuration;
            }
        }
        if (!done) return kErrorSynchronization;
    }
    tr->duration = T;
    for (int i = 0; i < kDofs; ++i) {
        if (idle(q[i])) {  // rests at its position: nothing to build or check
            JointProfile& pr = tr->profile[i];
            for (int k = 0; k < kSegments; ++k) {
                pr.p[k] = q[i].p0;
                pr.v[k] = pr.a[k] = pr.j[k] = 0.0;
                pr.t_end[k] = k < 3 ? 0.0 : T;
            }
            continue;
        }
        if (!build_profile(q[i], bk[i], *use[i], &tr->profile[i]))
            return use[i] == &c[i] ? kErrorExtremalTime : kErrorSynchronization;
    }
    return 0;
}

void sample(const Trajectory& tr, const Input& in, int i, double t, double* p, double* v, double* a) {
    if (tr.mode[i] == JointMode::Scaled) {
        const int seg = scurve_find_segment(tr.lead, t);
        if (seg >= 0) {
            double s, sv, sa;
            scurve_eval(tr.lead, seg, t, &s, &sv, &sa);
            // The same arithmetic as the sampling of a planned joint move.
            *p = tr.start[i] + tr.scale[i] * s;
            *v = tr.scale[i] * sv;
            *a = tr.scale[i] * sa;
            return;
        }
    } else {
        const JointProfile& pr = tr.profile[i];
        for (int k = 0; k < kSegments; ++k) {
            if (pr.t_end[k] >= t) {
                const double dt = t - (k > 0 ? pr.t_end[k - 1] : 0.0);
                *p = pr.p[k] + seg_dist(dt, pr.v[k], pr.a[k], pr.j[k]);
                *v = seg_velo(dt, pr.v[k], pr.a[k], pr.j[k]);
                *a = seg_acc(dt, pr.a[k], pr.j[k]);
                return;
            }
        }
    }
    // This joint's profile ended (rounding of its end time): it rests in its target state.
    *p = in.target_position[i];
    *v = in.target_velocity[i];
    *a = in.target_acceleration[i];
}

}  // namespace

bool operator==(const Input& x, const Input& y) {
    const double* xs[] = {x.current_position, x.current_velocity, x.current_acceleration,
                          x.target_position,  x.target_velocity,  x.target_acceleration,
                          x.max_velocity,     x.max_acceleration, x.max_jerk};
    const double* ys[] = {y.current_position, y.current_velocity, y.current_acceleration,
                          y.target_position,  y.target_velocity,  y.target_acceleration,
                          y.max_velocity,     y.max_acceleration, y.max_jerk};
    for (int f = 0; f < 9; ++f)
        for (int i = 0; i < kDofs; ++i)
            if (!(xs[f][i] == ys[f][i])) return false;
    return x.synchronization == y.synchronization;
}

void Output::pass_to_input(Input& input) const {
    for (int i = 0; i < kDofs; ++i) {
        input.current_position[i] = new_position[i];
        input.current_velocity[i] = new_velocity[i];
        input.current_acceleration[i] = new_acceleration[i];
    }
}

int Generator::update(const Input& input, Output& output) {
    // A cycle time that is not a positive number would stall or reverse the sampling.
    if (!(delta_time > 0.0 && std::isfinite(delta_time))) return kErrorInvalidInput;
    const bool fresh = !computed || input != last;
    if (fresh) {
        const int v = validate(input);
        if (v != 0) return v;
        Trajectory next;
        const int r = plan(input, &next);
        if (r != 0) return r;
        traj = next;
        last = input;
        computed = true;
        time_base = 0.0;
        steps = 0;
        step_dt = delta_time;
    }
    // The time since the computation is counted in whole steps of one cycle
    // time, so that sampling adds no rounding per cycle.
    if (delta_time != step_dt) {
        time_base += static_cast<double>(steps) * step_dt;
        steps = 0;
        step_dt = delta_time;
    }
    ++steps;
    const double t = time_base + static_cast<double>(steps) * step_dt;
    output.time = t;
    output.duration = traj.duration;
    output.new_calculation = fresh;
    int result = kWorking;
    if (t >= traj.duration) {
        // Past the end: exactly the target state.
        for (int i = 0; i < kDofs; ++i) {
            output.new_position[i] = last.target_position[i];
            output.new_velocity[i] = last.target_velocity[i];
            output.new_acceleration[i] = last.target_acceleration[i];
        }
        result = kFinished;
    } else {
        for (int i = 0; i < kDofs; ++i)
            sample(traj, last, i, t, &output.new_position[i], &output.new_velocity[i],
                   &output.new_acceleration[i]);
    }
    output.pass_to_input(last);
    return result;
}

const char* result_text(int result) {
    switch (result) {
        case -1: return "[Ruckig:] Unclassified Error!\n";
        case kErrorInvalidInput: return "[Ruckig:] Error in the input parameter!\n";
        case kErrorDuration: return "[Ruckig:] The trajectory duration exceeds its numerical limits!\n";
        case -102: return "[Ruckig:] The trajectory exceeds the given positional limits (only in Ruckig Pro)!\n";
        case kErrorExtremalTime: return "[Ruckig:] Error during the extremal time calculation (Step 1)!\n";
        case kErrorSynchronization: return "[Ruckig:] Error during the synchronization calculation (Step 2)!\n";
        default: return "";
    }
}

double optimal_duration(double p0, double v0, double a0, double pf, double vf, double af, double V,
                        double A, double J) {
    const Dof q{p0, v0, a0, pf, vf, af, V, A, J, pf - p0};
    Brake bk;
    detail::brake_into_limits(q, &bk);
    Choice c;
    LimitShapes lim;
    if (!solve_optimal(bk.rest, &c, &lim)) return -1.0;
    JointProfile pr;
    return build_profile(q, bk, c, &pr) ? bk.T + c.T : -1.0;
}

}  // namespace otg
