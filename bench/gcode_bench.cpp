// Lines per second through the G-code parser and word executors, without
// motion: the task queue is emptied after every line (outside the timed
// part), so nothing plans or moves. The program cycles through the lines of
// a typical job: modal words, straight moves, an arc, outputs and a dwell.
// Two runs: the command log off (records dropped), and on, writing the
// rybus topic log under a scratch working directory as the controller does.
// Counters: items_per_second (lines/s), p50_us and p99_us per line.
//
// BM_GcodeParse times the parser alone over the same lines (the figure to
// read under callgrind: GcodeParser::parse's inclusive instructions over its
// calls).
//
// BM_TextPortVsEcho: the round trip of the line G90 through the text-port
// epoll server (parse, execute, 5-byte reply) beside the bare epoll echo of
// bench/echo_server.h, one request to each in turn on one client thread so
// that both see the same load. Counters: p50 and p99 of each side in us and
// their ratios (text port / echo).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "debug/log_ring.h"
#include "debug/log_write_log.h"
#include "echo_server.h"
#include "gcode/gcode_parser.h"
#include "interface/epoll_server.h"
#include "latency_counters.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "rybus/drive_ops.h"
#include "rybus/rybus_proc.h"
#include "records/task_t.h"

namespace {

const char* const kProgram[] = {
    "G21",
    "G90",
    "N10 G1 X250.5 Y-120.25 Z300 F6000 ; approach",
    "G1 X260 Y-110 (next corner) Z295.5",
    "X270.125 Y-100",
    "G2 X290 Y-100 I10 J0 F1200",
    "G3 X270 Y-100 R10",
    "M62 P3",
    "G4 P0.5",
    "M67 E0 Q2.5",
    "G0 X250 Y-120 Z320 A180 B0 C90",
    "M63 P3",
};
constexpr int kLines = sizeof(kProgram) / sizeof(kProgram[0]);

void run_program(benchmark::State& state)
{
    RybusRing cmd_que{5};
    TaskRing task_que{2048, 52};
    DriveOps drives;  // the drives' own functions
    Rybus_proc proc{&cmd_que, &task_que, drives};
    rybus_t conn = rybus_make(INTF_SOCKET);
    gcode_parser() = GcodeParser{};
    std::vector<double> lat;
    lat.reserve(1 << 20);
    task_t scratch;
    int i = 0;
    for (auto _ : state) {
        const int64_t t0 = now_ns();
        int r = gcode_text_line(kProgram[i], &conn, &proc);
        const int64_t t1 = now_ns();
        if (r != 0) {
            state.SkipWithError(kProgram[i]);  // every line of the job is carried out
            break;
        }
        if (lat.size() < lat.capacity())
            lat.push_back(static_cast<double>(t1 - t0) / 1000.0);
        while (task_que.pop(&scratch) == 0) {
        }
        i = (i + 1) % kLines;
    }
    state.SetItemsProcessed(state.iterations());
    report_latency_us(state, lat);
}

// The command log under a scratch working directory, as the controller
// writes it: with the logger thread, which writes the lines that the
// text-port server thread (a real-time thread) queues.
bool command_log_on()
{
    static bool ready = [] {
        char tmpl[] = "/tmp/kelo_gcode_bench_XXXXXX";
        return mkdtemp(tmpl) != nullptr && chdir(tmpl) == 0 && setup_loggers() == 0 && log_drain_start(&create_joinable_thread) == 0;
    }();
    return ready;
}

void BM_GcodeLines(benchmark::State& state) { run_program(state); }

void BM_GcodeLinesWithCommandLog(benchmark::State& state)
{
    if (!command_log_on()) {
        state.SkipWithError("no scratch directory for the logs");
        return;
    }
    run_program(state);
}

void BM_GcodeParse(benchmark::State& state)
{
    std::string lines[kLines];
    for (int i = 0; i < kLines; ++i)
        lines[i] = kProgram[i];
    GcodeParser parser;
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(parser.parse(lines[i]));
        i = (i + 1) % kLines;
    }
    state.SetItemsProcessed(state.iterations());
}

// Text lines to the G-code executors, as the composition root binds them.
struct GcodeLines final : ServerPlugins {
    explicit GcodeLines(Rybus_proc* p) : proc(p) {}
    int text_line(char* line, rybus_t* frame) override { return gcode_text_line(line, frame, proc); }
    Rybus_proc* proc;
};

// Samples (ns) to p50 and p99 in us.
void quantiles_us(std::vector<int64_t>& ns, double* p50, double* p99)
{
    std::sort(ns.begin(), ns.end());
    *p50 = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
    *p99 = static_cast<double>(ns[ns.size() * 99 / 100]) / 1000.0;
}

// One request of n bytes and its reply of m bytes; the round trip in ns, or -1.
int64_t round_trip(int fd, const char* req, size_t n, size_t m)
{
    uint8_t buf[16];
    const int64_t t0 = now_ns();
    if (send(fd, req, n, MSG_NOSIGNAL) != static_cast<long>(n) || !read_exact(fd, buf, m))
        return -1;
    return now_ns() - t0;
}

void BM_TextPortVsEcho(benchmark::State& state)
{
    if (state.range(0) != 0 && !command_log_on()) {
        state.SkipWithError("no scratch directory for the logs");
        return;
    }
    RybusRing cmd_que{5};
    TaskRing task_que{2048, 52};
    DriveOps drives;  // the drives' own functions
    Rybus_proc proc{&cmd_que, &task_que, drives};
    GcodeLines plugins{&proc};
    SeamBinding<ServerPlugins> bind(&plugins);
    gcode_parser() = GcodeParser{};
    auto text = std::make_unique<EpollServer>(&proc, &cmd_que, 4, "gcode_bench", 0);
    auto echo = std::make_unique<EchoServer>();
    if (text->init_tcp_server(0, 4, TCP_TEXT) != ListenResult::kOk) {
        state.SkipWithError("no text port");
        return;
    }
    sockaddr_in sa{};
    socklen_t sl = sizeof(sa);
    getsockname(text->entry(0)->sockfd, reinterpret_cast<sockaddr*>(&sa), &sl);
    const int text_fd = connect_to(ntohs(sa.sin_port));
    const int echo_fd = connect_to(echo->port());
    std::vector<int64_t> text_ns, echo_ns;
    text_ns.reserve(1 << 20);
    echo_ns.reserve(1 << 20);
    static const char kLine[] = "G90\n";
    bool text_first = true;
    for (auto _ : state) {
        int64_t t = 0, e = 0;
        // Alternate which side goes first, so neither always follows the other's wake-up.
        if (text_first) {
            t = round_trip(text_fd, kLine, 4, 5);
            e = round_trip(echo_fd, kLine, 4, 4);
        } else {
            e = round_trip(echo_fd, kLine, 4, 4);
            t = round_trip(text_fd, kLine, 4, 5);
        }
        text_first = !text_first;
        if (t < 0 || e < 0) {
            state.SkipWithError("connection lost");
            break;
        }
        if (text_ns.size() < text_ns.capacity()) {
            text_ns.push_back(t);
            echo_ns.push_back(e);
        }
    }
    close(text_fd);
    close(echo_fd);
    if (text_ns.empty())
        return;
    double t50, t99, e50, e99;
    quantiles_us(text_ns, &t50, &t99);
    quantiles_us(echo_ns, &e50, &e99);
    state.counters["text_p50_us"] = t50;
    state.counters["echo_p50_us"] = e50;
    state.counters["ratio_p50"] = t50 / e50;
    state.counters["text_p99_us"] = t99;
    state.counters["echo_p99_us"] = e99;
    state.counters["ratio_p99"] = t99 / e99;
}

}  // namespace

// In this order: once the command log is on it stays on for the process.
BENCHMARK(BM_GcodeLines)->MinTime(1.0);
BENCHMARK(BM_GcodeParse)->MinTime(1.0);
// Argument: 0 command log off, 1 on.
BENCHMARK(BM_TextPortVsEcho)->Arg(0)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_GcodeLinesWithCommandLog)->MinTime(1.0);
BENCHMARK(BM_TextPortVsEcho)->Arg(1)->Iterations(20000)->UseRealTime();
