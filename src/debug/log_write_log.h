#pragma once
// Rolling log files under "./log/" and the topic writers of class Rlog.
// setup_loggers() must run once before the first record; until it has, every
// writer drops its record (nothing is written to a logger without appender).
//
// This file knows no record type of the libraries above it: the writers of
// command frames (interface/rybus_log.h) and of task, plan and step records
// (task/motion_log.h) sit next to their types and compose their lines with
// LogLine and the topic functions below.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

int setup_loggers();
bool loggers_ready();

// Writes count bytes as "%02x " each; `buf` must hold 3 * count + 1 characters.
void format_hex(const uint8_t* bytes, char* buf, int count);

// The topic files, one logger each (in the order of the loggers in log_write_log.cpp).
enum class LogTopic : int { sys, rybin, rybus, task, step, plan, rs485, ik, fk, velo, tau };

// A record composed into a fixed buffer; every append is a bounded snprintf
// that tracks the room left, so no value can overrun it (a long record is cut).
template <size_t N>
struct LogLine {
    char buf[N];
    size_t used = 0;
    LogLine() { buf[0] = '\0'; }
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (used + 1 >= N)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + used, N - used, fmt, ap);
        va_end(ap);
        if (n < 0)
            return;
        used += static_cast<size_t>(n);
        if (used >= N)
            used = N - 1;
    }
};
using LogRecord = LogLine<512>;

// One record on a topic; dropped until setup_loggers() has run.
void log_topic_write(LogTopic topic, const char* text);
// Appends n values as "%11.6f " each (cut to 128 bytes).
void log_add_array(LogRecord& line, const double* v, int n);
// head followed by length bytes in hex, composed on the stack.
void log_topic_hex(LogTopic topic, const char* head, const unsigned char* bytes, int length);
// A 4x4 matrix as four records: the first row after `first`, the others after `rest`.
void log_topic_frame_rows(LogTopic topic, const char* first, const char* rest, const double* m);

class Rlog {
public:
    static void write_buf_rybin(char port, char direction, int length, const unsigned char* bytes);
    static void write_gcode_rybus(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void write_buf_motor(char received, int length, const unsigned char* bytes);
    static void write_buf_print(const char* text, int length);
    static void write_buf_ik(int result, const double frame[16], const double prev_joints[7],
                             const double joints[7]);
    static void write_buf_fk(const double joints[7], const double frame[16]);
    static void write_buf_velo(double pose_speed, const double joint_speeds[7]);
    // Publishes one snapshot to the torque-data streams while a client is
    // connected (through the TauSink seam, debug/tau_sink.h).
    static void write_buf_tau(const double q[7], const double dq[7], const double ddq[7],
                              const double tau_sensed[7], const double tau_model[7],
                              const double tau_friction[7], const double tau_hold[7], const double ft[6],
                              int32_t state);
};
