#pragma once
// The whole simulated hardware: three buses with their devices, the request log
// and the line commands of the control channel.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim_bus.h"

namespace sim {

enum BusIndex { kMotorBus = 0, kToolBus = 1, kCgpioBus = 2, kBusCount = 3 };

struct SimOptions {
    int ft_id = 8;             // bus id of the force/torque sensor on the joint bus
    bool zero_current = false; // report zero current instead of the gravity current
    bool enabled = false;      // drives start enabled in position mode (as after a power-on enable)
    int hd_type = 1;           // value of the drives' hardware-type register
    std::string serial;        // serial number in the base and tool boards ("" = none); the arm's identity
    std::string friction_file; // dynamic-configuration file with the joints' friction ("" = no friction)
    size_t log_capacity = 200000;  // request log records kept
};

class Sim {
public:
    explicit Sim(const SimOptions& options);
    ~Sim();

    Bus& bus(int index) { return *buses_[index]; }
    RequestLog& log() { return log_; }
    Arm& arm() { return arm_; }

    // Runs one control-channel command line; returns the reply lines, the last one
    // "ok" or "error <reason>". Sets *quit on the quit command.
    std::string execute(const std::string& line, bool* quit);

    // Control channel on a Unix socket: one thread accepting, one per client.
    int listen_control(const std::string& path, std::string* err);
    void stop_control();
    bool quit_requested() const { return quit_.load(); }

private:
    void accept_loop();
    void client_loop(int fd);

    SimOptions options_;
    RequestLog log_;
    Arm arm_;
    std::unique_ptr<Bus> buses_[kBusCount];
    int listen_fd_ = -1;
    std::string control_path_;
    std::thread accept_thread_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> control_stop_{false};
};

}  // namespace sim
