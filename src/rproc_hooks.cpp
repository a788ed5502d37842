#include "rproc_hooks.h"

#include "gcode/gcode_parser.h"
#include "interface/epoll_server.h"
#include "interface/intf_reply.h"
#include "interface/report_tcp.h"
#include "model/robotics.h"
#include "motor/motor_proc.h"
#include "motor/motor_seams.h"
#include "motor/rservo_fun.h"
#include "rproc_manager.h"
#include "rprocess.h"
#include "ry_config/parse_options.h"
#include "ry_config/ry_config.h"
#include "ry_state/iden_progress.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"
#include "rybus/rybus_proc.h"
#include "step/motion_pair.h"
#include "step/step_proc.h"
#include "streams/tau_stream.h"
#include "task/task_proc.h"

namespace {
// ---- The implementations behind the seams of the lower libraries ----

// The component table behind the robot state's ComponentTable seam.
struct TableSeam final : ComponentTable {
    int reset(bool from_drives) override { return RprocManager::reset(from_drives); }
    int que_get(int type, RingQue** out) override { return RprocManager::que_get(type, out); }
};

// The report blocks read the identification progress from the command runner's channel.
struct ChannelIdenProgress final : IdenProgressSource {
    int iden_progress() override { return Rprocess::get_iden_progress(); }
};

// The robot state receives the motor loop's snapshots.
struct StatePublish final : MotorPublish {
    void joint_pos(const double q[7]) override { set_joint_pos(q); }
    void joint_pos_sim(const double q[7]) override { set_joint_pos_sim(q); }
    void joint_pos_fdb(const double q[7]) override { set_joint_pos_fdb(q); }
    void joint_tau(const double v[7]) override { set_joint_tau(v); }
    void joint_current(const double v[7]) override { set_joint_current(v); }
    void joint_temp(const int32_t v[7]) override { set_joint_temp(v); }
    void joint_status(const int32_t v[7]) override { set_joint_status(v); }
    void est_tcp_wrench(const double world[6], const double tool[6]) override { set_est_tcp_wrench(world, tool); }
    void curr_cmd(const rybus_t* cmd) override { set_curr_cmd(cmd); }
};

// The report blocks read the motor loop's motion arrays and speed block.
struct LoopReadings final : MotorReadings {
    void joint_motion(double cmd_v[7], double cmd_a[7], double fdb_v[7], double fdb_a[7]) override
    {
        motor_get_joint_motion(cmd_v, cmd_a, fdb_v, fdb_a);
    }
    void tcp_motion(double cmd_v[6], double fdb_v[6], double cmd_a[6], double fdb_a[6]) override
    {
        motor_get_tcp_motion(cmd_v, fdb_v, cmd_a, fdb_a);
    }
    void pack_speed_report(uint8_t* buf, uint32_t* len) override { motor_pack_speed_report(buf, len); }
};

// The motor loop and the command handlers reach the task process's feedback
// through the table: before the task process exists there is nobody to tell.
TaskProc* table_task_proc()
{
    RprocManager* t = nullptr;
    RprocManager::get(&t);
    return t->task_proc_;
}

struct TaskProcFeedback final : TaskFeedback {
    int send_feedback(const rybus_t* cmd, int type, int task_id, int code, int n, const uint8_t* bytes) override
    {
        TaskProc* tp = table_task_proc();
        if (tp == nullptr || cmd == nullptr)
            return kFeedbackNoConnection;
        return tp->send_feedback(*cmd, static_cast<uint8_t>(type), task_id, static_cast<uint8_t>(code), n, bytes);
    }
    int task_origin(uint32_t task_seq, int32_t* task_id, rybus_t* cmd) override
    {
        TaskProc* tp = table_task_proc();
        TaskOrigin o;
        if (tp == nullptr || tp->get_task_origin(task_seq, &o) != 0)
            return -1;
        // Rebound motions have no queued task: their id is the rebound id in the slot.
        *task_id = o.slot > 59999u ? static_cast<int32_t>(o.slot) : o.task_id;
        *cmd = o.cmd;
        return 0;
    }
};

// The task process's feedback leaves through the command servers' reply routing.
struct ServerReplyRoute final : FeedbackRoute {
    bool live(const rybus_t* frame) override { return rybus_route_live(frame); }
    int send(const rybus_t* frame) override { return intf_reply(frame); }
};

// The socket servers' report entries run the report streams; text lines run
// through the G-code parser and executors.
struct ServerPluginsInUse final : ServerPlugins {
    ThreadBody report_thread() override { return &tcp_report_proc; }
    int text_line(char* line, rybus_t* frame, Rybus_proc* proc) override { return gcode_text_line(line, frame, proc); }
};

TableSeam g_table_seam;
ChannelIdenProgress g_iden_progress;
StatePublish g_state_publish;
LoopReadings g_loop_readings;
TaskProcFeedback g_task_feedback;
ServerReplyRoute g_reply_route;
ServerPluginsInUse g_server_plugins;

}  // namespace

// ---- The steps of the assembly ----
// Those of subsystems that do not exist yet behave as the missing component:
// nothing is created, started or reset.

void Components::config_init(int kernel_type) { Rconfig::init(kernel_type); }
void Components::state_init(const double joints[7]) { ::state_init(joints, 0, 0); }
void Components::parse_options(int argc, char** argv) { ::parse_options(argc, argv); }
void Components::print_state() { ::print_state(); }
void Components::config_print() { Rconfig::print(); }
void Components::get_aux_io_config(int32_t in[16], int32_t out[16]) { Rconfig::get_aux_io_config(in, out); }
std::string Components::uds_path_prefix() { return ::uds_path_prefix; }
// The first step of the process table's start, before any server or real-time thread.
void Components::bind_state_seams()
{
    Seam<ComponentTable>::bind(&g_table_seam);
    Seam<IdenProgressSource>::bind(&g_iden_progress);
    Seam<TauSink>::bind(tau_stream_sink());  // the motor loop's torque snapshots
}

void Components::robotics_init(int mode)
{
    // Bound before the first build, whose configuration reads already reach the model.
    Seam<RobotModel>::bind(&robotics_model());
    Seam<FlangeJacobian>::bind(&robotics_flange_jacobian());
    Robotics::init(mode != 0);
}

void Components::init_stream_generators() {}
int Components::traj_record_init(TrajRing*) { return 0; }

StepProc* Components::create_step_proc(PlanRing* step_que, StepRing* motor_que, const double joints[7])
{
    return new StepProc(step_que, motor_que, joints);
}

// The step process exists already (created just before): the two find each other here.
TaskProc* Components::create_task_proc(TaskRing* task_que, PlanRing* step_que, const double joints[7])
{
    Seam<FeedbackRoute>::bind(&g_reply_route);  // before its feedback thread starts
    auto* tp = new TaskProc(task_que, step_que, joints);
    RprocManager* t = nullptr;
    RprocManager::get(&t);
    if (t->step_proc_ != nullptr)
        link_motion_pair(t->step_proc_, tp);
    return tp;
}

int Components::reset_step_proc(StepProc* p, const double joints[7]) { return p->reset(joints); }

int Components::reset_task_proc(TaskProc* p, const double joints[7])
{
    p->reset(joints);
    return 0;
}

void Components::destroy_motion_pair(StepProc*& step, TaskProc*& task) { stop_motion_pair(step, task); }

void Components::rservo_init()
{
    Seam<ServoBus>::bind(&rservo_servo_bus());
    RservoFun::init();
}

// Without a joint bus these read nothing and leave the masks as given.
int Components::rservo_get_curr_state(double joints[7], uint32_t* enable_mask, uint32_t* brake_mask)
{
    return RservoFun::get_curr_state(joints, enable_mask, brake_mask);
}

int Components::rservo_set_noack_nums(const int counts[6]) { return RservoFun::set_noack_nums(counts); }
void Components::cgpio_init(const int32_t*, const int32_t*) {}
void Components::cgpio_enable(int) {}
void Components::tgpio_init() {}

MotorProc* Components::create_motor_proc(StepRing* motor_que, const double joints[7])
{
    // Before the loop's thread starts. Feedback finds the task process
    // through the table once it exists.
    Seam<MotorPublish>::bind(&g_state_publish);
    Seam<MotorReadings>::bind(&g_loop_readings);
    Seam<TaskFeedback>::bind(&g_task_feedback);
    return new MotorProc(motor_que, joints);
}

int Components::reset_motor_proc(MotorProc* p, const double joints[7]) { return p->reset(joints); }
void Components::destroy_motor_proc(MotorProc* p) { delete p; }

int Components::motor_set_imp_config(MotorProc*, uint8_t, const uint8_t*, const double*, const double*,
                                     const double*)
{
    return -1;
}

int Components::motor_set_force_ctrl_config(MotorProc*, uint8_t, const uint8_t*, const double*, const double*)
{
    return -1;
}

int Components::motor_set_force_ctrl_pid(MotorProc*, const double*, const double*, const double*, double*)
{
    return -1;
}

int Components::motor_get_imp_config(MotorProc*, uint8_t*, uint8_t*, double*, double*, double*) { return -1; }

int Components::motor_get_force_ctrl_config(MotorProc*, uint8_t*, uint8_t*, double*, double*, double*, double*,
                                            double*, double*)
{
    return -1;
}

Rybus_proc* Components::create_rybus_proc(RybusRing* rybus_que, TaskRing* task_que)
{
    return new Rybus_proc(rybus_que, task_que);
}

Terminal* Components::create_terminal(Rybus_proc*, RybusRing*) { return nullptr; }
ModbusrtuServer* Components::create_modbusrtu_server() { return nullptr; }

EpollServer* Components::create_epoll_server(Rybus_proc* proc, RybusRing* rybus_que, int capacity, const char* name)
{
    Seam<ServerPlugins>::bind(&g_server_plugins);  // the first report entry of a server starts it
    return new EpollServer(proc, rybus_que, capacity, name);
}

int Components::epoll_init_tcp_server(EpollServer* s, int port, int max_client, int tcp_type)
{
    return s->init_tcp_server(port, max_client, tcp_type);
}

int Components::epoll_init_uds_server(EpollServer* s, int port, int max_client, int tcp_type)
{
    return s->init_uds_server(port, max_client, tcp_type);
}

void Components::bind_register_hooks() {}

void Components::destroy_rybus_proc(Rybus_proc* p)
{
    // The socket servers, destroyed after it, execute commands through it
    // until their threads end: end them first.
    RprocManager* t = nullptr;
    RprocManager::get(&t);
    for (EpollServer* s : {t->epoll_tcp_major, t->epoll_tcp_minor, t->epoll_tcp_str})
        if (s != nullptr)
            s->stop();
    delete p;
}

void Components::destroy_terminal(Terminal*) {}
void Components::destroy_modbusrtu_server(ModbusrtuServer*) {}
void Components::destroy_epoll_server(EpollServer* s) { delete s; }

void Components::log_init(int argc, char** argv, const double joints[7]) { ::log_init(argc, argv, joints); }

void unbind_component_seams()
{
    Seam<ServerPlugins>::unbind();
    Seam<FeedbackRoute>::unbind();
    Seam<TaskFeedback>::unbind();
    Seam<MotorReadings>::unbind();
    Seam<MotorPublish>::unbind();
    Seam<ServoBus>::unbind();
    Seam<TauSink>::unbind();
    Seam<IdenProgressSource>::unbind();
    Seam<ComponentTable>::unbind();
}
