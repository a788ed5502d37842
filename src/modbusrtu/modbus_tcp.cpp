/*
 * Frames Modbus TCP around the request engine. modbus_tcp_serve() tests the frame size, loads the
 * frame into the calling thread's transaction, lets process() build the answer and copies it out.
 * The buffers are reused from frame to frame, so lengths are set anew each time.
 */
#include "modbusrtu/modbus_tcp.h"

#include <cstring>

#include "debug/log_write_buf.h"
#include "modbusrtu/modbus_engine.h"

namespace {
void put_u16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
}  // namespace

// ---- ModbusTcpAdu ----

ModbusTcpAdu::ModbusTcpAdu(uint32_t cap)
{
    capacity = cap < 12 ? 12 : cap;
    buffer = new uint8_t[capacity]();
    pdu = buffer + kModbusTcpHeaderBytes;
}

ModbusTcpAdu::~ModbusTcpAdu()
{
    delete[] buffer;
}

void ModbusTcpAdu::reserve(uint32_t pdu_bytes)
{
    uint32_t need = pdu_bytes + kModbusTcpHeaderBytes;
    if (need <= capacity)
        return;
    auto* n = new uint8_t[need]();
    // Only the bytes in use move over. `pdu` points into the buffer, so it has to be set again
    // below.
    std::memcpy(n, buffer, length);
    delete[] buffer;
    buffer = n;
    pdu = buffer + kModbusTcpHeaderBytes;
    capacity = need;
}

void ModbusTcpAdu::assign(const uint8_t* bytes, uint32_t n)
{
    // Cleared first so that a growing reserve() does not copy content about to be overwritten.
    length = 0;
    if (n > kModbusTcpHeaderBytes)
        reserve(n - kModbusTcpHeaderBytes);
    std::memcpy(buffer, bytes, n);
    length = n;
}

void ModbusTcpAdu::append(const uint8_t* bytes, uint32_t n)
{
    if (length + n > kModbusTcpHeaderBytes)
        reserve(length + n - kModbusTcpHeaderBytes);
    std::memcpy(buffer + length, bytes, n);
    length += n;
}

// ---- ModbusTcpTransaction ----

ModbusTcpTransaction::ModbusTcpTransaction() : req_(kModbusTcpAduBytes), resp_(kModbusTcpAduBytes) {}

void ModbusTcpTransaction::load_request(const uint8_t* frame, uint32_t n)
{
    req_.assign(frame, n);
}

void ModbusTcpTransaction::process()
{
    // A request shorter than header and function code has nothing to answer
    // (the servers never hand one over).
    if (req_.length < kModbusTcpHeaderBytes + 1) {
        resp_.length = 0;
        return;
    }
    // Must come before resp_.pdu is handed out: growing moves the buffer, and the engine does not
    // test its room.
    resp_.reserve(kModbusMaxPdu);
    // Gives the answer the request's transaction, protocol and unit ids; only the length field is
    // rewritten below.
    resp_.assign(req_.buffer, kModbusTcpHeaderBytes + 1);
    const ModbusAnswer a =
        modbus_answer(ModbusTransport::kTcp, req_.pdu, static_cast<int>(req_.length) - kModbusTcpHeaderBytes, resp_.pdu);
    if (a.exception != 0) {
        stdout_printf("func_code=%d, code=%d\n", req_.pdu[0], a.exception);
        // Nothing of a handler's partial answer stays behind the exception.
        std::memset(resp_.pdu + 2, 0, resp_.capacity - kModbusTcpHeaderBytes - 2);
    }
    resp_.length = static_cast<uint32_t>(kModbusTcpHeaderBytes + a.length);
    // The field counts what follows it, unit id and PDU: an exception answer of 9 bytes carries 3.
    put_u16(resp_.buffer + 4, static_cast<uint16_t>(resp_.length - 6));
}

int modbus_tcp_serve(const uint8_t* req, int n, uint8_t* resp, int cap)
{
    // Each server thread keeps its transaction for every frame it serves.
    thread_local ModbusTcpTransaction t;
    if (req == nullptr || n < kModbusTcpHeaderBytes + 1 || n > kModbusTcpAduBytes)
        return 0;
    t.load_request(req, static_cast<uint32_t>(n));
    t.process();
    int len = static_cast<int>(t.response_length());
    // An answer that does not fit is dropped whole, never cut.
    if (len <= 0 || len > cap)
        return 0;
    std::memcpy(resp, t.response_data(), static_cast<size_t>(len));
    return len;
}

