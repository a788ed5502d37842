#pragma once
// The offline-task rule of holding-register writes, shared by Modbus TCP and
// Modbus RTU.
#include <string>
#include <vector>

// The interpreter of the offline task scripts: an absolute path, platform
// root applied; empty means the built-in default location.
extern std::string offline_task_interpreter;
std::string offline_task_interpreter_path();

// Results of starting an offline task from a register write.
enum class RegisterTaskResult : int {
    kStarted = 0,        // started (the runner's slot is logged)
    kNotStarted = -1,    // the script could not be started (refused or failed): a failure the master sees
    kDiscarded = -2,     // an offline task still runs: this one is dropped (logged)
    kNotTaskWrite = -3,  // the write selects no task
};

// After a successful write of `count` holding registers at `start`: starts
// the offline task script when the write selects one (start 47 with at least
// two values, 48, 49, 50 or 64) and no offline task runs; else logs the
// discard.
[[nodiscard]] RegisterTaskResult start_register_offline_task(int start, const uint16_t* values, int count);
// The argument list of that start (interpreter first); empty when the write selects no task.
std::vector<std::string> offline_task_argv(int start, const uint16_t* values, int count, int* task_no,
                                           std::string* params);
