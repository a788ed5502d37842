#pragma once
// The log path of the real-time threads. A real-time thread (motor loop, bus
// receivers, step and task processes, report thread) must not print or write
// a file: both may allocate, take stdio and appender locks held by ordinary
// threads, and block in the kernel. Once such a thread has marked itself and
// the logger thread runs, every line it logs is copied into one slot of a
// fixed ring allocated with the program; the logger thread, at normal
// priority, writes the slots to standard output and the log files in the
// order they were taken. A line's bytes are those the direct path would have
// written, and one thread's lines keep their order. When the ring is full the
// line is counted as dropped, never waited for; the logger logs the count.
//
// Threads that have not marked themselves, and every thread while no logger
// runs (tools, most tests), write directly as before.
#include <pthread.h>

#include <cstddef>
#include <cstdint>

constexpr int kLogRingSlots = 512;         // lines the ring holds; a power of two
constexpr int kLogRecordBytes = 2048;      // longest line a slot holds, with its terminating zero

// Where a queued line goes.
enum class LogSink : uint8_t {
    console_and_sys = 0,  // standard output and the system log (log_printf)
    console = 1,          // standard output only (console_printf, print_*)
    topic = 2,            // one topic log file (Rlog writers)
    banner = 3,           // the time banner of log_printf, formatted by the logger from the stamp
    error_console = 4,    // standard error only (stderr_printf)
};

// The calling thread is a real-time thread from now on (it logs through the ring).
void log_mark_rt_thread();
bool log_on_rt_thread();

// Makes a joinable thread running start(arg); its id, or 0 when none could
// start. The logger sits below the thread helpers, which log through it: its
// starter hands it the helpers' create_joinable_thread (runtime/rt_helpers.h).
using LogThreadStart = pthread_t (*)(void* (*start)(void*), void* arg);

// Starts the logger thread (idempotent) through `start_thread`; 0, or -1 when
// no thread could start.
int log_drain_start(LogThreadStart start_thread);
// Writes out everything queued, then stops and joins the logger thread.
void log_drain_stop();
bool log_drain_running();
// Returns once every line queued before the call has been written (tests, shutdown).
void log_drain_sync();

// Lines counted as dropped since the start of the process.
uint64_t log_ring_dropped_total();

// Queues one line when the caller is a marked thread and the logger runs:
// true when the line is taken care of (queued, or dropped and counted); false
// when the caller must write it itself. len excludes the terminating zero; a
// longer line than a slot holds is cut. stamp: seconds of the wall clock
// (banner only).
bool log_ring_offer(LogSink sink, int topic, const char* text, size_t len, int64_t stamp = 0);

// The direct writers the logger thread (and unmarked threads) use; defined
// next to their front ends in log_write_buf.cpp and log_write_log.cpp.
void log_write_console(const char* text, size_t len);
void log_write_error(const char* text, size_t len);
void log_write_sys(const char* text);
void log_write_banner(int64_t stamp);
void log_write_topic(int topic, const char* text);
// Around a batch of lines written by one thread: the log files are flushed
// once at its end instead of after every line.
void log_batch_begin();
void log_batch_end();
