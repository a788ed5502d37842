/*
 * Walks the buffer by offset p, decoding one big-endian header at a time, checking it and handing
 * the frame to take in place. Remaining bytes are moved only after the loop, so a FrameHead's
 * bytes pointer must not be kept past its call.
 */
#include "interface/frame_split.h"

#include <cstring>

#include "debug/log_write_buf.h"
#include "records/rybus_t.h"

int32_t split_command_frames(uint8_t* buf, int32_t n, FrameTake take, void* ctx)
{
    int32_t p = 0;
    while (n - p >= kFrameHeaderBytes) {
        const uint8_t* h = buf + p;
        FrameHead f;
        f.tid = read_u16_be(h);
        f.prot = read_u16_be(h + 2);
        f.length = read_u16_be(h + 4);
        f.fun = h[6];
        f.bytes = h;
        if (f.prot != kProtModbusTcp && f.prot != 2 && f.prot != 3) {
            log_printf("Error: modbus protocol_id error: %d\n", f.prot);
            return 0;
        }
        // A length below 1 cannot even hold the function byte: treated like
        // one that is too long, so the stream never stalls on it.
        bool bad_len = f.length < 1 || f.length > kMaxCmdLen ||
                       (f.prot == kProtModbusTcp && (f.length < kMinModbusLen || f.length > kMaxModbusLen));
        if (bad_len) {
            log_printf("Error: modbus length error, protocol_id=%d, length=%d\n", f.prot, f.length);
            return 0;
        }
        // The length field counts from byte 6: length 3 means 9 bytes in all, so with 8 held the
        // loop stops and waits.
        if (n - p < f.length + 6)
            break;
        p += f.length + 6;
        if (!take(ctx, f))
            return -1;
    }
    if (p >= n)
        return 0;
    if (p > 0)
        std::memmove(buf, buf + p, static_cast<size_t>(n - p));
    return n - p;
}
