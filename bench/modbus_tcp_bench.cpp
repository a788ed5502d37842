// Modbus TCP read of 125 holding registers (function 3) on loopback: our
// epoll command server answering from the register store, beside libmodbus's
// own TCP server (modbus_tcp_listen, modbus_receive, modbus_reply over a
// mapping of the same 512 holding registers) in the same run.
//
// Both servers are configured alike: one server thread on 127.0.0.1 serving
// every client (ours with epoll, libmodbus's with the select loop of its own
// multi-client examples), default scheduling, no TCP_NODELAY on the server
// side, plain cells (no hooks) behind ours. Both are measured with the same
// libmodbus client code: 1 or 10 client threads, each with its own
// connection, sending the next request as soon as the answer is in.
// Counters: req_per_s over all clients, p50_us and p99_us of the round trips.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "interface/epoll_server.h"
#include "latency_counters.h"
#include "libmodbus_peer.h"
#include "modbusrtu/modbus_tcp.h"
#include "modbusrtu/reg_store.h"
#include "runtime/rt_helpers.h"
#include "ry_config/ry_config.h"

namespace {

constexpr int kRegisters = 125;          // registers per request
constexpr int kRequestsPerClient = 2000; // per client and benchmark iteration

// Our command server with the Modbus TCP plug-in.
class OurServer {
public:
    OurServer()
    {
        bind_address = "127.0.0.1";
        for (int i = 0; i < kHoldingRegisterCount; ++i)
            get_holding_register_cell(i)->set_value(static_cast<uint16_t>(i));
        Seam<ServerPlugins>::bind(&plugins_);
        server_ = std::make_unique<EpollServer>(nullptr, nullptr, 4, "modbus_bench", 0);
        (void)server_->init_tcp_server(0, 16, 0);  // no listener: the first connect fails the bench
        sockaddr_in sa{};
        socklen_t sl = sizeof(sa);
        getsockname(server_->entry(0)->sockfd, reinterpret_cast<sockaddr*>(&sa), &sl);
        port_ = ntohs(sa.sin_port);
    }
    ~OurServer()
    {
        server_.reset();
        Seam<ServerPlugins>::unbind();
    }
    int port() const { return port_; }

private:
    ModbusPlugins plugins_;
    std::unique_ptr<EpollServer> server_;
    int port_ = 0;
};

void run_clients(benchmark::State& state, int port)
{
    const int clients = static_cast<int>(state.range(1));
    std::vector<modbus_t*> ctx(clients);
    for (int c = 0; c < clients; ++c) {
        ctx[c] = modbus_new_tcp("127.0.0.1", port);
        if (modbus_connect(ctx[c]) != 0) {
            state.SkipWithError("connect failed");
            return;
        }
    }
    std::vector<double> lat;
    std::mutex lat_mutex;
    std::atomic<long> errors{0};
    long requests = 0;
    double seconds = 0;
    for (auto _ : state) {
        const int64_t t0 = now_ns();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                std::vector<double> mine;
                mine.reserve(kRequestsPerClient);
                uint16_t regs[kRegisters];
                for (int i = 0; i < kRequestsPerClient; ++i) {
                    const int64_t s = now_ns();
                    if (modbus_read_registers(ctx[c], 0, kRegisters, regs) != kRegisters || regs[124] != 124)
                        ++errors;
                    mine.push_back(static_cast<double>(now_ns() - s) / 1000.0);
                }
                std::lock_guard<std::mutex> l(lat_mutex);
                lat.insert(lat.end(), mine.begin(), mine.end());
            });
        }
        for (std::thread& t : threads)
            t.join();
        seconds += static_cast<double>(now_ns() - t0) / 1e9;
        requests += static_cast<long>(clients) * kRequestsPerClient;
    }
    for (modbus_t* m : ctx) {
        modbus_close(m);
        modbus_free(m);
    }
    if (errors.load() != 0)
        state.SkipWithError("wrong answers");
    state.counters["req_per_s"] = seconds > 0 ? static_cast<double>(requests) / seconds : 0;
    report_latency_us(state, lat);
}

// range(0): 0 ours, 1 libmodbus; range(1): clients.
void BM_ModbusTcpFc3x125(benchmark::State& state)
{
    if (state.range(0) == 0) {
        OurServer s;
        run_clients(state, s.port());
        state.SetLabel("ours (epoll server, register store)");
    } else {
        modbus_mapping_t* map = modbus_mapping_new(0, 0, kHoldingRegisterCount, 0);
        for (int i = 0; i < kHoldingRegisterCount; ++i)
            map->tab_registers[i] = static_cast<uint16_t>(i);
        {
            LibmodbusServer s("127.0.0.1", 0, map, 16);
            run_clients(state, s.port());
        }
        modbus_mapping_free(map);
        state.SetLabel("libmodbus 3.1.6 modbus_reply");
    }
}

}  // namespace

BENCHMARK(BM_ModbusTcpFc3x125)
    ->ArgNames({"peer", "clients"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 10})
    ->Args({1, 10})
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
