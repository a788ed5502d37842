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
#include "ry_config/move_limit.h"
#include "motor/motor_proc.h"
#include "motor/rservo_fun.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_snapshot.h"
#include "ry_state/ry_state.h"
#include "rybus/seam_take.h"
#include "rproc_manager.h"
#include "task/task_proc.h"

extern char** environ;

namespace {

int rproc_reset(bool from_drives)
{
    auto f = ry_seams().rproc_reset.load();
    return f != nullptr ? f(from_drives) : 0;  // no component table: nothing to stop
}

void reload_model() { Robotics::init(true); }

// No streaming generators in this build: the target goes nowhere.
int no_online_joint(const double*, const double*, const rybus_t*) { return -1; }
int no_online_cart(const double*, const OnlineCartLimits&, const rybus_t*, bool) { return -1; }

// Immediate feedback goes through the task process's feedback sender, which
// applies the connection's mask.
int feedback_now(const rybus_t* cmd, uint8_t type, int32_t task_id, uint8_t code)
{
    void* tp = nullptr;
    if (RprocManager::proc_get(RPROC_TASK, &tp) != 0 || tp == nullptr)
        return kFeedbackNoConnection;
    return static_cast<TaskProc*>(tp)->send_feedback(*cmd, type, task_id, code);
}

const RybusCmdOps kDefaults = {
    .get_joint_pos = get_joint_pos,
    .get_joint_pos_fdb = get_joint_pos_fdb,
    .get_joint_tau = get_joint_tau,
    .get_joint_speeds = motor_get_joint_speeds,
    .get_tcp_pose = get_tcp_pose,
    .get_curr_cmd = get_curr_cmd,
    .limit_check_angle = limit_check_angle,
    .get_ables = RservoFun::get_ables,
    .set_able = RservoFun::set_able,
    .set_ables = RservoFun::set_ables,
    .into_pos_mods = RservoFun::into_pos_mods,
    .set_brake = RservoFun::set_brake,
    .set_brakes = RservoFun::set_brakes,
    .rproc_reset = rproc_reset,
    .reload_model = reload_model,
    .online_joint_set_target = no_online_joint,
    .online_cart_set_target = no_online_cart,
    .send_feedback_now = feedback_now,
    .power_request = rybus_power_request_default,
};

RybusCmdOps g_ops = kDefaults;

}  // namespace

void rybus_bind_cmd_ops(const RybusCmdOps& o)
{
    seam_take(g_ops.get_joint_pos, o.get_joint_pos, kDefaults.get_joint_pos);
    seam_take(g_ops.get_joint_pos_fdb, o.get_joint_pos_fdb, kDefaults.get_joint_pos_fdb);
    seam_take(g_ops.get_joint_tau, o.get_joint_tau, kDefaults.get_joint_tau);
    seam_take(g_ops.get_joint_speeds, o.get_joint_speeds, kDefaults.get_joint_speeds);
    seam_take(g_ops.get_tcp_pose, o.get_tcp_pose, kDefaults.get_tcp_pose);
    seam_take(g_ops.get_curr_cmd, o.get_curr_cmd, kDefaults.get_curr_cmd);
    seam_take(g_ops.limit_check_angle, o.limit_check_angle, kDefaults.limit_check_angle);
    seam_take(g_ops.get_ables, o.get_ables, kDefaults.get_ables);
    seam_take(g_ops.set_able, o.set_able, kDefaults.set_able);
    seam_take(g_ops.set_ables, o.set_ables, kDefaults.set_ables);
    seam_take(g_ops.into_pos_mods, o.into_pos_mods, kDefaults.into_pos_mods);
    seam_take(g_ops.set_brake, o.set_brake, kDefaults.set_brake);
    seam_take(g_ops.set_brakes, o.set_brakes, kDefaults.set_brakes);
    seam_take(g_ops.rproc_reset, o.rproc_reset, kDefaults.rproc_reset);
    seam_take(g_ops.reload_model, o.reload_model, kDefaults.reload_model);
    seam_take(g_ops.online_joint_set_target, o.online_joint_set_target, kDefaults.online_joint_set_target);
    seam_take(g_ops.online_cart_set_target, o.online_cart_set_target, kDefaults.online_cart_set_target);
    seam_take(g_ops.send_feedback_now, o.send_feedback_now, kDefaults.send_feedback_now);
    seam_take(g_ops.power_request, o.power_request, kDefaults.power_request);
}

void rybus_reset_cmd_ops() { g_ops = kDefaults; }

const RybusCmdOps& rybus_cmd() { return g_ops; }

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
