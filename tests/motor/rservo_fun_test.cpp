// Joint servo functions: unit conversions, the error-counting window, and the
// joint-level operations against the simulated drives.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "joint_bus_fixture.h"
#include "motor/rservo3_cmd.h"
#include "motor/rservo_fun.h"
#include "motor/servo_links.h"
#include "ry_state/ry_seams.h"

namespace {

using bustest::lines_with;
using bustest::raised_errors;

double since_s(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---------------------------------------------------------------- conversions

TEST(ServoConversions, PulsesAnglesAndCurrents)
{
    double rad[7] = {};
    const int pulses[2] = {0, 163840};
    RservoFun::pulses_to_angles(2, pulses, rad);
    EXPECT_NEAR(rad[1], 0.314159, 1e-6);

    int p = 0;
    RservoFun::angle_to_pulse(1, &p, 0.5);
    EXPECT_EQ(p, 260759);  // 260759.4 truncated
    RservoFun::angle_to_pulse(1, &p, -0.5);
    EXPECT_EQ(p, -260759);  // toward zero

    const double torques[6] = {1.0, -1.0, 0, 0, 0, 0};
    int currents[6] = {};
    RservoFun::torques_to_currents(torques, currents, 6);
    EXPECT_EQ(currents[0], 16);  // 16.34 truncated
    EXPECT_EQ(currents[1], -16);

    const int irefs[1] = {16};
    double back[1] = {};
    RservoFun::currents_to_torques(irefs, back, 1);
    EXPECT_NEAR(back[0], 16 * 100 * 0.0612 / 100, 1e-12);
}

TEST(ServoConversions, GearRatioOfJointTwoChangesThePulseScale)
{
    double saved = gear_ratio[1];
    gear_ratio[1] = 160;  // the arm type with 160:1 on joint 2
    const int pulses[2] = {0, 1};
    double rad[2] = {};
    RservoFun::pulses_to_angles(2, pulses, rad);
    gear_ratio[1] = saved;
    EXPECT_DOUBLE_EQ(rad[1], 1 * 360.0 / 32768 / 57.29577951308232 / 160);
}

// ---------------------------------------------------------------- error-counting window

class ErrorWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        RservoFun::reset_error_window();
        servo_links().set_err = &bustest::record_err;
        raised_errors().clear();
    }
    void TearDown() override
    {
        servo_links_restore();
        RservoFun::reset_error_window();
    }
    // Runs results through the window (id = index + 1 of the failing call for clarity).
    void run(const std::vector<int>& results, int id)
    {
        for (int r : results)
            RservoFun::check_ret_new(r, id);
    }
};

TEST_F(ErrorWindow, SecondFailureWithinNineCallsRaisesItsId)
{
    testing::internal::CaptureStdout();
    RservoFun::check_ret_new(3, 2);
    EXPECT_EQ(RservoFun::get_bus_err_flag(), 1);
    EXPECT_TRUE(raised_errors().empty());
    RservoFun::check_ret_new(3, 5);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(raised_errors(), std::vector<int>{15});
    size_t info = out.rfind("Info: [src/motor/rservo_fun");
    size_t error = out.find("Error: [src/motor/rservo_fun");
    ASSERT_NE(error, std::string::npos) << out;
    EXPECT_LT(info, error);  // the second failure logs "Info" first, then "Error"
    EXPECT_NE(out.find("check_ret_new] new ret=3,id=5"), std::string::npos) << out;
}

TEST_F(ErrorWindow, FailureOnTheClosingCallOpensNoWindow)
{
    run({3, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 3);  // one failure, nine good reads
    run({3}, 3);                              // falls on the call that closes the window
    EXPECT_TRUE(raised_errors().empty());
    run({3}, 3);                              // opens a fresh window
    EXPECT_TRUE(raised_errors().empty());
    run({1}, 8);                              // the sensor shares the window
    EXPECT_EQ(raised_errors(), std::vector<int>{18});
}

// ---------------------------------------------------------------- against the simulator

class JointServo : public bustest::JointBusTest {};

TEST_F(JointServo, FeedbackReadPublishesAnglesTorquesAndDriveValues)
{
    ASSERT_EQ(sim.cmd("push 2 163840"), "");  // low word 0x8000 must not be sign-extended
    ASSERT_EQ(sim.cmd("current 1 250"), "");
    ASSERT_EQ(sim.cmd("set motor 4 0x0044 0x8001"), "");  // status word with its top bit set
    double angles[7] = {}, torques[7] = {}, currents[7] = {};
    int temps[7] = {}, status[7] = {};
    ASSERT_EQ(RservoFun::get_curr_feedback(angles, torques, temps, status, currents), 0);
    EXPECT_NEAR(angles[1], 0.314159, 1e-6);
    EXPECT_DOUBLE_EQ(currents[0], 2.5);
    EXPECT_NEAR(torques[0], 250 * 100 * 0.0612 / 100, 1e-12);
    EXPECT_EQ(temps[5], 30);
    EXPECT_EQ(status[3], int16_t(0x8001));
    EXPECT_EQ(temps[6], 0);  // the seventh joint is not read
    EXPECT_TRUE(raised_errors().empty());
    std::string log = sim.cmd("log");
    EXPECT_EQ(bustest::ids_of(lines_with(log, {"fc=0x44", "reg=0x0040", "n=5", "answered"})), bustest::ids_1_to_6())
        << log;
}

TEST_F(JointServo, OneSilentReadIsToleratedTwoConsecutiveRaiseThirteen)
{
    double angles[7] = {}, torques[7] = {}, currents[7] = {};
    int temps[7] = {}, status[7] = {};
    // Drive 3 silent for one whole read (all three tries), then back.
    ASSERT_EQ(sim.cmd("fault motor 3 0x0040 silence 0"), "");
    EXPECT_EQ(RservoFun::get_curr_feedback(angles, torques, temps, status, currents), 3);
    EXPECT_EQ(RservoFun::get_bus_err_flag(), 1);
    ASSERT_EQ(sim.cmd("clear"), "");
    EXPECT_EQ(RservoFun::get_curr_feedback(angles, torques, temps, status, currents), 0);
    EXPECT_TRUE(raised_errors().empty());

    // Silent for two consecutive reads.
    RservoFun::reset_error_window();
    ASSERT_EQ(sim.cmd("fault motor 3 0x0040 silence 0"), "");
    EXPECT_EQ(RservoFun::get_curr_feedback(angles, torques, temps, status, currents), 3);
    EXPECT_TRUE(raised_errors().empty());
    EXPECT_EQ(RservoFun::get_curr_feedback(angles, torques, temps, status, currents), 3);
    EXPECT_EQ(raised_errors(), std::vector<int>{13});
    int result = 0, code = 0;
    RservoFun::get_servo_codes(3, &result, &code);
    EXPECT_EQ(result, 3);
}

TEST_F(JointServo, FeedbackKeepsOldValuesOfJointsThatDidNotAnswer)
{
    double angles[7] = {9, 9, 9, 9, 9, 9, 9}, torques[7] = {}, currents[7] = {};
    int temps[7] = {-5, -5, -5, -5, -5, -5, -5}, status[7] = {7, 7, 7, 7, 7, 7, 7};
    ASSERT_EQ(sim.cmd("fault motor 4 0x0040 silence 0"), "");
    EXPECT_EQ(RservoFun::get_curr_feedback(angles, torques, temps, status, currents), 3);
    const int temps_expected[7] = {30, 30, 30, -5, -5, -5, -5};
    const int status_expected[7] = {0, 0, 0, 7, 7, 7, 7};
    EXPECT_EQ(std::vector<int>(temps, temps + 7), std::vector<int>(temps_expected, temps_expected + 7));
    EXPECT_EQ(std::vector<int>(status, status + 7), std::vector<int>(status_expected, status_expected + 7));
    EXPECT_EQ(angles[0], 9);  // no angle is published from an incomplete read
}

TEST_F(JointServo, ErrorAnswerOnJointOneRaisesElevenAndIsReported)
{
    ASSERT_EQ(sim.cmd("fault motor 1 0x0702 error 0 5"), "");
    double angles[7] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(RservoFun::get_curr_angles(angles), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(raised_errors(), std::vector<int>{11});
    EXPECT_NE(out.find("motor-> !get curr pulse error! ret:1 id:1"), std::string::npos) << out;
    EXPECT_NE(out.find("Error: [src/motor/rservo_fun"), std::string::npos) << out;
    EXPECT_NE(out.find("src/motor/rservo3_protocol aa 01 c2 07 02 05"), std::string::npos) << out;

    uint8_t report[20] = {};
    uint32_t len = 3;
    RservoFun::pack_servo_codes(report, &len);
    EXPECT_EQ(len, 17u);
    const uint8_t expected[14] = {1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(report + 3, expected, 14), 0);

    // The generic register read raises the same way.
    raised_errors().clear();
    ASSERT_EQ(sim.cmd("fault motor 1 0x0100 error 0 5"), "");
    int v = 0;
    EXPECT_EQ(RservoFun::get_servo_16b(1, 0x0100, &v), 1);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(raised_errors(), std::vector<int>{11});
}

TEST_F(JointServo, BroadcastTargetsMoveEnabledDrives)
{
    ASSERT_EQ(sim.cmd("set motor 1 0x0100 1"), "");  // enabled in position mode
    const double targets[6] = {0.5, 0, 0, 0, 0, -0.25};
    RservoFun::set_target_angles_bcast(targets);
    sync();
    std::string log = sim.cmd("log");
    auto frames = lines_with(log, {"id=85 fc=0x67 reg=0x0700 n=6 broadcast"});
    ASSERT_EQ(frames.size(), 1u) << log;
    EXPECT_NE(frames[0].find("values=260759,0,0,0,0,-1303"), std::string::npos) << frames[0];
    EXPECT_EQ(joint_field(1, "target"), 260759);
    EXPECT_EQ(joint_field(1, "present"), 260759);
    EXPECT_EQ(joint_field(6, "present"), 0);  // disabled drives do not follow
}

TEST_F(JointServo, EnableAllStopsAtTheSilentDriveAndSetsBrakeDirections)
{
    servo_links().gravity_torques = [](const double*, double tau[7]) {
        const double g[7] = {2.0, 0.0, -1.0, 0.5, -3.0, 0.0, 0.0};
        std::memcpy(tau, g, sizeof g);
        return 0;
    };
    ASSERT_EQ(sim.cmd("fault motor 3 0x0100 silence 0"), "");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RservoFun::set_ables(1), 3);
    EXPECT_LT(since_s(t0), 1.5);  // no closing pause after a failure
    EXPECT_EQ(raised_errors(), std::vector<int>{13});
    const long dirs[6] = {0, 1, 1, 0, 1, 1};  // 0 only where gravity pulls positive
    for (int id = 1; id <= 6; ++id)
        EXPECT_EQ(joint_field(id, "brake_dir"), dirs[id - 1]) << id;
    EXPECT_EQ(joint_field(1, "enable"), 1);
    EXPECT_EQ(joint_field(2, "enable"), 1);
    EXPECT_EQ(joint_field(3, "enable"), 0);
    EXPECT_EQ(joint_field(4, "enable"), 0);
}

TEST_F(JointServo, CurrentStateMasksCountOnlyAnsweredReads)
{
    ASSERT_EQ(sim.cmd("set motor 2 0x0100 1"), "");
    ASSERT_EQ(sim.cmd("set motor 4 0x0104 1"), "");
    ASSERT_EQ(sim.cmd("set motor 5 0x0100 1"), "");
    ASSERT_EQ(sim.cmd("fault motor 5 0x0100 error 0 9"), "");
    double angles[7] = {};
    uint32_t enable = 0xFF, brake = 0xFF;
    EXPECT_EQ(RservoFun::get_curr_state(angles, &enable, &brake), 0);
    EXPECT_EQ(enable, 0x02u);
    EXPECT_EQ(brake, 0x0Au);  // brake of 4, and the enabled joint 2
    EXPECT_EQ(raised_errors(), std::vector<int>{15});
}

TEST_F(JointServo, ForceSensorValuesOnlyFromGoodReads)
{
    ASSERT_EQ(sim.cmd("ft 1 -2 3.5 0.25 0 -1"), "");
    double ft[6] = {};
    EXPECT_EQ(RservoFun::get_ft_data(8, ft), 0);
    const double expected[6] = {1, -2, 3.5, 0.25, 0, -1};
    for (int k = 0; k < 6; ++k)
        EXPECT_FLOAT_EQ(ft[k], expected[k]);

    ASSERT_EQ(sim.cmd("fault motor 8 0x0010 silence 0"), "");
    ASSERT_EQ(sim.cmd("ft 9 9 9 9 9 9"), "");
    servo_links().get_collision_reb = [] { return 1; };  // misses during a rebound are not counted
    EXPECT_EQ(RservoFun::get_ft_data(8, ft), 3);
    EXPECT_EQ(RservoFun::get_bus_err_flag(), 0);
    servo_links().get_collision_reb = [] { return 0; };
    EXPECT_EQ(RservoFun::get_ft_data(8, ft), 3);
    EXPECT_EQ(RservoFun::get_bus_err_flag(), 1);
    EXPECT_FLOAT_EQ(ft[0], 1);
}

TEST_F(JointServo, HardwareTypeIsReadFromJointOne)
{
    int type = 0;
    EXPECT_EQ(RservoFun::get_hd_type(&type), 0);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(bustest::ids_of(lines_with(sim.cmd("log"), {"fc=0x41 reg=0x081f"})), std::set<int>{1});
}

TEST(JointServoInit, CreatesTheBusZeroesCurrentsAndSetsConstants)
{
    simtest::SimProcess sim({"--rt", std::to_string(bustest::kTestPeerPriority)});
    ASSERT_TRUE(sim.ready());
    static std::string dev;
    dev = sim.root() + "/dev/ttyAMA1";
    servo_links().motor_dev = [] { return dev; };
    servo_links().robot_type = [] { return 6; };
    servo_links().controller_hd_type = [] { return 3; };
    setenv("KELO_RT_OPTIONAL", "1", 1);  // a test runner may not grant real-time scheduling
    double saved_tc[6];
    std::memcpy(saved_tc, torque_const, sizeof saved_tc);
    sim.cmd("set motor 3 0x0500 77");

    EXPECT_EQ(RservoFun::init(), 0);
    Rservo3Cmd* bus = RservoFun::motor_bus();
    ASSERT_NE(bus, nullptr);
    EXPECT_TRUE(bus->is_open());
    EXPECT_STREQ(bus->name(), "motor_485");
    const double type6[6] = {0.067, 0.067, 0.0573, 0.0573, 0.056, 0.056};
    EXPECT_EQ(std::memcmp(torque_const, type6, sizeof type6), 0);
    std::string log = sim.cmd("log");
    auto writes = lines_with(log, {"fc=0x64 reg=0x0500", "answered", "values=0"});
    EXPECT_EQ(bustest::ids_of(writes), bustest::ids_1_to_6()) << log;
    EXPECT_NE(ry_seams().get_servo_16b.load(), nullptr);
    int v = 0;
    EXPECT_EQ(ry_seams().get_servo_16b.load()(3, 0x0500, &v), 0);
    EXPECT_EQ(v, 0);

    RservoFun::set_motor_bus(nullptr);
    delete bus;
    std::memcpy(torque_const, saved_tc, sizeof saved_tc);
    ry_seams().get_servo_16b.store(nullptr);
    ry_seams().get_hd_type.store(nullptr);
    ry_seams().pack_servo_codes.store(nullptr);
    servo_links_restore();
}

TEST(JointServoWithoutBus, EverythingIsANoOp)
{
    RservoFun::set_motor_bus(nullptr);
    double angles[7] = {4, 4, 4, 4, 4, 4, 4};
    EXPECT_EQ(RservoFun::get_curr_angles(angles), 0);
    EXPECT_EQ(angles[0], 4);
    int v = 12;
    EXPECT_EQ(RservoFun::get_servo_16b(1, 0x0100, &v), 0);
    EXPECT_EQ(v, 12);
    uint8_t report[14];
    std::memset(report, 0xEE, sizeof report);
    uint32_t len = 0;
    RservoFun::pack_servo_codes(report, &len);
    EXPECT_EQ(len, 14u);
    EXPECT_EQ(std::vector<uint8_t>(report, report + 14), std::vector<uint8_t>(14, 0));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RservoFun::get_hd_type(&v), -1);
    EXPECT_GE(since_s(t0), 1.9);
}

}  // namespace
