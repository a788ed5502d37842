// Saving a recording: written to a temporary file beside the target, synced
// and renamed over it, in a thread of its own.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "debug/log_write_buf.h"
#include "online/traj_recorder.h"
#include "ry_config/ry_config.h"
#include "runtime/scoped_lock.h"

using namespace traj_internal;

namespace {

// Common failure exit of save_traj. why_fmt must consume exactly one string, so a message without
// an argument still carries a %s for "". The status is stored before the feedback goes out, so
// whoever reacts to the feedback already finds it set.
TrajResult save_failed(const char* why_fmt, const char* arg)
{
    stderr_printf(why_fmt, arg);
    rec().rw_status.store(TrajRwStatus::kSaveFailed);
    feedback(rec().save_cmd, 0, TrajFeedback::kFail);
    return TrajResult::kFailed;
}

// Writes the recording as the saver's lines into f; counts what it did.
struct SaveCounts {
    int64_t n = 0, written = 0, cut_head = 0, cut_tail = 0;
    bool read_failed = false;
};

// False means a write failed. A failed queue read returns true with read_failed set, so the caller
// can still print the counts before it fails the save.
bool write_points(TrajRing* q, FILE* f, SaveCounts* c)
{
    char line[256];
    if (traj_format_header(FREQUENCY, line, sizeof line) == 0 || std::fputs(line, f) < 0)
        return false;
    const int64_t n = q->size();
    c->n = n;
    TrajPoint first{}, last{}, p{}, t_pt{};
    if (q->peek_at(0, &first) != 0 || q->peek_at(static_cast<int32_t>(n - 1), &last) != 0) {
        c->read_failed = true;
        return true;
    }
    // t is the last index still to be written; it moves back one point per pass while the tail
    // repeats. For A A B C D D D (n = 7) t starts at 5, drops to 3, then settles at 4. Written are
    // B, C and one D, with cut_head 1 and cut_tail 2; point 0 serves only for comparison.
    int64_t t = n - 2;
    bool head_done = false, tail_done = false;
    for (int64_t i = 1; i < n && i <= t; ++i) {
        if (q->peek_at(static_cast<int32_t>(i), &p) != 0) {
            stderr_printf("[Error: ] save_traj get() at index %d failed, exitting ..\n", static_cast<int>(i));
            c->read_failed = true;
            break;
        }
        // Only the leading run is cut: once a point differs, head_done keeps later returns to the
        // start position in the file.
        if (!head_done && traj_repeats(p, first)) {
            c->cut_head += 1;
        } else {
            head_done = true;
            const int len = traj_format_point(p, line, sizeof line);
            if (len == 0 || std::fwrite(line, 1, static_cast<size_t>(len), f) != static_cast<size_t>(len))
                return false;
            c->written += 1;
        }
        if (!tail_done) {
            if (q->peek_at(static_cast<int32_t>(t), &t_pt) == 0 && traj_repeats(t_pt, last)) {
                t -= 1;
                c->cut_tail += 1;
            } else {
                // Point t differs from the last one, so t + 1 is the first of the repeated tail;
                // stepping forward keeps one copy of the final position.
                t += 1;
                tail_done = true;
            }
        }
    }
    return true;
}

void* save_thread_body(void*)
{
    (void)Traj_record::save_traj(rec().save_name);  // it reports through the feedback and the status
    // Cleared last, after the report, because start_save_locked takes false to mean that save_name
    // and save_cmd may be overwritten and the thread joined.
    rec().save_running.store(false);
    return nullptr;
}

void start_save_locked(const char* name, const rybus_t& cmd)
{
    Recorder& r = rec();
    // Recording has to be off before the thread starts, since save_traj refuses to run while it is
    // on.
    r.recording.store(0);
    r.rw_status.store(TrajRwStatus::kSaving);
    // A finished thread stays joinable until the next save collects it here; the join is short
    // because the body has only its return left.
    if (r.save_started && !r.save_running.load()) {
        pthread_join(r.save_thread, nullptr);
        r.save_started = false;
    }
    // One save at a time: a second one while the first writes is refused.
    if (r.save_started) {
        stderr_printf("Error creating thread to save recorded trajectory!!\n");
        r.rw_status.store(TrajRwStatus::kSaveFailed);
        feedback(cmd, 0, TrajFeedback::kFail);
        return;
    }
    r.save_cmd = cmd;  // the running save's own command stays until it has reported
    std::memset(r.save_name, 0, sizeof r.save_name);
    std::strncpy(r.save_name, name, kTrajWireNameBytes);
    // Set before the thread exists. Set afterwards, it could overwrite the false of a save that
    // had already ended, and every later save would be refused.
    r.save_running.store(true);
    r.save_started = start_thread(&r.save_thread, &save_thread_body, "traj_save");
    if (!r.save_started) {
        r.save_running.store(false);
        stderr_printf("Error creating thread to save recorded trajectory!!\n");
        r.rw_status.store(TrajRwStatus::kSaveFailed);
        feedback(cmd, 0, TrajFeedback::kFail);
    }
}

}  // namespace

void Traj_record::start_save(const char* name, const rybus_t& cmd)
{
    ScopedLock l(rec().save_lock);
    start_save_locked(name, cmd);
}

TrajResult Traj_record::save_traj(const char* name)
{
    Recorder& r = rec();
    if (r.recording.load() != 0)
        return save_failed("[save_traj Error: ] Can not save while still recording!\n%s", "");
    r.rw_status.store(TrajRwStatus::kSaving);
    TrajRing* q = que();
    // Only a plain name inside the trajectory folder is ever opened.
    if (!traj_name_ok(name))
        return save_failed("[save_traj Error: ] Can not save to %s!\n", "./traj/<invalid name>");
    char path[16 + kTrajNameBuf];
    std::snprintf(path, sizeof path, "./traj/%s", name);
    // This check also guarantees write_points at least one point when it takes its first and last.
    if (q == nullptr || q->size() == 0)
        return save_failed("[save_traj Error: ] Nothing recorded, not saving to %s!\n", path);

    // Written to a temporary file, synced and renamed over the name: a
    // failed save leaves the old file (and the recording) as they were.
    const int dir = open_traj_dir(true);
    if (dir < 0)
        return save_failed("[save_traj Error: ] Can not save to %s!\n", path);
    char tmp[16 + kTrajNameBuf];
    std::snprintf(tmp, sizeof tmp, ".%s.saving", name);
    // A leftover temporary of the same name would make the O_EXCL open below fail. For the name
    // "a" it is ".a.saving".
    unlinkat(dir, tmp, 0);
    const int fd = openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        if (fd >= 0)
            close(fd);
        close(dir);
        return save_failed("[save_traj Error: ] Can not save to %s!\n", path);
    }
    std::vector<char> buf(1 << 16);
    // The buffer must be set before the first write and must outlive fclose, which still flushes
    // from it.
    std::setvbuf(f, buf.data(), _IOFBF, buf.size());
    SaveCounts c;
    bool ok = write_points(q, f, &c);
    stderr_printf("save_traj(): total %ld records, wirte %ld records, cut_head_records: %ld, cut_tail_records: %ld, "
                 "deviation: %ld\n",
                 static_cast<long>(c.n), static_cast<long>(c.written), static_cast<long>(c.cut_head),
                 static_cast<long>(c.cut_tail), static_cast<long>(c.n - c.written - c.cut_head - c.cut_tail));
    // fflush moves the data from the stdio buffer to the kernel, and only then can fsync put it on
    // disk. The rename waits for both, so the name never points at a half-written file.
    ok = ok && !c.read_failed && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    // fclose stands first in the expression so that it runs even when ok is already false.
    ok = std::fclose(f) == 0 && ok;
    ok = ok && renameat(dir, tmp, dir, name) == 0;
    if (!ok) {
        unlinkat(dir, tmp, 0);
        close(dir);
        return save_failed("[save_traj Error: ] Can not save to %s!\n", path);
    }
    // Syncing the folder makes the rename itself durable, not just the file's contents.
    fsync(dir);
    close(dir);
    r.rw_status.store(TrajRwStatus::kSaved);
    (void)flush();  // the queue is not empty here
    feedback(r.save_cmd, 0, TrajFeedback::kOk);
    return TrajResult::kOk;
}
