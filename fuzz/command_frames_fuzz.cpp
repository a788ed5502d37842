// A command connection's byte stream: cut into frames by the splitter the
// epoll servers use, each frame run through the command processor and
// whichever handler is registered for its code (command-set frames), or
// answered by Modbus TCP (protocol 0). Bytes arrive as a receive call hands
// them over: as many as fit in the connection's buffer at a time. Replies go
// out on a socket pair; queued motion stays in the task queue. The robot
// state, configuration and queues are reset per input.
#include "fuzz_commands.h"
#include "interface/frame_split.h"
#include "modbusrtu/modbus_tcp.h"

namespace {

struct Cut {
    FuzzCommandSide* side;
    rybus_t frame;
};

bool take(void* ctx, const FrameHead& f)
{
    Cut& cut = *static_cast<Cut*>(ctx);
    rybus_t& r = cut.frame;
    r.frame.bus_flag = static_cast<uint32_t>(f.tid);
    r.frame.prot_flag = static_cast<uint32_t>(f.prot);
    r.frame.len = f.length;
    r.frame.function = f.fun;
    std::memcpy(r.frame.data, f.bytes + kFrameHeaderBytes, static_cast<size_t>(f.length - 1));
    std::memset(r.frame.data + (f.length - 1), 0, static_cast<size_t>(kTxbusDataMax - (f.length - 1)));
    if (f.prot != kProtModbusTcp) {
        FuzzCommandSide::stages_idle();
        cut.side->proc.execute(&r);
    } else {
        uint8_t resp[260];
        (void)modbus_tcp_serve(f.bytes, f.length + 6, resp, static_cast<int>(sizeof(resp)));
    }
    cut.side->drain();
    const TcpClient& c = cut.side->slot;
    return c.sockfd == r.sockfd && c.generation == r.client_gen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzCommandSide& side = fuzz_command_side("command_frames");
    side.reset();
    Cut cut{&side, side.route()};
    TcpClient& c = side.slot;
    c.recv_len = 0;
    FuzzReader in{data, size};
    while (!in.empty()) {
        const uint8_t* chunk = nullptr;
        const size_t n = in.take(static_cast<size_t>(kRecvBufUsed - c.recv_len), &chunk);
        std::memcpy(c.recv_buf + c.recv_len, chunk, n);
        c.recv_len += static_cast<int32_t>(n);
        if (c.recv_len <= 6)
            continue;
        const int32_t left = split_command_frames(c.recv_buf, c.recv_len, &take, &cut);
        if (left < 0)
            break;  // the connection was closed by a command
        if (left >= kRecvBufUsed) {
            std::fprintf(stderr, "splitter left a full buffer: the stream would stall\n");
            std::abort();
        }
        c.recv_len = left;
    }
    side.finish();
    return 0;
}
