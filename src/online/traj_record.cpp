#include "online/traj_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "debug/log_write_buf.h"
#include "motion/move_limit.h"
#include "plan_velocity/plan_t.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_snapshot.h"
#include "ry_state/ry_state.h"
#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"
#include "task/task_proc.h"

namespace {

constexpr const char* kTrajDir = "traj";            // below the working directory
constexpr int kFeedbackCodeOk = 0;
constexpr int kFeedbackCodeFail = 1;
constexpr double kStartTol = 0.03;                  // rad: the arm counts as standing at the last point
constexpr double kApproachTol = 0.001;              // rad: the approach move reached the first point
constexpr double kApproachSpeed = 0.6;              // rad/s
constexpr double kApproachAcc = 4.0;                // rad/s^2
constexpr int64_t kLoadWaitStepUs = 2000;           // waiting for a running playback to end
constexpr int64_t kLoadWaitMaxUs = 300LL * 1000000; // then the load gives up
constexpr int64_t kPlayPollUs = 200000;             // the play thread's poll of passes and run state
constexpr int64_t kApproachPollUs = 10000;          // the play thread's poll of the approach move
constexpr int kApproachIdleMaxPolls = 100;          // 1 s of an idle chain with the arm elsewhere: no move is coming
constexpr int kJobSlots = 8;                        // loads and playbacks waiting for the worker

enum JobKind : int { JOB_LOAD = 1, JOB_PLAY = 2 };

struct TrajJob {
    int kind;                   // JobKind
    char name[kTrajNameBuf];    // JOB_LOAD: file name, zero-terminated
    int32_t count;              // JOB_PLAY: passes
    int32_t factor;             // JOB_PLAY: speed factor
    TrajTaskRef task;           // where the feedback goes
};

// Shared by the motor loop, the command threads, the step thread, the worker
// and the save thread. Flags and counters are single atomics, each written by
// one side and polled by the others; the queue has its own lock.
struct Recorder {
    std::atomic<TrajRing*> que{nullptr};
    std::atomic<TaskProc*> task_proc{nullptr};
    std::atomic<uint8_t> recording{0};
    std::atomic<uint8_t> loading{0};
    std::atomic<uint8_t> do_not_flush{0};
    std::atomic<uint32_t> cycles_left{0};   // passes still to run by index
    std::atomic<uint32_t> factor{1};        // points per cycle: 1, 2 or 4
    std::atomic<int32_t> index{0};          // playback index (motor loop)
    std::atomic<int64_t> kept_len{0};       // points kept after cutting the repeated tail
    std::atomic<int32_t> start_differs{0};  // -1 when the arm is not at the last point
    std::atomic<int32_t> wait_state{0};     // 0 none, 1 waiting for the first pass, -1 first pass done
    std::atomic<int32_t> rw_status{TRAJ_IDLE};
    std::atomic<bool> stopping{false};      // shutdown asked: waits end

    // Worker thread and its jobs (priority-inheriting lock: the step thread posts).
    pthread_mutex_t job_lock;
    pthread_cond_t job_cond;
    TrajJob jobs[kJobSlots];
    int job_head = 0;                       // oldest job
    int job_count = 0;
    bool worker_started = false;
    pthread_t worker{};

    // Save thread (start_save under save_lock: command threads of several servers may call it).
    pthread_mutex_t save_lock;
    std::atomic<bool> save_running{false};
    bool save_started = false;
    pthread_t save_thread{};
    char save_name[kTrajNameBuf] = {};
    rybus_t save_cmd{};                     // the last save command, for its feedback

    double file_freq = 250.0;               // frequency of the file being loaded (worker)

    Recorder()
    {
        init_pi_mutex(&job_lock);
        pthread_cond_init(&job_cond, nullptr);
        init_pi_mutex(&save_lock);
    }
};

Recorder& rec()
{
    static Recorder r;
    return r;
}

TrajRing* que() { return rec().que.load(std::memory_order_acquire); }

void feedback(const rybus_t& cmd, int32_t task_id, int code)
{
    TaskProc* tp = rec().task_proc.load(std::memory_order_acquire);
    if (tp != nullptr)
        tp->send_feedback(cmd, FB_TRAJECTORY, task_id, static_cast<uint8_t>(code));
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

// ---- Saving ----

int save_failed(const char* why_fmt, const char* arg)
{
    stderr_printf(why_fmt, arg);
    rec().rw_status.store(TRAJ_SAVE_FAILED);
    feedback(rec().save_cmd, 0, kFeedbackCodeFail);
    return -1;
}

// Writes the recording as the saver's lines into f; counts what it did.
struct SaveCounts {
    int64_t n = 0, written = 0, cut_head = 0, cut_tail = 0;
    bool read_failed = false;
};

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
    int64_t t = n - 2;
    bool head_done = false, tail_done = false;
    for (int64_t i = 1; i < n && i <= t; ++i) {
        if (q->peek_at(static_cast<int32_t>(i), &p) != 0) {
            stderr_printf("[Error: ] save_traj get() at index %d failed, exitting ..\n", static_cast<int>(i));
            c->read_failed = true;
            break;
        }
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
                t += 1;
                tail_done = true;
            }
        }
    }
    return true;
}

void* save_thread_body(void*)
{
    Traj_record::save_traj(rec().save_name);
    rec().save_running.store(false);
    return nullptr;
}

// ---- Loading ----

void print_setting(const char* key, const char* val) { stdout_printf("load_traj(), key: %s, val: %s\n", key, val); }

bool freq_usable(double f) { return std::isfinite(f) && f >= kTrajFreqMin && f <= kTrajFreqMax; }

int load_failed(const TrajTaskRef& task, const char* msg)
{
    stderr_printf("%s", msg);
    rec().rw_status.store(TRAJ_LOAD_FAILED);
    feedback(task.cmd, task.task_id, kFeedbackCodeFail);
    return -1;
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
        const int kind = traj_parse_line(buf, &p, &count, &freq, &has_freq, &print_setting);
        switch (kind) {
        case TRAJ_LINE_HEADER: {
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
        case TRAJ_LINE_POINT:
            ++data_line;
            if (q->push(&p) != 0) {
                stdout_printf("Push failed! traj_que_->is_full(): %d, size: %ld\n", q->is_full() ? 1 : 0,
                            static_cast<long>(q->size()));
                *refused = true;
                return data_line;
            }
            break;
        case TRAJ_LINE_COUNT:
            ++data_line;
            stderr_printf("[Error: ] In Line %d, number of axis (%d) not correct!\n", data_line, count);
            *rejected = true;
            break;
        case TRAJ_LINE_VALUE:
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

// Converts the queue from the file frequency to FREQUENCY: 0, or -1 when the
// result would not fit the queue (the queue is left as it was).
int resample_queue(TrajRing* q)
{
    stdout_printf("frequncy conversion: Smooth interpolation\n");
    if (rec().file_freq == FREQUENCY)
        return 0;
    const int64_t fc = static_cast<int64_t>(FREQUENCY);
    const int64_t ff = static_cast<int64_t>(rec().file_freq);
    if (fc < 1 || ff < 1)
        return -1;
    const TrajResample r = traj_resample_ratio(fc, ff);
    const int64_t n = q->size();
    const int64_t m = traj_resample_count(n, r);
    if (m > q->limit()) {
        stderr_printf("[Error: ] resampled trajectory of %ld points exceeds the queue (%ld)!\n",
                     static_cast<long>(m), static_cast<long>(q->limit()));
        return -1;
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
    return 0;
}

// ---- Playback ----

// Waits until the approach move has brought the arm to `first` and the
// motion chain is idle. The move may not have started when this begins, so a
// run state outside motion is no sign of its end. 0, or -1 on an error, a
// stop or a shutdown.
int wait_approach(const TrajPoint& first)
{
    int idle_away = 0;  // polls in a row with the chain idle and the arm elsewhere
    for (;;) {
        if (rec().stopping.load() || !robot_ok() || get_runing() == RUN_STOP_CHANGE)
            return -1;
        double q[7];
        get_joint_pos(q);
        bool there = true;
        for (int j = 0; j < 6; ++j)
            if (!(std::fabs(q[j] - first.joint[j]) <= kApproachTol))
                there = false;
        const int rs = get_runing();
        const bool idle = !is_busy(BUSY_TASK) && !is_busy(BUSY_STEP) && !is_busy(BUSY_MOTOR) && rs != RUN_MOVING &&
                          rs != RUN_PAUSED;
        if (there && idle)
            return 0;
        // A move that was dropped (a collision rebound discards new tasks)
        // never arrives: an idle chain for this long means it is not coming.
        idle_away = idle ? idle_away + 1 : 0;
        if (idle_away >= kApproachIdleMaxPolls) {
            stdout_printf("[Error: ] the move to the first trajectory point did not arrive\n");
            return -1;
        }
        sleep_us(kApproachPollUs);
    }
}

int play_exec(const TrajTaskRef& task);

int play_fail(bool clear_flags)
{
    if (clear_flags) {
        rec().recording.store(0);
        rec().do_not_flush.store(0);
    }
    return -1;
}

int play_exec(const TrajTaskRef& task)
{
    Recorder& r = rec();
    TrajRing* q = que();
    stdout_printf("\n @@ Traj_record::play_exec called, cycles_left_: %d, do_not_flush_: %d, \n",
                static_cast<int>(r.cycles_left.load()), r.do_not_flush.load());
    if (!robot_ok() || q == nullptr) {
        stdout_printf("[Robot in Error or STOP: ] Failed to transfer/complete to TRAJ_PLAY\n");
        return play_fail(true);
    }
    r.start_differs.store(0);
    TrajPoint first{}, last{};
    const int64_t n = q->size();
    if (q->peek(&first) != 0 || q->peek_at(static_cast<int32_t>(n - 1), &last) != 0) {
        stdout_printf("failed to pop first trajectory point! exitting..\n");
        r.start_differs.store(-1);
        return play_fail(true);
    }
    r.kept_len.store(n);
    double now[7];
    get_joint_pos(now);
    for (int j = 0; j < 7; ++j)
        if (!(std::fabs(now[j] - last.joint[j]) <= kStartTol))
            r.start_differs.store(-1);
    bool single = false;
    if (r.start_differs.load() != 0 && r.cycles_left.load() > 1) {
        stdout_printf("Starting position not at end_jpose, just execute once!!\n");
        single = true;
    }
    // Cut the repeated tail: one point of the final rest is kept.
    TrajPoint p{};
    for (int64_t k = n - 2; k >= 0; --k) {
        if (q->peek_at(static_cast<int32_t>(k), &p) == 0 && !traj_repeats(p, last)) {
            r.kept_len.store(k + 2);
            q->set_size(k + 2);
            break;
        }
    }
    // With more passes to come, the approach move is recorded behind the
    // trajectory: it becomes the way back from the last point to the first.
    if (r.cycles_left.load() > 1 && !single)
        r.recording.store(1);
    r.do_not_flush.store(1);

    TaskProc* tp = r.task_proc.load(std::memory_order_acquire);
    if (tp == nullptr)
        return play_fail(true);
    const int moved = tp->push_joint_move(first.joint, false, kApproachSpeed, kApproachAcc);
    if (moved != 0) {
        play_fail(true);
        return moved;
    }
    if (wait_approach(first) != 0)
        return play_fail(true);

    const int32_t ws = r.wait_state.load();
    if (ws == 1 || ws == -1)
        r.wait_state.store(0);
    if (!robot_ok() || set_runing_mode(MODE_TRAJ_PLAYBACK) != 0) {
        stdout_printf("[Robot in Error or STOP: ] Failed to transfer/complete to TRAJ_PLAY\n");
        return play_fail(true);
    }
    // The passes are settled before the motor loop may take the first point.
    if (r.cycles_left.load() != 0) {
        r.recording.store(0);
        if (!single)
            r.cycles_left.fetch_sub(1);
    }
    r.do_not_flush.store(0);
    set_runing(RUN_READY);

    if (single) {
        const uint32_t before = r.cycles_left.load();
        stdout_printf("Waiting for completing first cycle ... (cycles_left_ now : %u, target: %u)\n", before,
                    before - 1);
        r.wait_state.store(1);
        while (r.cycles_left.load() == before) {
            // A playback ended by another mode never finishes its pass.
            if (r.stopping.load() || !robot_ok() || get_runing_mode() != MODE_TRAJ_PLAYBACK)
                return -1;
            sleep_us(kPlayPollUs);
        }
        const uint32_t after = r.cycles_left.load();
        stdout_printf("Waiting Over! (cycles_left_ now : %u, target: %u)\n", after, before - 1);
        stderr_printf("cycles_left_: %u\n", after);
        if (after + 1 == before) {
            stdout_printf("Excecuting 2nd play_exec() ... (cycles_left_ now : %u)\n", after);
            r.do_not_flush.store(1);
            set_runing_mode(MODE_POSITION);
            set_runing(RUN_READY);
            const int again = play_exec(task);  // the arm now stands at the last point
            if (again != 0)
                return again;
        }
    }
    stdout_printf("\n @@ Traj_record::play_exec returned, cycles_left_: %d, do_not_flush_: %d, \n",
                static_cast<int>(r.cycles_left.load()), r.do_not_flush.load());
    return 0;
}

uint32_t speed_factor(int64_t f)
{
    return f == 1 || f == 2 || f == 4 ? static_cast<uint32_t>(f) : 1u;
}

void play_job(const TrajJob& job)
{
    Recorder& r = rec();
    // A pass count below 1 plays once (an unsigned wrap would play for ever).
    r.cycles_left.store(job.count < 1 ? 1u : static_cast<uint32_t>(job.count));
    r.factor.store(speed_factor(job.factor));
    r.wait_state.store(0);
    const int res = play_exec(job.task);
    if (res == 0 && (job.task.cmd.feedback_type & FB_TRAJECTORY) != 0) {
        // Until the motor loop has no more points: it reports run state 2
        // (or a stop, an error or another mode ends the playback).
        uint32_t shown = r.cycles_left.load();
        while (!r.stopping.load() && get_err() == 0 && get_runing_mode() == MODE_TRAJ_PLAYBACK) {
            const int rs = get_runing();
            if (rs != RUN_READY && rs != RUN_MOVING && rs != RUN_PAUSED)
                break;
            const uint32_t c = r.cycles_left.load();
            if (c != shown) {
                stderr_printf("cycles_left_: %u\n", c);
                shown = c;
            }
            sleep_us(kPlayPollUs);
        }
    }
    feedback(job.task.cmd, job.task.task_id, res != 0 ? kFeedbackCodeFail : kFeedbackCodeOk);
    r.wait_state.store(0);
}

// ---- Worker ----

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
            const int ret = Traj_record::load_traj_file(job.name, job.task);
            log_printf("[STEP PROC: ]load trajectory: %s, ret = %d\n",
                       traj_name_ok(job.name) ? job.name : "<invalid name>", ret);
        } else {
            play_job(job);
        }
    }
}

int post_job(const TrajJob& job)
{
    Recorder& r = rec();
    ScopedLock l(r.job_lock);
    if (!r.worker_started || r.job_count >= kJobSlots)
        return -1;
    r.jobs[(r.job_head + r.job_count) % kJobSlots] = job;
    r.job_count += 1;
    pthread_cond_signal(&r.job_cond);
    return 0;
}

}  // namespace

int Traj_record::init(TrajRing* traj_que)
{
    Recorder& r = rec();
    if (traj_que == nullptr || !traj_que->valid())
        return -1;
    r.stopping.store(false);
    r.que.store(traj_que, std::memory_order_release);
    r.recording.store(0);
    r.loading.store(0);
    r.do_not_flush.store(0);
    r.rw_status.store(TRAJ_IDLE);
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
    return r.worker_started ? 0 : -1;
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

int Traj_record::flush()
{
    Recorder& r = rec();
    TrajRing* q = que();
    if (q == nullptr || q->size() == 0 || r.do_not_flush.load() != 0)
        return -1;
    r.cycles_left.store(0);
    r.factor.store(1);
    r.index.store(0);
    r.kept_len.store(0);
    q->flush();
    return 0;
}

void Traj_record::start_record()
{
    if (get_runing_mode() == MODE_TRAJ_PLAYBACK)
        return;
    flush();
    rec().recording.store(1);
}

void Traj_record::stop_record()
{
    rec().recording.store(0);
}

int Traj_record::record_point(const double q[7])
{
    Recorder& r = rec();
    TrajRing* tq = que();
    // A load fills the queue itself; outside a recording a full queue (a
    // loaded trajectory of the queue's size) is no fault.
    if (tq == nullptr || r.loading.load() != 0 || r.recording.load() == 0)
        return 0;
    TrajPoint p;
    std::memcpy(p.joint, q, sizeof p.joint);
    const uint8_t pushed = tq->push(&p);
    if (pushed != 0 || tq->is_full()) {
        r.recording.store(0);
        return -1;  // the recording reached the queue's end
    }
    return 0;
}

namespace {

void start_save_locked(const char* name, const rybus_t& cmd)
{
    Recorder& r = rec();
    r.recording.store(0);
    r.rw_status.store(TRAJ_SAVING);
    if (r.save_started && !r.save_running.load()) {
        pthread_join(r.save_thread, nullptr);
        r.save_started = false;
    }
    // One save at a time: a second one while the first writes is refused.
    if (r.save_started) {
        stderr_printf("Error creating thread to save recorded trajectory!!\n");
        r.rw_status.store(TRAJ_SAVE_FAILED);
        feedback(cmd, 0, kFeedbackCodeFail);
        return;
    }
    r.save_cmd = cmd;  // the running save's own command stays until it has reported
    std::memset(r.save_name, 0, sizeof r.save_name);
    std::strncpy(r.save_name, name, kTrajWireNameBytes);
    r.save_running.store(true);
    r.save_started = start_thread(&r.save_thread, &save_thread_body, "traj_save");
    if (!r.save_started) {
        r.save_running.store(false);
        stderr_printf("Error creating thread to save recorded trajectory!!\n");
        r.rw_status.store(TRAJ_SAVE_FAILED);
        feedback(cmd, 0, kFeedbackCodeFail);
    }
}

}  // namespace

void Traj_record::start_save(const char* name, const rybus_t& cmd)
{
    ScopedLock l(rec().save_lock);
    start_save_locked(name, cmd);
}

int Traj_record::save_traj(const char* name)
{
    Recorder& r = rec();
    if (r.recording.load() != 0)
        return save_failed("[save_traj Error: ] Can not save while still recording!\n%s", "");
    r.rw_status.store(TRAJ_SAVING);
    TrajRing* q = que();
    // Only a plain name inside the trajectory folder is ever opened.
    if (!traj_name_ok(name))
        return save_failed("[save_traj Error: ] Can not save to %s!\n", "./traj/<invalid name>");
    char path[16 + kTrajNameBuf];
    std::snprintf(path, sizeof path, "./traj/%s", name);
    if (q == nullptr || q->size() == 0)
        return save_failed("[save_traj Error: ] Nothing recorded, not saving to %s!\n", path);

    // Written to a temporary file, synced and renamed over the name: a
    // failed save leaves the old file (and the recording) as they were.
    const int dir = open_traj_dir(true);
    if (dir < 0)
        return save_failed("[save_traj Error: ] Can not save to %s!\n", path);
    char tmp[16 + kTrajNameBuf];
    std::snprintf(tmp, sizeof tmp, ".%s.saving", name);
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
    std::setvbuf(f, buf.data(), _IOFBF, buf.size());
    SaveCounts c;
    bool ok = write_points(q, f, &c);
    stderr_printf("save_traj(): total %ld records, wirte %ld records, cut_head_records: %ld, cut_tail_records: %ld, "
                 "deviation: %ld\n",
                 static_cast<long>(c.n), static_cast<long>(c.written), static_cast<long>(c.cut_head),
                 static_cast<long>(c.cut_tail), static_cast<long>(c.n - c.written - c.cut_head - c.cut_tail));
    ok = ok && !c.read_failed && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    ok = std::fclose(f) == 0 && ok;
    ok = ok && renameat(dir, tmp, dir, name) == 0;
    if (!ok) {
        unlinkat(dir, tmp, 0);
        close(dir);
        return save_failed("[save_traj Error: ] Can not save to %s!\n", path);
    }
    fsync(dir);
    close(dir);
    r.rw_status.store(TRAJ_SAVED);
    flush();
    feedback(r.save_cmd, 0, kFeedbackCodeOk);
    return 0;
}

int Traj_record::queue_load(const char* name, const TrajTaskRef& task)
{
    TrajJob job{};
    job.kind = JOB_LOAD;
    std::strncpy(job.name, name, kTrajWireNameBytes);
    job.task = task;
    if (post_job(job) == 0)
        return 0;
    add_traj_load_pending(-1);
    return load_failed(task, "\n![ERROR: ] LOAD_FAIL because the loader is busy!\n");
}

int Traj_record::load_traj_file(const char* name, const TrajTaskRef& task)
{
    Recorder& r = rec();
    r.file_freq = 250.0;
    r.rw_status.store(TRAJ_LOADING);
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
    r.rw_status.store(TRAJ_LOADING);
    flush();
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
    if (!refused && resample_queue(q) != 0)
        refused = true;
    if (refused)
        q->flush();  // no part of a refused file is ever played
    r.recording.store(0);
    r.loading.store(0);
    const int status = refused || rejected ? TRAJ_LOAD_FAILED : TRAJ_LOADED;
    r.rw_status.store(status);
    stdout_printf("\nNumber of records in file: %d, valid records read: %ld, new_size: %ld, rw_status: %d\n", lines,
                static_cast<long>(valid), static_cast<long>(q->size()), status);
    feedback(task.cmd, task.task_id, status == TRAJ_LOADED ? kFeedbackCodeOk : kFeedbackCodeFail);
    return refused ? -1 : 0;
}

int Traj_record::start_play(int count, int factor, const TrajTaskRef& task)
{
    rec().recording.store(0);
    TrajJob job{};
    job.kind = JOB_PLAY;
    job.count = count;
    job.factor = factor;
    job.task = task;
    if (post_job(job) == 0)
        return 0;
    stderr_printf("Error creating thread to save recorded trajectory!!\n");
    feedback(task.cmd, task.task_id, kFeedbackCodeFail);
    return -1;
}

int Traj_record::play_next(double q[7])
{
    Recorder& r = rec();
    TrajRing* tq = que();
    if (tq == nullptr)
        return -1;
    const uint32_t f = r.factor.load();
    TrajPoint p{};
    int got = 0;
    if (r.cycles_left.load() == 0) {
        // The last pass consumes the queue; the points of a short last step are still sent.
        for (uint32_t k = 0; k < f && tq->pop(&p) == 0; ++k)
            ++got;
        if (got == 0)
            return -1;
        std::memcpy(q, p.joint, sizeof p.joint);
        return 0;
    }
    if (r.wait_state.load() == -1)
        return -1;
    int32_t idx = r.index.load();
    const int64_t n = tq->size();
    for (uint32_t k = 0; k < f && idx < n && tq->peek_at(idx, &p) == 0; ++k) {
        ++idx;
        ++got;
    }
    if (idx >= n) {
        // End of a pass by index: the next one starts over (the play thread reports the count).
        idx = 0;
        if (r.cycles_left.fetch_sub(1) == 1)
            tq->set_size(r.kept_len.load());  // the recorded way back is not part of the last pass
        if (r.wait_state.load() == 1)
            r.wait_state.store(-1);
    }
    r.index.store(idx);
    if (got == 0)
        return -1;
    std::memcpy(q, p.joint, sizeof p.joint);
    return 0;
}

int Traj_record::get_rw_status()
{
    Recorder& r = rec();
    int32_t s = r.rw_status.load();
    if (s != TRAJ_LOADING && s != TRAJ_SAVING) {
        const int32_t next = get_traj_load_pending() > 0 ? TRAJ_LOADING : TRAJ_IDLE;
        // Only the value read is replaced: a status a save or load set meanwhile stays.
        int32_t expected = s;
        r.rw_status.compare_exchange_strong(expected, next);
    }
    return s;
}

double Traj_record::get_duration()
{
    TrajRing* q = que();
    if (q == nullptr || !(FREQUENCY > 0))
        return 0.0;
    const int64_t n = q->size();
    if (n == 0)
        return 0.0;
    TrajPoint first{}, last{}, p{};
    q->peek_at(0, &first);
    q->peek_at(static_cast<int32_t>(n - 1), &last);
    int64_t head = 0, tail = 0;
    for (int64_t i = 1; i < n && q->peek_at(static_cast<int32_t>(i), &p) == 0 && traj_repeats(p, first); ++i)
        ++head;
    if (rec().recording.load() == 0)
        for (int64_t i = n - 2; i > head && q->peek_at(static_cast<int32_t>(i), &p) == 0 && traj_repeats(p, last);
             --i)
            ++tail;
    return static_cast<double>(n - head - tail) / FREQUENCY;
}

int Traj_record::valid_check_loaded_traj(int step, int* joint, double* speed)
{
    if (step <= 0)
        return 2;
    Recorder& r = rec();
    TrajRing* q = que();
    const auto status_ok = [&] {
        const int32_t s = r.rw_status.load();
        return s == TRAJ_IDLE || s == TRAJ_LOADED;
    };
    if (q == nullptr || q->size() == 0 || !status_ok()) {
        stdout_printf("[Error: Traj_record::valid_check_loaded_traj()] It seems no valid trajectory is loaded yet.\n");
        return 1;
    }
    TrajPoint prev{}, cur{};
    bool have_prev = false;
    const int64_t n = q->size();
    for (int64_t i = step - 1; i < n; i += step) {
        if (!status_ok()) {
            stdout_printf("[Error: Traj_record::valid_check_loaded_traj()] rw_status_now changed (%d) during speed "
                        "valid check, Failed!\n",
                        r.rw_status.load());
            return 1;
        }
        if (q->peek_at(static_cast<int32_t>(i), &cur) != 0)
            break;
        if (!have_prev) {
            prev = cur;  // the first point is compared with itself
            have_prev = true;
        }
        const int res = check_limit_speed(prev.joint, cur.joint, false, joint, speed);
        if (res != 0)
            return res;
        prev = cur;
    }
    return 0;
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

int Traj_record::point(int64_t i, TrajPoint* out)
{
    TrajRing* q = que();
    return q != nullptr && q->peek_at(static_cast<int32_t>(i), out) == 0 ? 0 : -1;
}

int Traj_record::is_recording()
{
    return rec().recording.load();
}

void Traj_record::set_playback(uint32_t passes_by_index, uint32_t factor)
{
    Recorder& r = rec();
    r.cycles_left.store(passes_by_index);
    r.factor.store(speed_factor(factor));
    r.index.store(0);
    r.kept_len.store(size());
    r.wait_state.store(0);
}

int traj_inplan_exec(const plan_t* plan)
{
    TrajTaskRef task{};
    TaskOrigin o{};
    TaskProc* tp = rec().task_proc.load(std::memory_order_acquire);
    if (tp != nullptr && tp->get_task_origin(plan->task_seq, &o) == 0) {
        task.task_id = o.task_id;
        task.cmd = o.cmd;
    }
    if (plan->cm == 55) {
        // The worker reads the file and reports the load; the step thread only hands it over.
        char name[kTrajNameBuf] = {};
        task.cmd.frame.copy_bytes(reinterpret_cast<uint8_t*>(name), kTrajWireNameBytes, 0);
        Traj_record::queue_load(name, task);
    } else {
        Traj_record::start_play(plan->aux, static_cast<int>(plan->flag), task);
    }
    return -1;
}
