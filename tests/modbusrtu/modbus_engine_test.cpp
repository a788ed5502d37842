// One request engine behind both transports: the same request PDUs go through
// the Modbus TCP transaction and the RTU reply (on a socket pair standing in
// for the line), and both must answer the same PDU and leave the same store,
// but where the transports differ on purpose.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "modbus_fakes.h"
#include "modbus_wire.h"
#include "modbusrtu/modbus_tcp.h"
#include "modbusrtu/modbusrtu_server.h"
#include "modbusrtu/reg_store.h"

namespace {

// Frames every request PDU for TCP and for RTU in turn, lets modbus_tcp_serve and
// modbus_reply_store answer it, and compares what is left once the framing is taken off again.
// tcp_pdu and rtu_pdu add and check that framing, so the case tables hold bare PDUs. Both
// transports work on one process-wide register store, so preset() must run before each of them and
// the digest of the first run must be taken before the second preset. The reply to an RTU request
// is read back from the far end of a socket pair, in the same thread.
class BothTransports : public ::testing::Test {
protected:
    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer_ = sv[1];
        // A silent request leaves nothing to read; on a blocking socket the read in rtu_pdu would
        // then hang the test.
        fcntl(peer_, F_SETFL, O_NONBLOCK);
        ctx_.device = "/dev/null";
        // modbus_new_rtu only keeps the device name and line settings and opens nothing; the
        // context gets its descriptor from modbus_set_socket below.
        ctx_.mb = modbus_new_rtu(ctx_.device.c_str(), 9600, 'N', 8, 1);
        ASSERT_NE(ctx_.mb, nullptr);
        // Must match the address byte rtu_pdu puts in front of each PDU.
        modbus_set_slave(ctx_.mb, 1);
        modbus_set_socket(ctx_.mb, sv[0]);
        ctx_.fd = sv[0];
        // A quantity error waits the response time-out before its answer.
        modbus_set_response_timeout(ctx_.mb, 0, 1);
        // All four tables start at address 0 and have the store's own sizes, so the mapping has
        // the same address limits as the store.
        mapping_ = modbus_mapping_new_start_address(0, kCoilCount, 0, kDiscreteInputCount, 0, kHoldingRegisterCount,
                                                    0, kInputRegisterCount);
        ASSERT_NE(mapping_, nullptr);
    }
    void TearDown() override
    {
        // modbus_free does not close the descriptor; it is closed once, through the copy in
        // ctx_.fd.
        modbus_set_socket(ctx_.mb, -1);
        modbus_free(ctx_.mb);
        modbus_mapping_free(mapping_);
        close(ctx_.fd);
        close(peer_);
        reset_register_store_for_test();
    }

    // The store every case starts from.
    static void preset()
    {
        reset_register_store_for_test();
        get_holding_register_cell(5)->set_value(0x1234);
        get_holding_register_cell(6)->set_value(0xFFFF);
        get_coil_cell(3)->set_value(1);
        get_discrete_input_cell(1)->set_value(1);
        get_input_register_cell(2)->set_value(7);
    }
    // What a write may have changed.
    static Bytes store_digest()
    {
        // 64 registers as two bytes each and 64 coils as one byte each: 192 bytes. The writes
        // accepted in the case table all land below address 64; a case that writes higher needs a
        // wider digest to be noticed.
        Bytes d;
        uint16_t regs[64];
        uint8_t bits[64];
        EXPECT_EQ(read_holding_registers(0, 64, regs), 0);
        EXPECT_EQ(read_coils(0, 64, bits), 0);
        for (uint16_t r : regs)
            d.insert(d.end(), {uint8_t(r >> 8), uint8_t(r)});
        d.insert(d.end(), bits, bits + 64);
        return d;
    }

    Bytes tcp_pdu(const Bytes& pdu)
    {
        const Bytes req = mbap(0x0102, 9, pdu);
        uint8_t out[kModbusTcpAduBytes];
        const int n = modbus_tcp_serve(req.data(), static_cast<int>(req.size()), out, sizeof(out));
        EXPECT_GE(n, kModbusTcpHeaderBytes + 2);
        if (n < kModbusTcpHeaderBytes + 2)
            return {};
        EXPECT_EQ(Bytes(out, out + 4), Bytes(req.begin(), req.begin() + 4));
        // The MBAP length counts from the unit id on, so the six bytes up to and including the
        // length field are added: an exception has length 3 and n = 9.
        EXPECT_EQ((out[4] << 8 | out[5]) + 6, n);
        return Bytes(out + kModbusTcpHeaderBytes, out + n);
    }
    // Empty when nothing is answered.
    Bytes rtu_pdu(const Bytes& pdu)
    {
        Bytes req = with_crc(join({1}, pdu));
        uint8_t rsp[kRtuMaxAdu] = {};
        const int sent = modbus_reply_store(&ctx_, req.data(), rsp, static_cast<int>(req.size()), mapping_);
        uint8_t wire[kRtuMaxAdu];
        const long got = read(peer_, wire, sizeof(wire));
        // With nothing sent, the peer must find nothing either: the read gives -1 on the empty
        // socket.
        if (sent <= 0) {
            EXPECT_LE(got, 0);
            return {};
        }
        EXPECT_EQ(got, sent);
        // A failed read returns -1, which would make the end of the range lie before its start; it
        // becomes an empty frame instead.
        const Bytes frame(wire, wire + (got > 0 ? got : 0));
        // Address, function code and two CRC bytes are the least that can be taken apart below.
        if (frame.size() < 4)
            return {};
        EXPECT_EQ(frame, with_crc(Bytes(frame.begin(), frame.end() - 2)));
        EXPECT_EQ(frame[0], 1);
        return Bytes(frame.begin() + 1, frame.end() - 2);
    }

    RtuContext ctx_;
    modbus_mapping_t* mapping_ = nullptr;
    int peer_ = -1;
    // Declared before its binding, so it is destroyed after it and the binding never points to a
    // dead object.
    FakeOfflineTasks tasks_;
    SeamBinding<OfflineTasks> bind_tasks_{&tasks_};
};

}  // namespace

TEST_F(BothTransports, AnswerTheSamePduAndLeaveTheSameStore)
{
    // The 11 counts the bytes after it: 0xB4, 0xFF and nine characters.
    const Bytes report_id = join({17, 11, 0xB4, 0xFF}, Bytes{'L', 'M', 'B', '3', '.', '1', '.', '1', '0'});
    struct Case {
        const char* what;
        Bytes pdu;
        Bytes answer;      // both transports, or TCP's where RTU differs
        Bytes rtu_answer;  // empty: as TCP
        // Needs a flag of its own, because an empty rtu_answer already means the same answer as
        // TCP.
        bool rtu_silent;   // RTU answers nothing
    };
    // Addresses are judged by the end of the range: 500 + 20 = 520 is past 512 registers, 120 + 9
    // = 129 past 128 input registers. Coil 3 from preset() comes back as bit 3 of the first byte,
    // 0x08. Function 23 writes before it reads: register 6 answers 77, not the preset 0xFFFF.
    const Case cases[] = {
        {"read coils", join({1}, u16s({0, 10})), {1, 2, 0x08, 0x00}, {}, false},
        {"read discrete inputs", join({2}, u16s({0, 3})), {2, 1, 0x02}, {}, false},
        {"read holding registers", join({3}, u16s({4, 3})), join({3, 6}, u16s({0, 0x1234, 0xFFFF})), {}, false},
        {"read input registers", join({4}, u16s({2, 1})), {4, 2, 0, 7}, {}, false},
        {"read 0 registers", join({3}, u16s({0, 0})), {0x83, 3}, {}, false},
        {"read 126 registers", join({3}, u16s({0, 126})), {0x83, 3}, {}, false},
        {"read past the table", join({3}, u16s({500, 20})), {0x83, 2}, {}, false},
        {"read input registers past 128", join({4}, u16s({120, 9})), {0x84, 2}, {}, false},
        {"read 2001 coils", join({1}, u16s({0, 2001})), {0x81, 3}, {}, false},
        {"read coils past 512", join({1}, u16s({510, 3})), {0x81, 2}, {}, false},
        {"single coil on", join({5}, u16s({7, 0xFF00})), join({5}, u16s({7, 0xFF00})), {}, false},
        {"single coil off", join({5}, u16s({3, 0})), join({5}, u16s({3, 0})), {}, false},
        {"single coil 0x1234", join({5}, u16s({7, 0x1234})), {0x85, 3}, {}, false},
        {"single coil at 512", join({5}, u16s({512, 0xFF00})), {0x85, 2}, {}, false},
        // RTU tests the address of a single write before its value.
        {"single coil 0x1234 at 600", join({5}, u16s({600, 0x1234})), {0x85, 3}, {0x85, 2}, false},
        {"single register", join({6}, u16s({9, 0xBEEF})), join({6}, u16s({9, 0xBEEF})), {}, false},
        {"single register at 512", join({6}, u16s({512, 1})), {0x86, 2}, {}, false},
        {"ten coils", join(join({15}, u16s({20, 10})), {2, 0xA5, 0x02}), join({15}, u16s({20, 10})), {}, false},
        {"15 with 10 coils in 1 byte", join(join({15}, u16s({0, 10})), {1, 0xFF}), {0x8F, 3}, {}, false},
        {"15 past the table", join(join({15}, u16s({510, 10})), {2, 0xFF, 0x03}), {0x8F, 2}, {}, false},
        {"two registers", join(join({16}, u16s({10, 2})), join({4}, u16s({0xBEEF, 0x0102}))),
         join({16}, u16s({10, 2})), {}, false},
        {"16 with byte count 5 for 2", join(join({16}, u16s({0, 2})), {5, 0, 1, 0, 2, 0}), {0x90, 3}, {}, false},
        {"16 past the table", join(join({16}, u16s({511, 2})), join({4}, u16s({1, 2}))), {0x90, 2}, {}, false},
        {"mask write", join({22}, u16s({5, 0x00FF, 0x1200})), join({22}, u16s({5, 0x00FF, 0x1200})), {}, false},
        {"mask write at 600", join({22}, u16s({600, 0x00FF, 0x1200})), {0x96, 2}, {}, false},
        {"write and read", join(join({23}, u16s({5, 2, 6, 1})), join({2}, u16s({77}))),
         join({23, 4}, u16s({0x1234, 77})), {}, false},
        {"23 with 122 registers to write", join({23}, u16s({0, 1, 0, 122})), {0x97, 3}, {}, false},
        {"23 reading past the table", join(join({23}, u16s({510, 5, 6, 1})), join({2}, u16s({77}))), {0x97, 2},
         {}, false},
        {"function 8", {8}, {0x88, 1}, {}, false},
        // Only the RTU line reports its slave id and keeps quiet on code 7.
        {"report slave id", {17}, {0x91, 1}, report_id, false},
        {"function 7", {7}, {0x87, 1}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        preset();
        EXPECT_EQ(tcp_pdu(c.pdu), c.answer);
        // Taken now, since the next preset() wipes what the TCP request wrote.
        const Bytes after_tcp = store_digest();
        preset();
        const Bytes rtu = rtu_pdu(c.pdu);
        if (c.rtu_silent)
            EXPECT_TRUE(rtu.empty());
        else
            EXPECT_EQ(rtu, c.rtu_answer.empty() ? c.answer : c.rtu_answer);
        // Compared for refused and silent requests too, so neither transport may write something
        // the other does not.
        EXPECT_EQ(store_digest(), after_tcp);
    }
}

// The framing itself is right: mbap() and with_crc() work on the shortened PDU, so length field
// and CRC fit it and only the PDU's own length can give the request away. In the function 16 case
// the byte count says 4 but three data bytes follow.
TEST_F(BothTransports, ShortRequestsAreRefusedWithoutReadingPastThem)
{
    // Each PDU lacks its last byte; on the RTU line it ends right before the CRC.
    const Bytes cases[] = {
        join({3}, {0, 0, 0}),
        join({15}, u16s({0, 10})),
        join(join({16}, u16s({0, 2})), {4, 0, 1, 0}),
        join({23}, u16s({0, 1, 0, 1})),
    };
    for (const Bytes& pdu : cases) {
        // As an int, since a uint8_t would be printed as a character.
        SCOPED_TRACE(int(pdu[0]));
        preset();
        // An exception answers with the function code plus 0x80: 16 becomes 0x90.
        const Bytes refused = {uint8_t(pdu[0] + 0x80), 3};
        EXPECT_EQ(tcp_pdu(pdu), refused);
        EXPECT_EQ(rtu_pdu(pdu), refused);
    }
}
