#pragma once
// Cutting the byte stream of a command connection into frames. Pure: the
// server owns the buffer and decides what a frame does (command set or
// Modbus TCP); this only finds where frames begin and end.
#include <cstdint>

constexpr int kProtModbusTcp = 0;        // protocol id of Modbus TCP requests
constexpr int kMaxCmdLen = 256;          // length field of a command frame: up to 255 data bytes
constexpr int kMinModbusLen = 2;         // length field of a Modbus TCP request: unit id and function
constexpr int kMaxModbusLen = 254;

// The header of one whole frame found in the buffer.
struct FrameHead {
    int32_t tid;             // transaction id
    int32_t prot;            // protocol id: 0 Modbus TCP, 2 or 3 the command set
    int32_t length;          // length field: 1 + data bytes (Modbus: unit id + PDU)
    int32_t fun;             // function byte
    const uint8_t* bytes;    // the frame's first byte in the buffer (header included)
};

// Called for each whole frame in order; false stops the cut (the connection
// is gone and its buffer with it).
using FrameTake = bool (*)(void* ctx, const FrameHead& frame);

// Cuts the whole frames at the front of buf, which holds n bytes, and hands
// each to take. A protocol id other than 0, 2 and 3, or a length field that
// no frame of its protocol can have, makes the rest of the stream
// unreadable: everything held is dropped (logged). An unfinished frame stays,
// moved to the front of buf. Returns the bytes left in buf, or -1 when take
// stopped (buf is then not touched again).
int32_t split_command_frames(uint8_t* buf, int32_t n, FrameTake take, void* ctx);
