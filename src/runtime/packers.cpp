/*
 * Converts integers and floats to and from fixed byte orders by shifting, so the result does not
 * depend on the host's own byte order. The single-value writers store at a given address. The
 * append functions loop over them or copy bytes directly, moving the caller's length forward as
 * they go, so successive calls build one message. An n of 0 or less appends nothing.
 */
#include "runtime/packers.h"

#include <cstring>

// The mask keeps the shift within 0..31, since shifting a 32-bit value further is undefined: bit
// 33 acts on bit 1, bit -1 on bit 31.
uint32_t set_bit(uint32_t mask, int bit) { return mask | (1u << (static_cast<unsigned>(bit) & 31u)); }
uint32_t clr_bit(uint32_t mask, int bit) { return mask & ~(1u << (static_cast<unsigned>(bit) & 31u)); }
uint32_t get_bit(uint32_t mask, int bit) { return mask & (1u << (static_cast<unsigned>(bit) & 31u)); }

void put_u16_be(uint32_t value, uint8_t* dst)
{
    dst[0] = static_cast<uint8_t>((value >> 8) & 0xFF);
    dst[1] = static_cast<uint8_t>(value & 0xFF);
}

void write_u32_be(uint32_t value, uint8_t* dst)
{
    for (int i = 0; i < 4; ++i)
        dst[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void put_u64_be(uint64_t value, uint8_t* dst)
{
    for (int i = 0; i < 8; ++i)
        dst[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

void put_fp32_le(uint8_t* dst, double value)
{
    float f = static_cast<float>(value);
    uint32_t bits;
    // Copying the bytes gives the float's bit pattern without an aliasing violation; 1.0 is
    // 0x3F800000 and goes out as 00 00 80 3F.
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i)
        dst[i] = static_cast<uint8_t>(bits >> (8 * i));
}

uint32_t read_u32_be(const uint8_t* src)
{
    // Widened before shifting: a uint8_t promotes to signed int, where a byte of 0x80 or more
    // shifted by 24 would reach the sign bit.
    return (static_cast<uint32_t>(src[0]) << 24) | (static_cast<uint32_t>(src[1]) << 16) |
           (static_cast<uint32_t>(src[2]) << 8) | static_cast<uint32_t>(src[3]);
}

int append_bytes(const uint8_t* values, int n, uint8_t* buf, uint32_t* len)
{
    for (int i = 0; i < n; ++i)
        buf[(*len)++] = values[i];
    return 0;
}

int append_int8s(const int32_t* values, int n, uint8_t* buf, uint32_t* len)
{
    // Keeps the low 8 bits, so -2 becomes 0xFE and 300 becomes 0x2C.
    for (int i = 0; i < n; ++i)
        buf[(*len)++] = static_cast<uint8_t>(values[i] & 0xFF);
    return 0;
}

int append_u16s_be(const int32_t* values, int n, uint8_t* buf, uint32_t* len)
{
    for (int i = 0; i < n; ++i) {
        put_u16_be(static_cast<uint32_t>(values[i]), buf + *len);
        *len += 2;
    }
    return 0;
}

int write_u32_be_array(const int32_t* values, int n, uint8_t* buf, uint32_t* len)
{
    for (int i = 0; i < n; ++i) {
        write_u32_be(static_cast<uint32_t>(values[i]), buf + *len);
        *len += 4;
    }
    return 0;
}

int append_u64s_be(const uint64_t* values, int n, uint8_t* buf, int32_t* len)
{
    for (int i = 0; i < n; ++i) {
        put_u64_be(values[i], buf + *len);
        *len += 8;
    }
    return 0;
}

int append_fp32s_le(const double* values, int n, uint8_t* buf, uint32_t* len)
{
    for (int i = 0; i < n; ++i) {
        put_fp32_le(buf + *len, values[i]);
        *len += 4;
    }
    return 0;
}
