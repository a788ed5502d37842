#include "runtime/power_request.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/log_write_buf.h"

extern char** environ;

PowerResult platform_power_request(int what)
{
    if (what != 1 && what != 2)
        return PowerResult::kDone;
    // A fixed program with a fixed argument list: nothing of the request
    // reaches a command interpreter.
    static const char* const kShutdown[] = {"/sbin/shutdown", "-h", "now", "-t", "1", nullptr};
    static const char* const kReboot[] = {"/sbin/reboot", nullptr};
    const char* const* argv = what == 1 ? kShutdown : kReboot;

    const char* root = getenv("KELO_PLATFORM_ROOT");
    if (root != nullptr && root[0] != '\0') {
        // A simulated board (tests, the simulated arm) never stops the machine
        // it runs on: the request is only recorded.
        std::string path = std::string(root) + "/power_request";
        FILE* f = fopen(path.c_str(), "a");
        if (f == nullptr) {
            log_printf("power request %s not recorded: %s\n", argv[0], strerror(errno));
            return PowerResult::kFailed;
        }
        for (int i = 0; argv[i] != nullptr; ++i)
            fprintf(f, i == 0 ? "%s" : " %s", argv[i]);
        fputc('\n', f);
        fclose(f);
        log_printf("power request recorded: %s\n", what == 1 ? "shutdown" : "reboot");
        return PowerResult::kDone;
    }

    log_printf("power request: %s\n", what == 1 ? "shutdown" : "reboot");
    pid_t pid = 0;
    // The controller's threads block its stop signals; the program must not inherit that.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawn(&pid, argv[0], nullptr, &attr, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        log_printf("power request %s failed: %s\n", argv[0], strerror(rc));
        return PowerResult::kFailed;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? PowerResult::kDone : PowerResult::kFailed;
}
