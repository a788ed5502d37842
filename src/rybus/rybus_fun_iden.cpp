// Identification commands: friction (115) and payload (204). The dispatcher
// only claims the one identification slot and starts the thread "iden_proc";
// that thread neutralises the settings that would disturb the measurement,
// runs the outside programs, restores the settings and sends the late reply
// on the command's connection.
#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "debug/log_write_buf.h"
#include "interface/intf_reply.h"
#include "model/robotics.h"
#include "runtime/platform_path.h"
#include "runtime/rt_helpers.h"
#include "ry_config/ry_config.h"
#include "ry_state/ft_sensor.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"
#include "rybus/drive_ops.h"
#include "rybus/rybus_fun.h"
#include "rybus/rybus_fun_families.h"
#include "rybus/rybus_iden.h"
#include "rybus/rybus_iden_seam.h"
#include "rybus/rybus_setting_paths.h"
#include "rybus/rybus_proc.h"
#include "ry_state/ry_state.h"

namespace {

constexpr int kKindFriction = 0;
constexpr int kKindLoad = 1;
constexpr int kHdTypeL = 2;            // controller hardware type of the "L" programs
constexpr int kModeTeach = 2;
constexpr int kBusyStep = 2;

std::mutex g_interp_lock;
std::string g_interpreter;  // configured interpreter, empty: the target's default

// ---- The settings an identification neutralises, changed by the command paths ----

// The collision sensitivity path of the settings commands.
void apply_collis_sens(int v)
{
    stop_for_setting();
    Rconfig::set_collis_sens(v);
    Robotics::update_params();
}

// The TCP offset path of the settings commands.
void apply_tcp_offset(const double pose[6])
{
    stop_for_setting();
    if (Rconfig::set_tcp_offset(pose) != ConfigResult::kOk)
        set_war(WAR_BAD_PARAM);
    Robotics::update_params();
}

// The immediate payload path: the payload command's checks, then the payload
// at once (not queued behind motion, which an identification never has).
void apply_load_now(double mass, const double com[3])
{
    if (!payload_in_range(mass, com)) {
        set_war(WAR_BAD_PARAM);
        return;
    }
    if (get_runing_mode() == kModeTeach) {
        set_runing(RUN_STOP_CHANGE);
        set_busy(kBusyStep, 0);
        seam<ComponentTable>().reset(get_simulation() == 0);
        set_busy(kBusyStep, 1);
    }
    (void)Rconfig::set_load(mass, com);  // finite: payload_in_range checked it
    Robotics::update_params();
}

struct SavedSettings {
    uint8_t sens = 0;        // collision sensitivity
    double mass = 0;         // payload mass, kg
    double com[3] = {};      // payload centre of mass, mm
    double tcp[6] = {};      // TCP offset, mm and rad
    bool sens_changed = false;
    bool load_changed = false;
    bool tcp_changed = false;
};

bool any_nonzero(const double* v, int n)
{
    for (int i = 0; i < n; ++i)
        if (v[i] != 0.0)
            return true;
    return false;
}

SavedSettings neutralise_settings()
{
    SavedSettings s;
    s.sens = Rconfig::get_collis_sens();
    Rconfig::get_load(&s.mass, s.com);
    double world[6];
    Rconfig::get_world_tcp_offset(world, s.tcp);
    const double zero[6] = {};
    if (s.sens != 0) {
        apply_collis_sens(0);
        s.sens_changed = true;
    }
    if (s.mass != 0.0 || any_nonzero(s.com, 3)) {
        apply_load_now(0.0, zero);
        s.load_changed = true;
    }
    if (any_nonzero(s.tcp, 6)) {
        apply_tcp_offset(zero);
        s.tcp_changed = true;
    }
    return s;
}

void restore_settings(const SavedSettings& s)
{
    if (s.sens_changed)
        apply_collis_sens(s.sens);
    if (s.load_changed)
        apply_load_now(s.mass, s.com);
    if (s.tcp_changed)
        apply_tcp_offset(s.tcp);
}

// ---- Programs ----

// A file of the working directory by its absolute path; empty when the
// working directory cannot be named (a path beyond PATH_MAX).
std::string cwd_path(const char* relative)
{
    char dir[PATH_MAX];
    if (getcwd(dir, sizeof(dir)) == nullptr)
        return {};
    std::string p = relative;
    if (p.rfind("./", 0) == 0)
        p.erase(0, 2);
    return std::string(dir) + "/" + p;
}

// Every file an identification would run must be changeable by root alone; a
// refused file is logged and nothing is started.
bool programs_allowed(std::initializer_list<std::string> files)
{
    for (const std::string& f : files) {
        if (f.empty()) {
            log_printf("identification program refused: the working directory has no usable path\n");
            return false;
        }
        if (!root_only_file(f.c_str())) {
            log_printf("identification program refused: %s is not a root-owned file closed to group and others\n",
                       f.c_str());
            return false;
        }
    }
    return true;
}

std::string fixed6(double v)
{
    char b[64];
    snprintf(b, sizeof(b), "%.6f", v);
    return b;
}

std::string local_addr()
{
    char addr[32] = {};
    get_local_addr(addr);
    return addr;
}

struct IdenOutcome {
    int code = -1;      // identification code of the header, 0 success
    int progress = 0;   // 0..100
};

void read_outcome(IdenOutcome* o)
{
    IdenPrograms& progs = iden_programs();
    o->code = progs.get_iden_code();
    o->progress = progs.get_iden_progress();
    if (o->code != 0 || o->progress != 100)
        log_printf("iden_code: %d, iden_progress: %d\n", o->code, o->progress);
    else
        stdout_printf("iden_code: %d, iden_progress: %d\n", o->code, o->progress);
}

// The late reply leaves after its dispatch has returned: a reply it cannot
// deliver has nobody left to raise error 27 for it.
void send_late_reply(Rybus_proc& p, int ok, const double* values, int n)
{
    rybus_t reply = p.iden_cmd;
    (void)p.reply_fp32s_state(&reply, n, values, ok);
}

// A refused start answers at once; like the late reply, it raises no error
// when it cannot be delivered (the start always returns kNoReply).
void reply_iden_refused(Rybus_proc& p, rybus_t* f, int n)
{
    double v[kIdenLoadFtValues];
    for (double& x : v)
        x = kIdenRefused;
    (void)p.reply_fp32s_state(f, n, v, 0);
}

bool load_without_sensor(const rybus_t* f) { return f->frame.len == 6 && f->frame.data[0] == 1; }

std::string iden_text(const rybus_t* f)
{
    char t[kIdenTextBytes + 1] = {};
    std::memcpy(t, f->frame.data, kIdenTextBytes);
    return t;
}

}  // namespace

// ---- The identification thread ----

// Waits for the end of the slot's program: it ended, the time-out passed,
// the command's connection closed or the processor is being torn down. The
// program is then stopped (a no-op once it ended) and the stop waited for.
void Rybus_proc::iden_wait_end(int slot, double timeout_s)
{
    IdenPrograms& progs = iden_programs();
    const int64_t deadline = now_us() + static_cast<int64_t>(timeout_s * 1e6);
    while (progs.finished(slot) != 1 && now_us() < deadline && !iden_stop_.load()) {
        if (iden_cmd.client != nullptr && !rybus_route_live(&iden_cmd))
            break;
        sleep_us(kIdenPollUs);
    }
    progs.stop(slot, true);
}

void Rybus_proc::iden_friction()
{
    IdenPrograms& progs = iden_programs();
    const int hd = Rconfig::get_controller_hd_type();
    const char* letter = hd == kHdTypeL ? "L" : "B";
    stderr_printf("get_controller_hd_type: %d, %s\n", hd, letter);
    const std::string interp = iden_interpreter_path();
    const std::string script = cwd_path("./scripts/friction_ident_client.py");
    progs.init_iden_status();
    int slot = -1;
    if (programs_allowed({interp, script, cwd_path("./friction_ident_server")}))
        slot = progs.start({interp, script, local_addr(), "6", iden_text(&iden_cmd), letter}, iden_cmd.client,
                           kIdenRunTimeoutS);
    if (slot < 0) {
        log_printf("execute iden_server failed, inx=%d\n", slot);
    } else {
        log_printf("execute iden_client, inx=%d\n", slot);
        iden_wait_end(slot, kIdenFinishTimeoutS);
    }
    IdenOutcome o;
    read_outcome(&o);
    if (o.code == 0) {
        set_runing(RUN_STOPPED);
        drives_.reload_model();  // loads the identified friction parameters
    }
    const double code = o.code;
    if (!iden_stop_.load())
        send_late_reply(*this, o.code == 0 ? 1 : 0, &code, kIdenFrictionValues);
}

void Rybus_proc::iden_load()
{
    IdenPrograms& progs = iden_programs();
    const bool without_ft = load_without_sensor(&iden_cmd);
    const int u8 = iden_cmd.frame.len > 1 ? iden_cmd.frame.data[0] : 0;
    double tilt = 0, rot = 0;
    Rconfig::get_mount_angles(&tilt, &rot);
    const std::string interp = iden_interpreter_path();
    std::vector<std::string> server, client;
    int count;
    double saved_zero[6] = {}, saved_load[4] = {};  // sensor zero offsets; mass kg, centre m
    if (without_ft) {
        double number = 0;
        iden_cmd.frame.get_fp32s(&number, 1, 1);
        server = {cwd_path("./load_ident_server"), "6", fixed6(tilt), fixed6(number), fixed6(rot)};
        client = {interp, cwd_path("./scripts/load_ident_client.py"), local_addr(), "6"};
        count = kIdenLoadValues;
    } else {
        ft_ssr_get_load_offset(saved_zero, saved_load);
        ft_ssr_clear_load();
        const double zero[6] = {};
        ft_ssr_set_offset(zero);
        server = {cwd_path("./load_ident_server_ft"), "6", fixed6(tilt), fixed6(rot)};
        client = {interp, cwd_path("./scripts/load_ident_client_ft.py"), local_addr(), "6"};
        count = kIdenLoadFtValues;
    }
    progs.init_iden_status();
    int server_slot = -1, client_slot = -1;
    if (programs_allowed({server[0], client[0], client[1]}))
        server_slot = progs.start(server, iden_cmd.client, kIdenRunTimeoutS);
    if (server_slot < 0) {
        log_printf("execute iden_server failed, inx=%d, u8=%d\n", server_slot, u8);
    } else {
        client_slot = progs.start(client, iden_cmd.client, kIdenRunTimeoutS);
        log_printf("execute iden_client, inx=%d, u8=%d\n", client_slot, u8);
        if (client_slot >= 0)
            iden_wait_end(client_slot, kIdenFinishTimeoutS);
        progs.stop(server_slot, true);
    }
    IdenOutcome o;
    read_outcome(&o);
    // A client that never ran identified nothing, whatever the server left in
    // the header, and wrote no result: a result file of an earlier
    // identification must not be answered as this one's.
    const bool ran = client_slot >= 0;
    const bool ok = ran && o.code == 0;
    double values[kIdenLoadFtValues] = {};
    if (ran)
        read_iden_result(kIdenResultFile, values, count);
    else
        values[0] = kIdenNotRun;
    if (!without_ft && !ok) {
        const double com_m[3] = {saved_load[1], saved_load[2], saved_load[3]};
        ft_ssr_set_load_offset(saved_zero, com_m, saved_load[0]);
    }
    if (!iden_stop_.load())
        send_late_reply(*this, ok ? 1 : 0, values, count);
}

void* Rybus_proc::iden_proc(void* arg)
{
    Rybus_proc* p = static_cast<Rybus_proc*>(arg);
    log_printf("iden proc start\n");
    prctl(PR_SET_NAME, "iden_proc");
    const SavedSettings saved = neutralise_settings();
    if (p->iden_kind == kKindFriction)
        p->iden_friction();
    else
        p->iden_load();
    // A processor being torn down leaves the settings alone: the components
    // their paths stop and resynchronise may be gone already.
    if (!p->iden_stop_.load())
        restore_settings(saved);
    p->iden_running.store(0);
    return nullptr;
}

ReplyResult Rybus_proc::start_identification(rybus_t* frame)
{
    const int refused_values = frame->frame.function == 115
                                   ? kIdenFrictionValues
                                   : (load_without_sensor(frame) ? kIdenLoadValues : kIdenLoadFtValues);
    if (frame->frame.function == 115 && !iden_text_plain(iden_text(frame))) {
        // The text becomes a program argument: anything but a plain word is refused.
        set_war(WAR_BAD_PARAM);
        reply_iden_refused(*this, frame, refused_values);
        return ReplyResult::kNoReply;
    }
    std::lock_guard<std::mutex> l(iden_lock_);
    uint8_t idle = 0;
    if (iden_stop_.load() || !iden_running.compare_exchange_strong(idle, 1)) {
        log_printf("The identification has not ended and cannot be identified\n");
        reply_iden_refused(*this, frame, refused_values);
        return ReplyResult::kNoReply;
    }
    if (iden_thread != 0)
        pthread_join(iden_thread, nullptr);  // the last one has ended: it cleared the flag
    iden_kind = frame->frame.function == 115 ? kKindFriction : kKindLoad;
    iden_cmd = *frame;
    iden_thread = create_joinable_thread(&Rybus_proc::iden_proc, this);
    if (iden_thread == 0) {
        iden_running.store(0);
        reply_iden_refused(*this, frame, refused_values);
    }
    return ReplyResult::kNoReply;  // the identification thread replies
}

void Rybus_proc::stop_identification()
{
    std::lock_guard<std::mutex> l(iden_lock_);
    iden_stop_.store(true);
    if (iden_thread != 0)
        pthread_join(iden_thread, nullptr);
    iden_thread = 0;
}

// ---- Configuration and helpers ----

std::string iden_interpreter_path()
{
    std::lock_guard<std::mutex> l(g_interp_lock);
    return g_interpreter.empty() ? platform_path(kIdenDefaultInterpreter) : g_interpreter;
}

void set_iden_interpreter(const std::string& absolute_path)
{
    std::lock_guard<std::mutex> l(g_interp_lock);
    g_interpreter = absolute_path;
}

bool iden_text_plain(const std::string& text)
{
    if (text.empty() || text.size() > static_cast<size_t>(kIdenTextBytes))
        return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

int read_iden_result(const char* path, double* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = 0.0;
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return 0;
    std::stringstream ss(line);
    std::string field;
    int k = 0;
    while (k < n && std::getline(ss, field, ',')) {
        out[k++] = std::strtod(field.c_str(), nullptr);
        if (k == 1 && out[0] == -1.0)
            break;
    }
    return k;
}

namespace {
ReplyResult identification(Rybus_proc& p, rybus_t* f, task_t*) { return p.start_identification(f); }
}  // namespace

void rybus_register_iden_handlers()
{
    rybus_register_builtin(115, identification);
    rybus_register_builtin(204, identification);
}
