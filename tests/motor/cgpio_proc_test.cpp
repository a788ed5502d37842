// The control-box IO process against the device simulator's IO board: the
// poll's rhythm and request order, the stop inputs acting on the robot state,
// the alarm and bus-failure errors, output and input function codes, the
// reset-IP window and the status block.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bus_peer.h"
#include "support/proc_helpers.h"
#include "debug/log_write_buf.h"
#include "device_sim/sim_harness.h"
#include "motor/cgpio_proc.h"
#include "motor/reset_ip.h"
#include "motor/rservo3_cmd.h"
#include "motor/rservo_fun.h"
#include "runtime/platform_path.h"
#include "runtime/rt_helpers.h"
#include "ry_config/ry_config.h"
#include "ry_state/offline_tasks.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"

namespace {

using test_support::wait_until;

// Stand-ins for the components above the IO process, counting what it asks of them.
struct CountingTable final : ComponentTable {
    std::atomic<int> resets{0};
    std::atomic<int> done{0};
    std::atomic<bool> drives_enabled{false};  // the reset stores the tables of enabled drives, as it reads them
    std::atomic<bool> held{false};  // a reset lasts until the test lets it end
    ResetResult reset(bool) override
    {
        resets.fetch_add(1);
        while (held.load())
            sleep_us(1000);
        if (drives_enabled.load()) {
            set_mtable(7, 1);
            set_mtbrake(7, 1);
        }
        done.fetch_add(1);
        return ResetResult::kOk;
    }
};

struct CountingTool final : ToolIo {
    std::atomic<int> syncs{0};
    std::atomic<bool> held{false};  // a sync lasts until the test lets it end
    std::atomic<int> ended{0};
    std::atomic<uint32_t> last_do{0};
    void update_tool_do(uint32_t word) override { last_do.store(word); }
    int sync_board_params() override
    {
        syncs.fetch_add(1);
        while (held.load())
            sleep_us(1000);
        ended.fetch_add(1);
        return 0;
    }
};

void ignore_signal(int) {}

struct RecordingTasks final : OfflineTasks {
    std::atomic<int> starts{0};
    std::vector<std::string> argv;  // of the last start (read after the worker finished)
    int execute(const char* const* a) override
    {
        argv.clear();
        for (int i = 0; a[i] != nullptr; ++i)
            argv.push_back(a[i]);
        return starts.fetch_add(1);
    }
};

// Requests of the simulator's log for the control-box bus, in order.
struct LogLine {
    int64_t t_us;
    int fc;
    int reg;
    int n;
    int value;  // the value a write carried (0 for reads)
};

std::vector<LogLine> parse_log(const std::string& text)
{
    std::vector<LogLine> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("id=1 ") == std::string::npos || line.find("answered") == std::string::npos)
            continue;
        LogLine l{};
        char bus[32];
        if (std::sscanf(line.c_str(), "%ld %31s id=1 fc=0x%x reg=0x%x n=%d", &l.t_us, bus, &l.fc, &l.reg, &l.n) == 5 &&
            std::string(bus).find("cgpio") != std::string::npos) {
            const size_t v = line.find(" values=");
            if (v != std::string::npos)
                l.value = std::atoi(line.c_str() + v + 8);
            out.push_back(l);
        }
    }
    return out;
}

// The process as the rest of the controller reaches it.
ControlBoxIo& box() { return cgpio_control_box(); }
int estop() { return cgpio_estop_source().estop_state(); }

class CgpioProcTest : public ::testing::Test {
protected:
    CgpioProcTest() = default;

    void SetUp() override
    {
        ASSERT_TRUE(sim.ready()) << "simulator did not come up";
        // The reset-IP input rewrites the network file and asks for a reboot:
        // under a platform root only, never on the machine that runs the test.
        const char* root = getenv("KELO_PLATFORM_ROOT");
        ASSERT_TRUE(root != nullptr && root[0] != '\0' && std::string(root) != "/")
            << "tests write only under their platform root (ctest sets KELO_PLATFORM_ROOT)";
        setenv("KELO_RT_OPTIONAL", "1", 1);
        cgpio_485_dev = sim.root() + "/dev/ttyAMA4";
        const double joints[7] = {};
        state_init(joints, 0x7F, 0x7F);  // joints enabled: the run state may leave 4
        set_err(0);
        set_runing(RUN_READY);
        ASSERT_EQ(get_runing(), RUN_READY);
        std::snprintf(controller_model, sizeof controller_model, "%s", "QM4230");  // 16 channels
        CgpioTiming t;
        t.settle_after_beep_ns = 100000000;  // 0.1 s
        t.reset_ip_window_ns = 1000000000;   // 1 s
        CgpioProc::set_timing(t);
    }
    void TearDown() override
    {
        // The controller's teardown order: the seams let go of the process
        // before it ends (the bindings below restore the previous ones).
        Seam<EstopSource>::unbind();
        Seam<ControlBoxIo>::unbind();
        tool.held.store(false);  // a held sync or reset ends, so the process can
        table.held.store(false);
        cgpio_destroy();
        std::snprintf(controller_model, sizeof controller_model, "%s", "QM4120");
    }
    void start(std::vector<int32_t> in = {}, std::vector<int32_t> out = {})
    {
        int32_t i16[16] = {}, o16[16] = {};
        for (size_t k = 0; k < in.size(); ++k)
            i16[k] = in[k];
        for (size_t k = 0; k < out.size(); ++k)
            o16[k] = out[k];
        cgpio_init(i16, o16);
        cgpio_instance()->bus()->set_try_timeout_us(bustest::kTestTryTimeoutUs);
        cgpio_enable(1);
        ASSERT_TRUE(wait_until([] { return cgpio_instance()->cycles() > 3; }, 1000000));
    }
    // Waits for `n` more cycles of the IO process: time passed on its own
    // clock, however slowly a loaded machine runs it. A check that something
    // did not happen waits for these, never for a wall-clock span.
    static bool cycles_pass(int64_t n)
    {
        const int64_t from = cgpio_instance()->cycles();
        return wait_until([&] { return cgpio_instance()->cycles() >= from + n; }, 10000000 + n * 100000);
    }
    void set_reg(int reg, int value) { sim.cmd("set cgpio 1 " + std::to_string(reg) + " " + std::to_string(value)); }
    int get_reg(int reg) { return std::stoi(sim.cmd("get cgpio 1 " + std::to_string(reg))); }
    simtest::RunSim sim;
    CountingTable table;
    CountingTool tool;
    RecordingTasks tasks;
    SeamBinding<ComponentTable> bind_table{&table};
    SeamBinding<ToolIo> bind_tool{&tool};
    SeamBinding<OfflineTasks> bind_tasks{&tasks};
    SeamBinding<EstopSource> bind_estop{&cgpio_estop_source()};
    SeamBinding<ControlBoxIo> bind_box{&cgpio_control_box()};
};

TEST_F(CgpioProcTest, PollsEveryTenMillisecondsInTheBoardOrderAndReadsTheVersionsOnce)
{
    start();
    sim.cmd("log clear");
    // Fifty cycles and more, as the board saw them.
    std::vector<LogLine> log;
    ASSERT_TRUE(wait_until(
        [&] {
            std::vector<LogLine> more = parse_log(sim.cmd("log"));
            log.insert(log.end(), more.begin(), more.end());
            return std::count_if(log.begin(), log.end(), [](const LogLine& l) { return l.fc == 0x41; }) > 52;
        },
        10000000));
    // One cycle: status, both input words, both analog inputs, then the four writes.
    const std::vector<std::pair<int, int>> order = {{0x41, 0x0007}, {0x44, 0x0A20}, {0x44, 0x0A24},
                                                    {0x64, 0x0A22}, {0x64, 0x0A23}, {0x64, 0x0A26},
                                                    {0x64, 0x0A27}};
    std::vector<int64_t> starts;
    size_t i = 0;
    while (i < log.size() && !(log[i].fc == 0x41 && log[i].reg == 0x0007))
        ++i;
    for (; i + order.size() <= log.size(); i += order.size()) {
        for (size_t k = 0; k < order.size(); ++k) {
            ASSERT_EQ(log[i + k].fc, order[k].first) << "request " << k << " of the cycle at " << i;
            ASSERT_EQ(log[i + k].reg, order[k].second) << "request " << k << " of the cycle at " << i;
        }
        starts.push_back(log[i].t_us);
    }
    ASSERT_GE(starts.size(), 50u);
    // The cycles keep a 10 ms grid of deadlines: a cycle the machine delayed
    // starts late and the next one is on the grid again. Each start's lag
    // behind the grid is its offset from the first start minus k periods.
    // The stamps are the board's (when the simulator decoded the request), so
    // they hold the wake-up of both threads too, which a loaded virtual machine
    // can stretch by milliseconds: the lag is judged against its least value.
    // The grid holds: the least lags of the first and the second half agree
    // (a period off by 0.05 ms would part them by more than 1 ms), and at
    // least half of the cycles start within 2 ms of the grid.
    std::vector<int64_t> lag;
    for (size_t k = 0; k < starts.size(); ++k)
        lag.push_back(starts[k] - starts[0] - static_cast<int64_t>(k) * 10000);
    const auto half = lag.begin() + static_cast<long>(lag.size() / 2);
    const int64_t least_first = *std::min_element(lag.begin(), half);
    const int64_t least_second = *std::min_element(half, lag.end());
    EXPECT_LE(std::abs(least_second - least_first), 1000) << "the period drifts";
    const int64_t least = std::min(least_first, least_second);
    std::vector<int64_t> sorted = lag;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_LE(sorted[sorted.size() / 2] - least, 2000) << "most cycles start late";

    // The simulated power board is 5.7.0 (above 5.6.4): the safety board is read too.
    uint8_t power[3], safe[3];
    get_cgpio_power_ver(power);
    get_cgpio_safe_ver(safe);
    EXPECT_EQ(std::vector<int>(power, power + 3), (std::vector<int>{5, 7, 0}));
    EXPECT_EQ(std::vector<int>(safe, safe + 3), (std::vector<int>{1, 0, 0}));
}

TEST_F(CgpioProcTest, EmergencyStopStopsWithinTwoCyclesAndItsReleaseSyncsOnce)
{
    start({}, {0, CGPIO_OUT_ERROR});  // output 1 shows a controller error
    testing::internal::CaptureStdout();
    sim.cmd("log clear");
    set_reg(0x0A21, 0x0101);  // emergency-stop input 1, reset-IP not pressed
    const int64_t set_us = now_us();  // every input read from here on sees it
    ASSERT_TRUE(wait_until([] { return get_err() == ERR_ESTOP_0 && estop() == 1; }, 5000000));
    // The IO thread sets the error first and goes on to stop, power off and the
    // tool outputs (cached outputs cleared) in the same cycle.
    EXPECT_TRUE(wait_until(
        [&] { return get_runing() == RUN_STOPPED && get_power_on() == 0 && tool.last_do.load() == 0x1F00u; }, 5000000))
        << get_runing() << " " << get_power_on() << " " << tool.last_do.load();
    // How soon, counted in the IO process's own cycles on the board's bus: the
    // output write that shows the error belongs to the first cycle that read
    // the input after it changed (or to the one under way then), whatever the
    // load of the machine did to the cycles' wall-clock times.
    std::vector<LogLine> log;
    auto shown = [](const LogLine& l) { return l.fc == 0x64 && l.reg == 0x0A22 && (l.value & 0x0202) == 0x0202; };
    ASSERT_TRUE(wait_until(
        [&] {
            std::vector<LogLine> more = parse_log(sim.cmd("log"));
            log.insert(log.end(), more.begin(), more.end());
            return std::any_of(log.begin(), log.end(), shown);
        },
        5000000));
    int cycles_begun = 0;
    for (const LogLine& l : log) {
        if (shown(l))
            break;
        cycles_begun += l.fc == 0x41 && l.reg == 0x0007 && l.t_us > set_us;
    }
    EXPECT_LE(cycles_begun, 1) << "cycles that began after the input changed, before its error showed";

    set_reg(0x0A21, 0x0100);
    ASSERT_TRUE(wait_until([] { return estop() == 0; }, 500000));
    ASSERT_TRUE(wait_until([&] { return tool.syncs.load() == 1 && get_power_on() == 1; }, 1000000));
    ASSERT_TRUE(cycles_pass(10));  // room for a second sync or power-on, which must not come
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[EMG:1] CgpioProc::process_digit_coninput : EI STOP!\n"), std::string::npos) << out;
    size_t n = 0;
    for (size_t at = out.find("POWER ON!"); at != std::string::npos; at = out.find("POWER ON!", at + 1))
        ++n;
    EXPECT_EQ(n, 1u) << out;
    EXPECT_EQ(tool.syncs.load(), 1);
}

TEST_F(CgpioProcTest, ASecondReleaseWhileTheSyncRunsStartsNoSecondSync)
{
    tool.held.store(true);
    start();
    for (int k = 0; k < 2; ++k) {
        set_reg(0x0A21, 0x0101);
        ASSERT_TRUE(wait_until([] { return estop() == 1; }, 5000000));
        set_reg(0x0A21, 0x0100);
        ASSERT_TRUE(wait_until([] { return estop() == 0; }, 5000000));
        ASSERT_TRUE(wait_until([&] { return tool.syncs.load() == 1; }, 5000000));
    }
    // Both releases came while the first sync ran; once it ends, none other runs.
    tool.held.store(false);
    ASSERT_TRUE(wait_until([&] { return tool.ended.load() == 1; }, 5000000));
    EXPECT_EQ(tool.syncs.load(), 1);
    EXPECT_EQ(get_power_on(), 1);
}

TEST_F(CgpioProcTest, SignalsInterruptingTheSleepAreNoClockFailure)
{
    start();
    struct sigaction sa = {};
    sa.sa_handler = &ignore_signal;  // no SA_RESTART: the sleep returns EINTR
    struct sigaction old = {};
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
    // Signals paced a few milliseconds apart, until a hundred of them came
    // and the process ran 25 cycles meanwhile (or a hang's bound passed).
    const int64_t before = cgpio_instance()->cycles();
    const int64_t give_up = now_us() + 10000000;
    for (int k = 0; (k < 100 || cgpio_instance()->cycles() - before < 25) && now_us() < give_up; ++k) {
        pthread_kill(cgpio_instance()->thread(), SIGUSR2);
        sleep_us(3000);
    }
    EXPECT_TRUE(cycles_pass(5));  // still polling after them
    sigaction(SIGUSR2, &old, nullptr);
    EXPECT_NE(get_err(), ERR_SLEEP);
    EXPECT_GE(cgpio_instance()->cycles() - before, 25);
}

TEST_F(CgpioProcTest, ProtectiveStopPausesAndEndsByItselfWithoutAResetInput)
{
    start();
    set_reg(0x0A21, 0x0110);
    ASSERT_TRUE(wait_until([] { return get_runing() == RUN_PAUSED; }, 500000));
    set_reg(0x0A21, 0x0100);
    EXPECT_TRUE(wait_until([] { return get_runing() == RUN_READY; }, 500000));
}

TEST_F(CgpioProcTest, ProtectiveStopWithAResetInputWaitsForIt)
{
    start({2});  // input 0 resets the protective stop
    set_reg(0x0A21, 0x0120);
    ASSERT_TRUE(wait_until([] { return get_runing() == RUN_PAUSED; }, 500000));
    set_reg(0x0A21, 0x0100);
    ASSERT_TRUE(cycles_pass(10));
    EXPECT_EQ(get_runing(), RUN_PAUSED);
    set_reg(0x0A20, 0xFFFE);  // input 0 active
    EXPECT_TRUE(wait_until([] { return get_runing() == RUN_READY; }, 500000));
}

TEST_F(CgpioProcTest, AlarmRaisesErrorThirtyNineAndIsLoggedOncePerChange)
{
    start();
    testing::internal::CaptureStdout();
    set_reg(0x0007, 7);
    ASSERT_TRUE(wait_until([] { return get_err() == ERR_CGPIO_ALARM; }, 500000));
    ASSERT_TRUE(cycles_pass(20));  // polls that read the same alarm again
    const std::string out = testing::internal::GetCapturedStdout();
    size_t n = 0;
    for (size_t at = out.find("cgpio alarm : 7\n"); at != std::string::npos; at = out.find("cgpio alarm : 7\n", at + 1))
        ++n;
    EXPECT_EQ(n, 1u) << out;
    uint8_t buf[8] = {};
    uint32_t len = 0;
    box().pack_alarm(buf, &len);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(buf[3], 7);
}

TEST_F(CgpioProcTest, SilentBoardGivesErrorThirtyThreeAfterSixFailuresAndNoWrites)
{
    start();
    sim.cmd("fault cgpio 1 * silence 0");
    sim.cmd("log clear");
    // Each failed read is three tries of the answer wait, and the error
    // comes after the sixth; what is judged is the log of tries, so the
    // wait may be generous for a sanitized build on a loaded machine.
    ASSERT_TRUE(wait_until([] { return get_err() == ERR_CGPIO_BUS; }, 10000000 * test_support::kSanitizerTimeScale));
    const std::string log = sim.cmd("log");
    int silenced = 0;
    for (size_t at = log.find("silenced"); at != std::string::npos; at = log.find("silenced", at + 1))
        ++silenced;
    EXPECT_GE(silenced, 6 * 3 - 2);  // six transactions of three tries, give or take the one in flight
    // A write that followed the last answered read may still be on its way
    // when the board falls silent; once a read went unanswered, none may follow.
    size_t first_failed_read = std::string::npos;
    for (size_t at = 0; at < log.size();) {
        const size_t end = std::min(log.find('\n', at), log.size());
        const std::string line = log.substr(at, end - at);
        if (line.find("silenced") != std::string::npos && line.find("fc=0x64") == std::string::npos) {
            first_failed_read = at;
            break;
        }
        at = end + 1;
    }
    ASSERT_NE(first_failed_read, std::string::npos) << log;
    EXPECT_EQ(log.find("fc=0x64", first_failed_read), std::string::npos) << "an output write while the board was silent";
    sim.cmd("clear");
}

TEST_F(CgpioProcTest, OutputFunctionsDriveTheirOutputsAndCommandsOnlyThoseOfCodeZero)
{
    // Output 0 by command, 1 on error, 2 while stopped, 3 on a code the board does not know.
    start({}, {0, 11, 1, 99, 0, 0, 0, 0, 0});
    box().set_digit_auxoutput(0x0F0F);  // select outputs 0-3, levels on
    ASSERT_TRUE(wait_until([&] { return (get_reg(0x0A22) & 0x0101) == 0x0101; }, 500000));
    int w = get_reg(0x0A22);
    EXPECT_EQ(w & 0x0202, 0x0200) << std::hex << w;  // error output driven, off: no error
    EXPECT_EQ(w & 0x0404, 0x0400) << std::hex << w;  // stopped output driven, off: ready
    EXPECT_EQ(w & 0x0808, 0x0000) << std::hex << w;  // unknown code: untouched by the command
    set_err(ERR_COLLISION);
    ASSERT_TRUE(wait_until([&] { return (get_reg(0x0A22) & 0x0606) == 0x0606; }, 500000));
    EXPECT_EQ(box().get_digit_auxoutput() & 0x0F, 0x07);
    set_err(0);
    box().set_digit_auxoutput(0x0100);  // output 0 off
    EXPECT_TRUE(wait_until([&] { return (get_reg(0x0A22) & 0x0101) == 0x0100; }, 500000));
    // Outputs 8-15 are the high half.
    box().set_digit_auxoutput(0x01010000u);
    EXPECT_TRUE(wait_until([&] { return (get_reg(0x0A23) & 0x0101) == 0x0101; }, 500000));
}

TEST_F(CgpioProcTest, EightChannelBoardLeavesOutputsAndInputsEightToFifteenAlone)
{
    std::snprintf(controller_model, sizeof controller_model, "%s", "QM4120");
    std::vector<int32_t> in(16, 0);
    in[9] = 1;  // external stop on input 9
    start(in);
    EXPECT_EQ(cgpio_instance()->channels(), 8);
    box().set_digit_auxoutput(0x01010000u);
    set_reg(0x0A20, 0xFDFF);
    ASSERT_TRUE(cycles_pass(10));
    EXPECT_EQ(get_reg(0x0A23), 0);
    EXPECT_EQ(get_runing(), RUN_READY);
    uint8_t buf[64] = {};
    uint32_t len = 0;
    box().pack_status(buf, &len);
    EXPECT_EQ(buf[34 + 1], 1);  // still stored and reported
}

TEST_F(CgpioProcTest, InputFunctionsActOnTheState)
{
    // Input 0 external stop, 1 teach switch, 2 reduced mode.
    start({1, 12, 13});
    set_reg(0x0A20, 0xFFFE);
    ASSERT_TRUE(wait_until([] { return get_runing() == RUN_STOPPED; }, 500000));
    set_reg(0x0A20, 0xFFFF);
    ASSERT_TRUE(cycles_pass(5));  // the stop input read released
    set_runing(RUN_READY);

    set_reg(0x0A20, 0xFFFD);  // teach switch pressed: the worker switches the mode
    ASSERT_TRUE(wait_until([] { return get_runing_mode() == MODE_TEACH; }, 3000000));
    EXPECT_TRUE(wait_until([] { return get_runing() == RUN_READY; }, 500000));
    set_reg(0x0A20, 0xFFFF);
    ASSERT_TRUE(wait_until([] { return get_runing_mode() == MODE_POSITION; }, 1000000));

    set_reg(0x0A20, 0xFFFB);
    ASSERT_TRUE(wait_until([] { return Rconfig::get_reduced_on() == 1; }, 500000));
    set_reg(0x0A20, 0xFFFF);
    EXPECT_TRUE(wait_until([] { return Rconfig::get_reduced_on() == 0; }, 500000));
}

TEST_F(CgpioProcTest, TheStopInputsAreWatchedWhileALongActionRuns)
{
    // Input 0 enables all joints: a reset, enabling, a while of drives. The
    // reset lasts until the stop has been seen, however slowly a loaded or
    // sanitized build polls: the stop is seen while the action runs.
    start({14});
    table.resets.store(0);  // the fixture's state set-up resets the tables too
    table.done.store(0);
    table.held.store(true);
    set_reg(0x0A20, 0xFFFE);
    ASSERT_TRUE(wait_until([&] { return table.resets.load() >= 1; }, 5000000));
    set_reg(0x0A21, 0x0102);  // emergency-stop input 2 meanwhile
    EXPECT_TRUE(wait_until([] { return get_err() == ERR_ESTOP_1; }, 5000000));
    EXPECT_EQ(table.done.load(), 0);
    table.held.store(false);
    set_reg(0x0A20, 0xFFFF);
    set_reg(0x0A21, 0x0100);
}

// The emergency stop while "enable all" resynchronises (the drives still
// enabled): the action ends at the stop, enables nothing and clears no error,
// and the tables the resynchronisation stored meanwhile are cleared again, so
// they read 0 while the stop is held.
TEST_F(CgpioProcTest, AnEmergencyStopIsNotUndoneByTheEnableAllAction)
{
    start({14});
    table.resets.store(0);  // the fixture's state set-up resets the tables too
    table.done.store(0);
    table.held.store(true);  // the resynchronisation runs until the stop has been seen
    table.drives_enabled.store(true);
    set_reg(0x0A20, 0xFFFE);
    ASSERT_TRUE(wait_until([&] { return table.resets.load() >= 1; }, 5000000));
    set_reg(0x0A21, 0x0101);
    ASSERT_TRUE(wait_until([] { return get_err() == ERR_ESTOP_0; }, 5000000));
    ASSERT_EQ(table.done.load(), 0);
    table.held.store(false);
    ASSERT_TRUE(wait_until([&] { return table.done.load() >= 1 && get_mtable() == 0 && get_mtbrake() == 0; }, 5000000))
        << std::hex << get_mtable() << " " << get_mtbrake();
    // Sampled for 20 cycles of the IO process while the stop is held.
    const int64_t from = cgpio_instance()->cycles();
    int samples = 0, wrong = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            ++samples;
            wrong += get_mtable() != 0u || get_mtbrake() != 0u || get_err() != ERR_ESTOP_0;
            return cgpio_instance()->cycles() >= from + 20;
        },
        10000000));
    EXPECT_EQ(wrong, 0) << "of " << samples << " samples; now " << std::hex << get_mtable() << " "
                        << get_mtbrake() << " " << std::dec << get_err();
    EXPECT_EQ(table.resets.load(), 1) << "the input started its action again during the stop";
    set_reg(0x0A20, 0xFFFF);
    set_reg(0x0A21, 0x0100);
}

// A protective stop that a client ended (stop, then clear) leaves no latch: a
// later pause of the client is not resumed by the idle protective-stop inputs.
TEST_F(CgpioProcTest, AClientsPauseIsNotResumedByAnOldProtectiveStop)
{
    start();
    set_reg(0x0A21, 0x0110);
    ASSERT_TRUE(wait_until([] { return get_runing() == RUN_PAUSED; }, 500000));
    set_runing(RUN_STOPPED);
    ASSERT_TRUE(cycles_pass(3));  // polls with the input still active
    set_reg(0x0A21, 0x0100);
    ASSERT_TRUE(cycles_pass(3));
    ASSERT_EQ(get_runing(), RUN_STOPPED);
    set_runing(RUN_READY);
    ASSERT_EQ(get_runing(), RUN_READY);
    set_runing(RUN_PAUSED);
    const int64_t polls = cgpio_instance()->cycles();
    ASSERT_TRUE(wait_until([&] { return cgpio_instance()->cycles() >= polls + 5; }, 500000));
    EXPECT_EQ(get_runing(), RUN_PAUSED);
}

// An input function the control box does not define, from the configuration
// or from a command, is stored and reported as given; the input does nothing,
// and the poll says so once for each code it is given, not on every poll.
TEST_F(CgpioProcTest, AnUndefinedInputFunctionIsKeptReportedAndComplainedAboutOncePerChange)
{
    testing::internal::CaptureStderr();
    start({7, 14});
    ASSERT_TRUE(cycles_pass(20));
    uint8_t block[ControlBoxIo::kStatusBytes];
    uint32_t n = 0;
    box().pack_status(block, &n);
    EXPECT_EQ(block[18], 7);
    EXPECT_EQ(block[19], 14);
    box().set_auxin_func(1, 9);
    ASSERT_TRUE(cycles_pass(20));
    box().set_auxin_func(1, 14);
    ASSERT_TRUE(cycles_pass(5));
    box().set_auxin_func(1, 9);
    ASSERT_TRUE(cycles_pass(20));
    n = 0;
    box().pack_status(block, &n);
    EXPECT_EQ(block[19], 9);
    int32_t in[16], out[16];
    Rconfig::get_aux_io_config(in, out);
    EXPECT_EQ(in[1], 9) << "saved with the configuration";
    const std::string err = testing::internal::GetCapturedStderr();
    auto count = [&err](const std::string& what) {
        size_t k = 0;
        for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1))
            ++k;
        return k;
    };
    EXPECT_EQ(count("index [0]: Code 7 Not supported!"), 1u) << err;
    EXPECT_EQ(count("index [1]: Code 9 Not supported!"), 2u) << err;
}

TEST_F(CgpioProcTest, OfflineTaskStartsOnlyARootOwnedScriptThroughAnAbsoluteInterpreter)
{
    mkdir("scripts", 0755);
    std::ofstream("scripts/run_io_tasks.py") << "print('io task')\n";
    chmod("scripts/run_io_tasks.py", 0666);  // writable by anyone: refused
    CgpioProc::set_task_program("/usr/bin/python3", "./scripts/run_io_tasks.py");
    start({0, 0, 0, 11});
    set_reg(0x0A20, 0xFFF7);
    ASSERT_TRUE(cycles_pass(10));
    EXPECT_EQ(tasks.starts.load(), 0);
    set_reg(0x0A20, 0xFFFF);
    chmod("scripts/run_io_tasks.py", 0644);
    ASSERT_TRUE(cycles_pass(3));  // the input read released: the next press is a new edge
    set_reg(0x0A20, 0xFFF7);
    ASSERT_TRUE(wait_until([&] { return tasks.starts.load() >= 1; }, 500000));
    set_reg(0x0A20, 0xFFFF);
    ASSERT_TRUE(cycles_pass(5));
    ASSERT_EQ(tasks.argv.size(), 4u);
    EXPECT_EQ(tasks.argv[0], "/usr/bin/python3");
    EXPECT_EQ(tasks.argv[1], "./scripts/run_io_tasks.py");
    EXPECT_EQ(tasks.argv[3], "3");
}

TEST_F(CgpioProcTest, ResetIpInputInsideTheWindowRewritesTheNetworkFileAndRecordsAReboot)
{
    const std::string net = platform_path("/etc/network/interfaces");
    ASSERT_EQ(system(("mkdir -p $(dirname " + net + ")").c_str()), 0);
    std::ofstream(net) << "auto eth0\niface eth0 inet dhcp\n";
    // No replacement beside it (another test may have left one): the built-in text is restored.
    unlink(platform_path("/home/hv/Kelo/interfaces").c_str());
    const std::string power = platform_path("/power_request");
    unlink(power.c_str());
    start();
    // The input counts whenever it is held while the window is open: pressed
    // from the start, it acts once the window opens (0.1 s after the start),
    // however late a loaded machine runs the thread that opens it.
    set_reg(0x0A21, 0x0000);  // reset-IP pressed
    // The rewrite syncs the file and its directory to disk, which a busy disk
    // may hold up for seconds: the bound is only that of a failing run.
    ASSERT_TRUE(wait_until([&] { return test_support::power_request_recorded(power); }, 20000000));
    set_reg(0x0A21, 0x0100);
    std::stringstream text;
    text << std::ifstream(net).rdbuf();
    EXPECT_EQ(text.str(), kDefaultNetInterfaces);
    std::stringstream req;
    req << std::ifstream(power).rdbuf();
    EXPECT_EQ(req.str(), "/sbin/reboot\n");
}

TEST_F(CgpioProcTest, ResetIpInputAfterTheWindowDoesNothing)
{
    const std::string net = platform_path("/etc/network/interfaces");
    ASSERT_EQ(system(("mkdir -p $(dirname " + net + ")").c_str()), 0);
    std::ofstream(net) << "auto eth0\niface eth0 inet dhcp\n";
    const std::string power = platform_path("/power_request");
    unlink(power.c_str());
    start();
    // The window opens 0.1 s after the start and closes 1 s later; the IO
    // process shows neither outside it, so its own cycles (10 ms apart) count
    // 1.4 s. Only a thread opening the window 0.3 s late could still see the press.
    ASSERT_TRUE(cycles_pass(140));
    set_reg(0x0A21, 0x0000);
    ASSERT_TRUE(cycles_pass(30));
    set_reg(0x0A21, 0x0100);
    std::stringstream text;
    text << std::ifstream(net).rdbuf();
    EXPECT_EQ(text.str(), "auto eth0\niface eth0 inet dhcp\n");
    EXPECT_FALSE(std::ifstream(power).good());
}

TEST_F(CgpioProcTest, StatusBlockCarriesTheBoardRegisters)
{
    start({1, 2, 11, 12, 13, 14, 0, 0, 255, 2}, {0, 1, 2, 11, 12, 13, 14, 15, 16, 17, 18});
    set_reg(0x0A20, 0xFF0F);  // inputs 4-7 active, none with a function that acts
    set_reg(0x0A24, 1234);
    set_reg(0x0A25, 4095);
    box().set_analog_output1(2047);
    box().set_analog_output2(9000);  // clamped to the converter's 12 bits
    box().set_digit_auxoutput(0x0101);
    ASSERT_TRUE(wait_until([&] { return get_reg(0x0A27) == 4095 && (get_reg(0x0A22) & 1) == 1; }, 500000));
    ASSERT_TRUE(cycles_pass(3));  // a whole cycle read the inputs set above
    uint8_t b[64] = {};
    uint32_t len = 0;
    box().pack_status(b, &len);
    ASSERT_EQ(len, 50u);
    auto u16 = [&](int at) { return (b[at] << 8) | b[at + 1]; };
    EXPECT_EQ(b[0], 0);  // last bus result: fine
    EXPECT_EQ(u16(2), get_reg(0x0A21));
    EXPECT_EQ(u16(4), get_reg(0x0A20) & 0xFFFF);
    EXPECT_EQ(u16(6), 0);
    EXPECT_EQ(u16(8), (get_reg(0x0A22) & 0xFF) | ((get_reg(0x0A23) & 0xFF) << 8));
    EXPECT_EQ(u16(10), 1234);
    EXPECT_EQ(u16(12), 4095);
    EXPECT_EQ(u16(14), get_reg(0x0A26));
    EXPECT_EQ(u16(16), get_reg(0x0A27));
    EXPECT_EQ(u16(14), 2047);
    const std::vector<int> in_lo(b + 18, b + 26), out_lo(b + 26, b + 34), in_hi(b + 34, b + 42), out_hi(b + 42, b + 50);
    EXPECT_EQ(in_lo, (std::vector<int>{1, 2, 11, 12, 13, 14, 0, 0}));
    EXPECT_EQ(in_hi, (std::vector<int>{0, 2, 0, 0, 0, 0, 0, 0}));  // 255 stored as 0
    EXPECT_EQ(out_lo, (std::vector<int>{0, 1, 2, 11, 12, 13, 14, 15}));
    EXPECT_EQ(out_hi, (std::vector<int>{16, 17, 18, 0, 0, 0, 0, 0}));
    uint8_t one[4] = {};
    len = 0;
    box().pack_digit_auxoutput(one, &len);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(one[0], get_reg(0x0A22) & 0xFF);
}

// Without the process: getters -99, the status block zeros, no output byte.
TEST(CgpioAbsent, TheControlBoxAnswersAsTheMissingProcess)
{
    ASSERT_EQ(cgpio_instance(), nullptr);
    EXPECT_EQ(estop(), -99);
    EXPECT_EQ(box().get_digit_auxinput(), -99);
    EXPECT_EQ(box().get_analog_output2(), -99);
    box().set_digit_auxoutput(0xFFFF);  // nothing happens
    uint8_t b[64];
    std::memset(b, 0xAA, sizeof b);
    uint32_t len = 0;
    box().pack_status(b, &len);
    EXPECT_EQ(len, 50u);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 50), std::vector<uint8_t>(50, 0));
    box().pack_digit_auxoutput(b, &len);
    EXPECT_EQ(len, 50u);
}

TEST(CgpioModbusUnits, AnalogMillivoltsRoundTripAsTheRegistersCarryThem)
{
    EXPECT_EQ(ControlBoxIo::mv_to_raw(5000), 2047);
    EXPECT_EQ(ControlBoxIo::raw_to_mv(2047), 4998);
    EXPECT_EQ(ControlBoxIo::raw_to_mv(4095), 10000);
}

}  // namespace
