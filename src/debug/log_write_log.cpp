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

#include "interface/tcp_client.h"
#include "model/pose_geometry.h"
#include "plan_velocity/plan_t.h"
#include "rybus/rybus_t.h"
#include "step/step_t.h"
#include "task/task_t.h"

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

constexpr int kSys = 0, kRybin = 1, kRybus = 2, kTask = 3, kStep = 4, kPlan = 5, kRs485 = 6, kIk = 7,
              kFk = 8, kVelo = 9, kTau = 10, kLoggerCount = 11;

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

log4cplus::Logger g_loggers[kLoggerCount];
std::atomic<bool> g_ready{false};

// A record composed into a fixed buffer; every append is a bounded snprintf
// that tracks the room left, so no value can overrun it (a long record is cut).
template <size_t N>
struct Line {
    char buf[N];
    size_t used = 0;
    Line() { buf[0] = '\0'; }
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

void emit(int which, const char* text)
{
    if (!g_ready.load(std::memory_order_acquire))
        return;
    log4cplus::Logger& lg = g_loggers[which];
    if (lg.isEnabledFor(log4cplus::INFO_LOG_LEVEL))
        LOG4CPLUS_INFO_STR(lg, text);
}

// The frame's data bytes, with len clamped to the frame's room (0..320).
int frame_data_count(int32_t len)
{
    int n = len - 1;
    if (n < 0) n = 0;
    if (n > kTxbusDataMax) n = kTxbusDataMax;
    return n;
}

void emit_hex(int which, const char* head, const unsigned char* bytes, int length)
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
    emit(which, text);
}

void emit_frame_rows(int which, const char* first, const char* rest, const double* m)
{
    for (int r = 0; r < 4; ++r) {
        Line<512> line;
        line.add("%s", r == 0 ? first : rest);
        add_array(line, m + 4 * r, 4);
        emit(which, line.buf);
    }
}

}  // namespace

int setup_loggers()
{
    for (int i = 0; i < kLoggerCount; ++i) {
        const LoggerSpec& s = kLoggers[i];
        log4cplus::SharedAppenderPtr app(
            new log4cplus::RollingFileAppender(s.file, s.max_size, 30, true, true));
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
    buf[0] = '\0';
    for (int i = 0; i < count; ++i)
        snprintf(buf + 3 * i, 4, "%02x ", bytes[i]);
}

void Rlog::write_buf_rybin(char port, char direction, int length, const unsigned char* bytes)
{
    char head[64];
    snprintf(head, sizeof(head), "port:%d rw:%d data:", port, direction);
    emit_hex(kRybin, head, bytes, length);
}

void Rlog::write_buf_rybus(int, const rybus_t* r)
{
    if (r == nullptr)
        return;
    char head[160];
    // The terminal's frames come without a connection: show -1 for the socket.
    int sock = r->client != nullptr ? r->client->sockfd : -1;
    snprintf(head, sizeof(head), "sockfd:%d port:%ddata:%d %d %d %d ", sock, r->port,
             static_cast<int32_t>(r->frame.bus_flag), static_cast<int32_t>(r->frame.prot_flag), r->frame.len,
             r->frame.function);
    emit_hex(kRybus, head, r->frame.data, frame_data_count(r->frame.len));
}

void Rlog::write_gcode_rybus(const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, 254, fmt, ap);
    va_end(ap);
    emit(kRybus, buf);
}

void Rlog::write_buf_task(int remain, const task_t* t)
{
    if (t == nullptr)
        return;
    Line<512> l1, l2, l3, l4, l5, l6;
    l1.add("remain:%d cm:%d flag:%u", remain, t->cm, t->flag);
    l2.add("velo: %g acc: %g time: %g r:%g", t->velo, t->acc, t->time, t->radius);
    l3.add("tmp: %d %d %g", t->tmp_a, t->tmp_b, static_cast<double>(t->tmp_c));
    double p[6];
    frame_to_pose(t->pos1, p);
    l4.add("pos1:%g %g %g %g %g %g", p[0], p[1], p[2], p[3], p[4], p[5]);
    frame_to_pose(t->pos2, p);
    l5.add("pos2:%g %g %g %g %g %g", p[0], p[1], p[2], p[3], p[4], p[5]);
    l6.add("angle:");
    add_array(l6, t->angle, 7);
    emit(kTask, l1.buf);
    emit(kTask, l2.buf);
    emit(kTask, l3.buf);
    emit(kTask, l4.buf);
    emit(kTask, l5.buf);
    emit(kTask, l6.buf);
}

void Rlog::write_buf_plan(int remain, const plan_t* p, const curve_conditiont_t* ct,
                          const curve_conditiont_t* cr)
{
    if (p == nullptr || ct == nullptr || cr == nullptr)
        return;
    auto rec = [](auto&& fill) {
        Line<512> l;
        fill(l);
        emit(kPlan, l.buf);
    };
    emit(kPlan, "\n");
    rec([&](Line<512>& l) { l.add("remain:%d flag:%u", remain, p->flag); });
    rec([&](Line<512>& l) { l.add("sum   :%d time:%g", p->sum, p->time); });
    rec([&](Line<512>& l) {
        l.add("mvtype:%d start_len/flag:%g %d", p->mvtype, p->start_len, p->start_flag ? 1 : 0);
    });
    rec([&](Line<512>& l) { l.add("len   :%g rot:%g", p->len, p->rot); });
    rec([&](Line<512>& l) { l.add("angle_s:"); add_array(l, p->angle_s, 7); });
    rec([&](Line<512>& l) { l.add("angle_e:"); add_array(l, p->angle_e, 7); });
    emit_frame_rows(kPlan, "mat_s:", "     ", p->mat_s);
    emit_frame_rows(kPlan, "mat_e:", "     ", p->mat_e);
    rec([&](Line<512>& l) { l.add("vect :"); add_array(l, p->vect, 7); });
    const curve_conditiont_t* conds[2] = {ct, cr};
    const char* heads[2] = {"cdt_t: len:", "cdt_r: len:"};
    for (int k = 0; k < 2; ++k) {
        const curve_conditiont_t* c = conds[k];
        rec([&](Line<512>& l) { l.add("%s%g jerk:%g", heads[k], c->len, c->jerk); });
        rec([&](Line<512>& l) { l.add("acc  :"); add_array(l, c->acc, 3); });
        rec([&](Line<512>& l) { l.add("velo :"); add_array(l, c->velo, 3); });
    }
    rec([&](Line<512>& l) { l.add("rest : type:%d", p->rest.type); });
    rec([&](Line<512>& l) { l.add("s    :"); add_array(l, p->rest.s, 7); });
    rec([&](Line<512>& l) { l.add("time :"); add_array(l, p->rest.time, 7); });
    rec([&](Line<512>& l) { l.add("velo :"); add_array(l, p->rest.velo, 7); });
    rec([&](Line<512>& l) { l.add("acc  :"); add_array(l, p->rest.acc, 7); });
    rec([&](Line<512>& l) { l.add("jerk :"); add_array(l, p->rest.jerk, 7); });
    rec([&](Line<512>& l) { l.add("arc:  r = %g alpha = %g", p->arc.r, p->arc.alpha); });
    rec([&](Line<512>& l) { l.add("cent :"); add_array(l, p->arc.cent, 3); });
    rec([&](Line<512>& l) { l.add("u1   :"); add_array(l, p->arc.u1, 3); });
    rec([&](Line<512>& l) { l.add("u2   :"); add_array(l, p->arc.u2, 3); });
}

void Rlog::write_buf_motor(char received, int length, const unsigned char* bytes)
{
    emit_hex(kRs485, received ? " R: " : " S: ", bytes, length);
}

void Rlog::write_buf_print(const char* text, int)
{
    if (text != nullptr)
        emit(kSys, text);
}

void Rlog::write_buf_step(int remain, double length, const step_t* s)
{
    if (s == nullptr)
        return;
    Line<512> l1, l2;
    l1.add("remain:%d len:%g flag:%u", remain, length, s->flag);
    l2.add("angle:");
    add_array(l2, s->angle, 7);
    emit(kStep, l1.buf);
    emit(kStep, l2.buf);
}

void Rlog::write_buf_ik(int result, const double frame[16], const double prev[7], const double joints[7])
{
    emit_frame_rows(kIk, "  mat:", "      ", frame);
    Line<512> l1, l2, l3;
    l1.add("  angle_pre:");
    add_array(l1, prev, 7);
    l2.add("  angle    :");
    add_array(l2, joints, 7);
    l3.add(" >%d", result);
    emit(kIk, l1.buf);
    emit(kIk, l2.buf);
    emit(kIk, l3.buf);
}

void Rlog::write_buf_fk(const double joints[7], const double frame[16])
{
    emit_frame_rows(kFk, "mat: ", "     ", frame);
    Line<512> l;
    l.add("  angle:");
    add_array(l, joints, 7);
    emit(kFk, l.buf);
}

void Rlog::write_buf_velo(double pose_speed, const double joint_speeds[7])
{
    Line<512> l1, l2;
    l1.add("  velo_pose: %g", pose_speed);
    l2.add("velo_joint:");
    add_array(l2, joint_speeds, 7);
    emit(kVelo, l1.buf);
    emit(kVelo, l2.buf);
}
