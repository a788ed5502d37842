#pragma once
// The one Modbus request engine: it decodes a request PDU, tests it, runs it
// on the register store and encodes the response PDU. Modbus TCP (MBAP
// header) and Modbus RTU (slave address and CRC) only frame around it.
//
// The two transports answer a few requests differently on the wire, and the
// engine keeps those differences in one place (ModbusTransport):
// - RTU tests the address of a single write (codes 5, 6, 22) before its
//   request length and value, and wants the exact length; TCP tests the
//   minimum length, then the value, then the address;
// - RTU reports its slave id (code 17) and never answers code 7; on TCP both
//   are unknown functions.
// Every PDU shorter than its function needs answers exception 3 before any
// field past the end is read.
#include <cstdint>

constexpr int kModbusMaxPdu = 253;  // largest request or response PDU, function code included

enum class ModbusTransport : uint8_t { kTcp, kRtu };

struct ModbusAnswer {
    int length = 0;          // response PDU bytes, function code included; 0 with `silent`
    uint8_t exception = 0;   // 0, or the exception code the response carries (function code + 0x80)
    bool discard_line = false;  // a quantity or byte-count error or an unknown function: an RTU
                                // line waits its response time-out and drops pending input first
    bool silent = false;     // nothing is answered (RTU code 7)
};

// Answers the request PDU `pdu` of `len` bytes (function code first, len >= 1)
// into `rsp` (room for kModbusMaxPdu bytes).
ModbusAnswer modbus_answer(ModbusTransport transport, const uint8_t* pdu, int len, uint8_t* rsp);
