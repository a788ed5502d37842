// Stall probe of the fault soak: a thread at the motor loop's priority on the
// motor loop's core that wakes every PERIOD_US on an absolute schedule of
// CLOCK_MONOTONIC, as cyclictest does, and notes every wake-up later than
// LATE_US. Nothing of the controller runs in it: when it is late, whatever
// held it held the core (the host did not run it, or a thread of equal or
// higher priority on the core ran instead).
//
// Each late wake-up is one line of the output file,
//     stall <end> <late_us> <watched_us>
// <end>: the wake-up on the wall clock (CLOCK_REALTIME, seconds with six
// decimals: the clock of the controller's log stamps); the wake-up was late
// by <late_us>, so the probe could not run from <end> - <late_us> to <end>.
// <watched_us>: the time on a processor the watched thread (--watch TID, the
// motor loop) had between the probe's last wake-up and this one, -1 without
// one: a motor loop that held the core itself shows here.
// A late wake-up re-anchors the schedule at the wake-up (the missed wake-ups
// are not run back to back). At the end (SIGTERM, SIGINT or --seconds) one
// summary line:
//     probe <wake-ups> wake-ups, <n> late, longest <us> us, p99 <us> us
//
// usage: stall_probe --out FILE [--core N] [--priority P] [--period-us US]
//                    [--late-us US] [--watch TID] [--seconds S]
// Needs the rights for SCHED_FIFO (root).
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

struct Stall {
    int64_t end_real_ns;
    int64_t late_ns;
    int64_t watched_ns;  // -1: no watched thread
};

struct Options {
    const char* out = nullptr;
    int core = -1;
    int priority = 35;
    int64_t period_ns = 1000000;
    int64_t late_ns = 10000000;
    int watch_tid = 0;
    double seconds = 0;  // 0: until a signal
};

constexpr size_t kMaxStalls = 1 << 20;
constexpr int kHistBins = 1000;  // lateness in 100 us bins up to 100 ms

std::atomic<bool> g_stop{false};
Stall* g_stalls = nullptr;
std::atomic<size_t> g_count{0};
int64_t g_hist[kHistBins + 1] = {};  // written by the probe only, read after it ended
int64_t g_wakes = 0;
int64_t g_longest_ns = 0;

int64_t ns_of(clockid_t clk)
{
    timespec ts{};
    clock_gettime(clk, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The watched thread's time on a processor (first field of its schedstat),
// read without allocating: -1 when it cannot be read.
int64_t cpu_ns(int fd)
{
    if (fd < 0)
        return -1;
    char buf[128];
    ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    return strtoll(buf, nullptr, 10);
}

void on_signal(int) { g_stop.store(true); }

void* probe(void* arg)
{
    const Options& o = *static_cast<const Options*>(arg);
    int fd = -1;
    if (o.watch_tid > 0) {
        // A thread of any process is found by its id alone.
        char path[64];
        snprintf(path, sizeof(path), "/proc/%d/schedstat", o.watch_tid);
        fd = open(path, O_RDONLY | O_CLOEXEC);
    }
    const int64_t start = ns_of(CLOCK_MONOTONIC);
    int64_t next = start;
    int64_t watched = cpu_ns(fd);
    while (!g_stop.load(std::memory_order_relaxed)) {
        next += o.period_ns;
        timespec ts{static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
            if (g_stop.load())
                return nullptr;
        }
        const int64_t now = ns_of(CLOCK_MONOTONIC);
        const int64_t late = now - next;
        const int64_t cpu = cpu_ns(fd);
        ++g_wakes;
        g_hist[std::min<int64_t>(late / 100000, kHistBins)]++;
        g_longest_ns = std::max(g_longest_ns, late);
        if (late > o.late_ns) {
            const size_t i = g_count.load(std::memory_order_relaxed);
            if (i < kMaxStalls) {
                g_stalls[i] = {ns_of(CLOCK_REALTIME), late,
                               cpu >= 0 && watched >= 0 ? cpu - watched : -1};
                g_count.store(i + 1, std::memory_order_release);
            }
            next = now;  // skip the missed wake-ups, never run them back to back
        }
        watched = cpu;
        if (o.seconds > 0 && now - start >= static_cast<int64_t>(o.seconds * 1e9))
            g_stop.store(true);
    }
    if (fd >= 0)
        close(fd);
    return nullptr;
}

// Writes the stalls noted since `from`; returns the new mark.
size_t flush_stalls(FILE* f, size_t from)
{
    const size_t upto = g_count.load(std::memory_order_acquire);
    for (size_t i = from; i < upto; ++i) {
        const Stall& s = g_stalls[i];
        fprintf(f, "stall %" PRId64 ".%06" PRId64 " %" PRId64 " %" PRId64 "\n", s.end_real_ns / 1000000000,
                (s.end_real_ns % 1000000000) / 1000, s.late_ns / 1000, s.watched_ns < 0 ? -1 : s.watched_ns / 1000);
    }
    fflush(f);
    return upto;
}

int usage()
{
    fprintf(stderr,
            "usage: stall_probe --out FILE [--core N] [--priority P] [--period-us US] [--late-us US] "
            "[--watch TID] [--seconds S]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char* v = argv[++i];
        if (strcmp(a, "--out") == 0)
            o.out = v;
        else if (strcmp(a, "--core") == 0)
            o.core = atoi(v);
        else if (strcmp(a, "--priority") == 0)
            o.priority = atoi(v);
        else if (strcmp(a, "--period-us") == 0)
            o.period_ns = atoll(v) * 1000;
        else if (strcmp(a, "--late-us") == 0)
            o.late_ns = atoll(v) * 1000;
        else if (strcmp(a, "--watch") == 0)
            o.watch_tid = atoi(v);
        else if (strcmp(a, "--seconds") == 0)
            o.seconds = atof(v);
        else
            return usage();
    }
    if (o.out == nullptr || o.period_ns <= 0 || o.late_ns < 0)
        return usage();
    FILE* f = fopen(o.out, "w");
    if (f == nullptr) {
        perror(o.out);
        return 1;
    }
    std::vector<Stall> stalls(kMaxStalls);  // touched now: no page faults in the probe
    g_stalls = stalls.data();
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
        perror("stall_probe: mlockall");
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    sched_param sp{};
    sp.sched_priority = o.priority;
    pthread_attr_setschedparam(&attr, &sp);
    if (o.core >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(o.core, &set);
        pthread_attr_setaffinity_np(&attr, sizeof(set), &set);
    }
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, probe, &o);
    if (rc != 0) {
        fprintf(stderr, "stall_probe: cannot start at SCHED_FIFO %d on core %d: %s\n", o.priority, o.core,
                strerror(rc));
        return 1;
    }
    // The file is written here, off the probe's core and priority, once a second.
    size_t mark = 0;
    while (!g_stop.load()) {
        sleep(1);
        mark = flush_stalls(f, mark);
    }
    pthread_join(tid, nullptr);
    flush_stalls(f, mark);
    int64_t seen = 0, p99 = 0;
    for (int b = 0; b <= kHistBins; ++b) {
        seen += g_hist[b];
        if (seen * 100 >= g_wakes * 99) {
            p99 = static_cast<int64_t>(b) * 100;
            break;
        }
    }
    fprintf(f, "probe %" PRId64 " wake-ups, %zu late, longest %" PRId64 " us, p99 %" PRId64 " us\n", g_wakes,
            g_count.load(), g_longest_ns / 1000, p99);
    fclose(f);
    return 0;
}
