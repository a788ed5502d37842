#include "runtime/shm_cmd_executor.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"

namespace {

void close_inherited_fds()
{
    // Only async-signal-safe calls between fork and exec: close_range when the
    // kernel has it, else a plain loop.
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < max && fd < 65536; ++fd)
        close(static_cast<int>(fd));
}
// After a stop the shell is gone, but what it started may ignore SIGTERM. As
// subreaper the child inherits those orphans: they get the rest of the grace,
// then SIGKILL, and are reaped, so nothing under the shell survives its stop.
void reap_stopped_group(int pgid, int64_t deadline_us)
{
    bool killed = false;
    const int64_t give_up = deadline_us + 1000000;  // a process stuck in the kernel is left to init
    for (;;) {
        pid_t r = waitpid(-pgid, nullptr, WNOHANG);
        if (r > 0)
            continue;
        if (r < 0 && errno != EINTR)
            return;  // no member of the group left among our children
        int64_t now = now_us();
        if (!killed && now >= deadline_us) {
            kill(-pgid, SIGKILL);
            killed = true;
        }
        if (now >= give_up)
            return;
        sleep_us(10000);
    }
}
}  // namespace

std::string shm_argv_command(const std::vector<std::string>& argv)
{
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
        return std::string();
    std::string out;
    for (const std::string& w : argv) {
        if (w.empty() || w.find_first_of(std::string("\n\r\0", 3) + kShmArgvMark) != std::string::npos)
            return std::string();
        out += kShmArgvMark;
        out += w;
    }
    return out;
}

std::vector<std::string> shm_argv_words(const char* cmd)
{
    std::vector<std::string> words;
    if (cmd == nullptr || cmd[0] != kShmArgvMark)
        return words;
    for (const char* p = cmd + 1;;) {
        const char* e = std::strchr(p, kShmArgvMark);
        words.emplace_back(p, e != nullptr ? static_cast<size_t>(e - p) : std::strlen(p));
        if (e == nullptr)
            break;
        p = e + 1;
    }
    // Only what shm_argv_command makes: the same rules for every word.
    if (shm_argv_command(words) != cmd)
        words.clear();
    return words;
}

int spawn_program(std::vector<std::string> words)
{
    if (words.empty())
        return -1;
    // The list is made before the fork: the child only calls exec.
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        setpgid(0, 0);
        // The program must not outlive the thread that waits for it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        signal(SIGCHLD, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        close_inherited_fds();
        execv(argv[0], argv.data());
        _exit(127);
    }
    setpgid(pid, pid);  // also from here, so the group exists before anyone signals it
    return pid;
}

ShmCmdExecutor::ShmCmdExecutor(const char* name)
    : channel_(std::make_unique<ShmChannel>(name, false, 1))
{
    pthread_mutex_init(&entry_mutex_, nullptr);
    for (int i = 0; i < kShmSlots; ++i) {
        entries_[i].owner = this;
        entries_[i].slot = i;
    }
    monitor_.owner = this;
}

ShmCmdExecutor::~ShmCmdExecutor()
{
    pthread_mutex_destroy(&entry_mutex_);
}

void* ShmCmdExecutor::program_run_thread(void* arg)
{
    ShmProgramEntry* e = static_cast<ShmProgramEntry*>(arg);
    ShmCmdExecutor* self = e->owner;
    std::string cmd;
    std::vector<std::string> argv;
    {
        ScopedLock lk(&self->entry_mutex_);
        e->thread_state = 0;
        cmd = e->cmd;
        argv = e->argv;
    }
    printf("[P] execute(%d) cmd(%s)\n", e->slot, cmd.c_str());
    fflush(stdout);
    int status = -1;
    int pid = spawn_program(std::move(argv));
    if (pid > 0) {
        {
            ScopedLock lk(&self->entry_mutex_);
            e->pid = pid;
        }
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        int64_t deadline;
        {
            ScopedLock lk(&self->entry_mutex_);
            deadline = e->kill_deadline_us;
        }
        if (deadline != 0)
            reap_stopped_group(pid, deadline);
        // Forget the pid before the slot is freed: it is reaped and may be reused.
        ScopedLock lk(&self->entry_mutex_);
        e->pid = 0;
    }
    printf("[P] execute(%d) cmd finish, ret=%d\n", e->slot, status);
    fflush(stdout);
    self->channel_->set_finished(e->slot);
    ScopedLock lk(&self->entry_mutex_);
    e->thread_state = 1;
    return nullptr;
}

void ShmCmdExecutor::monitor_slot(int slot)
{
    ShmProgramEntry& e = entries_[slot];
    if (channel_->get_finished(slot) == 1) {
        ScopedLock lk(&entry_mutex_);
        e.reported_pid = 0;
        e.kill_deadline_us = 0;
        e.kill_sent = false;
        return;
    }
    ScopedLock lk(&entry_mutex_);
    if (e.pid <= 0)
        return;
    if (e.thread_state == 0 && e.reported_pid != e.pid) {
        channel_->set_running(slot);
        e.reported_pid = e.pid;
        printf("[P] program-%d PID is: %d\n", slot, e.pid);
        fflush(stdout);
        return;
    }
    if (e.kill_deadline_us == 0) {
        if (channel_->get_stop(slot) != 0) {
            e.kill_deadline_us = now_us() + kStopGraceUs;
            if (kill(-e.pid, SIGTERM) == 0) {
                printf("[P] kill program-%d, pid=%d\n", slot, e.pid);
                fflush(stdout);
            }
        }
    } else if (!e.kill_sent && now_us() >= e.kill_deadline_us) {
        // The shell ignored SIGTERM: a stop must end it, not wait forever.
        int ret = kill(-e.pid, SIGKILL);
        printf("[P] kill -9 program-%d, pid=%d, ret=%d\n", slot, e.pid, ret);
        fflush(stdout);
        e.kill_sent = true;
    }
}

void* ShmCmdExecutor::program_monitor_thread(void* arg)
{
    ShmCmdExecutor* self = static_cast<ShmCmdExecutor*>(arg);
    prctl(PR_SET_NAME, "Kelo_sub_monitor");
    {
        ScopedLock lk(&self->entry_mutex_);
        self->monitor_.thread_state = 0;
    }
    printf("[P] start program monitor\n");
    fflush(stdout);
    while (self->run_flag_) {
        for (int slot = 0; slot < kShmSlots; ++slot) {
            self->monitor_slot(slot);
            sleep_us(1000);
        }
    }
    printf("[P] program monitor is over\n");
    fflush(stdout);
    ScopedLock lk(&self->entry_mutex_);
    self->monitor_.thread_state = 1;
    return nullptr;
}

void ShmCmdExecutor::stop_all_programs()
{
    printf("[P] kill all program\n");
    const int64_t deadline = now_us() + kExitGraceUs;
    {
        ScopedLock lk(&entry_mutex_);
        for (int i = 0; i < kShmSlots; ++i) {
            ShmProgramEntry& e = entries_[i];
            if (channel_->get_finished(i) == 0 && e.pid > 0) {
                // A short grace, so the child is gone well within 2.5 s of the
                // controller; each program thread then kills what is left of its group.
                if (e.kill_deadline_us == 0 || e.kill_deadline_us > deadline)
                    e.kill_deadline_us = deadline;
                int ret = kill(-e.pid, SIGTERM);
                printf("[P] kill program-%d, pid=%d, ret=%d\n", i, e.pid, ret);
            }
        }
    }
    fflush(stdout);
    // A shell that ignores SIGTERM is killed at the deadline.
    for (;;) {
        bool running = false;
        {
            ScopedLock lk(&entry_mutex_);
            for (const ShmProgramEntry& e : entries_)
                running = running || (e.thread_state == 0 && e.pid > 0);
            if (!running || now_us() >= deadline) {
                for (const ShmProgramEntry& e : entries_)
                    if (e.thread_state == 0 && e.pid > 0)
                        kill(-e.pid, SIGKILL);
                break;
            }
        }
        sleep_us(10000);
    }
}

void ShmCmdExecutor::listen(pid_t parent)
{
    // Orphans of a program's shell come to us, so a stop can reap its whole group.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    run_flag_ = 1;
    monitor_.thread_state = -1;
    bool monitor_started = pthread_create(&monitor_.thread, nullptr, program_monitor_thread, this) == 0;
    if (!monitor_started)
        fprintf(stderr, "[P] Error creating check program running thread!\n");
    printf("[P] start listen shm to execute cmd\n");
    fflush(stdout);
    // The parent is looked at about once a second by the clock, not every so
    // many passes: on a loaded machine each pass's millisecond sleep runs long,
    // and a count of passes would let the child outlive its controller by
    // seconds. The first pass looks at once.
    int64_t next_parent_check_us = now_us();
    std::vector<char> command(kShmCmdBytes);
    char* buf = command.data();
    while (run_flag_) {
        if (now_us() >= next_parent_check_us) {
            next_parent_check_us = now_us() + kParentCheckUs;
            pid_t cur = getppid();
            if (cur != parent) {
                printf("[P] ppid change, old=%d, cur=%d\n", parent, cur);
                fflush(stdout);
                run_flag_ = 0;
                break;
            }
        }
        int slot = channel_->read(buf);  // copies the whole zero-padded field
        std::vector<std::string> argv;
        if (slot >= 0) {
            buf[kShmCmdBytes - 1] = '\0';
            argv = shm_argv_words(buf);
            if (argv.empty()) {
                // Only argument lists run: a shell line, or anything else, never does.
                printf("[P] execute(%d) refused: not an argument list\n", slot);
                fflush(stdout);
                channel_->set_finished(slot);
                slot = -1;
            }
        }
        if (slot >= 0) {
            ShmProgramEntry& e = entries_[slot];
            pthread_t old{};
            bool join_old = false;
            {
                ScopedLock lk(&entry_mutex_);
                // The slot is free again, so its previous program thread is done
                // or just finishing; reclaim it before the entry is reused.
                join_old = e.thread_state >= 0;
                old = e.thread;
            }
            if (join_old)
                pthread_join(old, nullptr);
            {
                ScopedLock lk(&entry_mutex_);
                e.owner = this;
                e.slot = slot;
                e.pid = 0;
                e.thread_state = -1;
                e.reported_pid = 0;
                e.kill_deadline_us = 0;
                e.kill_sent = false;
                e.cmd.clear();
                for (const std::string& w : argv)
                    e.cmd += (e.cmd.empty() ? "" : " ") + w;
                e.argv = std::move(argv);
                e.thread_state = 0;  // counts as started from here, so it is joined
            }
            if (pthread_create(&e.thread, nullptr, program_run_thread, &e) != 0) {
                fprintf(stderr, "[P] Error creating program running thread!\n");
                {
                    ScopedLock lk(&entry_mutex_);
                    e.thread_state = -1;
                }
                // Nothing will run it: free the slot so no wait hangs on it.
                channel_->set_finished(slot);
            }
        }
        sleep_us(1000);
    }
    stop_all_programs();
    printf("[P] join all program thread\n");
    fflush(stdout);
    for (ShmProgramEntry& e : entries_) {
        int state;
        {
            ScopedLock lk(&entry_mutex_);
            state = e.thread_state;
        }
        if (state >= 0)
            pthread_join(e.thread, nullptr);
    }
    printf("[P] join program monitor thread\n");
    fflush(stdout);
    if (monitor_started)
        pthread_join(monitor_.thread, nullptr);
    printf("[P] listen shm over\n");
    fflush(stdout);
}
