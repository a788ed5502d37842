// In-plan commands and IO events. See io_events.h.
#include "step/io_events.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cstring>

#include "debug/log_write_buf.h"
#include "model/robotics.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"
#include "task/motion_model.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"

namespace {

constexpr int kToolBusId = 9;              // tool board on the tool bus
constexpr int kToolOutputReg = 0x0A15;     // tool digital-output register
constexpr int kPassthroughMax = 250;       // largest Modbus pass-through request of the tool bus
constexpr int kAnswerBytes = 254;          // pass-through answer buffer
constexpr int64_t kIdleUs = 5000;          // nothing pending
constexpr int64_t kPollUs = 100;           // between passes
constexpr int64_t kSequenceIdleUs = 1000;  // empty sequence queue

// Turns a count of control periods queued ahead into microseconds. At 250 periods per second, 251
// gives 1000000, while 0 gives -4000, which is already due.
int64_t ahead_us(int64_t ahead) { return static_cast<int64_t>((ahead - 1) * 1000000.0 / FREQUENCY); }

bool stopped() { return get_runing() == RUN_STOPPED; }

// One control period, us: how often an arm at rest is judged where it is.
int64_t present_gap_us() { return static_cast<int64_t>(1000000.0 / FREQUENCY.load()); }

}  // namespace

// Sets a bit that marks the output and, eight places lower, a bit for its level. Output 2 gives
// 0x0404 when on and 0x0400 when off; output 9 gives 0x02020000 when on. An index of 16 or more
// yields 0, a word that marks no output.
int32_t io_output_word(uint8_t index, uint8_t level) {
    if (index < 8) return static_cast<int32_t>((1u << (8 + index)) | (level != 0 ? 1u << index : 0u));
    if (index < 16) {
        const unsigned k = index - 8u;
        return static_cast<int32_t>((1u << (24 + k)) | (level != 0 ? 1u << (16 + k) : 0u));
    }
    return 0;
}

// Bounds the byte count before it is used to read the frame's data: -1 gives 0, 40 stays 40 and
// 300 becomes 250.
int io_passthrough_count(int32_t frame_len) {
    // A pass-through task stores the request's byte count itself in the
    // length field, not 1 + n as a command frame does.
    const int32_t n = frame_len;
    if (n <= 0) return 0;
    return std::min({n, static_cast<int32_t>(kPassthroughMax), static_cast<int32_t>(kTxbusDataMax)});
}

// The threads start last because their loops use the mutexes, the slot arrays and the ring at
// once. The free lists are stacks taken from the end, and filling them in descending order lets a
// full stack hand out slot 0 first.
InplanCommands::InplanCommands() {
    init_pi_mutex(&delayed_mutex_);
    init_pi_mutex(&position_mutex_);
    init_pi_mutex(&tool_mutex_);
    delayed_ = new IoEvent[kSlots]();
    position_ = new IoEvent[kSlots]();
    fired_ = new IoEvent[kSlots]();
    for (int i = 0; i < kSlots; ++i) {
        delayed_free_[i] = static_cast<int16_t>(kSlots - 1 - i);
        position_free_[i] = static_cast<int16_t>(kSlots - 1 - i);
    }
    sequence_ = new IoEventRing(kSequenceSlots, 0);
    threads_[0] = create_joinable_thread(&InplanCommands::sequence_thread_fn, this);
    threads_[1] = create_joinable_thread(&InplanCommands::delay_thread_fn, this);
    threads_[2] = create_joinable_thread(&InplanCommands::position_thread_fn, this);
}

InplanCommands::~InplanCommands() {
    // The threads must be joined before anything they use is freed.
    stop();
    delete sequence_;
    delete[] delayed_;
    delete[] position_;
    delete[] fired_;
    pthread_mutex_destroy(&delayed_mutex_);
    pthread_mutex_destroy(&position_mutex_);
    pthread_mutex_destroy(&tool_mutex_);
}

// Raises the quit flag and waits for each loop to notice it; an event being fired is finished
// first. Joined entries become 0, so the destructor can call this again after an earlier stop.
void InplanCommands::stop() {
    quit_.store(true, std::memory_order_release);
    for (pthread_t& t : threads_) {
        if (t != 0) {
            pthread_join(t, nullptr);
            t = 0;
        }
    }
}

// ---- The plans ----

StepResult InplanCommands::run(StepProc& step, plan_t* plan, int64_t queued) {
    // Published before the plan can store an event, because the firing threads have no StepProc
    // and take the feedback route from here.
    task_proc_.store(step.task_proc(), std::memory_order_release);
    // kInplanDone means the plan was consumed here, even if its event was dropped. An unlisted
    // code comes back as kMotionPlan for the caller to handle.
    switch (plan->cm) {
        case 51: update_counter(0); return StepResult::kInplanDone;
        case 52: update_counter(1); return StepResult::kInplanDone;
        case 53:
        case 54: add_timed(step, *plan, queued); return StepResult::kInplanDone;
        case 101: add_sequence(step, *plan, queued); return StepResult::kInplanDone;
        case 102: set_payload(step, *plan); return StepResult::kInplanDone;
        case 12:
        case 55: return InplanExecutor::run(step, plan, queued);  // the trajectory recorder's
        default: return StepResult::kMotionPlan;
    }
}

// Builds a self-contained event, since the plan may be gone by the time it fires. Source is 0 for
// delayed, 1 for position and 2 for sequence events. A sequence event takes its word ready-made
// from aux, the digital kinds 0 and 1 encode index and level, and other kinds carry the plain
// value.
void InplanCommands::make_event(StepProc& step, const plan_t& plan, uint8_t source, IoEvent* ev) {
    std::memset(static_cast<void*>(ev), 0, sizeof *ev);
    ev->source = source;
    ev->kind = plan.io_kind;
    ev->level = plan.io_level;
    ev->index = plan.io_index;
    if (source == 2)
        ev->word = plan.aux;
    else if (plan.io_kind == 0 || plan.io_kind == 1)
        ev->word = io_output_word(plan.io_index, plan.io_level);
    else
        ev->word = plan.io_value;
    // The task's route, kept by the task process under the plan's sequence
    // number (a task slot may have been overwritten by then).
    ev->task_id = plan.task_id;
    // If the origin is no longer known, the event keeps the plan's task id and a zeroed command,
    // whose length of 0 leaves a pass-through without request bytes.
    TaskProc* tp = step.task_proc();
    TaskOrigin o;
    if (tp != nullptr && tp->get_task_origin(plan.task_seq, &o)) {
        ev->task_id = o.task_id;
        ev->cmd = o.cmd;
    }
}

void InplanCommands::add_timed(StepProc& step, const plan_t& plan, int64_t ahead) {
    if (pending() > kPendingMax) {
        log_printf("src/step/step_proc  Error: too many io events pending, dropped\n");
        ::set_err(ERR_IO_EVENTS);
        return;
    }
    const bool delayed = plan.cm == 53;
    IoEvent ev;
    make_event(step, plan, delayed ? 0 : 1, &ev);
    // The event counts from the moment the motion queued ahead has run out. For a position event
    // this is the earliest time at which a position may match.
    ev.due = now_us() + ahead_us(ahead);
    if (delayed) {
        // For this command radius holds the delay in seconds: 0.5 adds 500000 us.
        ev.due += static_cast<int64_t>(plan.radius * 1000000.0);
        ScopedLock l(delayed_mutex_);
        if (n_delayed_free_ == 0) return;  // cannot happen below the pending limit
        const int16_t slot = delayed_free_[--n_delayed_free_];
        delayed_[slot] = ev;
        // Due-time order; equal times keep their arrival order.
        int n = n_delayed_.load();
        // Only slot numbers move; the events stay in their slots. With due times 10, 20, 20
        // already queued, a new 15 goes to index 1 and a new 20 goes to the end.
        int at = n;
        while (at > 0 && delayed_[delayed_order_[at - 1]].due > ev.due) --at;
        std::memmove(delayed_order_ + at + 1, delayed_order_ + at, sizeof(int16_t) * static_cast<size_t>(n - at));
        delayed_order_[at] = slot;
        // The count is stored after the order entry is in place. The delay loop polls it without
        // the mutex, then reads it again under the mutex before using the list.
        n_delayed_.store(n + 1);
    } else {
        for (int i = 0; i < 3; ++i) ev.target[i] = plan.param[i];
        // Squared once here so that the judging loop can compare squared distances without a root:
        // 3 mm becomes 9.
        ev.tolerance2 = plan.param[3] * plan.param[3];
        ScopedLock l(position_mutex_);
        if (n_position_free_ == 0) return;
        const int16_t slot = position_free_[--n_position_free_];
        position_[slot] = ev;
        const int n = n_position_.load();
        position_order_[n] = slot;
        n_position_.store(n + 1);
    }
}

void InplanCommands::add_sequence(StepProc& step, const plan_t& plan, int64_t ahead) {
    IoEvent ev;
    make_event(step, plan, 2, &ev);
    ev.due = now_us() + ahead_us(ahead);
    if (ahead >= 1) {
        // A full ring holds up the calling thread until a place is free, instead of dropping the
        // event as the timed path does at its limit. Only stopping abandons it.
        while (sequence_->push(&ev) != 0) {
            if (stopping()) return;
            sleep_us(kPollUs);
        }
        return;
    }
    // Nothing queued ahead: the earlier events go first, then this one at once.
    while (sequence_->size() > 0 && !stopping()) sleep_us(kPollUs);
    // Runs in the caller's thread, not in the sequence thread.
    execute(ev, "IO");
}

void InplanCommands::set_payload(StepProc& step, const plan_t& plan_in) {
    // A copy: the resynchronisation below clears the step process's current plan.
    const plan_t plan = plan_in;
    // Only teach mode needs the stop and resynchronisation before the payload changes. The step
    // busy flag is lowered around the reset and raised again because this plan is still being
    // carried out.
    if (get_runing_mode() == MODE_TEACH) {
        set_runing(RUN_STOP_CHANGE);
        set_busy(BUSY_STEP, 0);
        seam<ComponentTable>().reset(get_simulation() == 0);
        set_busy(BUSY_STEP, 1);
    }
    const double com[3] = {plan.param[1], plan.param[2], plan.param[3]};
    (void)Rconfig::set_load(plan.param[0], com);  // a non-finite payload is not stored
    Robotics::update_params();
    // Feedback needs the original command for its route, so none is sent once the task's origin is
    // gone.
    TaskProc* tp = step.task_proc();
    TaskOrigin o;
    if (tp != nullptr && tp->get_task_origin(plan.task_seq, &o))
        (void)tp->send_feedback(o.cmd, FB_IO_EVENT, o.task_id, 0);
}

// ---- Firing ----

void InplanCommands::execute(const IoEvent& ev, const char* tag) {
    (void)tag;
    // Reached from the three event threads and from add_sequence. The feedback goes out before the
    // output is switched, so it reports that the event fired, not that the write succeeded.
    TaskProc* tp = task_proc_.load(std::memory_order_acquire);
    if (tp != nullptr) (void)tp->send_feedback(ev.cmd, FB_IO_EVENT, ev.task_id, 0);
    switch (ev.kind) {
        case 0: seam<ControlBoxIo>().set_digit_auxoutput(static_cast<uint32_t>(ev.word)); break;
        case 1: {
            ScopedLock l(tool_mutex_);
            // Tool writes are spaced by kToolOutputGapUs, counted from the end of the previous
            // write. The mutex is held through the sleep, so a second thread waits its turn and
            // then keeps the gap as well.
            const int64_t wait = tool_next_us_ - now_us();
            if (wait > 0) sleep_us(wait);
            (void)seam<ToolIo>().set_servo_16b(kToolBusId, kToolOutputReg, ev.word);
            tool_next_us_ = now_us() + kToolOutputGapUs;
            break;
        }
        case 2: seam<ControlBoxIo>().set_analog_output1(ev.word); break;
        case 3: seam<ControlBoxIo>().set_analog_output2(ev.word); break;
        case 99: {
            // The request's bytes, bounded by the frame and the bus limit.
            uint8_t answer[kAnswerBytes] = {};
            int answer_len = 0;
            // For a pass-through the length field is the byte count itself. The tool's answer is
            // received into a local buffer and discarded.
            const int n = io_passthrough_count(ev.cmd.frame.len);
            (void)seam<ToolIo>().set_servo_modbus(kToolBusId, ev.cmd.frame.data, n, answer, kAnswerBytes,
                                                  &answer_len);
            break;
        }
        default: break;
    }
}

// Returns every waiting position event's slot to the free stack without firing it or sending
// feedback.
void InplanCommands::clear_position() {
    ScopedLock l(position_mutex_);
    const int n = n_position_.load();
    for (int i = 0; i < n; ++i) position_free_[n_position_free_++] = position_order_[i];
    n_position_.store(0);
}

void InplanCommands::delay_loop() {
    log_printf("delay io event proc start\n");
    prctl(PR_SET_NAME, "step_delay_ioevt", 0, 0, 0);
    while (!stopping()) {
        // A cheap look without the mutex; the count is read again under it before the list is
        // touched.
        if (n_delayed_.load() == 0) {
            sleep_us(kIdleUs);
            continue;
        }
        // One due event at a time is unlinked under the mutex and fired after it.
        while (n_delayed_.load() > 0 && !stopping()) {
            IoEvent ev;
            {
                ScopedLock l(delayed_mutex_);
                const int n = n_delayed_.load();
                if (n == 0) break;
                // A stopped run discards all delayed events, including those already due, and
                // gives their slots back.
                if (stopped()) {
                    for (int i = 0; i < n; ++i) delayed_free_[n_delayed_free_++] = delayed_order_[i];
                    n_delayed_.store(0);
                    log_printf("delay io event clear because of STOP state\n");
                    break;
                }
                // The list is in due-time order, so if its head is not due, nothing behind it is.
                const int16_t slot = delayed_order_[0];
                if (delayed_[slot].due > now_us()) break;
                // Copied out because the slot is free for a new event as soon as the mutex is
                // released. Firing outside the mutex keeps a slow bus write from blocking
                // add_timed.
                ev = delayed_[slot];
                std::memmove(delayed_order_, delayed_order_ + 1, sizeof(int16_t) * static_cast<size_t>(n - 1));
                delayed_free_[n_delayed_free_++] = slot;
                n_delayed_.store(n - 1);
            }
            execute(ev, "DELAY_IO");
        }
        sleep_us(kPollUs);
    }
}

// Fires each waiting event that one recorded position satisfies. Returns how many fired, 0 when
// the pose cannot be computed, or -1 when the run is stopped and the list was emptied.
int InplanCommands::judge_position(const JointTraceEntry& e) {
    double T[16];
    if (mm_forward_kinematics(e.q, T) != 0) return 0;  // without a model there is no pose to judge
    const double x = T[3], y = T[7], z = T[11];         // TCP position, mm
    int fired = 0;
    {
        ScopedLock l(position_mutex_);
        const int n = n_position_.load();
        if (stopped()) {
            for (int i = 0; i < n; ++i) position_free_[n_position_free_++] = position_order_[i];
            n_position_.store(0);
            log_printf("position io event clear2 because of STOP state\n");
            return -1;
        }
        // Exactly the events this position reaches leave; the rest keep their order.
        int kept = 0;
        for (int i = 0; i < n; ++i) {
            const int16_t slot = position_order_[i];
            const IoEvent& ev = position_[slot];
            const double dx = x - ev.target[0], dy = y - ev.target[1], dz = z - ev.target[2];
            // The position must be recorded no earlier than the due time and lie within the
            // tolerance sphere. With target (100, 0, 50) and tolerance 2, the point (101, 1, 50)
            // gives 2 <= 4 and fires, while (102, 1, 50) gives 5 and leaves the event waiting.
            if (ev.due <= e.at_us && dx * dx + dy * dy + dz * dz <= ev.tolerance2) {
                fired_[fired++] = ev;
                position_free_[n_position_free_++] = slot;
            } else {
                // kept does not pass i, so compacting in place cannot overwrite an entry that is
                // still to be read.
                position_order_[kept++] = slot;
            }
        }
        n_position_.store(kept);
    }
    // Fired after the mutex is released, in the order the events were added.
    for (int i = 0; i < fired; ++i) execute(fired_[i], "POS_IO");
    return fired;
}

void InplanCommands::position_loop() {
    log_printf("pos io event proc start\n");
    prctl(PR_SET_NAME, "step_pos_ioevt", 0, 0, 0);
    JointTraceEntry batch[kTraceBatch];
    while (!stopping()) {
        if (n_position_.load() == 0) {
            // Positions stored before an event was taken are before its due time anyway.
            trace_cursor_ = joint_trace_end();
            sleep_us(kIdleUs);
            continue;
        }
        // Reads the positions recorded since the cursor, so that a target passed between two looks
        // is still noticed.
        const int n = read_joint_trace(&trace_cursor_, batch, kTraceBatch);
        if (n == 0) {
            if (stopped()) {
                clear_position();
                // An empty trace gives judge_position nothing to examine, so the stop has to be
                // handled here too.
                log_printf("position io event clear1 because of STOP state\n");
            } else if (now_us() - last_present_us_ >= present_gap_us()) {
                // Nothing commanded since the last look: the arm rests where it is.
                JointTraceEntry here;
                // The time is taken before the joints, so the position is at least as recent as
                // its stamp.
                here.at_us = now_us();
                get_joint_pos(here.q);
                last_present_us_ = here.at_us;
                (void)judge_position(here);
            }
            sleep_us(kPollUs);
            continue;
        }
        // After -1 the waiting events are gone, and the rest of the batch has nothing to match.
        for (int i = 0; i < n && !stopping(); ++i)
            if (judge_position(batch[i]) < 0) break;
        if (n < kTraceBatch) sleep_us(kPollUs);  // a full batch: more may be waiting
    }
}

// Fires sequence events strictly in queue order: with due times 200 and then 150, the second waits
// for the first. Unlike the other two loops, this one does not look at the run state.
void InplanCommands::sequence_loop() {
    log_printf("io event proc start\n");
    prctl(PR_SET_NAME, "step_ioevt", 0, 0, 0);
    while (!stopping()) {
        if (sequence_->size() == 0) {
            sleep_us(kSequenceIdleUs);
            continue;
        }
        IoEvent ev;
        // The head is peeked first and popped only when due, so an event that is too early keeps
        // its place.
        while (!stopping() && sequence_->peek(&ev) == 0 && ev.due <= now_us()) {
            sequence_->pop(&ev);
            execute(ev, "IO");
            if (sequence_->size() > 0) sleep_us(10);
        }
        sleep_us(kPollUs);
    }
}

// pthread needs a plain function, so each static entry receives the object as its argument and
// runs the matching loop until stop() ends it.
void* InplanCommands::delay_thread_fn(void* self) {
    static_cast<InplanCommands*>(self)->delay_loop();
    return nullptr;
}

void* InplanCommands::position_thread_fn(void* self) {
    static_cast<InplanCommands*>(self)->position_loop();
    return nullptr;
}

void* InplanCommands::sequence_thread_fn(void* self) {
    static_cast<InplanCommands*>(self)->sequence_loop();
    return nullptr;
}
