// Round trips of five clients sending the get-state command (code 13) to one
// command server (entries TCP and Unix of port 503, as the minor server has
// them), alone and while a client that never reads its replies connects 100
// times to the Unix socket of the same server, floods it with the same
// command and gives up once its socket takes nothing more (or the server
// drops it), then connects again.
//
// The two phases alternate in one run (three rounds, the order swapped every
// round); each client sends its next request as soon as the answer is in.
// The server runs at SCHED_FIFO 20 as in the controller, the clients and the
// staller at SCHED_FIFO 10 (when permitted; counter realtime).
// Counters: p50 and p99 of the round trips alone and beside the staller, the
// ratio of the two p99, the staller's connects, the connects that failed (of
// any client) and the staller's connections the server ended.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_clients.h"
#include "interface/epoll_server.h"
#include "runtime/platform_path.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "ry_config/ry_config.h"
#include "rybus/rybus_fun.h"
#include "rybus/drive_ops.h"
#include "rybus/rybus_proc.h"
#include "records/task_t.h"

namespace {

constexpr int kClients = 5;
constexpr int kRequestsAlone = 4000;  // per client in a phase without the staller
constexpr int kStallerConnects = 100;
constexpr int kRounds = 3;
constexpr int64_t kGiveUpNs = 20000000;  // the staller's socket took nothing for 20 ms: it reconnects

constexpr int kServerPriority = 20;  // as the controller's command servers
constexpr int kClientPriority = 10;  // the clients and the staller: below the server, above a shared machine's other load

bool g_fifo = false;  // real-time scheduling was granted


struct MinorServer {
    RybusRing cmd_que{5};
    TaskRing task_que{2048, 52};
    DriveOps drives;  // the drives' own functions
    Rybus_proc proc{&cmd_que, &task_que, drives};
    std::string dir;
    std::unique_ptr<EpollServer> server;
    int port = 0;
    std::string uds;

    MinorServer()
    {
        serve_get_state();
        const std::string host_tmp = platform_path("/tmp");
        mkdir(host_tmp.c_str(), 0755);
        std::string tmpl = host_tmp + "/kelo_stall_XXXXXX";
        dir = mkdtemp(tmpl.data()) != nullptr ? tmpl : host_tmp;
        uds_path_prefix = "/tmp/" + dir.substr(dir.rfind('/') + 1) + "/uds_";
        uds = dir + "/uds_503";
        server = std::make_unique<EpollServer>(&proc, &cmd_que, 15, "epoll_stall_bench", g_fifo ? kServerPriority : 0);
        // No listener: the first connect fails the bench.
        (void)server->init_tcp_server(0, 5, 0);
        (void)server->init_uds_server(503, 5, 1);
        port = bound_port(server->entry(0)->sockfd);
    }
    ~MinorServer()
    {
        server.reset();
        unlink(uds.c_str());
        rmdir(dir.c_str());
    }
};

struct Counts {
    std::atomic<long> connects{0};
    std::atomic<long> connect_failures{0};
    std::atomic<long> dropped{0};
};

// Connects without waiting (a full listen backlog fails at once, as it does
// for a client that does not wait), floods, and gives up when stuck.
void staller(const std::string& path, Counts* n)
{
    uint8_t burst[7 * 45];
    for (size_t i = 0; i < sizeof(burst); i += 7)
        std::copy(kGetStateRequest, kGetStateRequest + 7, burst + i);
    for (int k = 0; k < kStallerConnects; ++k) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        struct sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
        ++n->connects;
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            ++n->connect_failures;
            close(fd);
            continue;
        }
        int64_t moved_at = now_ns();
        for (;;) {
            long s = send(fd, burst, sizeof(burst), MSG_NOSIGNAL);
            if (s > 0) {
                moved_at = now_ns();
                continue;
            }
            if (s < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                ++n->dropped;  // the server ended the connection
                break;
            }
            if (now_ns() - moved_at > kGiveUpNs)
                break;
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 2);
        }
        close(fd);
    }
}

// One client's round trips until `stop` (or n requests when stop is null).
void client(int fd, int n, const std::atomic<bool>* stop, std::vector<double>* out, bool* lost)
{
    uint8_t buf[64];
    for (int i = 0; stop != nullptr ? !stop->load() || i < n : i < n; ++i) {
        const int64_t t0 = now_ns();
        send(fd, kGetStateRequest, sizeof(kGetStateRequest), MSG_NOSIGNAL);
        if (!read_exact(fd, buf, kGetStateReplyBytes)) {
            *lost = true;
            return;
        }
        out->push_back(static_cast<double>(now_ns() - t0) / 1000.0);
    }
}

double quantile(std::vector<double>& v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

void BM_StalledClientReconnects(benchmark::State& state)
{
    // The clients are threads of this one: real-time below the server when
    // permitted, so that the rest of the machine's load delays neither phase.
    sched_param sp{};
    sp.sched_priority = kClientPriority;
    g_fifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
    MinorServer srv;
    Counts counts;
    std::vector<double> alone, beside;
    bool lost = false;
    for (auto _ : state) {
        std::vector<int> fds;
        for (int c = 0; c < kClients; ++c) {
            const int fd = connect_to(srv.port);
            ++counts.connects;
            if (fd < 0)
                ++counts.connect_failures;
            else
                fds.push_back(fd);
        }
        if (static_cast<int>(fds.size()) != kClients) {
            state.SkipWithError("a client could not connect");
            break;
        }
        for (int round = 0; round < 2 * kRounds; ++round) {
            const bool with_staller = (round % 2 == 0) == ((round / 2) % 2 == 0);
            std::vector<std::vector<double>> mine(kClients);
            bool lost_in[kClients] = {};
            std::atomic<bool> stop{false};
            std::vector<std::thread> ts;
            for (int c = 0; c < kClients; ++c)
                ts.emplace_back(client, fds[static_cast<size_t>(c)], kRequestsAlone / 4,
                                with_staller ? &stop : nullptr, &mine[static_cast<size_t>(c)], &lost_in[c]);
            if (with_staller) {
                std::thread st(staller, srv.uds, &counts);
                st.join();
                stop = true;
            }
            for (std::thread& t : ts)
                t.join();
            std::vector<double>& into = with_staller ? beside : alone;
            for (int c = 0; c < kClients; ++c) {
                lost = lost || lost_in[c];
                into.insert(into.end(), mine[static_cast<size_t>(c)].begin(), mine[static_cast<size_t>(c)].end());
            }
        }
        for (int fd : fds)
            close(fd);
    }
    if (lost)
        state.SkipWithError("a measured client lost its connection");
    const double p99_alone = quantile(alone, 0.99);
    const double p99_beside = quantile(beside, 0.99);
    state.counters["p50_alone_us"] = quantile(alone, 0.5);
    state.counters["p99_alone_us"] = p99_alone;
    state.counters["p50_staller_us"] = quantile(beside, 0.5);
    state.counters["p99_staller_us"] = p99_beside;
    state.counters["p99_ratio"] = p99_alone > 0 ? p99_beside / p99_alone : 0;
    state.counters["staller_connects"] = static_cast<double>(counts.connects.load() - kClients);
    state.counters["connect_failures"] = static_cast<double>(counts.connect_failures.load());
    state.counters["staller_dropped"] = static_cast<double>(counts.dropped.load());
    state.counters["realtime"] = g_fifo ? 1 : 0;
    sp.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
}

}  // namespace

BENCHMARK(BM_StalledClientReconnects)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
