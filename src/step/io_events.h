#pragma once
// In-plan commands of the step process and the IO events they make. Path-less
// plans travel through the plan queue with the motion and are executed when
// the step process reaches them: user counter, payload change, and outputs
// that fire after a delay, when the TCP passes a position, or in sequence with
// the motion. Events carry a due time that accounts for the joint commands
// still queued ahead of the motor loop; three threads fire them:
// "step_delay_ioevt" (delayed), "step_pos_ioevt" (at a position) and
// "step_ioevt" (in sequence).
//
// A position event is judged against every joint position the motor loop
// commanded (the state's joint trace), each with the time it was stored, not
// against a pose sampled now and then: the TCP passes a point within a few
// cycles, and a sampler held up by a busy machine for that long would miss the
// pass. An arm at rest stores nothing, so it is judged where it is, once per
// control period.
//
// Every container is a fixed pool made at construction: the step thread never
// allocates. Containers are guarded by priority-inheriting mutexes held only
// to insert or unlink; the bus write of an event runs outside them.
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "records/rybus_t.h"
#include "ry_state/ry_snapshot.h"
#include "runtime/typed_ring.h"
#include "step/step_proc.h"

// One output action.
struct IoEvent {
    uint8_t source;      // 0 delayed (task kind 53), 1 at a position (54), 2 in sequence (101)
    uint8_t kind;        // 0 control-box digital, 1 tool digital, 2/3 control-box analog 1/2, 99 tool Modbus pass-through
    uint8_t level;       // output level of kinds 0 and 1
    uint8_t index;       // output index of kinds 0 and 1
    int32_t word;        // value handed to the output function
    int64_t due;         // earliest firing time, us on the monotonic clock
    double target[3];    // TCP position to pass, mm (source 1)
    double tolerance2;   // squared trigger distance, mm^2 (source 1)
    int32_t task_id;     // id of the event's task (its type-4 feedback)
    rybus_t cmd;         // the task's command frame: feedback route, and the kind-99 payload
};

using IoEventRing = TypedRing<IoEvent>;

// Output word of digital kinds 0 and 1: index 0-7 -> mask bit 8 + index (value
// bit index when level != 0); 8-15 -> mask bit 24 + (index - 8) (value bit
// 16 + (index - 8)); 16 or more -> 0.
int32_t io_output_word(uint8_t index, uint8_t level);

// Byte count of a kind-99 pass-through request from its frame's length field,
// which holds the request's byte count (not 1 + n): at most the tool bus's 250.
int io_passthrough_count(int32_t frame_len);

class InplanCommands final : public InplanExecutor {
public:
    static constexpr int kPendingMax = 1000;   // more pending delayed + position events raise error 36
    static constexpr int kSlots = kPendingMax + 1;
    static constexpr int64_t kSequenceSlots = 1000;
    static constexpr int kTraceBatch = 64;  // joint trace entries judged per read
    static constexpr int64_t kToolOutputGapUs = 1000;  // tool digital outputs at least this far apart

    // Starts the three event threads.
    InplanCommands();
    ~InplanCommands() override;  // stops first when nobody did
    // Asks the event threads to end and joins them. Idempotent.
    void stop();
    InplanCommands(const InplanCommands&) = delete;
    InplanCommands& operator=(const InplanCommands&) = delete;

    // InplanExecutor: kInplanDone the plan was an in-plan command and is done, kMotionPlan not one.
    StepResult run(StepProc& step, plan_t* plan, int64_t queued) override;

    // Runs one event: type-4 feedback first, then the output (tag names the caller).
    void execute(const IoEvent& ev, const char* tag);

    int pending() const { return n_delayed_.load() + n_position_.load(); }  // delayed + position events
    int64_t sequence_size() { return sequence_->size(); }

private:
    void make_event(StepProc& step, const plan_t& plan, uint8_t source, IoEvent* ev);
    void add_timed(StepProc& step, const plan_t& plan, int64_t ahead);
    void add_sequence(StepProc& step, const plan_t& plan, int64_t ahead);
    void set_payload(StepProc& step, const plan_t& plan);
    // Fires the position events the TCP of e.q reaches, if due by e.at_us.
    // Returns how many fired; -1 when a stop dropped them all instead.
    int judge_position(const JointTraceEntry& e);
    void clear_position();
    void delay_loop();
    void position_loop();
    void sequence_loop();
    static void* delay_thread_fn(void* self);
    static void* position_thread_fn(void* self);
    static void* sequence_thread_fn(void* self);
    bool stopping() const { return quit_.load(std::memory_order_acquire); }

    // Delayed events: slots, and the occupied slot numbers in due-time order.
    pthread_mutex_t delayed_mutex_;
    IoEvent* delayed_;             // kSlots
    int16_t delayed_order_[kSlots];
    int16_t delayed_free_[kSlots];
    int n_delayed_free_ = kSlots;
    std::atomic<int> n_delayed_{0};

    // Position events: slots, and the occupied slot numbers in arrival order.
    pthread_mutex_t position_mutex_;
    IoEvent* position_;            // kSlots
    int16_t position_order_[kSlots];
    int16_t position_free_[kSlots];
    int n_position_free_ = kSlots;
    std::atomic<int> n_position_{0};
    IoEvent* fired_;               // kSlots: events of one judged position, fired after the unlock
    uint64_t trace_cursor_ = 0;    // next joint trace entry to judge (position thread)
    int64_t last_present_us_ = 0;  // last judgement of the arm at rest (position thread)

    IoEventRing* sequence_;        // events in sequence

    pthread_mutex_t tool_mutex_;   // tool-output pacing
    int64_t tool_next_us_ = 0;     // earliest next tool digital-output write

    std::atomic<TaskProc*> task_proc_{nullptr};  // feedback of the events
    pthread_t threads_[3] = {0, 0, 0};
    std::atomic<bool> quit_{false};
};
