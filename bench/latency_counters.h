#pragma once
// Latency quantiles of a benchmark's samples as its counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

// Sorts the samples (microseconds) and sets p50_us, p99_us, p999_us and max_us.
inline void report_latency_us(benchmark::State& state, std::vector<double>& lat)
{
    if (lat.empty())
        return;
    std::sort(lat.begin(), lat.end());
    auto at = [&](double q) { return lat[static_cast<size_t>(q * (lat.size() - 1))]; };
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["p999_us"] = at(0.999);
    state.counters["max_us"] = lat.back();
}
