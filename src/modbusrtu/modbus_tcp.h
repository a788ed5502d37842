#pragma once
// Modbus TCP requests (protocol id 0 frames of the command ports): the MBAP
// framing around the request engine (modbus_engine.h), which answers them
// from the register store.
#include <cstdint>

#include "modbusrtu/register_tasks.h"

constexpr int kModbusTcpHeaderBytes = 7;  // MBAP header: transaction id, protocol id, length, unit id
constexpr int kModbusTcpAduBytes = 260;   // largest request or response ADU

// One request or response buffer: the MBAP header, then the PDU.
struct ModbusTcpAdu {
    uint32_t length = 0;       // bytes in use, header included
    uint8_t* buffer = nullptr; // owned, capacity bytes
    uint8_t* pdu = nullptr;    // buffer + 7: the function code byte
    uint32_t capacity = 0;     // bytes allocated, at least 12

    explicit ModbusTcpAdu(uint32_t cap);
    ~ModbusTcpAdu();
    ModbusTcpAdu(const ModbusTcpAdu&) = delete;
    ModbusTcpAdu& operator=(const ModbusTcpAdu&) = delete;

    void assign(const uint8_t* bytes, uint32_t n);  // copies n bytes to the start (grows when needed)
    void append(const uint8_t* bytes, uint32_t n);  // adds n bytes at the end (grows when needed)
    void reserve(uint32_t pdu_bytes);               // capacity at least pdu_bytes + 7, zero-filled, content kept
};

// A request and a response ADU; each command server thread owns one.
class ModbusTcpTransaction {
public:
    ModbusTcpTransaction();
    void load_request(const uint8_t* frame, uint32_t n);
    void process();
    const uint8_t* response_data() const { return resp_.buffer; }
    uint32_t response_length() const { return resp_.length; }

private:
    ModbusTcpAdu req_;
    ModbusTcpAdu resp_;
};

// The epoll servers' plug-in for protocol-0 frames: answers the request of n
// bytes (header included) into resp (cap bytes) with the calling thread's own
// transaction; returns the response length.
int modbus_tcp_serve(const uint8_t* req, int n, uint8_t* resp, int cap);
