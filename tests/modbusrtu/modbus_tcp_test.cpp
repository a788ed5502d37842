// Modbus TCP transactions against the register store, and the offline-task
// rule of register writes.
#include <gtest/gtest.h>

#include "modbus_fakes.h"
#include "modbusrtu/modbus_tcp.h"
#include "modbusrtu/reg_store.h"
#include "ry_state/ry_state.h"

namespace {

// Hands complete MBAP frames to modbus_tcp_serve and checks the answer byte by byte, then the
// register store and the offline tasks that a write leaves behind. transact() runs one request,
// and exception_of() builds on it for refused ones. The fake task runner records argument lists
// instead of starting anything. Store and interpreter path are process-wide: the fixture resets
// the store around each test, and the task test clears the path itself. The last test exercises
// the ADU buffer alone.
class ModbusTcpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_register_store_for_test();
        const double zero[7] = {};
        state_init(zero, 0, 0);  // the local address a task's argument list carries
    }
    void TearDown() override { reset_register_store_for_test(); }

    Bytes transact(const Bytes& req)
    {
        uint8_t out[kModbusTcpAduBytes];
        int n = modbus_tcp_serve(req.data(), static_cast<int>(req.size()), out, sizeof(out));
        // A result of zero or less becomes an empty answer, which fails the caller's comparison
        // instead of forming a reversed range.
        return Bytes(out, out + (n > 0 ? n : 0));
    }
    // Function byte and exception code of a response, after checking the echoed header.
    std::pair<int, int> exception_of(const Bytes& req)
    {
        Bytes r = transact(req);
        EXPECT_EQ(r.size(), 9u);
        // EXPECT_EQ does not leave the function, so this return keeps the indexing below within
        // the vector; -1 matches no function or code.
        if (r.size() != 9)
            return {-1, -1};
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), Bytes(req.begin(), req.begin() + 4));
        // Unit id, function and exception code make the 3.
        EXPECT_EQ(r[5], 3);  // MBAP length
        EXPECT_EQ(r[6], req[6]);
        return {r[7], r[8]};
    }

    FakeRobot robot_;
    FakeOfflineTasks tasks_;
    SeamBinding<OfflineTasks> bind_tasks_{&tasks_};
};

}  // namespace

TEST_F(ModbusTcpTest, RefusedRequestsAnswerTheirException)
{
    struct Case {
        const char* what;
        Bytes pdu;
        int code;
    };
    // Quantities are tried one above the protocol's limits: 125 registers, 2000 coils, and 121
    // registers written by function 23. Ten coils need two data bytes, so a byte count of 1 is
    // refused; a count of 2 is right but still refused when only one byte follows.
    const Case cases[] = {
        {"function 8", {0x08, 0, 0, 0, 0}, 1},
        {"read 0 registers", join({3}, u16s({0, 0})), 3},
        {"read 126 registers", join({3}, u16s({0, 126})), 3},
        {"read past the table", join({3}, u16s({500, 20})), 2},
        {"read input registers past 128", join({4}, u16s({120, 9})), 2},
        {"read 2001 coils", join({1}, u16s({0, 2001})), 3},
        {"single coil 0x1234", join({5}, u16s({7, 0x1234})), 3},
        {"single coil at 512", join({5}, u16s({512, 0xFF00})), 2},
        {"16 with byte count 5 for 2 registers", join(join({16}, u16s({0, 2})), {5, 0, 1, 0, 2, 0}), 3},
        {"15 with 10 coils in 1 byte", join(join({15}, u16s({0, 10})), {1, 0xFF}), 3},
        {"15 with byte count beyond the frame", join(join({15}, u16s({0, 10})), {2, 0xFF}), 3},
        {"23 with 122 registers to write", join({23}, u16s({0, 1, 0, 122})), 3},
        {"short request", {3, 0}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [fn, code] = exception_of(mbap(0x1234, 0x11, c.pdu));
        EXPECT_EQ(fn, (c.pdu[0] + 0x80) & 0xFF);
        EXPECT_EQ(code, c.code);
    }
    // The refused coil write changed nothing.
    EXPECT_EQ(get_coil_cell(7)->get_value(), 0);
}

TEST_F(ModbusTcpTest, ReadsAndWritesEchoTheirHeaderAndData)
{
    // Write two registers, read them back with transaction and unit id echoed.
    Bytes r = transact(mbap(7, 0x2A, join(join({16}, u16s({100, 2})), join({4}, u16s({0xBEEF, 0x0102})))));
    // A multiple write answers with start and quantity only, not with the data.
    EXPECT_EQ(r, mbap(7, 0x2A, join({16}, u16s({100, 2}))));
    r = transact(mbap(8, 0x2A, join({3}, u16s({99, 3}))));
    // Reading from 99 also shows that the write at 100 left its neighbour at 0.
    EXPECT_EQ(r, mbap(8, 0x2A, join({3, 6}, u16s({0, 0xBEEF, 0x0102}))));

    // Ten coils from two bytes, least significant bit first.
    r = transact(mbap(9, 1, join(join({15}, u16s({20, 10})), {2, 0b10100101, 0b10})));
    EXPECT_EQ(r, mbap(9, 1, join({15}, u16s({20, 10}))));
    r = transact(mbap(10, 1, join({1}, u16s({20, 10}))));
    // Coils 20, 22, 25 and 27 are set from the first byte and 29 from the second, whose six spare
    // bits come back as 0.
    EXPECT_EQ(r, mbap(10, 1, {1, 2, 0b10100101, 0b10}));

    r = transact(mbap(11, 1, join({5}, u16s({3, 0xFF00}))));
    EXPECT_EQ(r, mbap(11, 1, join({5}, u16s({3, 0xFF00}))));
    EXPECT_EQ(get_coil_cell(3)->get_value(), 1);
    r = transact(mbap(12, 1, join({6}, u16s({5, 0x8001}))));
    EXPECT_EQ(r, mbap(12, 1, join({6}, u16s({5, 0x8001}))));

    r = transact(mbap(13, 1, join({22}, u16s({5, 0x00FF, 0x1200}))));
    EXPECT_EQ(r, mbap(13, 1, join({22}, u16s({5, 0x00FF, 0x1200}))));
    // Mask write keeps the AND bits and takes the others from the OR mask: (0x8001 & 0x00FF) |
    // (0x1200 & 0xFF00) = 0x1201. It builds on the 0x8001 written just before.
    EXPECT_EQ(get_holding_register_cell(5)->get_value(), 0x1201);

    // Write 1 at 6, read 5..6 in one request.
    r = transact(mbap(14, 1, join(join({23}, u16s({5, 2, 6, 1})), join({2}, u16s({77})))));
    EXPECT_EQ(r, mbap(14, 1, join({23, 4}, u16s({0x1201, 77}))));

    // Input registers and discrete inputs are only read.
    get_input_register_cell(127)->set_value(0x5555);
    get_discrete_input_cell(0)->set_value(1);
    // 127 is the last of the 128 input registers.
    EXPECT_EQ(transact(mbap(15, 1, join({4}, u16s({127, 1})))), mbap(15, 1, join({4, 2}, u16s({0x5555}))));
    EXPECT_EQ(transact(mbap(16, 1, join({2}, u16s({0, 3})))), mbap(16, 1, {2, 1, 1}));
}

TEST_F(ModbusTcpTest, RegisterWritesStartOfflineTasksAsArgumentLists)
{
    offline_task_interpreter = "/opt/interp/python3";
    // Builds a function 16 request whose quantity and byte count follow from the list: three
    // values give 3 and 6.
    auto write = [&](int start, std::initializer_list<int> vals) {
        Bytes pdu = join({16}, u16s({start, static_cast<int>(vals.size())}));
        pdu.push_back(static_cast<uint8_t>(2 * vals.size()));
        return transact(mbap(1, 1, join(pdu, u16s(vals))));
    };
    // A write starting at 48 means task 0, with the written values as parameters, padded to five
    // digits.
    write(48, {1, 20, 300});
    ASSERT_EQ(tasks_.started.size(), 1u);
    EXPECT_EQ(tasks_.started[0], (std::vector<std::string>{"/opt/interp/python3", "./scripts/run_tasks.py",
                                                           "127.0.0.1", "0", "00001", "00020", "00300"}));
    // Another write while it runs writes and answers, but starts nothing.
    Bytes r = write(48, {4, 5});
    // The normal answer: seven header bytes, function, start and quantity. The fake cleared its
    // finished flag when it took the first task, which is what holds this one back.
    EXPECT_EQ(r.size(), 12u);
    EXPECT_EQ(tasks_.started.size(), 1u);
    EXPECT_EQ(get_holding_register_cell(48)->get_value(), 4);

    tasks_.finished = 1;
    write(47, {9});  // one value at 47: no task
    EXPECT_EQ(tasks_.started.size(), 1u);
    // At 47 the first value is the task number, passed without padding, and the rest are
    // parameters.
    write(47, {9, 65535});
    ASSERT_EQ(tasks_.started.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(tasks_.started[1].begin() + 3, tasks_.started[1].end()),
              (std::vector<std::string>{"9", "65535"}));

    // 40 registers at 49: all written, 31 parameters.
    tasks_.finished = 1;
    std::vector<uint16_t> vals(40);
    for (int i = 0; i < 40; ++i)
        vals[i] = static_cast<uint16_t>(i + 1);
    std::string params;
    int task_no = -1;
    std::vector<std::string> argv = offline_task_argv(49, vals.data(), 40, &task_no, &params);
    EXPECT_EQ(task_no, 1);
    // Interpreter, script, address and task number come before the parameters.
    EXPECT_EQ(argv.size(), 4u + 31u);
    // The values count up from 1, so the last one kept is the 31st and nine are dropped.
    EXPECT_EQ(argv.back(), "00031");
    EXPECT_EQ(params.substr(0, 12), " 00001 00002");

    struct Rule {
        int start, task, params;
    };
    // The parameter limits all end at register 79: 49 + 31, 50 + 30 and 64 + 16 each make 80.
    for (Rule rule : {Rule{50, 3, 30}, Rule{64, 2, 16}}) {
        argv = offline_task_argv(rule.start, vals.data(), 40, &task_no, &params);
        EXPECT_EQ(task_no, rule.task);
        EXPECT_EQ(argv.size(), 4u + rule.params);
    }
    EXPECT_TRUE(offline_task_argv(51, vals.data(), 3, &task_no, &params).empty());

    // A task that cannot be started (a relative interpreter is never run; the
    // runner found no way to hand it over) is a failure the master sees:
    // exception 4, the registers written all the same.
    tasks_.finished = 1;
    offline_task_interpreter = "python3";
    EXPECT_EQ(write(50, {1}), mbap(1, 1, {0x90, 4}));
    // Still 2: the relative path is turned down before the runner is asked.
    EXPECT_EQ(tasks_.started.size(), 2u);
    offline_task_interpreter = "/opt/interp/python3";
    tasks_.refuse = 1;
    EXPECT_EQ(write(50, {2}), mbap(1, 1, {0x90, 4}));
    // The fake records the arguments before it refuses, so this attempt counts although no task
    // runs.
    EXPECT_EQ(tasks_.started.size(), 3u);
    EXPECT_EQ(get_holding_register_cell(50)->get_value(), 2);
    offline_task_interpreter.clear();
}

TEST_F(ModbusTcpTest, AduGrowsOnlyWhenAsked)
{
    ModbusTcpAdu a(4);
    EXPECT_EQ(a.capacity, 12u);
    const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    a.assign(bytes, 10);
    a.append(bytes, 10);
    EXPECT_EQ(a.length, 20u);
    EXPECT_GE(a.capacity, 20u);
    // pdu points into the buffer, so it has to be set again whenever growing moves the buffer.
    EXPECT_EQ(a.pdu, a.buffer + 7);
    EXPECT_EQ(a.buffer[19], 10);
    a.reserve(300);
    // The request is for PDU bytes; the seven header bytes come on top.
    EXPECT_EQ(a.capacity, 307u);
    // Index 12 holds the third byte of the appended copy, so the contents survived the growth.
    EXPECT_EQ(a.buffer[12], 3);
}
