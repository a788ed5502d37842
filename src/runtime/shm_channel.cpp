/*
 * Passes commands between processes through slots in a mapped shared-memory segment. A command
 * moves from write to read to set_running to set_finished, and each step changes the slot's state
 * under its mutex. The waits poll that state and hold no lock while they sleep. The creating
 * process sizes the segment and sets up the mutexes, which later openers use as they find them.
 * The identification result travels separately, in the segment's header.
 */
#include "runtime/shm_channel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <stdexcept>

#include "debug/log_write_buf.h"
#include "runtime/rt_helpers.h"
#include "runtime/socket_helpers.h"

namespace {
// shm_open wants a name with one leading slash, so "RyShardMemory" becomes "/RyShardMemory". A
// null name gives just "/".
std::string object_name(const char* name)
{
    return std::string("/") + (name ? name : "");
}

// The mutex lives in the mapping, so it must be process-shared. Robust means that when a holder
// dies the next locker gets EOWNERDEAD instead of blocking for good; lock() deals with that
// result.
void init_shared_mutex(pthread_mutex_t* m)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_NORMAL);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

constexpr int kCreateAttempts = 50;  // fresh creations tried against a process racing for the name

// Takes the error as an argument because callers close the descriptor first, which may change
// errno.
[[noreturn]] void fail_open(const std::string& obj, const char* what, int err)
{
    throw std::runtime_error("segment " + obj + ": " + what + ": " + std::strerror(err));
}

// Why this process may not trust the open segment, or null: it must be a
// regular object of this process's user, closed to group and others, of
// `size` bytes. Anyone else who could write it could hand the command child
// a program to run with our rights.
const char* untrusted(int fd, off_t size)
{
    // Examines the open descriptor, not the name, so the answer holds for the very object that is
    // mapped later, even if the name is rebound meanwhile.
    struct stat st;
    if (fstat(fd, &st) != 0)
        return "cannot be examined";
    if (!S_ISREG(st.st_mode))
        return "is not a regular object";
    if (st.st_uid != geteuid())
        return "belongs to another user";
    // The mask also covers the set-id and sticky bits, so only exactly 0600 passes.
    if ((st.st_mode & 07777) != kShmMode)
        return "is open to others (mode not 0600)";
    if (st.st_size != size)
        return "has the wrong size";
    return nullptr;
}

// Creates the object afresh, exclusively: a name taken by someone else between
// the removal and the creation is removed again.
int create_fresh(const std::string& obj)
{
    for (int attempt = 1;; ++attempt) {
        shm_unlink(obj.c_str());  // state of an earlier run never survives
        const int fd = shm_open(obj.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kShmMode);
        if (fd >= 0)
            return fd;
        // Only a taken name is worth another try; any other error ends the loop at once, as does
        // the 50th collision.
        if (errno != EEXIST || attempt >= kCreateAttempts)
            fail_open(obj, "shm_open", errno);
    }
}
}  // namespace

ShmChannel::ShmChannel(const char* name, bool create, int index) : index_(index)
{
    const std::string obj = object_name(name);
    fd_ = create ? create_fresh(obj) : shm_open(obj.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd_ < 0)
        fail_open(obj, "shm_open", errno);
    // The umask must not narrow, nor anything widen, the segment's permissions.
    if (create && fchmod(fd_, kShmMode) != 0) {
        const int err = errno;
        // The destructor does not run when a constructor throws, so each failing path closes the
        // descriptor itself.
        close(fd_);
        fail_open(obj, "fchmod", err);
    }
    // A fresh object is still empty here because ftruncate comes later, so the creator expects 0
    // bytes and an opener the full segment size.
    if (const char* why = untrusted(fd_, create ? 0 : static_cast<off_t>(kShmSegmentBytes))) {
        close(fd_);
        fd_ = -1;
        throw std::runtime_error("segment " + obj + " refused: it " + why);
    }
    // Growing the object fills it with zeros, so every slot starts as SHM_SLOT_FREE with equal
    // sequence numbers.
    if (create && ftruncate(fd_, static_cast<off_t>(kShmSegmentBytes)) != 0) {
        const int err = errno;
        close(fd_);
        fail_open(obj, "ftruncate", err);
    }
    addr_ = mmap(nullptr, kShmSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (addr_ == MAP_FAILED) {
        const int err = errno;
        close(fd_);
        addr_ = nullptr;
        fail_open(obj, "mmap", err);
    }
    shm_ = static_cast<ShmLayout*>(addr_);
    // Only the creator does this: initialising a mutex again while another process uses it is
    // undefined.
    if (create) {
        for (int i = 0; i < kShmSlots; ++i)
            init_shared_mutex(&shm_->slots[i].lock.mutex);
        init_shared_mutex(&shm_->global.mutex);
    }
}

// Removes only this process's view. The name stays and the mutexes are not destroyed, as other
// processes may still be using them.
ShmChannel::~ShmChannel()
{
    if (addr_ != nullptr)
        munmap(addr_, kShmSegmentBytes);
    if (fd_ >= 0)
        close(fd_);
}

bool ShmChannel::lock(pthread_mutex_t* m, const char* op)
{
    int rc = pthread_mutex_lock(m);
    // Without pthread_mutex_consistent the next unlock would make the mutex permanently unusable.
    if (rc == EOWNERDEAD) {
        // The holder died inside its critical section. The guarded fields are
        // single words and bytes, so the data is usable as left.
        pthread_mutex_consistent(m);
        return true;
    }
    if (rc != 0) {
        stdout_printf("[shm-%d] %s, lock_exception: %s\n", index_, op, strerror(rc));
        return false;
    }
    return true;
}

void ShmChannel::init()
{
    for (int i = 0; i < kShmSlots; ++i) {
        ShmSlot& s = shm_->slots[i];
        if (!lock(&s.lock.mutex, "init"))
            return;
        memset(s.cmd, 0, sizeof(s.cmd));
        s.stop = 0;
        s.state = SHM_SLOT_FREE;
        // Equal numbers mean that read finds no new command in the slot.
        s.write_seq = 0;
        s.read_seq = 0;
        pthread_mutex_unlock(&s.lock.mutex);
    }
    shm_->iden_code = -1;
    shm_->iden_progress = 0;
}

// Goes through the slots from 0 and fills the first free one. A failed lock ends the search with
// -1 instead of moving on to the next slot.
int ShmChannel::write(const char* cmd, size_t len)
{
    if (cmd == nullptr)
        return -1;
    if (len > static_cast<size_t>(kShmCmdMaxLen)) {
        // A cut command could run something else than asked: refuse it.
        stdout_printf("[shm-%d] write, command of %zu bytes refused (at most %d)\n", index_, len,
               kShmCmdMaxLen);
        return -1;
    }
    for (int i = 0; i < kShmSlots; ++i) {
        ShmSlot& s = shm_->slots[i];
        if (!lock(&s.lock.mutex, "write"))
            return -1;
        if (s.state <= SHM_SLOT_FREE) {
            s.state = SHM_SLOT_WRITTEN;
            s.stop = 0;
            // Clears what a longer earlier command left behind. As len is at most kShmCmdMaxLen,
            // the last byte stays zero and the text is terminated.
            memset(s.cmd, 0, sizeof(s.cmd));
            memcpy(s.cmd, cmd, len);
            // The time marks the command as new: with read_seq at 1000 and a write at 5000, read
            // takes it and sets read_seq to 5000, so the same command is not taken twice.
            s.write_seq = static_cast<uint64_t>(now_ns());
            pthread_mutex_unlock(&s.lock.mutex);
            return i;
        }
        pthread_mutex_unlock(&s.lock.mutex);
    }
    return -1;
}

// Chooses by sequence numbers, not by state. dst must have room for kShmCmdBytes, because the
// whole field is copied whatever the command's length.
int ShmChannel::read(char* dst)
{
    for (int i = 0; i < kShmSlots; ++i) {
        ShmSlot& s = shm_->slots[i];
        if (!lock(&s.lock.mutex, "read"))
            return -1;
        if (s.write_seq > s.read_seq) {
            s.state = SHM_SLOT_TAKEN;
            s.stop = 0;
            s.read_seq = s.write_seq;
            memcpy(dst, s.cmd, kShmCmdBytes);
            pthread_mutex_unlock(&s.lock.mutex);
            return i;
        }
        pthread_mutex_unlock(&s.lock.mutex);
    }
    return -1;
}

// The value is a snapshot: another process may change the state as soon as the mutex is released.
int ShmChannel::get_state(int slot)
{
    if (!slot_ok(slot))
        return -1;
    ShmSlot& s = shm_->slots[slot];
    if (!lock(&s.lock.mutex, "get_state"))
        return -1;
    int state = s.state;
    pthread_mutex_unlock(&s.lock.mutex);
    return state;
}

// A failed lock counts as not finished, so an error is not mistaken for a completed command.
int ShmChannel::get_finished(int slot)
{
    if (!slot_ok(slot))
        return 1;
    ShmSlot& s = shm_->slots[slot];
    if (!lock(&s.lock.mutex, "get_finished"))
        return 0;
    int finished = s.state == SHM_SLOT_FREE ? 1 : 0;
    pthread_mutex_unlock(&s.lock.mutex);
    return finished;
}

// A failed lock counts as still holding, so wait_for_run does not report a start it could not see.
int ShmChannel::get_holding(int slot)
{
    if (!slot_ok(slot))
        return 0;
    ShmSlot& s = shm_->slots[slot];
    if (!lock(&s.lock.mutex, "get_holding"))
        return 1;
    int holding = (s.state == SHM_SLOT_WRITTEN || s.state == SHM_SLOT_TAKEN) ? 1 : 0;
    pthread_mutex_unlock(&s.lock.mutex);
    return holding;
}

// A failed lock reads as no stop request, so it does not end a running program.
int ShmChannel::get_stop(int slot)
{
    if (!slot_ok(slot))
        return 1;
    ShmSlot& s = shm_->slots[slot];
    if (!lock(&s.lock.mutex, "get_stop"))
        return 0;
    int stop = s.stop;
    pthread_mutex_unlock(&s.lock.mutex);
    return stop;
}

// Only leaves a request in the slot; the executor's monitor thread polls the byte and sends the
// signals.
void ShmChannel::set_stop(uint8_t value, int slot)
{
    if (!slot_ok(slot))
        return;
    ShmSlot& s = shm_->slots[slot];
    if (!lock(&s.lock.mutex, "set_stop"))
        return;
    s.stop = value;
    pthread_mutex_unlock(&s.lock.mutex);
}

void ShmChannel::set_running(int slot)
{
    if (!slot_ok(slot))
        return;
    ShmSlot& s = shm_->slots[slot];
    if (!lock(&s.lock.mutex, "set_running"))
        return;
    // A slot that is already free, or written but not yet taken, keeps its state, so a late call
    // cannot mark a finished command as running.
    if (s.state >= SHM_SLOT_TAKEN)
        s.state = SHM_SLOT_RUNNING;
    pthread_mutex_unlock(&s.lock.mutex);
}

void ShmChannel::set_finished(int slot)
{
    if (!slot_ok(slot))
        return;
    ShmSlot& s = shm_->slots[slot];
    if (!lock(&s.lock.mutex, "set_finished"))
        return;
    // The sequence numbers stay as they are, so a command already taken is not read again, while
    // write may now reuse the slot.
    s.state = SHM_SLOT_FREE;
    pthread_mutex_unlock(&s.lock.mutex);
}

ShmWaitResult ShmChannel::wait_while(int slot, const ShmWaitPeer* peer, double timeout_s, bool for_run)
{
    if (!slot_ok(slot))
        return ShmWaitResult::kBadSlot;
    // Each test takes and releases the slot's mutex, so the other process can change the state
    // between polls.
    auto waiting = [&]() { return for_run ? get_holding(slot) == 1 : get_finished(slot) == 0; };
    if (timeout_s < 0)
        return waiting() ? ShmWaitResult::kStillWaiting : ShmWaitResult::kDone;
    // 64-bit deadline; time-outs beyond a century are capped so the sum cannot overflow.
    const double capped_us = std::min(timeout_s * 1e6, 3.2e15);
    // For example 0.5 s adds 500000 us. With a time-out of 0 the deadline is computed but not
    // consulted.
    const int64_t deadline = now_us() + static_cast<int64_t>(capped_us);
    // The slot is tested before the clock and the peer, so a command that is done by then counts
    // as kDone even past the deadline.
    while (waiting()) {
        if (timeout_s > 0 && now_us() >= deadline) {
            stdout_printf("[shm-%d] inx=%d, wait for %s timeout\n", index_, slot, for_run ? "run" : "finish");
            return ShmWaitResult::kTimedOut;
        }
        if (peer != nullptr && !peer->connected()) {
            stdout_printf("[shm-%d] inx=%d, socket is not connect, sockfd=%d\n", index_, slot, peer->sockfd());
            return ShmWaitResult::kClientLost;
        }
        sleep_us(1000);
    }
    return ShmWaitResult::kDone;
}

// Ends once the slot is neither written nor taken. A free slot counts too, so a command that was
// refused or finished between two polls also gives kDone.
ShmWaitResult ShmChannel::wait_for_run(int slot, const ShmWaitPeer* peer, double timeout_s)
{
    return wait_while(slot, peer, timeout_s, true);
}

ShmWaitResult ShmChannel::wait_for_finish(int slot, const ShmWaitPeer* peer, double timeout_s)
{
    return wait_while(slot, peer, timeout_s, false);
}

void ShmChannel::init_iden_status()
{
    if (!lock(&shm_->global.mutex, "init_iden_status"))
        return;
    shm_->iden_code = -1;
    shm_->iden_progress = 0;
    pthread_mutex_unlock(&shm_->global.mutex);
}

// Keeps each value read, so a failed lock returns the previous code, or -1 if none was read yet.
int ShmChannel::get_iden_code()
{
    if (!lock(&shm_->global.mutex, "get_iden_code"))
        return last_code_;
    last_code_ = shm_->iden_code;
    pthread_mutex_unlock(&shm_->global.mutex);
    return last_code_;
}

int ShmChannel::get_iden_progress()
{
    if (!lock(&shm_->global.mutex, "get_iden_progress"))
        return last_progress_;
    last_progress_ = shm_->iden_progress;
    pthread_mutex_unlock(&shm_->global.mutex);
    return last_progress_;
}

// Both values change under one lock, but readers fetch them in two calls and may see a code and a
// progress from different updates.
void ShmChannel::set_iden_status(int8_t code, uint8_t progress)
{
    if (!lock(&shm_->global.mutex, "set_iden_status"))
        return;
    shm_->iden_code = code;
    shm_->iden_progress = progress;
    pthread_mutex_unlock(&shm_->global.mutex);
}
