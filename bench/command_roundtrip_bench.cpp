// Round-trip latency of a get-state command (code 13) through the epoll
// command server and the dispatcher, beside a minimal epoll echo server that
// answers the same 7-byte request on the same machine in the same run.
// A third run repeats the command while the server's report thread streams
// the full-state report (30000, every 4 ms) to 4 clients.
// Counters: p50_us and p99_us of the round trips of all client threads.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "command_clients.h"
#include "echo_server.h"
#include "interface/epoll_server.h"
#include "interface/report_tcp.h"
#include "runtime/platform_path.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "rybus/rybus_fun.h"
#include "rybus/drive_ops.h"
#include "rybus/rybus_proc.h"
#include "records/task_t.h"

namespace {


struct CommandServer {
    RybusRing cmd_que{5};
    TaskRing task_que{2048, 52};
    DriveOps drives;  // the drives' own functions
    Rybus_proc proc{&cmd_que, &task_que, drives};
    EpollServer server{&proc, &cmd_que, 25, "epoll_bench", 0};
    int port = 0;
    CommandServer()
    {
        serve_get_state();
        (void)server.init_tcp_server(0, 16, 0);  // no listener: the first connect fails the bench
        port = bound_port(server.entry(0)->sockfd);
    }
};

// Four report clients of port 30000 (a Unix socket under a private
// directory), each draining its stream in a thread of its own.
class ReportClients {
public:
    explicit ReportClients(EpollServer* server)
    {
        const std::string host_tmp = platform_path("/tmp");
        mkdir(host_tmp.c_str(), 0755);
        std::string tmpl = host_tmp + "/kelo_bench_XXXXXX";
        dir_ = mkdtemp(tmpl.data()) != nullptr ? tmpl : host_tmp;
        uds_path_prefix = "/tmp/" + dir_.substr(dir_.rfind('/') + 1) + "/uds_";
        (void)server->init_uds_server(30000, 5, 11);  // no listener: the clients' connects fail
        for (int i = 0; i < 4; ++i)
            threads_.emplace_back([this] { drain(); });
    }
    ~ReportClients()
    {
        stop_ = true;
        for (auto& t : threads_)
            t.join();
        unlink((dir_ + "/uds_30000").c_str());
        rmdir(dir_.c_str());
    }

private:
    void drain()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/uds_30000", dir_.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
            struct timeval tv{0, 20000};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            uint8_t buf[4096];
            while (!stop_)
                (void)!recv(fd, buf, sizeof(buf), 0);
        }
        close(fd);
    }
    std::string dir_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Shared between the benchmark threads of one run.
std::mutex g_mutex;
std::vector<int64_t> g_latencies_ns;
EchoServer* g_echo = nullptr;
CommandServer* g_cmd = nullptr;
ReportClients* g_reports = nullptr;

template <bool kEcho, bool kReports = false>
void BM_RoundTrip(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        g_latencies_ns.clear();
        if (kReports) {
            const double zero[7] = {};
            state_init(zero, 0x3F, 0x3F);
            // The report streams, as the composition root binds them.
            static struct Reports final : ServerPlugins {
                ThreadBody report_thread() override { return &tcp_report_proc; }
            } reports;
            Seam<ServerPlugins>::bind(&reports);
        }
        if (kEcho) {
            g_echo = new EchoServer();
        } else {
            g_cmd = new CommandServer();
            if (kReports)
                g_reports = new ReportClients(&g_cmd->server);
        }
    }
    // Thread 0 built the server before the first iteration barrier.
    int fd = -1;
    size_t reply_len = kEcho ? sizeof(kGetStateRequest) : kGetStateReplyBytes;
    std::vector<int64_t> mine;
    mine.reserve(static_cast<size_t>(state.max_iterations));
    uint8_t buf[64];
    for (auto _ : state) {
        if (fd < 0) {
            state.PauseTiming();
            fd = connect_to(kEcho ? g_echo->port() : g_cmd->port);
            state.ResumeTiming();
        }
        int64_t t0 = now_ns();
        send(fd, kGetStateRequest, sizeof(kGetStateRequest), MSG_NOSIGNAL);
        if (!read_exact(fd, buf, reply_len)) {
            state.SkipWithError("connection lost");
            break;
        }
        mine.push_back(now_ns() - t0);
    }
    if (fd >= 0)
        close(fd);
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        g_latencies_ns.insert(g_latencies_ns.end(), mine.begin(), mine.end());
    }
    if (state.thread_index() == 0) {
        // Wait for the other threads' samples (they end with this one at the barrier).
        usleep(20000);
        std::vector<int64_t> all;
        {
            std::lock_guard<std::mutex> lk(g_mutex);
            all = g_latencies_ns;
        }
        if (!all.empty()) {
            std::sort(all.begin(), all.end());
            state.counters["p50_us"] = static_cast<double>(all[all.size() / 2]) / 1000.0;
            state.counters["p99_us"] = static_cast<double>(all[all.size() * 99 / 100]) / 1000.0;
        }
        delete g_echo;
        g_echo = nullptr;
        delete g_reports;
        g_reports = nullptr;
        delete g_cmd;
        g_cmd = nullptr;
    }
}

}  // namespace

BENCHMARK_TEMPLATE(BM_RoundTrip, true)->Name("echo_server")->Threads(1)->Threads(10)->Iterations(20000)->UseRealTime();
BENCHMARK_TEMPLATE(BM_RoundTrip, false)->Name("command_code13")->Threads(1)->Threads(10)->Iterations(20000)->UseRealTime();
BENCHMARK_TEMPLATE(BM_RoundTrip, false, true)
    ->Name("command_code13_reports30000x4")
    ->Threads(1)
    ->Threads(10)
    ->Iterations(20000)
    ->UseRealTime();
