#include "rproc_hooks.h"

#include <atomic>

#include "debug/log_write_buf.h"
#include "gcode/gcode_parser.h"
#include "interface/epoll_server.h"
#include "interface/reply_routes.h"
#include "interface/report_tcp.h"
#include "interface/tcp_client.h"
#include "interface/terminal.h"
#include "modbusrtu/modbus_tcp.h"
#include "modbusrtu/modbusrtu_server.h"
#include "modbusrtu/reg_map.h"
#include "model/robotics.h"
#include "modbusrtu/cgpio_reg_hooks.h"
#include "motor/cgpio_proc.h"
#include "motor/ft_control.h"
#include "motor/motor_proc.h"
#include "motor/motor_seams.h"
#include "motor/safety_check.h"
#include "motor/safety_inputs.h"
#include "motor/rservo_fun.h"
#include "motor/tgpio_fun.h"
#include "online/online_cart.h"
#include "online/online_joint.h"
#include "online/servoj.h"
#include "online/traj_record.h"
#include "online/velocity_ctrl.h"
#include "rprocess.h"
#include "ry_state/parse_options.h"
#include "ry_config/ry_config.h"
#include "ry_state/ft_sensor.h"
#include "ry_state/iden_progress.h"
#include "ry_state/offline_tasks.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"
#include "rybus/drive_ops.h"
#include "rybus/rybus_iden_seam.h"
#include "rybus/rybus_proc.h"
#include "step/io_events.h"
#include "step/motion_pair.h"
#include "step/step_proc.h"
#include "streams/tau_stream.h"
#include "task/task_proc.h"
#include "test/test_xr17v35x.h"
#include "task/task_rebound.h"

namespace {
// ---- The implementations behind the seams of the lower libraries ----

// The entries of the running component table, handed in when it starts (the
// table outlives every thread that reads them).
std::atomic<const ComponentEntries*> g_entries{nullptr};

const ComponentEntries* table_entries()
{
    return g_entries.load(std::memory_order_acquire);
}

// The report blocks read the identification progress from the command runner's channel.
struct ChannelIdenProgress final : IdenProgressSource {
    int iden_progress() override { return Rprocess::get_iden_progress(); }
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
    const ComponentEntries* t = table_entries();
    return t != nullptr ? t->task_proc_ : nullptr;
}

struct TaskProcFeedback final : TaskFeedback {
    int send_feedback(const rybus_t* cmd, int type, int task_id, int code, int n, const uint8_t* bytes) override
    {
        TaskProc* tp = table_task_proc();
        if (tp == nullptr || cmd == nullptr)
            return kNoConnection;
        return static_cast<int>(
            tp->send_feedback(*cmd, static_cast<uint8_t>(type), task_id, static_cast<uint8_t>(code), n, bytes));
    }
    int task_origin(uint32_t task_seq, int32_t* task_id, rybus_t* cmd) override
    {
        TaskProc* tp = table_task_proc();
        TaskOrigin o;
        if (tp == nullptr || !tp->get_task_origin(task_seq, &o))
            return -1;
        // Rebound motions have no queued task: their id is the rebound id in the slot.
        *task_id = o.slot > 59999u ? static_cast<int32_t>(o.slot) : o.task_id;
        *cmd = o.cmd;
        return 0;
    }
};

// The motor loop's collision checks arm the task process's rebound.
struct TaskCollisionRebound final : CollisionRebound {
    void trigger(int index, int dir, int kind) override
    {
        if (TaskProc* tp = table_task_proc())
            tp->trigger_collision_rebound(index, dir, kind);
    }
};

// The motor loop records and plays trajectories through the recorder.
struct RecorderForMotor final : TrajRecording {
    int play_next(double q[7]) override { return static_cast<int>(Traj_record::play_next(q)); }
    int record_point(const double q[7]) override { return static_cast<int>(Traj_record::record_point(q)); }
    void flush() override { (void)Traj_record::flush(); }  // an empty queue or a held one is left as it is
    int do_not_flush() override { return Traj_record::get_do_not_flush(); }
};

// The in-plan commands of the step process and their IO-event threads; made
// with the task process, stopped before the motion pair. The step thread
// reads it.
std::atomic<InplanCommands*> g_inplan_commands{nullptr};

// The step process hands trajectory loads and playbacks to the recorder and
// every other in-plan command to the IO-event unit; while the unit does not
// exist, in-plan plans are dropped as without an executor.
struct TrajInplan final : InplanExecutor {
    StepResult run(StepProc& step, plan_t* plan, int64_t queued) override
    {
        InplanCommands* commands = g_inplan_commands.load(std::memory_order_acquire);
        if (commands == nullptr)
            return InplanExecutor::run(step, plan, queued);
        if (traj_inplan_kind(plan->cm)) {
            traj_inplan_exec(plan);
            return StepResult::kInplanDone;
        }
        return commands->run(step, plan, queued);
    }
};

// The socket servers' plug-ins: report entries run the report streams, text
// lines run through the G-code parser and executors with the servers' command
// processor, protocol-id-0 frames are Modbus TCP transactions.
struct ServerPluginsInUse final : ServerPlugins {
    std::atomic<Rybus_proc*> processor{nullptr};  // set with each server, before its threads start
    ThreadBody report_thread() override { return &tcp_report_proc; }
    int text_line(char* line, rybus_t* frame) override
    {
        return gcode_text_line(line, frame, processor.load(std::memory_order_acquire));
    }
    int modbus_tcp(const uint8_t* req, int n, uint8_t* resp, int cap) override
    {
        return modbus_tcp_serve(req, n, resp, cap);
    }
};

// Offline tasks (control-box inputs, Modbus registers) run through the command
// child as argument lists: it execs the program itself, no shell reads a word.
struct RunnerOfflineTasks final : OfflineTasks {
    int execute(const char* const* argv) override
    {
        std::vector<std::string> words;
        for (int i = 0; argv != nullptr && argv[i] != nullptr; ++i)
            words.emplace_back(argv[i]);
        return offline_task_execute(words);
    }
    int is_finished() override { return offline_task_is_finished(); }
    int is_stopping() override { return offline_task_is_stopping(); }
    void stop() override { offline_task_stop(); }
};

// Identification programs run through the same command child as argument
// lists; the identification header of the channel carries their result.
struct RunnerIdenPrograms final : IdenPrograms {
    int start(const std::vector<std::string>& argv, const TcpClient* client, double run_timeout_s) override
    {
        return Rprocess::execute(argv, client, run_timeout_s, -1);
    }
    int finished(int slot) override { return Rprocess::get_finished(slot); }
    void stop(int slot, bool wait) override { Rprocess::stop(slot, wait); }
    void init_iden_status() override { Rprocess::init_iden_status(); }
    int get_iden_code() override { return Rprocess::get_iden_code(); }
    int get_iden_progress() override { return Rprocess::get_iden_progress(); }
};

RunnerOfflineTasks g_offline_tasks;
RunnerIdenPrograms g_iden_programs;
ChannelIdenProgress g_iden_progress;
LoopReadings g_loop_readings;
TaskProcFeedback g_task_feedback;
TaskCollisionRebound g_collision_rebound;
ServerPluginsInUse g_server_plugins;
// What the command handlers and the Modbus coils call on the drives, the tool
// bus, the model and the power: the owners' own functions.
DriveOps g_drive_ops;
RecorderForMotor g_recorder_for_motor;
TrajInplan g_traj_inplan;
ReboundSequence g_rebound_sequence;

}  // namespace

// ---- The steps of the assembly ----
// Those of subsystems that do not exist yet behave as the missing component:
// nothing is created, started or reset.

Components& composition_root_components()
{
    static Components steps;
    return steps;
}

void Components::config_init(int kernel_type) { Rconfig::init(kernel_type); }
void Components::state_init(const double joints[7]) { ::state_init(joints, 0, 0); }
void Components::parse_options(int argc, char** argv)
{
    // Options z and x run the serial-port tests instead of the controller.
    Seam<PortTests>::bind(&xr_port_tests());
    ::parse_options(argc, argv);
}
void Components::print_state() { ::print_state(); }
void Components::config_print() { Rconfig::print(); }
void Components::get_aux_io_config(int32_t in[16], int32_t out[16]) { Rconfig::get_aux_io_config(in, out); }
std::string Components::uds_path_prefix() { return ::uds_path_prefix; }
// The first step of the process table's start, before any server or real-time thread.
void Components::bind_state_seams(ComponentTable& table, const ComponentEntries& entries)
{
    g_entries.store(&entries, std::memory_order_release);
    Seam<ComponentTable>::bind(&table);
    Seam<IdenProgressSource>::bind(&g_iden_progress);
    Seam<TauSink>::bind(tau_stream_sink());  // the motor loop's torque snapshots
    Seam<OfflineTasks>::bind(&g_offline_tasks);
    Seam<IdenPrograms>::bind(&g_iden_programs);
}

void Components::robotics_init(int mode)
{
    // Bound before the first build, whose configuration reads already reach the model.
    Seam<RobotModel>::bind(&robotics_model());
    Robotics::init(mode != 0);
}

// The streaming generators (their locks are made with them): bound before the
// motor loop's thread starts and before any command can set a target.
void Components::init_stream_generators()
{
    Seam<ServojStream>::bind(&servoj_gen());
    Seam<VelocityControl>::bind(&velocity_ctrl());
    Seam<ConnectionWatch>::bind(&server_connection_watch());
    Seam<OnlineJointStream>::bind(&online_joint());
    Seam<OnlineCartStream>::bind(&online_cart());
}
TrajResult Components::traj_record_init(TrajRing* traj_que)
{
    Seam<TrajRecording>::bind(&g_recorder_for_motor);  // before the motor loop exists
    return Traj_record::init(traj_que);
}

// In-plan commands go to the recorder and the IO-event unit (TrajInplan).
StepProc* Components::create_step_proc(PlanRing* step_que, StepRing* motor_que, const double joints[7])
{
    return new StepProc(step_que, motor_que, joints, &g_traj_inplan);
}

// The step process exists already (created just before): the two find each other here.
TaskProc* Components::create_task_proc(TaskRing* task_que, PlanRing* step_que, const double joints[7])
{
    // The task process's feedback leaves through the command servers' reply routing.
    Seam<FeedbackRoute>::bind(&server_feedback_route());  // before its feedback thread starts
    auto* tp = new TaskProc(task_que, step_que, joints, &g_rebound_sequence);
    // Playback moves the arm to its first point and reports through the task process.
    Traj_record::attach_task_proc(tp);
    if (g_inplan_commands.load() == nullptr)
        g_inplan_commands.store(new InplanCommands(), std::memory_order_release);
    const ComponentEntries* t = table_entries();
    if (t != nullptr && t->step_proc_ != nullptr)
        link_motion_pair(t->step_proc_, tp);
    return tp;
}

ResetResult Components::reset_step_proc(StepProc* p, const double joints[7])
{
    (void)p->reset(joints);  // always kOk
    return ResetResult::kOk;
}

ResetResult Components::reset_task_proc(TaskProc* p, const double joints[7])
{
    p->reset(joints);
    return ResetResult::kOk;
}

void Components::destroy_motion_pair(StepProc*& step, TaskProc*& task)
{
    Traj_record::shutdown();  // a playback uses the task process until its thread is joined
    // The event threads send feedback through the task process: they end first.
    if (InplanCommands* commands = g_inplan_commands.load())
        commands->stop();
    stop_motion_pair(step, task);
    delete g_inplan_commands.exchange(nullptr);
}

void Components::rservo_init()
{
    Seam<ServoBus>::bind(&rservo_servo_bus());
    (void)RservoFun::init();  // a drive that refuses the zero currents has raised its error (10 + id)
}

// Without a joint bus these read nothing and leave the masks as given.
ServoBusResult Components::rservo_get_curr_state(double joints[7], uint32_t* enable_mask, uint32_t* brake_mask)
{
    return RservoFun::get_curr_state(joints, enable_mask, brake_mask);
}

ServoBusResult Components::rservo_set_noack_nums(const int counts[6]) { return RservoFun::set_noack_nums(counts); }
void Components::cgpio_init(const int32_t in[16], const int32_t out[16])
{
    // Bound before the IO thread starts; without the instance the functions
    // behind them answer as the missing process does.
    Seam<ControlBoxIo>::bind(&cgpio_control_box());
    Seam<EstopSource>::bind(&cgpio_estop_source());
    ::cgpio_init(in, out);
    // The control box's Modbus cells, before the Modbus line and the servers exist.
    bind_control_box_register_hooks();
}

void Components::cgpio_enable(int on) { ::cgpio_enable(on); }

void Components::cgpio_destroy()
{
    Seam<EstopSource>::unbind();
    Seam<ControlBoxIo>::unbind();
    ::cgpio_destroy();
}
void Components::tgpio_init()
{
    // Before "tgpio_proc" starts and before any server or IO event writes tool outputs.
    Seam<ToolIo>::bind(&TgpioFun::tool_io());
    // Without its polling thread the tool IO is not published; requests still reach the bus.
    (void)TgpioFun::init();
}

void Components::destroy_tgpio() { TgpioFun::stop(); }

MotorProc* Components::create_motor_proc(StepRing* motor_que, const double joints[7])
{
    // Before the loop's thread starts. Feedback finds the task process
    // through the table once it exists.
    Seam<MotorReadings>::bind(&g_loop_readings);
    Seam<TaskFeedback>::bind(&g_task_feedback);
    Seam<CollisionRebound>::bind(&g_collision_rebound);
    force_control().load_config();
    Seam<ForceTorqueState>::bind(&force_control());
    auto* mp = new MotorProc(motor_que, joints, motor_safety_checks(), force_control());
    force_control().set_in_service(true);  // the force/torque commands reach its parameter blocks
    return mp;
}

ResetResult Components::reset_motor_proc(MotorProc* p, const double joints[7])
{
    p->reset(joints);
    return ResetResult::kOk;
}
void Components::destroy_motor_proc(MotorProc* p)
{
    force_control().set_in_service(false);
    delete p;
}

Rybus_proc* Components::create_rybus_proc(RybusRing* rybus_que, TaskRing* task_que)
{
    return new Rybus_proc(rybus_que, task_que, g_drive_ops);
}

Terminal* Components::create_terminal(RybusRing* rybus_que)
{
    return new Terminal(rybus_que);
}
// The servers are made closed to clients: a command taken before start-up
// has read the drives and set every stage to their joints would move the arm
// from joints it does not stand at. open_servers opens them.
ModbusrtuServer* Components::create_modbusrtu_server() { return new ModbusrtuServer(20, false); }

EpollServer* Components::create_epoll_server(Rybus_proc* proc, RybusRing* rybus_que, int capacity, const char* name)
{
    g_server_plugins.processor.store(proc, std::memory_order_release);
    Seam<ServerPlugins>::bind(&g_server_plugins);  // the first report entry of a server starts it
    return new EpollServer(proc, rybus_que, capacity, name, 20, false);
}

void Components::open_servers(const ComponentEntries& t)
{
    if (t.modbusrtu_server_ != nullptr)
        t.modbusrtu_server_->open_to_clients();
    for (EpollServer* s : {t.epoll_tcp_major, t.epoll_tcp_minor, t.epoll_tcp_str})
        if (s != nullptr)
            s->open_to_clients();
}

ListenResult Components::epoll_init_tcp_server(EpollServer* s, int port, int max_client, int tcp_type)
{
    return s->init_tcp_server(port, max_client, tcp_type);
}

ListenResult Components::epoll_init_uds_server(EpollServer* s, int port, int max_client, int tcp_type)
{
    return s->init_uds_server(port, max_client, tcp_type);
}

// Before the RTU line and the socket servers take their first request. The
// hooks stay bound after a stop: no server is left to call them.
void Components::bind_register_hooks() { ::bind_register_hooks(modbus_state_robot(), g_drive_ops); }

void Components::destroy_rybus_proc(Rybus_proc* p)
{
    // The socket servers, destroyed after it, execute commands through it
    // until their threads end: end them first.
    const ComponentEntries* t = table_entries();
    // A running identification replies on their connections: it ends first.
    p->stop_identification();
    if (t != nullptr)
        for (EpollServer* s : {t->epoll_tcp_major, t->epoll_tcp_minor, t->epoll_tcp_str})
            if (s != nullptr)
                s->stop();
    delete p;
}

void Components::destroy_terminal(Terminal* p) { delete p; }
void Components::destroy_modbusrtu_server(ModbusrtuServer* p) { delete p; }
void Components::destroy_epoll_server(EpollServer* s) { delete s; }

void Components::log_init(int argc, char** argv, const double joints[7]) { ::log_init(argc, argv, joints); }

namespace {
template <class I>
bool bound_of()
{
    return Seam<I>::is_bound();
}

const ComposedSeam kComposedSeams[] = {
    {"ComponentTable", &bound_of<ComponentTable>, kSeamAlways},
    {"IdenProgressSource", &bound_of<IdenProgressSource>, kSeamAlways},
    {"TauSink", &bound_of<TauSink>, kSeamAlways},
    {"OfflineTasks", &bound_of<OfflineTasks>, kSeamAlways},
    {"IdenPrograms", &bound_of<IdenPrograms>, kSeamAlways},
    {"ServojStream", &bound_of<ServojStream>, kSeamAlways},
    {"VelocityControl", &bound_of<VelocityControl>, kSeamAlways},
    {"ConnectionWatch", &bound_of<ConnectionWatch>, kSeamAlways},
    {"OnlineJointStream", &bound_of<OnlineJointStream>, kSeamAlways},
    {"OnlineCartStream", &bound_of<OnlineCartStream>, kSeamAlways},
    {"TrajRecording", &bound_of<TrajRecording>, kSeamAlways},
    {"ServoBus", &bound_of<ServoBus>, RYFUN_MOTOR},
    {"ControlBoxIo", &bound_of<ControlBoxIo>, RYFUN_CGPIO},
    {"EstopSource", &bound_of<EstopSource>, RYFUN_CGPIO},
    {"ToolIo", &bound_of<ToolIo>, RYFUN_TGPIO},
    {"MotorReadings", &bound_of<MotorReadings>, kSeamAlways},
    {"TaskFeedback", &bound_of<TaskFeedback>, kSeamAlways},
    {"CollisionRebound", &bound_of<CollisionRebound>, kSeamAlways},
    {"ForceTorqueState", &bound_of<ForceTorqueState>, kSeamAlways},
    {"FeedbackRoute", &bound_of<FeedbackRoute>, kSeamAlways},
    {"ServerPlugins", &bound_of<ServerPlugins>, RYFUN_TCPPT},
    {"RobotModel", &bound_of<RobotModel>, kSeamProcessLong},
    {"PortTests", &bound_of<PortTests>, kSeamProcessLong},
};
}  // namespace

const ComposedSeam* composed_seams(int* count)
{
    *count = static_cast<int>(sizeof kComposedSeams / sizeof kComposedSeams[0]);
    return kComposedSeams;
}

int check_composed_seams(bool after_stop)
{
    int wrong = 0, bound = 0;
    for (const ComposedSeam& s : kComposedSeams) {
        const bool is = s.bound();
        bound += is ? 1 : 0;
        if (after_stop && is && s.flag != kSeamProcessLong) {
            log_printf("composition: seam %s still bound after stop\n", s.name);
            ++wrong;
        } else if (!after_stop && !is && (s.flag == kSeamAlways || (s.flag >= 0 && get_fun_flag(s.flag) != 0))) {
            log_printf("composition: seam %s is not bound\n", s.name);
            ++wrong;
        }
    }
    if (wrong == 0 && after_stop)
        log_printf("composition: every seam unbound\n");
    else if (wrong == 0)
        log_printf("composition: %d seams bound\n", bound);
    return wrong;
}

void unbind_component_seams()
{
    Seam<OnlineCartStream>::unbind();
    Seam<OnlineJointStream>::unbind();
    Seam<ConnectionWatch>::unbind();
    Seam<VelocityControl>::unbind();
    Seam<ServojStream>::unbind();
    Seam<ForceTorqueState>::unbind();
    Seam<TrajRecording>::unbind();
    Seam<ServerPlugins>::unbind();
    Seam<FeedbackRoute>::unbind();
    Seam<CollisionRebound>::unbind();
    Seam<TaskFeedback>::unbind();
    Seam<MotorReadings>::unbind();
    Seam<ServoBus>::unbind();
    Seam<ToolIo>::unbind();
    Seam<TauSink>::unbind();
    Seam<IdenProgressSource>::unbind();
    Seam<ComponentTable>::unbind();
    Seam<OfflineTasks>::unbind();
    Seam<IdenPrograms>::unbind();
    Seam<EstopSource>::unbind();
    Seam<ControlBoxIo>::unbind();
}
