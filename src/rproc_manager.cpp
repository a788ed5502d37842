#include "rproc_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "rproc_hooks.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"
#include "runtime/platform_path.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "ry_state/ry_state.h"

namespace {
RprocManager g_table;        // the process-wide table
std::mutex g_reset_mutex;    // two resets never interleave
// The components of the running table (start to stop): the command threads'
// resets read it.
std::atomic<Components*> g_parts{nullptr};

// The steps of the running table; before a start, the composition root's own.
Components& parts()
{
    Components* p = g_parts.load(std::memory_order_acquire);
    return p != nullptr ? *p : composition_root_components();
}

// The table's operations behind the robot state's ComponentTable seam (the
// composition root binds it when the table starts).
struct TableSeam final : ComponentTable {
    ResetResult reset(bool from_drives) override { return RprocManager::reset(from_drives); }
    int que_get(int type, RingQue** out) override { return RprocManager::que_get(type, out); }
    bool command_server_present() override { return g_table.epoll_tcp_major != nullptr; }
};
TableSeam g_table_seam;

constexpr int64_t kResetPollNs = 4000000;  // busy-flag poll of reset (4 ms)

bool flag(int index)
{
    return get_fun_flag(index) != 0;
}

struct ListenEntry {
    int port;        // TCP port, or the number in the Unix-socket path
    int max_client;  // most clients at once
    int tcp_type;    // tcp_type of the entry
    bool uds;        // Unix socket instead of TCP
};

// Listening entries of the three socket servers, in the order they are added.
constexpr ListenEntry kMajorEntries[] = {
    {502, 5, 0, false},    {29999, 2, 10, false}, {30000, 4, 10, false}, {30001, 5, 10, false},
    {30002, 5, 10, false}, {30003, 3, 10, false}, {30004, 5, 10, false}, {502, 5, 1, true},
    {30000, 4, 11, true},  {30001, 5, 11, true},  {30002, 5, 11, true},  {30003, 3, 11, true},
    {30004, 5, 11, true},
};
constexpr ListenEntry kMinorEntries[] = {{503, 5, 0, false}, {503, 5, 1, true}};
constexpr ListenEntry kStrEntries[] = {{504, 5, 2, false}, {504, 5, 3, true}};

// Unix-socket files left by an earlier run with socket servers.
constexpr int kUdsPorts[] = {502, 503, 504, 30000, 30001, 30002, 30003, 30004};

template <size_t N>
EpollServer* create_server(const char* name, int capacity, const ListenEntry (&entries)[N])
{
    Components& h = parts();
    EpollServer* s = h.create_epoll_server(g_table.rybus_proc_, g_table.rybus_que_, capacity, name);
    if (s == nullptr)
        return nullptr;
    for (const ListenEntry& e : entries) {
        // Results ignored: a port that cannot be opened stays closed in the server's table.
        if (e.uds)
            (void)h.epoll_init_uds_server(s, e.port, e.max_client, e.tcp_type);
        else
            (void)h.epoll_init_tcp_server(s, e.port, e.max_client, e.tcp_type);
    }
    return s;
}

template <typename T>
void destroy(T*& entry, void (Components::*destroy_fn)(T*))
{
    if (entry != nullptr)
        (parts().*destroy_fn)(entry);
    entry = nullptr;
}

template <typename Ring>
void free_queue(Ring*& q)
{
    delete q;
    q = nullptr;
}
}  // namespace

void RprocManager::start(int argc, char** argv, const double joints[7], Components& h)
{
    g_parts.store(&h, std::memory_order_release);
    g_table = RprocManager{};
    h.bind_state_seams(g_table_seam, g_table);

    // Locks and targets of the streaming-mode generators, before any component runs.
    h.init_stream_generators();
    if (flag(RYFUN_LOG))
        h.log_init(argc, argv, joints);
    sleep_us(100000);

    if (flag(RYFUN_MOTOR))
        h.rservo_init();
    if (flag(RYFUN_CGPIO)) {
        int32_t in[16], out[16];
        std::memset(in, 0, sizeof(in));
        std::memset(out, 0, sizeof(out));
        h.get_aux_io_config(in, out);
        h.cgpio_init(in, out);
    }
    if (flag(RYFUN_TGPIO))
        h.tgpio_init();

    g_table.motor_que_ = new StepRing(kMotorQueLimit, 0);
    g_table.step_que_ = new PlanRing(kStepQueLimit, 0);
    g_table.task_que_ = new TaskRing(kTaskQueLimit, kTaskQueSpare);
    g_table.rybus_que_ = new RybusRing(kRybusQueLimit, 0);
    g_table.traj_que_ = new TrajRing(kTrajQueLimit, 0);
    (void)h.traj_record_init(g_table.traj_que_);  // start-up goes on without the recorder

    // Each constructor starts its own threads; every entry is set as soon as it
    // exists, so the running threads find what is already there.
    g_table.motor_proc_ = h.create_motor_proc(g_table.motor_que_, joints);
    g_table.step_proc_ = h.create_step_proc(g_table.step_que_, g_table.motor_que_, joints);
    g_table.task_proc_ = h.create_task_proc(g_table.task_que_, g_table.step_que_, joints);
    g_table.rybus_proc_ = h.create_rybus_proc(g_table.rybus_que_, g_table.task_que_);
    if (flag(RYFUN_TERMI))
        g_table.terminal_ = h.create_terminal(g_table.rybus_que_);
    // Every Modbus register hook is in place before the RTU line or a socket
    // server takes its first request.
    h.bind_register_hooks();
    if (flag(RYFUN_485PT))
        g_table.modbusrtu_server_ = h.create_modbusrtu_server();

    if (flag(RYFUN_TCPPT)) {
        g_table.epoll_tcp_major = create_server("epoll_tcp_major", 25, kMajorEntries);
        g_table.epoll_tcp_minor = create_server("epoll_tcp_minor", 15, kMinorEntries);
        g_table.epoll_tcp_str = create_server("epoll_tcp_str", 15, kStrEntries);
    } else {
        const std::string prefix = h.uds_path_prefix();
        for (int port : kUdsPorts) {
            // Only a socket is a leftover of ours: a file, link or directory
            // at the path is left alone.
            const std::string path = platform_path(prefix + std::to_string(port));
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
                unlink(path.c_str());
        }
    }

    (void)reset(true);  // a drive that does not answer has raised its error (10 + id)
    h.cgpio_enable(1);
    // Every seam this start had to bind is bound: a missing one would answer as
    // an absent component (and a safety seam would refuse) without a word.
    check_composed_seams(false);
    // Start-up is complete: only now do the servers take their clients.
    h.open_servers(g_table);
}

void RprocManager::stop()
{
    if (g_parts.load(std::memory_order_acquire) == nullptr)
        return;  // nothing was started, or the table is stopped already
    // Components first, in creation order: each destructor ends its threads, so
    // no thread can touch a queue once the queues are freed below.
    if (flag(RYFUN_CGPIO))
        parts().cgpio_destroy();
    destroy(g_table.motor_proc_, &Components::destroy_motor_proc);
    if (g_table.step_proc_ != nullptr || g_table.task_proc_ != nullptr)
        parts().destroy_motion_pair(g_table.step_proc_, g_table.task_proc_);
    g_table.step_proc_ = nullptr;
    g_table.task_proc_ = nullptr;
    destroy(g_table.rybus_proc_, &Components::destroy_rybus_proc);
    destroy(g_table.terminal_, &Components::destroy_terminal);
    destroy(g_table.modbusrtu_server_, &Components::destroy_modbusrtu_server);
    destroy(g_table.epoll_tcp_major, &Components::destroy_epoll_server);
    destroy(g_table.epoll_tcp_minor, &Components::destroy_epoll_server);
    destroy(g_table.epoll_tcp_str, &Components::destroy_epoll_server);
    g_table.spare_proc_ = nullptr;
    free_queue(g_table.motor_que_);
    free_queue(g_table.step_que_);
    free_queue(g_table.task_que_);
    free_queue(g_table.rybus_que_);
    free_queue(g_table.traj_que_);
    parts().destroy_tgpio();
    // Every thread that called through the seams bound at start has ended.
    unbind_component_seams();
    check_composed_seams(true);
    g_parts.store(nullptr, std::memory_order_release);
}

int RprocManager::get(RprocManager** out)
{
    *out = &g_table;
    return 0;
}

int RprocManager::que_get(int type, RingQue** out)
{
    RingQue* q = nullptr;
    switch (type) {
    case RQUE_RYBUS: q = g_table.rybus_que_; break;
    case RQUE_TASK: q = g_table.task_que_; break;
    case RQUE_MOTOR: q = g_table.motor_que_; break;
    case RQUE_STEP: q = g_table.step_que_; break;
    default: q = nullptr; break;
    }
    *out = q;
    return q != nullptr ? 0 : -1;
}

ResetResult RprocManager::reset(bool from_drives)
{
    std::lock_guard<std::mutex> lock(g_reset_mutex);
    Components& h = parts();
    double joints[7] = {0, 0, 0, 0, 0, 0, 0};
    uint32_t enable_mask = 0, brake_mask = 0;
    if (flag(RYFUN_MOTOR)) {
        if (h.rservo_get_curr_state(joints, &enable_mask, &brake_mask) != ServoBusResult::kOk)
            return ResetResult::kDrivesUnread;
        const int zeros[6] = {0, 0, 0, 0, 0, 0};
        (void)h.rservo_set_noack_nums(zeros);  // a drive that refuses has raised its error (10 + id)
        if (!from_drives)
            get_joint_pos(joints);
    } else {
        get_joint_pos(joints);
        enable_mask = 0xFF;
        brake_mask = 0xFF;
    }

    if (g_table.task_que_ != nullptr)
        g_table.task_que_->flush();
    if (g_table.step_que_ != nullptr)
        g_table.step_que_->flush();
    if (g_table.motor_que_ != nullptr)
        g_table.motor_que_->flush();
    clear_traj_load_pending();

    // No time-out: the stages finish their current record and clear their flags.
    while (is_busy(1) || is_busy(2) || is_busy(3))
        sleep_ns(kResetPollNs);

    // The steps only resynchronise: each is done (kOk).
    if (g_table.task_proc_ != nullptr)
        (void)h.reset_task_proc(g_table.task_proc_, joints);
    if (g_table.step_proc_ != nullptr)
        (void)h.reset_step_proc(g_table.step_proc_, joints);
    if (g_table.motor_proc_ != nullptr)
        (void)h.reset_motor_proc(g_table.motor_proc_, joints);
    reset_state_joints(joints, enable_mask, brake_mask);
    return ResetResult::kOk;
}
