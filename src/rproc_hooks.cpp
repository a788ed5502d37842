#include "rproc_hooks.h"

#include "interface/epoll_server.h"
#include "interface/report_tcp.h"
#include "model/robotics.h"
#include "motor/motor_proc.h"
#include "motor/rservo_fun.h"
#include "rproc_manager.h"
#include "rprocess.h"
#include "ry_config/parse_options.h"
#include "ry_config/ry_config.h"
#include "ry_state/iden_progress.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"
#include "interface/intf_reply.h"
#include "motor/motor_seams.h"
#include "motor/safety_check.h"
#include "motor/safety_inputs.h"
#include "rybus/rybus_proc.h"
#include "runtime/seam.h"
#include "step/motion_pair.h"
#include "step/step_proc.h"
#include "streams/tau_stream.h"
#include "task/motion_model.h"
#include "task/task_proc.h"

namespace {
// The report blocks read the identification progress from the command runner's channel.
struct ChannelIdenProgress final : IdenProgressSource {
    int iden_progress() override { return Rprocess::get_iden_progress(); }
};
ChannelIdenProgress g_iden_progress;

// The motor loop's collision checks arm the task process's rebound.
TaskProc* table_task_proc();
struct TaskCollisionRebound final : CollisionRebound {
    void trigger(int index, int dir, int kind) override
    {
        if (TaskProc* tp = table_task_proc())
            tp->trigger_collision_rebound(index, dir, kind);
    }
};
TaskCollisionRebound g_collision_rebound;

// The seams of the lower libraries to the components above them: bound when
// the process table starts, before any server or real-time thread.
void bind_seams()
{
    Seam<IdenProgressSource>::bind(&g_iden_progress);
    Seam<CollisionRebound>::bind(&g_collision_rebound);
    Seam<TauSink>::bind(tau_stream_sink());  // the motor loop's torque snapshots
}

// The motor loop publishes its snapshots into the robot state, and the report
// blocks read the loop's motion arrays and speed block.
void wire_motor_and_state()
{
    MotorSeams& m = motor_seams();
    m.set_joint_pos = &set_joint_pos;
    m.set_joint_pos_sim = &set_joint_pos_sim;
    m.set_joint_pos_fdb = &set_joint_pos_fdb;
    m.set_joint_tau = &set_joint_tau;
    m.set_joint_current = &set_joint_current;
    m.set_joint_temp = &set_joint_temp;
    m.set_joint_status = &set_joint_status;
    m.set_est_tcp_wrench = &set_est_tcp_wrench;
    m.get_tcp_pose = [](double out[6], int representation) { get_tcp_pose(out, representation); };
    m.set_curr_cmd = &set_curr_cmd;
    // The safety checks before every send, and teach mode's limit and payload checks.
    m.safety_check = &motor_safety_check_hook;
    m.payload_check = &motor_payload_check_hook;
    m.limit_check_angle = &motor_limit_check_angle;
    m.record_angle_limit = &motor_record_angle_limit_hook;
    ry_seams().motor_get_joint_motion = &motor_get_joint_motion;
    ry_seams().motor_get_tcp_motion = &motor_get_tcp_motion;
    report_seams().motor_pack_speed_report = &motor_pack_speed_report;
}

// The motor loop reaches the task process's feedback through its seams.
TaskProc* table_task_proc()
{
    void* tp = nullptr;
    return RprocManager::proc_get(RPROC_TASK, &tp) == 0 ? static_cast<TaskProc*>(tp) : nullptr;
}

int motor_send_feedback(const rybus_t* cmd, int type, int task_id, int code, int n, const uint8_t* bytes)
{
    TaskProc* tp = table_task_proc();
    if (tp == nullptr || cmd == nullptr)
        return kFeedbackNoConnection;
    return tp->send_feedback(*cmd, static_cast<uint8_t>(type), task_id, static_cast<uint8_t>(code), n, bytes);
}

int motor_task_origin(uint32_t task_seq, int32_t* task_id, rybus_t* cmd)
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

// Defaults of the subsystems that do not exist yet behave as the missing
// component: nothing is created, started or reset, every feature flag is off.
RprocHooks make_defaults()
{
    RprocHooks h{};
    // Robot state and configuration.
    h.config_init = &Rconfig::init;
    h.state_init = [](const double* joints) { state_init(joints, 0, 0); };
    h.parse_options = [](int argc, char** argv) { parse_options(argc, argv); };
    h.print_state = &print_state;
    h.config_print = &Rconfig::print;
    h.get_fun_flag = &get_fun_flag;
    h.is_busy = &is_busy;
    h.get_joint_pos = &get_joint_pos;
    h.reset_state_joints = &reset_state_joints;
    h.clear_traj_load_pending = &clear_traj_load_pending;
    h.get_aux_io_config = &Rconfig::get_aux_io_config;
    h.uds_path_prefix = [] { return uds_path_prefix; };
    h.register_state_seams = [] {
        bind_seams();
        ry_seams().rproc_reset = &RprocManager::reset;
        ry_seams().que_get = &RprocManager::que_get;
    };
    // Robot model.
    h.robotics_init = [](int mode) { Robotics::init(mode != 0); };
    // Motion planning.
    h.init_stream_generators = [] {};
    h.traj_record_init = [](TrajRing*) { return 0; };
    h.create_step_proc = [](PlanRing* step_que, StepRing* motor_que, const double* joints) -> StepProc* {
        install_robotics_motion_model();  // the planning chain's kinematics is the robot model's
        return new StepProc(step_que, motor_que, joints);
    };
    // The step process exists already (created just before): the two find each other here.
    h.create_task_proc = [](TaskRing* task_que, PlanRing* step_que, const double* joints) -> TaskProc* {
        auto* tp = new TaskProc(task_que, step_que, joints);
        FeedbackRoute route;
        route.live = &rybus_route_live;
        route.send = &intf_reply;
        tp->set_feedback_route(route);
        motor_seams().send_feedback = &motor_send_feedback;
        motor_seams().get_task_origin = &motor_task_origin;
        void* sp = nullptr;
        if (RprocManager::proc_get(RPROC_STEP, &sp) == 0 && sp != nullptr)
            link_motion_pair(static_cast<StepProc*>(sp), tp);
        return tp;
    };
    h.reset_step_proc = [](StepProc* p, const double* joints) { return p->reset(joints); };
    h.reset_task_proc = [](TaskProc* p, const double* joints) {
        p->reset(joints);
        return 0;
    };
    h.destroy_motion_pair = &stop_motion_pair;
    // Servo bus, motor loop, IO boards.
    // Without a joint bus these read nothing and leave the masks as given.
    h.rservo_init = [] { RservoFun::init(); };
    h.rservo_get_curr_state = &RservoFun::get_curr_state;
    h.rservo_set_noack_nums = &RservoFun::set_noack_nums;
    h.cgpio_init = [](const int32_t*, const int32_t*) {};
    h.cgpio_enable = [](int) {};
    h.tgpio_init = [] {};
    h.create_motor_proc = [](StepRing* q, const double* joints) {
        wire_motor_and_state();  // before the loop's thread starts
        return new MotorProc(q, joints);
    };
    h.reset_motor_proc = [](MotorProc* p, const double* joints) { return p->reset(joints); };
    h.destroy_motor_proc = [](MotorProc* p) { delete p; };
    h.motor_set_imp_config = [](MotorProc*, uint8_t, const uint8_t*, const double*, const double*,
                                const double*) { return -1; };
    h.motor_set_force_ctrl_config = [](MotorProc*, uint8_t, const uint8_t*, const double*, const double*) {
        return -1;
    };
    h.motor_set_force_ctrl_pid = [](MotorProc*, const double*, const double*, const double*, double*) {
        return -1;
    };
    h.motor_get_imp_config = [](MotorProc*, uint8_t*, uint8_t*, double*, double*, double*) { return -1; };
    h.motor_get_force_ctrl_config = [](MotorProc*, uint8_t*, uint8_t*, double*, double*, double*, double*,
                                       double*, double*) { return -1; };
    // Command interfaces.
    h.create_rybus_proc = [](RybusRing* cmd_que, TaskRing* task_que) -> Rybus_proc* {
        return new Rybus_proc(cmd_que, task_que);
    };
    h.create_terminal = [](Rybus_proc*, RybusRing*) -> Terminal* { return nullptr; };
    h.create_modbusrtu_server = []() -> ModbusrtuServer* { return nullptr; };
    h.create_epoll_server = [](Rybus_proc* proc, RybusRing* cmd_que, int capacity, const char* name) -> EpollServer* {
        epoll_bind_report_proc(&tcp_report_proc);  // the first report entry of a server starts it
        return new EpollServer(proc, cmd_que, capacity, name);
    };
    h.epoll_init_tcp_server = [](EpollServer* s, int port, int max_client, int tcp_type) {
        return s->init_tcp_server(port, max_client, tcp_type);
    };
    h.epoll_init_uds_server = [](EpollServer* s, int port, int max_client, int tcp_type) {
        return s->init_uds_server(port, max_client, tcp_type);
    };
    h.bind_register_hooks = [] {};
    h.destroy_rybus_proc = [](Rybus_proc* p) {
        // The socket servers, destroyed after it, execute commands through it
        // until their threads end: end them first.
        RprocManager* t = nullptr;
        RprocManager::get(&t);
        for (EpollServer* s : {t->epoll_tcp_major, t->epoll_tcp_minor, t->epoll_tcp_str})
            if (s != nullptr)
                s->stop();
        delete p;
    };
    h.destroy_terminal = [](Terminal*) {};
    h.destroy_modbusrtu_server = [](ModbusrtuServer*) {};
    h.destroy_epoll_server = [](EpollServer* s) { delete s; };
    // Log feature.
    h.log_init = &log_init;
    return h;
}

RprocHooks g_hooks = make_defaults();
}  // namespace

RprocHooks& rproc_hooks()
{
    return g_hooks;
}

void rproc_hooks_unbind_seams()
{
    Seam<CollisionRebound>::unbind();
    Seam<TauSink>::unbind();
    Seam<IdenProgressSource>::unbind();
}

void rproc_hooks_restore()
{
    g_hooks = make_defaults();
}
