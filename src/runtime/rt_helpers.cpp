/*
 * Starts threads with a fixed stack size, gives them real-time scheduling and a core, and reads,
 * converts and waits on the monotonic clock. A real-time start passes a heap block to the new
 * thread, which sets itself up before entering its body, so the body runs with its name, priority
 * and core already requested. Core choices from the environment are parsed once and shared by
 * later lookups. The clock helpers meet in nanoseconds as int64_t, with the timespec and
 * microsecond forms converted around them.
 */
#include "runtime/rt_helpers.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/log_ring.h"
#include "debug/log_write_buf.h"

namespace {
bool rt_optional()
{
    // Only the exact value "1" counts; unset, empty or "true" leaves failures fatal.
    const char* v = std::getenv("KELO_RT_OPTIONAL");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// What to do about it, beside the fixed error line.
void explain_rt_failure(const char* what, int err)
{
    if (rt_optional())
        printf("[rt      ] %s refused (%s); KELO_RT_OPTIONAL=1: running on without it\n", what, strerror(err));
    else
        printf("[rt      ] %s refused (%s): the controller ends. Run it as root or with the rights "
               "(LimitRTPRIO, LimitMEMLOCK under systemd), or set KELO_RT_OPTIONAL=1 to run without them\n",
               what, strerror(err));
}
}  // namespace

void set_rt_priority(int priority)
{
    struct sched_param param;
    std::memset(&param, 0, sizeof(param));
    param.sched_priority = priority;
    // These messages are written straight to the console, not through the
    // log ring: the process ends right after them, before a logger could.
    const int sched_err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    // The pthread call returns its error code instead of setting errno, so the code is passed on
    // directly.
    if (sched_err != 0) {
        printf("[rt      ] error:sched_setscheduler failed\n");
        explain_rt_failure("real-time scheduling (SCHED_FIFO)", sched_err);
        // _exit does not flush stdio buffers; without this the messages could be lost.
        fflush(stdout);
        if (!rt_optional())
            _exit(-1);
    }
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        // Saved first, because the printf below may change errno.
        const int lock_err = errno;
        printf("[rt      ] error:mlockall failed\n");
        explain_rt_failure("locking the memory (mlockall)", lock_err);
        fflush(stdout);
        if (!rt_optional())
            _exit(-2);
    }
}

namespace {
pthread_t start_thread(void* (*start)(void*), void* arg, int detach_state)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, detach_state);
    pthread_attr_setstacksize(&attr, kThreadStackBytes);
    pthread_t tid = 0;
    if (pthread_create(&tid, &attr, start, arg) != 0) {
        stdout_printf("error: pthread create failes\n");
        // 0 is the failure value callers test for, and pthread_create leaves tid undefined when it
        // fails.
        tid = 0;
    }
    pthread_attr_destroy(&attr);
    return tid;
}
}  // namespace

pthread_t create_thread(void* (*start)(void*), void* arg)
{
    return start_thread(start, arg, PTHREAD_CREATE_DETACHED);
}

pthread_t create_joinable_thread(void* (*start)(void*), void* arg)
{
    return start_thread(start, arg, PTHREAD_CREATE_JOINABLE);
}

namespace {
// Start data handed to a new thread. It lives on the heap because start_rt_thread may return
// before the thread reads it, and it carries its own copy of the name so the caller's string need
// not outlive the call.
struct RtStart {
    RtThreadSpec spec;
    char name[16];
    void* (*body)(void*);
    void* arg;
};

void* rt_thread_main(void* p)
{
    // The thread owns the block: it copies it and frees it at once. After that use start.name, not
    // start.spec.name, which still points into the freed block.
    RtStart start = *static_cast<RtStart*>(p);
    delete static_cast<RtStart*>(p);
    pthread_setname_np(pthread_self(), start.name);
    log_mark_rt_thread();
    if (start.spec.priority > 0)
        set_rt_priority(start.spec.priority);
    // Skipped for kNoCore, since pthread_tid would build an empty core set from -1.
    if (start.spec.core != kNoCore)
        pthread_tid(pthread_self(), start.spec.core);
    return start.body(start.arg);
}
}  // namespace

pthread_t start_rt_thread(const RtThreadSpec& spec, void* (*body)(void*), void* arg)
{
    auto* start = new RtStart{spec, {}, body, arg};
    // Thread names hold 15 characters; a longer name is cut.
    std::snprintf(start->name, sizeof start->name, "%s", spec.name != nullptr ? spec.name : "");
    start->spec.name = start->name;
    const pthread_t tid = create_joinable_thread(&rt_thread_main, start);
    // No thread took over the block, so it is freed here. After a successful start it must not be
    // touched, as the thread may already have deleted it.
    if (tid == 0)
        delete start;
    return tid;
}

bool parse_rt_cores(const char* text, int* cores)
{
    if (text == nullptr || text[0] == '\0')
        return false;
    // Collected here first, so a bad entry late in the text leaves cores untouched.
    int parsed[kRtCoreRoles];
    int n = 0;
    const char* p = text;
    while (true) {
        // Reached with a full array only after another comma, so a fourth entry is refused.
        if (n == kRtCoreRoles)
            return false;
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(p, &end, 10);
        // end == p catches an empty entry, as in "1,,2" or after a trailing comma.
        if (end == p || errno != 0 || v < kNoCore || v > kRtCoreMax)
            return false;
        parsed[n++] = static_cast<int>(v);
        if (*end == '\0')
            break;
        if (*end != ',')
            return false;
        p = end + 1;
    }
    // "3,-1" sets the first two roles and leaves the third at its default.
    for (int i = 0; i < n; ++i)
        cores[i] = parsed[i];
    return true;
}

int rt_core(RtCoreRole role, int default_core)
{
    // -2: the entry was not given; the caller's default stands.
    static const std::array<int, kRtCoreRoles> chosen = [] {
        std::array<int, kRtCoreRoles> c;
        // -2 cannot come from the text, as the parser refuses anything below -1, so it stays
        // distinct from "not pinned".
        c.fill(-2);
        const char* text = std::getenv(kRtCoresEnv);
        if (text == nullptr)
            return c;
        if (!parse_rt_cores(text, c.data())) {
            log_printf("[rt      ] Error: %s=%s is not up to %d cores (0 .. %d, -1: not pinned), keeping the "
                       "default cores\n",
                       kRtCoresEnv, text, kRtCoreRoles, kRtCoreMax);
            return c;
        }
        log_printf("[rt      ] real-time cores: %s (%s)\n", text, kRtCoresEnv);
        return c;
    }();
    if (role < 0 || role >= kRtCoreRoles || chosen[role] == -2)
        return default_core;
    return chosen[role];
}

void pthread_tid(pthread_t tid, int core)
{
    cpu_set_t* set = CPU_ALLOC(1024);
    size_t setsize = CPU_ALLOC_SIZE(1024);
    CPU_ZERO_S(setsize, set);
    // Any other core leaves the set empty, which the kernel refuses, so the thread keeps its
    // affinity and the error is printed.
    if (core >= 0 && core < 1024)
        CPU_SET_S(core, setsize, set);
    if (pthread_setaffinity_np(tid, setsize, set) != 0) {
        time_t now = time(nullptr);
        struct tm lt;
        localtime_r(&now, &lt);
        stderr_printf("[%d %d:%d:%d", lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
        stderr_printf("%cpthread_setaffinity_np", ']');
    }
    CPU_FREE(set);
    stderr_printf("pthread_tid: %lu Currently running on CPU core: %d!\n",
            static_cast<unsigned long>(tid), sched_getcpu());
}

struct timespec now_timespec()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

int64_t timespec_to_ns(const struct timespec& ts)
{
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t timespec_to_us(const struct timespec& ts)
{
    // The cast drops the fraction: 1999 ns gives 1 us.
    return static_cast<int64_t>(static_cast<double>(timespec_to_ns(ts)) * 0.001);
}

int64_t now_us() { return timespec_to_us(now_timespec()); }
int64_t now_ns() { return timespec_to_ns(now_timespec()); }

struct timespec ns_to_timespec(int64_t ns)
{
    // Expects ns >= 0: the remainder takes the sign of ns, and there is no borrow here as in
    // timespec_add_us.
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return ts;
}

struct timespec us_to_timespec(int64_t us)
{
    return ns_to_timespec(us * 1000);
}

void timespec_add_us(struct timespec* ts, int64_t us)
{
    int64_t nsec = ts->tv_nsec + us * 1000;
    ts->tv_sec += static_cast<time_t>(nsec / 1000000000LL);
    nsec %= 1000000000LL;
    // Adding -300000 us to 5 s 200000000 ns gives -100000000 ns, which becomes 4 s 900000000 ns.
    if (nsec < 0) {  // a negative step borrows a second
        nsec += 1000000000LL;
        ts->tv_sec -= 1;
    }
    ts->tv_nsec = static_cast<long>(nsec);
}

struct timespec elapsed_us(int64_t sec, int64_t nsec, float* out)
{
    // The same reading is measured and returned, so a caller can pass it as the next start without
    // losing time between intervals.
    struct timespec now = now_timespec();
    int64_t diff = timespec_to_ns(now) - (sec * 1000000000LL + nsec);
    if (out != nullptr)
        *out = static_cast<float>(static_cast<double>(diff) * 0.001);
    return now;
}

int sleep_ns(int64_t ns)
{
    // The deadline counts from this call, so time the caller spent working beforehand is not
    // subtracted.
    struct timespec deadline = ns_to_timespec(now_ns() + ns);
    // Returns the error code itself. A signal handler can end the wait early with EINTR, and the
    // sleep is not resumed.
    int ret = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
    if (ret != 0)
        stdout_printf("[rt      ] error:clock_nanosleep failed\n");
    return ret;
}

int sleep_us(int64_t us)
{
    return sleep_ns(us * 1000);
}

int format_duration_ns(int64_t ns, char* buf)
{
    // Hours do not wrap into days, while the smaller units are remainders: 3723004005006 ns prints
    // as 1h2m3s:4ms:5us:6ns.
    long h = static_cast<long>(ns / 3600000000000LL);
    long m = static_cast<long>((ns / 60000000000LL) % 60);
    long s = static_cast<long>((ns / 1000000000LL) % 60);
    long ms = static_cast<long>((ns / 1000000LL) % 1000);
    long us = static_cast<long>((ns / 1000LL) % 1000);
    long n = static_cast<long>(ns % 1000);
    return snprintf(buf, 96, "%ldh%ldm%lds:%ldms:%ldus:%ldns", h, m, s, ms, us, n);
}

void ensure_std_fds()
{
    // open returns the lowest free descriptor, so going upwards it normally lands on fd itself;
    // dup2 covers the case where it does not.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        int nfd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (nfd >= 0 && nfd != fd) {
            dup2(nfd, fd);
            close(nfd);
        }
    }
}
