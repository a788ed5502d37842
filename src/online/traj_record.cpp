// The recorder's state and life, the motor loop's recording, and the worker
// thread that runs loads and playbacks.
#include "online/traj_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "debug/log_write_buf.h"
#include "online/traj_recorder.h"
#include "plan_velocity/plan_t.h"
#include "ry_state/ry_state.h"
#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"
#include "task/task_proc.h"

namespace {

constexpr const char* kTrajDir = "traj";  // below the working directory

}  // namespace

namespace traj_internal {

Recorder& rec()
{
    static Recorder r;
    return r;
}

TrajRing* que() { return rec().que.load(std::memory_order_acquire); }

void feedback(const rybus_t& cmd, int32_t task_id, TrajFeedback code)
{
    TaskProc* tp = rec().task_proc.load(std::memory_order_acquire);
    if (tp != nullptr)
        (void)tp->send_feedback(cmd, FB_TRAJECTORY, task_id, static_cast<uint8_t>(code));
}

bool robot_ok() { return get_err() == 0 && get_runing() != RUN_STOPPED; }

// Starts a joinable thread with the project's stack size.
bool start_thread(pthread_t* tid, void* (*body)(void*), const char* name)
{
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setstacksize(&a, kThreadStackBytes);
    const bool ok = pthread_create(tid, &a, body, nullptr) == 0;
    pthread_attr_destroy(&a);
    if (ok)
        pthread_setname_np(*tid, name);
    return ok;
}

// The trajectory folder, opened once per operation; links inside it are never followed.
int open_traj_dir(bool create)
{
    if (create && mkdir(kTrajDir, 0775) != 0 && errno != EEXIST)
        return -1;
    return open(kTrajDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool post_job(const TrajJob& job)
{
    Recorder& r = rec();
    ScopedLock l(r.job_lock);
    if (!r.worker_started || r.job_count >= kJobSlots)
        return false;
    r.jobs[(r.job_head + r.job_count) % kJobSlots] = job;
    r.job_count += 1;
    pthread_cond_signal(&r.job_cond);
    return true;
}

}  // namespace traj_internal

using namespace traj_internal;

namespace {

// A save writes ".NAME.saving" and renames it over NAME; a process killed in
// between leaves the temporary behind. At start no save of ours runs, so
// every such regular file of ours is stale. Only that exact pattern around a
// valid name is touched, never a link or another user's file.
void remove_stale_temporaries()
{
    const int dir = open_traj_dir(false);
    if (dir < 0)
        return;
    DIR* d = fdopendir(dir);
    if (d == nullptr) {
        close(dir);
        return;
    }
    constexpr size_t kSuffix = sizeof(".saving") - 1;
    while (const struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 1 + 1 + kSuffix || name[0] != '.' ||
            name.compare(name.size() - kSuffix, kSuffix, ".saving") != 0)
            continue;
        if (!traj_name_ok(name.substr(1, name.size() - 1 - kSuffix).c_str()))
            continue;
        struct stat st;
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        if (unlinkat(dir, name.c_str(), 0) == 0)
            log_printf("removed stale temporary %s/%s\n", kTrajDir, name.c_str());
    }
    closedir(d);  // closes dir too
}

void* worker_body(void*)
{
    Recorder& r = rec();
    for (;;) {
        TrajJob job;
        {
            ScopedLock l(r.job_lock);
            while (r.job_count == 0 && !r.stopping.load())
                pthread_cond_wait(&r.job_cond, &r.job_lock);
            if (r.stopping.load())
                return nullptr;
            job = r.jobs[r.job_head];
            r.job_head = (r.job_head + 1) % kJobSlots;
            r.job_count -= 1;
        }
        if (job.kind == JOB_LOAD) {
            const TrajResult ret = Traj_record::load_traj_file(job.name, job.task);
            log_printf("[STEP PROC: ]load trajectory: %s, ret = %d\n",
                       traj_name_ok(job.name) ? job.name : "<invalid name>", static_cast<int>(ret));
        } else {
            play_job(job);
        }
    }
}

}  // namespace

TrajResult Traj_record::init(TrajRing* traj_que)
{
    Recorder& r = rec();
    if (traj_que == nullptr || !traj_que->valid())
        return TrajResult::kFailed;
    r.stopping.store(false);
    r.que.store(traj_que, std::memory_order_release);
    r.recording.store(0);
    r.loading.store(0);
    r.do_not_flush.store(0);
    r.rw_status.store(TrajRwStatus::kIdle);
    r.cycles_left.store(0);
    r.factor.store(1);
    r.index.store(0);
    r.kept_len.store(0);
    traj_que->flush();
    remove_stale_temporaries();
    ScopedLock l(r.job_lock);
    r.job_head = r.job_count = 0;
    if (!r.worker_started)
        r.worker_started = start_thread(&r.worker, &worker_body, "traj_worker");
    return r.worker_started ? TrajResult::kOk : TrajResult::kFailed;
}

void Traj_record::shutdown()
{
    Recorder& r = rec();
    bool worker_running = false;
    {
        ScopedLock l(r.job_lock);
        r.stopping.store(true);  // ends the waits of a load or playback in the worker
        pthread_cond_broadcast(&r.job_cond);
        worker_running = r.worker_started;
        r.worker_started = false;
    }
    if (worker_running)
        pthread_join(r.worker, nullptr);
    {
        ScopedLock l(r.save_lock);
        if (r.save_started) {
            pthread_join(r.save_thread, nullptr);
            r.save_started = false;
        }
    }
    r.que.store(nullptr, std::memory_order_release);
    r.task_proc.store(nullptr, std::memory_order_release);
}

void Traj_record::attach_task_proc(TaskProc* tp)
{
    rec().task_proc.store(tp, std::memory_order_release);
}

TrajResult Traj_record::flush()
{
    Recorder& r = rec();
    TrajRing* q = que();
    if (q == nullptr || q->size() == 0 || r.do_not_flush.load() != 0)
        return TrajResult::kFailed;
    r.cycles_left.store(0);
    r.factor.store(1);
    r.index.store(0);
    r.kept_len.store(0);
    q->flush();
    return TrajResult::kOk;
}

void Traj_record::start_record()
{
    if (get_runing_mode() == MODE_TRAJ_PLAYBACK)
        return;
    (void)flush();  // nothing to empty is no reason not to record
    rec().recording.store(1);
}

void Traj_record::stop_record()
{
    rec().recording.store(0);
}

TrajResult Traj_record::record_point(const double q[7])
{
    Recorder& r = rec();
    TrajRing* tq = que();
    // A load fills the queue itself; outside a recording a full queue (a
    // loaded trajectory of the queue's size) is no fault.
    if (tq == nullptr || r.loading.load() != 0 || r.recording.load() == 0)
        return TrajResult::kOk;
    TrajPoint p;
    std::memcpy(p.joint, q, sizeof p.joint);
    const uint8_t pushed = tq->push(&p);
    if (pushed != 0 || tq->is_full()) {
        r.recording.store(0);
        return TrajResult::kFailed;  // the recording reached the queue's end
    }
    return TrajResult::kOk;
}

TrajRwStatus Traj_record::get_rw_status()
{
    Recorder& r = rec();
    TrajRwStatus s = r.rw_status.load();
    if (s != TrajRwStatus::kLoading && s != TrajRwStatus::kSaving) {
        const TrajRwStatus next = get_traj_load_pending() > 0 ? TrajRwStatus::kLoading : TrajRwStatus::kIdle;
        // Only the value read is replaced: a status a save or load set meanwhile stays.
        TrajRwStatus expected = s;
        r.rw_status.compare_exchange_strong(expected, next);
    }
    return s;
}

int Traj_record::get_do_not_flush()
{
    return rec().do_not_flush.load();
}

int64_t Traj_record::size()
{
    TrajRing* q = que();
    return q != nullptr ? q->size() : 0;
}

TrajResult Traj_record::point(int64_t i, TrajPoint* out)
{
    TrajRing* q = que();
    return q != nullptr && q->peek_at(static_cast<int32_t>(i), out) == 0 ? TrajResult::kOk : TrajResult::kFailed;
}

int Traj_record::is_recording()
{
    return rec().recording.load();
}

void traj_inplan_exec(const plan_t* plan)
{
    TrajTaskRef task{};
    TaskOrigin o{};
    TaskProc* tp = rec().task_proc.load(std::memory_order_acquire);
    if (tp != nullptr && tp->get_task_origin(plan->task_seq, &o)) {
        task.task_id = o.task_id;
        task.cmd = o.cmd;
    }
    if (plan->cm == 55) {
        // The worker reads the file and reports the load; the step thread only hands it over.
        char name[kTrajNameBuf] = {};
        task.cmd.frame.copy_bytes(reinterpret_cast<uint8_t*>(name), kTrajWireNameBytes, 0);
        // A load or playback the worker cannot take is reported to its task as failed.
        (void)Traj_record::queue_load(name, task);
    } else {
        (void)Traj_record::start_play(plan->aux, static_cast<int>(plan->flag), task);
    }
}
