// G-code lines of a text port: the input is split at newlines as the text
// server splits a connection's stream, and each line goes through the parser
// and the executor its command word selects. Commands they dispatch run
// through the registered handlers; motion is queued, never executed. The
// parser's modal state, the robot state and the queues are reset per input.
#include "fuzz_commands.h"

namespace {
constexpr size_t kLineMax = 319;  // the text server cuts lines from a 319-byte buffer
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzCommandSide& side = fuzz_command_side("gcode");
    side.reset();
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != '\n')
            continue;
        size_t n = i - start;
        if (n > kLineMax)
            n = kLineMax;
        if (n > 0) {
            char line[kLineMax + 1] = {};
            std::memcpy(line, data + start, n);
            rybus_t conn = side.route();
            conn.frame.prot_flag = 2;
            FuzzCommandSide::stages_idle();
            (void)gcode_text_line(line, &conn, &side.proc);
            side.drain();
        }
        start = i + 1;
    }
    side.finish();
    return 0;
}
