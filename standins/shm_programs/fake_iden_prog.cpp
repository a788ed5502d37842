// Stand-in of the identification programs and their client scripts, run by
// the controller's command child. Installed as the interpreter of the client
// scripts and as the payload identification servers. It appends its argument
// list as one line to "iden_argv.log" in the working directory, then:
// - as a server ("load_ident_server", "load_ident_server_ft"): waits until it
//   is stopped, as a real server does while its client runs;
// - as a client (any other name): follows "fake_iden_plan" of the working
//   directory, line 1 "<code> <progress> <delay ms>", line 2 (optional) the
//   text written as "iden_result"; reports progress and then the code in the
//   identification header of "RyShardMemory", and exits.
// Without the plan file it reports code 0, progress 100 and writes no result.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "runtime/rt_helpers.h"
#include "runtime/shm_channel.h"

namespace {

bool is_server(const char* argv0)
{
    const char* base = std::strrchr(argv0, '/');
    base = base != nullptr ? base + 1 : argv0;
    return std::strncmp(base, "load_ident_server", 17) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    {
        std::ofstream log("iden_argv.log", std::ios::app);
        for (int i = 0; i < argc; ++i)
            log << (i > 0 ? " " : "") << argv[i];
        log << "\n";
    }
    if (is_server(argv[0])) {
        for (;;)
            pause();
    }
    int code = 0, progress = 100, delay_ms = 0;
    std::string result;
    std::ifstream plan("fake_iden_plan");
    if (plan) {
        plan >> code >> progress >> delay_ms;
        std::getline(plan, result);  // rest of line 1
        std::getline(plan, result);
    }
    ShmChannel channel(kShmSegmentName, false, 2);
    channel.set_iden_status(-1, 50);
    sleep_us(static_cast<int64_t>(delay_ms) * 1000);
    if (!result.empty()) {
        std::ofstream("iden_result.tmp") << result << "\n";
        std::rename("iden_result.tmp", "iden_result");  // the controller never reads half a file
    }
    channel.set_iden_status(static_cast<int8_t>(code), static_cast<uint8_t>(progress));
    return 0;
}
