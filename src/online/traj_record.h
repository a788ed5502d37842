#pragma once
// Trajectory recording and playback. The motor loop records the commanded
// joints once per cycle while recording is on and, in motion mode 11, takes
// its targets from the recorded or loaded trajectory. A recording is saved
// to "./traj/<name>" and a file is loaded back (resampled to the control
// frequency) into the same queue, traj_que_ of the component table.
//
// Threads: the motor loop calls record_point and play_next (no file I/O, no
// allocation, only the queue's own lock); command threads start and stop a
// recording, start a save and read the status; the step process hands loads
// and playbacks over to the recorder's worker thread ("traj_worker"), which
// parses files and runs playbacks so that neither the step thread nor the
// motor loop waits for a file or a playback; a save runs in a thread of its
// own ("traj_save"). Every save, load and playback ends with feedback of
// type 64 (code 0 done, 1 failed) on the connection of its command.
//
// Diagnostics go to standard output and standard error, not to the system log.
#include <cstdint>

#include "online/traj_file.h"
#include "records/rybus_t.h"

class TaskProc;
struct plan_t;

// rw_status: what the last load or save did. The values go on the wire as
// the status byte.
enum class TrajRwStatus : int32_t {
    kIdle = 0,
    kLoading = 1,      // loading, or a load command is queued
    kLoaded = 2,
    kLoadFailed = 3,
    kSaving = 4,
    kSaved = 5,
    kSaveFailed = 6,
};

// Results of the recorder's operations. No reply carries them: a save, load
// or playback reports through feedback of type 64; each function below says
// what a failure means for it.
enum class TrajResult : int {
    kOk = 0,
    kFailed = -1,  // not done
};

// Results of the joint-speed check of a loaded trajectory; the value goes on
// the wire in the check's reply.
enum class TrajCheckResult : int32_t {
    kPassed = 0,
    kSpeedLimit1 = -1,  // a joint over speed limit 1 (or not a number) between two checked points
    kSpeedLimit3 = -2,  // speed limit 2 exceeded for long enough to count as limit 3
    kNotLoaded = 1,     // no loaded trajectory, or the status changed during the check
    kBadStep = 2,       // step <= 0
};

// The task a load or playback came from: where its feedback goes.
struct TrajTaskRef {
    int32_t task_id;  // the task's id (1..59999)
    rybus_t cmd;      // the command frame with its reply route
};

class Traj_record {
public:
    // Attaches the trajectory queue (78750 TrajPoint), empties it, removes the
    // temporaries ".NAME.saving" an interrupted save left in "traj/" and
    // starts the worker thread. kFailed without a usable queue or worker.
    [[nodiscard]] static TrajResult init(TrajRing* traj_que);
    // Asks the worker, a running save and a running playback to stop, joins
    // them and detaches the queue (before the queue is deleted).
    static void shutdown();
    // The task process that moves the arm to a trajectory's first point and
    // sends the feedback frames; null detaches it (feedback is then dropped).
    static void attach_task_proc(TaskProc* tp);

    // kFailed (nothing done) when the queue is empty or do_not_flush is set;
    // otherwise passes left := 0, speed factor := 1, playback index := 0,
    // kept length := 0, queue emptied, kOk.
    [[nodiscard]] static TrajResult flush();
    // Refused in motion mode 11; otherwise flush and recording on.
    static void start_record();
    static void stop_record();
    // Motor loop, every cycle, with the commanded joints: kFailed when a
    // recording filled the queue (the recording stops there).
    [[nodiscard]] static TrajResult record_point(const double q[7]);

    // Command thread: stops recording and saves in the thread "traj_save".
    // name: the wire name (at most 81 bytes, zero-terminated within 82).
    static void start_save(const char* name, const rybus_t& cmd);
    // The save itself (run by that thread; tests and tools call it directly):
    // kOk saved, kFailed failed (the recording is kept).
    [[nodiscard]] static TrajResult save_traj(const char* name);

    // Step process, in-plan command 55: counts nothing, hands the load to
    // the worker; kFailed when the worker cannot take it (then reported as failed).
    [[nodiscard]] static TrajResult queue_load(const char* name, const TrajTaskRef& task);
    // The load itself (run by the worker; tests and tools call it directly):
    // kOk done (status 2 or 3), kFailed failed.
    [[nodiscard]] static TrajResult load_traj_file(const char* name, const TrajTaskRef& task);

    // Step process, in-plan command 12: stops recording and hands the
    // playback (passes, speed factor 1, 2 or 4) to the worker; kFailed when
    // the worker cannot take it (then reported as failed).
    [[nodiscard]] static TrajResult start_play(int count, int factor, const TrajTaskRef& task);
    // Motor loop, motion mode 11: kOk with the cycle's target in q, kFailed none.
    [[nodiscard]] static TrajResult play_next(double q[7]);

    // The status; a final value is read once and then becomes 0 (or 1 while
    // another load is queued).
    [[nodiscard]] static TrajRwStatus get_rw_status();
    // Seconds of motion in the queue (repeated head and tail points not counted).
    static double get_duration();
    // Joint-speed check of every step-th point (on a speed limit, the joint
    // and speed are given out).
    [[nodiscard]] static TrajCheckResult valid_check_loaded_traj(int step, int* joint, double* speed);
    static int get_do_not_flush();

    // Points in the queue (0 without one).
    static int64_t size();
    // Copy of point i of the queue: kFailed when there is none.
    [[nodiscard]] static TrajResult point(int64_t i, TrajPoint* out);
    // 1 while recording.
    static int is_recording();
    // What the play thread sets before the motor loop plays: passes still to
    // run by index, points per cycle (1, 2 or 4; others play at 1), playback
    // index 0 and the whole queue kept. Tests drive play_next with it.
    static void set_playback(uint32_t passes_by_index, uint32_t factor);
};

// In-plan commands of the trajectory for the step process: load (55) and
// play (12).
inline bool traj_inplan_kind(int cm) { return cm == 55 || cm == 12; }
// Hands the plan's load or playback to the recorder; the plan is done.
// The task is found through the task process's origin table by the plan's
// sequence number.
void traj_inplan_exec(const plan_t* plan);
