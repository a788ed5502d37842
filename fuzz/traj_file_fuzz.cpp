// The trajectory file loader: the input is the file "./traj/fuzz.traj" as a
// recording or a client left it. The loader parses it and resamples it to
// the control frequency into the trajectory queue (emptied by every load);
// a load it accepts must leave only finite joint values in the queue.
#include <sys/stat.h>

#include <cmath>

#include "fuzz_scratch.h"
#include "online/traj_record.h"

namespace {

TrajRing* set_up()
{
    fuzz_scratch_dir("traj_file");
    mkdir("traj", 0775);
    static TrajRing que{78750};  // the size of the controller's trajectory queue
    if (Traj_record::init(&que) != TrajResult::kOk)
        std::abort();
    std::atexit([] { Traj_record::shutdown(); });
    return &que;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TrajRing* const que = set_up();
    (void)que;
    fuzz_write_file("traj/fuzz.traj", data, size);
    if (Traj_record::load_traj_file("fuzz.traj", TrajTaskRef{}) != TrajResult::kOk)
        return 0;
    if (Traj_record::get_rw_status() != TrajRwStatus::kLoaded)
        return 0;
    const int64_t n = Traj_record::size();
    for (int64_t i = 0; i < n; ++i) {
        TrajPoint p;
        if (Traj_record::point(i, &p) != TrajResult::kOk)
            break;
        for (double v : p.joint) {
            if (!std::isfinite(v)) {
                std::fprintf(stderr, "loaded point %lld holds a value that is not finite\n", static_cast<long long>(i));
                std::abort();
            }
        }
    }
    return 0;
}
