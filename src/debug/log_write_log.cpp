#include "debug/log_write_log.h"

#include <log4cplus/fileappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "debug/log_ring.h"
#include "debug/tau_sink.h"
#include "seam/seam.h"

namespace {

// One initialiser for the life of the process (static initialisation).
log4cplus::Initializer g_log4cplus_init;

struct LoggerSpec {
    const char* logger;
    const char* appender;
    const char* file;
    long max_size;
    const char* pattern;
};

// One logger per LogTopic, in the enumeration's order.
constexpr int kLoggerCount = static_cast<int>(LogTopic::tau) + 1;

const LoggerSpec kLoggers[kLoggerCount] = {
    {"sys_logger", "sys_dailyfile", "./log/system/sys_log.txt", 10485760,
     "[%D{%y/%m/%d %H:%M:%S,%Q}] [%l] [%c %p] -> %m"},
    {"rybin_logger", "rybin_file", "./log/rybin/rybin_log.txt", 5242880, "[%D{%y/%m/%d %H:%M:%S}] -> %m %n"},
    {"rybus_logger", "rybus_file", "./log/rybus/rybus_log.txt", 5242880, "[%D{%H:%M:%S,%Q}] -> %m %n"},
    {"task_logger", "task_file", "./log/task/task_log.txt", 5242880, "[%D{%H:%M:%S}] -> %m %n"},
    {"step_logger", "step_file", "./log/step/step_log.txt", 5242880, "[%D{%H:%M:%S}] -> %m %n"},
    {"plan_logger", "plan_file", "./log/plan/plan_log.txt", 5242880, "[%D{%H:%M:%S,%Q}] -> %m %n"},
    {"rs485_logger", "rs485_file", "./log/rs485/rs485_log.txt", 5242880, "[%D{%H:%M:%S,%Q}] %m %n"},
    {"ik_logger", "ik_file", "./log/ik/ik_log.txt", 5242880, "[%D{%H:%M:%S,%Q}] %m %n"},
    {"fk_logger", "fk_file", "./log/fk/fk_log.txt", 5242880, "[%D{%H:%M:%S,%Q}] %m %n"},
    {"velo_logger", "velo_file", "./log/velo/velo_log.txt", 5242880, "[%D{%H:%M:%S,%Q}] %m %n"},
    {"tau_logger", "tau_file", "./log/tau/tau_log.txt", 5242880, "[%D{%H:%M:%S,%Q}] %m %n"},
};

// A rolling file whose lines go through the stream's buffer and reach the
// file when it is flushed: after each line, except for the logger thread,
// which flushes once after each batch it takes from the log ring (a write
// per line cost the logger more than the server thread spent on a Modbus
// request, every frame of which is logged).
class RollingFile final : public log4cplus::RollingFileAppender {
public:
    RollingFile(const char* file, long max_size) : RollingFileAppender(file, max_size, 30, false, true) {}
    void flush_out()
    {
        log4cplus::thread::MutexGuard guard(access_mutex);
        if (out.is_open())
            out.flush();
    }
};

log4cplus::Logger g_loggers[kLoggerCount];
RollingFile* g_files[kLoggerCount] = {};  // each logger's file (owned by its logger)
std::atomic<bool> g_ready{false};
thread_local bool t_batch = false;            // this thread flushes at the end of its batch
thread_local bool t_written[kLoggerCount] = {};  // files the batch wrote to

template <size_t N>
using Line = LogLine<N>;

// Arrays of "%11.6f " values: each in a 64-byte piece, joined in a 128-byte buffer.
void add_array(Line<512>& line, const double* v, int n)
{
    Line<128> arr;
    for (int i = 0; i < n; ++i) {
        char piece[64];
        snprintf(piece, sizeof(piece), "%11.6f ", v[i]);
        arr.add("%s", piece);
    }
    line.add("%s", arr.buf);
}

// The path of this source file from the project's folder on ("src/..."): the
// location field of the system log names it without the build machine's
// absolute path.
constexpr const char* project_relative(const char* path)
{
    const char* rel = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (p[0] == '/' && p[1] == 's' && p[2] == 'r' && p[3] == 'c' && p[4] == '/')
            rel = p + 1;
    return rel;
}
constexpr const char* kThisFile = project_relative(__FILE__);

void emit_direct(int topic, const char* text)
{
    if (!g_ready.load(std::memory_order_acquire) || topic < 0 || topic >= kLoggerCount)
        return;
    log4cplus::Logger& lg = g_loggers[topic];
    if (!lg.isEnabledFor(log4cplus::INFO_LOG_LEVEL))
        return;
    lg.forcedLog(log4cplus::INFO_LOG_LEVEL, text, kThisFile, __LINE__);
    if (t_batch)
        t_written[topic] = true;
    else if (g_files[topic] != nullptr)
        g_files[topic]->flush_out();
}

// A real-time thread hands the record to the logger thread (the appenders
// allocate and write the file).
void emit(LogTopic topic, const char* text)
{
    if (!g_ready.load(std::memory_order_acquire))
        return;
    if (!log_ring_offer(LogSink::topic, static_cast<int>(topic), text, std::strlen(text)))
        emit_direct(static_cast<int>(topic), text);
}

void emit_hex(LogTopic topic, const char* head, const unsigned char* bytes, int length)
{
    // Composed on the stack: the bus receiver calls this after a failed transaction.
    char text[2048];
    int used = snprintf(text, sizeof(text), "%s", head);
    if (used < 0) used = 0;
    if (used > static_cast<int>(sizeof(text)) - 1) used = static_cast<int>(sizeof(text)) - 1;
    int room = (static_cast<int>(sizeof(text)) - 1 - used) / 3;
    if (length < 0) length = 0;
    if (length > room) length = room;
    format_hex(bytes, text + used, length);
    emit(topic, text);
}

void emit_frame_rows(LogTopic topic, const char* first, const char* rest, const double* m)
{
    for (int r = 0; r < 4; ++r) {
        Line<512> line;
        line.add("%s", r == 0 ? first : rest);
        add_array(line, m + 4 * r, 4);
        emit(topic, line.buf);
    }
}

}  // namespace

void log_topic_write(LogTopic topic, const char* text) { emit(topic, text); }

void log_write_topic(int topic, const char* text) { emit_direct(topic, text); }

void log_batch_begin() { t_batch = true; }

void log_batch_end()
{
    t_batch = false;
    for (int i = 0; i < kLoggerCount; ++i) {
        if (!t_written[i])
            continue;
        t_written[i] = false;
        if (g_files[i] != nullptr)
            g_files[i]->flush_out();
    }
}

void log_add_array(LogRecord& line, const double* v, int n) { add_array(line, v, n); }

void log_topic_hex(LogTopic topic, const char* head, const unsigned char* bytes, int length)
{
    emit_hex(topic, head, bytes, length);
}

void log_topic_frame_rows(LogTopic topic, const char* first, const char* rest, const double* m)
{
    emit_frame_rows(topic, first, rest, m);
}

int setup_loggers()
{
    for (int i = 0; i < kLoggerCount; ++i) {
        const LoggerSpec& s = kLoggers[i];
        auto* file = new RollingFile(s.file, s.max_size);
        log4cplus::SharedAppenderPtr app(file);
        g_files[i] = file;
        app->setName(s.appender);
        app->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::PatternLayout(s.pattern)));
        g_loggers[i] = log4cplus::Logger::getInstance(s.logger);
        g_loggers[i].removeAllAppenders();
        g_loggers[i].addAppender(app);
        g_loggers[i].setAdditivity(false);
    }
    for (int i = 0; i < kLoggerCount; ++i)
        g_loggers[i].setLogLevel(log4cplus::INFO_LOG_LEVEL);
    g_ready.store(true, std::memory_order_release);
    return 0;
}

bool loggers_ready() { return g_ready.load(std::memory_order_acquire); }

void format_hex(const uint8_t* bytes, char* buf, int count)
{
    // "%02x " per byte, without a formatted print per byte: every received
    // frame passes here in its server thread.
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < count; ++i) {
        buf[3 * i] = kDigits[bytes[i] >> 4];
        buf[3 * i + 1] = kDigits[bytes[i] & 0x0F];
        buf[3 * i + 2] = ' ';
    }
    buf[count > 0 ? 3 * count : 0] = '\0';
}

void Rlog::write_buf_rybin(char port, char direction, int length, const unsigned char* bytes)
{
    char head[64];
    snprintf(head, sizeof(head), "port:%d rw:%d data:", port, direction);
    emit_hex(LogTopic::rybin, head, bytes, length);
}

void Rlog::write_gcode_rybus(const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, 254, fmt, ap);
    va_end(ap);
    emit(LogTopic::rybus, buf);
}

void Rlog::write_buf_motor(char received, int length, const unsigned char* bytes)
{
    emit_hex(LogTopic::rs485, received ? " R: " : " S: ", bytes, length);
}

void Rlog::write_buf_print(const char* text, int)
{
    if (text != nullptr)
        emit(LogTopic::sys, text);
}

void Rlog::write_buf_ik(int result, const double frame[16], const double prev[7], const double joints[7])
{
    emit_frame_rows(LogTopic::ik, "  mat:", "      ", frame);
    Line<512> l1, l2, l3;
    l1.add("  angle_pre:");
    add_array(l1, prev, 7);
    l2.add("  angle    :");
    add_array(l2, joints, 7);
    l3.add(" >%d", result);
    emit(LogTopic::ik, l1.buf);
    emit(LogTopic::ik, l2.buf);
    emit(LogTopic::ik, l3.buf);
}

void Rlog::write_buf_fk(const double joints[7], const double frame[16])
{
    emit_frame_rows(LogTopic::fk, "mat: ", "     ", frame);
    Line<512> l;
    l.add("  angle:");
    add_array(l, joints, 7);
    emit(LogTopic::fk, l.buf);
}

void Rlog::write_buf_velo(double pose_speed, const double joint_speeds[7])
{
    Line<512> l1, l2;
    l1.add("  velo_pose: %g", pose_speed);
    l2.add("velo_joint:");
    add_array(l2, joint_speeds, 7);
    emit(LogTopic::velo, l1.buf);
    emit(LogTopic::velo, l2.buf);
}

void Rlog::write_buf_tau(const double q[7], const double dq[7], const double ddq[7], const double tau_sensed[7],
                         const double tau_model[7], const double tau_friction[7], const double tau_hold[7],
                         const double ft[6], int32_t state)
{
    TauSink& sink = seam<TauSink>();
    // Without a client the motor loop pays the test and nothing more.
    if (!sink.wants_snapshot())
        return;
    TauSnapshot s;
    std::memcpy(s.q, q, sizeof(s.q));
    std::memcpy(s.dq, dq, sizeof(s.dq));
    std::memcpy(s.ddq, ddq, sizeof(s.ddq));
    std::memcpy(s.tau_sensed, tau_sensed, sizeof(s.tau_sensed));
    std::memcpy(s.tau_model, tau_model, sizeof(s.tau_model));
    std::memcpy(s.tau_friction, tau_friction, sizeof(s.tau_friction));
    std::memcpy(s.tau_hold, tau_hold, sizeof(s.tau_hold));
    std::memcpy(s.ft, ft, sizeof(s.ft));
    s.state = state;
    sink.publish(s);
}
