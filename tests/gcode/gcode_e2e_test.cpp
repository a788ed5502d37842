// G-code lines on the real controller with the device simulator on its
// joint bus: M words enable the arm and make it ready, then straight moves
// (absolute, relative, in inches, G0 with an orientation) end on their
// targets and an arc's sampled path keeps to its circle and passes the
// expected side of it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/controller_fixture.h"

namespace {

constexpr double kPosTolMm = 0.05;      // end position against the programmed target
constexpr double kRotTolRad = 1e-3;     // end orientation
constexpr double kOnCircleTolMm = 0.3;  // sampled arc points from the circle
constexpr int kSettleMs = 15000;        // longest wait for one move

class GcodeOnTheArm : public ControllerWithArmTest {
protected:
    void SetUp() override
    {
        ControllerWithArmTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(wait_until([&] { return (cmd_ = connect_uds(uds(502))) >= 0; }, 5000000));
        text_ = connect_uds(uds(504));
        ASSERT_GE(text_, 0);
    }
    void TearDown() override
    {
        if (cmd_ >= 0)
            close(cmd_);
        if (text_ >= 0)
            close(text_);
        ControllerWithArmTest::TearDown();
    }
    // Sends one line; its result byte (-1 without a reply).
    int line(const std::string& l)
    {
        send_all(text_, Bytes(l.begin(), l.end()));
        send_all(text_, {'\n'});
        Bytes r = read_for(text_, 5, kSettleMs);
        return r.size() == 5 ? r[0] : -1;
    }
    std::vector<double> pose() { return floats(command(cmd_, 41, {}), 1); }
    // Waits until the pose is within tolerance of the target position (and
    // orientation when given); every pose seen on the way goes to `path`.
    bool reaches(const double xyz[3], const double* rpy = nullptr, std::vector<std::vector<double>>* path = nullptr)
    {
        return wait_until(
            [&] {
                std::vector<double> p = pose();
                if (p.size() != 6)
                    return false;
                if (path != nullptr)
                    path->push_back(p);
                for (int i = 0; i < 3; ++i)
                    if (std::fabs(p[i] - xyz[i]) > kPosTolMm)
                        return false;
                for (int i = 0; rpy != nullptr && i < 3; ++i)
                    if (std::fabs(std::remainder(p[3 + i] - rpy[i], 2 * M_PI)) > kRotTolRad)
                        return false;
                return true;
            },
            kSettleMs * 1000LL);
    }
    int cmd_ = -1;   // binary command connection
    int text_ = -1;  // text connection
};

std::string fmt(const char* f, double a, double b = 0, double c = 0, double d = 0, double e = 0, double g = 0)
{
    char buf[200];
    std::snprintf(buf, sizeof(buf), f, a, b, c, d, e, g);
    return buf;
}

}  // namespace

TEST_F(GcodeOnTheArm, MovesAlongTheProgrammedPath)
{
    // Enable all joints (the drives may take seconds to answer) and ready.
    ASSERT_EQ(line("M100 P1"), 0);
    ASSERT_EQ(line("M104 P0"), 0);
    EXPECT_EQ(command(cmd_, 13, {}).at(1), 0);

    // Away from singular poses with a joint move on the binary port.
    ASSERT_EQ(command(cmd_, 254, {3}).size(), 1u);
    ASSERT_EQ(command(cmd_, 23, float_bytes({0.2, -0.3, -0.5, 0.1, 0.6, -0.2, 0, 1.0, 2.0, 0})).size(), 3u);
    ASSERT_EQ(next_feedback(cmd_, 5000).type, 1);
    ASSERT_EQ(next_feedback(cmd_, 10000).type, 2);
    const std::vector<double> p0 = pose();
    ASSERT_EQ(p0.size(), 6u);
    const double rpy0[3] = {p0[3], p0[4], p0[5]};

    // Absolute line at 50 mm/s; the orientation is kept.
    ASSERT_EQ(line("G90"), 0);
    double t[3] = {p0[0] + 30, p0[1] - 20, p0[2]};
    ASSERT_EQ(line(fmt("G1 X%.3f Y%.3f F3000", t[0], t[1])), 0);
    EXPECT_TRUE(reaches(t, rpy0)) << "absolute line";

    // Offsets from the last target.
    ASSERT_EQ(line("G91"), 0);
    ASSERT_EQ(line("G1 X-10 Y10 Z10"), 0);
    t[0] -= 10, t[1] += 10, t[2] += 10;
    EXPECT_TRUE(reaches(t, rpy0)) << "relative line";

    // Half an inch down at 120 inches per minute.
    ASSERT_EQ(line("G20"), 0);
    ASSERT_EQ(line("G1 Z-0.5 F120"), 0);
    ASSERT_EQ(line("G21"), 0);
    t[2] -= 12.7;
    EXPECT_TRUE(reaches(t, rpy0)) << "line in inches";

    // Clockwise half circle in XY, centre 20 mm along x from the start: seen
    // from above it runs from the start over the +y side to the far end.
    ASSERT_EQ(line("G90"), 0);
    const double c[3] = {t[0] + 20, t[1], t[2]};
    const double end[3] = {t[0] + 40, t[1], t[2]};
    std::vector<std::vector<double>> path;
    ASSERT_EQ(line(fmt("G2 X%.3f Y%.3f I20 F1200", end[0], end[1])), 0);
    EXPECT_TRUE(reaches(end, rpy0, &path)) << "arc";
    double nearest_mid = 1e9;
    int on_way = 0;
    for (const auto& p : path) {
        const double dx = p[0] - c[0], dy = p[1] - c[1];
        const double r = std::hypot(dx, dy);
        if (std::hypot(p[0] - t[0], p[1] - t[1]) < 0.5 || std::hypot(p[0] - end[0], p[1] - end[1]) < 0.5)
            continue;  // still at the start, or already at the end
        ++on_way;
        EXPECT_NEAR(r, 20.0, kOnCircleTolMm) << p[0] << " " << p[1];
        EXPECT_NEAR(p[2], c[2], kOnCircleTolMm);
        nearest_mid = std::min(nearest_mid, std::hypot(p[0] - c[0], p[1] - (c[1] + 20.0)));
    }
    EXPECT_GT(on_way, 20);               // the path was sampled along the way
    EXPECT_LT(nearest_mid, 1.0);         // and passed the +y mid point

    // G0 back to the first pose, orientation given in degrees.
    const double d = 57.29577951308232;
    ASSERT_EQ(line(fmt("G0 X%.3f Y%.3f Z%.3f A%.4f B%.4f C%.4f", p0[0], p0[1], p0[2], p0[3] * d, p0[4] * d,
                       p0[5] * d)),
              0);
    EXPECT_TRUE(reaches(p0.data(), rpy0)) << "G0 back";
    EXPECT_EQ(line("G4 P0.2"), 0);
    EXPECT_EQ(command(cmd_, 15, {}).at(1), 0) << "no controller error";
    EXPECT_FALSE(process_gone(pid_));
}
