/*
 * Turns the raw bytes of a bus line into checked request frames and builds the answer frames sent
 * back. Received bytes collect in the cutter's buffer through feed(), and next() is then called
 * until it returns 0, using request_length() to size a candidate and crc16() to accept it. The
 * answer builders write header and payload and finish through seal(), so a frame's CRC covers
 * everything before it.
 */
#include "sim_codec.h"

#include <cstring>

namespace sim {

uint16_t crc16(const uint8_t* bytes, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= bytes[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// The frame needs two writable bytes behind n. After changing a sealed frame, pass its length
// without the old CRC, as Bus::handle() does with len - 2.
size_t seal(uint8_t* frame, size_t n)
{
    uint16_t crc = crc16(frame, n);
    frame[n] = static_cast<uint8_t>(crc & 0xFF);
    frame[n + 1] = static_cast<uint8_t>(crc >> 8);
    return n + 2;
}

int request_length(const uint8_t* frame, size_t have)
{
    if (have < 3)
        return 0;
    switch (frame[2]) {
    case kRead16:
    case kRead32:
    case kRead32Err:
        return 7;
    case kRead16s:
        return 8;
    case kWrite16:
        return 9;
    case kWrite32:
        return 11;
    case kBcast16:
    case kBcast32:
    case kModbusPass:
    case kAgentPass:
        // Byte 3 counts the bytes between itself and the CRC.
        if (have < 4)
            return 0;
        // A count that would not fit our frame buffer is not a frame we take.
        return frame[3] + 6 <= kMaxFrame ? frame[3] + 6 : -1;
    default:
        return -1;
    }
}

void RequestCutter::feed(const uint8_t* bytes, size_t n)
{
    if (n > sizeof buf) {
        skipped += n - sizeof buf;
        bytes += n - sizeof buf;
        n = sizeof buf;
    }
    // The newest bytes win: with 500 of 512 bytes held and 30 arriving, the oldest 18 go and the
    // buffer ends exactly full.
    if (len + n > sizeof buf) {
        size_t drop = len + n - sizeof buf;
        std::memmove(buf, buf + drop, len - drop);
        len -= drop;
        skipped += drop;
    }
    std::memcpy(buf + len, bytes, n);
    len += n;
}

size_t RequestCutter::next(uint8_t* out)
{
    size_t pos = 0;
    size_t found = 0;
    while (pos < len) {
        if (buf[pos] != kStart) {
            ++pos;
            ++skipped;
            continue;
        }
        int need = request_length(buf + pos, len - pos);
        if (need == 0)
            break;  // incomplete header: wait for more bytes
        if (need < 0) {
            ++pos;
            ++skipped;
            continue;
        }
        // A noise start byte can hold up good frames here: AA 01 30 C8 announces 200 + 6 bytes,
        // and nothing behind it is examined until they arrive or drop_partial() skips the start
        // byte.
        if (len - pos < static_cast<size_t>(need))
            break;  // incomplete frame
        uint16_t crc = crc16(buf + pos, need - 2);
        if (buf[pos + need - 2] != (crc & 0xFF) || buf[pos + need - 1] != (crc >> 8)) {
            ++bad_crc;
            ++pos;  // the start byte may have been noise: look again behind it
            continue;
        }
        std::memcpy(out, buf + pos, need);
        found = need;
        pos += need;
        break;
    }
    // Moves the unconsumed tail to the front, so a partial frame begins at buf[0], where
    // drop_partial() expects its start byte.
    std::memmove(buf, buf + pos, len - pos);
    len -= pos;
    return found;
}

void RequestCutter::drop_partial()
{
    if (len == 0)
        return;
    std::memmove(buf, buf + 1, len - 1);
    --len;
    ++skipped;
}

namespace {

// Start byte, id, function code and register address: the first five bytes of
// every answer but the pass-through.
void head(uint8_t* out, uint8_t id, uint8_t fc, uint16_t reg)
{
    out[0] = kStart;
    out[1] = id;
    out[2] = fc;
    put16(out + 3, reg);
}

}  // namespace

size_t answer_read16(uint8_t* out, uint8_t id, uint16_t reg, uint16_t value)
{
    head(out, id, kRead16, reg);
    put16(out + 5, value);
    return seal(out, 7);
}

size_t answer_read32(uint8_t* out, uint8_t id, uint8_t fc, uint16_t reg, uint32_t value)
{
    head(out, id, fc, reg);
    put32(out + 5, value);
    return seal(out, 9);
}

size_t answer_read16s(uint8_t* out, uint8_t id, uint16_t reg, const uint16_t* values, int n)
{
    head(out, id, kRead16s, reg);
    out[5] = static_cast<uint8_t>(n);
    for (int i = 0; i < n; ++i)
        put16(out + 6 + 2 * i, values[i]);
    // The largest count Bus::handle() lets through, 124, gives 6 + 248 + 2 = 256 bytes, exactly
    // kMaxFrame.
    return seal(out, 6 + 2 * static_cast<size_t>(n));
}

size_t answer_write(uint8_t* out, uint8_t id, uint8_t fc, uint16_t reg)
{
    head(out, id, fc, reg);
    return seal(out, 5);
}

size_t answer_error(uint8_t* out, uint8_t id, uint8_t fc, uint16_t reg, uint8_t code)
{
    // Setting the top bit turns 0x41 into 0xC1. For 0x43 it gives 0xC3, the code of its normal
    // answer, so Bus::handle() sends injected errors for that read through answer_read32().
    head(out, id, static_cast<uint8_t>(fc | 0x80), reg);
    out[5] = code;
    return seal(out, 6);
}

// The caller keeps n within 0 to 250, so that header, data and CRC fit in kMaxFrame.
size_t answer_pass(uint8_t* out, uint8_t id, uint8_t fc, const uint8_t* data, int n)
{
    out[0] = kStart;
    out[1] = id;
    out[2] = fc;
    out[3] = static_cast<uint8_t>(n);
    std::memcpy(out + 4, data, static_cast<size_t>(n));
    return seal(out, 4 + static_cast<size_t>(n));
}

}  // namespace sim
