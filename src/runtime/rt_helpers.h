#pragma once
// Real-time, clock and thread helpers. All times come from CLOCK_MONOTONIC;
// sleeps are absolute deadlines so periodic threads do not drift.
#include <pthread.h>

#include <cstdint>
#include <ctime>

// SCHED_FIFO at `priority` for the calling thread, then mlockall(MCL_CURRENT |
// MCL_FUTURE). On failure the process ends at once (status -1 / -2), unless the
// environment sets KELO_RT_OPTIONAL=1, which logs and continues.
void set_rt_priority(int priority);

// Stack of every thread we start: with all memory locked, the default 8 MiB
// stack per thread would become resident.
constexpr size_t kThreadStackBytes = 512 * 1024;

// Starts a detached thread; returns its id, 0 on failure.
pthread_t create_thread(void* (*start)(void*), void* arg);
// Starts a thread that its owner asks to stop and then joins; its id, 0 on failure.
pthread_t create_joinable_thread(void* (*start)(void*), void* arg);
// Pins `tid` to one core and reports the core the caller runs on.
void pthread_tid(pthread_t tid, int core);

// How one real-time thread of the controller runs.
struct RtThreadSpec {
    const char* name;  // thread name (the first 15 characters)
    int priority;      // SCHED_FIFO priority; 0 keeps the creator's scheduling (tools, tests without the rights)
    int core;          // the one CPU core it runs on; kNoCore leaves it unpinned
};
constexpr int kNoCore = -1;

// The pinned real-time threads and their place in kRtCoresEnv.
enum RtCoreRole { kRtCoreMotorLoop = 0, kRtCoreBusReceivers = 1, kRtCoreBoardSync = 2, kRtCoreRoles = 3 };
// Environment variable that moves the pinned threads to other cores:
// "<motor loop>,<bus receivers>,<board parameter sync>", each a core number
// (0 .. kRtCoreMax) or -1 (not pinned); entries left out keep their default.
// Controllers that share one machine (tests side by side) give each its own.
constexpr const char* kRtCoresEnv = "KELO_RT_CORES";
constexpr int kRtCoreMax = 1023;
// Parses a kRtCoresEnv value into `cores` (kRtCoreRoles entries, holding the
// defaults): true and the entries given, or false and `cores` untouched.
bool parse_rt_cores(const char* text, int* cores);
// The core of a pinned real-time thread: `default_core`, or its entry of
// kRtCoresEnv when that is set (read once; a malformed value is logged and
// every default kept).
int rt_core(RtCoreRole role, int default_core);

// The one way a real-time thread starts: a joinable thread (stack
// kThreadStackBytes) that first names itself, marks itself as a real-time
// thread of the log ring (log_mark_rt_thread: from then on its messages never
// touch a stream or a file itself), takes its priority with set_rt_priority
// (which ends the process when refused) and pins itself to its core; then it
// runs body(arg). Returns the id, 0 when no thread could start. The owner asks
// the thread to stop and joins it.
pthread_t start_rt_thread(const RtThreadSpec& spec, void* (*body)(void*), void* arg);

struct timespec now_timespec();
int64_t now_us();
int64_t now_ns();
int64_t timespec_to_us(const struct timespec& ts);
int64_t timespec_to_ns(const struct timespec& ts);
struct timespec us_to_timespec(int64_t us);
struct timespec ns_to_timespec(int64_t ns);
void timespec_add_us(struct timespec* ts, int64_t us);
// Stores the microseconds elapsed since (sec, nsec) in *out; returns the clock now.
struct timespec elapsed_us(int64_t sec, int64_t nsec, float* out);
int sleep_us(int64_t us);
int sleep_ns(int64_t ns);
// "%ldh%ldm%lds:%ldms:%ldus:%ldns"; `buf` must hold 96 bytes. Returns the length written.
int format_duration_ns(int64_t ns, char* buf);

// Gives closed descriptors 0-2 /dev/null, so a socket or device never lands on fd 0..2.
void ensure_std_fds();
