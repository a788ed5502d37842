// The motor loop against the simulated joint drives: start-up traffic, a
// planned joint move broadcast once per cycle, task feedback from the joint
// queue, and a cycle that allocates nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <optional>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_probe.h"
#include "debug/log_ring.h"
#include "debug/log_write_buf.h"
#include "debug/log_write_log.h"
#include "joint_bus_fixture.h"
#include "motor/motor_proc.h"
#include "support/proc_helpers.h"
#include "support/seam_stubs.h"
#include "motor/rservo3_cmd.h"
#include "motor/rservo_fun.h"
#include "motor/teach_soft_limits.h"
#include "rproc_manager.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"
#include "ry_config/config_t.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_snapshot.h"
#include "ry_state/ry_state.h"

namespace {

using test_support::wait_until;

using bustest::lines_with;

// ---------------------------------------------------------------- recorders behind the seams

struct Feedback {
    int type;
    int id;
    int code;
};

std::mutex g_fb_mutex;
std::vector<Feedback> g_feedback;
RingQue* g_task_que = nullptr;

int record_feedback(const rybus_t*, int type, int id, int code, int, const uint8_t*)
{
    std::lock_guard<std::mutex> l(g_fb_mutex);
    if (g_feedback.size() < g_feedback.capacity())  // no allocation in the loop's thread
        g_feedback.push_back({type, id, code});
    return 0;
}

// Joint n (0-based) as the loop last published it into the robot state
// (the simulated position in simulation).
double published_joint(int n)
{
    double q[7];
    get_joint_pos(q);
    return q[n];
}
double read_back_joint(int n)
{
    double q[7];
    get_joint_pos_fdb(q);
    return q[n];
}

int ft_started_yes()
{
    return 1;
}

int task_que_get(int type, RingQue** out)
{
    *out = type == RQUE_TASK ? g_task_que : nullptr;
    return *out != nullptr ? 0 : -1;
}

std::vector<Feedback> feedback()
{
    std::lock_guard<std::mutex> l(g_fb_mutex);
    return g_feedback;
}

// A robot with every joint enabled, ready for motion.
void ready_state(bool sim)
{
    const double joints[7] = {};
    state_init(joints, 0x7F, 0x7F);
    set_err(0);
    if (sim)
        set_simulation(1);
    set_runing(RUN_READY);
}

// Lets the loop run n more cycles by its own count, however long a loaded
// machine takes for them: what a test waits for before it looks for
// something that must not have happened.
void run_cycles(const MotorProc& mp, uint64_t n)
{
    const uint64_t from = mp.cycles();
    ASSERT_TRUE(wait_until([&] { return mp.cycles() >= from + n; }, 20000000)) << "the loop stands still";
}

// Joint 1 ramps from `from` to `to` rad in n records of task `slot`.
void push_joint1_move(StepRing& q, int slot, double from, double to, int n)
{
    for (int i = 1; i <= n; ++i) {
        step_t r{};
        const double s = 0.5 - 0.5 * std::cos(M_PI * i / n);  // smooth start and end
        r.angle[0] = from + (to - from) * s;
        r.task_slot = slot;
        r.task_id = slot + 1;
        r.sample.cnt = i;
        ASSERT_EQ(q.push(&r), 0);
    }
}

void push_mark(StepRing& q, int slot)
{
    step_t r{};
    r.task_slot = slot;
    r.feedback_mark = 1;
    ASSERT_EQ(q.push(&r), 0);
}

// Tasks with ids slot + 1 in slots 0 .. n - 1 of the task queue, popped so
// they stay readable by slot as they are when the step process has taken them.
void fill_tasks(TaskRing& tq, int n)
{
    for (int i = 0; i < n; ++i) {
        task_t t{};
        t.task_id = i + 1;
        t.slot = i;
        tq.push(&t);
    }
    task_t t{};
    for (int i = 0; i < n; ++i)
        tq.pop(&t);
}

// ---------------------------------------------------------------- against the simulator

class MotorLoopTest : public ::testing::Test {
protected:
    std::optional<StateStubBinding> state_stubs_;  // the robot state's seams, stand-ins
    std::optional<MotorStubBinding> motor_stubs_;  // the motor loop's seams, stand-ins
    MotorLoopTest() : sim({"--enabled"}) {}

    void SetUp() override
    {
        ASSERT_TRUE(sim.ready()) << "simulator did not come up";
        bustest::test_rx_priority();  // real-time optional
        motor_stubs_.emplace();
        state_stubs_.emplace();  // before the state is readied: its resynchronisation needs a table
        ready_state(false);
        {
            std::lock_guard<std::mutex> l(g_fb_mutex);
            g_feedback.clear();
            g_feedback.reserve(256);
        }
        task_que = std::make_unique<TaskRing>(kTaskQueLimit, kTaskQueSpare);
        fill_tasks(*task_que, 4);
        g_task_que = task_que.get();
        joint_que = std::make_unique<StepRing>(kMotorQueLimit, 0);
        motor_stubs().send_feedback = &record_feedback;
        state_stubs().que_get = &task_que_get;
        motor_485_dev = sim.root() + "/dev/ttyAMA1";
        sim.cmd("log clear");
        t_start_us = now_us();
        RservoFun::reset_error_window();
        // The joint bus as start-up opens it, with answer waits long enough
        // for a loaded machine; then start-up's zeroing of the target currents.
        auto* bus = new Rservo3Cmd(motor_485_dev.c_str(), bustest::test_rx_priority(), "motor_485");
        ASSERT_TRUE(bus->is_open());
        bus->set_try_timeout_us(bustest::kTestTryTimeoutUs);
        RservoFun::set_motor_bus(bus);
        const int zeros[6] = {};
        ASSERT_EQ(RservoFun::set_target_currs(zeros), ServoBusResult::kOk);
    }
    void TearDown() override
    {
        mp.reset();
        Rservo3Cmd* bus = RservoFun::motor_bus();
        RservoFun::set_motor_bus(nullptr);
        delete bus;
        motor_stubs_.reset();
        state_stubs_.reset();
        g_task_que = nullptr;
        set_err(0);
    }
    void start_loop()
    {
        const double zeros[7] = {};
        mp = std::make_unique<MotorProc>(joint_que.get(), zeros, parts.checks, parts.no_ft);
    }
    bool wait_queue_empty(int ms)
    {
        return wait_until([&] { return joint_que->size() == 0; }, ms * 1000);
    }
    long joint_field(int id, const std::string& key)
    {
        std::string line = sim.cmd("joint " + std::to_string(id));
        size_t at = line.find(" " + key + "=");
        return at == std::string::npos ? -999999 : std::stol(line.substr(at + key.size() + 2));
    }
    static long stamp_us(const std::string& line) { return std::stol(line); }

    simtest::RunSim sim;
    std::unique_ptr<TaskRing> task_que;
    std::unique_ptr<StepRing> joint_que;
    TestLoopParts parts;  // checks that pass, no force/torque sensor
    std::unique_ptr<MotorProc> mp;
    long t_start_us = 0;
};

TEST_F(MotorLoopTest, StartUpTrafficThenReadsAt250PerSecondAndNoBroadcastWhileIdle)
{
    start_loop();
    // Until drive 1 has answered a hundred feedback reads.
    std::string log;
    ASSERT_TRUE(wait_until(
        [&] {
            log = sim.cmd("log peek");
            return lines_with(log, {"id=1 fc=0x44", "reg=0x0040", "n=5", "answered"}).size() > 100;
        },
        20000000));
    // Target currents zeroed, no-ack counters preset, position mode: ids 1 .. 6 each.
    for (const char* reg : {"reg=0x0500", "reg=0x0019", "reg=0x0101"}) {
        auto writes = lines_with(log, {"fc=0x64", reg, "answered", "values=0"});
        EXPECT_EQ(bustest::ids_of(writes), bustest::ids_1_to_6()) << reg << "\n" << log.substr(0, 4000);
    }
    // Then the per-cycle feedback reads of every drive, within 2 s of the
    // start (the start-up's register writes before them take a few cycles'
    // time; the bound only says they do not wait for anything else).
    auto reads = lines_with(log, {"fc=0x44", "reg=0x0040", "n=5", "answered"});
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(bustest::ids_of(reads), bustest::ids_1_to_6());
    EXPECT_LT(stamp_us(reads.front()) - t_start_us, 2000 * 1000);
    std::vector<std::string> id1;
    for (const std::string& l : reads)
        if (l.find(" id=1 ") != std::string::npos)
            id1.push_back(l);
    ASSERT_GT(id1.size(), 100u);
    // One read per cycle at 250 per second, never faster; a cycle the machine
    // delayed past its period is skipped (the loop counts it), not lost.
    const double secs = (stamp_us(id1.back()) - stamp_us(id1.front())) * 1e-6;
    const double cycles = static_cast<double>(id1.size() - 1);
    EXPECT_LT(cycles / secs, 262.0);
    EXPECT_GT((cycles + static_cast<double>(mp->skipped_cycles())) / secs, 238.0)
        << cycles << " cycles and " << mp->skipped_cycles() << " skipped in " << secs << " s";
    // An idle loop commands nothing.
    EXPECT_TRUE(lines_with(log, {"broadcast"}).empty());
    EXPECT_EQ(get_runing(), RUN_MOVING2);
    EXPECT_EQ(get_err(), 0);
}

TEST_F(MotorLoopTest, JointMoveBroadcastsOncePerRecordAndTheDrivesFollow)
{
    start_loop();
    run_cycles(*mp, 25);
    sim.cmd("log clear");
    const int n = 120;
    // Records go in no faster than the loop takes them, as the step process does.
    for (int i = 0; i < n; i += 20) {
        ASSERT_TRUE(wait_until([&] { return joint_que->size() <= 10; }, 2000000));
        step_t r{};
        for (int k = 1; k <= 20; ++k) {
            const double s = 0.5 - 0.5 * std::cos(M_PI * (i + k) / n);
            r.angle[0] = 0.5 * s;
            r.task_slot = 0;
            r.task_id = 1;
            ASSERT_EQ(joint_que->push(&r), 0);
        }
    }
    ASSERT_TRUE(wait_queue_empty(3000));
    ASSERT_TRUE(wait_until([] { return feedback().size() >= 2; }, 1000000));
    run_cycles(*mp, 12);

    const std::string log = sim.cmd("log");
    auto frames = lines_with(log, {"id=85 fc=0x67 reg=0x0700 n=6 broadcast"});
    ASSERT_EQ(frames.size(), static_cast<size_t>(n)) << log.substr(0, 3000);
    EXPECT_NE(frames.back().find("values=260759,"), std::string::npos) << frames.back();
    // One broadcast per cycle: a burst of catch-up cycles still keeps them apart by a bus read.
    auto reads = lines_with(log, {"id=1 fc=0x44 reg=0x0040"});
    EXPECT_GE(reads.size(), static_cast<size_t>(n));
    EXPECT_EQ(joint_field(1, "present"), 260759);
    EXPECT_EQ(joint_field(2, "present"), 0);
    EXPECT_NEAR(published_joint(0), 0.5, 1e-12);

    auto fb = feedback();
    ASSERT_EQ(fb.size(), 2u);
    EXPECT_EQ(fb[0].type, 1);
    EXPECT_EQ(fb[0].id, 1);
    EXPECT_EQ(fb[1].type, 2);
    EXPECT_EQ(fb[1].id, 1);
    EXPECT_EQ(fb[1].code, 0);
    EXPECT_EQ(get_runing(), RUN_MOVING2);
    EXPECT_FALSE(is_busy(BUSY_MOTOR));
    EXPECT_EQ(get_err(), 0);
}

TEST_F(MotorLoopTest, FeedbackOrderAcrossTasksAndMarks)
{
    start_loop();
    // Task 1 moves, task 2 only marks its end, task 3 moves: finish of 1 comes
    // before start of 2, the mark gives finish code 2 at once, 3 runs on.
    push_joint1_move(*joint_que, 0, 0.0, 0.01, 5);
    push_mark(*joint_que, 1);
    push_joint1_move(*joint_que, 2, 0.01, 0.02, 5);
    ASSERT_TRUE(wait_queue_empty(2000));
    ASSERT_TRUE(wait_until([] { return feedback().size() >= 5; }, 1000000));
    run_cycles(*mp, 5);
    auto fb = feedback();
    ASSERT_EQ(fb.size(), 5u);
    const int want[5][3] = {{1, 1, 0}, {2, 1, 0}, {2, 2, 2}, {1, 3, 0}, {2, 3, 0}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(fb[i].type, want[i][0]) << i;
        EXPECT_EQ(fb[i].id, want[i][1]) << i;
        EXPECT_EQ(fb[i].code, want[i][2]) << i;
    }
}

// Routes of the task process by sequence number: 7 and 8 known, others not.
int origin_of(uint32_t seq, int32_t* task_id, rybus_t* cmd)
{
    if (seq != 7 && seq != 8)
        return -1;
    *task_id = static_cast<int32_t>(seq) * 100;
    *cmd = rybus_t{};
    return 0;
}

TEST_F(MotorLoopTest, FeedbackFollowsTheTaskSequenceNotTheSlot)
{
    // Two tasks in the same (reused) slot, then one whose route is gone: each
    // task gets its own start and finish, and the unknown one gets no id of
    // another task.
    motor_stubs().get_task_origin = &origin_of;
    start_loop();
    for (uint32_t seq : {7u, 8u, 9u}) {
        for (int i = 1; i <= 3; ++i) {
            step_t r{};
            r.angle[0] = 0.001 * (seq - 7) + 0.0003 * i;
            r.task_slot = 0;
            r.task_seq = seq;
            r.sample.cnt = i;
            ASSERT_EQ(joint_que->push(&r), 0);
        }
    }
    ASSERT_TRUE(wait_queue_empty(2000));
    ASSERT_TRUE(wait_until([] { return feedback().size() >= 6; }, 1000000));
    run_cycles(*mp, 5);
    auto fb = feedback();
    ASSERT_EQ(fb.size(), 6u);
    const int want[6][2] = {{1, 700}, {2, 700}, {1, 800}, {2, 800}, {1, 0}, {2, 0}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(fb[i].type, want[i][0]) << i;
        EXPECT_EQ(fb[i].id, want[i][1]) << i;
    }
}

TEST_F(MotorLoopTest, PauseHoldsTheTaskAndResumeGoesOnWithoutANewStart)
{
    start_loop();
    push_joint1_move(*joint_que, 0, 0.0, 0.05, 30);
    ASSERT_TRUE(wait_until([] { return feedback().size() >= 1; }, 1000000));
    set_runing(RUN_PAUSED);
    run_cycles(*mp, 10);
    const int64_t held = joint_que->size();
    sim.cmd("log clear");
    run_cycles(*mp, 10);
    EXPECT_EQ(joint_que->size(), held);
    EXPECT_GT(held, 0);
    EXPECT_TRUE(lines_with(sim.cmd("log"), {"broadcast"}).empty());  // the target is held
    set_runing(RUN_READY);
    ASSERT_TRUE(wait_queue_empty(1000));
    ASSERT_TRUE(wait_until([] { return feedback().size() >= 2; }, 500000));
    run_cycles(*mp, 5);
    auto fb = feedback();
    ASSERT_EQ(fb.size(), 2u);
    EXPECT_EQ(fb[0].type, 1);
    EXPECT_EQ(fb[1].type, 2);
    EXPECT_EQ(joint_field(1, "present"), 26075);  // 0.05 rad, the whole move
}

TEST_F(MotorLoopTest, StopEndsATaskWithoutFinish)
{
    start_loop();
    push_joint1_move(*joint_que, 0, 0.0, 0.05, 30);
    ASSERT_TRUE(wait_until([] { return feedback().size() >= 1; }, 1000000));
    set_runing(RUN_STOPPED);
    ASSERT_TRUE(wait_queue_empty(500));  // flushed
    run_cycles(*mp, 10);
    auto fb = feedback();
    ASSERT_EQ(fb.size(), 1u);  // start only: a stopped task is not reported finished
    EXPECT_EQ(fb[0].type, 1);
    EXPECT_FALSE(is_busy(BUSY_MOTOR));
}

TEST_F(MotorLoopTest, TeachModeWithoutADynamicsModelStaysInPositionMode)
{
    start_loop();
    run_cycles(*mp, 10);
    ASSERT_EQ(set_runing_mode(MODE_TEACH), 0);
    set_runing(RUN_READY);
    ASSERT_TRUE(wait_until([] { return get_err() == ERR_MODEL_43; }, 1000000));
    run_cycles(*mp, 10);
    EXPECT_EQ(get_runing_mode(), static_cast<uint32_t>(MODE_POSITION));
    EXPECT_EQ(mp->servo_mode(), MODE_POSITION);
    // No drive was switched to current mode.
    EXPECT_TRUE(lines_with(sim.cmd("log"), {"fc=0x64 reg=0x0101", "values=2"}).empty());
    EXPECT_EQ(joint_field(1, "mode"), 0);
}

TEST_F(MotorLoopTest, ReadBackIsPublishedAndAJointErrorStopsTheReads)
{
    sim.cmd("push 2 163840");  // 0x00028000: the low word's top bit set
    start_loop();
    ASSERT_TRUE(wait_until([] { return std::fabs(read_back_joint(1) - 0.314159) < 1e-6; }, 1000000))
        << read_back_joint(1);
    // Two consecutive silent reads (three tries each) of drive 3 raise 10 + id.
    sim.cmd("fault motor 3 0x0040 silence 6");
    ASSERT_TRUE(wait_until([] { return get_err() == 13; }, 2000000)) << get_err();
    run_cycles(*mp, 12);
    // While a drive error is present the drives are not read.
    sim.cmd("log clear");
    run_cycles(*mp, 50);
    EXPECT_TRUE(lines_with(sim.cmd("log"), {"fc=0x44"}).empty());
}

TEST_F(MotorLoopTest, TheDrivesGainsAreReadAfterAnAnsweredReadOnlyNotAgainstASilentDrive)
{
    // The gain registers the first read after a gap takes: the set's marker on
    // drive 1, then both sets' position and speed gains.
    const std::vector<std::string> gain_regs = {"reg=0x0801", "reg=0x0200", "reg=0x0203", "reg=0x0210", "reg=0x0211"};
    auto gain_reads = [&](const std::string& log) {
        size_t n = 0;
        for (const std::string& reg : gain_regs)
            n += lines_with(log, {"fc=0x41", reg}).size();
        return n;
    };
    // Checks that pass and, as the loop's real ones do, read the gains from
    // the joint bus: here the simulated drives. They outlive the loop.
    struct ChecksReadingGains final : SafetyChecks {
        SafetyResult check(MotorCycle&, uint32_t, const double[7], const double[7], int, int64_t) override
    {
        return SafetyResult::kPass;
    }
        int limit_check_angle(const double[7], int, int) override { return 0; }
        void read_teach_gains(int log) override { read_servo_gains(joint_teach_bus(), static_cast<uint8_t>(log)); }
    };
    static ChecksReadingGains checks;
    const double zeros[7] = {};
    mp = std::make_unique<MotorProc>(joint_que.get(), zeros, checks, parts.no_ft);
    ASSERT_TRUE(wait_until([&] { return gain_reads(sim.cmd("log peek")) > 0; }, 5000000)) << "no first read";
    sim.cmd("fault motor 3 * silence 1000000");
    ASSERT_TRUE(wait_until([] { return get_err() == 13; }, 5000000)) << get_err();
    run_cycles(*mp, 5);
    // A client clears the error while drive 3 still does not answer: the loop
    // reads again and raises it again, and asks no drive for its gains (each
    // would be three more answer waits of the silent drive in one cycle).
    sim.cmd("log clear");
    set_err(0);
    ASSERT_TRUE(wait_until([] { return get_err() == 13; }, 5000000)) << get_err();
    std::string log = sim.cmd("log");
    EXPECT_FALSE(lines_with(log, {"id=3 fc=0x44 reg=0x0040", "silenced"}).empty()) << log.substr(0, 3000);
    EXPECT_EQ(gain_reads(log), 0u) << log.substr(0, 3000);
    // Once the drive answers, the first read takes the gains again.
    sim.cmd("clear");
    sim.cmd("log clear");
    set_err(0);
    ASSERT_TRUE(wait_until([&] { return gain_reads(sim.cmd("log peek")) > 0; }, 5000000)) << "no read after the fault";
    EXPECT_EQ(get_err(), 0);
}

TEST_F(MotorLoopTest, CycleAllocatesNothing)
{
    // This thread runs cycles as the loop's own thread does, so it logs as a
    // real-time thread: through the ring, written by the logger thread. Logging
    // inline instead (the hundredth line's time banner opens the log file) is
    // what an unmarked thread does, not the cycle.
    log_mark_rt_thread();
    ASSERT_EQ(log_drain_start(&create_joinable_thread), 0);
    start_loop();
    push_joint1_move(*joint_que, 0, 0.0, 0.05, 30);
    run_cycles(*mp, 5);
    // Cycles of this thread, between those of the loop's own thread: moving,
    // then idle with the finish feedback, then idle.
    allocprobe::start();
    for (int i = 0; i < 60; ++i)
        mp->cycle(now_ns());
    const long allocs = allocprobe::stop();
    mp.reset();
    log_drain_stop();
    EXPECT_EQ(allocs, 0);
    EXPECT_EQ(joint_que->size(), 0);
}

// ---------------------------------------------------------------- without drives

class MotorLoopSimulationTest : public ::testing::Test {
protected:
    std::optional<StateStubBinding> state_stubs_;  // the robot state's seams, stand-ins
    std::optional<MotorStubBinding> motor_stubs_;  // the motor loop's seams, stand-ins
    void SetUp() override
    {
        bustest::test_rx_priority();
        motor_stubs_.emplace();
        state_stubs_.emplace();
        ready_state(true);
        joint_que = std::make_unique<StepRing>(kMotorQueLimit, 0);
    }
    void TearDown() override
    {
        mp.reset();
        motor_stubs_.reset();
        bustest::clean_state();
    }
    std::unique_ptr<StepRing> joint_que;
    TestLoopParts parts;  // checks that pass, no force/torque sensor
    std::unique_ptr<MotorProc> mp;
};

TEST_F(MotorLoopSimulationTest, JointPositionFollowsTheCommandWithoutDrives)
{
    ASSERT_EQ(RservoFun::motor_bus(), nullptr);
    const double start[7] = {0.1, 0.2, 0, 0, 0, 0, 0};
    mp = std::make_unique<MotorProc>(joint_que.get(), start, parts.checks, parts.no_ft);
    push_joint1_move(*joint_que, 0, 0.1, 0.3, 10);
    ASSERT_TRUE(wait_until([&] { return joint_que->size() == 0; }, 1000000));
    run_cycles(*mp, 5);
    EXPECT_NEAR(published_joint(0), 0.3, 1e-12);
    double cmd[7];
    mp->get_cmd_joints(cmd);
    EXPECT_NEAR(cmd[0], 0.3, 1e-12);

    // A reset while the loop runs takes effect at once.
    const double back[7] = {-0.2, 0, 0, 0, 0, 0, 0};
    mp->reset(back);
    mp->get_cmd_joints(cmd);
    EXPECT_DOUBLE_EQ(cmd[0], -0.2);
}

TEST_F(MotorLoopSimulationTest, StreamingModeWithoutItsGeneratorSendsNothing)
{
    const double start[7] = {};
    mp = std::make_unique<MotorProc>(joint_que.get(), start, parts.checks, parts.no_ft);
    ASSERT_EQ(set_runing_mode(MODE_ONLINE_JOINT), 0);
    set_runing(RUN_READY);
    run_cycles(*mp, 10);
    EXPECT_EQ(mp->servo_mode(), MODE_ONLINE_JOINT);
    EXPECT_EQ(get_runing(), RUN_MOVING2);
    double cmd[7];
    mp->get_cmd_joints(cmd);
    EXPECT_DOUBLE_EQ(cmd[0], 0.0);
}

TEST_F(MotorLoopSimulationTest, SensorSamplingSlowsTheCycleTo200Hz)
{
    const double start[7] = {};
    mp = std::make_unique<MotorProc>(joint_que.get(), start, parts.checks, parts.no_ft);
    run_cycles(*mp, 5);
    EXPECT_EQ(mp->period_ns(), 4000000u);
    state_stubs().ft_ssr_is_started = &ft_started_yes;
    ASSERT_TRUE(wait_until([&] { return mp->period_ns() == 5000000u; }, 500000));
    EXPECT_DOUBLE_EQ(FREQUENCY, 200.0);
    EXPECT_DOUBLE_EQ(control_period, 0.005);
    state_stubs().ft_ssr_is_started = nullptr;
    ASSERT_TRUE(wait_until([&] { return mp->period_ns() == 4000000u; }, 500000));
    EXPECT_DOUBLE_EQ(FREQUENCY, 250.0);
}

// ---------------------------------------------------------------- a late loop

TEST(CycleSchedule, InTimeAndOrdinaryLatenessKeepTheGridALongerLagReAnchors)
{
    constexpr int64_t p = 4000000;
    struct Case {
        int64_t late;      // wake-up after the deadline, ns
        int64_t lag;       // what wake() reports
        int64_t deadline;  // the cycle's deadline afterwards, from the planned one
    } cases[] = {
        {0, 0, 0},
        {p, 0, 0},                       // one period late: caught up on the grid
        {2 * p, 0, 0},                   // two periods: still caught up
        {2 * p + 1, 2 * p + 1, 2 * p + 1},  // more: re-anchored at the wake-up
        {1000000000, 1000000000, 1000000000},
    };
    for (const Case& c : cases) {
        CycleSchedule s;
        s.start(5000);
        const int64_t planned = s.next(p);
        EXPECT_EQ(s.wake(planned + c.late, p), c.lag) << c.late;
        EXPECT_EQ(s.deadline, planned + c.deadline) << c.late;
        EXPECT_EQ(s.next(p), planned + c.deadline + p) << c.late;
    }
}

// A clock that runs only while the loop sleeps: each sleep ends at its
// deadline (after a short real pause, so the other threads run too), and the
// test makes the wake-ups of some sleeps late by a jump. Every wake-up is
// recorded with the joint queue's size at that moment.
constexpr int kWakesKept = 200;
struct SteppedClock final : LoopClock {
    struct Wake {
        int64_t deadline;
        int64_t woke;
        int64_t queued;
    };
    std::atomic<int64_t> t{1000000000};
    std::atomic<int> sleeps{0};
    int jump_at = -1;     // the first sleep whose wake-up is late
    int jumps = 0;        // how many in a row
    int64_t jump_ns = 0;  // by how much each
    StepRing* queue = nullptr;
    Wake wakes[kWakesKept] = {};

    int64_t now_ns() override { return t.load(); }
    int sleep_until_ns(int64_t deadline) override
    {
        sleep_us(200);
        const int n = sleeps.load();
        int64_t now = std::max(t.load(), deadline);
        if (n >= jump_at && n < jump_at + jumps)
            now += jump_ns;
        t.store(now);
        if (n < kWakesKept)
            wakes[n] = {deadline, now, queue->size()};
        sleeps.store(n + 1);
        return 0;
    }
};

// The clock jumps forward while the arm moves: each cycle that wakes late
// sends one target, not the targets of every period missed, the lag is logged
// once, and the loop goes on period by period from the last late wake-up.
// Lags that add up to 200 ms in a run while the arm moves, at once or over
// late cycles in a row, stop the motion with error 26 and nothing more is
// sent; shorter runs let it go on. Without motion a long lag stops nothing.
TEST_F(MotorLoopSimulationTest, ALateWakeUpSkipsTheMissedCyclesInsteadOfReplayingThem)
{
    struct Case {
        int64_t jump_ns;
        int jumps;
        bool moving;
        int stop_after;  // late wake-ups until the stop (error 26), 0 none
    } cases[] = {
        {60000000, 1, true, 0},     // 15 periods late once: the motion goes on
        {20000000, 5, true, 0},     // 5 periods late 5 times in a row: 100 ms, goes on
        {1000000000, 1, true, 1},   // 250 periods late while moving: stopped at once
        {20000000, 15, true, 10},   // 5 periods late in a row: stopped when 200 ms are lost
        {1000000000, 1, false, 0},  // the same lag of an idle arm
    };
    constexpr int64_t p = 4000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.jumps) + " x " + std::to_string(c.jump_ns));
        ready_state(true);
        constexpr int kRecords = 300;
        StepRing q(kRecords + 1, 0);
        if (c.moving)
            push_joint1_move(q, 0, 0.0, 0.3, kRecords);
        constexpr int kJumpAt = 20;
        SteppedClock clock;
        clock.queue = &q;
        clock.jump_at = kJumpAt;
        clock.jumps = c.jumps;
        clock.jump_ns = c.jump_ns;
        testing::internal::CaptureStdout();
        const double start[7] = {};
        mp = std::make_unique<MotorProc>(&q, start, parts.checks, parts.no_ft, &clock);
        const int last_late = kJumpAt + c.jumps - 1;
        const bool ran = wait_until([&] { return clock.sleeps.load() > last_late + 30; }, 10000000);
        const uint64_t lags = mp->lags(), skipped = mp->skipped_cycles();
        double cmd[7];
        mp->get_cmd_joints(cmd);
        mp.reset();
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ran);

        const SteppedClock::Wake* w = clock.wakes;
        EXPECT_EQ(lags, static_cast<uint64_t>(c.jumps));
        EXPECT_EQ(skipped, static_cast<uint64_t>(c.jumps * (c.jump_ns / p)));
        // From the last late cycle on, one period per cycle from its wake-up.
        for (int k = last_late + 1; k < last_late + 20; ++k)
            EXPECT_EQ(w[k].deadline, w[last_late].woke + (k - last_late) * p) << k;
        size_t logged = 0;
        for (size_t at = 0; (at = out.find("us late, ", at)) != std::string::npos; ++at)
            ++logged;
        EXPECT_EQ(logged, 1u) << out;
        const std::string line = "Error: cycle " + std::to_string(c.jump_ns / 1000) + " us late, " +
                                 std::to_string(c.jump_ns / p) + " cycles skipped\n";
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_EQ(get_err(), c.stop_after != 0 ? ERR_SLEEP : 0);
        if (c.moving && c.stop_after == 0) {
            // One target a cycle, late or not.
            EXPECT_EQ(w[kJumpAt].queued - w[last_late + 11].queued, c.jumps + 10);
        } else if (c.moving) {
            // Nothing was sent from the stopping cycle on: the arm was left at
            // the last target before it, and the stop emptied the queue.
            const int stopping = kJumpAt + c.stop_after - 1;
            const int sent = kRecords - static_cast<int>(w[stopping].queued);
            EXPECT_DOUBLE_EQ(cmd[0], 0.3 * (0.5 - 0.5 * std::cos(M_PI * sent / kRecords)));
            EXPECT_EQ(w[stopping + 2].queued, 0);
            EXPECT_NE(out.find("late cycles while the arm moved, motion stopped"), std::string::npos) << out;
        }
        set_err(0);
    }
}

// ---------------------------------------------------------------- logging on every cycle

// Write system calls the calling thread has made ("syscw" of
// /proc/thread-self/io), read without the heap; -1 when unreadable.
long thread_write_calls()
{
    const int fd = open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    const char* at = std::strstr(buf, "syscw:");
    return at != nullptr ? std::strtol(at + 6, nullptr, 10) : -1;
}

// A hook the loop calls once per cycle, standing for a fault the loop reports
// on every cycle: a line through log_printf and a bus frame dump to the
// rs485 topic, as a failed transaction writes them. Between cycle kWarm and
// kWarm + kLogged it counts the heap allocations and write calls of the
// loop's own thread.
constexpr int kWarm = 10;
constexpr int kLogged = 200;
std::atomic<int> g_log_cycles{0};
std::atomic<long> g_log_allocs{-1};
std::atomic<long> g_log_writes{-1};
long g_writes_before = 0;

struct LoggingRecorder final : TrajRecording {
    int record_point(const double*) override;
};

int LoggingRecorder::record_point(const double*)
{
    const int n = g_log_cycles.fetch_add(1);
    if (n == kWarm) {
        g_writes_before = thread_write_calls();
        allocprobe::start();
    }
    if (n >= kWarm && n < kWarm + kLogged) {
        log_printf("src/motor/motor_proc  Error: cycle fault %d\n", n - kWarm);
        const unsigned char frame[8] = {0xAA, 0x01, 0x44, 0x00, 0x40, 0x05, 0x12, static_cast<unsigned char>(n)};
        Rlog::write_buf_motor(0, 8, frame);
    }
    if (n == kWarm + kLogged) {
        g_log_allocs = allocprobe::stop();
        g_log_writes = thread_write_calls() - g_writes_before;
    }
    return 0;
}

TEST_F(MotorLoopSimulationTest, LoggingEveryCycleNeitherAllocatesNorWritesOnTheLoopThread)
{
    ASSERT_GE(thread_write_calls(), 0) << "no per-thread I/O accounting";
    ASSERT_EQ(setup_loggers(), 0);
    ASSERT_EQ(log_drain_start(&create_joinable_thread), 0);
    g_log_cycles = 0;
    LoggingRecorder recorder;
    SeamBinding<TrajRecording> bound(&recorder);
    testing::internal::CaptureStdout();
    const double start[7] = {};
    mp = std::make_unique<MotorProc>(joint_que.get(), start, parts.checks, parts.no_ft);
    const bool done = wait_until([] { return g_log_cycles.load() > kWarm + kLogged; }, 5000000);
    mp.reset();
    log_drain_sync();
    const std::string out = testing::internal::GetCapturedStdout();
    log_drain_stop();
    ASSERT_TRUE(done) << g_log_cycles.load();

    EXPECT_EQ(g_log_allocs.load(), 0);
    EXPECT_EQ(g_log_writes.load(), 0);
    EXPECT_EQ(log_ring_dropped_total(), 0u);
    // Every line arrived, whole and in order.
    size_t at = 0;
    for (int i = 0; i < kLogged; ++i) {
        const std::string line = "] src/motor/motor_proc  Error: cycle fault " + std::to_string(i) + "\n";
        at = out.find(line, at);
        ASSERT_NE(at, std::string::npos) << "line " << i << " missing or out of order";
    }
    std::ifstream f("log/rs485/rs485_log.txt");
    std::stringstream rs485;
    rs485 << f.rdbuf();
    int frames = 0;
    for (size_t p = 0; (p = rs485.str().find(" S: aa 01 44 00 40 05 12 ", p)) != std::string::npos; ++p)
        ++frames;
    EXPECT_GE(frames, kLogged);
}

TEST(MotorSpeeds, CommandedSpeedsAndTheReportBlock)
{
    bustest::clean_state();
    FREQUENCY = 250.0;
    const double zero[7] = {};
    const double a[7] = {0.004, 0, 0, 0, 0, 0, -0.008};
    motor_set_cmd_speeds(zero, zero);
    motor_set_cmd_speeds(a, zero);
    double v[7];
    motor_get_joint_speeds(v);
    EXPECT_DOUBLE_EQ(v[0], 1.0);
    EXPECT_DOUBLE_EQ(v[6], -2.0);
    uint8_t buf[64];
    uint32_t len = 0;
    motor_pack_speed_report(buf, &len);
    EXPECT_EQ(len, 36u);
    float j1 = 0;
    std::memcpy(&j1, buf + 4, 4);
    EXPECT_FLOAT_EQ(j1, 1.0f);
}

TEST(FrameWindow, KeepsTheNewestUpToTheSetting)
{
    static FrameWindow w;
    w.clear();
    Frame4x4 f{};
    for (int i = 0; i < 8; ++i) {
        f[3] = i;
        w.push(f, 5);
    }
    EXPECT_EQ(w.count, 5);
    EXPECT_DOUBLE_EQ(w.oldest()[3], 3.0);
    w.push(f, 2);  // a smaller setting drops the oldest at once
    EXPECT_EQ(w.count, 2);
    EXPECT_DOUBLE_EQ(w.oldest()[3], 7.0);
}

}  // namespace

// ---------------------------------------------------------------- lock kinds

// glibc marks a priority-inheriting mutex in its kind word (the internal
// PTHREAD_MUTEX_PRIO_INHERIT_NP bit); there is no public query of a mutex's protocol.
bool inherits_priority(const pthread_mutex_t& m)
{
    constexpr int kPrioInheritBit = 32;
    return (m.__data.__kind & kPrioInheritBit) != 0;
}

// The locks the motor loop shares with command and report threads lend the
// loop's priority to a holder instead of letting a middle-priority thread
// keep the loop waiting.
TEST(RealTimeLocks, SharedLocksInheritPriority)
{
    EXPECT_TRUE(inherits_priority(speed_lock));
    EXPECT_TRUE(inherits_priority(ry_state_block().mutex));
    EXPECT_TRUE(inherits_priority(*config_mutex()));
    PiMutex m;
    EXPECT_TRUE(inherits_priority(*m.native_handle()));
    pthread_mutex_t plain = PTHREAD_MUTEX_INITIALIZER;
    EXPECT_FALSE(inherits_priority(plain));
}
