#include "runtime/crc16.h"

#include <array>

namespace {
// The standard's two 256-entry tables (high and low byte of the running CRC),
// generated at compile time from the reflected polynomial instead of typed in.
struct CrcTables {
    std::array<uint8_t, 256> hi{};
    std::array<uint8_t, 256> lo{};
};

constexpr CrcTables make_tables()
{
    CrcTables t;
    for (int i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        // Table-driven form with hi/lo swapped: the running "hi" byte is the low
        // byte of the conventional CRC register.
        t.hi[i] = static_cast<uint8_t>(crc & 0xFF);
        t.lo[i] = static_cast<uint8_t>(crc >> 8);
    }
    return t;
}

constexpr CrcTables kTables = make_tables();
}  // namespace

uint16_t crc16_modbus(const uint8_t* bytes, int n)
{
    uint8_t hi = 0xFF, lo = 0xFF;
    for (int k = 0; k < n; ++k) {
        uint8_t i = hi ^ bytes[k];
        hi = lo ^ kTables.hi[i];
        lo = kTables.lo[i];
    }
    return static_cast<uint16_t>(hi + 256 * lo);
}
