/*
 * Takes requests from the command ring, checks their length, runs the handler registered for the
 * function code and builds the replies. execute_next pops a request, execute works on a private
 * copy of it, and dispatch calls the handler, which may queue a task through push_task and answers
 * through a reply method. Replies are written into the request frame itself, so a handler must
 * read its data before the reply begins. Task ids and pushes share one lock, which keeps ids in
 * queue order.
 */
#include "rybus/rybus_proc.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "debug/log_write_buf.h"
#include "debug/log_write_log.h"
#include "task/motion_log.h"
#include "interface/intf_reply.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "ry_state/ry_state.h"
#include "rybus/rybus_fun.h"
#include "rybus/rybus_len.h"
#include "ry_state/ry_state.h"
#include "records/task_t.h"

namespace {

constexpr int kWarnQueueFull = 11;
constexpr int kWarnBadLength = 12;
constexpr int kWarnUnserved = 13;
constexpr int kErrReplyLost = 27;
constexpr int kBusyCmdProc = 0;      // busy flag of the command processor
constexpr int32_t kTaskIdMax = 59999;
constexpr int64_t kPushWaitDepth = 2000;   // producers that wait hold off above this
constexpr int64_t kPushWaitSleepUs = 10000;
constexpr int kCheckWaitSeconds = 8;

constexpr int kRunStopped = 4;
constexpr int kRunStopChange = 5;

int32_t g_task_id_counter = 1;  // next task id; changed under g_task_push_lock
std::mutex g_task_push_lock;

}  // namespace

void log_task_refused(const rybus_t* frame, const char* why)
{
    log_printf("refused: code %d, transaction %u: %s\n", frame->frame.function, frame->frame.bus_flag, why);
}

// Builds the first byte of a reply from the present error, warning and run state. A pending error
// with ok == 1 in run state 4 gives 0x40 + 0x10 = 0x50. An ok value other than 1 sets the failed
// bit.
uint8_t reply_state_flags(int ok)
{
    uint8_t b = 0;
    if (get_err() != 0)
        b |= 0x40;
    if (get_war() != 0)
        b |= 0x20;
    int run = get_runing();
    if (run < 0 || run > 3)
        b |= 0x10;
    if (ok != 1)
        b |= 0x08;
    return b;
}

int get_only_check(const rybus_t* frame, task_t* task, int offset)
{
    // The length counts the function code too, so data byte `offset` exists only when offset + 1 <
    // len. With length 38 the last data byte is 36: 37 < 38 holds, while offset 37 fails.
    if (offset >= 0 && offset + 1 < frame->frame.len && offset < kTxbusDataMax) {
        task->only_check = frame->frame.data[offset];
        return 1;
    }
    task->only_check = 0;
    // The return value tells an absent byte from one sent as 0, as only_check is 0 in both cases.
    return 0;
}

int32_t peek_task_id_counter()
{
    std::lock_guard<std::mutex> lk(g_task_push_lock);
    return g_task_id_counter;
}

void set_task_id_counter(int32_t next)
{
    std::lock_guard<std::mutex> lk(g_task_push_lock);
    // A value outside 1 to 59999 restarts the count at 1, so no task gets id 0.
    g_task_id_counter = (next >= 1 && next <= kTaskIdMax) ? next : 1;
}

// Either ring may be null: execute_next then finds no request, and push_task reports kNotQueued.
// Handlers are registered here, so they are in place before the first dispatch.
Rybus_proc::Rybus_proc(RybusRing* cmd_que, TaskRing* task_que, DriveOps& drives)
    : iden_cmd(rybus_make()), task_que_(task_que), rybus_que_(cmd_que), drives_(drives)
{
    rybus_register_all_handlers();
}

void Rybus_proc::execute(const rybus_t* in)
{
    // Handlers turn the frame into the reply, so they work on a copy and the caller's request
    // stays as it was.
    rybus_t frame = *in;
    task_t task;
    task_clear(&task);
    set_busy(kBusyCmdProc, 1);
    const ReplyResult ret = dispatch(&frame, &task);
    set_busy(kBusyCmdProc, 0);
    // Only a command that set a task kind and whose reply was delivered is recorded. The queue
    // size is taken after the handler ran, so it can include the new task.
    if (ret == ReplyResult::kDelivered && task.cm != 0)
        write_buf_task(task_que_ != nullptr ? static_cast<int>(task_que_->size()) : 0, &task);
}

bool Rybus_proc::execute_next()
{
    rybus_t frame;
    if (rybus_que_ == nullptr || rybus_que_->pop(&frame) != 0)
        return false;
    execute(&frame);
    return true;
}

ReplyResult Rybus_proc::dispatch(rybus_t* frame, task_t* task)
{
    // Must precede the handler, because handlers read data at fixed offsets and rely on the length
    // having been matched to the code.
    const LengthCheck chk = rybus_cmdcheck_len(&frame->frame);
    if (chk != LengthCheck::kAccepted) {
        log_printf("src/rybus/rybus_proc  Error: rybus_cmdcheck_len. ret = %d\n", static_cast<int>(chk));
        log_printf("funcode:%d, len:%d\n", frame->frame.function, frame->frame.len);
        log_printf("refused: code %d, transaction %u: %s (warning 12, no reply)\n", frame->frame.function,
                   frame->frame.bus_flag,
                   chk == LengthCheck::kUnknownCode ? "no such command code"
                                                    : "the length field does not fit the code");
        set_war(kWarnBadLength);
        return ReplyResult::kNotDelivered;
    }

    task_clear(task);
    task->flag = static_cast<uint32_t>(get_fun_flag(RYFUN_COLLIS) & 1);
    task->cm = 0;

    // A code the length table accepts but no handler serves (3 and 54 always,
    // and any code whose family is not part of this build) is refused.
    RybusHandler h = rybus_handler(frame->frame.function);
    if (h == nullptr) {
        log_printf("refused: code %d, transaction %u: the code is not served (warning 13, no reply)\n",
                   frame->frame.function, frame->frame.bus_flag);
        set_war(kWarnUnserved);
        return ReplyResult::kNotDelivered;
    }
    const ReplyResult ret = h(*this, frame, task);
    // Reached only after a handler ran. The refusals above also return kNotDelivered, but they
    // raise just their warning and not this error.
    if (ret != ReplyResult::kDelivered)
        set_err(kErrReplyLost);
    return ret;
}

// kQueued does not prove that a task entered the queue: it is also returned for kind 0 and for a
// command discarded during a rebound. kNotQueued means a full or absent queue.
PushResult Rybus_proc::push_task(const rybus_t* frame, task_t* task, bool wait)
{
    if (task->cm == 0)
        return PushResult::kQueued;  // nothing to do: kind 0 means no task
    if (get_collision_reb() != 0) {
        // A rebound owns the motion: the task is discarded, the reply still goes.
        log_task_refused(frame, "a collision rebound is running; the command is discarded");
        return PushResult::kQueued;
    }
    // Held until the push is done, so two producers cannot enter the queue in a different order
    // from their ids. A producer that waits below therefore holds back the others as well.
    std::lock_guard<std::mutex> lk(g_task_push_lock);
    task->task_id = g_task_id_counter;
    // Counts 1 to 59999 and wraps without passing 0: 59998 gives 59999, and 59999 % 59999 + 1
    // gives 1.
    g_task_id_counter = g_task_id_counter % kTaskIdMax + 1;
    // The task carries its own copy of the request, since the frame in execute is gone by the time
    // a queued task runs.
    task->cmd = *frame;
    if (task_que_ == nullptr)
        return PushResult::kNotQueued;
    if (wait) {
        // Sleeps in steps of 10 ms until the queue is down to 2000 tasks or fewer. Without `wait`
        // the push is tried at once, whatever the depth.
        while (task_que_->size() > kPushWaitDepth)
            sleep_us(kPushWaitSleepUs);
    }
    const int run = get_runing();
    const PushResult r = task_que_->push(task) == 0 ? PushResult::kQueued : PushResult::kNotQueued;
    if (r == PushResult::kNotQueued) {
        log_task_refused(frame, "the task queue is full (warning 11); the command is lost");
        set_war(kWarnQueueFull);
    } else if (run == kRunStopped || run == kRunStopChange) {
        // Queued and answered, but a stopped arm empties its queue: say so once per command.
        log_task_refused(frame, run == kRunStopped
                                    ? "the arm is stopped (run state 4); the queue is emptied: start it with "
                                      "code 12 (value 0) first"
                                    : "the arm is stopped for a change (run state 5); the queue is emptied: "
                                      "send code 12 with value 0 first");
    }
    return r;
}

// Adds the requests not yet taken and the tasks still queued. The sizes are read one after the
// other, so the sum may be slightly out of date while other threads work on the rings.
int Rybus_proc::cmd_count() const
{
    int64_t n = 0;
    if (rybus_que_ != nullptr)
        n += rybus_que_->size();
    if (task_que_ != nullptr)
        n += task_que_->size();
    return static_cast<int>(n);
}

// Starts each reply made here: the function code is kept, the state byte goes first and the caller
// appends its values after it.
void reply_begin(rybus_t* frame, int ok)
{
    uint8_t state = reply_state_flags(ok);
    frame->frame.reset(frame->frame.function);
    frame->frame.put_u8(state);
}

ReplyResult Rybus_proc::reply_state(rybus_t* frame, int ok)
{
    reply_begin(frame, ok);
    return intf_reply(frame);
}

ReplyResult Rybus_proc::reply_refused(rybus_t* frame)
{
    // Raised before the reply is built, so that the state byte can already show the warning beside
    // the failed bit.
    set_war(kWarnBadLength);
    return reply_state(frame, 0);
}

// A negative `check` leaves the check byte out, 1 to 3 wait for the result, and other values send
// 0. State and count are taken before the wait, which may last up to 8 seconds, so they describe
// the moment before the check.
ReplyResult Rybus_proc::reply_cmdnum(rybus_t* frame, int check, int ok)
{
    reply_begin(frame, ok);
    frame->frame.put_u16(cmd_count());
    if (check >= 0) {
        int byte = 0;
        if (check >= 1 && check <= 3) {
            // The check result comes from the step process; this thread waits for it.
            byte = wait_check_result(true, kCheckWaitSeconds);
            stdout_printf("sockfd: %d, funcode: %d, only_check: %d, only_check_result: %d\n", frame->sockfd,
                   frame->frame.function, check, byte);
        }
        frame->frame.put_u8(byte);
    }
    return intf_reply(frame);
}

// `bytes` must not point into the frame, because reply_begin rewrites it before they are copied.
ReplyResult Rybus_proc::reply_bytes(rybus_t* frame, const uint8_t* bytes, int n)
{
    reply_begin(frame, 1);
    frame->frame.put_bytes(bytes, n);
    return intf_reply(frame);
}

ReplyResult Rybus_proc::reply_u16(rybus_t* frame, int32_t v)
{
    reply_begin(frame, 1);
    frame->frame.put_u16(v);
    return intf_reply(frame);
}

ReplyResult Rybus_proc::reply_i32(rybus_t* frame, int32_t v, int ok)
{
    reply_begin(frame, ok);
    frame->frame.put_i32s(&v, 1);
    return intf_reply(frame);
}

ReplyResult Rybus_proc::reply_get_state(rybus_t* frame)
{
    reply_begin(frame, 1);
    int run = get_runing();
    // Run state 2 is reported as 1 while the arm is flagged as moving. Only the reply byte
    // changes; the stored run state stays 2.
    if (run == 2 && get_report_moving() != 0)
        run = 1;
    frame->frame.put_u8(run);
    return intf_reply(frame);
}

// The values are sent even when ok is 0, so the reply keeps its size and the client has to look at
// the state byte.
ReplyResult Rybus_proc::reply_fp32s_state(rybus_t* frame, int n, const double* values, int ok)
{
    reply_begin(frame, ok);
    frame->frame.put_fp32s(values, n);
    return intf_reply(frame);
}
