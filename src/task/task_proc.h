#pragma once
// The task process: the planning stage of the motion chain. Its thread
// "task_proc" takes one task_t at a time from the task queue, resolves its
// targets against the last target and turns it into plans for the step
// process; its thread "feedback_proc" sends task feedback frames on the
// connection each command came from.
//
// Feedback routing: a popped task stays readable in its task-queue slot only
// until the ring wraps onto it, and tasks that make no plan can let the queue
// run far ahead of the arm. So the task process keeps the route of every task
// it plans (command frame, task id, slot) in its own origin table under a
// sequence number of its own; plans and joint commands carry that number
// (task_seq), and a lookup with a number that is no longer in the table
// fails instead of answering with another task's id or connection.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "maths/robot_types_basic.h"
#include "records/rybus_t.h"
#include "seam/seam.h"
#include "task/plan_build.h"
#include "records/task_t.h"
#include "runtime/scoped_lock.h"

// What the planner asks of the interpolator it feeds (the step process, which
// sits above the planner and implements this): the check-only mode, the last
// joint target of a check-only chain, and a snapshot of the interpolation
// state around a multi-configuration trial. Called on the task thread only.
class CheckStage {
public:
    virtual uint8_t set_check_mode(uint8_t mode) = 0;  // stores and returns the mode in force (0..3)
    virtual void get_last_joints(double joints[7]) = 0;
    virtual void save_state() = 0;
    virtual void restore_state() = 0;

protected:
    ~CheckStage() = default;
};

// The values of the last target (end of everything planned so far).
struct TaskTargetValues {
    double velo;        // path velocity at the end of the last planned segment, mm/s or rad/s
    double acc;         // path acceleration at that end
    Frame4x4 pose;      // end pose, mm
    JointArray joints;  // end joints, rad
    uint32_t newer;     // 0 agree, 1 joints newer (pose derived on read), 2 pose newer (joints from the arm)
};

// The last target with its mutex.
struct TaskTarget {
    TaskTargetValues v;     // the values
    pthread_mutex_t mutex;  // guards v
};

// A task with the last target as it was when the task was taken: element of
// the in-flight and replay queues and of the shared current-task record.
struct InflightTask {
    task_t task;              // the task
    TaskTargetValues target;  // the last target before it
};

// The in-flight and replay queues.
using InflightRing = TypedRing<InflightTask>;

// Route of a planned task's feedback (origin table entry).
struct TaskOrigin {
    uint32_t seq;       // sequence number the entry was stored under; 0 = never used
    int32_t task_id;    // the task's id (1..59999)
    uint32_t slot;      // the task's slot in the task queue, or the rebound id (60000..65535)
    int32_t function;   // function code of the command that made the task
    rybus_t cmd;        // the command frame with its reply route
};

// Feedback types (bits of a connection's feedback mask).
enum FeedbackType : uint8_t {
    FB_STARTED = 1,
    FB_FINISHED = 2,
    FB_IO_EVENT = 4,
    FB_TRAJECTORY = 64,
};

constexpr int kTaskPriority = 25;  // SCHED_FIFO priority of "task_proc"

// Results of TaskProc::send_feedback and send_task_feedback. A sender that
// does not care whether the frame went says so with a (void) cast.
enum class FeedbackResult : int {
    kQueued = 0,
    kQueueFull = 255,     // the feedback queue is full: the frame is dropped
    kNoConnection = -1,   // no live connection, or its mask is empty
    kMasked = -2,         // the connection did not ask for this type
    kRebound = -3,        // a rebound task's finish: it went to the rebound wait
    kStaleTask = -4,      // send_task_feedback: the sequence number is not (or no longer) known
};

// What the multi-configuration check made of a line task (cm 6, 7 or 9 with
// multi_config 1 or 2) before it is parsed.
enum class MultiConfigResult : int {
    kAsGiven = 0,         // not such a task (or no step process): parsed as it came
    kResolved = 1,        // passed, as the line or as a joint move to a configuration that passes: targets absolute
    kReducedChanged = 2,  // the reduced mode changed meanwhile: the task is re-planned with the rest
    kAbandoned = -1,      // stopped, or no configuration passes (error or check result raised)
};

// How the feedback sender reaches a connection: a seam owned by the command
// servers' reply routing and bound by the composition root. Without it every
// frame counts as having no live connection.
struct FeedbackRoute {
    virtual ~FeedbackRoute() = default;
    // Whether the frame's connection is still the one its command came from and
    // still connected. Producers ask it on real-time threads (the motor loop):
    // it never waits for a send on that connection.
    virtual bool live(const rybus_t* /*frame*/) { return false; }
    // Sends the frame on its route: kDelivered sent or dropped by rule,
    // kNotDelivered not a route.
    virtual ReplyResult send(const rybus_t* /*frame*/) { return ReplyResult::kNotDelivered; }
};

// The backing-away motion of a collision rebound (the rebound unit's
// ReboundSequence, task_rebound.h), handed to the task process when it is
// made. Its own behaviour (no backing-away motion) stops the arm where it is
// and lets the collision error (kind 1: force/torque) stand.
class TaskProc;
struct ReboundMotion {
    virtual ~ReboundMotion() = default;
    virtual void run(TaskProc& tp, int kind, int index, int dir);
};

// Status byte of replies and feedback frames (0x40 error, 0x20 warning,
// 0x10 run state outside 0..3).
uint8_t task_state_byte();

// Builds a feedback frame on a copy of cmd: function 255; data: state byte,
// type, the command's function code, task id (16-bit big-endian), code, stamp
// (64-bit big-endian microseconds), then n producer bytes (n clipped to what
// fits). len = 1 + 14 + n.
void build_feedback_frame(const rybus_t& cmd, uint8_t state, uint8_t type, int32_t task_id, uint8_t code,
                          uint64_t stamp_us, int n, const uint8_t* bytes, rybus_t* out);

class TaskProc : public PlanHost {
public:
    // Starts the threads "task_proc" and "feedback_proc". rebound: the
    // collision rebound's motion (it must outlive the process), null for
    // none (the interface's own behaviour).
    TaskProc(TaskRing* task_que, PlanRing* plan_que, const double joints[7], ReboundMotion* rebound = nullptr);
    ~TaskProc() override;  // stops first when nobody did
    // Asks both threads to end and joins them; afterwards nothing of this
    // process runs and it calls no other component. Idempotent.
    void stop();
    TaskProc(const TaskProc&) = delete;
    TaskProc& operator=(const TaskProc&) = delete;

    // The step process this task process feeds (check-only snapshots, last
    // joint target; null unlinks); link and unlink through link_motion_pair /
    // stop_motion_pair.
    void set_step_proc(CheckStage* step) { step_proc_.store(step, std::memory_order_release); }

    // Last target := joints (pose by forward kinematics), velocity and acceleration 0.
    void reset(const double joints[7]);

    // True when the run state is 4, 5 or 6 (then, unless keep, the task,
    // plan, in-flight and replay queues are emptied).
    bool check_stop(int keep);

    // Step process side: the oldest in-flight task moves into dst (0), or 0xFF when none.
    uint8_t pop_inflight(InflightTask* dst);
    void clear_inflight();

    // Trajectory playback: joint move to joints; 0 or the task queue's failure code.
    int push_joint_move(const double joints[7], bool wait, double velo, double acc);

    // Motor loop: arms a collision rebound (performed by the task thread).
    void trigger_collision_rebound(int index, int dir, int kind);
    // The rebound sequence itself (backing away, then the collision error) is
    // the ReboundMotion's the process was made with.

    // Queues one feedback frame for cmd's connection (see the result codes
    // above). Callable from any thread.
    [[nodiscard]] FeedbackResult send_feedback(const rybus_t& cmd, uint8_t type, int32_t task_id, uint8_t code,
                                               int n = 0, const uint8_t* bytes = nullptr);
    // Motor loop and step process: feedback of the task a joint command or
    // plan belongs to, found by its sequence number. A rebound task's finish
    // goes to the rebound wait. kStaleTask when the number is unknown.
    [[nodiscard]] FeedbackResult send_task_feedback(uint32_t task_seq, uint8_t type, uint8_t code, int n = 0,
                                                    const uint8_t* bytes = nullptr);
    // Copy of the origin entry of a sequence number; false when unknown or overwritten.
    [[nodiscard]] bool get_task_origin(uint32_t task_seq, TaskOrigin* out);

    // Thread bodies (loop until stop() asks them to end).
    void run();
    void feedback_loop();

    // One pass of the main loop: true when a task was taken, false when the queue was empty.
    bool run_once();

    // Plan or execute one task (`resolved`: the targets are already absolute).
    void task_parse(task_t* task, int resolved);

    // Copy of the last target.
    void get_target(TaskTargetValues* out);

    // Rebound-finished id (set by the finish feedback of a rebound task).
    int32_t rebound_finished_id() const { return reb_finished_id_.load(std::memory_order_acquire); }
    void clear_rebound_finished() { reb_finished_id_.store(0, std::memory_order_release); }

    // PlanHost.
    void start_pose(uint8_t only_check, double pose[16]) override;
    void start_joints(uint8_t only_check, double joints[7]) override;
    double last_velo() override;
    double last_acc() override;
    void set_last_pose(const double pose[16], double velo, double acc) override;
    void set_last_joints(const double joints[7], double velo, double acc) override;
    int forward_kinematics(const double joints[7], double frame[16]) override;
    int ik_line_steps(const double start_joints[7], const double start[16], const double target[16],
                      double joints[7], double step_mm) override;
    bool push_plan(const plan_t& plan) override;
    int plan_queue_size() override;
    void set_check_mode(uint8_t only_check) override;
    void set_err(int code) override;
    void set_check_result(int code) override;
    PlanLimits limits() override;

    PlanBuilder& builder() { return builder_; }

private:
    // Last target operations (under the target mutex).
    void target_get_pose(double pose[16]);
    // False when a stop arrived while waiting for the arm (joints then hold the last known target).
    bool target_get_joints(double joints[7]);
    void target_save(TaskTargetValues* out);
    void target_restore(const TaskTargetValues& in);

    uint8_t pop_task(task_t* task);  // 0 or 0xFF when none
    void sleep_task(const task_t& task);
    void rebound_handle();
    uint32_t store_origin(const task_t& task);
    void resolve_pose_target(task_t* task, const double* base);
    void resolve_joint_target(task_t* task);
    void look_ahead(task_t* task, task_t* next, int* blend_next);
    void plan_segment(task_t* task, int mvtype, int blend_next, ArcGeom* arc);
    void plan_line_blend(task_t* task, int blend_next, task_t* next);
    void plan_arc(task_t* task);
    // Combined profile over this line (start to line_end), its arc and the next line (next_start to next_target_).
    void combine(const task_t* task, const double start[16], const double line_end[16], double arc_len,
                 const double next_start[16]);
    void plan_inplan(const task_t& task);
    [[nodiscard]] MultiConfigResult check_multi_config(task_t* task);
    int check_run(task_t* task);  // one check-only planning of task: its check result, 255 on stop or time-out
    bool refuse_non_finite(const task_t& task);
    bool stopping() const { return quit_.load(std::memory_order_acquire); }
    static void* task_thread_fn(void* self);
    static void* feedback_thread_fn(void* self);

    TaskTarget target_;                 // the last target
    TaskRing* task_que_;                // input (owned by the component table)
    PlanRing* plan_que_;                // output (owned by the component table)
    ReboundMotion no_rebound_;          // no backing-away motion
    ReboundMotion* rebound_;            // the collision rebound's motion
    InflightRing* inflight_que_;        // tasks of pushed plans not yet started (48 InflightTask)
    InflightRing* replay_que_;          // tasks to re-plan after a reduced-mode change (48 InflightTask)
    pthread_t task_thread_ = 0;         // "task_proc"
    RybusRing* feedback_que_;           // frames to send (256 rybus_t)
    pthread_t feedback_thread_ = 0;     // "feedback_proc"
    std::mutex feedback_mutex_;         // with feedback_cond_: wakes the sender
    std::condition_variable feedback_cond_;
    uint8_t check_state_ = 0;           // only_check of the last task (check-only chain)
    std::atomic<uint32_t> reb_armed_{0};  // 1 while a collision rebound is requested
    // The request as one word (kind, index, direction), so the task thread
    // never pairs an armed flag with a half-written request: bits 16-23 kind
    // (1 force/torque collision, else torque), 8-15 joint or tool axis, 0-7
    // direction + 1 (0 or 2).
    std::atomic<uint32_t> reb_request_{0};
    std::atomic<int32_t> reb_finished_id_{0};  // slot of the last finished rebound task

    InflightTask* current_ = nullptr;   // the task being planned, with the target before it
    uint8_t replay_restore_ = 1;        // the next replayed task restores its saved target
    TaskTargetValues saved_target_{};   // real last target while a check-only chain runs
    PlanBuilder builder_{};             // plan-building state
    std::atomic<CheckStage*> step_proc_{nullptr};

    // Look-ahead results of the task being planned.
    double last_cmd_pose_[6] = {};      // last absolute Cartesian target decoded from a command
    Frame4x4 next_target_ = {};         // resolved target pose of the next task (combined profile)
    bool next_resolved_ = false;        // the look-ahead already resolved the next task's pose

    // Origin table: feedback routes of planned tasks by sequence number.
    static constexpr uint32_t kOriginSlots = 256;  // far more tasks than plans (16) + joint commands (32) can hold
    TaskOrigin origins_[kOriginSlots];
    PiMutex origin_mutex_;              // guards origins_ and next_seq_ (motor loop and command threads)
    uint32_t next_seq_ = 1;             // next sequence number (never 0)
    uint32_t current_seq_ = 0;          // sequence number of the task being planned, 0 before its first plan
    const task_t* parsing_ = nullptr;   // the task task_parse is planning (route of its plans)

    std::atomic<bool> quit_{false};     // set by stop(): the threads end
};
