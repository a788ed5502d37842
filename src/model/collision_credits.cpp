/*
 * Compares two torque values per joint once per control step and turns lasting deviation into a
 * collision report. Joints near rest accumulate time in the caller's StaticCredit, while moving
 * joints accumulate credits in the caller's array, so both must persist between calls. Thresholds
 * come from the sensitivity column, scaled per joint by credit_joint_factor.
 */
#include "model/collision_credits.h"

#include <cmath>

#include "debug/log_write_buf.h"

namespace {

// Threshold tables by sensitivity level (columns 0..4).
constexpr double kStaticThreshold[5] = {60, 35, 25, 15, 12};     // N·m
constexpr double kStaticTime[5] = {2.0, 1.2, 1.0, 0.8, 0.5};     // s
constexpr double kHighThreshold[5] = {30, 20, 15, 10, 6};        // T1, N·m
constexpr double kLowThreshold[5] = {20, 15, 10, 6, 4};          // T2, N·m
constexpr double kHighTime[5] = {0.18, 0.2, 0.15, 0.13, 0.15};   // R1, s
constexpr double kLargeTime[5] = {0.3, 0.4, 0.3, 0.3, 0.3};      // R2, s
constexpr double kLowTime[5] = {1.5, 1.5, 1.5, 1.0, 1.0};        // R3, s

// Below this speed a joint is timed by the static branch (rad/s).
constexpr double kStaticSpeed = 0.01;
// Below this speed a joint counts as standing still and is not timed (rad/s).
constexpr double kStillSpeed = 0.0005;

}  // namespace

// The scales multiply: joint index 5 on type 12 with ddq 5 gives 0.5 * 1.1 * 1.5 = 0.825.
double credit_joint_factor(int robot_type, int i, double ddq)
{
    double e = 1.0;
    if (i >= 4) e = robot_type == 9 ? 0.15 : 0.5;
    if (robot_type == 12) e *= 1.1;
    if (std::fabs(ddq) > 4.0) e *= 1.5;
    return e;
}

int detect_collision_credits(const CreditContext& ctx, const double* ddq, const double* dq,
                             const double* tau_s, const double* tau_m, double* credits, int hit[2],
                             StaticCredit* sc)
{
    // Leaves credits, timers and hit untouched, so accumulated state resumes when sens becomes
    // nonzero again.
    if (ctx.sens == 0.0) return 0;
    const int lv = ctx.level < 0 ? 0 : (ctx.level > kCollisLevelMax ? kCollisLevelMax : ctx.level);
    const int n = ctx.joints < 0 ? 0 : (ctx.joints > 7 ? 7 : ctx.joints);
    int max_diff_index = 0;
    double max_diff = 0.0;
    bool collision = false;
    for (int i = 0; i < n; ++i) {
        const double e = credit_joint_factor(ctx.robot_type, i, ddq[i]);
        const double f = std::fabs(tau_s[i] - tau_m[i]);
        if (f > max_diff) {
            max_diff = f;
            max_diff_index = i;
        }
        const double v = std::fabs(dq[i]);
        if (v < kStaticSpeed) {
            if (v > kStillSpeed && f > kStaticThreshold[lv] * e) {
                sc->t[i] += ctx.dt;
                if (sc->t[i] > kStaticTime[lv]) {
                    hit[0] = hit[1] = i;
                    sc->t[i] = 0.0;
                    // Returning here skips the remaining joints, whose timers and credits stay as
                    // they were for this call.
                    return -1;
                }
            } else {
                sc->t[i] = 0.0;
            }
            // Credits of a slow joint are neither raised nor cleared, so they carry over until it
            // moves again.
            continue;
        }
        sc->t[i] = 0.0;
        double m = f;
        double mark = 0.0;
        // A measured torque of the model's sign but smaller magnitude is no deviation.
        if (tau_s[i] > 0.0 && tau_m[i] > 0.0 && tau_s[i] < tau_m[i]) {
            m = 0.0;
            mark = -1.0;
        } else if (tau_s[i] < 0.0 && tau_m[i] < 0.0 && tau_s[i] > tau_m[i]) {
            m = 0.0;
            mark = -2.0;
        }
        // At level 2 with e = 1, m = 12 exceeds 10 but not 15: tau_m = 4 fills the credit in about
        // 0.3 s, tau_m = 6 in about 1.5 s. At or below the low threshold the credit drops at once.
        if (m > kHighThreshold[lv] * e)
            credits[i] += kCreditLimit / (kHighTime[lv] * ctx.freq);
        else if (m > kLowThreshold[lv] * e && m > std::fabs(2.5 * tau_m[i]))
            credits[i] += kCreditLimit / (kLargeTime[lv] * ctx.freq);
        else if (m > kLowThreshold[lv] * e)
            credits[i] += kCreditLimit / (kLowTime[lv] * ctx.freq);
        else
            credits[i] = mark;
        if (credits[i] > kCreditLimit) {
            log_double_array("collision credits for each axis:", credits, 6, false);
            // Capped at the limit, so the next call that adds credit reports again.
            credits[i] = kCreditLimit;
            hit[0] = hit[1] = i;
            collision = true;
        }
    }
    // max_diff is unscaled and covers slow joints too; hit[1] still names the joint whose credit
    // passed.
    if (collision && hit[1] >= 3 && max_diff_index <= 2) {
        log_printf("returned max_diff_index (%d) instead of max_credit_index (%d)\n", max_diff_index, hit[1]);
        hit[0] = max_diff_index;
    }
    return collision ? -1 : 0;
}
