#pragma once
// Logging front end: log_printf prefixes the control box's emergency-stop state,
// keeps at most 297 characters, prints to standard output and writes the same
// text to the system log; a time banner precedes calls 1, 101, 201, ...
#include <cstdint>

#include "seam/seam.h"

void log_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void console_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The plain console messages of the system (no prefix, no system log, no
// effect on the message counter): exactly the bytes printf, or fprintf to
// standard error, would write. Every source file writes to standard output
// and standard error through these (or the functions above), so that a
// real-time thread's message goes through the log ring like its log lines;
// there a message is cut at the ring's slot size (kLogRecordBytes - 1).
void stdout_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void stderr_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Source of the emergency-stop value of the prefix, a seam owned by the
// control-box IO process and bound by the composition root when that process
// exists; without one the prefix shows -99.
struct EstopSource {
    virtual ~EstopSource() = default;
    virtual int estop_state() { return -99; }
};
int log_estop_value();

void log_double_array(const char* label, const double* values, int count, bool to_console);
void log_int_array(const char* label, const uint32_t* values, int count, bool to_console);
void log_byte_array(const char* label, const uint8_t* values, int count, bool to_console);

void print_doubles(const char* label, const double* values, int count);
void print_chars(const char* label, const uint8_t* values, int count);
void print_u16s(const char* label, const uint16_t* values, int count);
void print_ints(const char* label, const int32_t* values, int count);
void print_uints(const char* label, const uint32_t* values, int count);
void print_hex(const char* label, const uint8_t* values, int count);
void print_matrix4(const char* label, const double m[16]);
void print_matrix(const double* m, int rows, int cols);
