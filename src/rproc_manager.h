#pragma once
// The process-wide component table: the five queues of the motion chain, the
// components that run it and the socket servers. Components find the queues
// and each other through this table (get / que_get), never through
// their constructors. The table owns every object it points to.
#include <cstddef>
#include <cstdint>

#include "motion/traj_point.h"
#include "plan_velocity/plan_t.h"
#include "records/rybus_t.h"
#include "records/step_t.h"
#include "records/task_t.h"
#include "ry_state/rque_type.h"

class MotorProc;
class StepProc;
class TaskProc;
class Rybus_proc;
class Terminal;
class ModbusrtuServer;
class EpollServer;
struct Components;


// Queue sizes of the table (limit, spare slots); each queue's record type
// fixes its record size (StepRing 448, PlanRing 1024, TaskRing 864,
// RybusRing 360, TrajRing 56 bytes).
constexpr int64_t kMotorQueLimit = 32;      // step_t records
constexpr int64_t kStepQueLimit = 16;       // plan_t records
constexpr int64_t kTaskQueLimit = 2048;     // task_t records
constexpr int64_t kTaskQueSpare = 52;       // keeps popped tasks readable by slot
constexpr int64_t kRybusQueLimit = 5;       // rybus_t records
constexpr int64_t kTrajQueLimit = 78750;    // TrajPoint records

class RprocManager {
public:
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

    // Assembles the whole system in its fixed order through `parts` (the
    // composition root's steps, rproc_hooks.h), which must outlive the
    // following stop(); called once by main. joints: start-up joint position
    // (7 doubles, rad).
    static void start(int argc, char** argv, const double joints[7], Components& parts);
    // Teardown: destroys the components in creation order (each destructor ends
    // its threads first; the step and task processes stop, unlink and go as one
    // pair), then the five queues; every entry is left empty.
    static void stop();
    // Address of the process-wide table; always 0.
    static int get(RprocManager** out);
    // Queue of lookup type `type` (RqueType); 0, or -1 with *out = null.
    static int que_get(int type, RingQue** out);
    // Stop-and-resynchronise: reads the joints (from the drives when from_drives
    // and flag motor), empties the task, step and motor queues, waits until the
    // three stages are idle and resets them and the state to those joints.
    // 0, or -1 when reading the drives failed (then nothing else happens).
    // Calls are serialised: two callers never interleave.
    static int reset(bool from_drives);
};

