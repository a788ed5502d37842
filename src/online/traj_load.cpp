// Loading a trajectory file into the queue (the worker's side of a load):
// parsed line by line, refused whole when it cannot be played, resampled to
// the control frequency.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "debug/log_write_buf.h"
#include "online/traj_recorder.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "runtime/rt_helpers.h"

using namespace traj_internal;

namespace {

constexpr int64_t kLoadWaitStepUs = 2000;           // waiting for a running playback to end
constexpr int64_t kLoadWaitMaxUs = 300LL * 1000000; // then the load gives up

void print_setting(const char* key, const char* val) { stdout_printf("load_traj(), key: %s, val: %s\n", key, val); }

bool freq_usable(double f) { return std::isfinite(f) && f >= kTrajFreqMin && f <= kTrajFreqMax; }

TrajResult load_failed(const TrajTaskRef& task, const char* msg)
{
    stderr_printf("%s", msg);
    rec().rw_status.store(TrajRwStatus::kLoadFailed);
    feedback(task.cmd, task.task_id, TrajFeedback::kFail);
    return TrajResult::kFailed;
}

// Reads the file's lines into the queue. Returns the number of data lines;
// *rejected when a data line was refused, *refused when the whole file is
// (unusable frequency, more points than the queue holds).
int read_lines(FILE* f, TrajRing* q, bool* rejected, bool* refused)
{
    char buf[kTrajLineMax + 2];
    char shown[kTrajLineMax + 2];
    int data_line = 0;
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        size_t len = std::strlen(buf);
        const bool whole = (len > 0 && buf[len - 1] == '\n') || std::feof(f);
        if (!whole) {
            // A line longer than any trajectory line: skip to its end, refuse it.
            int ch;
            while ((ch = std::fgetc(f)) != EOF && ch != '\n') {
            }
            ++data_line;
            stderr_printf("[Error: ] In Line %d, line too long!\n", data_line);
            *rejected = true;
            continue;
        }
        if (len > 0 && buf[len - 1] == '\n')
            buf[--len] = '\0';
        std::memcpy(shown, buf, len + 1);
        TrajPoint p{};
        int count = 0, has_freq = 0;
        double freq = 0;
        const TrajLine kind = traj_parse_line(buf, &p, &count, &freq, &has_freq, &print_setting);
        switch (kind) {
        case TrajLine::kHeader: {
            const char* s = shown;
            while (*s == ' ' || *s == '\t')
                ++s;
            stderr_printf("load_traj(), ignore_line: %s\n", s);
            if (has_freq) {
                if (!freq_usable(freq)) {
                    stderr_printf("[Error: ] frequency not usable (%g), must be %g to %g Hz!\n", freq,
                                 kTrajFreqMin, kTrajFreqMax);
                    *refused = true;
                    return data_line;
                }
                rec().file_freq = freq;
            }
            break;
        }
        case TrajLine::kPoint:
            ++data_line;
            if (q->push(&p) != 0) {
                stdout_printf("Push failed! traj_que_->is_full(): %d, size: %ld\n", q->is_full() ? 1 : 0,
                            static_cast<long>(q->size()));
                *refused = true;
                return data_line;
            }
            break;
        case TrajLine::kCount:
            ++data_line;
            stderr_printf("[Error: ] In Line %d, number of axis (%d) not correct!\n", data_line, count);
            *rejected = true;
            break;
        case TrajLine::kValue:
            ++data_line;
            stderr_printf("[Error: ] In Line %d, value is not a finite number!\n", data_line);
            *rejected = true;
            break;
        default:
            break;
        }
    }
    return data_line;
}

// Converts the queue from the file frequency to FREQUENCY; false when the
// result would not fit the queue (the queue is left as it was).
bool resample_queue(TrajRing* q)
{
    stdout_printf("frequncy conversion: Smooth interpolation\n");
    if (rec().file_freq == FREQUENCY)
        return true;
    const int64_t fc = static_cast<int64_t>(FREQUENCY);
    const int64_t ff = static_cast<int64_t>(rec().file_freq);
    if (fc < 1 || ff < 1)
        return false;
    const TrajResample r = traj_resample_ratio(fc, ff);
    const int64_t n = q->size();
    const int64_t m = traj_resample_count(n, r);
    if (m > q->limit()) {
        stderr_printf("[Error: ] resampled trajectory of %ld points exceeds the queue (%ld)!\n",
                     static_cast<long>(m), static_cast<long>(q->limit()));
        return false;
    }
    // Both temporaries are bounded by the queue's limit.
    std::vector<TrajPoint> in(static_cast<size_t>(n));
    std::vector<TrajPoint> out(static_cast<size_t>(m));
    for (int64_t i = 0; i < n; ++i)
        q->peek_at(static_cast<int32_t>(i), &in[static_cast<size_t>(i)]);
    const int64_t w = traj_resample(in.data(), n, r, out.data());
    q->flush();
    for (int64_t i = 0; i < w; ++i)
        q->push(&out[static_cast<size_t>(i)]);
    return true;
}

}  // namespace

TrajResult Traj_record::queue_load(const char* name, const TrajTaskRef& task)
{
    TrajJob job{};
    job.kind = JOB_LOAD;
    std::strncpy(job.name, name, kTrajWireNameBytes);
    job.task = task;
    if (post_job(job))
        return TrajResult::kOk;
    add_traj_load_pending(-1);
    return load_failed(task, "\n![ERROR: ] LOAD_FAIL because the loader is busy!\n");
}

TrajResult Traj_record::load_traj_file(const char* name, const TrajTaskRef& task)
{
    Recorder& r = rec();
    r.file_freq = 250.0;
    r.rw_status.store(TrajRwStatus::kLoading);
    add_traj_load_pending(-1);
    // A running playback reads the queue: wait for it to end.
    const int64_t give_up = now_us() + kLoadWaitMaxUs;
    while (get_runing_mode() == MODE_TRAJ_PLAYBACK) {
        if (now_us() > give_up || r.stopping.load())
            return load_failed(task, "\n![ERROR: ] LOAD_FAIL because Timed Out!\n");
        sleep_us(kLoadWaitStepUs);
    }
    TrajRing* q = que();
    // A plain name inside the trajectory folder, a regular file, no link followed.
    const int dir = q != nullptr && traj_name_ok(name) ? open_traj_dir(false) : -1;
    const int fd = dir >= 0 ? openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    if (dir >= 0)
        close(dir);
    struct stat st {};
    FILE* f = nullptr;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        f = fdopen(fd, "r");
    if (f == nullptr) {
        if (fd >= 0)
            close(fd);
        return load_failed(task, "\n![ERROR: ] LOAD_FAIL because is_open() returns false!\n");
    }

    r.loading.store(1);
    r.rw_status.store(TrajRwStatus::kLoading);
    (void)flush();  // an empty queue needs no emptying
    r.recording.store(1);  // record_point leaves the queue alone while loading
    bool rejected = false, refused = false;
    const int lines = read_lines(f, q, &rejected, &refused);
    std::fclose(f);
    const int64_t valid = q->size();
    if (!refused && valid == 0) {
        // Nothing to play: random bytes or an empty file are no trajectory.
        stderr_printf("[Error: ] no valid trajectory point in the file!\n");
        refused = true;
    }
    if (!refused && !resample_queue(q))
        refused = true;
    if (refused)
        q->flush();  // no part of a refused file is ever played
    r.recording.store(0);
    r.loading.store(0);
    const TrajRwStatus status = refused || rejected ? TrajRwStatus::kLoadFailed : TrajRwStatus::kLoaded;
    r.rw_status.store(status);
    stdout_printf("\nNumber of records in file: %d, valid records read: %ld, new_size: %ld, rw_status: %d\n", lines,
                static_cast<long>(valid), static_cast<long>(q->size()), static_cast<int>(status));
    feedback(task.cmd, task.task_id, status == TrajRwStatus::kLoaded ? TrajFeedback::kOk : TrajFeedback::kFail);
    return refused ? TrajResult::kFailed : TrajResult::kOk;
}
