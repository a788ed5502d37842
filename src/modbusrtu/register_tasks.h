#pragma once
// The offline-task rule of holding-register writes, shared by Modbus TCP and
// Modbus RTU.
#include <string>
#include <vector>

// The interpreter of the offline task scripts: an absolute path, platform
// root applied; empty means the built-in default location.
extern std::string offline_task_interpreter;
std::string offline_task_interpreter_path();

// After a successful write of `count` holding registers at `start`: starts
// the offline task script when the write selects one (start 47 with at least
// two values, 48, 49, 50 or 64) and no offline task runs; else logs the
// discard. Returns the slot, -1 not started, -2 discarded, -3 not a task write.
int start_register_offline_task(int start, const uint16_t* values, int count);
// The argument list of that start (interpreter first); empty when the write selects no task.
std::vector<std::string> offline_task_argv(int start, const uint16_t* values, int count, int* task_no,
                                           std::string* params);
