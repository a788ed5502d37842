// Ring queue and CRC costs on the paths that run every control cycle.
#include <benchmark/benchmark.h>

#include <cstring>

#include "runtime/crc16.h"
#include "runtime/typed_ring.h"

namespace {

// One push and one pop of a joint command (448 bytes), as the step process and
// motor loop do each cycle.
void BM_RingQuePushPop448(benchmark::State& state)
{
    struct Rec {
        unsigned char b[448];
    };
    TypedRing<Rec, 448> q(32, 0);
    Rec rec;
    std::memset(&rec, 1, sizeof(rec));
    for (auto _ : state) {
        q.push(&rec);
        q.pop(&rec);
        benchmark::DoNotOptimize(rec);
    }
}
BENCHMARK(BM_RingQuePushPop448);

// The task queue's geometry (864-byte tasks, 2048 + 52 slots).
void BM_RingQuePushPopTask(benchmark::State& state)
{
    struct Rec {
        unsigned char b[864];
    };
    TypedRing<Rec, 864> q(2048, 52);
    Rec rec;
    std::memset(&rec, 2, sizeof(rec));
    for (auto _ : state) {
        q.push(&rec);
        int32_t slot;
        q.pop(&rec, &slot);
        benchmark::DoNotOptimize(slot);
    }
}
BENCHMARK(BM_RingQuePushPopTask);

// Reference: a bare memcpy of the same record, the floor of a push or pop.
void BM_Memcpy448(benchmark::State& state)
{
    unsigned char a[448], b[448];
    std::memset(a, 1, sizeof(a));
    for (auto _ : state) {
        std::memcpy(b, a, sizeof(a));
        benchmark::DoNotOptimize(b);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy448);

// CRC of a 32-byte servo-bus frame.
void BM_Crc16Modbus32(benchmark::State& state)
{
    unsigned char frame[32];
    for (int i = 0; i < 32; ++i)
        frame[i] = static_cast<unsigned char>(i * 7);
    for (auto _ : state)
        benchmark::DoNotOptimize(crc16_modbus(frame, 32));
}
BENCHMARK(BM_Crc16Modbus32);

// Reference: the bit-by-bit CRC the table form replaces.
void BM_Crc16Bitwise32(benchmark::State& state)
{
    unsigned char frame[32];
    for (int i = 0; i < 32; ++i)
        frame[i] = static_cast<unsigned char>(i * 7);
    for (auto _ : state) {
        uint16_t crc = 0xFFFF;
        for (int i = 0; i < 32; ++i) {
            crc ^= frame[i];
            for (int b = 0; b < 8; ++b)
                crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        }
        benchmark::DoNotOptimize(crc);
    }
}
BENCHMARK(BM_Crc16Bitwise32);

}  // namespace
