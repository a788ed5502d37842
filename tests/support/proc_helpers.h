#pragma once
// Helpers of the tests that start processes and read their files.
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/rt_helpers.h"

namespace test_support {

// Stand-in programs run through the command channel.
inline const std::string kSleeper = std::string(KELO_BINARY_DIR) + "/standins/shm_programs/argv_sleeper";
// The absolute path of an existing path ("" when it has none); realpath's
// buffer is freed here.
inline std::string real_path(const char* path)
{
    char* full = realpath(path, nullptr);
    std::string out = full != nullptr ? full : "";
    free(full);
    return out;
}

// Time limits of timing checks are stretched by this factor in sanitizer
// builds: ThreadSanitizer slows every memory access several times over.
#if defined(__SANITIZE_THREAD__)
constexpr int64_t kSanitizerTimeScale = 4;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int64_t kSanitizerTimeScale = 2;
#else
constexpr int64_t kSanitizerTimeScale = 1;
#endif

// Runs the command executor of a channel: executor_host <name> <stdout file>.
inline const std::string kExecutorHost = std::string(KELO_BINARY_DIR) + "/standins/shm_programs/executor_host";
inline const std::string kFakeIden = std::string(KELO_BINARY_DIR) + "/standins/shm_programs/fake_iden";
// A hostile local user racing for the command segment: shm_intruder <name> <precreate|race> <marker>.
inline const std::string kIntruder = std::string(KELO_BINARY_DIR) + "/standins/shm_programs/shm_intruder";

inline std::string read_file(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Whether a power request has been recorded whole: under a platform root the
// record's file exists a moment before its line is in it.
inline bool power_request_recorded(const std::string& path)
{
    const std::string text = read_file(path);
    return !text.empty() && text.back() == '\n';
}

inline std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// True when the process no longer runs (gone, or a zombie nobody reaped yet).
inline bool process_gone(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    if (!f)
        return true;
    std::string stat;
    std::getline(f, stat);
    size_t close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// The scheduling state of thread `tid` of process `pid` ('S' asleep, 'R'
// running, ...), 0 when it is gone: a thread asleep in a wait has done all it
// could before it.
inline char thread_state(pid_t pid, pid_t tid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// The first sanitizer report in a program's output, from its first line on,
// or "" when there is none. A report ends that program (halt_on_error), which
// the test that started it may not otherwise notice.
inline std::string sanitizer_report(const std::string& output)
{
    size_t at = std::string::npos;
    for (const char* mark : {"WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:",
                             "runtime error:"})
        at = std::min(at, output.find(mark));
    if (at == std::string::npos)
        return "";
    const size_t line = output.rfind('\n', at);
    return output.substr(line == std::string::npos ? 0 : line + 1, 8000);
}

// Polls `cond` every `poll_us` (5 ms) until it holds or the time is up. The
// one way a test waits for a condition: a timeout is a bound on a failing run,
// never the span a passing one is measured by, so it may be generous. It reaps
// no child: a test that waits for a child's exit status (waitpid on its pid)
// must find it still there, and process_gone() already counts a zombie as
// gone. Subreaper tests reap their orphans in their own tear-down.
inline bool wait_until(const std::function<bool()>& cond, int64_t timeout_us, int64_t poll_us = 5000)
{
    int64_t end = now_us() + timeout_us;
    while (!cond()) {
        if (now_us() > end)
            return false;
        sleep_us(poll_us);
    }
    return true;
}

// Lines of a file, e.g. the pid and argv recorded by the argv_sleeper stand-in.
inline std::vector<std::string> record_lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream f(path);
    for (std::string l; std::getline(f, l);)
        lines.push_back(l);
    return lines;
}

}  // namespace test_support
