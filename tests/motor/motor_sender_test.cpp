// The target sender's broadcast count check against the simulated drives, and
// the moving windows of the motor loop.
#include <gtest/gtest.h>

#include <string>

#include "alloc_probe.h"
#include "joint_bus_fixture.h"
#include "motor/motor_sender.h"
#include "motor/moving_window.h"
#include "ry_state/ry_state.h"

namespace {

using bustest::lines_with;

// ---------------------------------------------------------------- windows

TEST(MovingWindow, AverageFilledWithTheFirstSampleStaysThere)
{
    MovingWindow w;
    w.fill_value(4, 2.5);
    // Six updates are more than the window's four places, so the preset samples have been pushed
    // out by real ones before 6.5 arrives.
    for (int i = 0; i < 6; ++i)
        EXPECT_DOUBLE_EQ(w.average(2.5), 2.5);
    EXPECT_DOUBLE_EQ(w.average(6.5), 3.5);  // (2.5 x 3 + 6.5) / 4
}

TEST(MovingWindow, DelayReturnsEachValueTenUpdatesLater)
{
    MovingWindow w;
    w.fill_zero(10);
    // Twenty-five updates take a length of ten past two full turns. The tenth call still returns a
    // preset zero, the eleventh returns 1 and the last returns 15.
    for (int i = 1; i <= 25; ++i)
        EXPECT_DOUBLE_EQ(w.delay(i), i <= 10 ? 0.0 : i - 10.0) << i;
}

TEST(MovingWindow, TextListsOldestFirstAndStaysInItsBuffer)
{
    MovingWindow w;
    w.fill_zero(3);
    w.average(1.5);
    char buf[64];
    // Each value prints as eight characters and a space, so three values make 27. The terminator
    // is not counted.
    EXPECT_EQ(w.to_text(buf, sizeof buf), 27);
    EXPECT_STREQ(buf, "0.000000 0.000000 1.500000 ");
    // Ten bytes hold one nine-character entry and its terminator. The second entry has no room and
    // is left out whole, not cut in the middle.
    char small[10];
    EXPECT_EQ(w.to_text(small, sizeof small), 9);
    EXPECT_STREQ(small, "0.000000 ");
}

TEST(MovingWindow, NonPositiveLengthCreatesNothing)
{
    MovingWindow w;
    w.fill_value(0, 3.0);
    EXPECT_FALSE(w.valid());
    w.fill_zero(-2);
    EXPECT_FALSE(w.valid());
    EXPECT_DOUBLE_EQ(w.average(4.0), 4.0);  // passes values through instead of dividing by zero
}

// ---------------------------------------------------------------- sender

class Sender : public bustest::JointBusTest {
protected:
    // n cycles of the motor loop's tail: one target broadcast, one check step.
    void cycles(MotorSender& s, int n)
    {
        // The arrays have seven entries but the broadcast carries six values (n=6).
        const double joints[7] = {};
        for (int i = 0; i < n; ++i) {
            // The send comes before the check, so the check step of cycle 300 already sees 300
            // sends.
            s.send_angles(joints);
            s.check_noack();
        }
        sync();
    }
};

TEST_F(Sender, ResetPresetsCountersAndTheCheckStartsAfterThreeHundredSends)
{
    MotorSender s;
    // Constructing the sender is enough to write zero to register 0x0019 of the six drives.
    // Reading the log must also consume it: otherwise these writes would turn up again in the next
    // read and break the check that the register was left alone.
    std::string log = sim.cmd("log");
    EXPECT_EQ(bustest::ids_of(lines_with(log, {"fc=0x64 reg=0x0019", "answered", "values=0"})), bustest::ids_1_to_6())
        << log;

    cycles(s, 299);
    log = sim.cmd("log");
    EXPECT_EQ(lines_with(log, {"fc=0x67 reg=0x0700 n=6 broadcast"}).size(), 299u);
    EXPECT_TRUE(lines_with(log, {"reg=0x0019"}).empty()) << "checked before the 300th send";

    cycles(s, 1);
    log = sim.cmd("log");
    auto reads = lines_with(log, {"reg=0x0019"});
    // Without this, an empty log would pass the size comparison below as 0 == 0.
    ASSERT_FALSE(reads.empty());
    // Comparing sizes instead of expecting one line allows a repeated request, but fails if the
    // step touches another drive or uses another function code.
    EXPECT_EQ(lines_with(log, {"id=1 fc=0x41 reg=0x0019"}).size(), reads.size()) << log;
    // The step after a drive's read resets that same drive, so a drive takes two cycles: read at
    // send 300, reset at send 301.
    cycles(s, 1);
    log = sim.cmd("log");
    auto resets = lines_with(log, {"reg=0x0019"});
    ASSERT_FALSE(resets.empty());
    EXPECT_EQ(lines_with(log, {"id=1 fc=0x64 reg=0x0019", "values=0"}).size(), resets.size()) << log;
}

TEST_F(Sender, CorrectCountersAreNeverReported)
{
    MotorSender s;
    testing::internal::CaptureStdout();
    cycles(s, 2 * (kNoackCheckAfter + kNoackCheckSteps) + 5);  // two full check cycles
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("get_ack_nums"), std::string::npos) << out;
    EXPECT_EQ(bustest::ids_of(lines_with(sim.cmd("log"), {"fc=0x41 reg=0x0019"})), bustest::ids_1_to_6());
    EXPECT_EQ(get_err(), 0);
}

TEST_F(Sender, ThreeDroppedBroadcastsAreReportedOnce)
{
    MotorSender s;
    // The fault is set after the constructor has zeroed the counters and before the first
    // broadcast, so the three losses fall in the first counted stretch.
    ASSERT_EQ(sim.cmd("fault motor 2 0x0700 dropbcast 3"), "");
    testing::internal::CaptureStdout();
    // The second check cycle shows that the reset cleared the shortfall, as the same loss must not
    // be reported again.
    cycles(s, 2 * (kNoackCheckAfter + kNoackCheckSteps) + 5);
    std::string out = testing::internal::GetCapturedStdout();
    auto reports = lines_with(out, {"get_ack_nums"});
    // Drive 1 takes sends 300 and 301 for its read and reset, so drive 2 is read at send 302.
    ASSERT_EQ(reports.size(), 1u) << out;
    // 302 frames sent, three missed; the line itself may lose one more under a stall.
    EXPECT_NE(reports[0].find(", servo_id=2  ack_num=302"), std::string::npos) << reports[0];
}

TEST_F(Sender, CounterWithinTwoBelowExpectedIsNotReported)
{
    MotorSender s;
    // Two losses are tolerated here and three are reported in the test above, which together pin
    // the limit.
    ASSERT_EQ(sim.cmd("fault motor 4 0x0700 dropbcast 2"), "");
    testing::internal::CaptureStdout();
    cycles(s, kNoackCheckAfter + kNoackCheckSteps);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("get_ack_nums"), std::string::npos) << out;
}

TEST_F(Sender, TorquesLeaveAsCurrentsInOneFrame)
{
    MotorSender s;
    const double torques[7] = {1.0, 0, 0, 0, 0, 0, 0};
    s.send_torques(torques);
    sync();
    auto frames = lines_with(sim.cmd("log"), {"fc=0x66 reg=0x0b05 n=6 broadcast", "values=16,0,0,0,0,0"});
    EXPECT_EQ(frames.size(), 1u);
    // One torque broadcast is enough to bring the send count to 1.
    EXPECT_EQ(s.sends, 1);
    EXPECT_EQ(joint_field(1, "torque_feed"), 16);
}

TEST_F(Sender, MotorCycleBusWorkAllocatesNothing)
{
    MotorSender s;
    MovingWindow speed, delay;
    speed.fill_zero(14);
    delay.fill_zero(10);
    double angles[7] = {}, torques[7] = {}, currents[7] = {};
    int temps[7] = {}, status[7] = {};
    cycles(s, kNoackCheckAfter - 1);  // the counted cycles then include the check's reads and resets
    const double targets[7] = {0.1, 0.2, 0, 0, 0, 0, 0};
    allocprobe::start();
    // Failures are only counted inside the loop, since a gtest message built there could allocate
    // and spoil the measurement.
    int failures = 0;
    for (int i = 0; i < 2 * kNoackCheckSteps; ++i) {
        failures += RservoFun::get_curr_feedback(angles, torques, temps, status, currents) != ServoBusResult::kOk;
        speed.average(angles[0]);
        delay.delay(torques[0]);
        s.send_angles(targets);
        s.check_noack();
    }
    // The probe stops before the expectations, which keeps gtest's own allocations out of the
    // count.
    long allocs = allocprobe::stop();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(allocs, 0);
    allocprobe::start();  // the probe itself sees an allocation
    std::string grown(100, 'x');  // beyond the small-string buffer
    EXPECT_EQ(grown.size(), 100u);
    EXPECT_GE(allocprobe::stop(), 1);
}

}  // namespace
