// The force/torque sensor and its applications on the real controller program
// against the device simulator: the sensor stream and the loop's rate, the
// sensor models' limits, zeroing, and impedance and force control closing the
// loop over scripted forces (a constant push, a spring against a virtual wall).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "maths/pose_geometry.h"
#include "runtime/rt_helpers.h"
#include "support/controller_fixture.h"

namespace {

constexpr uint8_t kFailed = 0x08;

// Distance of two poses' positions, mm.
double distance(const std::vector<double>& a, const std::vector<double>& b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

class FtWireTest : public ControllerWithArmTest {
protected:
    void SetUp() override
    {
        ControllerWithArmTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(connect_enabled(&fd_, 3));
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
        ControllerWithArmTest::TearDown();
    }
    // Time stamps (us) of the simulator's log lines holding `what`.
    std::vector<int64_t> stamps(const std::string& log, const std::string& what)
    {
        std::vector<int64_t> t;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);)
            if (line.find(what) != std::string::npos)
                t.push_back(std::stoll(line));
        return t;
    }
    // The typical spacing (us) of stamps: their median step, which a few
    // late cycles of a loaded machine do not move.
    static int64_t median_step(const std::vector<int64_t>& t)
    {
        std::vector<int64_t> d;
        for (size_t i = 1; i < t.size(); ++i)
            d.push_back(t[i] - t[i - 1]);
        if (d.empty())
            return 0;
        std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
        return d[d.size() / 2];
    }
    // The simulator's request log once it holds `n` of the loop's feedback
    // reads of joint 1 (one a cycle), without emptying it.
    std::string log_of_cycles(size_t n)
    {
        std::string log;
        EXPECT_TRUE(wait_until([&] { return stamps(log = sim("log peek"), kCycleRead).size() >= n; }, 20000000));
        return log;
    }
    static constexpr const char* kCycleRead = "id=1 fc=0x44 reg=0x0040";  // the loop's feedback read of joint 1
    int error_code()
    {
        Bytes r = command(fd_, 15, {});
        return r.size() == 3 ? r[1] : -1;
    }
    void clear_error()
    {
        command(fd_, 16, {});
        command(fd_, 12, {0});
    }
    std::vector<double> ft(int selector = 0)
    {
        Bytes r = command(fd_, 200, selector != 0 ? Bytes{uint8_t(selector)} : Bytes{});
        return floats(r, 1);
    }
    std::vector<double> pose()
    {
        return floats(command(fd_, 41, {}), 1);
    }
    // Whether the tool comes to rest: two poses 200 ms apart within 0.02 mm
    // of each other; *p becomes the pose it rests at. The law settles in its
    // own cycles, which a loaded machine spreads over more time.
    bool settled(std::vector<double>* p)
    {
        return wait_until(
            [&] {
                const std::vector<double> now = pose();
                const bool still = now.size() == 6 && p->size() == 6 && distance(*p, now) < 0.02;
                *p = now;
                return still;
            },
            20000000, 200000);
    }
    bool ok(const Bytes& r) { return r.size() >= 1 && (r[0] & kFailed) == 0; }
    std::string out() { return read_file(dir_ + "/out.txt"); }

    int fd_ = -1;
};

TEST_F(FtWireTest, SensorStreamLimitsAndZeroing)
{
    sim("log clear");
    ASSERT_TRUE(ok(command(fd_, 201, {1})));
    std::string log = log_of_cycles(200);
    // The model registers are read once, then the value block once a cycle of
    // the loop, which runs at the sensor's 200 Hz. Judged by the loop's own
    // cycles and the simulator's stamps of them: a loaded machine may delay a
    // cycle, never change the period.
    for (const char* reg : {"reg=0x0300", "reg=0x0301", "reg=0x0302", "reg=0x0303"})
        EXPECT_EQ(stamps(log, std::string("id=8 fc=0x41 ") + reg).size(), 1u) << reg;
    const auto reads = stamps(log, "id=8 fc=0x44 reg=0x0010 n=14");
    ASSERT_FALSE(reads.empty());
    auto cycles = stamps(log, kCycleRead);
    // The cycles since the first value read: the stream starts with the model reads.
    cycles.erase(cycles.begin(), std::lower_bound(cycles.begin(), cycles.end(), reads.front()));
    EXPECT_NEAR(double(reads.size()), double(cycles.size()), 2.0);
    EXPECT_NEAR(median_step(reads), 5000, 500);
    EXPECT_NEAR(median_step(cycles), 5000, 500);
    EXPECT_TRUE(output_shows("FT (AI15) Model Limit Update..."));

    // Raw Fx from its two registers, the low half first.
    sim("set motor 8 0x12 0x0000");
    sim("set motor 8 0x13 0x3F80");
    EXPECT_TRUE(wait_until([&] { return ft(1).at(0) == 1.0f; }, 5000000)) << ft(1).at(0);

    // AI15: the raw Fz is checked against 400 x 1.25. Once the sample is
    // read, a few more cycles show that it raised nothing.
    sim("ft 0 0 499 0 0 0");
    EXPECT_TRUE(wait_until([&] { return std::fabs(ft(1).at(2) - 499.0) < 0.01; }, 5000000)) << ft(1).at(2);
    ASSERT_TRUE(reports_span(100000));
    EXPECT_EQ(error_code(), 0);
    sim("ft 0 0 501 0 0 0");
    ASSERT_TRUE(wait_until([&] { return error_code() == 53; }, 2000000));
    EXPECT_TRUE(output_shows("FT_OVERLOAD_ERR! raw_force : "));
    EXPECT_EQ(command(fd_, 212, {}).at(2), 0);  // the overload stopped the stream

    // Another model: the filtered, zero-compensated Fz against 200 x 1.5 + 50.
    clear_error();
    sim("ftmodel AI13");
    sim("ft 0 0 349 0 0 0");
    ASSERT_TRUE(ok(command(fd_, 201, {1})));
    EXPECT_TRUE(output_shows("FT (AI13) Model Limit Update..."));
    EXPECT_TRUE(wait_until([&] { return std::fabs(ft(1).at(2) - 349.0) < 0.01; }, 5000000)) << ft(1).at(2);
    ASSERT_TRUE(reports_span(300000));  // the filter's settling, in which nothing is raised either
    EXPECT_EQ(error_code(), 0);
    sim("ft 0 0 351 0 0 0");
    ASSERT_TRUE(wait_until([&] { return error_code() == 53; }, 2000000));
    EXPECT_TRUE(output_shows("FT_OVERLOAD_ERR! ext_force(no load compensate, but zero compensated) : "));

    // Zeroing a constant sample.
    clear_error();
    sim("ft 1 2 3 0.1 0.2 0.3");
    ASSERT_TRUE(ok(command(fd_, 201, {1})));
    ASSERT_TRUE(ok(command(fd_, 206, {})));
    ASSERT_TRUE(wait_until([&] { return out().find("torque offset:") != std::string::npos; }, 2000000));
    EXPECT_TRUE(output_shows("1.000000\t2.000000\t3.000000\t0.100000\t0.200000\t0.300000"));
    auto zeroed = [&] {
        const std::vector<double> v = ft();
        return v.size() == 6 && std::all_of(v.begin(), v.end(), [](double x) { return std::fabs(x) <= 1e-4; });
    };
    EXPECT_TRUE(wait_until(zeroed, 5000000));

    // Stopping brings the loop back to 250 Hz, without a sensor read.
    ASSERT_TRUE(ok(command(fd_, 201, {0})));
    ASSERT_TRUE(wait_until([&] { return command(fd_, 212, {}).at(2) == 0; }, 5000000));
    ASSERT_TRUE(reports_span(20000));  // a cycle that was running when the stream stopped
    sim("log clear");
    log = log_of_cycles(250);
    EXPECT_TRUE(stamps(log, "id=8 fc=0x44").empty());
    EXPECT_NEAR(median_step(stamps(log, kCycleRead)), 4000, 400);
    EXPECT_FALSE(process_gone(pid_));
}

// A joint move (code 23) to J and its finished feedback.
void move_to(int fd, const std::vector<double>& J)
{
    Bytes req = float_bytes(J);
    Bytes tail = float_bytes({1.0, 2.0, 0});
    req.insert(req.end(), tail.begin(), tail.end());
    ASSERT_EQ(command(fd, 23, req).size(), 3u);
    ASSERT_EQ(next_feedback(fd, 5000).type, 1);
    ASSERT_EQ(next_feedback(fd, 10000).type, 2);
}


TEST_F(FtWireTest, ImpedanceYieldsToAPushAndComesBack)
{
    const std::vector<double> J = {0.1, -0.1, -0.2, 0.1, 0.2, 0.1, 0};
    move_to(fd_, J);
    ASSERT_TRUE(ok(command(fd_, 201, {1})));
    // Tool x only: 1 kg, 1000 N/m, critically damped; the configured dead band is 0.6 N.
    Bytes imp = {1, 1, 0, 0, 0, 0, 0};
    for (const auto& part : {float_bytes({1, 1, 1, 0.01, 0.01, 0.01}), float_bytes({1000, 1000, 1000, 10, 10, 10}),
                             float_bytes({0, 0, 0, 0, 0, 0})})
        imp.insert(imp.end(), part.begin(), part.end());
    ASSERT_TRUE(ok(command(fd_, 207, imp)));
    ASSERT_TRUE(ok(command(fd_, 202, {1})));
    ASSERT_EQ(command(fd_, 12, {0}).size(), 1u);
    // Without a force the law settles on the commanded pose and holds it.
    std::vector<double> p0 = pose();
    ASSERT_EQ(p0.size(), 6u);
    ASSERT_TRUE(settled(&p0)) << "error " << error_code();

    // The push: the tool yields F / K (mm), less the dead band, and stays there.
    sim("ft 10 0 0 0 0 0");
    const double yield = (10.0 - 0.6) / 1000.0 * 1000.0;
    EXPECT_TRUE(wait_until([&] { return std::fabs(distance(p0, pose()) - yield) < 0.5; }, 20000000))
        << distance(p0, pose()) << " mm, error " << error_code();
    std::vector<double> p1 = pose();
    EXPECT_TRUE(settled(&p1));
    EXPECT_NEAR(distance(p0, p1), yield, 0.5) << "error " << error_code();
    EXPECT_EQ(error_code(), 0);
    sim("ft 0 0 0 0 0 0");
    EXPECT_TRUE(wait_until([&] { return distance(p0, pose()) < 0.2; }, 20000000)) << distance(p0, pose());
    EXPECT_EQ(command(fd_, 203, {}).at(1), 1);
    EXPECT_FALSE(process_gone(pid_));
}

TEST_F(FtWireTest, ForceControlSettlesAgainstAVirtualWall)
{
    const std::vector<double> J = {0.1, -0.1, -0.2, 0.1, 0.2, 0.1, 0};
    move_to(fd_, J);
    const std::vector<double> p0 = pose();
    ASSERT_EQ(p0.size(), 6u);
    // The wall: its normal is the tool z axis at p0, and the tool's depth in it
    // is linearised in the joint pulses from the controller's own kinematics.
    double T[16];
    pose_to_frame(p0.data(), T);
    const double n[3] = {T[2], T[6], T[10]};
    std::istringstream targets(sim("targets"));
    std::string word;
    while (targets >> word && word != "present") {
    }
    double pulses[7] = {};
    for (double& v : pulses)
        targets >> v;
    const double delta = 0.01;  // rad
    double g[7] = {}, s0 = 0.0;
    for (int k = 0; k < 6; ++k) {
        std::vector<double> q = J;
        q[k] += delta;
        const std::vector<double> pk = floats(command(fd_, 44, float_bytes(q)), 1);
        ASSERT_EQ(pk.size(), 6u);
        const double per_pulse = J[k] / pulses[k];  // rad
        for (int i = 0; i < 3; ++i)
            g[k] += n[i] * (pk[i] - p0[i]) / delta * per_pulse;
        s0 -= g[k] * pulses[k];
    }
    const double k_wall = 10.0, target = 20.0;  // N/mm, N
    std::ostringstream wall;
    wall << "ftwall 2 " << k_wall << " " << s0;
    for (double v : g)
        wall << " " << v;
    ASSERT_EQ(sim(wall.str()), "");

    ASSERT_TRUE(ok(command(fd_, 201, {1})));
    Bytes gains = float_bytes({0, 0, 0.005, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 100, 100, 1, 1, 1});
    ASSERT_TRUE(ok(command(fd_, 208, gains)));
    Bytes fc = {1, 0, 0, 1, 0, 0, 0};
    for (const auto& part : {float_bytes({0, 0, target, 0, 0, 0}), float_bytes({0, 0, 0, 0, 0, 0})})
        fc.insert(fc.end(), part.begin(), part.end());
    ASSERT_TRUE(ok(command(fd_, 209, fc)));
    ASSERT_TRUE(ok(command(fd_, 202, {2})));
    ASSERT_EQ(command(fd_, 12, {0}).size(), 1u);

    // Settled within the dead band of the target (0.002 x 20 N), and the tool
    // sits target / k_wall deep in the wall.
    const double dead = 0.002 * target;
    EXPECT_TRUE(wait_until([&] { return std::fabs(ft().at(2) + target) <= dead + 1e-3; }, 20000000))
        << ft().at(2);
    ASSERT_TRUE(reports_span(500000));  // and stays so
    EXPECT_NEAR(ft().at(2), -target, dead + 1e-3);
    const std::vector<double> p1 = pose();
    double depth = 0.0;
    for (int i = 0; i < 3; ++i)
        depth += n[i] * (p1[i] - p0[i]);
    EXPECT_NEAR(depth, target / k_wall, 0.1);
    EXPECT_EQ(error_code(), 0);
    EXPECT_FALSE(process_gone(pid_));
}

}  // namespace

// Two failed sensor reads in a row are the sensor's own error 50, not a drive
// error of its bus id, and they stop the stream.
TEST_F(FtWireTest, TwoFailedSensorReadsRaiseFiftyAndStopTheStream)
{
    ASSERT_EQ(sim("ft 0 0 0 0 0 0"), "");
    ASSERT_TRUE(ok(command(fd_, 201, {1})));
    ASSERT_EQ(command(fd_, 212, {}).at(2), 1);
    ASSERT_EQ(sim("fault motor 8 0x0010 error 2 3"), "");
    ASSERT_TRUE(wait_until([&] { return error_code() != 0; }, 2000000));
    EXPECT_EQ(error_code(), 50) << out();
    EXPECT_EQ(command(fd_, 212, {}).at(2), 0);
}
