#pragma once
// The command child's side of the shared-memory channel: takes each command
// the controller writes, an argument list, runs its program directly (never
// through a shell) in a process group of its own (one thread per slot) and
// reports its state back. Any other text in a slot is refused and never run.
// A stop request signals the whole group with SIGTERM, then SIGKILL after a
// grace period, so nothing the program started survives its stop.
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/shm_channel.h"

class ShmCmdExecutor;

// Grace between SIGTERM and SIGKILL of a stopped program's group (us).
constexpr int64_t kStopGraceUs = 2000000;
// Grace of the running programs when the child itself ends (us): short, so the
// child is gone well within 2.5 s of the controller's death.
constexpr int64_t kExitGraceUs = 500000;
// How often the child looks whether its parent is still there (us).
constexpr int64_t kParentCheckUs = 1000000;

struct ShmProgramEntry {
    ShmCmdExecutor* owner = nullptr;  // the executor that runs it
    int slot = -1;                    // channel slot 0..3
    pthread_t thread{};               // program thread (joinable)
    int pid = 0;                      // shell's pid = its process group, 0 when none runs
    int thread_state = -1;            // -1 not started, 0 running, 1 finished
    std::string cmd;                  // the command, printable: the words separated by blanks
    std::vector<std::string> argv;    // the program (absolute path) and its arguments
    int reported_pid = 0;             // last pid reported as running, 0 none
    int64_t kill_deadline_us = 0;     // SIGTERM went to the group: now_us() by which it is killed, 0 none
    bool kill_sent = false;           // SIGKILL went to the group
};

class ShmCmdExecutor {
public:
    // Opens the child's channel (index 1) on the segment `name`; a segment it
    // may not trust (see ShmChannel) ends the constructor with std::runtime_error.
    explicit ShmCmdExecutor(const char* name = kShmSegmentName);
    ~ShmCmdExecutor();
    ShmCmdExecutor(const ShmCmdExecutor&) = delete;
    ShmCmdExecutor& operator=(const ShmCmdExecutor&) = delete;

    // The child's main loop; returns when its parent is no longer `parent`
    // (the controller died), after stopping every program and joining threads.
    // `parent` is taken before the fork: a controller that dies before the
    // child first asks would otherwise leave it watching its new parent.
    void listen(pid_t parent);

private:
    static void* program_run_thread(void* arg);
    static void* program_monitor_thread(void* arg);
    void monitor_slot(int slot);
    void stop_all_programs();

    std::unique_ptr<ShmChannel> channel_;
    ShmProgramEntry monitor_;                 // monitor thread and its state
    ShmProgramEntry entries_[kShmSlots];      // one per slot
    std::atomic<int> run_flag_{0};            // 1 while listening (the monitor thread reads it)
    pthread_mutex_t entry_mutex_;             // guards entries_ (and monitor_ state)
};

// Runs argv[0] (an absolute path) with the arguments argv in a new process
// group: returns the child's pid (= its group), -1 when fork failed (as
// fork(2) answers) or the list is empty. The
// program dies with the calling thread (parent-death signal SIGKILL).
int spawn_program(std::vector<std::string> argv);

// Commands in a slot are argument lists: each word preceded by this mark, so
// nothing in a word is ever read by a shell.
constexpr char kShmArgvMark = '\x1e';
// The command text of an argument list; empty when a word is empty or holds
// the mark, a NUL or a line end, or the program is not an absolute path.
std::string shm_argv_command(const std::vector<std::string>& argv);
// The words of a command text made by shm_argv_command; empty for any other
// text (a shell line, a relative program, an empty word), which is never run.
std::vector<std::string> shm_argv_words(const char* cmd);
