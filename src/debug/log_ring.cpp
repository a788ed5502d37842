#include "debug/log_ring.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"

namespace {

static_assert((kLogRingSlots & (kLogRingSlots - 1)) == 0, "the slot index is a mask of the position");

constexpr int64_t kIdleSleepUs = 2000;   // logger pause when the ring is empty
constexpr int64_t kSyncSleepUs = 200;    // pause of a waiter of log_drain_sync

// The pauses above: a plain monotonic sleep (the thread helpers above this
// file log through it and cannot be called from here).
void pause_us(int64_t us)
{
    const struct timespec d = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    if (clock_nanosleep(CLOCK_MONOTONIC, 0, &d, nullptr) != 0)
        stdout_printf("[rt      ] error:clock_nanosleep failed\n");
}

struct Slot {
    std::atomic<uint64_t> seq;       // position + 1 when filled; position + slots when free for that turn
    LogSink sink;                    // where the line goes
    int32_t topic;                   // LogTopic of a topic line
    int64_t stamp;                   // banner: wall-clock seconds
    uint32_t len;                    // bytes of text, without the zero
    char text[kLogRecordBytes];      // the line, zero-terminated
};

// Bounded multi-producer, single-consumer queue (a sequence number per slot):
// a writer claims a position with one compare-and-swap on head_, fills the
// slot and publishes it through the slot's sequence; it never waits for
// another writer or for the logger.
Slot g_slots[kLogRingSlots];
std::atomic<uint64_t> g_head{0};         // next position a writer claims
std::atomic<uint64_t> g_tail{0};         // next position the logger writes out (logger only stores)
std::atomic<uint64_t> g_dropped{0};      // lines dropped while the ring was full, since the start
std::atomic<uint64_t> g_dropped_told{0}; // of those, already reported by the logger
std::atomic<bool> g_running{false};      // the logger thread runs and takes lines
std::atomic<bool> g_stop{false};         // asks the logger thread to end
pthread_t g_thread;                      // the logger thread while g_running
pthread_mutex_t g_start_lock = PTHREAD_MUTEX_INITIALIZER;  // start and stop (ordinary threads only)
thread_local bool t_rt = false;          // this thread logs through the ring

struct SlotInit {
    SlotInit()
    {
        for (uint64_t i = 0; i < static_cast<uint64_t>(kLogRingSlots); ++i)
            g_slots[i].seq.store(i, std::memory_order_relaxed);
    }
} g_slot_init;

void write_out(const Slot& s)
{
    switch (s.sink) {
    case LogSink::console_and_sys:
        log_write_console(s.text, s.len);
        log_write_sys(s.text);
        break;
    case LogSink::console:
        log_write_console(s.text, s.len);
        break;
    case LogSink::error_console:
        log_write_error(s.text, s.len);
        break;
    case LogSink::topic:
        log_write_topic(s.topic, s.text);
        break;
    case LogSink::banner:
        log_write_banner(s.stamp);
        break;
    }
}

// Writes out every published line in order; the number written.
int drain_once()
{
    int n = 0;
    uint64_t pos = g_tail.load(std::memory_order_relaxed);
    log_batch_begin();
    for (;;) {
        Slot& s = g_slots[pos & (kLogRingSlots - 1)];
        if (s.seq.load(std::memory_order_acquire) != pos + 1)
            break;  // empty, or the writer of this position is still filling it
        write_out(s);
        s.seq.store(pos + kLogRingSlots, std::memory_order_release);
        ++pos;
        ++n;
        g_tail.store(pos, std::memory_order_release);
    }
    log_batch_end();
    if (n > 0)
        fflush(stdout);
    const uint64_t dropped = g_dropped.load(std::memory_order_relaxed);
    const uint64_t told = g_dropped_told.load(std::memory_order_relaxed);
    if (dropped != told) {
        g_dropped_told.store(dropped, std::memory_order_relaxed);
        log_printf("[log] %" PRIu64 " lines of real-time threads dropped: the log ring was full\n", dropped - told);
    }
    return n;
}

void* logger_main(void*)
{
    prctl(PR_SET_NAME, "logger", 0, 0, 0);
    while (!g_stop.load(std::memory_order_acquire)) {
        if (drain_once() == 0)
            pause_us(kIdleSleepUs);
    }
    drain_once();
    return nullptr;
}

}  // namespace

void log_mark_rt_thread() { t_rt = true; }
bool log_on_rt_thread() { return t_rt; }

int log_drain_start(LogThreadStart start_thread)
{
    pthread_mutex_lock(&g_start_lock);
    int rc = 0;
    if (!g_running.load()) {
        g_stop.store(false);
        // Lines are taken only once the thread exists, so none waits for a logger that never came.
        g_thread = start_thread(&logger_main, nullptr);
        if (g_thread != 0)
            g_running.store(true, std::memory_order_release);
        else
            rc = -1;
    }
    pthread_mutex_unlock(&g_start_lock);
    return rc;
}

void log_drain_stop()
{
    pthread_mutex_lock(&g_start_lock);
    if (g_running.load()) {
        // New lines go the direct way from here on; lines already claimed are
        // published within a copy's time, and the thread's last pass takes them.
        g_running.store(false, std::memory_order_release);
        g_stop.store(true, std::memory_order_release);
        pthread_join(g_thread, nullptr);
        // A writer that claimed a slot just before the switch may publish it
        // after the last pass: take it here so nothing queued is lost.
        while (g_tail.load() != g_head.load()) {
            if (drain_once() == 0)
                pause_us(kSyncSleepUs);
        }
    }
    pthread_mutex_unlock(&g_start_lock);
}

bool log_drain_running() { return g_running.load(std::memory_order_acquire); }

void log_drain_sync()
{
    const uint64_t target = g_head.load(std::memory_order_acquire);
    while (g_running.load(std::memory_order_acquire) &&
           static_cast<int64_t>(g_tail.load(std::memory_order_acquire) - target) < 0)
        pause_us(kSyncSleepUs);
}

uint64_t log_ring_dropped_total() { return g_dropped.load(std::memory_order_relaxed); }

bool log_ring_offer(LogSink sink, int topic, const char* text, size_t len, int64_t stamp)
{
    if (!t_rt || !g_running.load(std::memory_order_acquire))
        return false;
    uint64_t pos = g_head.load(std::memory_order_relaxed);
    Slot* s = nullptr;
    for (;;) {
        s = &g_slots[pos & (kLogRingSlots - 1)];
        const uint64_t seq = s->seq.load(std::memory_order_acquire);
        const int64_t diff = static_cast<int64_t>(seq - pos);
        if (diff == 0) {
            if (g_head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
                break;
        } else if (diff < 0) {
            // The slot still holds the line of the previous turn: the ring is full.
            g_dropped.fetch_add(1, std::memory_order_relaxed);
            return true;
        } else {
            pos = g_head.load(std::memory_order_relaxed);
        }
    }
    if (len > static_cast<size_t>(kLogRecordBytes - 1))
        len = kLogRecordBytes - 1;
    s->sink = sink;
    s->topic = topic;
    s->stamp = stamp;
    s->len = static_cast<uint32_t>(len);
    if (len > 0)
        std::memcpy(s->text, text, len);
    s->text[len] = '\0';
    s->seq.store(pos + 1, std::memory_order_release);
    return true;
}
