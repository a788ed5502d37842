// Joint servo functions: unit conversions, the error-counting window, and the
// joint-level operations against the simulated drives.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "joint_bus_fixture.h"
#include "motor/motor_proc.h"
#include "motor/rservo3_cmd.h"
#include "motor/rservo_fun.h"
#include "runtime/rt_helpers.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "ry_state/ry_seams.h"
#include "support/proc_helpers.h"

namespace {

using bustest::lines_with;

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
        bustest::clean_state();
    }
    void TearDown() override
    {
        RservoFun::reset_error_window();
        set_err(0);
    }
    // Runs results through the window (id = index + 1 of the failing call for clarity).
    void run(const std::vector<int>& results, int id)
    {
        for (int r : results)
            RservoFun::check_ret_new(static_cast<ServoBusResult>(r), id);
    }
};

TEST_F(ErrorWindow, SecondFailureWithinNineCallsRaisesItsId)
{
    testing::internal::CaptureStdout();
    RservoFun::check_ret_new(ServoBusResult::kTimeout, 2);
    EXPECT_EQ(RservoFun::get_bus_err_flag(), 1);
    EXPECT_EQ(get_err(), 0);
    RservoFun::check_ret_new(ServoBusResult::kTimeout, 5);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(get_err(), 15);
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
    EXPECT_EQ(get_err(), 0);
    run({3}, 3);                              // opens a fresh window
    EXPECT_EQ(get_err(), 0);
    run({1}, 6);                              // the second failure raises its own id
    EXPECT_EQ(get_err(), 16);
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
    ASSERT_EQ(RservoFun::get_curr_feedback(angles, torques, temps, status, currents), ServoBusResult::kOk);
    EXPECT_NEAR(angles[1], 0.314159, 1e-6);
    EXPECT_DOUBLE_EQ(currents[0], 2.5);
    EXPECT_NEAR(torques[0], 250 * 100 * 0.0612 / 100, 1e-12);
    EXPECT_EQ(temps[5], 30);
    EXPECT_EQ(status[3], int16_t(0x8001));
    EXPECT_EQ(temps[6], 0);  // the seventh joint is not read
    EXPECT_EQ(get_err(), 0);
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
    EXPECT_EQ(RservoFun::get_curr_feedback(angles, torques, temps, status, currents), ServoBusResult::kTimeout);
    EXPECT_EQ(RservoFun::get_bus_err_flag(), 1);
    ASSERT_EQ(sim.cmd("clear"), "");
    EXPECT_EQ(RservoFun::get_curr_feedback(angles, torques, temps, status, currents), ServoBusResult::kOk);
    EXPECT_EQ(get_err(), 0);

    // Silent for two consecutive reads.
    RservoFun::reset_error_window();
    ASSERT_EQ(sim.cmd("fault motor 3 0x0040 silence 0"), "");
    EXPECT_EQ(RservoFun::get_curr_feedback(angles, torques, temps, status, currents), ServoBusResult::kTimeout);
    EXPECT_EQ(get_err(), 0);
    EXPECT_EQ(RservoFun::get_curr_feedback(angles, torques, temps, status, currents), ServoBusResult::kTimeout);
    EXPECT_EQ(get_err(), 13);
    int result = 0, code = 0;
    RservoFun::get_servo_codes(3, &result, &code);
    EXPECT_EQ(result, 3);
}

// Drive 3 answers its feedback reads late, by less and by more than the
// answer wait (as the controller waits on the simulated bus): within the wait
// the read takes its own answer; beyond it the read fails, and the late
// answers, arriving while drive 4 is read, are dropped and counted, never
// taken for drive 4's. A drive that missed one request, or whose answer came
// garbled, is read on the next try as before, with nothing counted late.
TEST_F(JointServo, AnAnswerIsTakenOnlyByTheReadOfItsOwnDrive)
{
    // The reads at the motor loop's priority: at normal priority this thread
    // may wake 10 ms past its 20 ms wait and find the 30 ms answer already
    // there, which the loop, never that late, would not.
    const bustest::RealtimeScope rt(kMotorPriority);
    bus->set_try_timeout_us(20000);
    for (int id = 1; id <= 6; ++id)  // every drive somewhere else, so a wrong drive's answer shows
        ASSERT_EQ(sim.cmd("push " + std::to_string(id) + " " + std::to_string(id * 1000)), "");
    struct Case {
        const char* fault;  // on drive 3's feedback register
        ServoBusResult drive3;  // result of drive 3's read
        bool late;              // answers counted late
    } cases[] = {
        {"delay 1 15000", ServoBusResult::kOk, false},
        {"delay 3 30000", ServoBusResult::kTimeout, true},
        {"silence 1", ServoBusResult::kOk, false},
        {"badcrc 1", ServoBusResult::kOk, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // The simulator answers one request at a time, in order, a delayed
        // answer before the next request's: the answered read that ended the
        // last case came after every answer of that case, so nothing of it is
        // still on its way.
        ASSERT_EQ(sim.cmd("clear"), "");
        int p = 0, i = 0, t = 0, st = 0;
        ASSERT_EQ(bus->get_currpulse_irefcurr(4, &p, &i, &t, &st), ServoBusResult::kOk);  // the line is quiet
        const uint64_t late_before = bus->late_answers();
        ASSERT_EQ(sim.cmd(std::string("fault motor 3 0x0040 ") + c.fault), "");
        p = -1;
        EXPECT_EQ(bus->get_currpulse_irefcurr(3, &p, &i, &t, &st), c.drive3);
        if (c.drive3 == ServoBusResult::kOk) {
            EXPECT_EQ(p, 3000);
        }
        // Drives 4, 5 and 6 read now, while drive 3's late answers come in.
        for (int id = 4; id <= 6; ++id) {
            p = -1;
            const ServoBusResult r = bus->get_currpulse_irefcurr(id, &p, &i, &t, &st);
            if (r == ServoBusResult::kOk) {
                EXPECT_EQ(p, id * 1000) << "drive " << id << " took another drive's answer";
            }
        }
        EXPECT_EQ(sim.cmd("faults"), "");  // every faulty answer has been given
        // This read is answered after every answer before it, each of which
        // the bus has then taken or counted late: the count below is final
        // once it returns.
        p = 0;
        EXPECT_EQ(bus->get_currpulse_irefcurr(3, &p, &i, &t, &st), ServoBusResult::kOk);
        EXPECT_EQ(p, 3000);
        // Under a sanitizer any answer may come past the answer wait (the
        // sanitizer slows the receiver, not the simulator's clock): there only
        // the answers the fault delayed are judged.
        if (c.late || test_support::kSanitizerTimeScale == 1) {
            EXPECT_EQ(bus->late_answers() > late_before, c.late) << bus->late_answers() - late_before;
        }
    }
}

// Drive 3 answers every feedback read later than the answer wait (20 ms):
// just past it (20.5 to 21.5 ms, where a retry was once completed by the
// answer of the try before it), and later still (26 ms, past the time the
// master watches the line for a try's late answer). Its reads fail, and the
// error-counting window raises its error (13) within its nine calls; no
// read of drive 3 ever comes back with another drive's position.
TEST_F(JointServo, ADriveAnsweringPastTheWaitRaisesItsErrorWithinTheWindow)
{
    const bustest::RealtimeScope rt(kMotorPriority);
    bus->set_try_timeout_us(20000);
    for (int id = 1; id <= 6; ++id)
        ASSERT_EQ(sim.cmd("push " + std::to_string(id) + " " + std::to_string(id * 1000)), "");
    struct Case {
        int delay_us;
        int reads;  // feedback reads by which the error is raised at the latest
    } cases[] = {{26000, 4}, {20500, 2}, {21000, 2}, {21500, 2}};
    double angles[7] = {}, torques[7] = {}, currents[7] = {};
    int temps[7] = {}, status[7] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delay_us);
        ASSERT_EQ(sim.cmd("clear"), "");
        // Answered after every late answer of the case before: the line is quiet.
        ASSERT_EQ(RservoFun::get_curr_feedback(angles, torques, temps, status, currents), ServoBusResult::kOk);
        RservoFun::reset_error_window();
        bustest::clean_state();
        ASSERT_EQ(sim.cmd("fault motor 3 0x0040 delay 0 " + std::to_string(c.delay_us)), "");
        int reads = 0;
        while (get_err() == 0 && reads < 10) {
            const ServoBusResult r = RservoFun::get_curr_feedback(angles, torques, temps, status, currents);
            ++reads;
            if (r == ServoBusResult::kOk) {
                const int pulses[6] = {1000, 2000, 3000, 4000, 5000, 6000};
                double expected[6] = {};
                RservoFun::pulses_to_angles(6, pulses, expected);
                for (int k = 0; k < 6; ++k)
                    EXPECT_DOUBLE_EQ(angles[k], expected[k]) << "joint " << k + 1;
            }
        }
        EXPECT_EQ(get_err(), 13);
        EXPECT_LE(reads, c.reads);
    }
    ASSERT_EQ(sim.cmd("clear"), "");
}

TEST_F(JointServo, FeedbackKeepsOldValuesOfJointsThatDidNotAnswer)
{
    double angles[7] = {9, 9, 9, 9, 9, 9, 9}, torques[7] = {}, currents[7] = {};
    int temps[7] = {-5, -5, -5, -5, -5, -5, -5}, status[7] = {7, 7, 7, 7, 7, 7, 7};
    ASSERT_EQ(sim.cmd("fault motor 4 0x0040 silence 0"), "");
    EXPECT_EQ(RservoFun::get_curr_feedback(angles, torques, temps, status, currents), ServoBusResult::kTimeout);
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
    EXPECT_EQ(RservoFun::get_curr_angles(angles), ServoBusResult::kErrorAnswer);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(get_err(), 11);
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
    set_err(0);
    ASSERT_EQ(sim.cmd("fault motor 1 0x0100 error 0 5"), "");
    int v = 0;
    EXPECT_EQ(RservoFun::get_servo_16b(1, 0x0100, &v), ServoBusResult::kErrorAnswer);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(get_err(), 11);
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
    for (int id = 1; id <= 6; ++id)
        sim.cmd("set motor " + std::to_string(id) + " 0x0103 7");
    ASSERT_EQ(sim.cmd("fault motor 3 0x0100 silence 0"), "");
    EXPECT_EQ(RservoFun::set_ables(1), ServoBusResult::kTimeout);
    const int64_t returned = now_us();
    // No closing pause after a failure: the call returns one try time-out
    // after its last request (the silent drive's, in the simulator's stamps),
    // not the pause after enabling every drive.
    const std::vector<std::string> silenced = lines_with(sim.cmd("log"), {"id=3 fc=0x64 reg=0x0100", "silenced"});
    ASSERT_FALSE(silenced.empty());
    EXPECT_LT(returned - std::stoll(silenced.back()), kEnableAllPauseUs);
    EXPECT_EQ(get_err(), 13);
    // Without a dynamics model no joint has a gravity load, and a load of exactly 0 gives direction 1.
    for (int id = 1; id <= 6; ++id)
        EXPECT_EQ(joint_field(id, "brake_dir"), 1) << id;
    EXPECT_EQ(joint_field(1, "enable"), 1);
    EXPECT_EQ(joint_field(2, "enable"), 1);
    EXPECT_EQ(joint_field(3, "enable"), 0);
    EXPECT_EQ(joint_field(4, "enable"), 0);
}

// While an emergency-stop input is held the joint bus sends no write that
// could enable a drive, whichever operation asks: the enable of one drive or
// all, a raw 16-bit write of the enable register, a 32-bit write holding it.
// Disabling and other registers go out; after the release enabling does again.
TEST_F(JointServo, NoEnableWriteLeavesTheBusWhileTheEmergencyStopIsHeld)
{
    set_estop_held(1);
    struct Write {
        const char* what;
        ServoBusResult (*op)();
    };
    const Write refused[] = {
        {"set_able", [] { return RservoFun::set_able(2, 1); }},
        {"set_ables", [] { return RservoFun::set_ables(1); }},
        {"16-bit", [] { return RservoFun::set_servo_16b(3, REG_ENABLE, 2); }},
        {"32-bit, high word", [] { return RservoFun::set_servo_32b(4, REG_ENABLE, 0x00010000); }},
        {"32-bit, low word", [] { return RservoFun::set_servo_32b(5, REG_ENABLE - 1, 1); }},
    };
    for (const Write& w : refused)
        EXPECT_EQ(w.op(), ServoBusResult::kNotOpen) << w.what;
    EXPECT_TRUE(lines_with(sim.cmd("log peek"), {"fc=0x6", "reg=0x0100"}).empty()) << sim.cmd("log");
    EXPECT_TRUE(lines_with(sim.cmd("log peek"), {"fc=0x65", "reg=0x00ff"}).empty()) << sim.cmd("log");
    EXPECT_EQ(RservoFun::set_able(2, 0), ServoBusResult::kOk);
    EXPECT_EQ(RservoFun::set_servo_32b(4, REG_ENABLE, 0x00000001), ServoBusResult::kOk);  // the mode word alone
    EXPECT_EQ(RservoFun::set_brake(2, 1), ServoBusResult::kOk);
    for (int id = 1; id <= 6; ++id)
        EXPECT_EQ(joint_field(id, "enable"), 0) << id;
    set_estop_held(0);
    EXPECT_EQ(RservoFun::set_able(2, 1), ServoBusResult::kOk);
    EXPECT_EQ(joint_field(2, "enable"), 1);
}

TEST_F(JointServo, CurrentStateMasksCountOnlyAnsweredReads)
{
    ASSERT_EQ(sim.cmd("set motor 2 0x0100 1"), "");
    ASSERT_EQ(sim.cmd("set motor 4 0x0104 1"), "");
    ASSERT_EQ(sim.cmd("set motor 5 0x0100 1"), "");
    ASSERT_EQ(sim.cmd("fault motor 5 0x0100 error 0 9"), "");
    double angles[7] = {};
    uint32_t enable = 0xFF, brake = 0xFF;
    EXPECT_EQ(RservoFun::get_curr_state(angles, &enable, &brake), ServoBusResult::kOk);
    EXPECT_EQ(enable, 0x02u);
    EXPECT_EQ(brake, 0x0Au);  // brake of 4, and the enabled joint 2
    EXPECT_EQ(get_err(), 15);
}

TEST_F(JointServo, ForceSensorValuesOnlyFromGoodReads)
{
    ASSERT_EQ(sim.cmd("ft 1 -2 3.5 0.25 0 -1"), "");
    double ft[6] = {};
    EXPECT_EQ(RservoFun::get_ft_data(8, ft), ServoBusResult::kOk);
    const double expected[6] = {1, -2, 3.5, 0.25, 0, -1};
    for (int k = 0; k < 6; ++k)
        EXPECT_FLOAT_EQ(ft[k], expected[k]);

    ASSERT_EQ(sim.cmd("fault motor 8 0x0010 silence 0"), "");
    ASSERT_EQ(sim.cmd("ft 9 9 9 9 9 9"), "");
    // The sensor's misses stay out of the drives' error window: two in a row
    // raise no drive error (the force/torque unit counts them itself).
    EXPECT_EQ(RservoFun::get_ft_data(8, ft), ServoBusResult::kTimeout);
    EXPECT_EQ(RservoFun::get_ft_data(8, ft), ServoBusResult::kTimeout);
    EXPECT_EQ(RservoFun::get_bus_err_flag(), 0);
    EXPECT_EQ(get_err(), 0);
    EXPECT_FLOAT_EQ(ft[0], 1);
}

TEST_F(JointServo, HardwareTypeIsReadFromJointOne)
{
    int type = 0;
    EXPECT_EQ(RservoFun::get_hd_type(&type), ServoBusResult::kOk);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(bustest::ids_of(lines_with(sim.cmd("log"), {"fc=0x41 reg=0x081f"})), std::set<int>{1});
}

// The line is lost (the drives' side goes away) and comes back seconds later:
// the bus reopens its device by itself, logs the loss and the return once
// each, and transactions work again without restarting the controller.
TEST_F(JointServo, BusComesBackAfterTheLineWasLost)
{
    int v = 0;
    ASSERT_EQ(bus->read_16b(1, REG_ENABLE, &v), ServoBusResult::kOk);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(sim.restart_after_kill(1500)) << "simulator did not come up again";
    int result = -99;
    test_support::wait_until([&] { return (result = bus_code(bus->read_16b(1, REG_ENABLE, &v))) == 0; }, 5000000, 20000);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0) << "the joint bus answers again\n" << out;
    EXPECT_EQ(lines_with(out, {"motor_485 read returned", "waiting for the line"}).size(), 1u) << out;
    EXPECT_EQ(lines_with(out, {"motor_485 line is back"}).size(), 1u) << out;
}

TEST(JointServoInit, CreatesTheBusZeroesCurrentsAndSetsGears)
{
    simtest::RunSim sim;
    ASSERT_TRUE(sim.ready());
    bustest::clean_state();
    const std::string saved_dev = motor_485_dev;
    const int saved_type = robot_type;
    double saved_gear[7];
    std::memcpy(saved_gear, gear_ratio, sizeof saved_gear);
    motor_485_dev = sim.root() + "/dev/ttyAMA1";
    robot_type = 11;
    setenv("KELO_RT_OPTIONAL", "1", 1);  // a test runner may not grant real-time scheduling
    sim.cmd("set motor 3 0x0500 77");

    EXPECT_EQ(RservoFun::init(), ServoBusResult::kOk);
    Rservo3Cmd* bus = RservoFun::motor_bus();
    ASSERT_NE(bus, nullptr);
    EXPECT_TRUE(bus->is_open());
    EXPECT_STREQ(bus->name(), "motor_485");
    EXPECT_EQ(gear_ratio[1], 160);
    EXPECT_EQ(gear_ratio[2], 101);
    std::string log = sim.cmd("log");
    auto writes = lines_with(log, {"fc=0x64 reg=0x0500", "answered", "values=0"});
    EXPECT_EQ(bustest::ids_of(writes), bustest::ids_1_to_6()) << log;
    // The robot state reaches the bus through its seam, as the composition root binds it.
    SeamBinding<ServoBus> bound(&rservo_servo_bus());
    int v = -1;
    EXPECT_EQ(seam<ServoBus>().get_servo_16b(3, 0x0500, &v), ServoBusResult::kOk);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(get_err(), 0);

    RservoFun::set_motor_bus(nullptr);
    delete bus;
    motor_485_dev = saved_dev;
    robot_type = saved_type;
    std::memcpy(gear_ratio, saved_gear, sizeof saved_gear);
}

TEST(JointServoInit, TorqueConstantsOfHardwareTypeThree)
{
    double saved[6];
    std::memcpy(saved, torque_const, sizeof saved);
    const double type6[6] = {0.067, 0.067, 0.0573, 0.0573, 0.056, 0.056};
    RservoFun::select_torque_constants(6, 1);  // other hardware: initial constants stay
    EXPECT_EQ(std::memcmp(torque_const, saved, sizeof saved), 0);
    RservoFun::select_torque_constants(11, 3);  // no table for this type
    EXPECT_EQ(std::memcmp(torque_const, saved, sizeof saved), 0);
    RservoFun::select_torque_constants(6, 3);
    EXPECT_EQ(std::memcmp(torque_const, type6, sizeof type6), 0);
    std::memcpy(torque_const, saved, sizeof saved);
    RservoFun::select_torque_constants(5, 3);  // five joints; the sixth keeps its constant
    EXPECT_DOUBLE_EQ(torque_const[4], 0.056);
    EXPECT_DOUBLE_EQ(torque_const[5], saved[5]);
    std::memcpy(torque_const, saved, sizeof saved);
}

TEST(JointServoWithoutBus, EverythingIsANoOp)
{
    RservoFun::set_motor_bus(nullptr);
    double angles[7] = {4, 4, 4, 4, 4, 4, 4};
    EXPECT_EQ(RservoFun::get_curr_angles(angles), ServoBusResult::kOk);
    EXPECT_EQ(angles[0], 4);
    int v = 12;
    EXPECT_EQ(RservoFun::get_servo_16b(1, 0x0100, &v), ServoBusResult::kOk);
    EXPECT_EQ(v, 12);
    uint8_t report[14];
    std::memset(report, 0xEE, sizeof report);
    uint32_t len = 0;
    RservoFun::pack_servo_codes(report, &len);
    EXPECT_EQ(len, 14u);
    EXPECT_EQ(std::vector<uint8_t>(report, report + 14), std::vector<uint8_t>(14, 0));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RservoFun::get_hd_type(&v), ServoBusResult::kNotOpen);
    EXPECT_GE(since_s(t0), 1.9);
}

}  // namespace
