#pragma once
// The simulator's own view of the register-bus frames: CRC, a request cutter
// that turns a raw byte stream into request frames, and the answer builders.
// Deliberately independent of the controller's bus code, so that a byte-order
// or length mistake on one side is caught by the other instead of mirrored.
#include <cstddef>
#include <cstdint>

namespace sim {

constexpr uint8_t kStart = 0xAA;      // first byte of every frame
constexpr uint8_t kBroadcastId = 0x55;  // id of the broadcast requests
constexpr int kMaxFrame = 256;        // longest frame either side handles (bytes)

// Function codes of the requests.
enum : uint8_t {
    kRead16 = 0x41,      // read one 16-bit register
    kRead32 = 0x42,      // read one 32-bit register
    kRead32Err = 0x43,   // read one 32-bit register, answered with 0xC3
    kRead16s = 0x44,     // read n consecutive 16-bit registers
    kWrite16 = 0x64,     // write one 16-bit register
    kWrite32 = 0x65,     // write one 32-bit register
    kBcast16 = 0x66,     // broadcast: one 16-bit value per id
    kBcast32 = 0x67,     // broadcast: one 32-bit value per id
    kModbusPass = 0x30,  // Modbus pass-through to the device behind a board
    kAgentPass = 0x20,   // agent pass-through (not answered by the simulator)
};

// CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF, no final XOR.
uint16_t crc16(const uint8_t* bytes, size_t n);

// Appends the CRC (low byte, then high byte) behind n bytes; returns n + 2.
size_t seal(uint8_t* frame, size_t n);

// Total request length implied by the first bytes of a request, or:
//   0 when more bytes are needed to know it, -1 when the function code is not a request.
// `have` is the number of bytes available (at least 1, frame[0] == kStart).
int request_length(const uint8_t* frame, size_t have);

// Cuts requests out of a byte stream. Bytes before a start byte, frames with an
// unknown function code and frames whose CRC does not match are skipped by
// re-scanning from the byte after the rejected start byte, so a good frame
// behind garbage is still found.
struct RequestCutter {
    uint8_t buf[2 * kMaxFrame];  // bytes received and not yet consumed
    size_t len = 0;              // number of bytes in buf
    uint64_t bad_crc = 0;        // frames dropped for a CRC mismatch
    uint64_t skipped = 0;        // bytes skipped while looking for a frame

    // Appends received bytes; bytes that do not fit push the oldest out.
    void feed(const uint8_t* bytes, size_t n);
    // Takes the next complete, CRC-checked request into out (kMaxFrame bytes);
    // returns its length, or 0 when no complete frame is buffered.
    size_t next(uint8_t* out);
    // Drops a stale partial frame (after a quiet gap on the line): skips its
    // start byte so the rest is scanned again.
    void drop_partial();
};

// Answer builders; each returns the frame length including the CRC.
size_t answer_read16(uint8_t* out, uint8_t id, uint16_t reg, uint16_t value);
size_t answer_read32(uint8_t* out, uint8_t id, uint8_t fc, uint16_t reg, uint32_t value);
size_t answer_read16s(uint8_t* out, uint8_t id, uint16_t reg, const uint16_t* values, int n);
size_t answer_write(uint8_t* out, uint8_t id, uint8_t fc, uint16_t reg);
size_t answer_error(uint8_t* out, uint8_t id, uint8_t fc, uint16_t reg, uint8_t code);
size_t answer_pass(uint8_t* out, uint8_t id, uint8_t fc, const uint8_t* data, int n);

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v)
{
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace sim
