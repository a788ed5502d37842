// The stop path on the simulated arm through the real controller: what an
// emergency or protective stop does is not undone afterwards by an input's
// long action, a stale protective-stop latch, a power-cycled force/torque
// sensor or a collision rebound on an arm that does not answer; and the power
// returning without a tool bus still settles the arm's hardware number.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/controller_fixture.h"

namespace {

constexpr uint8_t kFailed = 0x08;     // reply state byte: the command failed
const char* const kEstop = "set cgpio 1 0x0A21 0x0101";    // emergency-stop input 1 pressed
const char* const kPstop = "set cgpio 1 0x0A21 0x0110";    // protective-stop input 1 active
const char* const kInputsIdle = "set cgpio 1 0x0A21 0x0100";  // neither (reset-IP input inactive)

Bytes joint_move_request(const std::vector<double>& J, double speed, double acc)
{
    Bytes req = float_bytes(J);
    Bytes tail = float_bytes({speed, acc, 0});
    req.insert(req.end(), tail.begin(), tail.end());
    return req;
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}


class StopPathTest : public ControllerServersTest {
protected:
    StopPathTest()
    {
        with_arm_ = true;
        extra_options_ = " -c";
    }
    void SetUp() override
    {
        ControllerServersTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(output_shows("CgpioProc Now Enabled!", 10000000)) << out();
        ASSERT_NO_FATAL_FAILURE(connect_enabled(&fd_, 3));
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
        ControllerServersTest::TearDown();
    }
    std::string out() { return read_file(dir_ + "/out.txt"); }
    int error_code()
    {
        const Bytes r = command(fd_, 15, {});
        return r.size() == 3 ? r[1] : -1;
    }
    int run_state()
    {
        const Bytes r = command(fd_, 13, {});
        return r.size() == 2 ? r[1] : -1;
    }
    std::vector<double> joints()
    {
        std::vector<double> q = floats(command(fd_, 42, {}), 1);
        q.resize(7);
        return q;
    }
    // Cleared, every joint enabled and started, as a client recovers.
    void recover()
    {
        ASSERT_EQ(command(fd_, 16, {}).size(), 1u);
        ASSERT_EQ(command(fd_, 11, {8, 1}, 15000).size(), 1u);
        ASSERT_EQ(command(fd_, 12, {0}).size(), 1u);
        // 2 is a resting state as well: the arm settles there after any motion,
        // and a slow (sanitizer) build may see it before the test looks.
        ASSERT_TRUE(wait_until([&] { return (run_state() == 0 || run_state() == 2) && error_code() == 0; },
                               3000000 * kSanitizerTimeScale))
            << "state " << run_state() << ", error " << error_code();
    }
    // Waits until the arm has come to rest (two joint reads 40 ms apart by the
    // controller's stamps agree).
    void wait_at_rest()
    {
        ASSERT_TRUE(wait_until(
            [&] {
                const std::vector<double> a = joints();
                EXPECT_TRUE(reports_span(40000));
                return std::fabs(joints()[0] - a[0]) < 1e-6;
            },
            2000000 * kSanitizerTimeScale))
            << "the arm did not come to rest";
    }
    // Starts a move of joint 1 by 1 rad at `speed` and waits until it is at speed.
    void start_joint1_move(double speed)
    {
        std::vector<double> goal = joints();
        goal[0] += 1.0;
        ASSERT_EQ(command(fd_, 23, joint_move_request(goal, speed, 1.0)).size(), 3u);
        ASSERT_EQ(next_feedback(fd_, 5000).type, 1);
        ASSERT_TRUE(loop_cycles_pass(75));
    }
    // A Modbus TCP write on port 502 (function 5 a coil, 6 a holding register):
    // whether it was answered as done (a refused write is answered so too).
    bool modbus_write(uint8_t function, uint16_t address, uint16_t value)
    {
        static uint16_t tid = 0x6000;
        ++tid;
        const Bytes req = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0, 0, 6, 1, function,
                           static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                           static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        send_all(fd_, req);
        const Bytes r = read_exactly(fd_, 12, 2000);
        return r.size() == 12 && r[7] == function;
    }
    // Input 0 (set to "enable all") made active with every drive switched off
    // behind the controller's back and drives 2 to 6 answering their enable
    // register 8 ms late (within the controller's answer wait), the
    // simulator's log emptied first.
    void enable_all_with_late_drives()
    {
        for (int j = 1; j <= 6; ++j)
            ASSERT_EQ(sim("set motor " + std::to_string(j) + " 0x0100 0"), "");
        for (int j = 2; j <= 6; ++j)
            ASSERT_EQ(sim("fault motor " + std::to_string(j) + " 0x0100 delay 0 8000"), "");
        ASSERT_EQ(sim("log clear"), "");
        ASSERT_EQ(sim("set cgpio 1 0x0A20 0xFFFE"), "");
    }
    void clear_late_drives()
    {
        for (int j = 2; j <= 6; ++j)
            ASSERT_EQ(sim("clear motor " + std::to_string(j)), "");
    }
    // The brake and enable tables (joints 1 .. 7 each) as the Modbus coils of
    // port 502 show them: brakes in bits 0 .. 6, enables in bits 7 .. 13.
    int tables()
    {
        static uint16_t tid = 0x4000;
        ++tid;
        const Bytes req = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0, 0, 6, 1, 1, 0, 128, 0, 14};
        send_all(fd_, req);
        const Bytes r = read_exactly(fd_, 11, 2000);
        if (r.size() != 11 || r[7] != 1 || r[8] != 2)
            return -1;
        return r[9] | (r[10] << 8);
    }
    int fd_ = -1;
};

// With the tool collision check of the force/torque sensor on (no rebound).
class StopPathFtTest : public StopPathTest {
protected:
    StopPathFtTest() { ini_text_ = "[section_wr]\nft_collis_check = 1\nft_collis_reb_on = 0\n"; }
};

}  // namespace

// An input set to "enable all" is active and its action is enabling the drives
// when the emergency stop is pressed: the action ends there, and the enable and
// brake tables read 0 while the stop is held, in each of 20 runs.
TEST_F(StopPathTest, EmergencyStopDuringEnableAllKeepsTheTablesCleared)
{
    ASSERT_EQ(command(fd_, 137, {0, 14}).size(), 1u);
    const std::string ended = "the input's action 3 ends here";
    // Whether the arm has received the enable write of drive `id` (its bus log).
    const auto enable_written = [&](int id) {
        const std::string who = " id=" + std::to_string(id) + " ";
        std::istringstream log(sim("log peek"));
        for (std::string l; std::getline(log, l);)
            if (l.find(who) != std::string::npos && l.find("reg=0x0100") != std::string::npos &&
                l.find("values=1") != std::string::npos)
                return true;
        return false;
    };
    // A run in which the last drive's enable write had reached the arm before
    // the stop was sent shows nothing about a stop during the action: the
    // action may have finished first. It is not counted and runs again.
    constexpr int kRuns = 20, kMaxAttempts = 40;
    int counted = 0;
    for (int run = 0; run < kMaxAttempts && counted < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const size_t ended_before = count(out(), ended);
        // With drives 2 to 6 late, after drive 1's enable write the action
        // runs on for 40 ms at least, so the stop sent once that write is seen
        // lands while it enables, however late this client sees it.
        ASSERT_NO_FATAL_FAILURE(enable_all_with_late_drives());
        // The worker is enabling the drives: the first enable write reached the arm.
        ASSERT_TRUE(wait_until([&] { return enable_written(1); }, 5000000 * kSanitizerTimeScale)) << sim("log");
        ASSERT_EQ(sim(kEstop), "");
        if (enable_written(6)) {
            std::printf("run %d not counted: the last enable write reached the arm before the stop\n", run);
        } else {
            ++counted;
            // Held until the action has met the stop (the controller's own line), at most 4 s.
            EXPECT_TRUE(wait_until([&] { return count(out(), ended) > ended_before; }, 4000000 * kSanitizerTimeScale))
                << "the action ran on past the stop";
        }
        ASSERT_NO_FATAL_FAILURE(clear_late_drives());
        ASSERT_TRUE(wait_until([&] { return tables() == 0; }, 500000 * kSanitizerTimeScale)) << tables();
        // And stay so for 20 polls of the IO process while the stop is held.
        const long long polled = sim_count("cgpio", "requests");
        int samples = 0, enabled = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                ++samples;
                enabled += tables() != 0;
                return sim_count("cgpio", "requests") >= polled + 7 * 20;
            },
            10000000 * kSanitizerTimeScale));
        EXPECT_EQ(enabled, 0) << "of " << samples << " samples";
        if (run == 0) {  // a client's clear while the stop is held leaves the error and the stop
            ASSERT_EQ(command(fd_, 16, {}).size(), 1u);
            ASSERT_EQ(command(fd_, 12, {0}).size(), 1u);
            EXPECT_EQ(run_state(), 4);
            EXPECT_TRUE(output_shows("current err = 1, set_err = 0, kept while the emergency stop is held"));
        }
        EXPECT_EQ(error_code(), 1);
        ASSERT_EQ(sim("set cgpio 1 0x0A20 0xFFFF"), "");
        const size_t powered = count(out(), "POWER ON!");
        ASSERT_EQ(sim(kInputsIdle), "");
        ASSERT_TRUE(wait_until([&] { return count(out(), "POWER ON!") > powered; }, 2000000 * kSanitizerTimeScale));
        if (HasFailure())
            break;
    }
    if (!HasFailure()) {
        EXPECT_EQ(counted, kRuns) << "too few runs stopped the action while it enabled";
    }
    EXPECT_FALSE(process_gone(pid_));
}

// The emergency stop cuts the force/torque sensor's supply: the stream stops
// and cannot be started while the stop is held. After the power returns the
// sensor holds another offset; the next start zeroes it before the tool
// collision check judges a value, so the offset is no collision.
TEST_F(StopPathFtTest, EmergencyStopStopsTheSensorWhichIsZeroedAgainAfterThePowerReturns)
{
    ASSERT_EQ(sim("ft 0 0 0 0 0 0"), "");
    ASSERT_EQ(command(fd_, 201, {1}).at(0) & kFailed, 0);
    ASSERT_EQ(command(fd_, 212, {}).at(2), 1);

    ASSERT_EQ(sim(kEstop), "");
    ASSERT_TRUE(wait_until([&] { return error_code() == 1; }, 2000000));
    ASSERT_TRUE(wait_until([&] { return command(fd_, 212, {}).at(2) == 0; }, 1000000)) << "the stream went on";
    EXPECT_EQ(command(fd_, 201, {1}).at(0) & kFailed, kFailed);
    EXPECT_EQ(command(fd_, 212, {}).at(2), 0);

    ASSERT_EQ(sim("ft 0 0 45 0 0 0"), "");  // the sensor after its power cycle: 45 N on z, over the 30 N threshold
    ASSERT_EQ(sim(kInputsIdle), "");
    ASSERT_TRUE(output_shows("POWER ON!"));
    ASSERT_NO_FATAL_FAILURE(recover());
    ASSERT_EQ(command(fd_, 201, {1}).at(0) & kFailed, 0);
    ASSERT_TRUE(output_shows("force sensor: zeroing again after its supply was cut"));
    ASSERT_TRUE(output_shows("torque offset:"));  // the zeroing's result
    // 0.5 s of the check against the new offsets, by the controller's stamps.
    ASSERT_TRUE(reports_span(500000));
    ASSERT_EQ(error_code(), 0) << out();
    EXPECT_EQ(command(fd_, 212, {}).at(2), 1);
    EXPECT_FALSE(process_gone(pid_));
}

// A protective stop ended by a client (stop, clear) leaves nothing behind that
// would later resume a client's own pause.
TEST_F(StopPathTest, AStaleProtectiveStopLatchDoesNotResumeALaterPause)
{
    ASSERT_EQ(sim(kPstop), "");
    ASSERT_TRUE(wait_until([&] { return run_state() == 3; }, 2000000));
    ASSERT_EQ(command(fd_, 12, {4}).size(), 1u);
    ASSERT_TRUE(wait_until([&] { return run_state() == 4; }, 2000000));
    ASSERT_EQ(sim(kInputsIdle), "");
    ASSERT_TRUE(io_polls_pass(5));  // a few polls of the released input
    ASSERT_NO_FATAL_FAILURE(recover());

    ASSERT_NO_FATAL_FAILURE(start_joint1_move(0.3));
    ASSERT_EQ(command(fd_, 12, {3}).size(), 1u);
    ASSERT_NO_FATAL_FAILURE(wait_at_rest());  // paused
    const std::vector<double> before = joints();
    ASSERT_TRUE(reports_span(500000));  // 0.5 s of the controller holding the pause
    const std::vector<double> after = joints();
    EXPECT_EQ(run_state(), 3);
    for (int j = 0; j < 6; ++j)
        EXPECT_LE(std::fabs(after[j] - before[j]), 1e-4) << "joint " << j + 1;
    EXPECT_FALSE(process_gone(pid_));
}

// A client's pause that came before a protective stop is the client's: the
// stop's release leaves the arm paused (the simulator's targets hold), and
// only the client's own start moves it on.
TEST_F(StopPathTest, AClientsPauseOutlastsAProtectiveStopAndItsRelease)
{
    ASSERT_NO_FATAL_FAILURE(start_joint1_move(0.2));
    ASSERT_EQ(command(fd_, 12, {3}).at(0) & kFailed, 0);
    ASSERT_NO_FATAL_FAILURE(wait_at_rest());
    ASSERT_EQ(sim(kPstop), "");
    ASSERT_TRUE(io_polls_pass(20));  // held for 20 polls
    EXPECT_EQ(run_state(), 3);
    const long rest = sim_target(1);
    ASSERT_EQ(sim("log clear"), "");
    ASSERT_EQ(sim(kInputsIdle), "");
    ASSERT_TRUE(io_polls_pass(10));  // polls of the released inputs
    ASSERT_TRUE(reports_span(500000));
    EXPECT_EQ(run_state(), 3);
    const std::vector<TargetSample> moved = moving_targets(joint_target_samples(sim("log"), 1), rest);
    EXPECT_TRUE(moved.empty()) << "joint 1 was sent " << moved.size() << " new targets, the last "
                               << (moved.empty() ? rest : moved.back().pulses) << " from " << rest;
    ASSERT_EQ(command(fd_, 12, {0}).at(0) & kFailed, 0);
    EXPECT_TRUE(wait_until([&] { return sim_target(1) != rest; }, 2000000 * kSanitizerTimeScale))
        << "the client's start did not move the arm on";
    EXPECT_FALSE(process_gone(pid_));
}

// While a protective-stop input is held nothing a client sends starts the arm:
// code 12 with 0 sent every 2 ms, Modbus coil 144 and holding register 33 set
// to 0 and G-code's M104 P0 are refused (code 12 with the failure bit) and
// logged, and the arm holds (the simulator's targets). The release then
// resumes the pause the stop itself made.
TEST_F(StopPathTest, AHeldProtectiveStopRefusesEveryStart)
{
    ASSERT_NO_FATAL_FAILURE(start_joint1_move(0.2));
    ASSERT_EQ(sim(kPstop), "");
    ASSERT_TRUE(wait_until([&] { return run_state() == 3; }, 2000000 * kSanitizerTimeScale));
    ASSERT_NO_FATAL_FAILURE(wait_at_rest());
    const long rest = sim_target(1);
    ASSERT_EQ(sim("log clear"), "");
    int accepted = 0;
    for (int i = 0; i < 250; ++i) {
        const Bytes r = command(fd_, 12, {0});
        ASSERT_EQ(r.size(), 1u);
        accepted += (r[0] & kFailed) == 0;
        usleep(2000);  // the pace of a client that keeps trying, not a measure of anything
    }
    EXPECT_EQ(accepted, 0) << "of 250 starts";
    const int text = connect_uds(uds(504));
    ASSERT_GE(text, 0);
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(modbus_write(5, 144, 0x0000));
        ASSERT_TRUE(modbus_write(6, 33, 0));
        send_all(text, {'M', '1', '0', '4', ' ', 'P', '0', '\n'});  // G-code's way to code 12
        const Bytes line = read_exactly(text, 5, 2000);
        ASSERT_EQ(line.size(), 5u);
        EXPECT_EQ(line[1] & 0x0F, 3) << "run state in the line's reply";
        usleep(2000);
    }
    close(text);
    ASSERT_TRUE(io_polls_pass(3));
    EXPECT_EQ(run_state(), 3);
    const std::vector<TargetSample> moved = moving_targets(joint_target_samples(sim("log"), 1), rest);
    EXPECT_TRUE(moved.empty()) << "joint 1 was sent " << moved.size() << " new targets, the last "
                               << (moved.empty() ? rest : moved.back().pulses) << " from " << rest;
    EXPECT_TRUE(output_shows("refused: code 12, transaction ")) << out();
    EXPECT_TRUE(output_shows("a protective-stop input is held; nothing starts the arm until it is released"));
    EXPECT_TRUE(output_shows("Modbus write refused: coil 144 := 0 (result 2: a stop input of the control box is held"));
    EXPECT_TRUE(output_shows("Modbus write refused: holding register 33 := 0 (result 2: "));

    ASSERT_EQ(sim(kInputsIdle), "");
    EXPECT_TRUE(wait_until([&] { return sim_target(1) != rest; }, 2000000 * kSanitizerTimeScale))
        << "the release did not resume the protective stop's own pause";
    EXPECT_FALSE(process_gone(pid_));
}

// While an emergency-stop input is held a start is refused just as well: the
// failure bit and the line for code 12, the line for Modbus coil 145 := 0.
TEST_F(StopPathTest, AHeldEmergencyStopRefusesAStart)
{
    ASSERT_EQ(sim(kEstop), "");
    ASSERT_TRUE(wait_until([&] { return error_code() == 1; }, 2000000 * kSanitizerTimeScale));
    EXPECT_EQ(command(fd_, 12, {0}).at(0) & kFailed, kFailed);
    EXPECT_TRUE(modbus_write(5, 145, 0x0000));
    EXPECT_EQ(run_state(), 4);
    EXPECT_TRUE(output_shows("an emergency-stop input is held; nothing starts the arm until it is released")) << out();
    EXPECT_TRUE(output_shows("Modbus write refused: coil 145 := 0 (result 2: "));
    ASSERT_EQ(sim(kInputsIdle), "");
    ASSERT_TRUE(output_shows("POWER ON!"));
    ASSERT_NO_FATAL_FAILURE(recover());
    EXPECT_FALSE(process_gone(pid_));
}

// "Enable all" while drives 2 to 6 answer their enable register 8 ms late, and
// the emergency stop pressed once drive 1's enable write reached the arm: no
// enable write reaches a drive once the controller has seen the stop (its
// second poll of the inputs after the press, by the simulator's own stamps),
// and at the end the drives are disabled as the controller's tables say.
TEST_F(StopPathTest, EnableAllSendsNoEnableWriteOnceTheEmergencyStopIsSeen)
{
    ASSERT_EQ(command(fd_, 137, {0, 14}).size(), 1u);
    const std::string ended = "the input's action 3 ends here";
    constexpr int kRuns = 3;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const size_t ended_before = count(out(), ended);
        ASSERT_NO_FATAL_FAILURE(enable_all_with_late_drives());
        const auto enable_writes = [&] {
            std::vector<int64_t> t;
            std::istringstream log(sim("log peek"));
            for (std::string l; std::getline(log, l);)
                if (l.find(" motor ") != std::string::npos && l.find("fc=0x64 reg=0x0100") != std::string::npos &&
                    l.find("values=0") == std::string::npos)
                    t.push_back(std::atoll(l.c_str()));
            return t;
        };
        ASSERT_TRUE(wait_until([&] { return !enable_writes().empty(); }, 5000000 * kSanitizerTimeScale)) << sim("log");
        ASSERT_EQ(sim(kEstop), "");
        const int64_t pressed_us = now_us();  // the simulator holds the pressed input from here at the latest
        ASSERT_TRUE(wait_until([&] { return count(out(), ended) > ended_before; }, 4000000 * kSanitizerTimeScale))
            << "the action ran on past the stop";
        ASSERT_EQ(sim("set cgpio 1 0x0A20 0xFFFF"), "");
        // The drives end disabled, as the tables read.
        const auto drives_enabled = [&] {
            int n = 0;
            for (int j = 1; j <= 6; ++j)
                n += sim("joint " + std::to_string(j)).find(" enable=0 ") == std::string::npos;
            return n;
        };
        EXPECT_TRUE(wait_until([&] { return drives_enabled() == 0; }, 4000000 * kSanitizerTimeScale))
            << drives_enabled() << " drives enabled";
        EXPECT_EQ(tables(), 0);
        // The controller saw the stop by the end of its second poll of the
        // inputs after the press: that poll's request is the bound.
        std::vector<int64_t> polls;
        std::istringstream log(sim("log peek"));
        for (std::string l; std::getline(log, l);)
            if (l.find(" cgpio ") != std::string::npos && l.find("reg=0x0a20") != std::string::npos &&
                std::atoll(l.c_str()) > pressed_us)
                polls.push_back(std::atoll(l.c_str()));
        ASSERT_GE(polls.size(), 2u);
        int late = 0;
        for (int64_t t : enable_writes())
            late += t > polls[1];
        EXPECT_EQ(late, 0) << "enable writes after the stop was seen:\n" << sim("log peek");
        ASSERT_NO_FATAL_FAILURE(clear_late_drives());
        const size_t powered = count(out(), "POWER ON!");
        ASSERT_EQ(sim(kInputsIdle), "");
        ASSERT_TRUE(wait_until([&] { return count(out(), "POWER ON!") > powered; }, 2000000 * kSanitizerTimeScale));
        if (HasFailure())
            break;
    }
    EXPECT_FALSE(process_gone(pid_));
}

// Without the tool bus the power coming back cannot read the arm's boards: the
// hardware number falls back to the old version's.
TEST_F(StopPathTest, PowerBackWithoutTheToolBusSetsTheOldHardwareNumber)
{
    ASSERT_EQ(sim(kEstop), "");
    ASSERT_TRUE(output_shows("EI STOP!"));
    ASSERT_EQ(sim(kInputsIdle), "");
    EXPECT_TRUE(output_shows("can not read sn，set old version 8200")) << out();
    EXPECT_FALSE(process_gone(pid_));
}

// A collision while drive 3 answers its state reads 30 ms late: the rebound's
// resynchronisation raises the drive's bus error, and the rebound neither
// clears it nor moves; once the drive answers again a client recovers.
TEST_F(StopPathTest, CollisionWhileADriveAnswersLateMakesNoReboundMotion)
{
    ASSERT_EQ(command(fd_, 60, {1}).size(), 1u);  // collision rebound on
    std::vector<double> goal = joints();
    goal[1] = 0.6;
    ASSERT_EQ(sim("log clear"), "");
    ASSERT_EQ(command(fd_, 23, joint_move_request(goal, 0.5, 2.0)).size(), 3u);
    ASSERT_EQ(next_feedback(fd_, 5000).type, 1);
    ASSERT_TRUE(loop_cycles_pass(100));  // at speed
    ASSERT_EQ(sim("fault motor 3 0x0100 delay 0 30000"), "");
    ASSERT_EQ(sim("bump 2 80 300"), "");
    ASSERT_TRUE(output_shows("[REB] collision reb handle finish", 10000000)) << out();
    EXPECT_TRUE(output_shows("[REB] no rebound motion")) << out();
    EXPECT_EQ(error_code(), 13);
    const std::vector<long> t = joint_targets(sim("log"), 2);
    ASSERT_GT(t.size(), 10u);
    EXPECT_EQ(t.back(), *std::max_element(t.begin(), t.end())) << "joint 2 was moved back";

    ASSERT_EQ(sim("clear"), "");
    for (Feedback f = next_feedback(fd_, 150); f.type != -1; f = next_feedback(fd_, 150)) {
    }
    ASSERT_NO_FATAL_FAILURE(recover());
    goal[1] = 0.0;
    ASSERT_EQ(command(fd_, 23, joint_move_request(goal, 0.5, 2.0)).size(), 3u);
    EXPECT_EQ(next_feedback(fd_, 5000).type, 1);
    EXPECT_FALSE(process_gone(pid_));
}

namespace {
// The controller with every feature flag: joint bus and motor loop, command
// servers, control box, tool bus, torque streams, Modbus RTU line, terminal.
class EveryFlagTest : public ControllerServersTest {
protected:
    EveryFlagTest()
    {
        with_arm_ = true;
        extra_options_ = " -c -e -l -u -t";
    }
};
}  // namespace

// Every seam the composition root's table requires for these flags is bound
// once the controller runs (its own check after start says so).
TEST_F(EveryFlagTest, EverySeamTheStartRequiresIsBound)
{
    ASSERT_TRUE(output_shows("composition: ", 10000000)) << read_file(dir_ + "/out.txt");
    const std::string out = read_file(dir_ + "/out.txt");
    EXPECT_EQ(out.find("is not bound"), std::string::npos) << out;
    EXPECT_NE(out.find(" seams bound"), std::string::npos) << out;
    EXPECT_FALSE(process_gone(pid_));
}
