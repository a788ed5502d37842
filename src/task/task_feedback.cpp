// Task feedback: frames queued by producers, sent by "feedback_proc" on the
// connection of the command that made the task; the origin table that keeps
// each planned task's route; the rebound entry. See task_proc.h.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "ry_state/ry_state.h"
#include "task/task_proc.h"

namespace {

constexpr int32_t kReboundIdFirst = 60000;    // ids above 59999 are rebound motions
constexpr int64_t kFeedbackGapUs = 5000;      // frames leave at least this far apart
constexpr int kFeedbackHeadBytes = 14;        // data bytes before the producer's

}  // namespace

uint8_t task_state_byte() {
    uint8_t s = 0;
    if (get_err() != 0) s |= 0x40;
    if (get_war() != 0) s |= 0x20;
    const int r = get_runing();
    if (r < 0 || r > 3) s |= 0x10;
    return s;
}

void build_feedback_frame(const rybus_t& cmd, uint8_t state, uint8_t type, int32_t task_id, uint8_t code,
                          uint64_t stamp_us, int n, const uint8_t* bytes, rybus_t* out) {
    *out = cmd;
    txbus_t& f = out->frame;
    f.function = 255;
    std::memset(f.data, 0, sizeof f.data);
    f.data[0] = state;
    f.data[1] = type;
    f.data[2] = static_cast<uint8_t>(cmd.frame.function);
    f.data[3] = static_cast<uint8_t>((task_id >> 8) & 0xFF);
    f.data[4] = static_cast<uint8_t>(task_id & 0xFF);
    f.data[5] = code;
    for (int i = 0; i < 8; ++i) f.data[6 + i] = static_cast<uint8_t>(stamp_us >> (56 - 8 * i));
    if (n < 0 || bytes == nullptr) n = 0;
    if (n > kTxbusDataMax - kFeedbackHeadBytes) n = kTxbusDataMax - kFeedbackHeadBytes;
    if (n > 0) std::memcpy(f.data + kFeedbackHeadBytes, bytes, static_cast<size_t>(n));
    f.len = 1 + kFeedbackHeadBytes + n;
}

FeedbackResult TaskProc::send_feedback(const rybus_t& cmd, uint8_t type, int32_t task_id, uint8_t code, int n,
                                       const uint8_t* bytes) {
    if (task_id >= kReboundIdFirst && type == FB_FINISHED) {
        log_printf("[FB] task finish, task_id=%d, feedback_code=%d\n", task_id, code);
        reb_finished_id_.store(task_id, std::memory_order_release);
        return FeedbackResult::kRebound;
    }
    if (cmd.client == nullptr || cmd.feedback_type == 0 || !seam<FeedbackRoute>().live(&cmd))
        return FeedbackResult::kNoConnection;
    if ((cmd.feedback_type & type) == 0) return FeedbackResult::kMasked;

    rybus_t frame;
    build_feedback_frame(cmd, task_state_byte(), type, task_id, code, static_cast<uint64_t>(now_us()), n, bytes,
                         &frame);
    const uint8_t r = feedback_que_->push(&frame);
    if (r != 0)
        stderr_printf("feedback is discard, type=%d, task_id=%d, cmd_id=%d, funcode=%d\n", type, task_id,
                     static_cast<int>(cmd.frame.bus_flag), static_cast<int>(cmd.frame.function));
    feedback_cond_.notify_one();
    return r == 0 ? FeedbackResult::kQueued : FeedbackResult::kQueueFull;
}

void TaskProc::feedback_loop() {
    int64_t last_sent = 0;
    while (!stopping()) {
        if (feedback_que_->size() > 0) {
            // One frame at most every 5 ms, also when a frame arrives just after the last one left.
            const int64_t gap = last_sent + kFeedbackGapUs - now_us();
            if (last_sent != 0 && gap > 0) sleep_us(gap);
            rybus_t frame;
            if (feedback_que_->pop(&frame) != 0) continue;
            FeedbackRoute& route = seam<FeedbackRoute>();
            // A connection closed (or reused) after queueing gets nothing.
            if (frame.client != nullptr && frame.feedback_type != 0 && route.live(&frame)) {
                // A frame its route cannot take is lost like one whose connection closed.
                (void)route.send(&frame);
                last_sent = now_us();
            }
            continue;
        }
        std::unique_lock<std::mutex> l(feedback_mutex_);
        feedback_cond_.wait_for(l, std::chrono::milliseconds(100));
    }
}

// ---- Origin table ----

uint32_t TaskProc::store_origin(const task_t& task) {
    std::lock_guard<PiMutex> l(origin_mutex_);
    const uint32_t seq = next_seq_;
    next_seq_ = next_seq_ + 1 == 0 ? 1 : next_seq_ + 1;
    TaskOrigin& o = origins_[seq % kOriginSlots];
    o.seq = seq;
    o.task_id = task.task_id;
    o.slot = task.slot;
    o.function = task.cmd.frame.function;
    o.cmd = task.cmd;
    return seq;
}

bool TaskProc::get_task_origin(uint32_t task_seq, TaskOrigin* out) {
    if (task_seq == 0) return false;
    std::lock_guard<PiMutex> l(origin_mutex_);
    const TaskOrigin& o = origins_[task_seq % kOriginSlots];
    if (o.seq != task_seq) return false;
    *out = o;
    return true;
}

FeedbackResult TaskProc::send_task_feedback(uint32_t task_seq, uint8_t type, uint8_t code, int n, const uint8_t* bytes) {
    TaskOrigin o;
    if (!get_task_origin(task_seq, &o)) return FeedbackResult::kStaleTask;
    // Rebound motions have no queue slot: their id is the rebound id in the slot.
    const int32_t id = o.slot >= static_cast<uint32_t>(kReboundIdFirst) ? static_cast<int32_t>(o.slot) : o.task_id;
    return send_feedback(o.cmd, type, id, code, n, bytes);
}

// ---- Rebound entry ----

void ReboundMotion::run(TaskProc& /*tp*/, int kind, int /*index*/, int /*dir*/) {
    // No backing-away motion: the arm stops where it is and the collision error stands.
    ::set_err(kind == 1 ? ERR_FT_COLLISION : ERR_COLLISION);
    set_runing(RUN_STOPPED);
}

void TaskProc::rebound_handle() {
    const uint32_t req = reb_request_.load(std::memory_order_acquire);
    const int kind = static_cast<int>((req >> 16) & 0xFF) == 1 ? 1 : 0;
    const int index = static_cast<int>((req >> 8) & 0xFF);
    const int dir = (req & 0xFF) == 0 ? -1 : 1;
    log_printf("[REB] collision reb handle start\n");
    // Nothing planned before the collision may run after it.
    if (task_que_->size() > 0) task_que_->flush();
    if (inflight_que_->size() > 0) inflight_que_->flush();
    if (replay_que_->size() > 0) replay_que_->flush();
    set_busy(BUSY_TASK, 0);
    rebound_->run(*this, kind, index, dir);
    reb_armed_.store(0, std::memory_order_release);
    set_collision_reb(0);
    log_printf("[REB] collision reb handle finish\n");
}
