/*
 * Decodes one Modbus request PDU, tests it, runs it on the register store and builds the response
 * PDU. modbus_answer() makes a temporary Engine per request, and run() picks a handler by function
 * code. A handler tests the frame before it reads further fields, calls the store, and adds data
 * to the response only once the store has accepted. It reports through a Fault, which run() turns
 * into a two-byte exception answer. Nothing here outlives a call, so the store is the only state
 * requests share.
 */
#include "modbusrtu/modbus_engine.h"

#include <cstring>

#include "modbusrtu/reg_store.h"
#include "modbusrtu/register_tasks.h"

namespace {
// The limits keep every PDU within kModbusMaxPdu: 2000 bits pack into 250 bytes, and with function
// code and byte count that makes 252 of 253. They also size the handlers' stack arrays.
constexpr int kMaxReadBits = 2000;           // codes 1, 2
constexpr int kMaxReadRegisters = 125;       // codes 3, 4, 23 (read)
constexpr int kMaxWriteBits = 1968;          // code 15
constexpr int kMaxWriteRegisters = 123;      // code 16
// Two registers fewer than code 16, because ten bytes precede the data instead of six: 10 + 2 *
// 121 = 252.
constexpr int kMaxWriteReadRegisters = 121;  // code 23 (write)
constexpr const char* kSlaveIdText = "LMB3.1.10";  // code 17: library abbreviation and version

// Smallest request PDU of each function, function code included.
constexpr int kReadPdu = 5;        // codes 1 to 6: address, quantity or value
// Also the offset of the first data byte, as is kWriteReadPdu for code 23.
constexpr int kWriteManyPdu = 6;   // codes 15, 16: address, quantity, byte count
constexpr int kMaskWritePdu = 7;   // code 22: address, AND mask, OR mask
constexpr int kWriteReadPdu = 10;  // code 23: read address and quantity, write address and quantity, byte count

// What a handler found wrong (code 0: nothing).
struct Fault {
    uint8_t code;
    bool discard;  // see ModbusAnswer::discard_line
};
constexpr Fault kOk{0, false};
// Answers the same exception as kBadValue; the two differ only in whether an RTU line is drained
// first.
constexpr Fault kBadQuantity{kModbusExIllegalValue, true};
constexpr Fault kBadValue{kModbusExIllegalValue, false};
constexpr Fault kBadAddress{kModbusExIllegalAddress, false};
constexpr Fault kUnknownFunction{kModbusExIllegalFunction, true};
constexpr Fault kServerFailure{kModbusExServerFailure, false};

// A nonzero store result goes out unchanged as the exception code, so the store must return values
// that fit a byte.
Fault store_result(int r)
{
    return r == 0 ? kOk : Fault{static_cast<uint8_t>(r), false};
}

// Modbus sends the high byte first: 0x1234 becomes 0x12, 0x34.
void put_u16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Packs count bits (one byte each) least significant bit first; returns the bytes used.
int pack_bits(const uint8_t* bits, int count, uint8_t* out)
{
    const int bytes = (count + 7) / 8;
    // The bits are OR-ed in below, and the unused high bits of the last byte must read 0. Ten bits
    // take (10 + 7) / 8 = 2 bytes, and bit 9 lands in out[1] as 0x02.
    std::memset(out, 0, static_cast<size_t>(bytes));
    for (int i = 0; i < count; ++i)
        if (bits[i] != 0)
            out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    return bytes;
}

// Handles a single request. It keeps the caller's pointers, not copies, and the two buffers must
// not overlap, since append() copies echoed fields from one to the other with memcpy.
class Engine {
public:
    Engine(ModbusTransport t, const uint8_t* pdu, int len, uint8_t* rsp) : t_(t), pdu_(pdu), len_(len), rsp_(rsp) {}

    ModbusAnswer run()
    {
        ModbusAnswer a;
        const uint8_t fc = pdu_[0];
        rsp_[0] = fc;
        // The function code is in place before the dispatch, so handlers append from index 1.
        n_ = 1;
        // Stays in force for codes without a case and for codes 7 and 17 on TCP, whose cases leave
        // it untouched.
        Fault f = kUnknownFunction;
        switch (fc) {
        case 1:
        case 2: f = read_bits(); break;
        case 3:
        case 4: f = read_registers(); break;
        case 5: f = write_single_coil(); break;
        case 6: f = write_single_register(); break;
        case 7:
            if (t_ == ModbusTransport::kRtu) {
                // Returns before the length is set, so it stays 0 although rsp_[0] is already
                // written.
                a.silent = true;
                return a;
            }
            break;
        case 15: f = write_multiple_coils(); break;
        case 16: f = write_multiple_registers(); break;
        case 17:
            if (t_ == ModbusTransport::kRtu)
                f = report_slave_id();
            break;
        case 22: f = mask_write_register(); break;
        case 23: f = write_read_registers(); break;
        default: break;
        }
        if (f.code != 0) {
            // Code 3 is answered as 0x83. Setting n_ to 2 drops whatever a handler had appended.
            rsp_[0] = static_cast<uint8_t>(fc + 0x80);
            rsp_[1] = f.code;
            n_ = 2;
            a.exception = f.code;
            a.discard_line = f.discard;
        }
        a.length = n_;
        return a;
    }

private:
    // Big-endian 16-bit field, with `off` counted from the function code. There is no bounds test:
    // the caller must have checked len_ first.
    uint16_t field(int off) const { return static_cast<uint16_t>((pdu_[off] << 8) | pdu_[off + 1]); }

    // Does not test the room left in rsp_; the quantity limits and the fixed echo sizes keep it
    // within bounds.
    void append(const uint8_t* bytes, int n)
    {
        std::memcpy(rsp_ + n_, bytes, static_cast<size_t>(n));
        n_ += n;
    }

    // Byte count, then `qty` register values.
    void append_registers(const uint16_t* regs, int qty)
    {
        // Fits one byte because both callers cap qty at 125, which gives 250.
        rsp_[n_] = static_cast<uint8_t>(2 * qty);
        for (int i = 0; i < qty; ++i)
            put_u16(rsp_ + n_ + 1 + 2 * i, regs[i]);
        n_ += 1 + 2 * qty;
    }

    // The tests of a single write (codes 5, 6, 22) before its value: RTU tests
    // the address against the table's `size` cells, then the exact length;
    // TCP only the minimum length (the store tests the address last).
    Fault single_write_frame(int need, int size) const
    {
        if (t_ == ModbusTransport::kRtu) {
            // A frame too short to hold an address counts as address 0, so it passes the range
            // test and fails on its length instead.
            const int addr = len_ >= 3 ? field(1) : 0;
            if (addr >= size)
                return kBadAddress;
            return len_ == need ? kOk : kBadValue;
        }
        return len_ >= need ? kOk : kBadValue;
    }

    Fault read_bits()
    {
        if (len_ < kReadPdu)
            return kBadQuantity;
        const int addr = field(1), qty = field(3);
        // Must precede the store call: the array below holds exactly kMaxReadBits entries.
        if (qty < 1 || qty > kMaxReadBits)
            return kBadQuantity;
        uint8_t bits[kMaxReadBits];
        const int r = pdu_[0] == 1 ? read_coils(addr, qty, bits) : read_discrete_inputs(addr, qty, bits);
        if (r != 0)
            return store_result(r);
        // The bits are packed behind the slot for the byte count, which is then filled in. For 10
        // coils the count is 2 and n_ goes from 1 to 4.
        rsp_[n_] = static_cast<uint8_t>(pack_bits(bits, qty, rsp_ + n_ + 1));
        n_ += 1 + rsp_[n_];
        return kOk;
    }

    Fault read_registers()
    {
        if (len_ < kReadPdu)
            return kBadQuantity;
        const int addr = field(1), qty = field(3);
        if (qty < 1 || qty > kMaxReadRegisters)
            return kBadQuantity;
        uint16_t regs[kMaxReadRegisters];
        const int r = pdu_[0] == 3 ? read_holding_registers(addr, qty, regs) : read_input_registers(addr, qty, regs);
        if (r != 0)
            return store_result(r);
        append_registers(regs, qty);
        return kOk;
    }

    Fault write_single_coil()
    {
        const Fault f = single_write_frame(kReadPdu, kCoilCount);
        if (f.code != 0)
            return f;
        const uint16_t value = field(3);
        // A coil has two legal values on the wire, 0xFF00 for on and 0x0000 for off.
        if (value != 0x0000 && value != 0xFF00)
            return kBadValue;
        const uint8_t bit = value == 0xFF00 ? 1 : 0;
        const int r = write_coils(field(1), &bit, 1);
        if (r != 0)
            return store_result(r);
        // A successful single write is answered by echoing address and value.
        append(pdu_ + 1, 4);
        return kOk;
    }

    Fault write_single_register()
    {
        const Fault f = single_write_frame(kReadPdu, kHoldingRegisterCount);
        if (f.code != 0)
            return f;
        const uint16_t value = field(3);
        const int r = write_holding_registers(field(1), &value, 1);
        if (r != 0)
            return store_result(r);
        append(pdu_ + 1, 4);
        return kOk;
    }

    Fault write_multiple_coils()
    {
        if (len_ < kWriteManyPdu)
            return kBadQuantity;
        const int addr = field(1), qty = field(3), bc = pdu_[5];
        // The byte count may exceed what the coils need, and the surplus is ignored, but it may
        // not claim more data than arrived. Ten coils need at least 2 bytes.
        if (qty < 1 || qty > kMaxWriteBits || bc < (qty + 7) / 8 || bc > len_ - kWriteManyPdu)
            return kBadQuantity;
        uint8_t bits[kMaxWriteBits];
        for (int i = 0; i < qty; ++i)
            bits[i] = (pdu_[kWriteManyPdu + i / 8] >> (i % 8)) & 1;
        const int r = write_coils(addr, bits, qty);
        if (r != 0)
            return store_result(r);
        // Only address and quantity are echoed, not the data.
        append(pdu_ + 1, 4);
        return kOk;
    }

    Fault write_multiple_registers()
    {
        if (len_ < kWriteManyPdu)
            return kBadQuantity;
        const int addr = field(1), qty = field(3), bc = pdu_[5];
        // Unlike for coils, the byte count must match exactly: 3 registers need a count of 6 and a
        // PDU of at least 12 bytes.
        if (qty < 1 || qty > kMaxWriteRegisters || bc != 2 * qty || bc > len_ - kWriteManyPdu)
            return kBadQuantity;
        uint16_t values[kMaxWriteRegisters];
        for (int i = 0; i < qty; ++i)
            values[i] = field(kWriteManyPdu + 2 * i);
        // The write comes before the task start, so the registers already hold the new values when
        // the task's failure is answered.
        const int r = write_holding_registers(addr, values, qty);
        if (r != 0)
            return store_result(r);
        // A task the write asked for that could not be started is a failure the
        // master must see; a task discarded because one still runs is not.
        if (start_register_offline_task(addr, values, qty) == RegisterTaskResult::kNotStarted)
            return kServerFailure;
        append(pdu_ + 1, 4);
        return kOk;
    }

    Fault report_slave_id()
    {
        const int text = static_cast<int>(std::strlen(kSlaveIdText));
        // The count covers id, indicator and text: 2 + 9 = 11.
        const uint8_t head[3] = {static_cast<uint8_t>(2 + text), 0xB4, 0xFF};  // byte count, id, run indicator on
        append(head, 3);
        append(reinterpret_cast<const uint8_t*>(kSlaveIdText), text);
        return kOk;
    }

    Fault mask_write_register()
    {
        const Fault f = single_write_frame(kMaskWritePdu, kHoldingRegisterCount);
        if (f.code != 0)
            return f;
        // The `::` selects the store's function; the plain name would find this method.
        const int r = ::mask_write_register(field(1), field(3), field(5));
        if (r != 0)
            return store_result(r);
        append(pdu_ + 1, 6);
        return kOk;
    }

    Fault write_read_registers()
    {
        if (len_ < kWriteReadPdu)
            return kBadQuantity;
        const int raddr = field(1), rqty = field(3), waddr = field(5), wqty = field(7), bc = pdu_[9];
        if (rqty < 1 || rqty > kMaxReadRegisters || wqty < 1 || wqty > kMaxWriteReadRegisters || bc != 2 * wqty ||
            bc > len_ - kWriteReadPdu)
            return kBadQuantity;
        uint16_t values[kMaxWriteReadRegisters];
        for (int i = 0; i < wqty; ++i)
            values[i] = field(kWriteReadPdu + 2 * i);
        uint16_t regs[kMaxReadRegisters];
        // The store takes the write arguments first, although the PDU carries the read fields
        // first.
        const int r = ::write_read_registers(waddr, values, wqty, raddr, rqty, regs);
        if (r != 0)
            return store_result(r);
        append_registers(regs, rqty);
        return kOk;
    }

    const ModbusTransport t_;
    const uint8_t* const pdu_;
    const int len_;
    uint8_t* const rsp_;
    // Also the index in rsp_ where the next byte goes.
    int n_ = 0;  // response bytes so far
};
}  // namespace

// `len` must be at least 1, because run() reads the function code without a test.
ModbusAnswer modbus_answer(ModbusTransport transport, const uint8_t* pdu, int len, uint8_t* rsp)
{
    return Engine(transport, pdu, len, rsp).run();
}
