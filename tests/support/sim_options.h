#pragma once
// How the tests start the device simulator: as `make run` does.
#include <string>
#include <vector>

namespace test_support {

// Real-time priority of the simulator's bus threads, the start script's.
constexpr int kSimRtPriority = 40;

// The simulator's options as `make run` gives them, then `extra`: every bus a
// Unix socket, its bus threads at real-time priority. A pseudo-terminal hands
// each answer on through the kernel's terminal worker, which runs at normal
// priority: on a loaded machine it waits behind every busy process, and a
// drive then answers tens of milliseconds late. Only the tests of the
// pseudo-terminal path itself start the simulator without these.
inline std::vector<std::string> sim_run_options(const std::vector<std::string>& extra = {})
{
    std::vector<std::string> options = {"--socket", "--rt", std::to_string(kSimRtPriority)};
    options.insert(options.end(), extra.begin(), extra.end());
    return options;
}

}  // namespace test_support
