/*
 * Checks the clock, thread, real-time, path and socket helpers against the running operating
 * system. Tests that change scheduling, resource limits, the user id or the standard descriptors
 * do so in a forked child, which reports through its exit code while the parent waits and asserts
 * on it. The children leave with _exit, which skips the exit handlers inherited from the test
 * process. The socket test plays both ends of a loopback connection in a single thread.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/log_ring.h"
#include "runtime/platform_path.h"
#include "runtime/rt_helpers.h"
#include "runtime/socket_helpers.h"
#include "support/proc_helpers.h"

namespace {

TEST(Clock, MonotonicAndConversions)
{
    int64_t us0 = now_us(), ns0 = now_ns();
    for (int i = 0; i < 1000; ++i) {
        int64_t us = now_us(), ns = now_ns();
        // Equality is allowed, as two reads may fall within the same clock step.
        ASSERT_GE(us, us0);
        ASSERT_GE(ns, ns0);
        us0 = us;
        ns0 = ns;
    }
    // One nanosecond short of 4 s, giving the largest valid tv_nsec. The conversion to
    // microseconds truncates, so it yields 3,999,999 and not 4,000,000.
    struct timespec ts = ns_to_timespec(3'999'999'999LL);
    EXPECT_EQ(ts.tv_sec, 3);
    EXPECT_EQ(ts.tv_nsec, 999'999'999);
    EXPECT_EQ(timespec_to_ns(ts), 3'999'999'999LL);
    EXPECT_EQ(timespec_to_us(ts), 3'999'999LL);
    ts = us_to_timespec(1'500'000);
    EXPECT_EQ(ts.tv_sec, 1);
    EXPECT_EQ(ts.tv_nsec, 500'000'000);
    // 500,000,000 + 700,000,000 ns exceeds one second, so 1.5 s + 0.7 s must become 2 s and
    // 200,000,000 ns.
    timespec_add_us(&ts, 700'000);  // carries into the seconds
    EXPECT_EQ(ts.tv_sec, 2);
    EXPECT_EQ(ts.tv_nsec, 200'000'000);
}

TEST(Clock, SleepsToDeadline)
{
    EXPECT_EQ(sleep_us(0), 0);
    int64_t t0 = now_ns();
    EXPECT_EQ(sleep_us(2000), 0);
    // Only a lower bound is checked, because the scheduler may wake a sleeper late by any amount.
    EXPECT_GE(now_ns() - t0, 2'000'000);
    // Starts negative so that an output left unwritten fails the check below, which expects at
    // least 1000 microseconds for the 1,000,000 ns sleep.
    float elapsed = -1;
    struct timespec start = now_timespec();
    sleep_ns(1'000'000);
    elapsed_us(start.tv_sec, start.tv_nsec, &elapsed);
    EXPECT_GE(elapsed, 1000.0f);
}

TEST(Clock, FormatDuration)
{
    char buf[96];
    format_duration_ns(0, buf);
    EXPECT_STREQ(buf, "0h0m0s:0ms:0us:0ns");
    // 3723 s is 3600 + 2 * 60 + 3, hence 1h2m3s; the remaining digits give 4 ms, 5 us and 6 ns.
    // The return value is the text length without the terminator.
    int n = format_duration_ns(3723'004'005'006LL, buf);
    EXPECT_STREQ(buf, "1h2m3s:4ms:5us:6ns");
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
}

// Serves as completion flag and result at once: 0 means the thread has not reported yet, any other
// value is its stack size in KiB.
std::atomic<int> g_ran{0};
void* mark(void*)
{
    pthread_attr_t attr;
    size_t stack = 0;
    // Reads the attributes of the running thread, so the size is the one really in effect. The
    // attribute object may own memory and has to be destroyed.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    g_ran.store(static_cast<int>(stack / 1024));
    return nullptr;
}

TEST(Threads, CreateThreadIsDetachedWithBoundedStack)
{
    pthread_t t = create_thread(mark, nullptr);
    ASSERT_NE(t, 0u);
    // A detached thread cannot be joined, so the test polls for the value that mark stores.
    test_support::wait_until([] { return g_ran.load() != 0; }, 5000000);
    int kib = g_ran.load();
    EXPECT_GE(kib, 256);
    EXPECT_LE(kib, 1024);
}

TEST(Threads, PinToMissingCoreReportsError)
{
    testing::internal::CaptureStderr();
    // 1023 is the last core a default cpu_set_t can hold, so the mask itself is valid and the
    // refusal comes from the system, which has no such core. The helper must still go on to print
    // the current core.
    pthread_tid(pthread_self(), 1023);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("]pthread_setaffinity_np"), std::string::npos) << err;
    EXPECT_NE(err.find("Currently running on CPU core: "), std::string::npos);
}

TEST(RealTime, SetRtPriorityRaisesThreadToFifo)
{
    // Run in a child so the memory lock and priority stay out of the test process.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        set_rt_priority(2);
        int policy = 0;
        struct sched_param sp;
        pthread_getschedparam(pthread_self(), &policy, &sp);
        _exit(policy == SCHED_FIFO && sp.sched_priority == 2 ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit code has meaning only after a normal exit; a child killed by a signal fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// What a real-time thread is as its body starts: named, logging through the
// ring, at its priority, on its core.
struct RtThreadSeen {
    // Larger than the 16 bytes Linux keeps for a thread name, so a shortened name comes from the
    // thread and not from this buffer.
    char name[32];
    bool marked;
    int policy;
    int priority;
    int cpus;
    bool on_core;
};

// Thread body that records its own state in the caller's struct. It takes no lock: the creator
// reads the struct only after pthread_join.
void* look_at_self(void* arg)
{
    auto* seen = static_cast<RtThreadSeen*>(arg);
    pthread_getname_np(pthread_self(), seen->name, sizeof seen->name);
    seen->marked = log_on_rt_thread();
    struct sched_param sp;
    pthread_getschedparam(pthread_self(), &seen->policy, &sp);
    seen->priority = sp.sched_priority;
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof set, &set);
    seen->cpus = CPU_COUNT(&set);
    seen->on_core = CPU_ISSET(0, &set) != 0;
    return nullptr;
}

TEST(RealTime, StartRtThreadNamesMarksRaisesAndPins)
{
#if defined(__SANITIZE_THREAD__)
    // The test process already runs threads, and ThreadSanitizer ends a forked
    // child of such a process at its first new thread.
    GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from a threaded process";
#endif
    // In a child: the memory lock and the priority stay out of the test process.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("KELO_RT_OPTIONAL", "1", 1);  // a test runner may not grant real-time scheduling
        // This probe also changes the child: on success it runs as SCHED_FIFO at priority 1, which
        // is the priority the "plain" thread below is expected to inherit.
        const bool fifo_allowed = [] {
            struct sched_param sp = {1};
            return sched_setscheduler(0, SCHED_FIFO, &sp) == 0;
        }();
        RtThreadSeen seen{};
        const pthread_t t = start_rt_thread({"a_thread_name_past_15", 7, 0}, &look_at_self, &seen);
        if (t == 0)
            _exit(2);
        pthread_join(t, nullptr);
        // Linux keeps 15 characters of a name, so the long one is cut to "a_thread_name_p". The
        // exit codes differ so that a failure tells which group of checks broke.
        if (std::string(seen.name) != "a_thread_name_p" || !seen.marked || seen.cpus != 1 || !seen.on_core)
            _exit(3);
        if (fifo_allowed && (seen.policy != SCHED_FIFO || seen.priority != 7))
            _exit(4);
        // Priority 0 keeps the creator's scheduling, no core leaves it unpinned.
        RtThreadSeen plain{};
        const pthread_t u = start_rt_thread({"plain", 0, kNoCore}, &look_at_self, &plain);
        pthread_join(u, nullptr);
        if (!plain.marked || plain.cpus < 1 || (fifo_allowed && plain.priority != 1))
            _exit(5);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RealTime, CoreSettingParsesUpToThreeCoresOrRefusesWhole)
{
    struct Case {
        const char* text;
        bool ok;
        int cores[kRtCoreRoles];
    };
    const Case cases[] = {
        {"3", true, {3, 2, 0}},
        {"4,5", true, {4, 5, 0}},
        {"-1,-1,7", true, {-1, -1, 7}},
        {"1023,0", true, {1023, 0, 0}},
        {"", false, {1, 2, 0}},
        {"1,2,3,4", false, {1, 2, 0}},  // more roles than there are
        {"1,,2", false, {1, 2, 0}},
        {"1,", false, {1, 2, 0}},
        {"1024", false, {1, 2, 0}},
        {"-2", false, {1, 2, 0}},
        {"2 ", false, {1, 2, 0}},
        {"a,1", false, {1, 2, 0}},
        {"5,x", false, {1, 2, 0}},  // a bad entry after a good one changes nothing
    };
    for (const Case& c : cases) {
        // Preset so that untouched entries show: "3" gives {3, 2, 0}, while "5,x" must leave {1,
        // 2, 0}. The parser therefore may not store an entry before the whole text has proved
        // valid.
        int cores[kRtCoreRoles] = {1, 2, 0};
        EXPECT_EQ(parse_rt_cores(c.text, cores), c.ok) << '"' << c.text << '"';
        for (int i = 0; i < kRtCoreRoles; ++i)
            EXPECT_EQ(cores[i], c.cores[i]) << '"' << c.text << "\" entry " << i;
    }
    // Null text has to be refused before the output pointer is used, as that is null too.
    EXPECT_FALSE(parse_rt_cores(nullptr, nullptr));
}

// The setting is read once per process: each value in a child of its own.
TEST(RealTime, CoreSettingMovesOnlyTheThreadsItNames)
{
    struct Case {
        const char* env;  // nullptr: unset
        int motor, receivers, sync;
    };
    const Case cases[] = {
        {nullptr, 1, 2, 0},
        {"3,-1", 3, kNoCore, 0},
        {"3;4", 1, 2, 0},  // malformed: every default stays
    };
    for (const Case& c : cases) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c.env != nullptr)
                setenv(kRtCoresEnv, c.env, 1);
            else
                unsetenv(kRtCoresEnv);
            // The second argument is the default for a role the setting does not name. With "3,-1"
            // the motor loop gets 3, the receivers get no core and board sync keeps 0. The motor
            // loop is asked twice to show that the answer stays the same.
            const bool ok = rt_core(kRtCoreMotorLoop, 1) == c.motor && rt_core(kRtCoreBusReceivers, 2) == c.receivers &&
                            rt_core(kRtCoreBoardSync, 0) == c.sync && rt_core(kRtCoreMotorLoop, 1) == c.motor;
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << (c.env != nullptr ? c.env : "(unset)");
    }
}

TEST(RealTime, MissingRightsEndProcessUnlessOptional)
{
    for (bool optional : {false, true}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // An unprivileged-like child: no real-time budget at all.
            struct rlimit rl = {0, 0};
            // The limit alone does not bind root, which may raise priorities regardless, so the
            // child also gives up root. Exit code 9 marks a failure to do so.
            setrlimit(RLIMIT_RTPRIO, &rl);
            if (geteuid() == 0 && setuid(65534) != 0)
                _exit(9);
            if (optional)
                setenv("KELO_RT_OPTIONAL", "1", 1);
            else
                unsetenv("KELO_RT_OPTIONAL");
            set_rt_priority(10);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        // The child's own exits give 0 or 9, so 255 has to come from within set_rt_priority.
        EXPECT_EQ(WEXITSTATUS(status), optional ? 0 : 255) << "optional=" << optional;
    }
}

TEST(PlatformPath, PrefixesOnlyWhenRootIsSet)
{
    const char* old = getenv("KELO_PLATFORM_ROOT");
    // Copied because the pointer from getenv may become invalid once the variable is changed.
    std::string saved = old ? old : "";
    unsetenv("KELO_PLATFORM_ROOT");
    EXPECT_EQ(platform_path("/dev/ttyAMA1"), "/dev/ttyAMA1");
    setenv("KELO_PLATFORM_ROOT", "/tmp/box/", 1);
    // The root's trailing slash and the path's leading one must merge into a single slash.
    EXPECT_EQ(platform_path("/home/hv/Kelo/"), "/tmp/box/home/hv/Kelo/");
    EXPECT_EQ(platform_path("ry_config.ini"), "ry_config.ini");  // relative paths stay
    if (old) setenv("KELO_PLATFORM_ROOT", saved.c_str(), 1); else unsetenv("KELO_PLATFORM_ROOT");
}

TEST(Sockets, ListenConnectSendAndState)
{
    EXPECT_EQ(socket_is_connect(0), 0);
    EXPECT_EQ(socket_is_connect(-1), 0);
    // Port 0 lets the system pick a free port, which getsockname then reveals, so the test does
    // not depend on a fixed one.
    int ls = socket_init("127.0.0.1", 0, true);
    ASSERT_GT(ls, 2);
    struct sockaddr_in sa;
    socklen_t len = sizeof(sa);
    getsockname(ls, reinterpret_cast<struct sockaddr*>(&sa), &len);
    int port = ntohs(sa.sin_port);

    int c = socket(AF_INET, SOCK_STREAM, 0);
    // The connect can finish before anyone accepts, because the system completes the handshake for
    // a listening socket. That is why one thread can connect first and accept afterwards.
    ASSERT_EQ(socket_connect(c, "127.0.0.1", port), 0);
    int s = socket_wait_forclient(ls);
    ASSERT_GT(s, 0);
    EXPECT_EQ(socket_is_connect(s), 1);
    EXPECT_EQ(socket_send_data(s, "hello", 5), 5);
    // Zero-filled and longer than the five bytes sent, so the received text ends in a terminator.
    char buf[8] = {};
    EXPECT_EQ(recv(c, buf, sizeof(buf), 0), 5);
    EXPECT_STREQ(buf, "hello");

    // A second listener on the same port fails to bind.
    testing::internal::CaptureStdout();
    EXPECT_EQ(socket_init("127.0.0.1", port, true), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[net work] error: bind"), std::string::npos);

    close(c);
    close(s);
    close(ls);
}

TEST(Sockets, LocalAddressOfLoopback)
{
    // 16 bytes hold the longest dotted IPv4 text, 15 characters, plus its terminator; the 18 below
    // do the same for a 17-character MAC address.
    char ip[16] = {};
    ASSERT_EQ(get_local_ip("lo", ip), 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    char mac[18] = {};
    EXPECT_EQ(get_mac_address("lo", mac), 0);
    EXPECT_STREQ(mac, "00:00:00:00:00:00");
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_local_ip("no-such-if0", ip), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[net work] error: ioctl return:"), std::string::npos);
}

}  // namespace

namespace {

TEST(StdFds, ClosedStandardDescriptorsGetDevNull)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(0);
        close(2);
        ensure_std_fds();
        // A new descriptor takes the lowest free number, so the socket would get 0 if the closed
        // ones had not been filled. F_GETFD fails on a descriptor that is not open, which checks 0
        // and 2 directly.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        _exit(s > 2 && fcntl(0, F_GETFD) != -1 && fcntl(2, F_GETFD) != -1 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
