#include "ry_state/ry_state.h"

#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"
#include "ry_config/joint_limits.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "runtime/scoped_lock.h"

namespace {

Rstate g_state;

// The rule lock: makes each test-and-store of run state, mode and error one
// step against the others. Held only around the test and the store, never
// across a call into another component.
// Priority-inheriting, as is the state mutex: the motor loop takes both.
pthread_mutex_t g_rule = PTHREAD_MUTEX_INITIALIZER;
const PiInit g_rule_pi(&g_rule);
const PiInit g_state_mutex_pi(&g_state.mutex);

// Counts every store of a stopped state (4, 5, 6). A clear request compares it
// before and after its own work so that it never turns a stop that arrived
// meanwhile back into "ready".
std::atomic<uint64_t> g_stop_gen{0};

// Depth of the stop clean-up (output resets, application reset) in this
// thread. While it runs, failures it raises do not replace the error that
// caused the stop, and a nested stop request does not repeat the clean-up.
thread_local int t_stop_cleanup = 0;

// 1 while the emergency-stop input is held (see set_estop_held), and while a
// protective-stop input is held (see set_pstop_held).
std::atomic<int> g_estop_held{0};
std::atomic<int> g_pstop_held{0};

// Why a ready request must wait: a stop input of the control box is held.
RunRequestResult held_stop_refusal() {
    if (g_estop_held.load() != 0) return RunRequestResult::kEmergencyStopHeld;
    if (g_pstop_held.load() != 0) return RunRequestResult::kProtectiveStopHeld;
    return RunRequestResult::kDone;
}

// A clear that would remove an emergency-stop error while the stop is held;
// the caller holds the rule lock.
bool clear_blocked_locked(int cur, int e) {
    return e == 0 && cur >= 1 && cur <= 3 && g_estop_held.load() != 0;
}

// Stores a run state; the caller holds the rule lock.
void store_runing_locked(int v) {
    g_state.runing.store(v);
    if (v >= RUN_STOPPED && v <= RUN_STOP_AFTER) g_stop_gen.fetch_add(1);
}

// Stores the mode; the caller holds the rule lock (the state mutex guards the write for readers).
void store_mode_locked(uint32_t m) {
    ScopedLock l(ry_state_block().mutex);
    g_state.runing_mode.store(m);
}

// Joint table with joint n (1..6) switched, or all seven joints for n >= 7.
uint32_t next_table(uint32_t cur, int joint, int on) {
    if (joint >= 7) return on ? 0x7Fu : 0u;
    const uint32_t bit = 1u << (joint - 1);
    return on ? (cur | bit) : (cur & ~bit);
}

// The one change of the enable and the brake table: bit 7 is cleared, then
// joint n (1..6) or all joints (n >= 7) switched and logged. The state mutex
// is held from start to end, so that a reader never sees half a change and two
// writers of either table never interleave.
void set_joint_table(std::atomic<uint32_t>& table, const char* name, int joint, int on) {
    ScopedLock l(ry_state_block().mutex);
    const uint32_t cur = table.load() & ~0x80u;
    table.store(cur);
    if (joint <= 0) return;
    const uint32_t next = next_table(cur, joint, on);
    log_printf("current %s = 0x%X, set_%s = 0x%X\n", name, cur, name, next);
    table.store(next);
}

bool mode_accepted(uint32_t m) { return m <= 11 && ((kAcceptedModeMask >> m) & 1u) != 0; }

void stop_cleanup() {
    ++t_stop_cleanup;
    if (Rconfig::get_stop_cio_reset() != 0) {
        // Outputs 0-15 all masked with value 0: clears every output without a configured function.
        seam<ControlBoxIo>().set_digit_auxoutput(0xFF00FF00u);
    }
    if (Rconfig::get_stop_tio_reset() != 0) {
        // Tool digital outputs: mask 0x1F in the high byte, all values 0.
        seam<ToolIo>().set_servo_16b(9, 0x0A15, 0x1F00);
    }
    seam<ForceTorqueState>().set_app_state(0);
    --t_stop_cleanup;
}

// Looks up the input queue of a stage through the component table.
RingQue* stage_queue(int que_type) {
    RingQue* q = nullptr;
    if (seam<ComponentTable>().que_get(que_type, &q) != 0) return nullptr;
    return q;
}

// que_get types of the input queue of busy stages 0..3.
constexpr int kStageQueType[4] = {0, 1, 3, 2};  // rybus_que_, task_que_, step_que_, motor_que_

int64_t stage_queue_size(int stage) {
    RingQue* q = stage_queue(kStageQueType[stage]);
    return q ? q->size() : 0;
}

// The clear rule: errors and warnings cleared, the state made ready when every joint is enabled.
// `gen` is the stop counter seen when the request began its own work.
RunRequestResult clear_rule(uint64_t gen) {
    if (g_state.enable_done.load() != 1) {
        log_printf("Warning: Servo is being enabled, CAN NOT set state to 0 and clear error!\n");
        return RunRequestResult::kDone;
    }
    set_err(0);
    set_war(0);
    if (is_all_enabled()) {
        ScopedLock l(g_rule);
        // A stop, an error or a stop input that arrived while clearing stays in force.
        const RunRequestResult held = held_stop_refusal();
        if (held != RunRequestResult::kDone) return held;
        if (g_stop_gen.load() == gen && g_state.error.load() == 0) store_runing_locked(RUN_READY);
    } else {
        log_printf("Warning: Servo is not enabled, error cleaned, state NOT set to 0\n");
    }
    return RunRequestResult::kDone;
}

// The rules of set_runing. *paused_now is set when this call stored run state 3.
RunRequestResult run_request(int v, bool* paused_now);

}  // namespace

Rstate& ry_state_block() { return g_state; }

void state_init(const double joints[7], uint32_t enable_table, uint32_t brake_table) {
    Rstate& s = g_state;
    // Member by member: the block holds atomics and a mutex, which are never byte-filled.
    s.simulation.store(0);
    {
        ScopedLock l(g_rule);
        s.runing.store(0);
        s.runing_mode.store(MODE_POSITION);
        s.error.store(0);
        g_estop_held.store(0);
        g_pstop_held.store(0);
    }
    for (auto& f : s.fun_flags) f.store(0);
    for (auto& b : s.busy) b.store(0);
    s.warning.store(0);
    s.mtable.store(0);
    s.mtbrake.store(0);
    s.update.store(0);
    init_pi_mutex(&s.mutex);
    {
        ScopedLock l(ry_state_block().mutex);
        memset(s.joint_pos, 0, sizeof(s.joint_pos));
        memset(s.joint_pos_fdb, 0, sizeof(s.joint_pos_fdb));
        memset(s.joint_pos_sim, 0, sizeof(s.joint_pos_sim));
        memset(s.tcp_pose, 0, sizeof(s.tcp_pose));
        memset(s.tcp_pose_matrix, 0, sizeof(s.tcp_pose_matrix));
        memset(s.joint_tau, 0, sizeof(s.joint_tau));
        memset(s.joint_current, 0, sizeof(s.joint_current));
        memset(s.ft_ext_data, 0, sizeof(s.ft_ext_data));
        memset(s.ft_raw_data, 0, sizeof(s.ft_raw_data));
        memset(s.est_tcp_wrench_base, 0, sizeof(s.est_tcp_wrench_base));
        memset(s.est_tcp_wrench_tool, 0, sizeof(s.est_tcp_wrench_tool));
        memset(s.tgpio_state, 0, sizeof(s.tgpio_state));
        memset(s.external_device_state, 0, sizeof(s.external_device_state));
        memset(s.joint_temp, 0, sizeof(s.joint_temp));
        memset(s.joint_status, 0, sizeof(s.joint_status));
        reset_reduced_changed();
        s.curr_cmd = rybus_t{};
        s.traj_load_pending = 0;
        memset(s.tcp_pose_rotvec, 0, sizeof(s.tcp_pose_rotvec));
        s.joint_gen = 0;
        s.tcp_cache_gen = 0;
        s.tcp_cache_sim = 0;
        s.tcp_cache_valid = 0;
    }
    memset(s.local_addr, 0, sizeof(s.local_addr));
    s.cgpio_power_ver_read.store(0);
    for (int i = 0; i < 3; ++i) {
        s.cgpio_power_ver[i].store(0);
        s.cgpio_safe_ver[i].store(0);
    }
    s.counter.store(0);
    s.app_state.store(0);
    s.collision_reb.store(0);
    s.check_result.store(-1);
    s.payload_check_done.store(0);
    s.report_moving.store(0);
    s.motor_in_cycle.store(0);
    s.poe_calibrated.store(0);
    s.enable_done.store(0);
    s.power_on.store(0);
    s.task_sleeping.store(0);
    s.fun_flags[RYFUN_COLLIS].store(1);
    s.fun_flags[RYFUN_ALIMIT].store(1);

    reset_state_joints(joints, enable_table, brake_table);
    set_enable_done(1);
    // The latched joint-range check compares against the state's joint position.
    set_joint_position_reader(&get_joint_pos);
    snprintf(s.local_addr, sizeof(s.local_addr), "%s", "127.0.0.1");
}

void reset_state_joints(const double joints[7], uint32_t enable_table, uint32_t brake_table) {
    {
        ScopedLock l(g_rule);
        if (g_state.runing.load() != RUN_STOP_CHANGE) store_runing_locked(RUN_STOPPED);
    }
    g_state.update.store(1);
    g_state.mtbrake.store(brake_table);
    g_state.mtable.store(enable_table);
    if (g_state.simulation.load() == 0) set_joint_pos(joints);
    set_joint_pos_sim(joints);
    // The pose cache follows the new joints at once, every representation of
    // it together (without a robot model it keeps its value).
    double pose[6];
    get_tcp_pose(pose, 0);
}

int set_runing(int v) {
    bool paused_now = false;
    const RunRequestResult r = run_request(v, &paused_now);
    if (r == RunRequestResult::kEmergencyStopHeld || r == RunRequestResult::kProtectiveStopHeld)
        log_printf("current runing = %d, set_runing = %d refused: %s\n", g_state.runing.load(), v,
                   run_request_refusal(r));
    return r == RunRequestResult::kDone ? 0 : -1;
}

RunRequestResult request_runing(int v) {
    bool paused_now = false;
    return run_request(v, &paused_now);
}

bool pause_runing() {
    bool paused_now = false;
    (void)run_request(RUN_PAUSED, &paused_now);  // a pause is never refused, at most ignored
    return paused_now;
}

const char* run_request_refusal(RunRequestResult r) {
    switch (r) {
    case RunRequestResult::kDone: return "";
    case RunRequestResult::kRefused: return "the run state rules refuse it";
    case RunRequestResult::kEmergencyStopHeld:
        return "an emergency-stop input is held; nothing starts the arm until it is released";
    case RunRequestResult::kProtectiveStopHeld:
        return "a protective-stop input is held; nothing starts the arm until it is released";
    }
    return "";
}

namespace {

RunRequestResult run_request(int v, bool* paused_now) {
    if (v == RUN_STOPPED && t_stop_cleanup == 0) stop_cleanup();

    int cur = 0;
    bool log_change = false;
    bool mode_back = false;  // a stop in trajectory playback first returns to mode 0
    uint64_t gen = 0;
    enum class Next { Done, Clear, ClearFromStop } next = Next::Done;
    RunRequestResult result = RunRequestResult::kDone;
    {
        ScopedLock l(g_rule);
        cur = g_state.runing.load();
        const uint32_t mode = g_state.runing_mode.load();
        if (v == cur || v == RUN_REQ_IGNORE) return RunRequestResult::kDone;
        // A clear request does not interrupt planned motion.
        if (v == RUN_READY && mode == MODE_POSITION && (cur == RUN_MOVING || cur == RUN_MOVING2))
            return RunRequestResult::kDone;
        // While a stop input is held the arm stays paused or stopped: whoever
        // asks, nothing makes it ready until the input is released.
        if (v == RUN_READY) {
            const RunRequestResult held = held_stop_refusal();
            if (held != RunRequestResult::kDone) return held;
        }
        if (v == RUN_STOP_AFTER && (mode != MODE_POSITION || cur != RUN_MOVING)) v = RUN_STOP_CHANGE;
        log_change = (v != RUN_MOVING && v != RUN_MOVING2);
        if (cur == RUN_STOPPED || cur == RUN_STOP_CHANGE || cur == RUN_STOP_AFTER) {
            if (v == RUN_READY) {
                next = Next::ClearFromStop;
            } else if (v == RUN_STOPPED || v == RUN_STOP_CHANGE) {
                store_runing_locked(v);
            }
        } else if (cur == RUN_PAUSED && v != RUN_READY && v != RUN_STOPPED && v != RUN_STOP_CHANGE) {
            // ignored
        } else if (v == RUN_REQ_STOP_QUIET) {
            store_runing_locked(RUN_STOPPED);
        } else if (v > RUN_STOP_AFTER || v < 0) {
            result = RunRequestResult::kRefused;
        } else if (v == RUN_READY) {
            next = Next::Clear;
            gen = g_stop_gen.load();
        } else {
            if (v == RUN_STOPPED && mode == MODE_TRAJ_PLAYBACK) {
                mode_back = true;
                store_runing_locked(RUN_STOP_CHANGE);
                store_mode_locked(MODE_POSITION);
            }
            store_runing_locked(v);
            *paused_now = v == RUN_PAUSED;
        }
    }
    if (log_change) log_printf("current runing = %d, set_runing = %d\n", cur, v);
    if ((next == Next::ClearFromStop || next == Next::Clear) && !Rconfig::payload_valid()) {
        // The dynamics model and the collision checks would run on a payload nobody gave.
        log_printf("set_runing: state 0 refused: the payload from ry_config.ini is out of range; set one with "
                   "command 36\n");
        return RunRequestResult::kRefused;
    }
    if (mode_back) {
        log_printf("current runing_mode = %d, set_runing_mode = %d\n", MODE_TRAJ_PLAYBACK, MODE_POSITION);
        log_printf("current runing = %d, set_runing = %d\n", cur, RUN_STOP_CHANGE);
    }
    if (next == Next::ClearFromStop) {
        while (is_busy(BUSY_TASK) || is_busy(BUSY_STEP) || is_busy(BUSY_MOTOR)) {
            log_printf("wait busy: task: (%d, %ld), step: (%d, %ld), motor: (%d, %ld)\n",
                       g_state.busy[BUSY_TASK].load(), static_cast<long>(stage_queue_size(BUSY_TASK)),
                       g_state.busy[BUSY_STEP].load(), static_cast<long>(stage_queue_size(BUSY_STEP)),
                       g_state.busy[BUSY_MOTOR].load(), static_cast<long>(stage_queue_size(BUSY_MOTOR)));
            sleep_ns(4 * 1000 * 1000);
        }
        // A resynchronisation that failed, or reached no component table, leaves the stop in force.
        if (seam<ComponentTable>().reset(false) != ResetResult::kOk) {
            log_printf("Error: set_runing failure\n");
            return RunRequestResult::kRefused;
        }
        return clear_rule(g_stop_gen.load());
    }
    if (next == Next::Clear) return clear_rule(gen);
    return result;
}

}  // namespace

int get_runing() { return g_state.runing.load(); }

int set_runing_mode(uint32_t m) {
    uint32_t cur_mode = 0;
    int cur_state = 0;
    enum class Why { Taken, Same, Simulation, ServoErr, Moving, Unknown } why = Why::Taken;
    {
        ScopedLock l(g_rule);
        cur_mode = g_state.runing_mode.load();
        cur_state = g_state.runing.load();
        const int err = g_state.error.load();
        if (m == cur_mode) {
            why = Why::Same;
        } else if (g_state.simulation.load() != 0 && (m == MODE_TEACH || m == 3)) {
            why = Why::Simulation;
        } else if (err >= 10 && err <= 17 && m == MODE_TEACH) {
            why = Why::ServoErr;
        } else if (cur_state == RUN_MOVING && cur_mode == MODE_POSITION) {
            why = Why::Moving;
        } else if (!mode_accepted(m)) {
            why = Why::Unknown;
        } else {
            // Run state 5 and the new mode in one step.
            store_runing_locked(RUN_STOP_CHANGE);
            store_mode_locked(m);
        }
    }
    switch (why) {
    case Why::Same:
        return 0;
    case Why::Simulation:
        log_printf("Operating in Simulation, forbidden to set to mode = %d\n", static_cast<int>(m));
        return -1;
    case Why::ServoErr:
        log_printf("There is servo error! current runing_mode = %d, forbidden to set to mode = %d\n",
                   static_cast<int>(cur_mode), static_cast<int>(m));
        return -1;
    case Why::Moving:
        log_printf("Robot in Position motion, forbidden to set to mode = %d\n", static_cast<int>(m));
        return -1;
    case Why::Unknown:
        log_printf("current runing_mode = %d, set_runing_mode = %d\n", static_cast<int>(cur_mode),
                   static_cast<int>(m));
        return -1;
    case Why::Taken:
        break;
    }
    log_printf("current runing_mode = %d, set_runing_mode = %d\n", static_cast<int>(cur_mode),
               static_cast<int>(m));
    if (cur_state != RUN_STOP_CHANGE)
        log_printf("current runing = %d, set_runing = %d\n", cur_state, RUN_STOP_CHANGE);
    if (m == MODE_JOINT_VELOCITY || m == MODE_CART_VELOCITY) {
        seam<VelocityControl>().set_space(m == MODE_JOINT_VELOCITY ? 0 : 1);
    }
    return 0;
}

uint32_t get_runing_mode() {
    ScopedLock l(ry_state_block().mutex);
    return g_state.runing_mode.load();
}

void set_err(int e) {
    int cur = 0;
    bool kept_for_cleanup = false;
    bool kept_while_held = false;
    {
        ScopedLock l(g_rule);
        cur = g_state.error.load();
        if (e == cur) return;
        if (cur >= 1 && cur <= 3 && e != 0) return;   // only a clear replaces an emergency stop
        if (cur >= 1 && cur <= 21 && e > 21) return;  // a drive or e-stop error outranks higher codes
        if (clear_blocked_locked(cur, e)) {
            kept_while_held = true;
        } else if (t_stop_cleanup > 0 && cur != 0 && e != 0) {
            kept_for_cleanup = true;  // the stop's own clean-up never hides the error that caused it
        } else {
            g_state.error.store(e);
        }
    }
    if (kept_for_cleanup) {
        log_printf("current err = %d, set_err = %d, kept during stop clean-up\n", cur, e);
        return;
    }
    if (kept_while_held) {
        log_printf("current err = %d, set_err = %d, kept while the emergency stop is held\n", cur, e);
        return;
    }
    log_printf("current err = %d, set_err = %d\n", cur, e);
    if (e >= 10 && e <= 17) {
        uint8_t codes[16] = {};
        uint32_t len = 0;
        seam<ServoBus>().pack_codes(codes, &len);
        len = 14;
        seam<ToolIo>().pack_codes(codes, &len);
        log_byte_array("servo code: ", codes, 16, false);
    }
    if (e != 0) {
        set_runing(RUN_STOPPED);
        if (g_state.simulation.load() == 0) set_runing_mode(MODE_POSITION);
    }
}

int get_err() { return g_state.error.load(); }

bool clear_err_if(int code) {
    {
        ScopedLock l(g_rule);
        if (code == 0 || g_state.error.load() != code || clear_blocked_locked(code, 0)) return false;
        g_state.error.store(0);
    }
    log_printf("current err = %d, set_err = %d\n", code, 0);
    return true;
}

bool resume_ready_if_clear() {
    if (!is_all_enabled()) return false;
    int cur = 0;
    {
        ScopedLock l(g_rule);
        cur = g_state.runing.load();
        if (g_state.error.load() != 0 || (cur != RUN_STOPPED && cur != RUN_STOP_CHANGE)) return false;
        if (held_stop_refusal() != RunRequestResult::kDone) return false;
        store_runing_locked(RUN_READY);
    }
    log_printf("current runing = %d, set_runing = %d\n", cur, RUN_READY);
    return true;
}

void set_estop_held(int held) { g_estop_held.store(held != 0 ? 1 : 0); }

int get_estop_held() { return g_estop_held.load(); }

void set_pstop_held(int held) { g_pstop_held.store(held != 0 ? 1 : 0); }

int get_pstop_held() { return g_pstop_held.load(); }

bool is_estop_err(int code) {
    if (code < 0) code = g_state.error.load();
    return code >= 1 && code <= 3;
}

bool is_priority_err(int code) {
    if (code < 0) code = g_state.error.load();
    return code >= 1 && code <= 21;
}

void set_war(int w) {
    const int cur = g_state.warning.exchange(w);
    if (cur == w) return;
    log_printf("current warn = %d, set_war = %d\n", cur, w);
}

int get_war() { return g_state.warning.load(); }

void set_simulation(int on) {
    if (on == g_state.simulation.load()) return;
    set_runing_mode(MODE_POSITION);
    set_runing(RUN_STOP_CHANGE);
    seam<ComponentTable>().reset(true);
    g_state.simulation.store(on);
}

int get_simulation() { return g_state.simulation.load(); }

int ForceTorqueState::set_app_state(int /*app*/) {
    g_state.app_state.store(0);  // no force-control application exists: nothing else to end
    return 0;
}

void set_mtable(int joint, int on) { set_joint_table(g_state.mtable, "mtable", joint, on); }

uint32_t get_mtable() { return g_state.mtable.load(); }

bool is_all_enabled() {
    ScopedLock l(ry_state_block().mutex);
    return (g_state.mtable.load() & 0x3Fu) == 0x3Fu;
}

void set_mtbrake(int joint, int on) { set_joint_table(g_state.mtbrake, "mtbrake", joint, on); }

uint32_t get_mtbrake() { return g_state.mtbrake.load(); }

void set_fun_flag(int index, int value) {
    if (index < 0 || index >= RYFUN_COUNT) return;
    g_state.fun_flags[index].store(value);
}

int get_fun_flag(int index) {
    if (index < 0 || index >= RYFUN_COUNT) return 0;
    return g_state.fun_flags[index].load();
}

void set_busy(int index, int value) {
    if (index < 0 || index >= BUSY_COUNT) return;
    g_state.busy[index].store(value);
}

bool is_busy(int index) {
    if (index < 0 || index >= BUSY_COUNT) return false;
    if (g_state.busy[index].load() == 1) return true;
    if (index > BUSY_MOTOR) return false;
    return stage_queue_size(index) > 0;  // a missing queue counts as empty
}

int64_t get_cmdnum() {
    ComponentTable& table = seam<ComponentTable>();
    RingQue* rq = nullptr;
    RingQue* tq = nullptr;
    const int r = table.que_get(0, &rq);
    if (r == ComponentTable::kNoTable) return 0;  // no component table at all: nothing can be queued
    if (r != 0 || table.que_get(1, &tq) != 0 || !rq || !tq) {
        set_err(ERR_INTERNAL);
        log_printf("src/ry_state  Error: RprocManager::que_get NULL\n");
        return 0;
    }
    return rq->size() + tq->size();
}

void set_enable_done(uint8_t v) {
    ScopedLock l(ry_state_block().mutex);
    g_state.enable_done.store(v);
}
uint8_t get_enable_done() { return g_state.enable_done.load(); }

void set_power_on(uint8_t v) {
    ScopedLock l(ry_state_block().mutex);
    g_state.power_on.store(v);
}
uint8_t get_power_on() { return g_state.power_on.load(); }

void set_motor_in_cycle(uint8_t v) {
    ScopedLock l(ry_state_block().mutex);
    g_state.motor_in_cycle.store(v);
}
uint8_t get_motor_in_cycle() { return g_state.motor_in_cycle.load(); }

void add_traj_load_pending(int delta) {
    ScopedLock l(ry_state_block().mutex);
    const int64_t n = static_cast<int64_t>(g_state.traj_load_pending) + delta;
    g_state.traj_load_pending = n < 0 ? 0 : (n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n));
}

void clear_traj_load_pending() {
    ScopedLock l(ry_state_block().mutex);
    g_state.traj_load_pending = 0;
}

int32_t get_traj_load_pending() {
    ScopedLock l(ry_state_block().mutex);
    return g_state.traj_load_pending;
}

void set_task_sleeping(uint8_t v) { g_state.task_sleeping.store(v); }
uint8_t get_task_sleeping() { return g_state.task_sleeping.load(); }

void update_counter(int v) {
    if (v != 0)
        g_state.counter.fetch_add(1);
    else
        g_state.counter.store(0);
}
int32_t get_counter() { return g_state.counter.load(); }

void get_local_addr(char* out) { memcpy(out, g_state.local_addr, strlen(g_state.local_addr) + 1); }

void set_cgpio_power_ver(int32_t major, int32_t minor, int32_t revision) {
    g_state.cgpio_power_ver[0].store(major);
    g_state.cgpio_power_ver[1].store(minor);
    g_state.cgpio_power_ver[2].store(revision);
    g_state.cgpio_power_ver_read.store(1);
}
int has_cgpio_power_ver() { return g_state.cgpio_power_ver_read.load(); }

void set_cgpio_safe_ver(int32_t major, int32_t minor, int32_t revision) {
    g_state.cgpio_safe_ver[0].store(major);
    g_state.cgpio_safe_ver[1].store(minor);
    g_state.cgpio_safe_ver[2].store(revision);
}

void get_cgpio_power_ver(uint8_t out[3]) {
    for (int i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>(g_state.cgpio_power_ver[i].load());
}

void get_cgpio_safe_ver(uint8_t out[3]) {
    for (int i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>(g_state.cgpio_safe_ver[i].load());
}

void set_collision_reb(int v) { g_state.collision_reb.store(v); }
int get_collision_reb() { return g_state.collision_reb.load(); }

void set_check_result(int v) { g_state.check_result.store(v); }

int wait_check_result(bool wait, int seconds) {
    if (!wait) return g_state.check_result.load();
    const int64_t deadline = now_us() + static_cast<int64_t>(seconds) * 1000000;
    int result = 255;  // time ran out
    while (now_us() < deadline) {
        const int r = g_state.check_result.load();
        if (!is_busy(BUSY_TASK) && !is_busy(BUSY_STEP) && r != -1) {
            result = r;
            break;
        }
        sleep_us(10);
    }
    g_state.check_result.store(-1);
    return result;
}

void set_payload_check_done(int v) {
    ScopedLock l(ry_state_block().mutex);
    g_state.payload_check_done.store(v != 0 ? 1 : 0);
}
uint8_t get_payload_check_done() { return g_state.payload_check_done.load(); }

void set_report_moving(int v) { g_state.report_moving.store(v); }
int get_report_moving() { return g_state.report_moving.load(); }

void set_poe_calibrated(uint8_t v) { g_state.poe_calibrated.store(v); }
uint8_t get_poe_calibrated() { return g_state.poe_calibrated.load(); }
