#pragma once
// The fixed-rate servo cycle. Thread "motor_proc" wakes on absolute deadlines
// at FREQUENCY, reads the joint drives, filters the readings into joint and
// Cartesian motion, model torques and the estimated wrench, publishes them
// into the robot state, chooses the cycle's joint target by motion mode, runs
// the safety checks and broadcasts the target through the MotorSender. In
// motion mode 0 it is the clock of planned motion: one step_t per cycle from
// the joint queue, with start and finish feedback of each task.
//
// Everything the cycle touches is allocated in the constructor; a cycle
// allocates nothing.
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "maths/robot_types_basic.h"
#include "motor/cycle_parts.h"
#include "motor/motor_cycle.h"
#include "motor/motor_sender.h"
#include "motor/moving_window.h"
#include "records/rybus_t.h"
#include "records/step_t.h"
#include "records/task_t.h"

class RprocManager;

constexpr int kMotorPriority = 35;       // SCHED_FIFO priority of "motor_proc"
constexpr int kMotorCore = 1;            // CPU core of "motor_proc" (unless KELO_RT_CORES sets another)
constexpr int kSpeedWindow = 14;         // cycles of the joint-speed average
constexpr int kAccWindow = 5;            // cycles of the joint-acceleration average
constexpr int kTauWindow = 4;            // cycles of the torque average
constexpr int kCurrentWindow = 4;        // cycles of the current average
constexpr int kTauDelay = 10;            // cycles of the model-torque delay line
constexpr int kFrameHistoryMax = 250;    // most frames either frame window holds
constexpr int kKalmanStaticMax = 30;     // read streak at which the counter holds
constexpr int kPowerChangeCycles = 99;   // cycles a power change keeps reads off
constexpr int kStreamIdMax = 59999;      // streaming feedback ids wrap to 1 after this
constexpr int kTaskIdMax = 59999;        // slots above this are rebound motions
constexpr int64_t kMotorQueLimitApp = 1; // joint-queue limit while an FT application runs
constexpr int64_t kMotorQueLimitNormal = 32;
// A cycle that wakes more than this many periods after its deadline re-anchors
// the schedule: the missed cycles are skipped, never run back to back.
constexpr int64_t kMaxLatePeriods = 2;
// Lags that add up to this within one run of late wake-ups while the arm
// moves stop the motion (error 26), be it one long stall or many late cycles
// in a row (a drive answering late): the loop has not watched the arm for
// that long, the drives have stopped it hard at each last target (stop and
// go, nothing like the planned motion), and going on would restart it by
// itself.
constexpr int64_t kMovingLagStopNs = 200000000;

// The loop's clock: the monotonic clock and an absolute sleep on it. Tests
// hand the loop a clock of their own to move time as they like.
struct LoopClock {
    virtual ~LoopClock() = default;
    virtual int64_t now_ns();
    // Sleeps until the monotonic time deadline_ns (an interrupted sleep goes
    // on); 0, or the error of the sleep.
    virtual int sleep_until_ns(int64_t deadline_ns);
};

// The absolute deadlines of the loop: each cycle's deadline is the last one
// plus a period, so ordinary lateness does not shift later cycles. A cycle
// that wakes more than kMaxLatePeriods periods late re-anchors the schedule
// at its wake-up: it runs as the cycle due now, and the cycles missed before
// it are skipped, never run back to back (which would replay the missed
// targets faster than planned).
struct CycleSchedule {
    int64_t deadline = 0;  // the current cycle's deadline, ns
    void start(int64_t now) { deadline = now; }
    int64_t next(int64_t period) { return deadline += period; }
    // At the wake-up of the current cycle: the lag (woke - deadline, ns) when
    // it re-anchored the schedule (deadline := woke), 0 when the cycle is in time.
    int64_t wake(int64_t woke, int64_t period)
    {
        const int64_t lag = woke - deadline;
        if (lag <= kMaxLatePeriods * period)
            return 0;
        deadline = woke;
        return lag;
    }
};

// Speed snapshot of the loop, read by other threads under speed_lock.
struct MotorSpeeds {
    double cmd_joint_speed[7];       // commanded joint speeds, rad/s
    double prev_cmd_joint_speed[7];  // the previous cycle's, rad/s
    double cmd_joint_acc[7];         // commanded joint accelerations, rad/s^2
    double fdb_joint_speed[7];       // filtered sensed joint speeds (copy of dq_filter_), rad/s
    double cmd_tcp_speed;            // |linear commanded twist|, mm/s
    double fdb_tcp_speed;            // |linear sensed twist| (the commanded one in simulation), mm/s
    double prev_servoj_twist[6];     // previous commanded twist of motion mode 1
    double cmd_tcp_acc[6];           // commanded TCP acceleration
    double fdb_tcp_acc[6];           // sensed TCP acceleration
    double fdb_joint_acc[7];         // filtered sensed joint accelerations (copy of ddq_filter), rad/s^2
    double cmd_twist[6];             // commanded TCP twist (copy of the loop's), mm/s and rad/s
    double fdb_twist[6];             // sensed TCP twist (copy of the loop's), mm/s and rad/s
};
extern MotorSpeeds motor_speeds;
extern pthread_mutex_t speed_lock;

// Fixed-capacity window of frames, oldest dropped beyond the current setting.
struct FrameWindow {
    Frame4x4 frames[kFrameHistoryMax];  // ring storage
    int head;                           // index of the oldest frame
    int count;                          // frames held
    void clear() { head = 0; count = 0; }
    // Appends f and drops the oldest until at most limit (1 .. kFrameHistoryMax) remain.
    void push(const Frame4x4 f, int limit);
    const double* oldest() const { return frames[head]; }
};

class MotorProc {
public:
    // checks: the safety checks run before every send; ft: the force/torque
    // unit's share of the cycle; clock: the loop's clock, null for the
    // monotonic clock; probe: an observer of each cycle's timing, null none.
    // Each must outlive the loop.
    MotorProc(StepRing* joint_que, const double joints[7], SafetyChecks& checks, ForceTorqueCycle& ft,
              LoopClock* clock = nullptr, CycleProbe* probe = nullptr);
    ~MotorProc();
    MotorProc(const MotorProc&) = delete;
    MotorProc& operator=(const MotorProc&) = delete;

    // Commanded joints := joints, filters and generators restarted; waits for
    // the cycle in progress to end.
    void reset(const double joints[7]);
    // What the run state asks of this cycle.
    enum class StopState : int {
        kNone = 0,     // carry on
        kStopped = 1,  // run state 4 or 5: the joint queue is flushed, busy off
        kPaused = 2,   // run state 3: busy off
    };
    [[nodiscard]] StopState check_stop_state();
    // Frequency, queue limit and servo-mode switch of a cycle; true when the application state or the servo mode
    // changed.
    bool update_mode(uint32_t mode, const double torques[7]);
    void clear_speeds();
    void sync_pose_history();
    void update_tcp_speed();
    void publish_torque_log();
    // One cycle body after the wake-up (public for the loop thread and tests).
    void cycle(int64_t deadline_ns);
    // The loop: runs cycles until a clock failure (error 26) or the stop request.
    void run();

    // Readers of the last state (the loop's thread writes them).
    void get_cmd_joints(double out[7]) const;
    int servo_mode() const { return servo_mode_.load(std::memory_order_relaxed); }
    uint64_t period_ns() const { return period_.load(std::memory_order_relaxed); }
    // Cycles whose body ended after the next cycle's deadline, since start, and
    // the latest such end past its deadline, ns (any thread may read them).
    uint64_t overruns() const { return overruns_.load(); }
    // Cycles run since start (any thread may read it).
    uint64_t cycles() const { return cycles_.load(); }
    // Wake-ups that re-anchored the schedule, the cycles they skipped and the
    // largest of their lags, ns, since start (any thread may read them).
    uint64_t lags() const { return lags_.load(); }
    uint64_t skipped_cycles() const { return skipped_.load(); }
    int64_t largest_lag_ns() const { return largest_lag_ns_.load(); }
    int64_t worst_overrun_ns() const { return worst_overrun_ns_.load(); }

    // The cycle's filtered feedback, model torques and FT data (what the
    // cycle's hooks receive); written by the loop's thread.
    const MotorCycle& cycle_state() const { return c_; }
    // A copy of the cycle state taken between two cycles, for another thread:
    // the loop holds the cycle lock for each cycle body it writes the state in.
    MotorCycle cycle_snapshot();


private:
    static void* thread_main(void* arg);
    void note_lag(int64_t lag, int64_t period, int64_t woke);
    void end_lag_run();
    void filter_feedback();
    void read_and_publish(int err);
    void twist_from_window(const Frame4x4 now, const Frame4x4 prev, FrameWindow& w, int setting, double out[6]);
    static void fk(const double q[7], Frame4x4 T);
    int next_target(uint32_t mode, double target[7]);
    int pop_target(double target[7], uint32_t* flag);
    void finish_feedback();
    void send_task_feedback(int type, int32_t id, int code);
    void stream_feedback(int result, const rybus_t& handed);
    void apply_queue_limit();

    MotorCycle c_;                   // the cycle's state, handed to the hooks
    StepRing* joint_que_;            // motor_que_
    MotorSender* sender_;            // owned
    pthread_t tid_;                  // "motor_proc"
    bool thread_started_;            // tid_ is joinable
    std::atomic<bool> stop_;         // set by the destructor
    SafetyChecks& checks_;           // run before every send
    ForceTorqueCycle& ft_;           // the force/torque unit's share of the cycle
    LoopClock* clock_;               // the loop's clock
    CycleProbe* probe_;              // observer of the cycle timing, null none
    std::atomic<uint64_t> cycles_{0};            // cycles run
    std::atomic<uint64_t> lags_{0};              // wake-ups that re-anchored the schedule
    std::atomic<uint64_t> skipped_{0};           // cycles they skipped
    std::atomic<int64_t> largest_lag_ns_{0};     // the largest of their lags, ns
    bool moved_ = false;             // the last cycle sent a target that moved a joint
    // The run of consecutive late wake-ups in progress (0 lags: none).
    struct LagRun {
        int64_t lags;                // wake-ups of the run
        int64_t skipped;             // cycles they skipped
        int64_t largest_ns;          // the largest lag, ns
        int64_t total_ns;            // the lags together, ns
        int64_t first_ns;            // wake-up of the first
    } lag_run_{0, 0, 0, 0, 0};
    std::atomic<uint64_t> overruns_{0};          // cycles that ended after the next deadline
    std::atomic<int64_t> worst_overrun_ns_{0};   // largest such end past the next deadline, ns
    pthread_mutex_t cycle_lock_;     // held for one cycle body; reset waits on it
    std::atomic<int32_t> servo_mode_;  // motion mode last applied to the drives (read by other threads)
    std::atomic<uint64_t> period_;     // cycle period, ns (read by other threads)

    MovingWindow speed_win_[7];      // 14 values each
    MovingWindow acc_win_[7];        // 5 values each
    MovingWindow tau_win_[7];        // 4 values each
    MovingWindow current_win_[7];    // 4 values each
    MovingWindow tau_delay_[7];      // 10 values each (joints 1 .. 6 used)
    bool windows_primed_;            // torque and current windows hold the first sample
    double prev_q_[7];               // joints of the previous filter step
    double prev_dq_[7];              // raw speeds of the previous filter step
    FrameWindow cmd_frames_;         // last commanded frames
    FrameWindow fdb_frames_;         // last sensed frames

    step_t target_rec_;              // the cycle's target record
    task_t task_copy_;               // the task now executing
    int32_t exec_slot_;              // its task-queue slot, -1 none
    uint32_t exec_seq_ = 0;          // its sequence number (step_t::task_seq), 0 none
    rybus_t stream_cmd_;             // streaming command now executing
    int32_t stream_id_;              // its feedback id, -1 none
    rybus_t stream_handed_;          // the command a generator hands back this cycle
    uint8_t power_ref_;              // control-box power at the last reference
    int32_t power_changes_;          // cycles since the power flag changed
    bool first_read_;                // the first good read has set the pose history
    bool app_started_;               // an FT application's first target synced the history
    int32_t tau_log_every_;          // full cycles between torque-stream samples (0 before the first)
    int32_t tau_log_count_;          // full cycles since the last sample
};

// Snapshot readers for other threads.
void motor_set_cmd_speeds(const double target[7], const double cmd[7]);
// 36 bytes: TCP speed, 7 joint speeds (float32 LE) and the user counter (int32 BE).
void motor_pack_speed_report(uint8_t* buf, uint32_t* len);
void motor_get_tcp_speed(double* out);
void motor_get_joint_speeds(double out[7]);
void motor_get_joint_motion(double cmd_v[7], double cmd_a[7], double fdb_v[7], double fdb_a[7]);
void motor_get_tcp_motion(double cmd_twist[6], double fdb_twist[6], double cmd_acc[6], double fdb_acc[6]);
