#pragma once
// Test side of the device simulator: starts the program in a private root,
// talks to its buses like a bus master (with frames built here, not by the
// simulator's codec) and to its control channel.
#include <cstdint>
#include <string>
#include <vector>

#include "support/sim_options.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

// Appends the CRC-16/MODBUS (low byte first) to the given bytes.
Bytes frame(Bytes body);
// True when the last two bytes are the CRC of the rest.
bool crc_ok(const Bytes& f);
std::string hex(const Bytes& b);

// The simulator process is tied to the test process (tests/support/tied_child.h):
// it dies with it and leads its own process group.
class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& extra_args = {});
    ~SimProcess();
    bool ready() const { return ready_; }
    int pid() const { return pid_; }
    // Kills the simulator like a crash (SIGKILL), waits `down_ms` and starts it
    // again on the same root and options: true when it is up again.
    bool restart_after_kill(int down_ms);
    const std::string& root() const { return root_; }

    // Opens a bus the way the controller does (read-write, no controlling terminal).
    int open_bus(const char* device);  // "/dev/ttyAMA1", ...
    // Control channel: one command, the reply without its final "ok"; "error ..." on failure.
    std::string cmd(const std::string& line);

private:
    void start();
    void stop(int sig);

    std::vector<std::string> extra_args_;
    std::string root_;
    int pid_ = -1;
    int control_fd_ = -1;
    bool ready_ = false;
    std::vector<int> fds_;
};

// The simulator as `make run` starts it (Unix-socket buses at real-time
// priority), with `extra` options: how every test of the controller's buses
// meets the simulated devices.
class RunSim : public SimProcess {
public:
    explicit RunSim(const std::vector<std::string>& extra = {}) : SimProcess(test_support::sim_run_options(extra)) {}
};

// Writes a request and collects the answer: stops after `expect` bytes or
// `timeout_ms` of waiting.
Bytes transact(int fd, const Bytes& request, size_t expect, int timeout_ms = 300);
// Everything that arrives within `ms`.
Bytes collect(int fd, int ms);

}  // namespace simtest
