#pragma once
// The step process: turns the plans of the plan queue into one joint command
// (step_t) per control cycle. Its thread "step_proc" samples each plan's
// S-curve, solves inverse kinematics for lines and arcs (linear joint
// interpolation for joint moves), derives velocities and accelerations and
// pushes the records into the joint queue, which the motor loop pops once per
// cycle. It has no timer: it runs ahead until the joint queue is full.
// Around that core: joint-space corner blending (step_blend.cpp), the
// check-only mode that interpolates and checks a move without queueing it
// (step_check.cpp), and the in-plan commands handed to InplanExecutor.
//
// Shared flags are atomics: the stop request and stop-planned flags are read
// by the task process and the component reset from other threads.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "plan_velocity/plan.h"
#include "plan_velocity/plan_t.h"
#include "records/step_t.h"
#include "plan_velocity/stop_condition.h"
#include "ry_state/move_limit.h"
#include "task/task_proc.h"

// The main tracking record of the produced targets.
struct TargetTrack {
    JointArray joints;      // previous joint target, rad
    Frame4x4 frame;         // previous TCP frame, mm
    double tcp_speed;       // TCP speed, mm/s
    JointArray joint_velo;  // joint velocities, rad/s
};

// Inputs of a joint-space corner blend: the cubic runs from the main track's
// state (qs, vs) to the blend track's state after the next plan's first
// `consumed` cycles (qe, ve).
struct BlendInputs {
    JointArray qs;       // start joints, rad
    JointArray vs;       // start joint velocities, rad/s
    int32_t remaining;   // cycles the current segment still had when the blend started
    JointArray qe;       // end joints, rad
    JointArray ve;       // end joint velocities, rad/s
    int32_t consumed;    // cycles of the next plan run forward (its sample count)
    double T;            // blend duration, s
};

// Interpolation state a check-only run saves and puts back.
struct StepSnapshot {
    TargetTrack track;   // main tracking record
    step_t out;          // output record
    StopCondition stop;  // stop limits and start state
    BlendInputs blend;   // blend inputs
    JointArray angle;    // output record's joints when taken, rad
};

// Results of the step process's own operations. They stay inside the
// process: no reply, log line or file carries them.
enum class StepResult : int {
    kOk = 0,           // carried out: plan taken, target computed or pushed, blend under way or not wanted
    kStopped = 1,      // given up: a stop emptied the queues, or the thread is ending
    kRefused = -1,     // the plan was dropped: a change of the reduced mode re-plans everything
    kFailed = -2,      // no target could be computed (the error is raised)
    kNoBlend = -3,     // no blend: no cycles to blend over, or no motion plan follows
    kPlanEnded = -4,   // a forward run's plan has ended, or its kind does not run forward
    kMotionPlan = -5,  // the plan is no in-plan command: it is sampled as motion
    kInplanDone = -6,  // the plan was an in-plan command and is carried out
    kBlendLate = -7,   // the blend fell behind the motor loop (the error is raised)
};

// Per-joint cubic q(t) = c0 + c1 t + c2 t^2 + c3 t^3 of a blend (rad, s):
// kOk, or kNoBlend when T is not positive.
[[nodiscard]] StepResult blend_cubic_coefficients(const BlendInputs& in, double coef[7][4]);

// One cycle of a blend's forward run over the next plan: samples it and
// computes its joints (joint kinds by interpolation, lines by inverse
// kinematics seeded with the track's joints; a failure is logged unless
// quiet and keeps the previous joints) into end_joints, its frame into frame.
// kOk, or kPlanEnded when the plan has ended or its kind does not run forward.
[[nodiscard]] StepResult blend_forward_cycle(PlanSampler* sampler, plan_t* next, PlanPoint* sample,
                                             const StopCondition* stop, TargetTrack* track, double end_joints[7],
                                             bool quiet, double frame[16]);

// Executor of in-plan command plans (counter, IO events, load and play
// trajectory, immediate IO, payload), handed to the step process when it is
// made. run returns kInplanDone when the plan was one and is done,
// kMotionPlan when it is a motion plan. Without the unit (the interface's own
// behaviour) in-plan plans are dropped with a message.
class StepProc;
struct InplanExecutor {
    virtual ~InplanExecutor() = default;
    [[nodiscard]] virtual StepResult run(StepProc& step, plan_t* plan, int64_t queued);
};

constexpr int kStepPriority = 30;  // SCHED_FIFO priority of "step_proc"

class StepProc final : public CheckStage {
public:
    // Starts the thread "step_proc".
    // inplan: the executor of in-plan command plans (it must outlive the
    // process), null for none (the interface's own behaviour).
    StepProc(PlanRing* plan_que, StepRing* joint_que, const double joints[7], InplanExecutor* inplan = nullptr);
    ~StepProc();  // stops first when nobody did
    // Asks the thread to end and joins it; afterwards nothing of this process
    // runs and it calls no other component. Idempotent.
    void stop();
    StepProc(const StepProc&) = delete;
    StepProc& operator=(const StepProc&) = delete;

    // The task process whose in-flight queue this step process drains (null
    // unlinks); link and unlink through link_motion_pair / stop_motion_pair.
    void set_task_proc(TaskProc* task) { task_proc_.store(task, std::memory_order_release); }

    // Resynchronises on joints: tracking record, last joint target and output
    // record; both plans, samples and stop flags cleared. Always kOk.
    [[nodiscard]] StepResult reset(const double joints[7]);

    // Thread body (for ever).
    void run();
    // One pass of the main loop: produces at most one target. True when a
    // target was pushed, false otherwise (stop, failure, check-only).
    bool run_once();            // one cycle, holding reset_mutex_

    // Pushes a record into the joint queue, waiting in 300 us sleeps while it
    // is full: kOk pushed, kStopped given up because of a stop. into_cache:
    // into the blend cache instead (the joint queue when the cache is full);
    // cached records go out just before the first record of the next task.
    [[nodiscard]] StepResult push_step(const step_t& rec, int into_cache);
    // In-plan command dispatch: kInplanDone, or kMotionPlan.
    [[nodiscard]] StepResult exec_command(plan_t* plan, int64_t queued);
    // Stop handling by run state: true when a stop (4, 5) emptied everything.
    bool check_stop();

    // Check-only operations used by the task process.
    uint8_t set_check_mode(uint8_t mode) override;  // stores and returns the mode in force (0..3)
    uint8_t get_check_mode() const { return check_mode_.load(std::memory_order_acquire); }
    void get_last_joints(double joints[7]) override;
    // Snapshot and restore of the interpolation state around the task
    // process's multi-configuration trial (task thread, step process idle).
    void save_state() override;
    void restore_state() override;

    // Task process's in-flight/route lookups by the in-plan executor.
    TaskProc* task_proc() const { return task_proc_.load(std::memory_order_acquire); }

    // Last pushed task id.
    int32_t last_task_id() const { return last_task_id_.load(std::memory_order_acquire); }

private:
    void stop_limits();
    bool run_cycle();           // the cycle itself (reset_mutex_ held)
    void idle_wait();           // the wait for a plan, without reset_mutex_
    // kOk a motion plan yielded its first sample; kStopped given up on a stop.
    [[nodiscard]] StepResult fetch_plan();
    [[nodiscard]] StepResult take_plan(const plan_t& plan);  // kOk accepted, kRefused
    [[nodiscard]] StepResult compute_joints();               // kOk, or kFailed
    // Inverse kinematics of a line or arc sample: the solver's own result (0 solved).
    int joints_line(double frame[16], double joints[7]);
    int joints_arc(double frame[16], double joints[7]);
    void line_failed();
    void track_target(const double frame[16], const double joints[7], TargetTrack* track, bool update_record);
    void copy_plan_ids();
    void reset_locked(const double joints[7]);

    // Check-only mode.
    void take_check_backup();
    void restore_check_backup();
    void check_target(const double prev[7]);  // the checks of one target in check-only mode
    void check_segment_end();                 // end-of-segment rule in check-only mode

    // Blending.
    bool blend_wanted();
    // kOk a motion plan follows; kNoBlend otherwise (also when a stop ends the look).
    [[nodiscard]] StepResult peek_next_plan(int32_t remaining);
    // kOk started (or not needed); kStopped, or kRefused when the next plan was dropped.
    [[nodiscard]] StepResult blend_start(int32_t remaining, double radius);
    // Runs the next plan forward on the blend track: kOk, kStopped on a stop.
    [[nodiscard]] StepResult blend_forward(double radius);
    [[nodiscard]] StepResult blend_step();  // one blended target: kOk, or kBlendLate
    // Look-ahead and start when wanted: kOk go on; otherwise the pass is skipped.
    [[nodiscard]] StepResult blend_setup();
    [[nodiscard]] StepResult drain_blend_cache();  // kOk, kStopped given up on a stop

    plan_t plan_{};                 // current plan
    plan_t next_plan_{};            // next plan (blend look-ahead)
    step_t out_{};                  // output record
    step_t blend_rec_{};            // blend record
    PlanPoint sample_{};            // current sample
    PlanPoint next_sample_{};       // next sample
    PlanSampler sampler_{};         // carried cycle count and sample period of this process's plan sampling
    PlanRing* plan_que_;            // input (owned by the component table)
    StepRing* joint_que_;           // output (owned by the component table)
    InplanExecutor no_inplan_;      // in-plan plans dropped with a message
    InplanExecutor* inplan_;        // the executor of in-plan command plans
    std::atomic<int32_t> last_task_id_{0};  // task id of the last pushed record
    std::atomic<uint8_t> stop_request_{0};  // run state 6: a stop is to be planned
    std::atomic<uint8_t> stop_planned_{0};  // the stop profile is planned
    pthread_t thread_ = 0;          // "step_proc"
    std::atomic<uint8_t> check_mode_{0};   // check-only mode 0..3
    JointArray last_joints_{};      // last joint target, rad
    SpeedLimitCount speed_count_;   // the joint-speed check of the targets
    TargetTrack track_{};           // main tracking record
    StopCondition stop_{};          // stop limits and start state
    int32_t last_kind_ = 0;         // MOVE_TYPE of the last plan taken
    InflightTask* current_ = nullptr;  // the task whose first plan started
    std::atomic<TaskProc*> task_proc_{nullptr};
    bool failed_ = false;           // the last target could not be computed
    bool have_plan_ = false;        // a plan is being sampled
    int64_t produced_ = 0;          // targets produced since the plan was fetched
    double stop_dec_ = 20.0;        // stopping deceleration of the last line or joint segment
    double stop_jerk_ = 500.0;      // stopping jerk of the last line or joint segment
    // Held by the step thread for each cycle (let go only in its idle wait for
    // a plan) and by the component reset: a reset never lands in the middle of
    // a cycle, and the stop's own resynchronisation nests inside a cycle.
    PiMutex reset_mutex_{PiMutex::kRecursive};
    std::unique_lock<PiMutex>* cycle_hold_ = nullptr;  // the running cycle's hold, step thread only
    std::atomic<bool> quit_{false};     // set by stop(): the thread ends

    // Check-only state.
    StepSnapshot check_backup_{};   // state before the check (chain)
    StepSnapshot snapshot_{};       // save_state / restore_state

    // Blend state.
    StepRing* blend_cache_;         // marked records of feedback-check plans met during a look-ahead (32)
    BlendInputs blend_in_{};        // inputs of the running blend
    double blend_coef_[7][4] = {};  // per-joint cubic
    int32_t blend_left_ = 0;        // blend cycles left
    int32_t blend_total_ = 0;       // blend cycles in all
    uint8_t blend_attempted_ = 0;   // a blend was tried at this corner
    JointArray blend_end_joints_{}; // joints of the next plan's forward run, rad
    TargetTrack blend_track_{};     // blend-side tracking record

    static void* thread_fn(void* self);
    bool stopping() const { return quit_.load(std::memory_order_acquire); }
};
