#include "rybus/rybus_cmd_seam.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/log_write_buf.h"
#include "model/robotics.h"
#include "motor/motor_proc.h"
#include "motor/rservo_fun.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"

extern char** environ;

void RybusCmd::get_joint_speeds(double v[7]) { motor_get_joint_speeds(v); }
int RybusCmd::get_ables(int values[6]) { return RservoFun::get_ables(values); }
int RybusCmd::set_able(int id, int en) { return RservoFun::set_able(id, en); }
int RybusCmd::set_ables(int en) { return RservoFun::set_ables(en); }
int RybusCmd::into_pos_mods() { return RservoFun::into_pos_mods(); }
int RybusCmd::set_brake(int id, int en) { return RservoFun::set_brake(id, en); }
int RybusCmd::set_brakes(int en) { return RservoFun::set_brakes(en); }
void RybusCmd::reload_model() { Robotics::init(true); }
int RybusCmd::power_request(int what) { return rybus_power_request_default(what); }

int rybus_power_request_default(int what)
{
    if (what != 1 && what != 2)
        return 0;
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
            return -1;
        }
        for (int i = 0; argv[i] != nullptr; ++i)
            fprintf(f, i == 0 ? "%s" : " %s", argv[i]);
        fputc('\n', f);
        fclose(f);
        log_printf("power request recorded: %s\n", what == 1 ? "shutdown" : "reboot");
        return 0;
    }

    log_printf("power request: %s\n", what == 1 ? "shutdown" : "reboot");
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ);
    if (rc != 0) {
        log_printf("power request %s failed: %s\n", argv[0], strerror(rc));
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : -1;
}
