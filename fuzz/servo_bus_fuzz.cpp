// The servo bus receiver: each input is a run of transactions. A piece
// names a request (kind, id, register), which is built and written as the
// master writes it; then bytes arrive from the line (the piece's length
// byte says how many) and go through the receiver's frame state machine;
// then the answer is taken from the answer stack and checked as the
// transaction's last try checks it. The bus is a socket pair: requests are
// read and dropped at its other end, and nothing arrives there, so the
// receive thread stays idle and every byte goes through serrx_parse here.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include "fuzz_scratch.h"
#include "motor/rservo3_protocol.h"

namespace {

struct Bus {
    Rservo3Protocol* bus = nullptr;
    int peer = -1;  // the drives' end: requests are read here and dropped
};

Bus* set_up()
{
    fuzz_scratch_dir("servo_bus");
    // Every request pauses 5 us before it is written: without the default
    // 50 us of timer slack that pause stays short.
    prctl(PR_SET_TIMERSLACK, 1UL);
    static Bus b;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        std::abort();
    b.peer = sv[1];
    fcntl(b.peer, F_SETFL, O_NONBLOCK);
    b.bus = new Rservo3Protocol(sv[0], 0, "fuzz_bus");
    if (!b.bus->is_open())
        std::abort();
    return &b;
}

void drain(int fd)
{
    uint8_t buf[1024];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Bus* const b = set_up();
    Rservo3Protocol& bus = *b->bus;
    bus.clear_rx();
    FuzzReader in{data, size};
    while (!in.empty()) {
        const uint8_t kind = in.u8();
        const int id = in.u8();
        const int reg = in.u16();
        const int value = static_cast<int16_t>(in.u16());
        int expect_reg = reg;
        int error_value = 0;
        // The bus is open, so each request is written; what is checked is the answer below.
        switch (kind % 9) {
        case 0: (void)bus.tx_read16(id, reg); break;
        case 1: (void)bus.tx_read32(id, reg, 0); break;
        case 2:
            (void)bus.tx_read32(id, reg, 1);
            error_value = 1;
            break;
        case 3: (void)bus.tx_read16s(id, reg, 1 + (value & 0x7F) % kRead16sMax); break;
        case 4: (void)bus.tx_write16(id, reg, value); break;
        case 5: (void)bus.tx_write32(id, reg, value); break;
        case 6: {
            const uint8_t* body = nullptr;
            const size_t n = in.take(kind / 9 % 16, &body);
            (void)bus.tx_modbus(id, body, static_cast<int>(n));
            expect_reg = -1;
            break;
        }
        case 7: {
            const uint8_t* body = nullptr;
            const size_t n = in.take(kind / 9 % 16, &body);
            (void)bus.tx_agent_com(id, body, static_cast<int>(n));
            expect_reg = -1;
            break;
        }
        default: {
            const int values[2] = {value, -value};
            (void)bus.tx_bcast_write16s(2, reg, values);
            expect_reg = 0;  // nothing answers a broadcast; any frame is taken
            break;
        }
        }
        drain(b->peer);
        // The line's bytes, in arrival order; the receiver may be handed them
        // in any split, so the length byte's low bits also cut the piece.
        const uint8_t* line = nullptr;
        const size_t n = in.take(in.u8(), &line);
        const size_t cut = n == 0 ? 0 : (line[0] % (n + 1));
        bus.serrx_parse(line, static_cast<int>(cut));
        bus.serrx_parse(line + cut, static_cast<int>(n - cut));
        uint8_t frame[kBusFrameMax];
        int frame_len = 0;
        const ServoBusResult r = bus.take_answer(id, expect_reg, error_value, frame, &frame_len);
        if (r == ServoBusResult::kOk || r == ServoBusResult::kErrorAnswer) {
            if (frame_len < 6 || frame_len > kBusFrameMax) {
                std::fprintf(stderr, "an answer of %d bytes was accepted\n", frame_len);
                std::abort();
            }
        }
        int stored = 0, code = 0;
        bus.get_id_codes(id, &stored, &code);
    }
    return 0;
}
