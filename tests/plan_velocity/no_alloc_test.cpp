// Profile computation and sampling run in the real-time threads: they must
// not allocate. Counts every operator new of this test program while armed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "plan_velocity/plan.h"
#include "plan_velocity/scurve_math.h"

// The replacement pair below is malloc/free on both sides; the compiler
// cannot see that through the operator names.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<bool> g_armed{false};
std::atomic<int> g_news{0};
}  // namespace

void* operator new(std::size_t n) {
    if (g_armed.load()) g_news.fetch_add(1);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

TEST(NoAllocation, ProfilesAndSamplingAllocateNothing) {
    g_news = 0;
    g_armed = true;
    int sink = 0;
    for (int way = 0; way < 4; ++way) {
        plan_t pl{};
        pl.mvtype = way < 2 ? MOVE_LINE : (way == 2 ? MOVE_LINE_BLEND : MOVE_JOINT);
        pl.len = 100.0;
        pl.start_flag = 1;
        curve_conditiont_t ct{100.0, {way == 1 ? 50.0 : 0.0, 100.0, way == 2 ? 100.0 : 0.0}, {0, 2000, 0}, 10000};
        curve_conditiont_t cr{0.5, {0, 0.6, 0}, {0, 30, 0}, 500};
        sink += plan_scurve(&pl, &ct, &cr, 250.0);
        PlanPoint pt{};
        PlanSampler sampler{};
        while (plan_get_nextpoint(&sampler, &pl, &pt, 0, nullptr) == 0) sink += pt.cnt;
    }
    g_armed = false;
    EXPECT_EQ(g_news.load(), 0);
    EXPECT_GT(sink, 0);
}
