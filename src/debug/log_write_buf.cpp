#include "debug/log_write_buf.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "debug/log_write_log.h"

namespace {
std::atomic<int> g_counter{0};             // calls of log_printf modulo 100

constexpr int kLineBytes = 300;   // line buffer; at most 297 characters remain
constexpr int kConsoleBytes = 256;

void write_banner()
{
    char when[100];
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &lt);
    char banner[300];
    snprintf(banner, sizeof(banner), "********** [%s] **********\n", when);
    printf("%s", banner);
    Rlog::write_buf_print(banner, 0);
}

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
    printf("%s", line);
    Rlog::write_buf_print(line, 0);
}

void console_printf(const char* fmt, ...)
{
    char line[kConsoleBytes];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, 254, fmt, ap);
    va_end(ap);
    printf("%s", line);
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

void print_doubles(const char* label, const double* values, int count)
{
    printf("%s", label);
    for (int i = 0; i < count; ++i)
        printf("%0.3f ", values[i]);
    printf("\n");
}

void print_chars(const char* label, const uint8_t* values, int count)
{
    printf("%s", label);
    for (int i = 0; i < count; ++i)
        printf("%d ", values[i]);
    printf("\n");
}

void print_u16s(const char* label, const uint16_t* values, int count)
{
    printf("%s", label);
    for (int i = 0; i < count; ++i)
        printf("%d ", values[i]);
    printf("\n");
}

void print_ints(const char* label, const int32_t* values, int count)
{
    printf("%s", label);
    for (int i = 0; i < count; ++i)
        printf("%d ", values[i]);
    printf("\n");
}

void print_uints(const char* label, const uint32_t* values, int count)
{
    printf("%s", label);
    for (int i = 0; i < count; ++i)
        printf("%d ", static_cast<int32_t>(values[i]));
    printf("\n");
}

void print_hex(const char* label, const uint8_t* values, int count)
{
    printf("%s ", label);
    for (int i = 0; i < count; ++i)
        printf("%02x ", values[i]);
    printf("\n");
}

void print_matrix4(const char* label, const double m[16])
{
    printf("%s:\n", label);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c)
            printf("%f ", m[4 * r + c]);
        printf("\n");
    }
}

void print_matrix(const double* m, int rows, int cols)
{
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c)
            printf("%f ", m[r * cols + c]);
        printf("\n");
    }
    printf("\n");
}
