/*
 * Checks how RprocManager assembles, resets and tears down the controller's queues, stages and
 * servers, mostly without the real components. The manager takes every outside step through a
 * Components object, and the fake one appends a short text to g_log for each step, so a test can
 * compare the order of a whole start or stop as a list of strings. The fixture sets the robot
 * state, the feature flags and the Components object first, because start() acts on them at once;
 * tests then look into the manager's table through get(). Log, counters, flags and robot state are
 * shared by the whole process, so SetUp puts them back before each test.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interface/epoll_server.h"
#include "online/traj_record.h"
#include "rproc_hooks.h"
#include "rproc_manager.h"
#include "motor/tgpio_fun.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "support/proc_helpers.h"

namespace {

// What the hooks were asked to do, in order.
std::mutex g_log_mutex;
// Only note() takes the mutex. The tests clear and compare the list without it, so they may do
// that only while no other thread is inside a start, reset or stop.
std::vector<std::string> g_log;
// Raised by reset_task_proc and lowered by reset_step_proc, so it comes back to 0 only if each
// reset passes both stages. SetUp clears the maximum but not this counter.
std::atomic<int> g_in_reset{0};      // resets between their task and step stage at once
std::atomic<int> g_max_in_reset{0};
// The value -1 means that no task stage has been reset since SetUp, which keeps that case apart
// from a real count of 0.
int32_t g_pending_at_reset = -1;     // trajectory loads pending when the task stage was reset
ServoBusResult g_drive_result = ServoBusResult::kOk;  // result of reading the drives
// These differ from the drive joints below at every index, so one value tells which source a reset
// used: joint 0 is 0.1 from the state and 1 from the drives.
const double g_state_joints[7] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
double g_drive_joints[7] = {1, 2, 3, 4, 5, 6, 0};
// Prefix of the Unix socket paths, to which the port is appended. SetUp points it into the test's
// scratch directory, so that socket files of the machine are never touched.
std::string g_uds_prefix;

void note(const std::string& s)
{
    std::lock_guard<std::mutex> lk(g_log_mutex);
    g_log.push_back(s);
}

// Distinct non-null stand-ins for components: the table only stores and hands them back.
char g_objects[16];
// The pointers lead into a plain char array and must never be dereferenced. The same index gives
// the same address, so a test can name the component it expects: index 0 is the motor process, 5
// the Modbus server, 6 to 8 the epoll servers.
template <typename T>
T* fake(int i)
{
    return reinterpret_cast<T*>(&g_objects[i]);
}

// The robot state's feature flags: exactly those of bits.
void use_flags(uint32_t bits)
{
    // Clear bits are written too, so flags left by an earlier test go off: bit(5) is 0x20, which
    // sets flag 5 to 1 and the others to 0. The shift needs RYFUN_COUNT to be at most 32.
    for (int i = 0; i < RYFUN_COUNT; ++i)
        set_fun_flag(i, static_cast<int>((bits >> i) & 1u));
}

// Every component step noted instead of done.
struct FakeComponents final : Components {
    // Marks one entry at the start of the inputs and one at the end of the outputs. cgpio_init
    // prints the same two, so "cgpio_init 7 9" in the log proves that both arrays were handed on.
    void get_aux_io_config(int32_t in[16], int32_t out[16]) override
    {
        in[0] = 7;
        out[15] = 9;
    }
    std::string uds_path_prefix() override { return g_uds_prefix; }
    void init_stream_generators() override { note("init_stream_generators"); }
    void log_init(int, char**, const double*) override { note("log_init"); }
    void rservo_init() override { note("rservo_init"); }
    ServoBusResult rservo_get_curr_state(double j[7], uint32_t* en, uint32_t* br) override
    {
        *en = 0x3F;
        *br = 0x15;
        // A failed read leaves the caller's joints alone but still delivers the masks. A good read
        // fills six joints and leaves the seventh as the caller had it.
        if (g_drive_result == ServoBusResult::kOk)
            std::memcpy(j, g_drive_joints, 6 * sizeof(double));
        return g_drive_result;
    }
    ServoBusResult rservo_set_noack_nums(const int*) override
    {
        note("set_noack_nums");
        return ServoBusResult::kOk;
    }
    void cgpio_init(const int32_t in[16], const int32_t out[16]) override
    {
        note("cgpio_init " + std::to_string(in[0]) + " " + std::to_string(out[15]));
    }
    void cgpio_enable(int on) override { note("cgpio_enable " + std::to_string(on)); }
    void tgpio_init() override { note("tgpio_init"); }
    void destroy_tgpio() override { note("~tgpio"); }
    TrajResult traj_record_init(TrajRing* q) override
    {
        // The queue is compared with the manager's own table, so the table entry must be set
        // before this step is called. A wrong queue changes the noted text and thereby fails the
        // comparison of the whole log.
        RprocManager* t = nullptr;
        RprocManager::get(&t);
        note(q == t->traj_que_ ? "traj_record_init" : "traj_record_init wrong queue");
        return TrajResult::kOk;
    }
    MotorProc* create_motor_proc(StepRing* q, const double*) override
    {
        RprocManager* t = nullptr;
        RprocManager::get(&t);
        note(q == t->motor_que_ ? "motor" : "motor wrong queue");
        return fake<MotorProc>(0);
    }
    StepProc* create_step_proc(PlanRing* in, StepRing* out, const double*) override
    {
        RprocManager* t = nullptr;
        RprocManager::get(&t);
        // Entries are set as soon as each component exists.
        note(in == t->step_que_ && out == t->motor_que_ && t->motor_proc_ != nullptr ? "step" : "step bad");
        return fake<StepProc>(1);
    }
    TaskProc* create_task_proc(TaskRing* in, PlanRing* out, const double*) override
    {
        RprocManager* t = nullptr;
        RprocManager::get(&t);
        note(in == t->task_que_ && out == t->step_que_ ? "task" : "task bad");
        return fake<TaskProc>(2);
    }
    Rybus_proc* create_rybus_proc(RybusRing*, TaskRing*) override
    {
        note("rybus");
        return fake<Rybus_proc>(3);
    }
    Terminal* create_terminal(RybusRing*) override
    {
        note("terminal");
        return fake<Terminal>(4);
    }
    ModbusrtuServer* create_modbusrtu_server() override
    {
        note("modbusrtu");
        return fake<ModbusrtuServer>(5);
    }
    EpollServer* create_epoll_server(Rybus_proc*, RybusRing*, int cap, const char* name) override
    {
        note(std::string("server ") + name + " " + std::to_string(cap));
        static int n = 0;
        // Hands out indices 6, 7 and 8 in turn, so the three servers of one start get different
        // addresses. The counter runs on across tests, so which server gets which index is not
        // fixed.
        return fake<EpollServer>(6 + (n++ % 3));
    }
    ListenResult epoll_init_tcp_server(EpollServer*, int port, int max, int type) override
    {
        note("tcp " + std::to_string(port) + " " + std::to_string(max) + " " + std::to_string(type));
        return ListenResult::kOk;
    }
    ListenResult epoll_init_uds_server(EpollServer*, int port, int max, int type) override
    {
        note("uds " + std::to_string(port) + " " + std::to_string(max) + " " + std::to_string(type));
        return ListenResult::kOk;
    }
    void bind_register_hooks() override { note("bind_register_hooks"); }
    void open_servers(const ComponentEntries&) override { note("open to clients"); }
    // Opens the window that reset_step_proc closes. A second reset entering before the first has
    // reached its step stage would make now 2, and the maximum keeps that for the test to see.
    ResetResult reset_task_proc(TaskProc*, const double*) override
    {
        note("reset task");
        g_pending_at_reset = get_traj_load_pending();
        const int now = ++g_in_reset;
        g_max_in_reset = std::max(g_max_in_reset.load(), now);
        sleep_us(200);  // a window for a second reset to run into
        return ResetResult::kOk;
    }
    ResetResult reset_step_proc(StepProc*, const double*) override
    {
        --g_in_reset;
        note("reset step");
        return ResetResult::kOk;
    }
    ResetResult reset_motor_proc(MotorProc*, const double*) override
    {
        note("reset motor");
        return ResetResult::kOk;
    }
    void destroy_motor_proc(MotorProc*) override { note("~motor"); }
    // One call ends both stages, and the notes keep the order step before task. Either pointer may
    // be null, which is then not noted.
    void destroy_motion_pair(StepProc*& step, TaskProc*& task) override
    {
        if (step != nullptr)
            note("~step");
        if (task != nullptr)
            note("~task");
    }
    void destroy_rybus_proc(Rybus_proc*) override { note("~rybus"); }
    void destroy_terminal(Terminal*) override { note("~terminal"); }
    void destroy_modbusrtu_server(ModbusrtuServer*) override { note("~modbusrtu"); }
    void destroy_epoll_server(EpollServer*) override { note("~server"); }
};

// Every later subsystem missing, and no motor process.
struct NoMotorComponents final : Components {
    // Only this factory is replaced; the other steps are those of the Components base class, so a
    // start runs with its defaults.
    MotorProc* create_motor_proc(StepRing*, const double*) override { return nullptr; }
};

// The real tool IO step (on a tool bus device that is not there), nothing else.
struct ToolIoOnly final : Components {
    // With these four factories returning null, a start builds no motion chain and no command
    // processor around the tool IO step under test.
    MotorProc* create_motor_proc(StepRing*, const double*) override { return nullptr; }
    StepProc* create_step_proc(PlanRing*, StepRing*, const double*) override { return nullptr; }
    TaskProc* create_task_proc(TaskRing*, PlanRing*, const double*) override { return nullptr; }
    Rybus_proc* create_rybus_proc(RybusRing*, TaskRing*) override { return nullptr; }
};

// Leaves a Unix socket file at `path`, as a server that ended without cleanup does.
bool make_socket_file(const std::string& path)
{
    // Binding creates the file and closing the descriptor does not remove it, which is what makes
    // the socket stale.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path longer than sun_path would be cut and the file would appear under another name; the
    // short relative scratch directory keeps it within the limit.
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
}

// Gives each test its own scratch directory, known joints, all flags off and the fake components.
// A test that needs other flags or components must choose them before calling start().
class RprocManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "./rproc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        g_uds_prefix = dir_ + "/uds_";
        g_log.clear();
        state_init(g_state_joints, 0, 0);  // the process's robot state, its joints known
        use_flags(0);
        g_pending_at_reset = -1;
        g_drive_result = ServoBusResult::kOk;
        g_max_in_reset = 0;
        parts_ = &fake_components_;
    }
    void TearDown() override
    {
        // Also runs after tests that have stopped the manager themselves, so stop() has to bear
        // being called twice. It comes while the component members still exist, since stopping
        // calls their destroy steps.
        RprocManager::stop();
        const double zero[7] = {};
        state_init(zero, 0, 0);
    }
    void start()
    {
        // Zeros differ from both the state's and the drives' joints, so a test that finds 0.1 or 1
        // afterwards knows the value did not come from this argument.
        const double joints[7] = {};
        char arg0[] = "kelo_controller";
        char* argv[] = {arg0, nullptr};
        RprocManager::start(1, argv, joints, *parts_);
    }
    static uint32_t bit(int i) { return 1u << i; }
    std::string dir_;
    FakeComponents fake_components_;
    NoMotorComponents no_motor_;
    ToolIoOnly tool_only_;
    Components* parts_ = nullptr;  // what the next start() assembles with
};

TEST_F(RprocManagerTest, QueuesAndLookupsWithoutComponents)
{
    // Every later subsystem missing.
    parts_ = &no_motor_;
    start();
    RprocManager* t = nullptr;
    EXPECT_EQ(RprocManager::get(&t), 0);
    ASSERT_NE(t, nullptr);
    // Each row holds a queue with its expected limit, capacity and element size. The task queue is
    // the only one whose limit, 2048, lies below its capacity, 2100.
    struct {
        RingQue* q;
        int64_t limit, capacity;
        size_t elem;
    } queues[] = {{t->motor_que_, 32, 32, 448}, {t->step_que_, 16, 16, 1024}, {t->task_que_, 2048, 2100, 864},
                  {t->rybus_que_, 5, 5, 360},   {t->traj_que_, 78750, 78750, 56}};
    for (auto& q : queues) {
        ASSERT_NE(q.q, nullptr);
        EXPECT_EQ(q.q->limit(), q.limit);
        EXPECT_EQ(q.q->capacity(), q.capacity);
        EXPECT_EQ(q.q->element_size(), q.elem);
    }
    RingQue* q = nullptr;
    // The lookup numbers do not follow the order of the chain: 0 is the command queue, 1 the task
    // queue, 2 the motor queue and 3 the step queue. The trajectory queue has no number.
    EXPECT_EQ(RprocManager::que_get(0, &q), 0);
    EXPECT_EQ(q, t->rybus_que_);
    EXPECT_EQ(RprocManager::que_get(1, &q), 0);
    EXPECT_EQ(q, t->task_que_);
    EXPECT_EQ(RprocManager::que_get(2, &q), 0);
    EXPECT_EQ(q, t->motor_que_);  // joint commands, not the plan queue
    EXPECT_EQ(RprocManager::que_get(3, &q), 0);
    EXPECT_EQ(q, t->step_que_);
    for (int type : {-1, 4, 5}) {
        // Starts from a non-null pointer, so the null found afterwards proves that a refused
        // lookup clears its output. The types tried are just below the range, just above it and
        // one further.
        q = t->rybus_que_;
        EXPECT_EQ(RprocManager::que_get(type, &q), -1);
        EXPECT_EQ(q, nullptr);
    }
    // The command processor exists whatever the flags, and the motion chain on its own.
    EXPECT_NE(t->rybus_proc_, nullptr);
    EXPECT_NE(t->task_proc_, nullptr);
    EXPECT_NE(t->step_proc_, nullptr);
    EXPECT_EQ(t->motor_proc_, nullptr);
    EXPECT_EQ(t->modbusrtu_server_, nullptr);
    EXPECT_EQ(t->spare_proc_, nullptr);
}

TEST_F(RprocManagerTest, StartAssemblesInOrderWithEveryFlag)
{
    // Of bits 0 to 10, numbers 3, 4, 7 and 8 stay off.
    use_flags(bit(0) | bit(1) | bit(2) | bit(5) | bit(6) | bit(9) | bit(10));
    add_traj_load_pending(2);
    start();
    // The list is compared whole, so an extra, missing or moved step fails. The stages are built
    // from the motor upwards, the servers listen before the stages are reset, and opening to
    // clients comes last. Server lines read port, maximum, type; a Unix socket has the type of its
    // TCP twin plus one, as in "tcp 504 5 2" and "uds 504 5 3", and port 29999 has no twin.
    std::vector<std::string> expected = {
        "init_stream_generators", "log_init", "rservo_init", "cgpio_init 7 9", "tgpio_init", "traj_record_init",
        "motor", "step", "task", "rybus", "terminal", "bind_register_hooks", "modbusrtu",
        "server epoll_tcp_major 25", "tcp 502 5 0", "tcp 29999 2 10", "tcp 30000 4 10", "tcp 30001 5 10",
        "tcp 30002 5 10", "tcp 30003 3 10", "tcp 30004 5 10", "uds 502 5 1", "uds 30000 4 11", "uds 30001 5 11",
        "uds 30002 5 11", "uds 30003 3 11", "uds 30004 5 11",
        "server epoll_tcp_minor 15", "tcp 503 5 0", "uds 503 5 1",
        "server epoll_tcp_str 15", "tcp 504 5 2", "uds 504 5 3",
        "set_noack_nums", "reset task", "reset step", "reset motor", "cgpio_enable 1", "open to clients"};
    EXPECT_EQ(g_log, expected);
    EXPECT_EQ(g_pending_at_reset, 0);  // the pending loads were dropped before the stages reset

    RprocManager* t = nullptr;
    RprocManager::get(&t);
    EXPECT_EQ(t->modbusrtu_server_, fake<ModbusrtuServer>(5));
    EXPECT_EQ(t->motor_proc_, fake<MotorProc>(0));
    EXPECT_EQ(t->spare_proc_, nullptr);
    // Start-up synchronised the robot state on the drives.
    double joints[7];
    get_joint_pos(joints);
    EXPECT_EQ(joints[0], 1.0);
    EXPECT_EQ(joints[5], 6.0);
    EXPECT_EQ(get_mtable(), 0x3Fu);

    g_log.clear();
    // The motor stage goes first and the tool IO last, after the servers.
    RprocManager::stop();
    expected = {"~motor", "~step", "~task", "~rybus", "~terminal", "~modbusrtu", "~server", "~server", "~server",
                "~tgpio"};
    EXPECT_EQ(g_log, expected);
    // What the start bound is unbound again (but the seams that live as long as the process).
    EXPECT_EQ(check_composed_seams(true), 0);
    // The table itself outlives stop(), so t may still be read; these sampled entries must be null
    // by then.
    for (void* e : {static_cast<void*>(t->motor_que_), static_cast<void*>(t->traj_que_),
                    static_cast<void*>(t->motor_proc_), static_cast<void*>(t->epoll_tcp_str)})
        EXPECT_EQ(e, nullptr);
}

TEST_F(RprocManagerTest, WithoutTcpptStaleSocketFilesAreRemoved)
{
    for (int port : {502, 30004})
        ASSERT_TRUE(make_socket_file(g_uds_prefix + std::to_string(port)));
    // The servers do use port 503, so this file survives only because it is no socket, while 505
    // is not one of their ports either.
    std::ofstream(g_uds_prefix + "503") << "a file, not a socket";
    std::ofstream(g_uds_prefix + "505") << "not ours";
    start();
    struct stat st;
    EXPECT_NE(stat((g_uds_prefix + "502").c_str(), &st), 0);
    EXPECT_NE(stat((g_uds_prefix + "30004").c_str(), &st), 0);
    EXPECT_EQ(stat((g_uds_prefix + "503").c_str(), &st), 0);
    EXPECT_EQ(stat((g_uds_prefix + "505").c_str(), &st), 0);
    for (const std::string& e : g_log)
        EXPECT_EQ(e.find("server"), std::string::npos) << e;
}

TEST_F(RprocManagerTest, ResetJointSources)
{
    start();
    // Without flag motor: the state's joints, masks 0xFF, the drives untouched.
    g_log.clear();
    EXPECT_EQ(RprocManager::reset(true), ResetResult::kOk);
    double joints[7];
    get_joint_pos(joints);
    EXPECT_EQ(joints[6], 0.7);
    EXPECT_EQ(get_mtable(), 0xFFu);
    EXPECT_EQ(get_mtbrake(), 0xFFu);
    EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "set_noack_nums"), 0);

    // Flag motor, not from the drives: the state's joints but the drives' masks.
    use_flags(bit(5));
    // Passing false changes only where the joints come from: joint 0 stays 0.1 instead of the
    // drives' 1, while the masks are still read from the drives.
    EXPECT_EQ(RprocManager::reset(false), ResetResult::kOk);
    get_joint_pos(joints);
    EXPECT_EQ(joints[0], 0.1);
    EXPECT_EQ(get_mtable(), 0x3Fu);
    EXPECT_EQ(get_mtbrake(), 0x15u);
}

TEST_F(RprocManagerTest, ResetFailsBeforeTouchingAnythingWhenTheDrivesCannotBeRead)
{
    use_flags(bit(5));
    // The drives still answer here, because start-up reads them too; the timeout is set only
    // afterwards.
    start();
    RprocManager* t = nullptr;
    RprocManager::get(&t);
    task_t task{};
    task.cm = 1;
    // A queued task serves as witness: it must still be there after the failed reset, and be gone
    // after the one that succeeds.
    ASSERT_EQ(t->task_que_->push(&task), 0);
    g_drive_result = ServoBusResult::kTimeout;
    g_log.clear();
    EXPECT_EQ(RprocManager::reset(true), ResetResult::kDrivesUnread);
    EXPECT_EQ(t->task_que_->size(), 1);
    EXPECT_TRUE(g_log.empty());
    g_drive_result = ServoBusResult::kOk;
    EXPECT_EQ(RprocManager::reset(true), ResetResult::kOk);
    EXPECT_EQ(t->task_que_->size(), 0);
}

TEST_F(RprocManagerTest, ResetWaitsForBusyStagesAndCallersDoNotInterleave)
{
    start();
    // Holds back any reset until the flag is cleared below.
    set_busy(BUSY_STEP, 1);
    std::atomic<bool> done{false};
    std::atomic<pid_t> tids[2] = {{0}, {0}};
    std::thread first([&] {
        tids[0] = static_cast<pid_t>(syscall(SYS_gettid));
        EXPECT_EQ(RprocManager::reset(false), ResetResult::kOk);
        done = true;
    });
    std::thread second([&] {
        tids[1] = static_cast<pid_t>(syscall(SYS_gettid));
        EXPECT_EQ(RprocManager::reset(false), ResetResult::kOk);
    });
    // Both callers asleep (one waiting for the busy stage, the other for the
    // first) or done, in three polls in a row: whatever they would do without
    // waiting is done.
    int settled = 0;
    // An expectation rather than an assertion, so that a timeout still reaches the lines that free
    // the stage and join both threads; leaving with a joinable std::thread would end the process.
    EXPECT_TRUE(test_support::wait_until(
        [&] {
            bool asleep = true;
            for (const auto& tid : tids) {
                // A thread that has not yet stored its id counts as running, so the poll cannot
                // settle before both have started. State 0 is accepted as a thread that is done.
                const char st = tid != 0 ? test_support::thread_state(getpid(), tid) : 'R';
                asleep = asleep && (st == 'S' || st == 0);
            }
            // One poll with a thread awake starts the count again: asleep, asleep, awake gives 1,
            // 2, 0.
            settled = asleep ? settled + 1 : 0;
            return settled >= 3;
        },
        10000000, 1000));
    EXPECT_FALSE(done.load());  // the step stage is still busy
    // Must come before the joins, since the resets wait for this stage and the joins wait for the
    // resets.
    set_busy(BUSY_STEP, 0);
    first.join();
    second.join();
    EXPECT_TRUE(done.load());
    // Exactly 1 shows both that the resets reached the stages and that the second never entered
    // while the first was between task and step.
    EXPECT_EQ(g_max_in_reset.load(), 1);
}

}  // namespace

namespace {

TEST_F(RprocManagerTest, TheToolBusSeamLivesFromToolIoStartToTeardown)
{
    parts_ = &tool_only_;
    use_flags(bit(9));
    // The device path is a global of the process, so it is put back at the end for later tests.
    const std::string saved_dev = tgpio_485_dev;
    tgpio_485_dev = dir_ + "/no_tool_bus";  // never a device of this machine
    setenv("KELO_RT_OPTIONAL", "1", 1);  // a test runner may not grant real-time scheduling
    ASSERT_FALSE(Seam<ToolIo>::is_bound());
    start();
    EXPECT_TRUE(Seam<ToolIo>::is_bound());
    EXPECT_NE(TgpioFun::tool_bus(), nullptr);
    RprocManager::stop();  // asks "tgpio_proc" to stop and joins it, long before its 5 s start delay
    EXPECT_FALSE(Seam<ToolIo>::is_bound());
    EXPECT_EQ(TgpioFun::tool_bus(), nullptr);
    tgpio_485_dev = saved_dev;
}

}  // namespace
