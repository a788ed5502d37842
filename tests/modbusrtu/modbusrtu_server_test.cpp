// The RTU server on a pseudo-terminal standing in for the RS-485 line: the
// driver's line ioctl fails there (ENOTTY), so the line is set up with
// termios, which the test reads back from its end of the pair.
#include <gtest/gtest.h>

#include <memory>

#include "modbus_fakes.h"
#include "modbus_wire.h"
#include "modbusrtu/modbus_tcp.h"
#include "modbusrtu/modbusrtu_server.h"
#include "modbusrtu/reg_store.h"
#include "ry_state/ry_state.h"
#include "support/proc_helpers.h"

namespace {

using test_support::wait_until;

// Some kernels refuse parity on a pseudo-terminal (nothing is framed there):
// then only the server's own record of the setting can be checked.
bool pty_takes_parity()
{
    Pty p;
    if (!p.open_pair())
        return false;
    int fd = open(p.slave.c_str(), O_RDWR | O_NOCTTY);
    struct termios t;
    tcgetattr(fd, &t);
    t.c_cflag |= PARENB;
    bool ok = tcsetattr(fd, TCSANOW, &t) == 0;
    close(fd);
    return ok;
}

class RtuServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_register_store_for_test();
        const double zero[7] = {};
        state_init(zero, 0, 0);  // the local address a task's argument list carries
        ASSERT_TRUE(pty_.open_pair());
        port_485_dev = pty_.slave;
    }
    void TearDown() override
    {
        server_.reset();
        offline_task_interpreter.clear();  // once the server thread is gone
        reset_register_store_for_test();
    }
    void start()
    {
        server_ = std::make_unique<ModbusrtuServer>(0);
        ASSERT_TRUE(server_->running());
    }
    // Sends a frame (CRC added) and returns the answer, CRC included.
    // An answer is waited for up to 5 s: a wait, not a bound, so a loaded
    // machine that holds up the server's thread does not fail the test.
    Bytes ask(const Bytes& frame, int first_ms = 5000, int quiet_ms = 60)
    {
        Bytes f = with_crc(frame);
        EXPECT_EQ(write(pty_.master, f.data(), f.size()), long(f.size()));
        return read_quiet(pty_.master, first_ms, quiet_ms);
    }

    Pty pty_;
    RtuScratchConfig cfg_;  // before the server, which writes its file
    FakeOfflineTasks tasks_;
    SeamBinding<OfflineTasks> bind_tasks_{&tasks_};
    std::unique_ptr<ModbusrtuServer> server_;
};

}  // namespace

TEST(KernelRelease, AtLeastSixTwelveTwentyTwo)
{
    struct Case {
        const char* release;
        bool ok;
    };
    for (Case c : {Case{"6.12.21", false}, Case{"6.12.22", true}, Case{"6.12.22-v8+", true}, Case{"6.13.0", true},
                   Case{"7.0.0", true}, Case{"5.15.99", false}, Case{"6.11.50", false}, Case{"6.12", false},
                   Case{"linux", false}}) {
        EXPECT_EQ(kernel_release_at_least(c.release, 6, 12, 22), c.ok) << c.release;
    }
}

TEST(RtuCodes, BaudAndParityTables)
{
    EXPECT_EQ(ModbusrtuServer::baud_from_code(0), 4800);
    EXPECT_EQ(ModbusrtuServer::baud_from_code(5), 115200);
    EXPECT_EQ(ModbusrtuServer::baud_from_code(12), 2500000);
    EXPECT_EQ(ModbusrtuServer::baud_from_code(13), 9600);
    EXPECT_EQ(ModbusrtuServer::code_from_baud(921600), 8);
    EXPECT_EQ(ModbusrtuServer::code_from_baud(1200), 1);
    EXPECT_EQ(ModbusrtuServer::parity_from_code(2), 'E');
    EXPECT_EQ(ModbusrtuServer::parity_from_code(7), 'N');
    EXPECT_EQ(ModbusrtuServer::code_from_parity('O'), 1);
    EXPECT_EQ(ModbusrtuServer::code_from_parity('x'), 0);
}

TEST_F(RtuServerTest, AnswersFromTheStoreAndOnlyForItsSlaveId)
{
    // Set before the server thread starts: it reads the path while serving,
    // and the terminal that orders the two is no ordering a race checker sees.
    offline_task_interpreter = "/opt/interp/python3";
    start();
    EXPECT_EQ(pty_.speed(), B9600);
    // Write a register, read 125 registers back: 255 bytes.
    EXPECT_EQ(ask({1, 6, 0, 20, 0xAB, 0xCD}), with_crc({1, 6, 0, 20, 0xAB, 0xCD}));
    Bytes r = ask({1, 3, 0, 0, 0, 125});
    ASSERT_EQ(r.size(), 255u);
    EXPECT_EQ(r[2], 250);
    EXPECT_EQ(r[3 + 40], 0xAB);
    EXPECT_EQ(r[3 + 41], 0xCD);
    EXPECT_EQ(r, with_crc(Bytes(r.begin(), r.end() - 2)));

    // Report slave id.
    const std::string text = "LMB3.1.10";
    Bytes id = {1, 17, 11, 0xB4, 0xFF};
    id.insert(id.end(), text.begin(), text.end());
    EXPECT_EQ(ask({1, 17}), with_crc(id));

    // A register write that asks for an offline task: started, or exception 4
    // when it cannot be handed over (the registers are written either way).
    EXPECT_EQ(ask({1, 16, 0, 48, 0, 1, 2, 0, 7}), with_crc({1, 16, 0, 48, 0, 1}));
    {
        // Under the fake's lock: the server thread reads these while serving.
        std::lock_guard<std::mutex> l(tasks_.m);
        ASSERT_EQ(tasks_.started.size(), 1u);
        tasks_.finished = 1;
        tasks_.refuse = 1;
    }
    EXPECT_EQ(ask({1, 16, 0, 48, 0, 1, 2, 0, 8}), with_crc({1, 0x90, 4}));
    EXPECT_EQ(get_holding_register_cell(48)->get_value(), 8);

    // Coils, mask write, write-and-read.
    EXPECT_EQ(ask({1, 15, 0, 40, 0, 10, 2, 0xFF, 0x01}), with_crc({1, 15, 0, 40, 0, 10}));
    EXPECT_EQ(ask({1, 1, 0, 40, 0, 10}), with_crc({1, 1, 2, 0xFF, 0x01}));
    EXPECT_EQ(ask({1, 22, 0, 20, 0xFF, 0x00, 0x00, 0x12}), with_crc({1, 22, 0, 20, 0xFF, 0x00, 0x00, 0x12}));
    EXPECT_EQ(ask({1, 23, 0, 20, 0, 2, 0, 21, 0, 1, 2, 0x12, 0x34}), with_crc({1, 23, 4, 0xAB, 0x12, 0x12, 0x34}));

    // Silence: function 7, a broadcast (executed), a frame for another slave
    // (after which the library takes the next frame within its response
    // time-out for that slave's answer, so it comes last).
    EXPECT_TRUE(ask({1, 7}, 300).empty());
    EXPECT_TRUE(ask({0, 6, 0, 30, 0, 9}, 300).empty());
    EXPECT_EQ(get_holding_register_cell(30)->get_value(), 9);
    EXPECT_TRUE(ask({2, 3, 0, 0, 0, 1}, 300).empty());
    sleep_us(600000);

    // Exceptions; a quantity error or an unknown function answers after the response time-out.
    EXPECT_EQ(ask({1, 3, 1, 0xF4, 0, 20}), with_crc({1, 0x83, 2}));
    EXPECT_EQ(ask({1, 5, 0, 7, 0x12, 0x34}), with_crc({1, 0x85, 3}));
    int64_t t0 = now_us();
    EXPECT_EQ(ask({1, 3, 0, 0, 0, 126}, 2000), with_crc({1, 0x83, 3}));
    EXPECT_GE(now_us() - t0, 400000);
    // The library frames a function it does not know as function code and CRC only.
    EXPECT_EQ(ask({1, 8}, 2000), with_crc({1, 0x88, 1}));
}

// A server made closed to its master (the controller's, until its start-up
// is complete) answers nothing; a request that waits on the line is answered
// once it is opened.
TEST_F(RtuServerTest, AServerClosedToItsMasterAnswersOnlyOnceOpened)
{
    server_ = std::make_unique<ModbusrtuServer>(0, false);
    ASSERT_TRUE(server_->running());
    EXPECT_EQ(ask({1, 6, 0, 20, 0x12, 0x34}, 300), Bytes{});
    server_->open_to_clients();
    EXPECT_EQ(read_quiet(pty_.master, 5000, 60), with_crc({1, 6, 0, 20, 0x12, 0x34}));
    EXPECT_EQ(ask({1, 3, 0, 20, 0, 1}), with_crc({1, 3, 2, 0x12, 0x34}));
}

TEST_F(RtuServerTest, SettingRegistersReachTheLineAndTheConfiguration)
{
    start();
    EXPECT_EQ(ask({1, 3, 0, 11, 0, 4}), with_crc({1, 3, 8, 0, 1, 0, 1, 0, 1, 0, 0}));
    // Baud code 5: answered at the old speed, the line changes about 200 ms later and is saved.
    int64_t t0 = now_us();
    EXPECT_EQ(ask({1, 6, 0, 12, 0, 5}, 1000, 20), with_crc({1, 6, 0, 12, 0, 5}));
    EXPECT_EQ(pty_.speed(), B9600);
    ASSERT_TRUE(wait_until([&] { return pty_.speed() == B115200; }, 2000000));
    EXPECT_GE(now_us() - t0, 150000);
    EXPECT_EQ(Rconfig::get_modbus_rtu_server_baud_code(), 5);
    EXPECT_TRUE(wait_until([&] { return cfg_.saved_has("modbus_rtu_server_baud_code=5"); }, 3000000))
        << cfg_.saved();

    // Settings a line cannot take are answered normally and change nothing.
    EXPECT_EQ(ask({1, 6, 0, 11, 0, 248}), with_crc({1, 6, 0, 11, 0, 248}));
    EXPECT_EQ(ask({1, 6, 0, 13, 0, 3}), with_crc({1, 6, 0, 13, 0, 3}));
    EXPECT_EQ(ask({1, 6, 0, 12, 0, 13}), with_crc({1, 6, 0, 12, 0, 13}));
    EXPECT_EQ(ask({1, 6, 0, 14, 0, 3}), with_crc({1, 6, 0, 14, 0, 3}));
    EXPECT_EQ(ask({1, 3, 0, 11, 0, 4}), with_crc({1, 3, 8, 0, 1, 0, 5, 0, 1, 0, 0}));

    // Parity written by another transport: applied while the line is idle,
    // saved only after the next answered RTU request.
    sleep_us(300000);
    const uint16_t even = 2;
    ASSERT_EQ(write_holding_registers(14, &even, 1), 0);
    ASSERT_TRUE(wait_until([&] { return server_->parity() == 'E'; }, 3000000));
    if (pty_takes_parity()) {
        EXPECT_TRUE(wait_until([&] { return (pty_.cflag() & (PARENB | PARODD)) == PARENB; }, 500000));
    }
    EXPECT_FALSE(cfg_.saved_has("modbus_rtu_server_parity_code=2"));
    EXPECT_EQ(ask({1, 3, 0, 14, 0, 1}), with_crc({1, 3, 2, 0, 2}));
    EXPECT_TRUE(wait_until([&] { return cfg_.saved_has("modbus_rtu_server_parity_code=2"); }, 3000000))
        << cfg_.saved();

    // Stop bits 2.
    EXPECT_EQ(ask({1, 6, 0, 13, 0, 2}), with_crc({1, 6, 0, 13, 0, 2}));
    EXPECT_TRUE(wait_until([&] { return (pty_.cflag() & CSTOPB) != 0; }, 5000000));
}

TEST_F(RtuServerTest, SlaveIdZeroOnlyExecutesBroadcasts)
{
    start();
    EXPECT_EQ(ask({1, 6, 0, 11, 0, 0}), with_crc({1, 6, 0, 11, 0, 0}));
    ASSERT_TRUE(wait_until([&] { return server_->slave_id() == 0; }, 5000000));
    // The line takes the next frame once the configuration is saved.
    ASSERT_TRUE(wait_until([&] { return cfg_.saved_has("modbus_rtu_server_id=0"); }, 3000000)) << cfg_.saved();
    EXPECT_TRUE(ask({0, 6, 0, 31, 0, 4}, 300).empty());
    EXPECT_TRUE(wait_until([] { return get_holding_register_cell(31)->get_value() == 4; }, 5000000));
    EXPECT_TRUE(ask({1, 3, 0, 0, 0, 1}, 300).empty());
}

TEST_F(RtuServerTest, InvalidSettingsOfTheFileFallBack)
{
    Rconfig::set_modbus_rtu_server_id(250);
    Rconfig::set_modbus_rtu_server_stop_bit(7);
    start();
    EXPECT_EQ(server_->slave_id(), 1);
    EXPECT_EQ(server_->stop_bits(), 1);
    EXPECT_EQ(Rconfig::get_modbus_rtu_server_stop_bit(), 1);  // the stop bits are corrected in memory
    EXPECT_EQ(Rconfig::get_modbus_rtu_server_id(), 250);      // the id is not
    EXPECT_EQ(ask({1, 3, 0, 11, 0, 1}), with_crc({1, 3, 2, 0, 250}));
    // Gone with the server: plain cells again.
    server_.reset();
    EXPECT_EQ(get_holding_register_cell(11)->hooks(), nullptr);
    EXPECT_EQ(get_holding_register_cell(11)->get_value(), 250);
}

TEST_F(RtuServerTest, WithoutTheDeviceTheLineStaysUnserved)
{
    port_485_dev = "/nonexistent/ttyAMA3";
    server_ = std::make_unique<ModbusrtuServer>(0);
    EXPECT_FALSE(server_->running());
    // The setting registers stay plain cells.
    EXPECT_EQ(get_holding_register_cell(12)->hooks(), nullptr);
}
