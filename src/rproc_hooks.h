#pragma once
// The operations of other subsystems that start-up and the component table
// call, gathered in one table of function pointers. Each entry's default (in
// rproc_hooks.cpp) is the real operation where that subsystem exists, and
// otherwise the behaviour of a missing component: nothing is created, flags
// read 0, nothing is busy. A subsystem that lands sets its default there;
// tests replace single entries to watch the assembly order.
#include <cstdint>
#include <string>

#include "rproc_manager.h"  // the component classes

struct RprocHooks {
    // ---- robot state and configuration ----
    void (*config_init)(int kernel_type);          // Rconfig::init; ends the process without "ry_config.ini"
    void (*state_init)(const double joints[7]);    // state_init(joints, 0, 0)
    void (*parse_options)(int argc, char** argv);  // feature flags from the command line
    void (*print_state)();
    void (*config_print)();
    int (*get_fun_flag)(int index);                // RYFUN feature flag by index
    bool (*is_busy)(int stage);                    // 1 task, 2 step, 3 motor
    void (*get_joint_pos)(double joints[7]);       // the state's joint position (rad)
    void (*reset_state_joints)(const double joints[7], uint32_t enable_mask, uint32_t brake_mask);
    void (*clear_traj_load_pending)();
    void (*get_aux_io_config)(int32_t in[16], int32_t out[16]);  // control-box IO function codes
    std::string (*uds_path_prefix)();              // prefix of the Unix-socket paths
    void (*register_state_seams)();                // hands reset/que_get to the robot state, binds the seams

    // ---- robot model ----
    void (*robotics_init)(int mode);               // Robotics::init

    // ---- motion planning ----
    void (*init_stream_generators)();              // servoj_init, velocity_ctrl_init, online_joint_init, online_cart_init
    int (*traj_record_init)(TrajRing* traj_que);   // Traj_record::init
    StepProc* (*create_step_proc)(PlanRing* step_que, StepRing* motor_que, const double joints[7]);
    TaskProc* (*create_task_proc)(TaskRing* task_que, PlanRing* step_que, const double joints[7]);
    int (*reset_step_proc)(StepProc* p, const double joints[7]);
    int (*reset_task_proc)(TaskProc* p, const double joints[7]);
    // stop_motion_pair: both processes' threads end, the two are unlinked, the
    // entries cleared, then both are destroyed (they call each other).
    void (*destroy_motion_pair)(StepProc*& step, TaskProc*& task);

    // ---- servo bus, motor loop, IO boards ----
    void (*rservo_init)();                         // RservoFun::init: the joint bus
    // RservoFun::get_curr_state: joints 1-6 (rad), enable and brake masks; 0 or the read error.
    int (*rservo_get_curr_state)(double joints[7], uint32_t* enable_mask, uint32_t* brake_mask);
    int (*rservo_set_noack_nums)(const int counts[6]);
    void (*cgpio_init)(const int32_t in[16], const int32_t out[16]);
    void (*cgpio_enable)(int on);
    void (*tgpio_init)();                          // TgpioFun::init: tool bus and tool IO
    MotorProc* (*create_motor_proc)(StepRing* motor_que, const double joints[7]);
    int (*reset_motor_proc)(MotorProc* p, const double joints[7]);
    void (*destroy_motor_proc)(MotorProc* p);
    int (*motor_set_imp_config)(MotorProc* p, uint8_t ref_frame, const uint8_t switches[6],
                                const double mass[6], const double stiffness[6], const double damping[6]);
    int (*motor_set_force_ctrl_config)(MotorProc* p, uint8_t ref_frame, const uint8_t switches[6],
                                       const double targets[6], const double further[6]);
    int (*motor_set_force_ctrl_pid)(MotorProc* p, const double kp[6], const double ki[6], const double kd[6],
                                    double vel_limits[6]);
    int (*motor_get_imp_config)(MotorProc* p, uint8_t* ref_frame, uint8_t switches[6], double* mass,
                                double* stiffness, double* damping);
    int (*motor_get_force_ctrl_config)(MotorProc* p, uint8_t* ref_frame, uint8_t switches[6], double* targets,
                                       double* further, double* kp, double* ki, double* kd, double* vel_limits);

    // ---- command interfaces ----
    Rybus_proc* (*create_rybus_proc)(RybusRing* rybus_que, TaskRing* task_que);
    Terminal* (*create_terminal)(Rybus_proc* proc, RybusRing* rybus_que);
    ModbusrtuServer* (*create_modbusrtu_server)();
    EpollServer* (*create_epoll_server)(Rybus_proc* proc, RybusRing* rybus_que, int capacity, const char* name);
    int (*epoll_init_tcp_server)(EpollServer* s, int port, int max_client, int tcp_type);
    int (*epoll_init_uds_server)(EpollServer* s, int port, int max_client, int tcp_type);
    void (*bind_register_hooks)();
    void (*destroy_rybus_proc)(Rybus_proc* p);
    void (*destroy_terminal)(Terminal* p);
    void (*destroy_modbusrtu_server)(ModbusrtuServer* p);
    void (*destroy_epoll_server)(EpollServer* p);

    // ---- log feature ----
    void (*log_init)(int argc, char** argv, const double joints[7]);  // torque-data streams
};

// The process-wide table, filled with the defaults.
RprocHooks& rproc_hooks();
// Puts every entry back to its default (tests).
void rproc_hooks_restore();
// Unbinds the seams bound at start (register_state_seams); the process table's
// stop calls it once every component's threads have ended.
void rproc_hooks_unbind_seams();
