#pragma once
// The one offline-task record of the outside-program runner (one offline task
// at a time, shared by the control-box inputs and the Modbus registers),
// reached through a seam: the runner lives in the assembly above every library
// that starts an offline task. Without the runner nothing is started and no
// task is running.
#include "seam/seam.h"

struct OfflineTasks {
    virtual ~OfflineTasks() = default;
    // Starts the program `argv[0]` (an absolute path) with the arguments argv[1..] (null-terminated
    // list) without waiting: the slot, -1 (not started) or -2 (one still runs).
    virtual int execute(const char* const* /*argv*/) { return -1; }
    virtual int is_finished() { return 1; }   // 1 when none recorded or it finished
    virtual int is_stopping() { return 1; }   // 1 when none recorded or its stop was asked
    virtual void stop() {}                    // asks the recorded task to stop, without waiting
};
