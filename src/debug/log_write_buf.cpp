#include "debug/log_write_buf.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "debug/log_ring.h"
#include "debug/log_write_log.h"

namespace {
std::atomic<int> g_counter{0};             // calls of log_printf modulo 100

constexpr int kLineBytes = 300;   // line buffer; at most 297 characters remain
constexpr int kConsoleBytes = 256;

// The banner of the wall-clock second `stamp`, to standard output and the system log.
void banner_out(time_t stamp)
{
    char when[100];
    struct tm lt;
    localtime_r(&stamp, &lt);
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &lt);
    char banner[300];
    snprintf(banner, sizeof(banner), "********** [%s] **********\n", when);
    printf("%s", banner);
    Rlog::write_buf_print(banner, 0);
}

// A real-time thread queues the stamp only: the time is formatted (time zone
// lookup, stdio) by the logger thread.
void write_banner()
{
    const time_t now = time(nullptr);
    if (!log_ring_offer(LogSink::banner, 0, "", 0, static_cast<int64_t>(now)))
        banner_out(now);
}

// One piece of standard output, through the ring from a real-time thread.
void console_out(const char* text, size_t len)
{
    if (!log_ring_offer(LogSink::console, 0, text, len))
        log_write_console(text, len);
}

// Composes standard output of unbounded length in 1 KiB pieces: the pieces
// together are the bytes the former printf calls wrote.
struct ConsoleText {
    LogLine<1024> line;
    ~ConsoleText() { flush(); }
    void flush()
    {
        if (line.used > 0)
            console_out(line.buf, line.used);
        line.used = 0;
        line.buf[0] = '\0';
    }
    template <class... A>
    void add(const char* fmt, A... args)
    {
        // One value prints at most ~330 characters ("%f" of the largest double).
        if (line.used > 600)
            flush();
        // A piece without arguments is plain text, never a format.
        if constexpr (sizeof...(A) == 0)
            line.add("%s", fmt);
        else
            line.add(fmt, args...);
    }
};

// Bounded appends of one array line into a 256-byte buffer.
struct ArrayLine {
    char buf[256];
    size_t used = 0;
    explicit ArrayLine(const char* label) { add(label); }
    void add(const char* piece)
    {
        int n = snprintf(buf + used, sizeof(buf) - used, "%s", piece);
        if (n < 0) return;
        used += static_cast<size_t>(n);
        if (used >= sizeof(buf)) used = sizeof(buf) - 1;
    }
    void finish(bool to_console)
    {
        add("\n");
        if (to_console)
            console_printf("%s", buf);
        else
            log_printf("%s", buf);
    }
};
}  // namespace

int log_estop_value()
{
    return seam<EstopSource>().estop_state();
}

void log_printf(const char* fmt, ...)
{
    char line[kLineBytes];
    int prefix = snprintf(line, sizeof(line), "[EMG:%d] ", log_estop_value());
    if (prefix < 0) prefix = 0;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line + prefix, static_cast<size_t>(298 - prefix), fmt, ap);
    va_end(ap);

    int taken = g_counter.load(std::memory_order_relaxed);
    while (!g_counter.compare_exchange_weak(taken, (taken + 1) % 100, std::memory_order_relaxed)) {
    }
    if (taken == 0)
        write_banner();
    if (!log_ring_offer(LogSink::console_and_sys, 0, line, strlen(line))) {
        printf("%s", line);
        Rlog::write_buf_print(line, 0);
    }
}

void log_write_console(const char* text, size_t len) { fwrite(text, 1, len, stdout); }
void log_write_error(const char* text, size_t len) { fwrite(text, 1, len, stderr); }
void log_write_sys(const char* text) { Rlog::write_buf_print(text, 0); }
void log_write_banner(int64_t stamp) { banner_out(static_cast<time_t>(stamp)); }

void console_printf(const char* fmt, ...)
{
    char line[kConsoleBytes];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, 254, fmt, ap);
    va_end(ap);
    console_out(line, strlen(line));
}

namespace {
// Formats into one slot's worth of stack; a longer text of a thread that
// writes directly is formatted again straight onto the stream, so that no
// byte of it is lost.
void stream_vprintf(LogSink sink, FILE* stream, const char* fmt, va_list ap)
{
    char text[kLogRecordBytes];
    va_list again;
    va_copy(again, ap);
    const int n = vsnprintf(text, sizeof text, fmt, ap);
    if (n >= 0) {
        const size_t len = std::min(static_cast<size_t>(n), sizeof text - 1);
        if (!log_ring_offer(sink, 0, text, len)) {
            if (static_cast<size_t>(n) < sizeof text)
                fwrite(text, 1, len, stream);
            else
                vfprintf(stream, fmt, again);
        }
    }
    va_end(again);
}
}  // namespace

void stdout_printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    stream_vprintf(LogSink::console, stdout, fmt, ap);
    va_end(ap);
}

void stderr_printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    stream_vprintf(LogSink::error_console, stderr, fmt, ap);
    va_end(ap);
}

void log_double_array(const char* label, const double* values, int count, bool to_console)
{
    ArrayLine l(label);
    for (int i = 0; i < count; ++i) {
        char piece[30];
        snprintf(piece, sizeof(piece), "%0.6f ", values[i]);
        l.add(piece);
    }
    l.finish(to_console);
}

void log_int_array(const char* label, const uint32_t* values, int count, bool to_console)
{
    ArrayLine l(label);
    for (int i = 0; i < count; ++i) {
        char piece[30];
        snprintf(piece, sizeof(piece), "%d ", static_cast<int32_t>(values[i]));
        l.add(piece);
    }
    l.finish(to_console);
}

void log_byte_array(const char* label, const uint8_t* values, int count, bool to_console)
{
    ArrayLine l(label);
    for (int i = 0; i < count; ++i) {
        char piece[30];
        snprintf(piece, sizeof(piece), "%d ", values[i]);
        l.add(piece);
    }
    l.finish(to_console);
}

namespace {

// One console line: the label, then each value (integers as the 32-bit
// signed number they hold, as the register dumps always showed them).
template <class T>
void print_values(const char* label, const T* values, int count)
{
    ConsoleText out;
    out.add("%s", label);
    for (int i = 0; i < count; ++i) {
        if constexpr (std::is_floating_point_v<T>)
            out.add("%0.3f ", static_cast<double>(values[i]));
        else
            out.add("%d ", static_cast<int32_t>(values[i]));
    }
    out.add("\n");
}

}  // namespace

void print_doubles(const char* label, const double* values, int count) { print_values(label, values, count); }
void print_chars(const char* label, const uint8_t* values, int count) { print_values(label, values, count); }
void print_u16s(const char* label, const uint16_t* values, int count) { print_values(label, values, count); }
void print_ints(const char* label, const int32_t* values, int count) { print_values(label, values, count); }
void print_uints(const char* label, const uint32_t* values, int count) { print_values(label, values, count); }

void print_hex(const char* label, const uint8_t* values, int count)
{
    ConsoleText out;
    out.add("%s ", label);
    for (int i = 0; i < count; ++i)
        out.add("%02x ", values[i]);
    out.add("\n");
}

void print_matrix4(const char* label, const double m[16])
{
    ConsoleText out;
    out.add("%s:\n", label);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c)
            out.add("%f ", m[4 * r + c]);
        out.add("\n");
    }
}

void print_matrix(const double* m, int rows, int cols)
{
    ConsoleText out;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c)
            out.add("%f ", m[r * cols + c]);
        out.add("\n");
    }
    out.add("\n");
}
