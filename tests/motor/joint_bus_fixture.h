#pragma once
// The joint bus of the controller against the device simulator program: the
// fixture starts the simulator in a private root, opens its joint bus as the
// process-wide motor bus and records the controller errors raised.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bus_peer.h"
#include "device_sim/sim_harness.h"
#include "motor/rservo3_cmd.h"
#include "motor/rservo_fun.h"
#include "ry_state/ry_state.h"

namespace bustest {

// A fresh robot state without an error, so the codes a test raises can be read back.
inline void clean_state()
{
    const double joints[7] = {};
    state_init(joints, 0, 0);
    set_err(0);
}

// Lines of `text` that contain every one of `parts`.
inline std::vector<std::string> lines_with(const std::string& text, const std::vector<std::string>& parts)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        bool all = true;
        for (const std::string& p : parts)
            all = all && line.find(p) != std::string::npos;
        if (all)
            out.push_back(line);
    }
    return out;
}

// Bus ids named by simulator log lines ("id=N"). On a loaded machine a request
// may be tried again after a late answer, so tests that count requests count
// the devices addressed instead of the lines.
inline std::set<int> ids_of(const std::vector<std::string>& lines)
{
    std::set<int> ids;
    for (const std::string& l : lines) {
        size_t at = l.find(" id=");
        if (at != std::string::npos)
            ids.insert(std::stoi(l.substr(at + 4)));
    }
    return ids;
}

inline std::set<int> ids_1_to_6()
{
    return {1, 2, 3, 4, 5, 6};
}

class JointBusTest : public ::testing::Test {
protected:
    JointBusTest() = default;

    void SetUp() override
    {
        ASSERT_TRUE(sim.ready()) << "simulator did not come up";
        bus = std::make_unique<Rservo3Cmd>((sim.root() + "/dev/ttyAMA1").c_str(), test_rx_priority(), "motor_485");
        ASSERT_TRUE(bus->is_open());
        bus->set_try_timeout_us(kTestTryTimeoutUs);
        RservoFun::set_motor_bus(bus.get());
        RservoFun::reset_error_window();
        clean_state();
        sim.cmd("log clear");
    }
    void TearDown() override
    {
        RservoFun::set_motor_bus(nullptr);
        bus.reset();
        RservoFun::reset_error_window();
        set_err(0);
    }
    // Broadcasts are not answered: a transaction behind them shows they were
    // taken, whatever it returns.
    void sync()
    {
        int v = 0;
        static_cast<void>(bus->read_16b(1, REG_ENABLE, &v));
    }
    // A field "key=value" of the simulator's description of joint `id`.
    long joint_field(int id, const std::string& key)
    {
        std::string line = sim.cmd("joint " + std::to_string(id));
        size_t at = line.find(" " + key + "=");
        if (at == std::string::npos)
            return -999999;
        return std::stol(line.substr(at + key.size() + 2));
    }

    simtest::RunSim sim;
    std::unique_ptr<Rservo3Cmd> bus;
};

}  // namespace bustest
