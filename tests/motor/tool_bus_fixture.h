#pragma once
// The tool bus of the controller against the device simulator program: the
// fixture starts the simulator in a private root (serial number on the base and
// tool boards), opens its tool bus as the process-wide tool bus and gives each
// test a clean robot state.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bus_peer.h"
#include "debug/log_write_buf.h"
#include "device_sim/sim_harness.h"
#include "joint_bus_fixture.h"
#include "motor/rservo3_cmd.h"
#include "motor/tgpio_fun.h"
#include "ry_state/ry_state.h"
#include "seam/seam.h"

namespace tooltest {

constexpr const char* kBoardSn = "KI850312345678";  // a six-axis arm

// A control box that reports an emergency stop (1) or none (0).
struct FixedEstop final : EstopSource {
    int value = 0;
    int estop_state() override { return value; }
};

class ToolBusTest : public ::testing::Test {
protected:
    ToolBusTest() : sim({"--serial", kBoardSn}) {}

    void SetUp() override
    {
        ASSERT_TRUE(sim.ready()) << "simulator did not come up";
        bus = std::make_unique<Rservo3Cmd>((sim.root() + "/dev/ttyAMA2").c_str(), bustest::test_rx_priority(),
                                           "tgpio_485");
        ASSERT_TRUE(bus->is_open());
        bus->set_try_timeout_us(bustest::kTestTryTimeoutUs);
        TgpioFun::set_tool_bus(bus.get());
        TgpioFun::set_modbus_timeout(bustest::kTestTryTimeoutUs, TOOL_ID_BOARD);
        TgpioFun::set_modbus_timeout(bustest::kTestTryTimeoutUs, TOOL_ID_CONTROL_BOX);
        bustest::clean_state();
        sim.cmd("log clear");
    }
    void TearDown() override
    {
        TgpioFun::stop_proc();
        TgpioFun::set_tool_bus(nullptr);
        bus.reset();
        set_err(0);
    }
    // Simulator log lines of requests to `id` (and register, when given as "reg=0x....").
    std::vector<std::string> requests(int id, const std::string& reg = "")
    {
        std::vector<std::string> parts = {" id=" + std::to_string(id) + " "};
        if (!reg.empty())
            parts.push_back(reg);
        return bustest::lines_with(sim.cmd("log peek"), parts);
    }

    simtest::RunSim sim;
    std::unique_ptr<Rservo3Cmd> bus;
};

}  // namespace tooltest
