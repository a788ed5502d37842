// Trajectory files of a full queue (78,750 points, 315 s at 250 Hz): load
// (parse, resample to 250 Hz) and save (atomic write with fsync) in a scratch
// directory, and the resampling alone.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "online/traj_record.h"
#include "ry_config/ry_config.h"
#include "runtime/ring_que.h"

namespace {

constexpr int64_t kQueuePoints = 78750;

TrajPoint wave(int64_t i, double hz)
{
    TrajPoint p{};
    const double t = static_cast<double>(i) / hz;
    for (int j = 0; j < 6; ++j)
        p.joint[j] = 0.5 * std::sin(0.3 * t + j);
    return p;
}

void write_file(const char* path, double hz, int64_t n)
{
    FILE* f = std::fopen(path, "w");
    char line[256];
    traj_format_header(hz, line, sizeof line);
    std::fputs(line, f);
    for (int64_t i = 0; i < n; ++i) {
        traj_format_point(wave(i, hz), line, sizeof line);
        std::fputs(line, f);
    }
    std::fclose(f);
}

// A scratch working directory with the two input files, entered for the run.
struct Scratch {
    Scratch()
    {
        char tmpl[] = "/tmp/traj_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        if (chdir(dir.c_str()) != 0 || mkdir("traj", 0775) != 0)
            std::abort();
        write_file("traj/in250", 250.0, kQueuePoints);
        // 31,500 points at 100 Hz become 78,749 at 250 Hz.
        write_file("traj/in100", 100.0, 31500);
        FREQUENCY = 250.0;
        if (Traj_record::init(&que) != TrajResult::kOk)
            std::abort();
    }
    ~Scratch()
    {
        Traj_record::shutdown();
        std::system(("rm -rf " + dir).c_str());
    }
    TrajRing que{kQueuePoints};
    std::string dir;
};

Scratch& scratch()
{
    static Scratch s;
    return s;
}

void load_and_save(benchmark::State& state, const char* name)
{
    scratch();
    int64_t points = 0;
    for (auto _ : state) {
        if (Traj_record::load_traj_file(name, TrajTaskRef{}) != TrajResult::kOk ||
            Traj_record::save_traj("out") != TrajResult::kOk)
            state.SkipWithError("load or save failed");
        points = kQueuePoints;
    }
    state.counters["points"] = static_cast<double>(points);
}

// Load at the control frequency (no resampling) and save.
void BM_LoadSave250Hz(benchmark::State& state)
{
    load_and_save(state, "in250");
}
BENCHMARK(BM_LoadSave250Hz)->Unit(benchmark::kMillisecond)->Iterations(5);

// Load a 100 Hz file, resample to 250 Hz (78,749 points) and save.
void BM_LoadResampleSave100Hz(benchmark::State& state)
{
    load_and_save(state, "in100");
}
BENCHMARK(BM_LoadResampleSave100Hz)->Unit(benchmark::kMillisecond)->Iterations(5);

// The resampling step alone, in memory: 31,500 points at 100 Hz to 78,749.
void BM_Resample100To250(benchmark::State& state)
{
    std::vector<TrajPoint> in;
    for (int64_t i = 0; i < 31500; ++i)
        in.push_back(wave(i, 100.0));
    const TrajResample r = traj_resample_ratio(250, 100);
    std::vector<TrajPoint> out(static_cast<size_t>(traj_resample_count(31500, r)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(traj_resample(in.data(), 31500, r, out.data()));
        benchmark::ClobberMemory();
    }
    state.counters["points_out"] = static_cast<double>(out.size());
}
BENCHMARK(BM_Resample100To250)->Unit(benchmark::kMillisecond);

}  // namespace
