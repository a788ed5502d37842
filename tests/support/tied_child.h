#pragma once
// Helper processes a test starts (the device simulator, the controller, forked
// stand-ins that wait for a signal) are tied to the test process: they get
// SIGKILL when it dies (parent-death signal), and each leads a process group
// of its own so that ending it ends whatever it started too. A test that
// aborts can then never leave a helper behind that holds ctest's output pipe
// open and makes ctest wait for ever.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace test_support {

// Call first thing in the child of a fork; `parent` is getpid() of the test
// process taken before the fork. Only async-signal-safe calls: the test
// process may have threads.
inline void tie_to_parent(pid_t parent)
{
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);  // the test died before the tie took hold
}

// Starts `args` (args[0] the program path) tied to this process. Standard
// output goes to `out_path` ("" = /dev/null); standard error stays unless
// `err_to_out`. Returns the pid, or -1.
inline pid_t spawn_tied(const std::vector<std::string>& args, const std::string& out_path = "",
                        bool err_to_out = false)
{
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = out_path.empty() ? std::string("/dev/null") : out_path;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    tie_to_parent(parent);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        if (err_to_out)
            dup2(fd, 2);
    }
    execv(argv[0], argv.data());
    _exit(121);
}

// Ends a tied helper and its process group with `sig` and reaps it.
inline void end_tied(pid_t pid, int sig = SIGKILL)
{
    if (pid <= 0)
        return;
    kill(-pid, sig);
    kill(pid, sig);
    waitpid(pid, nullptr, 0);
}

}  // namespace test_support
