// Answer latency of the device simulator over its pseudo-terminal: the time from
// writing a request on the slave side to having the whole answer back, as a bus
// master sees it. The bus master waits 5 ms per try, and the motor loop reads six
// drives per 4 ms cycle, so answers should come well under 300 us.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "latency_counters.h"
#include "runtime/crc16.h"
#include "sim.h"

namespace {

std::vector<uint8_t> sealed(std::vector<uint8_t> b)
{
    uint16_t crc = crc16_modbus(b.data(), static_cast<int>(b.size()));
    b.push_back(static_cast<uint8_t>(crc & 0xFF));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
}

void round_trip(benchmark::State& state, const std::vector<uint8_t>& request, size_t answer_len, int rt_priority)
{
    char tmpl[] = "/tmp/kelo_sim_bench_XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string root = tmpl;
    {
        sim::Sim s(sim::SimOptions{});
        std::string err;
        sim::Bus& bus = s.bus(sim::kMotorBus);
        if (bus.open_pty(root + "/dev/ttyAMA1", &err) != 0) {
            state.SkipWithError(err.c_str());
            return;
        }
        bus.start(bus.master(), rt_priority);
        int fd = open((root + "/dev/ttyAMA1").c_str(), O_RDWR | O_NOCTTY);
        std::vector<double> lat;
        lat.reserve(1 << 20);
        uint8_t buf[512];
        for (auto _ : state) {
            auto t0 = std::chrono::steady_clock::now();
            if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
                break;
            size_t got = 0;
            while (got < answer_len) {
                pollfd pfd{fd, POLLIN, 0};
                if (poll(&pfd, 1, 100) <= 0)
                    break;
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            auto t1 = std::chrono::steady_clock::now();
            lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        close(fd);
        if (!lat.empty()) {
            report_latency_us(state, lat);
            state.counters["over_300us"] =
                static_cast<double>(lat.end() - std::upper_bound(lat.begin(), lat.end(), 300.0));
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

// The motor loop's per-joint feedback read (five registers); argument: the bus
// thread's SCHED_FIFO priority (0 normal scheduling, as the tests run it; 46 as
// `--rt 46`, which is ignored without the right to real-time scheduling).
void BM_SimFeedbackRead(benchmark::State& state)
{
    round_trip(state, sealed({0xAA, 0x01, 0x44, 0x00, 0x40, 0x05}), 18, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_SimFeedbackRead)->Arg(0)->Arg(46)->Iterations(20000)->UseRealTime();

// A single register write.
void BM_SimWrite16(benchmark::State& state)
{
    round_trip(state, sealed({0xAA, 0x02, 0x64, 0x05, 0x00, 0x00, 0x00}), 7, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_SimWrite16)->Arg(0)->Arg(46)->Iterations(20000)->UseRealTime();

}  // namespace
