// Modbus TCP of our command servers beside two libmodbus servers, in one run.
//
// Ours: the two command servers as the controller makes them ("epoll_tcp_major"
// with TCP 502 and the rest of its entries, "epoll_tcp_minor" with TCP 503 and
// its Unix socket), each one thread at SCHED_FIFO 20, answering from the
// register store (plain cells: no owner binds hooks here) and writing every
// Modbus frame to the command log through the log ring and the logger
// thread, as the controller does (files under a scratch directory).
//
// The peer: two libmodbus servers (Debian's libmodbus 3.1.6) on ports 502 and
// 503, each one thread at SCHED_FIFO 20 running the multi-client loop of
// libmodbus's own examples (select, modbus_receive, modbus_reply), both
// answering from one mapping of the same table sizes (512 coils, 128 discrete
// inputs, 512 holding registers, 128 input registers), listen backlog as
// ours, no debug output, nothing else in their loop.
//
// Both sides run in a private network namespace (ours on 127.0.0.1, the
// peer on 127.0.0.2, the same ports) and are driven by the same client code:
// libmodbus TCP clients, one thread and connection each, the clients split
// evenly over 502 and 503, each sending its next request as soon as the
// answer is in, every client thread at SCHED_FIFO 10 (below the servers, so
// that the rest of a shared machine's load delays neither side's clients). Rounds alternate between the sides, the order swapped every
// round. Printed per request kind and client count: requests per second
// (median round), p50, p99 and p99.9 of the round trips over all rounds, and
// the ratios ours/peer (throughput: above 1 is faster; latency: below 1 is
// faster).
//
//     build/bench/modbus_vs_libmodbus [rounds (12)] [requests per client and round (2000)]
#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "debug/log_ring.h"
#include "debug/log_write_log.h"
#include "interface/epoll_server.h"
#include "libmodbus_peer.h"
#include "modbusrtu/modbus_tcp.h"
#include "modbusrtu/reg_store.h"
#include "runtime/rt_helpers.h"
#include "runtime/socket_helpers.h"
#include "ry_config/ry_config.h"

namespace {

constexpr int kServerPriority = 20;
constexpr int kClientPriority = 10;  // both sides' clients: below the servers, above the machine's other load
constexpr const char* kOurAddr = "127.0.0.1";
constexpr const char* kPeerAddr = "127.0.0.2";

int g_port[2] = {502, 503};
bool g_fifo = false;

class OurServers {
public:
    OurServers()
    {
        bind_address = kOurAddr;
        Seam<ServerPlugins>::bind(&plugins_);
        const int prio = g_fifo ? kServerPriority : 0;
        major_ = std::make_unique<EpollServer>(nullptr, nullptr, 25, "epoll_tcp_major", prio);
        minor_ = std::make_unique<EpollServer>(nullptr, nullptr, 15, "epoll_tcp_minor", prio);
        ok_ = major_->init_tcp_server(g_port[0], 5, 0) == ListenResult::kOk &&
              minor_->init_tcp_server(g_port[1], 5, 0) == ListenResult::kOk;
        // The rest of the controller's entries (their listeners are part of every pass of the loop;
        // one that fails to open is still an entry of the loop).
        const int report_ports[] = {29999, 30000, 30001, 30002, 30003, 30004};
        const int report_clients[] = {2, 4, 5, 5, 3, 5};
        for (int i = 0; i < 6; ++i)
            (void)major_->init_tcp_server(report_ports[i], report_clients[i], 10);
        (void)major_->init_uds_server(502, 5, 1);
        for (int i = 1; i < 6; ++i)
            (void)major_->init_uds_server(report_ports[i], report_clients[i], 11);
        (void)minor_->init_uds_server(503, 5, 1);
    }
    ~OurServers()
    {
        major_.reset();
        minor_.reset();
        Seam<ServerPlugins>::unbind();
    }
    bool ok() const { return ok_; }

private:
    ModbusPlugins plugins_;
    std::unique_ptr<EpollServer> major_, minor_;
    bool ok_ = false;
};

// CPU time (ns) the threads of this process with one of these names have run.
int64_t threads_cpu_ns(std::initializer_list<const char*> names)
{
    int64_t total = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        bool wanted = false;
        for (const char* n : names)
            wanted = wanted || comm == n;
        if (!wanted)
            continue;
        int64_t ns = 0;
        std::ifstream(dir + "/schedstat") >> ns;
        total += ns;
    }
    closedir(d);
    return total;
}

// The threads that serve each side: ours with the logger thread that writes
// the command log the servers fill.
int64_t side_cpu_ns(int side)
{
    return side == 0 ? threads_cpu_ns({"epoll_tcp_major", "epoll_tcp_minor", "logger"})
                     : threads_cpu_ns({"libmodbus_srv"});
}

// ---- clients ----

enum class Kind { read125, write1 };

struct Sample {
    double seconds = 0;
    long requests = 0;
    long errors = 0;
    int64_t cpu_ns = 0;     // CPU time of the side's server threads in the round
    int64_t logger_ns = 0;  // of that, our logger thread's
};

// One round: every client sends n requests; latencies (us) appended.
Sample run_round(const char* addr, int clients, int n, Kind kind, std::vector<double>* lat)
{
    std::vector<modbus_t*> ctx(static_cast<size_t>(clients));
    Sample s;
    for (int c = 0; c < clients; ++c) {
        ctx[c] = modbus_new_tcp(addr, g_port[c % 2]);
        if (modbus_connect(ctx[c]) != 0) {
            fprintf(stderr, "connect to %s:%d failed: %s\n", addr, g_port[c % 2], modbus_strerror(errno));
            std::exit(1);
        }
    }
    std::vector<std::vector<double>> mine(static_cast<size_t>(clients));
    std::atomic<long> errors{0};
    std::atomic<int> ready{0};
    std::mutex go_mutex;
    std::condition_variable go_cv;
    bool go = false;
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; ++c) {
        ts.emplace_back([&, c] {
            std::vector<double>& m = mine[static_cast<size_t>(c)];
            m.reserve(static_cast<size_t>(n));
            uint16_t regs[125];
            {
                std::unique_lock<std::mutex> lk(go_mutex);
                ++ready;
                go_cv.wait(lk, [&] { return go; });
            }
            for (int i = 0; i < n; ++i) {
                const int64_t t0 = now_ns();
                bool ok;
                if (kind == Kind::read125)
                    ok = modbus_read_registers(ctx[c], 0, 125, regs) == 125 && regs[124] == 124;
                else
                    ok = modbus_write_register(ctx[c], 200 + c, static_cast<uint16_t>(i)) == 1;
                if (!ok)
                    ++errors;
                m.push_back(static_cast<double>(now_ns() - t0) / 1000.0);
            }
        });
    }
    while (ready.load() < clients)
        usleep(100);
    const int side = std::strcmp(addr, kOurAddr) == 0 ? 0 : 1;
    const int64_t cpu0 = side_cpu_ns(side);
    const int64_t log0 = threads_cpu_ns({"logger"});
    const int64_t t0 = now_ns();
    {
        std::lock_guard<std::mutex> lk(go_mutex);
        go = true;
    }
    go_cv.notify_all();
    for (std::thread& t : ts)
        t.join();
    s.seconds = static_cast<double>(now_ns() - t0) / 1e9;
    s.cpu_ns = side_cpu_ns(side) - cpu0;
    s.logger_ns = side == 0 ? threads_cpu_ns({"logger"}) - log0 : 0;
    s.requests = static_cast<long>(clients) * n;
    s.errors = errors.load();
    for (auto& m : mine)
        lat->insert(lat->end(), m.begin(), m.end());
    for (modbus_t* m : ctx) {
        modbus_close(m);
        modbus_free(m);
    }
    return s;
}

double at(std::vector<double>& v, double q)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

double median(std::vector<double> v) { return at(v, 0.5); }

// Loopback up in a fresh network namespace, with the peer's second address.
bool private_network()
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;  // 127.0.0.0/8 is local on lo: 127.0.0.2 needs no address of its own
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 12;
    const int per_client = argc > 2 ? std::atoi(argv[2]) : 2000;
    if (!private_network()) {
        fprintf(stderr, "needs root (a private network namespace for ports 502 and 503)\n");
        return 1;
    }
    // The command log as the controller writes it, in a scratch directory,
    // its logger thread with the normal scheduling as in the controller.
    char tmpl[] = "/tmp/kelo_modbus_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0)
        return 1;
    setup_loggers();
    log_drain_start(&create_joinable_thread);
    uds_path_prefix = std::string(tmpl) + "/uds_";
    // The clients (threads of this one) run real-time too, below the servers:
    // the other work of a shared machine then delays neither side's clients.
    sched_param sp{};
    sp.sched_priority = kClientPriority;
    g_fifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;

    for (int i = 0; i < kHoldingRegisterCount; ++i)
        get_holding_register_cell(i)->set_value(static_cast<uint16_t>(i));
    modbus_mapping_t* map = modbus_mapping_new(kCoilCount, kDiscreteInputCount, kHoldingRegisterCount,
                                               kInputRegisterCount);
    for (int i = 0; i < kHoldingRegisterCount; ++i)
        map->tab_registers[i] = static_cast<uint16_t>(i);

    OurServers ours;
    const int peer_prio = g_fifo ? kServerPriority : 0;
    LibmodbusServer peer502(kPeerAddr, g_port[0], map, kListenBacklog, peer_prio);
    LibmodbusServer peer503(kPeerAddr, g_port[1], map, kListenBacklog, peer_prio);
    if (!ours.ok() || !peer502.ok() || !peer503.ok()) {
        fprintf(stderr, "a server could not listen\n");
        return 1;
    }
    printf("Modbus TCP, ours (2 epoll command servers) vs libmodbus %s (2 servers); servers SCHED_FIFO %d, clients "
           "SCHED_FIFO %d: %s\n",
           LIBMODBUS_VERSION_STRING, kServerPriority, kClientPriority, g_fifo ? "yes" : "no (not permitted)");
    printf("%d rounds per side, %d requests per client and round\n\n", rounds, per_client);
    printf("| request | clients | ours req/s | peer req/s | ratio | ours p50/p99/p99.9 us | peer p50/p99/p99.9 us | "
           "p50 ratio | p99 ratio | server CPU us/req ours / peer | errors |\n");
    printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    const struct {
        Kind kind;
        const char* name;
    } kinds[] = {{Kind::read125, "read 125 holding registers (3)"}, {Kind::write1, "write 1 register (6)"}};
    for (const auto& k : kinds) {
        for (int clients : {1, 10}) {
            std::vector<double> rate[2], lat[2], cpu[2], logger;
            long errors = 0;
            for (int r = 0; r < 2 * rounds; ++r) {
                const int side = (r % 2) ^ ((r / 2) % 2);  // 0 ours, 1 peer; the order swapped every pair
                Sample s = run_round(side == 0 ? kOurAddr : kPeerAddr, clients, per_client, k.kind, &lat[side]);
                rate[side].push_back(static_cast<double>(s.requests) / s.seconds);
                cpu[side].push_back(static_cast<double>(s.cpu_ns) / 1000.0 / static_cast<double>(s.requests));
                if (side == 0)
                    logger.push_back(static_cast<double>(s.logger_ns) / 1000.0 / static_cast<double>(s.requests));
                errors += s.errors;
            }
            const double r0 = median(rate[0]), r1 = median(rate[1]);
            const double p50[2] = {at(lat[0], 0.5), at(lat[1], 0.5)};
            const double p99[2] = {at(lat[0], 0.99), at(lat[1], 0.99)};
            const double p999[2] = {at(lat[0], 0.999), at(lat[1], 0.999)};
            printf("| %s | %d | %.0f | %.0f | %.2f | %.1f / %.1f / %.1f | %.1f / %.1f / %.1f | %.2f | %.2f | %.2f / %.2f "
                   "| %ld |\n",
                   k.name, clients, r0, r1, r0 / r1, p50[0], p99[0], p999[0], p50[1], p99[1], p999[1],
                   p50[0] / p50[1], p99[0] / p99[1], median(cpu[0]), median(cpu[1]), errors);
            fprintf(stderr, "  (of our %.2f us/req, the logger thread %.2f)\n", median(cpu[0]), median(logger));
            fflush(stdout);
        }
    }
    modbus_mapping_free(map);
    log_drain_stop();
    return 0;
}
