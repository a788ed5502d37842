#pragma once
// Shared-memory command channel between the controller, its command child and
// the identification programs the child runs. One segment, "RyShardMemory":
// an identification header, four command slots and one global mutex. Every
// slot field is touched only under the slot's mutex, the header only under the
// global mutex. The mutexes are robust, so a program killed while holding one
// cannot block the other processes.
//
// The child runs what a slot holds with the controller's rights, so the
// segment must be ours alone: it is created afresh (exclusively, after the
// name is removed) with mode 0600, and every process that opens it checks that
// it belongs to its own user and is closed to everyone else before using it.
#include <pthread.h>

#include <climits>
#include <cstddef>
#include <cstdint>

// The connection a waiting command came from, as much as a wait needs of it.
// The command servers' client slots live above the runtime; the caller
// adapts its slot to this (rprocess.cpp).
struct ShmWaitPeer {
    virtual ~ShmWaitPeer() = default;
    // Whether the connection is still open; a wait ends with 3 once it is not.
    virtual bool connected() const = 0;
    // The connection's socket, for the message of a lost connection.
    virtual int sockfd() const = 0;
};

constexpr const char* kShmSegmentName = "RyShardMemory";
constexpr int kShmSlots = 4;            // command slots of the segment
// Command field, NUL included: the longest command the controller builds is an
// interpreter and a program, each a path of up to PATH_MAX, and their
// arguments (at most another PATH_MAX: a Modbus task's 33 parameters, an
// identification's numbers and text).
constexpr int kShmCmdBytes = 3 * PATH_MAX;
constexpr int kShmCmdMaxLen = kShmCmdBytes - 1;  // longest command text that fits
constexpr unsigned kShmMode = 0600;     // the segment's permissions: its owner alone

// Slot states.
enum ShmSlotState : int32_t {
    SHM_SLOT_FREE = 0,     // never used, or the last command finished
    SHM_SLOT_WRITTEN = 1,  // written by the controller, not yet taken
    SHM_SLOT_TAKEN = 2,    // taken by the child, program's process not yet known
    SHM_SLOT_RUNNING = 3,  // the child knows the program's process
};

// A process-shared mutex in a fixed 48-byte field of the segment.
union ShmMutex {
    pthread_mutex_t mutex;  // robust, process-shared, normal type
    uint8_t raw[48];        // fixed size of the field in the segment format
};

struct ShmSlot {
    char cmd[kShmCmdBytes];  // command (an argument list, shm_argv_command), NUL-terminated, zero-padded
    int32_t state;           // ShmSlotState
    uint8_t stop;            // 1 asks the child to stop the slot's program
    uint8_t reserved[3];     // not read or written
    uint64_t write_seq;      // now_ns() when the command was written (ns)
    uint64_t read_seq;       // write_seq of the last command the child took (ns)
    ShmMutex lock;           // guards the fields above
};

struct ShmLayout {
    int8_t iden_code;        // identification result, -1 after init, 0 success
    uint8_t iden_progress;   // identification progress 0..100 (%)
    uint8_t reserved[6];     // zero
    ShmSlot slots[kShmSlots];
    ShmMutex global;         // guards iden_code and iden_progress
};

// The layout is a format shared with the identification programs: the header
// stays at the start; after the command field a slot's fields and the global
// mutex follow at fixed distances.
constexpr size_t kShmSlotBytes = kShmCmdBytes + 72;
constexpr size_t kShmSegmentBytes = 8 + kShmSlots * kShmSlotBytes + 48;
static_assert(sizeof(ShmSlot) == kShmSlotBytes, "slot layout is a shared format");
static_assert(offsetof(ShmSlot, state) == kShmCmdBytes && offsetof(ShmSlot, stop) == kShmCmdBytes + 4 &&
              offsetof(ShmSlot, write_seq) == kShmCmdBytes + 8 && offsetof(ShmSlot, read_seq) == kShmCmdBytes + 16 &&
              offsetof(ShmSlot, lock) == kShmCmdBytes + 24, "slot layout is a shared format");
static_assert(offsetof(ShmLayout, iden_code) == 0 && offsetof(ShmLayout, iden_progress) == 1 &&
              offsetof(ShmLayout, slots) == 8 && offsetof(ShmLayout, global) == 8 + kShmSlots * kShmSlotBytes &&
              sizeof(ShmLayout) == kShmSegmentBytes, "segment layout is a shared format");

// Results of waiting on a slot (the controller logs the numbers).
enum class ShmWaitResult : int {
    kDone = 0,          // the slot ran, or finished
    kStillWaiting = 1,  // a single test: the slot still holds (run) or runs (finish)
    kTimedOut = 2,      // the time-out passed first
    kClientLost = 3,    // the watched connection went away
    kBadSlot = -1,      // no such slot
};

class ShmChannel {
public:
    // create = true: removes the segment `name`, creates it afresh for this
    // process's user alone (exclusively, mode 0600; another process that takes
    // the name in between loses it again, a few times at most) and lays it out.
    // create = false: opens the existing segment, never creating one.
    // Either way the segment must be a regular object of this process's user,
    // closed to group and others, of the segment's size; otherwise, and on any
    // opening or mapping error, std::runtime_error leaves the constructor and
    // nothing of the segment is used.
    // index: 0 for the controller's channels, 1 for the child's (printed as "[shm-%d]").
    ShmChannel(const char* name, bool create, int index);
    ~ShmChannel();
    ShmChannel(const ShmChannel&) = delete;
    ShmChannel& operator=(const ShmChannel&) = delete;

    // Controller, at start before the child exists: every slot free, header initialised.
    void init();
    // Controller: takes the lowest free slot for `cmd` (len bytes); slot index,
    // -1 when all slots are busy or the text does not fit (never cut).
    int write(const char* cmd, size_t len);
    // Child: takes the lowest slot holding a new command into dst (kShmCmdBytes bytes); slot or -1.
    int read(char* dst);
    int get_finished(int slot);  // 1 when free (also for a bad index), else 0
    int get_holding(int slot);   // 1 when written or taken, else 0 (0 for a bad index)
    int get_stop(int slot);      // the stop byte (1 for a bad index)
    int get_state(int slot);     // the slot state (-1 for a bad index or error)
    void set_stop(uint8_t value, int slot);
    void set_running(int slot);  // state 3 only from state 2 or 3
    void set_finished(int slot); // state 0
    // Waits while the slot is holding (run) or not finished (finish), polling every
    // 1 ms. timeout_s < 0: a single test (kStillWaiting or kDone); 0: no limit;
    // > 0: longest wait. peer: the connection to watch, or null for none.
    [[nodiscard]] ShmWaitResult wait_for_run(int slot, const ShmWaitPeer* peer, double timeout_s);
    [[nodiscard]] ShmWaitResult wait_for_finish(int slot, const ShmWaitPeer* peer, double timeout_s);

    void init_iden_status();              // code 0xFF (-1), progress 0
    int get_iden_code();                  // signed code; last value read on error
    int get_iden_progress();              // 0..255; last value read on error
    // Identification programs: writes their result code and progress.
    void set_iden_status(int8_t code, uint8_t progress);

    int index() const { return index_; }

private:
    bool slot_ok(int slot) const { return slot >= 0 && slot < kShmSlots; }
    // Locks a segment mutex; a lock whose owner died is made consistent and
    // counts as taken. Prints "[shm-%d] <op>, lock_exception: ..." on failure.
    bool lock(pthread_mutex_t* m, const char* op);
    [[nodiscard]] ShmWaitResult wait_while(int slot, const ShmWaitPeer* peer, double timeout_s, bool for_run);

    int fd_ = -1;                   // shared-memory object
    void* addr_ = nullptr;          // mapping of the whole segment
    ShmLayout* shm_ = nullptr;      // layout within the mapping
    int index_ = 0;                 // 0 controller, 1 child
    int last_code_ = -1;            // last identification code read
    int last_progress_ = 0;         // last identification progress read
};

