// Modbus TCP: each input is a run of request ADUs as they arrive on a command
// port (the MBAP length field says where each ends), answered from the
// register store with every hook the composition root binds. The robot state
// and the configuration are reset per input (the hooks read and write them);
// plain cells keep what an earlier input wrote, as on a running controller.
// A response must echo the transaction and protocol ids and
// carry a length field that matches its size.
#include "fuzz_modbus_robot.h"
#include "fuzz_robot.h"
#include "fuzz_scratch.h"
#include "modbusrtu/modbus_tcp.h"
#include "modbusrtu/reg_store.h"

namespace {

void set_up()
{
    fuzz_scratch_dir("modbus_tcp");
    fuzz_robot_set_up();
    // The real robot state, configuration, drives (none on this machine: every
    // drive call succeeds without effect) and the register map's hooks. No
    // offline-task runner is bound, so a task register write starts nothing.
    fuzz_bind_modbus();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = (set_up(), true);
    (void)ready;
    fuzz_reset_robot();
    FuzzReader in{data, size};
    while (in.left >= kModbusTcpHeaderBytes + 1) {
        // The length field decides the request's size, as the splitter does;
        // the rest of the input is the next request.
        const size_t len = static_cast<size_t>(in.p[4] << 8 | in.p[5]) + 6;
        const uint8_t* req = nullptr;
        const size_t n = in.take(len < kModbusTcpHeaderBytes + 1 ? kModbusTcpHeaderBytes + 1 : len, &req);
        uint8_t resp[kModbusTcpAduBytes];
        const int rn = modbus_tcp_serve(req, static_cast<int>(n), resp, sizeof(resp));
        if (rn <= 0)
            continue;
        const bool ids_echoed = std::memcmp(resp, req, 4) == 0;
        const bool length_right = rn >= 8 && (resp[4] << 8 | resp[5]) + 6 == rn;
        if (!ids_echoed || !length_right) {
            std::fprintf(stderr, "malformed response of %d bytes\n", rn);
            std::abort();
        }
    }
    return 0;
}
