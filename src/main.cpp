// The controller program: prepares the installation, sets up logging and the
// shared-memory command channel, then forks once. The parent becomes the
// controller ("main_proc"), the child runs outside command lines ("Kelo_sub_main").
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "debug/log_ring.h"
#include "debug/log_write_buf.h"
#include "debug/log_write_log.h"
#include "motor/motor_proc.h"
#include "motor/rservo3_cmd.h"
#include "motor/rservo_fun.h"
#include "rproc_hooks.h"
#include "rproc_manager.h"
#include "rprocess.h"
#include "runtime/rt_helpers.h"
#include "runtime/service_notify.h"
#include "runtime/shm_channel.h"
#include "runtime/shm_cmd_executor.h"
#include "start_up.h"

namespace {
[[noreturn]] void run_command_child(pid_t controller)
{
    signal(SIGCHLD, SIG_DFL);  // its programs must report their real exit statuses
    prctl(PR_SET_NAME, "Kelo_sub_main");
    fprintf(stderr, "Fork a process to execute system cmd\n");
    try {
        ShmCmdExecutor executor;
        executor.listen(controller);
    } catch (const std::exception& e) {
        // A segment it cannot trust: nothing in it is run.
        fprintf(stderr, "[P] command channel refused: %s\n", e.what());
    }
    fprintf(stderr, "Command process Exit!!!\n");
    // The exit handlers belong to the controller's libraries: the logging
    // library's would wait for its thread pool, which a forked child has not.
    fflush(stdout);
    fflush(stderr);
    _exit(1);
}

// The motor loop counts the cycles that ran past the next deadline and the
// late wake-ups that re-anchored its schedule, the joint bus the late answers
// it dropped; the main thread reports a rise, at most once a second.
void log_motor_timing(uint64_t* logged)
{
    RprocManager* table = nullptr;
    RprocManager::get(&table);
    const MotorProc* motor = table != nullptr ? table->motor_proc_ : nullptr;
    if (motor == nullptr)
        return;
    const Rservo3Cmd* bus = RservoFun::motor_bus();
    const uint64_t late_answers = bus != nullptr ? bus->late_answers() : 0;
    const uint64_t n = motor->overruns() + motor->lags() + late_answers;
    if (n == *logged)
        return;
    *logged = n;
    log_printf("motor loop: %llu overruns since start, worst %lld us past the next deadline; %llu late wake-ups, "
               "%llu cycles skipped, largest lag %lld us; %llu late bus answers dropped\n",
               static_cast<unsigned long long>(motor->overruns()),
               static_cast<long long>(motor->worst_overrun_ns() / 1000),
               static_cast<unsigned long long>(motor->lags()), static_cast<unsigned long long>(motor->skipped_cycles()),
               static_cast<long long>(motor->largest_lag_ns() / 1000), static_cast<unsigned long long>(late_answers));
}

// SIGTERM (a service stop, `kill`) and SIGINT (Ctrl-C) are taken by the main
// thread alone: blocked here, before any other thread exists, so every thread
// inherits the block, and waited for in the main loop.
void block_stop_signals(sigset_t* set)
{
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
    pthread_sigmask(SIG_BLOCK, set, nullptr);
}

// Waits up to one second for a stop signal; 0 when none came.
int wait_stop_signal(const sigset_t* set)
{
    const timespec second = {1, 0};
    const int sig = sigtimedwait(set, nullptr, &second);
    return sig > 0 ? sig : 0;
}

// Leaves a line saying why the controller ends, then ends by the signal as it
// always did (a service manager sees the same exit).
[[noreturn]] void stop_on_signal(int sig)
{
    log_printf("stop: %s received, the controller ends (pid %d)\n", sig == SIGINT ? "SIGINT" : "SIGTERM",
               static_cast<int>(getpid()));
    (void)service_notify("STOPPING=1");  // a manager that cannot be told learns of the exit anyway
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
}

[[noreturn]] void run_controller(int argc, char** argv, pid_t launcher, int kernel_type, const double joints[7])
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The launcher may have died before the death signal was armed.
    if (getppid() != launcher)
        _exit(1);
    sigset_t stop_signals;
    block_stop_signals(&stop_signals);
    prctl(PR_SET_NAME, get_main_proc_name());
    // The logger thread writes the real-time threads' lines; started before
    // the main thread turns real-time, so it keeps the normal scheduling.
    log_drain_start(&create_joinable_thread);
    set_rt_priority(2);

    Components& h = composition_root_components();
    h.config_init(kernel_type);
    h.state_init(joints);
    h.robotics_init(0);
    Rprocess::init();
    h.parse_options(argc, argv);
    RprocManager::start(argc, argv, joints, h);
    h.print_state();
    h.config_print();
    // The servers listen now (RprocManager::start opened every port).
    if (service_notify("READY=1") == NotifyResult::kSent)
        log_printf("service manager told: ready\n");
    uint64_t timing_logged = 0;
    for (;;) {
        if (const int sig = wait_stop_signal(&stop_signals))
            stop_on_signal(sig);
        log_motor_timing(&timing_logged);
    }
}
}  // namespace

int main(int argc, char** argv)
{
    ensure_std_fds();
    setvbuf(stdout, nullptr, _IOLBF, 0);  // log lines reach a pipe or file as they are written
    const pid_t launcher = getppid();

    update_collision_lib(kCollisionLibVersion);
    sleep_us(1000000);
    const int kernel_type = get_kernel_type();
    double joints[7] = {0, 0, 0, 0, 0, 0, 0};

    setup_loggers();
    log_printf("\n\n\n\n");
    log_printf("Kernel Type: %d\n", kernel_type);
    log_printf("version: %s,%s\n", get_version_tag(), kFirmwareVersion);
    log_printf("main proc start\n");
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    log_printf("UTC: %02d:%02d:%02d\n", utc.tm_hour, utc.tm_min, utc.tm_sec);

    // Lives for the life of the controller (held in static storage, so a leak
    // check at an exit finds it); removes and re-creates the segment. When no
    // segment of our own can be made (another user keeps taking the name), the
    // controller runs without its command child: outside programs then fail
    // to start, each with its log line, and nothing anyone else wrote is run.
    static ShmChannel* channel = nullptr;
    try {
        channel = new ShmChannel(kShmSegmentName, true, 0);
        channel->init();
    } catch (const std::exception& e) {
        log_printf("src/main  Error: command channel: %s; the command child is not started\n", e.what());
    }

    signal(SIGCHLD, SIG_IGN);  // the ended child is reaped by the system
    // Nothing buffered may be written twice, once by each process.
    fflush(stdout);
    fflush(stderr);
    const pid_t controller = getpid();
    if (channel != nullptr) {
        const pid_t pid = fork();
        if (pid < 0) {
            fprintf(stderr, "Fork Failed");
            return -1;
        }
        if (pid == 0)
            run_command_child(controller);
    }
    run_controller(argc, argv, launcher, kernel_type, joints);
}
