#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/typed_ring.h"
#include "ry_config/ry_config.h"
#include "support/proc_helpers.h"
#include "support/seam_stubs.h"
#include "ry_state/ry_state.h"

namespace {

// Records of what the rules asked of the other components.
struct Calls {
    std::vector<uint32_t> cgpio;
    std::vector<int> tgpio_values;
    std::vector<int> app;
    std::vector<int> resets;  // from-drives flags
    std::vector<int> spaces;
    int reset_result = 0;
    int tgpio_result = 0;
    int tgpio_raises = 0;  // error a failing tool write raises
    int app_raises = 0;    // error a refused application reset raises
};
Calls g_calls;

// Indexed by lookup type. A null entry stands for a queue that does not exist, a case some tests
// need.
TypedRing<uint64_t>* g_queues[4] = {};


void install_recording_seams() {
    StateStubs& s = state_stubs();
    s.cgpio_set_digit_auxoutput = [](uint32_t w) { g_calls.cgpio.push_back(w); };
    s.tgpio_set_servo_16b = [](int id, int reg, int value) {
        // Checked on each tool write, so a stop that addressed another device or register would
        // fail whichever test triggered it.
        EXPECT_EQ(id, 9);
        EXPECT_EQ(reg, 0x0A15);
        g_calls.tgpio_values.push_back(value);
        // Raises the error from inside the write, while the stop that asked for it is still
        // running. That is how the tests reach set_err a second time during a clean-up.
        if (g_calls.tgpio_raises) set_err(g_calls.tgpio_raises);
        return g_calls.tgpio_result;
    };
    s.set_app_state = [](int app) {
        g_calls.app.push_back(app);
        if (g_calls.app_raises) set_err(g_calls.app_raises);
        return g_calls.app_raises ? 3 : 0;
    };
    s.rproc_reset = [](bool from_drives) {
        g_calls.resets.push_back(from_drives ? 1 : 0);
        return g_calls.reset_result;
    };
    s.velocity_ctrl_set_space = [](uint8_t space) { g_calls.spaces.push_back(space); };
}

class RunStateTest : public ::testing::Test {
protected:
    std::optional<StateStubBinding> state_stubs_;  // the robot state's seams, stand-ins
    void SetUp() override {
        state_stubs_.emplace();
        g_calls = Calls{};
        Rconfig::set_stop_cio_reset(0);
        Rconfig::set_stop_tio_reset(0);
        const double zero[7] = {};
        state_init(zero, 0x3F, 0x3F);
        // Installed after state_init, so the records hold only what the test itself causes.
        install_recording_seams();
    }
    void TearDown() override {
        state_stubs_.reset();
        for (auto*& q : g_queues) {
            delete q;
            q = nullptr;
        }
    }
    // Puts the block into a state without going through the rules.
    static void put(int state, uint32_t mode) {
        // Tests can start from combinations the rules would refuse or alter on the way, and no
        // output reset or resynchronisation is recorded.
        ry_state_block().runing.store(state);
        ry_state_block().runing_mode.store(mode);
    }
};

struct Row {
    // A row reads: from this state and mode, this request must leave want_state and return
    // want_result.
    int from;
    uint32_t mode;
    int request;
    int want_state;
    int want_result;
};

// A motion request does not lift a pause: from 3, request 1 leaves 3. Request 6 gives state 6 only
// while moving in mode 0 and state 5 in the other rows. An unknown value such as 7 returns -1 from
// state 0 but is ignored with result 0 from states 3 and 4.
TEST_F(RunStateTest, RequestTable) {
    const Row rows[] = {
        // clear requests
        {0, 0, 0, 0, 0}, {1, 0, 0, 1, 0}, {2, 0, 0, 2, 0}, {1, 1, 0, 0, 0}, {3, 0, 0, 0, 0},
        {4, 0, 0, 0, 0}, {5, 1, 0, 0, 0}, {6, 0, 0, 0, 0},
        // motion and pause
        {0, 0, 1, 1, 0}, {1, 0, 2, 2, 0}, {1, 0, 3, 3, 0}, {3, 0, 1, 3, 0}, {3, 0, 3, 3, 0},
        {4, 0, 1, 4, 0}, {5, 0, 3, 5, 0},
        // stops
        {1, 0, 4, 4, 0}, {3, 0, 4, 4, 0}, {4, 0, 4, 4, 0}, {6, 0, 4, 4, 0},
        {0, 0, 5, 5, 0}, {3, 0, 5, 5, 0}, {4, 0, 5, 5, 0},
        {1, 0, 6, 6, 0}, {1, 1, 6, 5, 0}, {0, 0, 6, 5, 0}, {3, 0, 6, 5, 0}, {4, 0, 6, 5, 0},
        // ignored and refused
        {1, 0, 16, 1, 0}, {4, 0, 16, 4, 0},
        {1, 0, 20, 4, 0}, {3, 0, 20, 3, 0}, {5, 0, 20, 5, 0},
        {0, 0, 7, 0, -1}, {0, 0, -1, 0, -1}, {3, 0, 7, 3, 0}, {4, 0, 7, 4, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("from " + std::to_string(r.from) + " mode " + std::to_string(r.mode) + " request " +
                     std::to_string(r.request));
        // All rows share one block, so state and mode are written afresh each time; otherwise a
        // row would start from the previous row's outcome.
        put(r.from, r.mode);
        EXPECT_EQ(set_runing(r.request), r.want_result);
        EXPECT_EQ(get_runing(), r.want_state);
    }
}

// A stop normally leaves the mode alone. Playback is different: the mode goes back to position
// while the state stays 4 and does not become 5.
TEST_F(RunStateTest, StopInPlaybackReturnsToPositionMode) {
    put(1, MODE_TRAJ_PLAYBACK);
    EXPECT_EQ(set_runing(4), 0);
    EXPECT_EQ(get_runing(), 4);
    EXPECT_EQ(get_runing_mode(), MODE_POSITION);
}

TEST_F(RunStateTest, StopResetsConfiguredOutputsEvenWhenAlreadyStopped) {
    Rconfig::set_stop_cio_reset(1);
    Rconfig::set_stop_tio_reset(1);
    // The state is already 4, yet each output must be reset. Comparing with one-element vectors
    // also shows that each reset is sent exactly once.
    put(4, 0);
    EXPECT_EQ(set_runing(4), 0);
    EXPECT_EQ(g_calls.cgpio, std::vector<uint32_t>{0xFF00FF00u});
    EXPECT_EQ(g_calls.tgpio_values, std::vector<int>{0x1F00});
    EXPECT_EQ(g_calls.app, std::vector<int>{0});

    g_calls = Calls{};
    put(1, 0);
    // Request 20 ends in the same state 4 as an ordinary stop but skips the output and application
    // resets, although both settings are still on.
    EXPECT_EQ(set_runing(20), 0);
    EXPECT_EQ(get_runing(), 4);
    EXPECT_TRUE(g_calls.cgpio.empty() && g_calls.tgpio_values.empty() && g_calls.app.empty())
        << "the quiet stop touches no output";
}

TEST_F(RunStateTest, StopWithoutApplicationComponentEndsTheApplication) {
    // With nobody to forward the request to, the stop itself has to store application state 0, or
    // the application would stay marked as active.
    state_stubs().set_app_state = nullptr;
    ry_state_block().app_state.store(2);
    set_runing(4);
    EXPECT_EQ(ry_state_block().app_state.load(), 0);
}

TEST_F(RunStateTest, ClearFromStopResynchronisesFirst) {
    put(4, 0);
    set_err(31);
    set_war(12);
    // set_err stops the robot and may change the state, so the starting state is written again.
    put(4, 0);
    EXPECT_EQ(set_runing(0), 0);
    // The 0 is the from-drives flag: a clear resynchronises without reading from the drives,
    // whereas a change of simulation passes 1.
    EXPECT_EQ(g_calls.resets, std::vector<int>{0});
    EXPECT_EQ(get_err(), 0);
    EXPECT_EQ(get_war(), 0);
    EXPECT_EQ(get_runing(), 0);
}

TEST_F(RunStateTest, FailedResynchronisationLeavesStopAndError) {
    set_err(31);
    // The resynchronisation runs before anything is cleared, so when it fails the error and the
    // stopped state are both still in place.
    g_calls.reset_result = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(set_runing(0), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Error: set_runing failure\n"), std::string::npos);
    EXPECT_EQ(get_runing(), 4);
    EXPECT_EQ(get_err(), 31);
}

TEST_F(RunStateTest, ClearWhileEnablingChangesNothing) {
    set_err(31);
    set_enable_done(0);
    testing::internal::CaptureStdout();
    // The result is 0 although nothing was cleared; only the printed warning and the unchanged
    // error tell the caller.
    EXPECT_EQ(set_runing(0), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "Warning: Servo is being enabled, CAN NOT set state to 0 and clear error!\n"),
              std::string::npos);
    EXPECT_EQ(get_err(), 31);
    EXPECT_EQ(get_runing(), 4);
}

TEST_F(RunStateTest, ClearWithJointsDisabledClearsErrorButKeepsState) {
    set_err(31);
    // Joint 2 is bit 1, so the table goes from 0x3F to 0x3D. The error may still be cleared, but
    // the robot does not become ready with a joint disabled.
    set_mtable(2, 0);
    EXPECT_EQ(set_runing(0), 0);
    EXPECT_EQ(get_err(), 0);
    EXPECT_EQ(get_runing(), 4);
}

TEST_F(RunStateTest, ClearWaitsUntilStagesAreIdle) {
    set_busy(BUSY_STEP, 1);
    // The time the step stage stays busy is the stimulus, not a wait.
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        set_busy(BUSY_STEP, 0);
    });
    testing::internal::CaptureStdout();
    // The clear blocks the calling thread until the stage is idle, which is why the busy flag has
    // to be released from another thread.
    EXPECT_EQ(set_runing(0), 0);
    release.join();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("wait busy: task: (0, 0), step: (1, 0), motor: (0, 0)\n"),
              std::string::npos);
    EXPECT_EQ(get_runing(), 0);
}

// A clear from any path (a client's, the teach switch's last step, a
// rebound's) used to remove error 1 for one poll of the control box while its
// stop input was still pressed, and could then store "ready".
TEST_F(RunStateTest, HeldEmergencyStopKeepsItsErrorThroughEveryClear) {
    put(4, 0);
    set_estop_held(1);
    set_err(2);
    testing::internal::CaptureStdout();
    // Three ways to clear follow: a plain zero, a conditional clear that names the very error
    // present, and a start request. None may remove error 2 while the input is held.
    set_err(0);
    EXPECT_FALSE(clear_err_if(2));
    EXPECT_EQ(set_runing(0), -1);  // a start is refused outright while the stop is held
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "current err = 2, set_err = 0, kept while the emergency stop is held\n"),
              std::string::npos);
    EXPECT_EQ(get_err(), 2);
    EXPECT_EQ(get_runing(), 4);
    set_err(31);  // a lower-ranked error never replaces it either
    EXPECT_EQ(get_err(), 2);

    set_estop_held(0);  // released: the next clear takes it
    EXPECT_EQ(set_runing(0), 0);
    EXPECT_EQ(get_err(), 0);
    EXPECT_EQ(get_runing(), 0);

    // The hold protects only emergency-stop errors, so error 31 can be cleared although the input
    // is still held.
    set_estop_held(1);  // held without an emergency-stop error: other errors clear as before
    set_err(31);
    set_err(0);
    EXPECT_EQ(get_err(), 0);
    set_estop_held(0);
}

// While a stop input is held nothing makes the arm ready, from any state and
// by any way there (a request, the rebound's resume), with the input named;
// stops and pauses go on as before, and the release lets a start through.
TEST_F(RunStateTest, AHeldStopInputRefusesEveryStart) {
    // Pairs the function that holds an input with the refusal it must cause, so both inputs go
    // through the same steps.
    struct Held {
        void (*hold)(int);
        RunRequestResult why;
    };
    const Held inputs[] = {{&set_estop_held, RunRequestResult::kEmergencyStopHeld},
                           {&set_pstop_held, RunRequestResult::kProtectiveStopHeld}};
    for (const Held& in : inputs) {
        SCOPED_TRACE(static_cast<int>(in.why));
        in.hold(1);
        for (int from : {3, 4, 5, 6}) {
            put(from, 0);
            EXPECT_EQ(request_runing(0), in.why) << from;
            EXPECT_EQ(get_runing(), from);
            // The refusal has to come before the resynchronisation, or a refused request would
            // still have acted on the robot.
            EXPECT_TRUE(g_calls.resets.empty()) << "a refused start resynchronised from " << from;
        }
        put(4, 0);
        EXPECT_FALSE(resume_ready_if_clear());
        testing::internal::CaptureStdout();
        put(3, 0);
        // set_runing turns a refusal into -1, while request_runing returns the reason itself; the
        // reason must also appear in the log.
        EXPECT_EQ(set_runing(0), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(
                      std::string("current runing = 3, set_runing = 0 refused: ") + run_request_refusal(in.why)),
                  std::string::npos);
        EXPECT_EQ(request_runing(4), RunRequestResult::kDone);
        EXPECT_EQ(get_runing(), 4);
        in.hold(0);
        EXPECT_EQ(request_runing(0), RunRequestResult::kDone);
        EXPECT_EQ(get_runing(), 0);
        // The accepted start recorded a resynchronisation, which would trip the emptiness check in
        // the round for the next input.
        g_calls.resets.clear();
    }
}

// pause_runing pauses by the rule of run state 3 and tells whether this very
// request made the pause.
TEST_F(RunStateTest, APauseTellsWhetherItMadeThePause) {
    // From state 3 the result is false even though the robot is paused, because this call did not
    // cause the pause. A caller can use that to resume only a pause of its own.
    const struct {
        int from;
        bool made;
        int after;
    } rows[] = {{0, true, 3}, {1, true, 3}, {2, true, 3}, {3, false, 3}, {4, false, 4}, {5, false, 5}, {6, false, 6}};
    for (const auto& r : rows) {
        put(r.from, 0);
        EXPECT_EQ(pause_runing(), r.made) << r.from;
        EXPECT_EQ(get_runing(), r.after) << r.from;
    }
}

struct ErrRow {
    // A row reads: with this error current, requesting that one must leave want.
    int current;
    int request;
    int want;
};

// Precedence does not follow the numbers: 15 gives way to 18 but not to 25, and 21 holds against
// 22. Error 31 gives way to both 18 and 52, and a request of 0 clears.
TEST_F(RunStateTest, ErrorPriority) {
    const ErrRow rows[] = {
        {2, 31, 2}, {2, 0, 0}, {1, 15, 1}, {15, 25, 15}, {15, 18, 18}, {21, 22, 21},
        {0, 31, 31}, {31, 18, 18}, {31, 52, 52}, {31, 0, 0},
    };
    for (const ErrRow& r : rows) {
        SCOPED_TRACE(std::to_string(r.current) + " <- " + std::to_string(r.request));
        // Written directly so that the starting error is not itself subject to the precedence
        // being tested.
        ry_state_block().error.store(r.current);
        set_err(r.request);
        EXPECT_EQ(get_err(), r.want);
    }
}

TEST_F(RunStateTest, ErrorStopsAndReturnsToPositionModeOutsideSimulation) {
    put(1, MODE_SERVOJ);
    set_err(31);
    EXPECT_EQ(get_runing(), 5) << "stopped, then the mode change passes through state 5";
    EXPECT_EQ(get_runing_mode(), MODE_POSITION);

    // Cleared by a direct store, without the clear rule, so that the second half differs from the
    // first only by simulation being on.
    ry_state_block().error.store(0);
    ry_state_block().simulation.store(1);
    put(1, MODE_SERVOJ);
    set_err(31);
    EXPECT_EQ(get_runing(), 4);
    // In simulation the error still stops the robot, but the mode is kept and the state therefore
    // does not go on to 5.
    EXPECT_EQ(get_runing_mode(), MODE_SERVOJ);
}

TEST_F(RunStateTest, DriveErrorLogsServoCodes) {
    state_stubs().pack_servo_codes = [](uint8_t* buf, uint32_t* len) {
        for (int i = 0; i < 14; ++i) buf[(*len)++] = static_cast<uint8_t>(i + 1);
    };
    state_stubs().pack_tool_codes = [](uint8_t* buf, uint32_t* len) {
        buf[(*len)++] = 0;
        buf[(*len)++] = 7;
    };
    testing::internal::CaptureStdout();
    set_err(12);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("current err = 0, set_err = 12\n"), std::string::npos);
    EXPECT_NE(out.find("servo code: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 0 7 \n"), std::string::npos);
}

TEST_F(RunStateTest, StopCleanupNeverReplacesTheErrorThatCausedTheStop) {
    Rconfig::set_stop_tio_reset(1);
    g_calls.tgpio_result = -1;
    g_calls.tgpio_raises = 19;  // the tool write fails and raises its own error
    // Error 31 stops the robot, the stop writes the tool output, and that write raises 19 before
    // set_err has returned. The first error must win.
    set_err(31);
    EXPECT_EQ(get_err(), 31);
    EXPECT_EQ(get_runing(), 4);
    // The nested error must not begin another stop clean-up, which would write to the tool again.
    EXPECT_EQ(g_calls.tgpio_values.size(), 1u) << "the clean-up runs once";

    // Teach mode: ending the application is refused with error 51.
    ry_state_block().error.store(0);
    g_calls.tgpio_raises = 0;
    g_calls.app_raises = 51;
    put(1, MODE_TEACH);
    set_err(37);
    EXPECT_EQ(get_err(), 37);
}

// Here no error came before the stop, so the 19 raised by the clean-up has nothing to hide and
// must be kept. The stop itself still takes effect.
TEST_F(RunStateTest, CleanupFailureOfPlainStopIsStillRecorded) {
    Rconfig::set_stop_tio_reset(1);
    g_calls.tgpio_result = -1;
    g_calls.tgpio_raises = 19;
    put(1, 0);
    set_runing(4);
    EXPECT_EQ(get_err(), 19);
    EXPECT_EQ(get_runing(), 4);
}

TEST_F(RunStateTest, ModeRequests) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(set_runing_mode(3), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("current runing_mode = 0, set_runing_mode = 3\n"),
              std::string::npos);
    EXPECT_EQ(set_runing_mode(12), -1);

    ry_state_block().error.store(12);
    EXPECT_EQ(set_runing_mode(MODE_TEACH), -1);
    // Each obstacle is removed before the next is set up, so each refusal has a single cause.
    ry_state_block().error.store(0);

    ry_state_block().simulation.store(1);
    EXPECT_EQ(set_runing_mode(MODE_TEACH), -1);
    ry_state_block().simulation.store(0);

    put(1, MODE_POSITION);
    testing::internal::CaptureStdout();
    EXPECT_EQ(set_runing_mode(MODE_SERVOJ), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Robot in Position motion, forbidden to set to mode = 1\n"),
              std::string::npos);

    put(4, MODE_POSITION);
    EXPECT_EQ(set_runing_mode(MODE_JOINT_VELOCITY), 0);
    // An accepted mode change leaves state 5, so motion needs a new clear before it can go on.
    EXPECT_EQ(get_runing(), 5);
    EXPECT_EQ(get_runing_mode(), MODE_JOINT_VELOCITY);
    EXPECT_EQ(set_runing_mode(MODE_CART_VELOCITY), 0);
    // Entering a velocity mode also tells the velocity control which space to use, 0 for joints
    // and 1 for Cartesian; the earlier refused requests must not have done so.
    EXPECT_EQ(g_calls.spaces, (std::vector<int>{0, 1}));
    EXPECT_EQ(set_runing_mode(MODE_CART_VELOCITY), 0) << "the same mode";
}

TEST_F(RunStateTest, SimulationChangePassesThroughModeZeroAndResynchronises) {
    put(4, MODE_SERVOJ);
    set_simulation(1);
    EXPECT_EQ(get_simulation(), 1);
    EXPECT_EQ(get_runing(), 5);
    // Simulation is switched with the mode back at position, so a servo mode never carries over
    // between the real and the simulated robot.
    EXPECT_EQ(get_runing_mode(), MODE_POSITION);
    EXPECT_EQ(g_calls.resets, std::vector<int>{1});
    set_simulation(1);
    EXPECT_EQ(g_calls.resets.size(), 1u) << "no change, nothing happens";
}

// Joint n is bit n - 1, and 8 addresses all seven bits. Bit 7 is dropped on each change: 0x80 with
// joint 3 added gives 0x04, and number 0 adds no joint but still reduces 0xBF to 0x3F. 0x3F counts
// as all enabled here, while 0x7D does not because joint 2 is missing.
TEST_F(RunStateTest, EnableAndBrakeTables) {
    ry_state_block().mtable.store(0x80);
    set_mtable(3, 1);
    EXPECT_EQ(get_mtable(), 0x04u);
    set_mtable(8, 1);
    EXPECT_EQ(get_mtable(), 0x7Fu);
    set_mtable(2, 0);
    EXPECT_EQ(get_mtable(), 0x7Du);
    EXPECT_FALSE(is_all_enabled());
    ry_state_block().mtable.store(0xBF);
    set_mtable(0, 1);
    EXPECT_EQ(get_mtable(), 0x3Fu);
    EXPECT_TRUE(is_all_enabled());
    pthread_mutex_t* m = &ry_state_block().mutex;
    // trylock fails at once if a setter kept the lock, where a plain lock would hang the test.
    ASSERT_EQ(pthread_mutex_trylock(m), 0) << "the state mutex is free afterwards";
    pthread_mutex_unlock(m);

    testing::internal::CaptureStdout();
    ry_state_block().mtbrake.store(0);
    set_mtbrake(7, 0);
    set_mtbrake(1, 1);
    EXPECT_EQ(get_mtbrake(), 0x01u);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("current mtbrake = 0x0, set_mtbrake = 0x1\n"),
              std::string::npos);
}

// Both joint tables change only under the state mutex: a writer waits while
// another thread holds it (a reader copying the state never sees half a change).
TEST_F(RunStateTest, JointTablesChangeOnlyUnderTheStateMutex) {
    struct Row {
        void (*set)(int, int);
        uint32_t (*get)();
        std::atomic<uint32_t>* table;
    } rows[] = {{set_mtable, get_mtable, &ry_state_block().mtable},
                {set_mtbrake, get_mtbrake, &ry_state_block().mtbrake}};
    for (const Row& r : rows) {
        r.table->store(0);
        pthread_mutex_t* m = &ry_state_block().mutex;
        ASSERT_EQ(pthread_mutex_lock(m), 0);
        std::atomic<pid_t> writer_tid{0};
        std::thread writer([&] {
            // The kernel's thread number is needed to look up the scheduling state. Until the
            // writer has stored it, the value 0 makes the wait below treat the thread as still
            // running.
            writer_tid = static_cast<pid_t>(syscall(SYS_gettid));
            r.set(2, 1);
        });
        // The writer asleep: blocked on the mutex, or (unlocked) done with
        // its change and gone; either way it has stored whatever it would.
        EXPECT_TRUE(test_support::wait_until(
            [&] {
                // 'S' means asleep and 0 means the thread is gone. Waiting for either avoids
                // checking the table before the writer has had a chance to run.
                const char st = writer_tid != 0 ? test_support::thread_state(getpid(), writer_tid) : 'R';
                return st == 'S' || st == 0;
            },
            10000000, 1000));
        EXPECT_EQ(r.get(), 0u) << "changed while the state mutex was held by another thread";
        // Must come before the join: the writer is waiting for this mutex and could never finish
        // while it is held.
        pthread_mutex_unlock(m);
        writer.join();
        EXPECT_EQ(r.get(), 0x02u);
    }
}

// Unlike a lookup with missing entries only, this one also meets types outside 0 to 3, and the
// range check keeps them from indexing past the array.
int que_get_fake(int type, RingQue** out) {
    *out = (type >= 0 && type < 4) ? g_queues[type] : nullptr;
    return *out ? 0 : -1;
}

// A stage counts as busy when its flag is set or its input queue holds something. Stage numbers
// are not always queue types, since the step stage reads type 3. Number 6 is out of range, so
// setting it has no effect and it reads as idle.
TEST_F(RunStateTest, BusyCountsTheStageInputQueue) {
    g_queues[1] = new TypedRing<uint64_t>(4);  // task_que_
    g_queues[3] = new TypedRing<uint64_t>(4);  // step_que_
    state_stubs().que_get = que_get_fake;
    EXPECT_FALSE(is_busy(BUSY_TASK));
    const uint64_t rec = 1;
    g_queues[1]->push(&rec);
    EXPECT_TRUE(is_busy(BUSY_TASK));
    g_queues[3]->push(&rec);
    EXPECT_TRUE(is_busy(BUSY_STEP)) << "stage 2 reads the plan queue (lookup type 3)";
    EXPECT_FALSE(is_busy(BUSY_MOTOR)) << "a missing queue counts as empty";
    set_busy(4, 1);
    EXPECT_TRUE(is_busy(4));
    set_busy(6, 1);
    EXPECT_FALSE(is_busy(6));
    EXPECT_FALSE(is_busy(-1));
}

TEST_F(RunStateTest, CommandCountAndMissingQueue) {
    EXPECT_EQ(get_cmdnum(), 0) << "no component table: nothing queued, no error";
    EXPECT_EQ(get_err(), 0);
    g_queues[0] = new TypedRing<uint64_t>(4);
    // The lookup now exists but one of the two queues does not. That is an internal error, unlike
    // having no lookup at all.
    state_stubs().que_get = que_get_fake;
    EXPECT_EQ(get_cmdnum(), 0);
    EXPECT_EQ(get_err(), ERR_INTERNAL);
    g_queues[1] = new TypedRing<uint64_t>(4);
    const uint64_t rec = 1;
    g_queues[0]->push(&rec);
    g_queues[1]->push(&rec);
    g_queues[1]->push(&rec);
    // One frame and two tasks are waiting, so both queues are added up: 1 + 2 = 3.
    EXPECT_EQ(get_cmdnum(), 3);
}

TEST_F(RunStateTest, FlagsAndCounters) {
    EXPECT_EQ(get_fun_flag(RYFUN_COLLIS), 1);
    EXPECT_EQ(get_fun_flag(RYFUN_ALIMIT), 1);
    EXPECT_EQ(get_fun_flag(RYFUN_TCPPT), 0);
    // Index 11 is just past the last flag; the write is ignored and a read gives 0.
    set_fun_flag(11, 1);
    EXPECT_EQ(get_fun_flag(11), 0);
    // The count stops at zero: -1 on an empty count leaves 0, and then 3 - 1 gives 2.
    add_traj_load_pending(-1);
    EXPECT_EQ(get_traj_load_pending(), 0);
    add_traj_load_pending(3);
    add_traj_load_pending(-1);
    EXPECT_EQ(get_traj_load_pending(), 2);
    update_counter(1);
    // The argument is not an amount. Any non-zero value used here, 1 or 5, adds one, and 0 resets
    // the counter.
    update_counter(5);
    EXPECT_EQ(get_counter(), 2);
    update_counter(0);
    EXPECT_EQ(get_counter(), 0);
    char addr[16];
    get_local_addr(addr);
    EXPECT_STREQ(addr, "127.0.0.1");
    // The version parts are kept as bytes, so 0x103 is stored as 3.
    set_cgpio_power_ver(1, 2, 0x103);
    uint8_t v[3];
    get_cgpio_power_ver(v);
    EXPECT_EQ(has_cgpio_power_ver(), 1);
    EXPECT_EQ(v[2], 3);
    set_payload_check_done(7);
    EXPECT_EQ(get_payload_check_done(), 1);
    testing::internal::CaptureStdout();
    set_reduced_changed(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "set_reduced_changed, 1\n");
    EXPECT_EQ(get_reduced_changed(), 1);
    EXPECT_TRUE(is_estop_err(3));
    EXPECT_FALSE(is_estop_err(4));
    ry_state_block().error.store(21);
    // -1 asks about the current error, here 21, which has priority but is not an emergency-stop
    // error.
    EXPECT_TRUE(is_priority_err(-1));
    EXPECT_FALSE(is_estop_err(-1));
}

TEST_F(RunStateTest, CheckResultWait) {
    // The first read returns the whole value 5 at once although bit 8 is not in it, and leaves it
    // in place. The waiting read for bit 1 then takes it, after which an immediate read gives -1
    // and a wait that runs out gives 255.
    set_check_result(5);
    EXPECT_EQ(wait_check_result(false, 8), 5);
    EXPECT_EQ(wait_check_result(true, 1), 5);
    EXPECT_EQ(wait_check_result(false, 0), -1) << "taken results are cleared";
    EXPECT_EQ(wait_check_result(true, 1), 255) << "time-out";
    EXPECT_EQ(wait_check_result(false, 0), -1);
}

TEST_F(RunStateTest, ResetStateJointsFollowsSimulation) {
    state_stubs().forward_kinematics = [](const double q[7], double T[16]) {
        // Puts joint 1 into the x translation, so tcp_pose[0] shows directly which joints the pose
        // was computed from.
        const double I[16] = {1, 0, 0, q[0], 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        memcpy(T, I, sizeof(I));
        return 0;
    };
    put(5, 0);
    const double j[7] = {100, 2, 3, 4, 5, 6, 7};
    reset_state_joints(j, 0x3F, 0x01);
    EXPECT_EQ(get_runing(), 5) << "a stop for a change stays";
    EXPECT_EQ(get_mtbrake(), 0x01u);
    EXPECT_DOUBLE_EQ(ry_state_block().joint_pos[0], 100);
    EXPECT_DOUBLE_EQ(ry_state_block().tcp_pose[0], 100);

    ry_state_block().simulation.store(1);
    put(1, 0);
    const double k[7] = {9, 9, 9, 9, 9, 9, 9};
    reset_state_joints(k, 0x3F, 0);
    // The moving state 1 becomes a stop, while the state 5 of the first half was left alone.
    EXPECT_EQ(get_runing(), 4);
    EXPECT_DOUBLE_EQ(ry_state_block().joint_pos[0], 100) << "simulation leaves the real joints";
    EXPECT_DOUBLE_EQ(ry_state_block().joint_pos_sim[0], 9);
}

// The motor loop stores run state 1 or 2 every cycle while a command thread
// stops the robot and another part raises an error: the stop and the error
// must always survive.
TEST_F(RunStateTest, ConcurrentMotionUpdatesNeverOverwriteStopOrError) {
    // Removes the recorders, whose plain vectors must not be appended to from two threads at once.
    state_stubs().clear();
    for (int round = 0; round < 300; ++round) {
        ry_state_block().error.store(0);
        put(1, 0);
        std::atomic<bool> go{false};
        std::atomic<bool> done{false};
        std::thread motor([&] {
            // Spins until the stopper is running, so that the stop lands among the first motion
            // updates and the two really overlap.
            while (!go.load()) {
            }
            // Alternates between requests 1 and 2, and goes on until the error has been raised and
            // at least 200 updates are done, so that late updates also meet the stopped state.
            for (int i = 0; !done.load() || i < 200; ++i) set_runing(1 + (i & 1));
        });
        std::thread stopper([&] {
            go.store(true);
            set_runing(4);
            set_err(31);
            done.store(true);
        });
        stopper.join();
        motor.join();
        // The round began in position mode, so the error causes no mode change and the final state
        // is 4, not 5.
        ASSERT_EQ(get_runing(), 4) << "round " << round;
        ASSERT_EQ(get_err(), 31) << "round " << round;
    }
}

}  // namespace
