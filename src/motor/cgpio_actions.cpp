// The control-box IO process's worker: the long actions of the inputs
// (teach mode on and off, enabling all joints, the network reset, the offline
// IO task), each step of which yields to an emergency stop.
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "debug/log_ring.h"
#include "debug/log_write_buf.h"
#include "motor/cgpio_internal.h"
#include "motor/cgpio_proc.h"
#include "motor/reset_ip.h"
#include "motor/rservo_fun.h"
#include "runtime/platform_path.h"
#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"
#include "ry_config/ry_config.h"
#include "ry_state/offline_tasks.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"

using namespace cgpio_internal;

namespace {

constexpr int64_t kTeachSettleUs = 1000000;   // after enabling the joints for teach mode
constexpr int64_t kMotorPollUs = 100;         // poll of the motor loop's cycle flag

pthread_mutex_t g_program_lock = PTHREAD_MUTEX_INITIALIZER;
CgpioTaskProgram g_program = {"/home/hv/.HALVORIN/kelo/software/python/bin/python3", "./scripts/run_io_tasks.py"};
bool g_program_set = false;  // the interpreter was configured (else the target's path under the platform root)

// The motor loop reads the motion mode at the start of its cycle: wait until
// it is outside one, at most one control period.
void wait_motor_outside_cycle()
{
    const int64_t limit_us = static_cast<int64_t>(control_period * 1e6);
    for (int64_t waited = 0; get_motor_in_cycle() != 0 && waited < limit_us; waited += kMotorPollUs)
        sleep_us(kMotorPollUs);
}

}  // namespace

void CgpioProc::set_task_program(const char* interpreter, const char* script)
{
    ScopedLock l(g_program_lock);
    std::snprintf(g_program.interpreter, sizeof g_program.interpreter, "%s", interpreter);
    std::snprintf(g_program.script, sizeof g_program.script, "%s", script);
    g_program_set = true;
}

bool CgpioProc::post_action(int kind)
{
    int idle = 0;
    if (!action_busy_.compare_exchange_strong(idle, 1))
        return false;  // one long action at a time
    ScopedLock l(action_lock_);
    action_ = kind;
    action_epoch_ = stop_epoch_.load();
    pthread_cond_signal(&action_cond_);
    return true;
}

template <class Step>
bool CgpioProc::unless_stopped(Step step)
{
    ScopedLock l(stop_lock_);
    if (estop_.load() != 0 || stop_epoch_.load() != running_epoch_) {
        if (stop_seen_ == 0)
            log_printf("[IO] emergency stop: the input's action %d ends here\n", running_kind_ % 16);
        stop_seen_ = 1;
        return false;
    }
    step();
    return true;
}

void* CgpioProc::worker_main(void* arg)
{
    CgpioProc* self = static_cast<CgpioProc*>(arg);
    prctl(PR_SET_NAME, "cgpio_worker", 0, 0, 0);
    // Its steps hold the stop lock that the IO thread's emergency stop takes:
    // its lines go through the log ring, never to a file or console meanwhile.
    log_mark_rt_thread();
    for (;;) {
        int kind = ACT_NONE;
        {
            ScopedLock l(self->action_lock_);
            while (self->action_ == ACT_NONE && !self->stop_.load())
                pthread_cond_wait(&self->action_cond_, &self->action_lock_);
            if (self->stop_.load())
                break;
            kind = self->action_;
            self->action_ = ACT_NONE;
            self->running_epoch_ = self->action_epoch_;
        }
        self->running_kind_ = kind;
        self->stop_seen_ = 0;
        self->run_action(kind);
        self->action_busy_.store(0);
    }
    return nullptr;
}

void CgpioProc::run_action(int kind)
{
    switch (kind % 16) {
    case ACT_TEACH_ON: teach_on(); break;
    case ACT_TEACH_OFF: teach_off(); break;
    case ACT_ENABLE_ALL: enable_all(); break;
    case ACT_RESET_IP: reset_ip(); break;
    case ACT_OFFLINE_TASK: start_offline_task(kind / 16); break;
    default: break;
    }
}

// Every step of the long actions below that could undo an emergency stop
// (enable a drive, release a brake, clear an error, change the run state or
// mode) runs through unless_stopped: checked, and when short also done, under
// the stop lock. A long step (a resynchronisation, a clear of the run state)
// is checked just before it starts; a stop during it is the IO thread's to
// hold (its error every cycle, its tables once the worker is idle). The
// drives' enable is held by the joint bus itself, which sends no enable write
// once the stop is seen (enable_drives). Stopping (run state 4) needs no
// check: it undoes no stop.
bool CgpioProc::enable_drives()
{
    if (!unless_stopped([] {}))
        return false;
    const bool enabled = RservoFun::set_ables(1) == ServoBusResult::kOk;
    if (unless_stopped([enabled] {
            if (enabled) {
                set_mtable(7, 1);
                set_mtbrake(7, 1);
            }
        }))
        return true;
    // The stop came while the drives were being enabled: the bus sent no
    // enable write after it, and the drives enabled before it are disabled
    // again, so that they agree with the tables the stop cleared. Once the
    // stop is released the drives are a client's again: the disabling ends.
    log_printf("[IO] emergency stop: disabling the drives the input's action enabled\n");
    for (int id = 1; id <= kServoJoints && estop_.load() != 0; ++id)
        (void)RservoFun::set_able(id, 0);  // a drive that does not answer is logged; the rest go on
    return false;
}

void CgpioProc::teach_on()
{
    const auto nothing = [] {};
    if (get_mtable() == 0) {
        set_runing(RUN_STOPPED);
        if (!enable_drives())
            return;
        if (!unless_stopped([] { set_err(0); }) || !unless_stopped(nothing))
            return;
        seam<ComponentTable>().reset(true);
        sleep_us(kTeachSettleUs);
    }
    if (!unless_stopped([] { set_runing_mode(MODE_TEACH); }))
        return;
    wait_motor_outside_cycle();
    if (!unless_stopped([] { set_payload_check_done(0); }) || !unless_stopped(nothing))
        return;
    set_runing(RUN_READY);
}

void CgpioProc::teach_off()
{
    if (!unless_stopped([] { set_runing_mode(MODE_POSITION); }))
        return;
    wait_motor_outside_cycle();
    if (!unless_stopped([] { set_payload_check_done(1); }) || !unless_stopped([] {}))
        return;
    set_runing(RUN_READY);
}

void CgpioProc::enable_all()
{
    int values[6] = {};
    if (RservoFun::get_ables(values) == ServoBusResult::kOk) {
        bool all = true;
        for (int v : values)
            all = all && v == 1;
        if (all) {
            stdout_printf("is enable,not need to enable again\n");
            return;
        }
    }
    set_runing(RUN_STOPPED);
    if (!unless_stopped([] { set_err(0); }) || !unless_stopped([] {}))
        return;
    seam<ComponentTable>().reset(true);
    (void)enable_drives();  // the last step: nothing follows either way
}

void CgpioProc::reset_ip()
{
    const ResetNetResult ret = reset_net_config();
    if (ret != ResetNetResult::kDone && ret != ResetNetResult::kSame)
        return;  // not read, not written or busy: nothing changed
    log_printf("reset net config, ret=%d\n", static_cast<int>(ret));
    g_reset_ip_blocked.store(1);
    if (ret == ResetNetResult::kDone)
        reboot_after_reset();
}

void CgpioProc::start_offline_task(int index)
{
    CgpioTaskProgram prog;
    bool configured;
    {
        ScopedLock l(g_program_lock);
        prog = g_program;
        configured = g_program_set;
    }
    const std::string interpreter = configured ? std::string(prog.interpreter) : platform_path(prog.interpreter);
    // The task runs with the controller's rights: only an absolute interpreter
    // and a script that nobody but root can change, started as an argument list.
    if (interpreter.empty() || interpreter[0] != '/' || !root_only_file(prog.script)) {
        log_printf("[IO] offline task refused: interpreter %s, script %s must be absolute and root-only\n",
                   interpreter.c_str(), prog.script);
        return;
    }
    char addr[16] = {};
    get_local_addr(addr);
    const std::string inx = std::to_string(index);
    const char* argv[] = {interpreter.c_str(), prog.script, addr, inx.c_str(), nullptr};
    const int slot = seam<OfflineTasks>().execute(argv);
    log_printf("[IO] execute offline task, io=%d, inx=%d\n", index, slot);
}
