// Jerk-limited S-curve profile computations. See scurve_math.h.
#include "plan_velocity/scurve_math.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"
#include "maths/scalar_numerics.h"

namespace {

void print_err(ScurveResult code) {
    stdout_printf("src/plan_velocity/scurve_math  Error: err = %d\n", static_cast<int>(code));
}

void print_phase_line(double v_s, double v_e, double a_s, double j) {
    stdout_printf("velo_s:%f velo_e:%f, acc_s:%f, jerk:%f\n", v_s, v_e, a_s, j);
}

// Clears segments first..6 of a profile (durations, distances, velocities,
// accelerations, jerks).
void clear_segments(ScurveProfile* p, int first) {
    for (int i = first; i < 7; ++i) {
        p->s[i] = 0.0;
        p->time[i] = 0.0;
        p->velo[i] = 0.0;
        p->acc[i] = 0.0;
        p->jerk[i] = 0.0;
    }
}

// Runs one phase into segments first..first+2 of the profile. Segment
// first+3 receives the phase's end velocity unless keep_end is 1 or it lies
// beyond the profile.
ScurveResult phase_into(ScurveProfile* p, int first, int keep_end, double v_s, double v_e, double a_s,
                        double J, double A) {
    double velos[4] = {0.0, 0.0, 0.0, first + 3 < 7 ? p->velo[first + 3] : 0.0};
    const ScurveResult ret = scurve_phase(&p->time[first], velos, &p->s[first], &p->acc[first],
                                          &p->jerk[first], keep_end, v_s, v_e, a_s, J, A);
    for (int k = 0; k < 3; ++k) p->velo[first + k] = velos[k];
    if (first + 3 < 7) p->velo[first + 3] = velos[3];
    return ret;
}

double phase_dist(const ScurveProfile& p, int first) {
    return p.s[first] + p.s[first + 1] + p.s[first + 2];
}

}  // namespace

ScurveResult scurve_phase(double times[3], double velos[4], double dists[3], double accs[3],
                          double jerks[3], int keep_end, double v_s, double v_e, double a_s, double J,
                          double A) {
    J = std::fabs(J);
    A = std::fabs(A);
    jerks[0] = J;
    jerks[1] = 0.0;
    jerks[2] = -J;
    if (v_s >= v_e) {  // slowing down (or nothing to change): mirrored signs
        jerks[0] = -J;
        jerks[2] = J;
        A = -A;
    }
    const double j0 = jerks[0];

    accs[0] = a_s;
    accs[1] = A;
    accs[2] = A;
    const double u1 = v_s + (A * A - a_s * a_s) / (2.0 * j0);
    const double u2 = v_e - A * A / (2.0 * j0);
    velos[0] = v_s;
    velos[1] = u1;
    velos[2] = u2;
    if (keep_end != 1) velos[3] = v_e;

    if ((u2 > u1 && j0 > 0.0) || (u2 < u1 && j0 < 0.0)) {
        // The acceleration limit is reached: jerk, constant acceleration, jerk.
        times[0] = (A - a_s) / j0;
        times[1] = (u2 - u1) / A;
        times[2] = A / j0;
        for (int k = 0; k < 3; ++k) dists[k] = seg_dist(times[k], velos[k], accs[k], jerks[k]);
        return ScurveResult::kOk;
    }

    // No constant-acceleration segment: jerk up to a peak a_p, jerk down to 0.
    const double j = j0;
    const double c = 2.0 * a_s * a_s - 4.0 * j * (v_s - v_e);
    // A discriminant slightly below zero is rounding of an exact zero.
    if (c < -kScurveDiscTol) {
        print_err(ScurveResult::kPhaseNoRoot);
        print_phase_line(v_s, v_e, a_s, j);
        print_err(ScurveResult::kPhaseFailed);
        return ScurveResult::kPhaseFailed;
    }
    const double r = std::sqrt(std::fabs(c));
    double t0 = j > 0.0 ? (-2.0 * a_s + r) / (2.0 * j) : (-2.0 * a_s - r) / (2.0 * j);
    double t2 = a_s / j + t0;
    double v_p = v_s;
    double a_p = a_s;
    times[1] = 0.0;
    if (t0 < -kScurveTimeTol || t2 < -kScurveTimeTol) {
        // The start acceleration alone overshoots: a single jerk segment.
        print_err(ScurveResult::kPhaseOvershoot);
        print_phase_line(v_s, v_e, a_s, j);
        const double g = (a_s - r) / j;
        const double h = (a_s + r) / j;
        if (g > kScurveTimeTol && h > kScurveTimeTol) {
            t2 = g < h ? g : h;
        } else if (g < -kScurveTimeTol && h < -kScurveTimeTol) {
            t2 = g > h ? g : h;
        } else {
            t2 = g >= 0.0 ? g : h;
        }
        if (t2 < -kScurveTimeTol) {
            print_err(ScurveResult::kPhaseFailed);
            return ScurveResult::kPhaseFailed;
        }
        t0 = 0.0;
        accs[0] = accs[1] = accs[2] = a_s;
        velos[0] = velos[1] = velos[2] = v_s;
        if (keep_end != 1) velos[3] = v_e;
        dists[0] = 0.0;
    } else {
        a_p = seg_acc(t0, a_s, j);
        v_p = seg_velo(t0, v_s, a_s, j);
        accs[0] = a_s;
        accs[1] = a_p;
        accs[2] = a_p;
        velos[0] = v_s;
        velos[1] = v_p;
        velos[2] = v_p;
        if (keep_end != 1) velos[3] = v_e;
        dists[0] = seg_dist(t0, v_s, a_s, j);
    }
    times[0] = t0;
    times[2] = t2;
    dists[1] = 0.0;
    dists[2] = seg_dist(t2, v_p, a_p, -j);
    return ScurveResult::kOk;
}

ScurveResult scurve_short(ScurveProfile* p, double L, double J, double A) {
    if (std::fabs(L) < kScurvePosTol) return ScurveResult::kZeroLength;
    J = std::fabs(J);
    A = std::fabs(A);
    const double jerks[7] = {J, 0.0, -J, 0.0, -J, 0.0, J};
    std::memcpy(p->jerk, jerks, sizeof jerks);
    const double t0 = A / J;
    const double u1 = J * t0 * t0 / 2.0;
    const double s0 = J * t0 * t0 * t0 / 6.0;
    const double s2 = seg_dist(t0, u1, A, -J);
    const double d = 2.0 * (s0 + s2);
    if (L > d) {
        // The acceleration limit is reached; only the cruise is missing.
        const double h = J * t0 * t0 / 2.0 + A * t0;
        const double t1 =
            (std::sqrt(h * h - 2.0 * A * (A * t0 * t0 / 2.0 + J * t0 * t0 * t0 / 2.0 - L / 2.0)) -
             h) / A;
        const double accs[7] = {0.0, A, A, 0.0, 0.0, -A, -A};
        const double times[7] = {t0, t1, t0, 0.0, t0, t1, t0};
        std::memcpy(p->acc, accs, sizeof accs);
        std::memcpy(p->time, times, sizeof times);
        p->velo[0] = 0.0;
        p->velo[1] = u1;
        p->velo[2] = u1 + A * t1;
        p->velo[3] = p->velo[4] = seg_velo(t0, p->velo[2], A, -J);
        p->velo[5] = p->velo[2];
        p->velo[6] = u1;
        p->s[0] = s0;
        p->s[1] = seg_dist(t1, u1, A, 0.0);
        p->s[2] = seg_dist(t0, p->velo[2], A, -J);
        p->s[3] = 0.0;
        p->s[4] = p->s[2];
        p->s[5] = p->s[1];
        p->s[6] = p->s[0];
        return ScurveResult::kOk;
    }
    // Not even the acceleration limit is reached: four jerk segments of T.
    const double T = std::cbrt(L / (2.0 * J));
    const double times[7] = {T, 0.0, T, 0.0, T, 0.0, T};
    const double accs[7] = {0.0, J * T, J * T, 0.0, 0.0, -J * T, -J * T};
    std::memcpy(p->time, times, sizeof times);
    std::memcpy(p->acc, accs, sizeof accs);
    p->velo[0] = 0.0;
    p->velo[1] = p->velo[2] = J * T * T / 2.0;
    p->velo[3] = p->velo[4] = seg_velo(T, p->velo[2], J * T, -J);
    p->velo[5] = p->velo[6] = p->velo[1];
    p->s[0] = J * T * T * T / 6.0;
    p->s[1] = 0.0;
    p->s[2] = seg_dist(T, p->velo[2], J * T, -J);
    p->s[3] = 0.0;
    p->s[4] = p->s[2];
    p->s[5] = 0.0;
    p->s[6] = p->s[0];
    return ScurveResult::kOk;
}

ScurveResult scurve_rest_to_rest(ScurveProfile* p, double L, double V, double J, double A) {
    if (std::fabs(L) < kScurvePosTol) return ScurveResult::kZeroLength;
    if (phase_into(p, 0, 0, 0.0, V, 0.0, J, A) != ScurveResult::kOk) {
        print_err(ScurveResult::kRestPhaseFailed);
        stdout_printf("velo_d=%f, j = %f, acc_max = %f\n", V, J, A);
        return ScurveResult::kRestPhaseFailed;
    }
    const double c = L - 2.0 * phase_dist(*p, 0);
    if (c > -kScurvePosTol) {  // a cruise of (about) zero length still counts: no short profile
        J = std::fabs(J);
        p->s[3] = c;
        p->velo[3] = V;
        p->time[3] = c / V;
        p->acc[3] = 0.0;
        p->jerk[3] = 0.0;
        p->s[4] = p->s[2];
        p->s[5] = p->s[1];
        p->s[6] = p->s[0];
        p->time[4] = p->time[2];
        p->time[5] = p->time[1];
        p->time[6] = p->time[0];
        p->velo[4] = V;
        p->velo[5] = p->velo[2];
        p->velo[6] = p->velo[1];
        p->acc[4] = 0.0;
        p->acc[5] = -p->acc[2];
        p->acc[6] = -p->acc[1];
        p->jerk[4] = -J;
        p->jerk[5] = 0.0;
        p->jerk[6] = J;
        return ScurveResult::kOk;
    }
    if (scurve_short(p, L, J, A) != ScurveResult::kOk) {
        print_err(ScurveResult::kRestShortFailed);
        stdout_printf("L=%f, j = %f, acc_max = %f\n", L, J, A);
        return ScurveResult::kRestShortFailed;
    }
    return ScurveResult::kOk;
}

ScurveResult scurve_to_cruise(curve_conditiont_t* cdt, ScurveProfile* p) {
    const double L = cdt->len;
    const double v_s = cdt->velo[0];
    const double V = cdt->velo[1];
    const double a_s = cdt->acc[0];
    const double A = cdt->acc[1];
    const double J = cdt->jerk;
    if (std::fabs(L) < kScurvePosTol) return ScurveResult::kZeroLength;
    if (phase_into(p, 0, 0, v_s, V, a_s, J, A) != ScurveResult::kOk) {
        print_err(ScurveResult::kCruisePhaseFailed);
        stdout_printf("velo = %f %f, acc = %f %f, jerk = %f\n", v_s, V, a_s, A, J);
        return ScurveResult::kCruisePhaseFailed;
    }
    const double e = L - phase_dist(*p, 0);
    if (e > -kScurvePosTol) {  // the segment reaches V and cruises to its end
        p->s[3] = e;
        p->time[3] = e / p->velo[3];
        p->acc[3] = 0.0;
        p->jerk[3] = 0.0;
        clear_segments(p, 4);
        return ScurveResult::kOk;
    }
    double t = 0.0;
    if (L < p->s[0]) {
        if (solve_cubic(&t, kRootSmallestPositive, p->jerk[0] / 6.0, a_s / 2.0, v_s, -L) != 0) {
            print_err(ScurveResult::kCruiseRoot0);
            return ScurveResult::kCruiseRoot0;
        }
        p->time[0] = t;
        p->s[0] = L;
        clear_segments(p, 1);
        cdt->velo[2] = seg_velo(t, v_s, a_s, p->jerk[0]);
        cdt->acc[2] = seg_acc(t, a_s, p->jerk[0]);
        return ScurveResult::kOk;
    }
    if (L < p->s[0] + p->s[1]) {
        const int ret = solve_cubic(&t, kRootSmallestPositive, 0.0, p->acc[1] / 2.0, p->velo[1], -(L - p->s[0]));
        if (ret != 0) {
            stdout_printf("src/plan_velocity/scurve_math  Error: ret = %d, err = %d\n", ret,
                          static_cast<int>(ScurveResult::kCruiseRoot1));
            return ScurveResult::kCruiseRoot1;
        }
        p->time[1] = t;
        p->s[1] = L - p->s[0];
        clear_segments(p, 2);
        cdt->velo[2] = seg_velo(t, p->velo[1], p->acc[1], 0.0);
        cdt->acc[2] = p->acc[1];
        return ScurveResult::kOk;
    }
    const double rest = L - p->s[0] - p->s[1];
    if (solve_cubic(&t, kRootSmallestPositive, p->jerk[2] / 6.0, p->acc[2] / 2.0, p->velo[2], -rest) != 0) {
        print_err(ScurveResult::kCruiseRoot2);
        return ScurveResult::kCruiseRoot2;
    }
    p->time[2] = t;
    p->s[2] = rest;
    clear_segments(p, 3);
    cdt->velo[2] = seg_velo(t, p->velo[2], p->acc[2], p->jerk[2]);
    cdt->acc[2] = seg_acc(t, p->acc[2], p->jerk[2]);
    return ScurveResult::kOk;
}

namespace Scurve {

ScurveResult cal_endzero(curve_conditiont_t* cdt, ScurveProfile* p) {
    const double L = cdt->len;
    const double v_s = cdt->velo[0];
    const double v_e = cdt->velo[2];
    const double a_s = cdt->acc[0];
    const double A = cdt->acc[1];
    const double J = cdt->jerk;
    if (std::fabs(L) < kScurvePosTol) return ScurveResult::kZeroLength;

    // A start below half the cruise speed whose acceleration to the cruise
    // does not fit is retried with the cruise speed lowered by 0.8 per pass;
    // the loop ends because V shrinks until 0.8 V <= 0.1 or v_s >= V / 2.
    for (;;) {
        const double V = cdt->velo[1];
        if (phase_into(p, 0, 0, v_s, V, a_s, J, A) != ScurveResult::kOk) {
            print_err(ScurveResult::kStopPhaseUp);
            return ScurveResult::kStopPhaseUp;
        }
        if (phase_into(p, 4, 1, V, v_e, 0.0, J, A) != ScurveResult::kOk) {
            print_err(ScurveResult::kStopPhaseDown);
            return ScurveResult::kStopPhaseDown;
        }
        const double b = L - (phase_dist(*p, 0) + phase_dist(*p, 4));
        if (b > -kScurvePosTol) {
            p->s[3] = b;
            p->velo[3] = V;
            p->time[3] = b / V;
            p->acc[3] = 0.0;
            p->jerk[3] = 0.0;
            cdt->acc[2] = 0.0;
            return ScurveResult::kOk;
        }
        // The cruise speed does not fit: how long is the direct stop?
        if (phase_into(p, 4, 0, v_s, v_e, 0.0, J, A) != ScurveResult::kOk) {
            print_err(ScurveResult::kStopPhaseDirect);
            return ScurveResult::kStopPhaseDirect;
        }
        const double c = phase_dist(*p, 4);
        const double d = L - c;
        if (d > -kScurvePosTol && std::fabs(v_s) > kScurveVeloTol && v_s >= v_e) {
            if (v_s < V / 2.0 && std::fabs(V) * 0.8 > 0.1) {
                stderr_printf("Scurve::cal_endzero() RECURSIVE call IN!! pl_cdt->velo[1]: %lf\n",
                             V);
                cdt->velo[1] = 0.8 * V;
                continue;
            }
            // Cruise at the start speed, then the phase to v_e.
            cdt->velo[1] = v_s;
            for (int i = 0; i < 3; ++i) {
                p->time[i] = 0.0;
                p->s[i] = 0.0;
                p->velo[i] = 0.0;
            }
            for (int i = 0; i < 4; ++i) {
                p->acc[i] = 0.0;
                p->jerk[i] = 0.0;
            }
            p->s[3] = d;
            p->velo[3] = v_s;
            p->time[3] = d / v_s;
            return ScurveResult::kOk;
        }
        if (d > -kScurvePosTol && v_s < V) {
            clear_segments(p, 0);
            if (scurve_short(p, L, J, A) != ScurveResult::kOk) {
                print_err(ScurveResult::kStopShortFailed);
                return ScurveResult::kStopShortFailed;
            }
            return ScurveResult::kOk;
        }
        if (L >= c) return ScurveResult::kOk;
        // Not even the stop from v_s fits: one constant deceleration to rest
        // over L. It keeps neither the jerk limit nor, in general, the
        // acceleration limit or the end velocity, so it is written for a
        // caller that accepts it but reported as a failure.
        clear_segments(p, 0);
        p->s[5] = L;
        p->velo[5] = v_s;
        p->acc[5] = brake_dist(v_s, 0.0, L);
        p->time[5] = brake_time(v_s, 0.0, p->acc[5]);
        p->jerk[5] = 0.0;
        print_err(ScurveResult::kStopOverJerk);
        return ScurveResult::kStopOverJerk;
    }
}

}  // namespace Scurve

int scurve_find_segment(const ScurveProfile& p, double t) {
    // The segment that holds t. A sample just past a segment's end belongs to
    // the next one: run on in the earlier segment it would carry that
    // segment's jerk past its end and overshoot the acceleration it ramps to.
    for (int i = 0; i < 7; ++i)
        if (p.time[i] >= t) return i;
    // Slack at the end only (the last sample time is computed, not copied):
    // the segment that ends the profile.
    if (!(t - kScurveTimeTol <= p.time[6])) return -1;
    for (int i = 0; i < 7; ++i)
        if (p.time[i] >= p.time[6]) return i;
    return 6;
}

void scurve_eval(const ScurveProfile& p, int i, double t, double* s, double* v, double* a) {
    const double t_prev = i > 0 ? p.time[i - 1] : 0.0;
    const double s_prev = i > 0 ? p.s[i - 1] : 0.0;
    const double dt = t - t_prev;
    if (s) *s = s_prev + seg_dist(dt, p.velo[i], p.acc[i], p.jerk[i]);
    if (v) *v = seg_velo(dt, p.velo[i], p.acc[i], p.jerk[i]);
    if (a) *a = seg_acc(dt, p.acc[i], p.jerk[i]);
}
