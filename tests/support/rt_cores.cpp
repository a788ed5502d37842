// Linked into every test program: before main, it gives the pinned real-time
// threads of the controllers and motor loops this program starts (motor
// loop, bus receivers, board parameter sync) cores of their own in
// KELO_RT_CORES, unless the runner set it. Programs of the two timing lanes
// (tests/CMakeLists.txt) run side by side; were both to pin to the default
// cores, the loop of one would wait for the receivers of the other. Each lane
// takes its own cores of those this process may run on (on two cores they
// must share); a program outside a lane picks by its pid.
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "runtime/rt_helpers.h"

namespace {

#ifndef KELO_TEST_LANE
#define KELO_TEST_LANE -1
#endif

const bool kCoresChosen = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set))
                cpus.push_back(c);
    if (cpus.empty())
        return false;
    const long slot = KELO_TEST_LANE >= 0 ? KELO_TEST_LANE : static_cast<long>(getpid());
    const size_t n = cpus.size();
    char text[64];
    std::snprintf(text, sizeof text, "%d,%d,%d", cpus[(2 * slot + 1) % n], cpus[(2 * slot + 2) % n],
                  cpus[(2 * slot) % n]);
    return setenv(kRtCoresEnv, text, 0) == 0;
}();

}  // namespace
