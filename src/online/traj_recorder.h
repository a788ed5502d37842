#pragma once
// What the files of the trajectory recorder share among themselves, and
// nothing outside them uses: the recorder's state, its jobs, and the helpers
// that recording, saving, loading and playback all need.
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "online/traj_record.h"
#include "runtime/scoped_lock.h"

namespace traj_internal {

// Code of a load's, save's or playback's feedback frame (a wire byte).
enum class TrajFeedback : uint8_t {
    kOk = 0,
    kFail = 1,
};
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
    std::atomic<TrajRwStatus> rw_status{TrajRwStatus::kIdle};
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

Recorder& rec();
TrajRing* que();  // the queue, or nullptr before init and after shutdown
void feedback(const rybus_t& cmd, int32_t task_id, TrajFeedback code);
bool robot_ok();  // no error and not stopped
// Starts a joinable thread with the project's stack size.
bool start_thread(pthread_t* tid, void* (*body)(void*), const char* name);
// The trajectory folder, opened once per operation; links inside it are never
// followed. A descriptor, or -1 with errno as open(2) gives.
int open_traj_dir(bool create);
// Hands a load or playback to the worker; false when it is not running or its slots are full.
[[nodiscard]] bool post_job(const TrajJob& job);
// Runs a playback (the worker's side of start_play) and reports it.
void play_job(const TrajJob& job);
// Points per motor cycle from a command's speed factor: 1, 2 or 4.
uint32_t speed_factor(int64_t f);

}  // namespace traj_internal
