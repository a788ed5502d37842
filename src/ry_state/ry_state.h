#pragma once
// The process-wide robot state: run state, motion mode, controller error and
// warning with the rules by which they change, the enable and brake tables,
// feature and busy flags, simulation mode, the snapshots the motor loop
// publishes and the small flags through which the components coordinate.
// Every component goes through the free functions below; nothing else touches
// the fields.
//
// Locking: the state mutex guards the snapshot arrays and is held only around
// single copies. The run state, mode and error change by test-and-store steps
// that are atomic against each other (the rule lock, taken around the test
// and the store only, never across a call into another component), so an
// acknowledged stop or a higher-priority error is never overwritten by a
// concurrent lower-priority request. Lock order: config_mutex, then the rule
// lock, then the state mutex.
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "records/rybus_t.h"
#include "ry_config/ry_config.h"  // IWYU pragma: export (set_reduced_changed, get_reduced_changed)

// Run states (`runing`). Requests also accept 16 (ignored) and 20 (stop
// without the output resets).
enum RunState : int {
    RUN_READY = 0,       // ready, no motion
    RUN_MOVING = 1,      // moving (planned motion queued)
    RUN_MOVING2 = 2,     // moving, stored by the motor loop while it executes
    RUN_PAUSED = 3,      // paused
    RUN_STOPPED = 4,     // stopped
    RUN_STOP_CHANGE = 5, // stopped for a mode or simulation change
    RUN_STOP_AFTER = 6,  // stop after the queued motion
    RUN_REQ_IGNORE = 16, // request only: always ignored
    RUN_REQ_STOP_QUIET = 20, // request only: stop without output resets
};

// Motion modes (`runing_mode`); accepted set 0, 1, 2, 4, 5, 6, 7, 11.
enum MotionMode : uint32_t {
    MODE_POSITION = 0,
    MODE_SERVOJ = 1,
    MODE_TEACH = 2,
    MODE_JOINT_VELOCITY = 4,
    MODE_CART_VELOCITY = 5,
    MODE_ONLINE_JOINT = 6,
    MODE_ONLINE_CART = 7,
    MODE_TRAJ_PLAYBACK = 11,
};
constexpr uint32_t kAcceptedModeMask = 0x8F7;  // bit m set for every accepted mode m

// RYFUN feature flag indices.
enum RyFun : int {
    RYFUN_LOG = 0,
    RYFUN_485PT = 1,
    RYFUN_TCPPT = 2,
    RYFUN_MODEL = 3,
    RYFUN_PLOT = 4,
    RYFUN_MOTOR = 5,
    RYFUN_TERMI = 6,
    RYFUN_COLLIS = 7,
    RYFUN_ALIMIT = 8,
    RYFUN_TGPIO = 9,
    RYFUN_CGPIO = 10,
    RYFUN_COUNT = 11,
};

// BUSY flag indices (stage that works on an element).
enum RyBusy : int {
    BUSY_RYBUS = 0,  // command processor, input rybus_que_
    BUSY_TASK = 1,   // task process, input task_que_
    BUSY_STEP = 2,   // step process, input step_que_
    BUSY_MOTOR = 3,  // motor loop, input motor_que_
    BUSY_COUNT = 6,
};

// Controller error codes (`error`); who raises them is specified with the raiser.
enum ControllerError : int {
    ERR_NONE = 0,
    ERR_ESTOP_0 = 1, ERR_ESTOP_1 = 2, ERR_ESTOP_2 = 3,
    ERR_SERVO_BASE = 10,          // + joint bus id 1..7 (11..17)
    ERR_TOOL_DEV8 = 18, ERR_TOOL_DEV9 = 19,
    ERR_IK = 21, ERR_SELF_COLLISION = 22, ERR_JOINT_LIMIT = 23, ERR_JOINT_SPEED = 24,
    ERR_PLANNING = 25, ERR_SLEEP = 26, ERR_REPLY = 27, ERR_INTERNAL = 29,
    ERR_COLLISION = 31, ERR_CIRCLE = 32, ERR_CGPIO_BUS = 33, ERR_TRAJ_OVERFLOW = 34,
    ERR_FENCE = 35, ERR_IO_EVENTS = 36, ERR_PAYLOAD = 37, ERR_HARD_LIMIT = 38,
    ERR_CGPIO_ALARM = 39, ERR_LINE_FALLBACK = 40,
    ERR_MODEL_41 = 41, ERR_MODEL_42 = 42, ERR_MODEL_43 = 43,
    ERR_FT_READ = 50, ERR_FT_APP = 51, ERR_FT_ZERO = 52, ERR_FT_OVERLOAD = 53,
    ERR_FT_COLLISION = 54, ERR_LINEAR_SPEED = 60,
    ERR_TOOL_DEV10 = 110, ERR_TOOL_DEV11 = 111,
};

// Controller warning codes (`warning`).
enum ControllerWarning : int {
    WAR_NONE = 0,
    WAR_QUEUE_FULL = 11,
    WAR_BAD_PARAM = 12,
    WAR_UNKNOWN_CMD = 13,
    WAR_IK_QUERY = 14,
};

// The block. One static instance; state_init gives it its working values
// member by member (it is never zero-filled as a whole).
struct Rstate {
    std::atomic<int> simulation;            // 1 while simulation mode is on (no drive commanded)
    std::atomic<int> runing;                // run state (RunState)
    std::atomic<uint32_t> runing_mode;      // motion mode (MotionMode); written under the rule lock
    std::atomic<int> fun_flags[RYFUN_COUNT];// RYFUN feature flags by index
    std::atomic<int> busy[BUSY_COUNT];      // BUSY flags of the stages
    std::atomic<int> error;                 // controller error code, 0 when none
    std::atomic<int> warning;               // controller warning code, 0 when none
    std::atomic<uint32_t> mtable;           // enable table: bit n-1 while joint n is enabled
    std::atomic<uint32_t> mtbrake;          // brake table: bit n-1 while the brake of joint n is released
    std::atomic<int> update;                // 1 after the joint position changed, until the TCP pose cache is refreshed
    double joint_pos[7];                    // joint position, rad (state mutex)
    double joint_pos_fdb[7];                // joint angles read back from the drives, rad (state mutex)
    double joint_pos_sim[7];                // joint position in simulation, rad (state mutex)
    double tcp_pose[6];                     // cached TCP pose of the joint position, PoseRpy mm/rad (state mutex)
    double tcp_pose_matrix[16];             // cached TCP pose as Frame4x4 (state mutex)
    double joint_tau[7];                    // joint torques, N·m (state mutex)
    double joint_current[7];                // joint currents (state mutex)
    double ft_ext_data[6];                  // compensated force/torque data, N and N·m (state mutex)
    double ft_raw_data[6];                  // raw force/torque reading, N and N·m (state mutex)
    double est_tcp_wrench_base[6];          // TCP wrench from joint torques, base frame (state mutex)
    double est_tcp_wrench_tool[6];          // the same in the tool frame (state mutex)
    int32_t tgpio_state[4];                 // tool IO: DI bits, DO bits, AI1 mV, AI2 mV (state mutex)
    int32_t external_device_state[24];      // end-effector device state, word 0 status (state mutex)
    pthread_mutex_t mutex;                  // the state mutex
    char local_addr[16];                    // address of the local server, "127.0.0.1"
    std::atomic<uint8_t> task_sleeping;     // 1 while the task process executes a sleep task
    int32_t joint_temp[7];                  // joint temperatures, degrees Celsius (state mutex)
    std::atomic<int> cgpio_power_ver_read;  // 1 once the power-board version was stored
    std::atomic<int32_t> cgpio_power_ver[3];// power-board version major, minor, revision
    std::atomic<int32_t> cgpio_safe_ver[3]; // safety-board version
    std::atomic<int32_t> counter;           // user counter driven by in-plan counter records
    int32_t joint_status[7];                // per-joint status words (state mutex)
    std::atomic<int> app_state;             // force-control application: 0 none, 1 impedance, 2 force control
    std::atomic<int> collision_reb;         // 1 while a collision rebound is pending or running
    std::atomic<int> check_result;          // result of a check-only move, -1 while none is stored
    std::atomic<uint8_t> payload_check_done;// 1 when the teach-mode payload check needs no further run
    std::atomic<int> report_moving;         // while 1, run state 2 is reported as 1
    rybus_t curr_cmd;                       // command frame of the motion now executing (state mutex)
    std::atomic<uint8_t> motor_in_cycle;    // 1 from the wake-up to the end of each motor-loop cycle
    int32_t traj_load_pending;              // trajectory-load tasks queued and not yet run (state mutex)
    std::atomic<uint8_t> poe_calibrated;    // 1 while the kinematics computes by an accepted POE calibration
    std::atomic<uint8_t> enable_done;       // 0 while a motion-enable command runs, else 1
    std::atomic<uint8_t> power_on;          // control-box power as seen by the control-box IO
    // TCP pose cache, one entry per representation (state mutex): tcp_pose is the PoseRpy entry,
    // tcp_pose_rotvec the position + rotation-vector entry; both and tcp_pose_matrix belong to
    // the joints of generation tcp_cache_gen read with simulation flag tcp_cache_sim.
    double tcp_pose_rotvec[6];              // cached TCP pose: x, y, z mm, rotation vector rad (state mutex)
    uint64_t joint_gen;                     // bumped by every store of joint_pos or joint_pos_sim (state mutex)
    uint64_t tcp_cache_gen;                 // joint_gen the cache was computed from (state mutex)
    int tcp_cache_sim;                      // simulation flag the cache was computed with (state mutex)
    int tcp_cache_valid;                    // 1 once the cache holds a computed pose (state mutex)
};

// The process-wide block (snapshot and report code of this subsystem reads it directly).
Rstate& ry_state_block();

// ---- Start-up and resynchronisation ----
void state_init(const double joints[7], uint32_t enable_table, uint32_t brake_table);
void reset_state_joints(const double joints[7], uint32_t enable_table, uint32_t brake_table);

// ---- Run state, mode, error, warning ----
int set_runing(int v);                 // 0 accepted or ignored, -1 refused
// What a run-state request came to: set_runing's rules with the reason of a
// refusal. set_runing returns 0 for kDone and -1 for the others.
enum class RunRequestResult : int {
    kDone = 0,                 // accepted, or ignored by the rules
    kRefused = -1,             // a value the rules refuse, or the resynchronisation of a clear from a stop failed
    kEmergencyStopHeld = -2,   // a ready request while the emergency-stop input is held: nothing changed
    kProtectiveStopHeld = -3,  // a ready request while a protective-stop input is held: nothing changed
};
// set_runing for the routes that answer a client: they log a refusal with the
// request's own context (set_runing logs one itself).
[[nodiscard]] RunRequestResult request_runing(int v);
// The reason of a refusal for a log line ("" for kDone).
const char* run_request_refusal(RunRequestResult r);
// Run state 3 by set_runing's rule; true only when this call made the pause
// (the arm was ready or moving), false when it was paused or stopped already.
[[nodiscard]] bool pause_runing();
int get_runing();
int set_runing_mode(uint32_t m);       // 0 accepted (or already in that mode), -1 refused
uint32_t get_runing_mode();            // read under the state mutex
void set_err(int e);
int get_err();
// Clears the error only while it is `code` (test and store in one step against
// every other change): true when it was cleared.
bool clear_err_if(int code);
// Run state 0 from a stop state without the clear rule: only while no error is
// set and every joint is enabled (a stop or error arriving meanwhile stays).
// True when run state 0 was set.
[[nodiscard]] bool resume_ready_if_clear();
bool is_estop_err(int code);           // negative code: the current error; true for 1..3
// While the control box holds an emergency stop (its input pressed), no clear
// removes an emergency-stop error (1..3): it stays until the stop is released
// and a clear comes after. Set by the control box before it raises the error.
void set_estop_held(int held);
int get_estop_held();
// While the control box holds a stop input (emergency or protective), no
// request makes the arm ready (run state 0): a client's start, a clear, the
// teach switch, trajectory playback and the collision rebound alike wait for
// the release. Set by the control box as it reads its inputs.
void set_pstop_held(int held);
int get_pstop_held();
bool is_priority_err(int code);        // negative code: the current error; true for 1..21
void set_war(int w);
int get_war();
void set_simulation(int on);
int get_simulation();

// ---- Tables, flags and counters ----
void set_mtable(int joint, int on);
uint32_t get_mtable();
bool is_all_enabled();
void set_mtbrake(int joint, int on);
uint32_t get_mtbrake();
void set_fun_flag(int index, int value);
int get_fun_flag(int index);
void set_busy(int index, int value);
bool is_busy(int index);
int64_t get_cmdnum();
void set_enable_done(uint8_t v);
uint8_t get_enable_done();
void set_power_on(uint8_t v);
uint8_t get_power_on();
void set_motor_in_cycle(uint8_t v);
uint8_t get_motor_in_cycle();
void add_traj_load_pending(int delta);
void clear_traj_load_pending();
int32_t get_traj_load_pending();
void set_task_sleeping(uint8_t v);
uint8_t get_task_sleeping();
void update_counter(int v);
int32_t get_counter();
void get_local_addr(char* out);        // out holds at least 10 bytes
void set_cgpio_power_ver(int32_t major, int32_t minor, int32_t revision);
int has_cgpio_power_ver();
void set_cgpio_safe_ver(int32_t major, int32_t minor, int32_t revision);
void get_cgpio_power_ver(uint8_t out[3]);
void get_cgpio_safe_ver(uint8_t out[3]);
void set_collision_reb(int v);
int get_collision_reb();
void set_check_result(int v);
int wait_check_result(bool wait, int seconds);
void set_payload_check_done(int v);
uint8_t get_payload_check_done();
void set_report_moving(int v);
int get_report_moving();
void set_poe_calibrated(uint8_t v);
uint8_t get_poe_calibrated();

// Snapshots, the TCP pose cache, the state print and the report blocks.
#include "ry_state/ry_snapshot.h"  // IWYU pragma: export
#include "ry_state/ry_report.h"    // IWYU pragma: export
