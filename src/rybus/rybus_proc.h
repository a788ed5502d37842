#pragma once
// The command processor: the single object through which every command frame
// reaches the dispatcher. It owns no thread; the socket servers (as their
// CommandSink) and the G-code executors call execute() in their own threads,
// and the reply has left before the call returns.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "interface/command_sink.h"
#include "records/rybus_t.h"
#include "records/task_t.h"

struct DriveOps;

// Result of queueing a command's task. A handler may ignore it: a full queue
// raises warning 11 and logs the lost command itself, and the reply goes
// either way.
enum class [[nodiscard]] PushResult : uint8_t {
    kQueued = 0,        // queued, or nothing to queue (a record without a kind,
                        // a task discarded during a collision rebound)
    kNotQueued = 0xFF,  // the task queue is full (warning 11), or there is none
};

class Rybus_proc final : public CommandSink {
public:
    // cmd_que: rybus_que_ (only its size is read); task_que: the task queue;
    // drives: what the handlers call on the drives, their registers, the tool
    // bus, the model and the power (must outlive the processor).
    Rybus_proc(RybusRing* cmd_que, TaskRing* task_que, DriveOps& drives);
    // Ends a running identification first (its programs stopped, no reply).
    ~Rybus_proc() { stop_identification(); }
    Rybus_proc(const Rybus_proc&) = delete;
    Rybus_proc& operator=(const Rybus_proc&) = delete;

    // Dispatches a copy of the frame with a cleared task record (busy flag 0
    // set meanwhile) and logs the task when one was filled.
    void execute(const rybus_t* frame) override;
    // Executes the oldest frame of rybus_que_, if any: false when it was empty.
    // Nothing queues frames today; kept so a queued source can be added.
    bool execute_next();

    // kNotDelivered when refused (bad length, unknown or unserved code: a
    // warning, no reply); otherwise the handler's result: kDelivered handled
    // and replied (or no immediate reply), kNotDelivered when its reply was
    // not delivered (error 27 raised).
    ReplyResult dispatch(rybus_t* frame, task_t* task);

    // Gives the task the next id, copies the command into it and queues it.
    // With wait, first waits while the task queue holds more than 2000 tasks.
    PushResult push_task(const rybus_t* frame, task_t* task, bool wait);

    // Reply builders: state byte, reply reset with the frame's own code, the
    // values, then intf_reply, whose result they return.
    ReplyResult reply_state(rybus_t* frame, int ok);
    // ok 0 sets the failure bit (a target the streaming generator refused).
    ReplyResult reply_cmdnum(rybus_t* frame, int check, int ok = 1);
    ReplyResult reply_bytes(rybus_t* frame, const uint8_t* bytes, int n);
    ReplyResult reply_u16(rybus_t* frame, int32_t v);
    ReplyResult reply_i32(rybus_t* frame, int32_t v, int ok);
    ReplyResult reply_get_state(rybus_t* frame);
    ReplyResult reply_fp32s_state(rybus_t* frame, int n, const double* values, int ok);
    // A request the handler refuses (bad length or values): warning 12 and a
    // reply with the failure bit.
    ReplyResult reply_refused(rybus_t* frame);

    // Commands queued: rybus_que_ plus the task queue (no locks).
    int cmd_count() const override;

    TaskRing* task_que() const { return task_que_; }
    DriveOps& drives() const { return drives_; }
    RybusRing* cmd_que() const { return rybus_que_; }

    // ---- Identification (friction 115, payload 204) ----
    // Claims the one identification slot and starts "iden_proc", which
    // replies later; a second start while one runs is answered at once with
    // the failure bit and -9999.0 values. Returns kNoReply, also after a
    // refusal: what became of a refusal's reply raises no error.
    ReplyResult start_identification(rybus_t* frame);
    // Refuses further starts and ends the running identification (its
    // programs stopped, settings and reply left alone); joins its thread.
    void stop_identification();

    rybus_t iden_cmd;           // copy of the identification command awaiting its late reply
    uint8_t iden_kind = 0;      // 0 friction, 1 payload identification
    std::atomic<uint8_t> iden_running{0};  // 1 while an identification thread runs (claimed by compare-exchange)
    TaskRing* task_que_;        // the task queue handlers push into
    RybusRing* rybus_que_;      // the command queue; its size counts as queued commands
    pthread_t iden_thread = 0;  // the identification thread (joinable), 0 none

private:
    DriveOps& drives_;
    static void* iden_proc(void* arg);
    void iden_friction();
    void iden_load();
    void iden_wait_end(int slot, double timeout_s);
    std::atomic<bool> iden_stop_{false};  // set once the processor is torn down
    std::mutex iden_lock_;                // serialises starting and joining the identification thread
};

// Reply state byte: 0x40 error set, 0x20 warning set, 0x10 run state outside
// 0..3, 0x08 the command failed (ok != 1).
uint8_t reply_state_flags(int ok);

// Starts a reply in place for handlers with their own layout: the state byte
// (success ok) first, ids, route and function code kept; the handler appends
// its values and hands the frame to intf_reply.
void reply_begin(rybus_t* frame, int ok);

// Data bytes the request carries (its length field less the function code).
inline int frame_data_len(const rybus_t* frame) { return frame->frame.len - 1; }
// True when the request carries n data bytes from offset on.
inline bool frame_has(const rybus_t* frame, int offset, int n) { return offset >= 0 && n >= 0 && offset + n <= frame_data_len(frame); }

// Copies the optional check byte at data[offset] into task->only_check when
// the frame carries it (returns 1), else only_check 0 (returns 0).
int get_only_check(const rybus_t* frame, task_t* task, int offset);

// One log line for a command that is refused or whose task will not run: its
// code, its transaction id and why.
void log_task_refused(const rybus_t* frame, const char* why);

// Next task id handed out (1..59999, cyclic); for tests and diagnostics.
int32_t peek_task_id_counter();
void set_task_id_counter(int32_t next);
