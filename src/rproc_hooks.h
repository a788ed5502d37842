#pragma once
// The composition root's components: how start-up and the component table
// create, initialise, reset and destroy the parts of the system, one virtual
// per step. The interface's own definitions (rproc_hooks.cpp) are the real
// steps where the subsystem exists, and otherwise the behaviour of a missing
// component: nothing is created or started. A subsystem that lands fills its
// step there. The component table is handed its components when it starts
// (RprocManager::start): main hands in composition_root_components(), tests a
// subclass that watches the assembly order; the table in turn hands the steps
// its entries (bind_state_seams). The robot state lies below: it is called
// directly, never through here.
//
// rproc_hooks.cpp is also where the seams of the lower libraries are bound,
// each before the threads that call through it start.
#include <cstdint>
#include <string>

#include "motion/traj_point.h"
#include "motor/rservo3_protocol.h"
#include "plan_velocity/plan_t.h"
#include "records/rybus_t.h"
#include "records/step_t.h"
#include "records/task_t.h"
#include "ry_state/ry_seams.h"
#include "seam/seam.h"

class MotorProc;
class StepProc;
enum class ListenResult : int;  // interface/epoll_server.h
enum class TrajResult : int;    // online/traj_record.h
class TaskProc;
class Rybus_proc;
class Terminal;
class ModbusrtuServer;
class EpollServer;
struct ComponentTable;

// The entries of the component table that assembles through these steps:
// the five queues and the components. The table (RprocManager, rproc_manager.h)
// hands them to the steps when it starts; the steps read them, the table alone
// writes them.
struct ComponentEntries {
    // Entries, in table order; null until start() fills them, null again after stop().
    StepRing* motor_que_ = nullptr;              // joint commands (step_t), 32 x 448
    PlanRing* step_que_ = nullptr;               // plans (plan_t), 16 x 1024
    TaskRing* task_que_ = nullptr;               // tasks (task_t), 2048 + 52 spare x 864
    RybusRing* rybus_que_ = nullptr;             // command frames (rybus_t), 5 x 360
    TrajRing* traj_que_ = nullptr;               // trajectory points (TrajPoint), 78750 x 56
    MotorProc* motor_proc_ = nullptr;            // the motor loop
    StepProc* step_proc_ = nullptr;              // the interpolator
    TaskProc* task_proc_ = nullptr;              // the planner
    Rybus_proc* rybus_proc_ = nullptr;           // dispatcher of binary commands
    Terminal* terminal_ = nullptr;               // standard-input terminal, flag termi
    ModbusrtuServer* modbusrtu_server_ = nullptr;  // serial Modbus slave, flag 485pt
    void* spare_proc_ = nullptr;                 // always empty
    EpollServer* epoll_tcp_major = nullptr;      // ports 502, 29999, 30000-30004 (+ Unix), flag tcppt
    EpollServer* epoll_tcp_minor = nullptr;      // port 503 (+ Unix), flag tcppt
    EpollServer* epoll_tcp_str = nullptr;        // port 504 text lines (+ Unix), flag tcppt
};

struct Components {
    virtual ~Components() = default;

    // ---- robot state and configuration ----
    virtual void config_init(int kernel_type);          // Rconfig::init; ends the process without "ry_config.ini"
    virtual void state_init(const double joints[7]);    // state_init(joints, 0, 0)
    virtual void parse_options(int argc, char** argv);  // feature flags from the command line
    virtual void print_state();
    virtual void config_print();
    virtual void get_aux_io_config(int32_t in[16], int32_t out[16]);  // control-box IO function codes
    virtual std::string uds_path_prefix();              // prefix of the Unix-socket paths
    // The component table (its operations behind the state's ComponentTable seam,
    // its entries for the steps that read them) and the streams behind the
    // state's seams; the table hands itself in first thing when it starts.
    virtual void bind_state_seams(ComponentTable& table, const ComponentEntries& entries);

    // ---- robot model ----
    virtual void robotics_init(int mode);               // binds the model's seams, then Robotics::init

    // ---- motion planning ----
    virtual void init_stream_generators();              // servoj, velocity control, online joint and Cartesian
    [[nodiscard]] virtual TrajResult traj_record_init(TrajRing* traj_que);  // Traj_record::init
    virtual StepProc* create_step_proc(PlanRing* step_que, StepRing* motor_que, const double joints[7]);
    virtual TaskProc* create_task_proc(TaskRing* task_que, PlanRing* step_que, const double joints[7]);
    [[nodiscard]] virtual ResetResult reset_step_proc(StepProc* p, const double joints[7]);
    [[nodiscard]] virtual ResetResult reset_task_proc(TaskProc* p, const double joints[7]);
    // stop_motion_pair: both processes' threads end, the two are unlinked, the
    // entries cleared, then both are destroyed (they call each other).
    virtual void destroy_motion_pair(StepProc*& step, TaskProc*& task);

    // ---- servo bus, motor loop, IO boards ----
    virtual void rservo_init();                         // RservoFun::init: the joint bus
    // RservoFun::get_curr_state: joints 1-6 (rad), enable and brake masks; kOk or the read's result.
    [[nodiscard]] virtual ServoBusResult rservo_get_curr_state(double joints[7], uint32_t* enable_mask,
                                                               uint32_t* brake_mask);
    [[nodiscard]] virtual ServoBusResult rservo_set_noack_nums(const int counts[6]);
    virtual void cgpio_init(const int32_t in[16], const int32_t out[16]);
    virtual void cgpio_enable(int on);
    virtual void cgpio_destroy();                       // ends the control-box IO process (teardown)
    virtual void tgpio_init();                          // TgpioFun::init: tool bus and tool IO
    virtual void destroy_tgpio();                       // TgpioFun::stop: its threads joined, the bus closed
    virtual MotorProc* create_motor_proc(StepRing* motor_que, const double joints[7]);
    [[nodiscard]] virtual ResetResult reset_motor_proc(MotorProc* p, const double joints[7]);
    virtual void destroy_motor_proc(MotorProc* p);

    // ---- command interfaces ----
    virtual Rybus_proc* create_rybus_proc(RybusRing* rybus_que, TaskRing* task_que);
    virtual Terminal* create_terminal(RybusRing* rybus_que);
    virtual ModbusrtuServer* create_modbusrtu_server();
    virtual EpollServer* create_epoll_server(Rybus_proc* proc, RybusRing* rybus_que, int capacity, const char* name);
    [[nodiscard]] virtual ListenResult epoll_init_tcp_server(EpollServer* s, int port, int max_client, int tcp_type);
    [[nodiscard]] virtual ListenResult epoll_init_uds_server(EpollServer* s, int port, int max_client, int tcp_type);
    virtual void bind_register_hooks();
    // Start-up is complete: the socket servers and the Modbus RTU server of the
    // table, made closed to clients, take them from now on.
    virtual void open_servers(const ComponentEntries& entries);
    virtual void destroy_rybus_proc(Rybus_proc* p);
    virtual void destroy_terminal(Terminal* p);
    virtual void destroy_modbusrtu_server(ModbusrtuServer* p);
    virtual void destroy_epoll_server(EpollServer* p);

    // ---- log feature ----
    virtual void log_init(int argc, char** argv, const double joints[7]);  // torque-data streams
};

// The composition root's own steps: the interface's own definitions.
Components& composition_root_components();

// Teardown of the component table, after every component's threads have ended:
// the seams bound while assembling it go back to "component not present". The
// robot model stays bound: it lives as long as the process.
void unbind_component_seams();

// The composition root's table of the seams it binds, each with the feature
// flag that makes it required (kSeamAlways: every start; kSeamProcessLong:
// bound before the table starts and kept for the life of the process).
constexpr int kSeamAlways = -1;
constexpr int kSeamProcessLong = -2;
struct ComposedSeam {
    const char* name;
    bool (*bound)();
    int flag;
};
const ComposedSeam* composed_seams(int* count);
// After start: logs each required seam that is not bound, or "composition: N
// seams bound"; after stop: each seam still bound (but the process-long ones),
// or "composition: every seam unbound". Returns the number of seams named as wrong.
int check_composed_seams(bool after_stop);

