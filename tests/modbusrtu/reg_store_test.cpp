// The register store: range rules, hooks, the write-only-on-change rule and
// concurrent binding.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "modbusrtu/reg_store.h"

namespace {

class RegStoreTest : public ::testing::Test {
protected:
    void SetUp() override { reset_register_store_for_test(); }
    void TearDown() override { reset_register_store_for_test(); }
};

}  // namespace

TEST_F(RegStoreTest, RangesAreTestedBeforeAnyCellIsTouched)
{
    int reads = 0;
    get_coil_cell(510)->set_read_hook([&](uint8_t v) {
        ++reads;
        return v;
    });
    uint8_t bits[3];
    EXPECT_EQ(read_coils(510, 3, bits), kModbusExIllegalAddress);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(read_coils(510, 2, bits), 0);
    EXPECT_EQ(reads, 1);

    uint16_t regs[512];
    EXPECT_EQ(read_holding_registers(-1, 1, regs), kModbusExIllegalAddress);
    EXPECT_EQ(read_holding_registers(0, 512, regs), 0);
    EXPECT_EQ(read_input_registers(0, 129, regs), kModbusExIllegalAddress);
    EXPECT_EQ(read_discrete_inputs(127, 2, bits), kModbusExIllegalAddress);
    EXPECT_EQ(mask_write_register(512, 0, 0), kModbusExIllegalAddress);

    // A valid write range with a read range beyond the table writes nothing.
    const uint16_t v[2] = {7, 8};
    EXPECT_EQ(write_read_registers(10, v, 2, 500, 13, regs), kModbusExIllegalAddress);
    EXPECT_EQ(get_holding_register_cell(10)->get_value(), 0);

    EXPECT_EQ(get_input_register_cell(128), nullptr);
    EXPECT_EQ(get_coil_cell(-1), nullptr);
    EXPECT_NE(get_holding_register_cell(511), nullptr);
}

TEST_F(RegStoreTest, PlainCellsKeepWhatWasWritten)
{
    const uint8_t in[4] = {1, 0, 5, 0};
    EXPECT_EQ(write_coils(100, in, 4), 0);
    uint8_t out[4];
    EXPECT_EQ(read_coils(100, 4, out), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 0, 1, 0}));

    const uint16_t w[3] = {0xFFFF, 2, 3};
    uint16_t r[4];
    EXPECT_EQ(write_read_registers(200, w, 3, 199, 4, r), 0);
    EXPECT_EQ(std::vector<uint16_t>(r, r + 4), (std::vector<uint16_t>{0, 0xFFFF, 2, 3}));
    EXPECT_EQ(mask_write_register(200, 0x00F0, 0x0102), 0);
    EXPECT_EQ(get_holding_register_cell(200)->get_value(), 0x01F2);  // 0x00F0 kept, 0x0102 outside the AND mask
}

TEST_F(RegStoreTest, WriteHooksRunOnlyOnChangeAndMayRefuse)
{
    std::vector<uint8_t> coil_writes;
    BitCell* coil = get_coil_cell(145);
    coil->set_read_hook([](uint8_t) { return uint8_t(1); });
    coil->set_write_hook([&](uint8_t v) {
        coil_writes.push_back(v);
        return 0;
    });
    const uint8_t one = 1, zero = 0;
    EXPECT_EQ(write_coils(145, &one, 1), 0);
    EXPECT_TRUE(coil_writes.empty());  // the coil already reads 1
    EXPECT_EQ(write_coils(145, &zero, 1), 0);
    EXPECT_EQ(coil_writes, std::vector<uint8_t>{0});

    // A refusing hook leaves the cached value; the rest of the range is still written.
    WordCell* reg = get_holding_register_cell(40);
    reg->set_value(9);
    reg->set_write_hook([](uint16_t) { return 3; });
    const uint16_t vals[2] = {1, 2};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(write_holding_registers(40, vals, 2), 0);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reg->get_value(), 9);
    EXPECT_EQ(get_holding_register_cell(41)->get_value(), 2);
    // The request is answered as done: the log line is where the refusal shows.
    EXPECT_NE(log.find("Modbus write refused: holding register 40 := 1 (result 3: the write to the device failed); "
                       "it keeps 9"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("register 41"), std::string::npos) << log;

    // The mask write with AND 0xFFFF and OR 0 changes nothing and calls no hook.
    int calls = 0;
    reg->set_write_hook([&](uint16_t) {
        ++calls;
        return 0;
    });
    EXPECT_EQ(mask_write_register(40, 0xFFFF, 0), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(mask_write_register(40, 0xFFF0, 0x0006), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(reg->get_value(), 0x0006 | (9 & 0xFFF0));
}

TEST_F(RegStoreTest, ReadHookResultBecomesTheCachedValue)
{
    WordCell* c = get_input_register_cell(33);
    uint16_t next = 41;
    std::vector<uint16_t> seen;  // cached values handed to the hook
    c->set_read_hook([&](uint16_t cached) {
        seen.push_back(cached);
        return next;
    });
    uint16_t v = 0;
    EXPECT_EQ(read_input_registers(33, 1, &v), 0);
    EXPECT_EQ(v, 41);
    EXPECT_EQ(c->get_value(), 41);
    next = 42;
    EXPECT_EQ(c->read(), 42);
    EXPECT_EQ(seen, (std::vector<uint16_t>{0, 41}));
    // Setting one kind of hook keeps the other.
    c->set_write_hook([](uint16_t) { return 1; });
    EXPECT_EQ(c->read(), 42);
    const RegHooks<uint16_t>* h = c->hooks();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->flags, kHookRead | kHookReadCallable | kHookWrite | kHookWriteCallable);
}

// Hooks bound while other threads read the same cells: every read sees either
// the plain cell or a complete hook, never a half-installed one.
TEST_F(RegStoreTest, BindingIsSafeAgainstConcurrentReaders)
{
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            uint16_t v[8];
            while (!stop.load()) {
                if (read_holding_registers(300, 8, v) != 0)
                    ++bad;
                for (uint16_t x : v)
                    if (x != 0 && x < 1000)
                        ++bad;
            }
        });
    }
    for (int round = 0; round < 200; ++round)
        for (int a = 300; a < 308; ++a)
            get_holding_register_cell(a)->set_read_hook([round](uint16_t) { return uint16_t(1000 + round); });
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}
