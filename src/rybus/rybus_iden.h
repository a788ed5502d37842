#pragma once
// Friction and payload identification: the outside programs run through the
// command child in the thread "iden_proc", one identification at a time; the
// command's reply is sent by that thread when the programs have ended.
#include <string>

constexpr int kIdenTextBytes = 14;          // identification text of code 115
constexpr double kIdenRefused = -9999.0;    // every value of a refused start
constexpr double kIdenNotRun = -1.0;        // first value of 204 when its programs never ran (the rest 0)
constexpr int kIdenFrictionValues = 1;      // reply of 115: the code
constexpr int kIdenLoadValues = 4;          // reply of 204 without the force/torque sensor
constexpr int kIdenLoadFtValues = 10;       // reply of 204 with it
constexpr double kIdenRunTimeoutS = 5.0;    // for the child to take a program
constexpr double kIdenFinishTimeoutS = 500.0;  // for the identification client to end
constexpr int kIdenPollUs = 10000;          // the end of a program is polled this often
constexpr const char* kIdenResultFile = "iden_result";
constexpr const char* kIdenDefaultInterpreter = "/home/hv/.HALVORIN/kelo/software/python/bin/python3";

// The interpreter of the identification client scripts: the configured
// absolute path, else the target's default under the platform root.
std::string iden_interpreter_path();
void set_iden_interpreter(const std::string& absolute_path);

// Whether the text may be one program argument: 1 to 14 characters of
// [A-Za-z0-9._-] (nothing else may reach a program's arguments).
bool iden_text_plain(const std::string& text);

// The first line of the result file: its comma-separated numbers into out
// (zeroed first), at most n; when the first is -1 no further one is read.
// Returns the values read (0 for a missing file).
int read_iden_result(const char* path, double* out, int n);
