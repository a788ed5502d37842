// Modbus RTU: each input is a run of requests as the RS-485 slave receives
// them (slave address, function, data; the length of each is the first
// byte of its piece, the CRC is appended here as the line framing checked
// it). Each is answered from the register store with the hooks the
// composition root binds, and the answer goes out on a socket pair standing
// in for the line. The robot state and configuration are reset per input.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include "fuzz_robot.h"
#include "fuzz_modbus_robot.h"
#include "fuzz_scratch.h"
#include "modbusrtu/modbusrtu_server.h"
#include "modbusrtu/reg_store.h"
#include "runtime/crc16.h"

namespace {

struct Line {
    RtuContext ctx;
    modbus_mapping_t* mapping = nullptr;
    int peer = -1;  // the master's end: answers are read here and dropped
};

Line* set_up()
{
    fuzz_scratch_dir("modbus_rtu");
    // The exception replies sleep the (1 us) response time-out: without the
    // default 50 us of timer slack that sleep stays short.
    prctl(PR_SET_TIMERSLACK, 1UL);
    fuzz_robot_set_up();
    fuzz_bind_modbus();
    static Line line;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        std::abort();
    line.peer = sv[1];
    fcntl(line.peer, F_SETFL, O_NONBLOCK);
    line.ctx.device = "/dev/null";
    line.ctx.mb = modbus_new_rtu(line.ctx.device.c_str(), 9600, 'N', 8, 1);
    if (line.ctx.mb == nullptr)
        std::abort();
    modbus_set_slave(line.ctx.mb, 1);
    modbus_set_socket(line.ctx.mb, sv[0]);
    line.ctx.fd = sv[0];
    // The exception replies wait the response time-out first; the fuzzer
    // has no master to wait for.
    modbus_set_response_timeout(line.ctx.mb, 0, 1);
    line.mapping = modbus_mapping_new_start_address(0, kCoilCount, 0, kDiscreteInputCount, 0, kHoldingRegisterCount, 0,
                                                    kInputRegisterCount);
    if (line.mapping == nullptr)
        std::abort();
    return &line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Line* const line = set_up();
    fuzz_reset_robot();
    FuzzReader in{data, size};
    while (!in.empty()) {
        const size_t want = in.u8();
        const uint8_t* body = nullptr;
        const size_t n = in.take(want, &body);
        // As the receive loop has it: a whole ADU in a buffer of the largest size.
        if (n < 2 || n + 2 > static_cast<size_t>(kRtuMaxAdu))
            continue;
        uint8_t req[kRtuMaxAdu] = {};
        uint8_t rsp[kRtuMaxAdu] = {};
        std::memcpy(req, body, n);
        const uint16_t crc = crc16_modbus(req, static_cast<int>(n));
        req[n] = static_cast<uint8_t>(crc & 0xFF);
        req[n + 1] = static_cast<uint8_t>(crc >> 8);
        (void)modbus_reply_store(&line->ctx, req, rsp, static_cast<int>(n + 2), line->mapping);
        uint8_t drain[512];
        while (read(line->peer, drain, sizeof(drain)) > 0) {
        }
    }
    return 0;
}
