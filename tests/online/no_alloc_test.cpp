// The generator runs in the motor loop: computing and sampling a trajectory
// must not allocate. Counts every operator new of this test program while armed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "online/joint_otg.h"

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

TEST(NoAllocation, GeneratorUpdatesAllocateNothing) {
    otg::Input in{};
    for (int i = 0; i < otg::kDofs; ++i) {
        in.current_position[i] = 0.1 * i;
        in.current_velocity[i] = i % 2 ? 0.4 : -0.3;
        in.target_position[i] = 1.0 - 0.2 * i;
        in.target_velocity[i] = i == 3 ? 0.2 : 0.0;
        in.max_velocity[i] = 1.0;
        in.max_acceleration[i] = 2.0;
        in.max_jerk[i] = 10.0;
    }
    otg::Generator g(0.001);
    otg::Output out{};
    int computed = 0;
    g_news = 0;
    g_armed = true;
    for (int k = 0; k < 3000; ++k) {
        if (k == 500) in.target_position[0] = -1.0;  // a recalculation while moving
        EXPECT_GE(g.update(in, out), 0);
        computed += out.new_calculation ? 1 : 0;
        out.pass_to_input(in);
    }
    g_armed = false;
    EXPECT_EQ(g_news.load(), 0);
    EXPECT_EQ(computed, 2);  // the first target and the changed one
}
