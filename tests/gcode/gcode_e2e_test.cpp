// G-code lines on the real controller: M words enable the arm and make it
// ready, straight moves (absolute, relative, in inches, G0 with an
// orientation) end on their targets, and an arc's sampled path keeps to its
// circle and passes the expected side of it. The whole program runs in the
// controller's simulation mode; a shorter one drives the device simulator
// over the joint bus, whose answers can come late on a loaded machine.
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
constexpr int kSettleMs = 15000;        // longest wait for one move or the enabling
constexpr double kDegPerRad = 57.29577951308232;

std::string fmt(const char* f, double a, double b = 0, double c = 0, double d = 0, double e = 0, double g = 0)
{
    char buf[200];
    std::snprintf(buf, sizeof(buf), f, a, b, c, d, e, g);
    return buf;
}

class GcodeProgram : public ControllerServersTest {
protected:
    void SetUp() override
    {
        ControllerServersTest::SetUp();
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
        ControllerServersTest::TearDown();
    }
    // Sends one line; its 5-byte reply (empty without one).
    Bytes reply(const std::string& l)
    {
        send_all(text_, Bytes(l.begin(), l.end()));
        send_all(text_, {'\n'});
        return read_for(text_, 5, kSettleMs);
    }
    // Sends one line; its result byte (-1 without a reply).
    int line(const std::string& l)
    {
        Bytes r = reply(l);
        return r.size() == 5 ? r[0] : -1;
    }
    std::vector<double> pose() { return floats(command(cmd_, 41, {}), 1); }
    // Waits until the pose is within tolerance of the target position and
    // the start orientation; every pose seen on the way goes to `path`.
    bool reaches(const double xyz[3], std::vector<std::vector<double>>* path = nullptr)
    {
        return wait_until(
            [&] {
                std::vector<double> p = pose();
                if (p.size() != 6)
                    return false;
                if (path != nullptr)
                    path->push_back(p);
                for (int i = 0; i < 3; ++i)
                    if (std::fabs(p[i] - xyz[i]) > kPosTolMm ||
                        std::fabs(std::remainder(p[3 + i] - p0_[3 + i], 2 * M_PI)) > kRotTolRad)
                        return false;
                return true;
            },
            kSettleMs * 1000LL);
    }

    // Enables all joints and makes the arm ready by M words (in simulation
    // mode when asked), then moves away from singular poses with a joint
    // move on the binary port; p0_ is the pose there.
    void start_program(bool simulation)
    {
        ASSERT_EQ(line("M100 P1"), 0);
        if (simulation) {
            ASSERT_EQ(command(cmd_, 79, {1}).size(), 1u);
        }
        ASSERT_EQ(line("M104 P0"), 0);
        // Ready is 0, or 2 (idle in motion) when the motor loop found its queue
        // empty after the record of the resynchronisation a start from a stop makes.
        const uint8_t ready = command(cmd_, 13, {}).at(1);
        ASSERT_TRUE(ready == 0 || ready == 2) << int(ready);
        ASSERT_EQ(command(cmd_, 254, {3}).size(), 1u);
        ASSERT_EQ(command(cmd_, 23, float_bytes({0.2, -0.3, -0.5, 0.1, 0.6, -0.2, 0, 1.0, 2.0, 0})).size(), 3u);
        ASSERT_EQ(next_feedback(cmd_, 5000).type, 1);
        ASSERT_EQ(next_feedback(cmd_, 10000).type, 2);
        p0_ = pose();
        ASSERT_EQ(p0_.size(), 6u);
        std::copy(p0_.begin(), p0_.begin() + 3, at_);
    }
    // Absolute line at 50 mm/s to 30 mm along x and -20 mm along y; the orientation is kept.
    void absolute_line()
    {
        ASSERT_EQ(line("G90"), 0);
        at_[0] += 30, at_[1] -= 20;
        ASSERT_EQ(line(fmt("G1 X%.3f Y%.3f F3000", at_[0], at_[1])), 0);
        EXPECT_TRUE(reaches(at_)) << "absolute line";
    }
    // Clockwise half circle in XY, centre 20 mm along x from the start: seen
    // from above it runs from the start over the +y side to the far end.
    void half_circle()
    {
        ASSERT_EQ(line("G90"), 0);
        const double c[3] = {at_[0] + 20, at_[1], at_[2]};
        const double end[3] = {at_[0] + 40, at_[1], at_[2]};
        std::vector<std::vector<double>> path;
        ASSERT_EQ(line(fmt("G2 X%.3f Y%.3f I20 F1200", end[0], end[1])), 0);
        EXPECT_TRUE(reaches(end, &path)) << "arc";
        double nearest_mid = 1e9;
        int on_way = 0;
        for (const auto& p : path) {
            if (std::hypot(p[0] - at_[0], p[1] - at_[1]) < 0.5 || std::hypot(p[0] - end[0], p[1] - end[1]) < 0.5)
                continue;  // still at the start, or already at the end
            ++on_way;
            EXPECT_NEAR(std::hypot(p[0] - c[0], p[1] - c[1]), 20.0, kOnCircleTolMm) << p[0] << " " << p[1];
            EXPECT_NEAR(p[2], c[2], kOnCircleTolMm);
            nearest_mid = std::min(nearest_mid, std::hypot(p[0] - c[0], p[1] - (c[1] + 20.0)));
        }
        EXPECT_GT(on_way, 20);        // the path was sampled along the way
        EXPECT_LT(nearest_mid, 1.0);  // and passed the +y mid point
        std::copy(end, end + 3, at_);
    }

    int cmd_ = -1;            // binary command connection
    int text_ = -1;           // text connection
    std::vector<double> p0_;  // pose after the joint move: mm, rad
    double at_[3] = {};       // position the last move ended on, mm
};

class GcodeOnTheArm : public GcodeProgram {
protected:
    GcodeOnTheArm() { with_arm_ = true; }
};

}  // namespace

TEST_F(GcodeProgram, MovesAlongTheProgrammedPathInSimulation)
{
    start_program(true);
    if (HasFatalFailure())
        return;
    absolute_line();

    // Offsets from the last target.
    ASSERT_EQ(line("G91"), 0);
    ASSERT_EQ(line("G1 X-10 Y10 Z10"), 0);
    at_[0] -= 10, at_[1] += 10, at_[2] += 10;
    EXPECT_TRUE(reaches(at_)) << "relative line";

    // Outputs queued between moves and written at once leave the motion going.
    EXPECT_EQ(line("M62 P1"), 0);
    EXPECT_EQ(line("M64 P2"), 0);

    // Half an inch down at 120 inches per minute.
    ASSERT_EQ(line("G20"), 0);
    ASSERT_EQ(line("G1 Z-0.5 F120"), 0);
    ASSERT_EQ(line("G21"), 0);
    at_[2] -= 12.7;
    EXPECT_TRUE(reaches(at_)) << "line in inches";

    half_circle();

    // G0 back to the first pose, orientation given in degrees.
    const double* p = p0_.data();
    ASSERT_EQ(line(fmt("G0 X%.3f Y%.3f Z%.3f A%.4f B%.4f C%.4f", p[0], p[1], p[2], p[3] * kDegPerRad,
                       p[4] * kDegPerRad, p[5] * kDegPerRad)),
              0);
    EXPECT_TRUE(reaches(p)) << "G0 back";
    EXPECT_EQ(line("G4 P0.2"), 0);
    EXPECT_EQ(command(cmd_, 15, {}).at(1), 0) << "no controller error";

    // More than 100 passes: the line is queued, the task process refuses the
    // arc with the circle error, and the next line reply carries it.
    ASSERT_EQ(line(fmt("G2 X%.3f Y%.3f I20 P101", p[0] + 40, p[1])), 0);
    EXPECT_TRUE(wait_until([&] { return command(cmd_, 15, {}).at(1) == 32; }, 5000000));
    const Bytes r = reply("G21");
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[1] & 0x0F, 4);  // stopped
    EXPECT_EQ(r[2], 32);
    EXPECT_FALSE(process_gone(pid_));
}

TEST_F(GcodeOnTheArm, MovesTheSimulatedArm)
{
    start_program(false);
    if (HasFatalFailure())
        return;
    absolute_line();
    half_circle();
    EXPECT_EQ(command(cmd_, 15, {}).at(1), 0) << "no controller error";
    EXPECT_FALSE(process_gone(pid_));
}
