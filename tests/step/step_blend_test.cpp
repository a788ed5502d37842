// Joint-space corner blending in the chain, with the consumer paced at the
// motor loop's 4 ms: the joint queue must not run dry at a corner, the
// blended path stays near its corners, and the watchdog (error 25) fires only
// when the forward run of the next plan really cannot keep up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "step/step_proc.h"
#include "task/chain_fixture.h"

namespace {

using chain::Chain;

constexpr int64_t kPeriodUs = 4000;  // the motor loop's period at 250 Hz

const double kStart[7] = {0.3, 0.0, 0.1, 0, 0, 0, 0};  // TCP at (300, 0, 100)

task_t blended_joint_move(double x, double y, double radius) {
    double q[7];
    std::memcpy(q, kStart, sizeof q);
    q[0] = x / 1000.0;
    q[1] = y / 1000.0;
    task_t t = chain::joint_task(q, 0.5, 5.0);
    t.cm = radius > 0.0 ? 2 : 1;
    t.radius = radius;
    return t;
}

double dist3(const double a[3], const double b[3]) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Distance of p from the segment a-b (mm).
double dist_segment(const double p[3], const double a[3], const double b[3]) {
    double ab[3], ap[3];
    double l2 = 0.0, t = 0.0;
    for (int i = 0; i < 3; ++i) {
        ab[i] = b[i] - a[i];
        ap[i] = p[i] - a[i];
        l2 += ab[i] * ab[i];
        t += ab[i] * ap[i];
    }
    t = l2 > 0.0 ? std::fmin(1.0, std::fmax(0.0, t / l2)) : 0.0;
    double q[3];
    for (int i = 0; i < 3; ++i) q[i] = a[i] + t * ab[i];
    return dist3(p, q);
}

TEST(BlendCubic, MeetsBothEndsAndRefusesZeroDuration) {
    BlendInputs in{};
    for (int i = 0; i < 7; ++i) {
        in.qs[i] = 0.1 * i;
        in.vs[i] = 0.5 - 0.1 * i;
        in.qe[i] = 1.0 + 0.2 * i;
        in.ve[i] = -0.3 + 0.05 * i;
    }
    in.T = 0.36;
    double c[7][4];
    ASSERT_EQ(blend_cubic_coefficients(in, c), StepResult::kOk);
    for (int i = 0; i < 7; ++i) {  // joint 7 too
        const double T = in.T;
        EXPECT_NEAR(c[i][0], in.qs[i], 1e-12);
        EXPECT_NEAR(c[i][1], in.vs[i], 1e-12);
        EXPECT_NEAR(c[i][0] + c[i][1] * T + c[i][2] * T * T + c[i][3] * T * T * T, in.qe[i], 1e-12);
        EXPECT_NEAR(c[i][1] + 2 * c[i][2] * T + 3 * c[i][3] * T * T, in.ve[i], 1e-12);
    }
    in.T = 0.0;
    EXPECT_EQ(blend_cubic_coefficients(in, c), StepResult::kNoBlend);
}

// A zig-zag of blended joint moves: corners at these points (mm).
const double kCorners[][2] = {{500, 100}, {700, -100}, {900, 100}, {1100, -100}, {1300, 100}, {1500, -100}};

TEST(Blend, LongPathOfBlendedJointCornersKeepsTheJointQueueFilledAndStaysNearItsCorners) {
    Chain c(kStart);
    EXPECT_EQ(Rconfig::set_p2p_jerk(100.0), ConfigResult::kOk);
    c.pace(kPeriodUs);
    const double radius = 30.0;
    const int n = sizeof kCorners / sizeof kCorners[0];
    for (int i = 0; i < n; ++i) c.push(blended_joint_move(kCorners[i][0], kCorners[i][1], i + 1 < n ? radius : -1.0));
    ASSERT_TRUE(c.wait_idle(30000000));
    EXPECT_EQ(get_err(), 0);
    std::printf("blended joint corners: lowest joint-queue fill %d of 32, dry ticks %d\n", c.lowest_fill(),
                c.dry_ticks());
    EXPECT_GT(c.lowest_fill(), 0);
    EXPECT_EQ(c.dry_ticks(), 0);

    const auto steps = c.steps();
    ASSERT_GT(steps.size(), 100u);
    EXPECT_NEAR(steps.back().angle[0], 1.5, 1e-9);
    EXPECT_NEAR(steps.back().angle[1], -0.1, 1e-9);
    // Path: start, the corners. Points off the straight legs lie within the radius of a corner.
    std::vector<std::array<double, 3>> pts = {{300, 0, 100}};
    for (const auto& k : kCorners) pts.push_back({k[0], k[1], 100});
    double worst_off_corner = 0.0;
    int blended = 0;
    for (const step_t& s : steps) {
        const double p[3] = {s.angle[0] * 1000.0, s.angle[1] * 1000.0, s.angle[2] * 1000.0};
        double d_leg = 1e9;
        for (size_t i = 0; i + 1 < pts.size(); ++i) d_leg = std::fmin(d_leg, dist_segment(p, pts[i].data(), pts[i + 1].data()));
        if (d_leg < 0.05) continue;
        ++blended;
        double d_corner = 1e9;
        for (size_t i = 1; i + 1 < pts.size(); ++i) d_corner = std::fmin(d_corner, dist3(p, pts[i].data()));
        worst_off_corner = std::fmax(worst_off_corner, d_corner);
    }
    EXPECT_GT(blended, 5 * 10);  // every inner corner was blended over several cycles
    EXPECT_LE(worst_off_corner, radius + 0.5);
    // No stop at an inner corner: the TCP keeps moving through each of them.
    for (size_t i = 1; i + 1 < pts.size(); ++i) {
        double closest = 1e9;
        size_t at = 0;
        for (size_t k = 0; k < steps.size(); ++k) {
            const double p[3] = {steps[k].angle[0] * 1000.0, steps[k].angle[1] * 1000.0, 100.0};
            const double d = dist3(p, pts[i].data());
            if (d < closest) closest = d, at = k;
        }
        ASSERT_GT(at, 0u);
        const double step_mm = std::hypot(steps[at].angle[0] - steps[at - 1].angle[0],
                                          steps[at].angle[1] - steps[at - 1].angle[1]) * 1000.0;
        EXPECT_GT(step_mm * 250.0, 50.0) << "corner " << i;  // mm/s
    }
}

TEST(Blend, LongPathOfBlendedLinesKeepsTheJointQueueFilled) {
    Chain c(kStart);
    c.pace(kPeriodUs);
    const int n = sizeof kCorners / sizeof kCorners[0];
    for (int i = 0; i < n; ++i) {
        const double pose[6] = {kCorners[i][0], kCorners[i][1], 100.0, 0, 0, 0};
        task_t t = chain::line_task(pose, 400.0, 4000.0);
        t.cm = i + 1 < n ? 7 : 6;
        t.radius = i + 1 < n ? 30.0 : -1.0;
        c.push(t);
    }
    ASSERT_TRUE(c.wait_idle(30000000));
    EXPECT_EQ(get_err(), 0);
    std::printf("blended lines: lowest joint-queue fill %d of 32, dry ticks %d\n", c.lowest_fill(), c.dry_ticks());
    EXPECT_GT(c.lowest_fill(), 0);
    EXPECT_EQ(c.dry_ticks(), 0);
}

TEST(Blend, NoBlendWithRadiusZeroOrIntoAMoveShorterThanTheRadius) {
    struct Case {
        const char* name;
        double radius;
        double next_x;  // end of the second move (mm); the first ends at (500, 100)
    } cases[] = {{"radius 0", 0.0, 700.0}, {"next move shorter than the radius", 30.0, 510.0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Chain c(kStart);
        EXPECT_EQ(Rconfig::set_p2p_jerk(100.0), ConfigResult::kOk);
        task_t first = blended_joint_move(500.0, 100.0, k.radius);
        first.cm = 2;
        c.push(first);
        c.push(blended_joint_move(k.next_x, 100.0, -1.0));
        ASSERT_TRUE(c.wait_idle());
        EXPECT_EQ(get_err(), 0);
        // The arm reaches the corner itself.
        bool at_corner = false;
        for (const step_t& s : c.steps())
            if (std::fabs(s.angle[0] - 0.5) < 1e-9 && std::fabs(s.angle[1] - 0.1) < 1e-9) at_corner = true;
        EXPECT_TRUE(at_corner);
    }
}

TEST(Blend, FeedbackCheckBetweenBlendedMovesGivesOneMarkedRecordJustBeforeTheNextMove) {
    Chain c(kStart);
    EXPECT_EQ(Rconfig::set_p2p_jerk(100.0), ConfigResult::kOk);
    c.pace(kPeriodUs);
    set_war(0);
    c.push(blended_joint_move(500.0, 100.0, 30.0));
    task_t fc{};
    fc.cm = 99;
    fc.cmd = Chain::command(253, 3);
    c.push(fc);
    c.push(blended_joint_move(700.0, -100.0, -1.0));
    ASSERT_TRUE(c.wait_idle());
    EXPECT_EQ(get_err(), 0);
    EXPECT_EQ(get_war(), 0);
    const auto reports = c.reports();
    // started 1, finished 1, the mark (code 2), started 2, finished 2.
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[0].type, FB_STARTED);
    EXPECT_EQ(reports[1].type, FB_FINISHED);
    EXPECT_EQ(reports[2].type, FB_FINISHED);
    EXPECT_EQ(reports[2].code, 2);
    EXPECT_EQ(reports[3].type, FB_STARTED);
    EXPECT_EQ(reports[4].type, FB_FINISHED);
    // The blend really ran: the corner itself was never reached.
    for (const step_t& s : c.steps())
        EXPECT_FALSE(std::fabs(s.angle[0] - 0.5) < 1e-6 && std::fabs(s.angle[1] - 0.1) < 1e-6);
}

// Inverse kinematics that takes 3 ms: the forward run of a long line cannot keep up.
int slow_ik(const double T[16], const double seed[7], double q[7], uint8_t j, IkSolutionList* l, uint8_t c) {
    sleep_us(3000);
    return chain::gantry_ik(T, seed, q, j, l, c);
}

TEST(Blend, WatchdogRaises25OnlyWhenTheForwardRunCannotKeepUp) {
    for (bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "slow inverse kinematics" : "fast inverse kinematics");
        Chain c(kStart);
        EXPECT_EQ(Rconfig::set_p2p_jerk(100.0), ConfigResult::kOk);
        c.pace(kPeriodUs);
        // Only the line needs inverse kinematics (one per cycle, 3 ms of the 4 ms period).
        if (slow) chain::gantry_model().ik = &slow_ik;
        c.push(blended_joint_move(500.0, 100.0, 150.0));
        const double pose[6] = {500.0, 500.0, 100.0, 0, 0, 0};
        c.push(chain::line_task(pose, 100.0, 2000.0));
        c.wait_idle(30000000);
        chain::gantry_model().ik = &chain::gantry_ik;
        EXPECT_EQ(get_err(), slow ? ERR_PLANNING : 0);
        set_err(0);
    }
}

}  // namespace
