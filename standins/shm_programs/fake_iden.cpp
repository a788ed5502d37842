// Stand-in of an identification program: maps "RyShardMemory", reports its
// progress in a few steps and then its result code, each under the segment's
// global mutex, and exits.
// Usage: fake_iden <code> <progress>
#include <cstdio>
#include <cstdlib>

#include "runtime/rt_helpers.h"
#include "runtime/shm_channel.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: fake_iden <code> <progress>\n");
        return 2;
    }
    const int code = atoi(argv[1]);
    const int progress = atoi(argv[2]);
    ShmChannel channel(kShmSegmentName, false, 2);
    // Intermediate progress while the code still says "no result" (-1).
    for (int p = 0; p < progress; p += 25) {
        channel.set_iden_status(-1, static_cast<uint8_t>(p));
        sleep_us(10000);
    }
    channel.set_iden_status(static_cast<int8_t>(code), static_cast<uint8_t>(progress));
    return 0;
}
