#pragma once
// Stand-ins of the robot the register map is handed, and of the component
// table, the joint drives, the tool board and the offline-task runner behind
// the Modbus slave's seams, with what a test sets or checks; the RTU settings in a scratch configuration;
// small helpers for frames.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "modbusrtu/reg_map.h"
#include "ry_config/ry_config.h"
#include "ry_state/offline_tasks.h"
#include "ry_state/ry_seams.h"
#include "rybus/drive_ops.h"
#include "support/state_scope.h"

using Bytes = std::vector<uint8_t>;

// The test sets the values while a server thread answers from them: each is
// an atomic of its own (the order between the two runs through a client
// process and a socket, which a race detector cannot see). The run state,
// mode, codes, pose and joints the register map reads from the process's
// robot state, which the fake holds idle for its lifetime and puts back after;
// the run state and mode it sets land there as they are asked for.
struct FakeRobot : ModbusRobot {
    RobotStateScope state;
    std::mutex m;
    std::atomic<int32_t> counter{0};
    std::atomic<int32_t> temps[7] = {0, 0, 0, 0, 0, 0, 0};
    std::atomic<double> speeds[7] = {0, 0, 0, 0, 0, 0, 0};
    std::atomic<double> tcp_speed{0};
    std::atomic<double> mass{0}, com[3] = {0, 0, 0};
    std::atomic<double> world[6] = {0, 0, 0, 0, 0, 0}, tcp[6] = {0, 0, 0, 0, 0, 0};
    std::atomic<int> reduced{0}, fence{0};
    std::atomic<int> payload_check{-1};
    std::vector<std::string> calls;  // state changes in order: "runing 4", "mode 2", ...

    void note(const std::string& s)
    {
        std::lock_guard<std::mutex> l(m);
        calls.push_back(s);
    }
    RunRequestResult set_runing(int v) override
    {
        note("runing " + std::to_string(v));
        RobotStateScope::runing(v);
        return RunRequestResult::kDone;
    }
    int set_runing_mode(uint32_t v) override
    {
        note("mode " + std::to_string(v));
        if (v == 3 || v > 11)
            return -1;
        RobotStateScope::mode(v);
        return 0;
    }
    void set_payload_check_done(int v) override { payload_check = v; }
    int32_t get_counter() override { return counter; }
    void get_joint_temp(int32_t t[7]) override
    {
        for (int i = 0; i < 7; ++i)
            t[i] = temps[i];
    }
    void get_tcp_speed(double* v) override { *v = tcp_speed; }
    void get_load(double* m_, double c[3]) override
    {
        *m_ = mass;
        for (int i = 0; i < 3; ++i)
            c[i] = com[i];
    }
    void get_world_tcp_offset(double w[6], double t[6]) override
    {
        for (int i = 0; i < 6; ++i) {
            w[i] = world[i];
            t[i] = tcp[i];
        }
    }
    int get_reduced_on() override { return reduced; }
    void set_reduced_on(int v) override { reduced = v; }
    int get_fense_on() override { return fence; }
    void set_fense_on(int v) override { fence = v; }
    double control_period() override { return 0.004; }
};

// Holds a TCP pose in the robot state's pose cache, for the joints it holds
// now: rpy is x, y, z mm and roll, pitch, yaw rad; rotvec the same position
// and the rotation vector rad.
inline void hold_tcp_pose(const double rpy[6], const double rotvec[6])
{
    Rstate& s = ry_state_block();
    pthread_mutex_lock(&s.mutex);
    std::copy(rpy, rpy + 6, s.tcp_pose);
    std::copy(rotvec, rotvec + 6, s.tcp_pose_rotvec);
    s.tcp_cache_gen = s.joint_gen;
    s.tcp_cache_sim = s.simulation.load() != 0 ? 1 : 0;
    s.tcp_cache_valid = 1;
    pthread_mutex_unlock(&s.mutex);
}

// The component table's stop-and-resynchronise step.
struct FakeTable : ComponentTable {
    FakeRobot* robot = nullptr;  // resets are noted in its call list
    ResetResult reset(bool from_drives) override
    {
        if (robot != nullptr)
            robot->note(std::string("reset ") + (from_drives ? "1" : "0"));
        return ResetResult::kOk;
    }
};

// The joint drives and the motor loop's joint speeds, as the command side's operations.
struct FakeJoints : DriveOps {
    FakeRobot* robot = nullptr;  // drive calls are noted in its call list
    int ables[6] = {0, 0, 0, 0, 0, 0};
    int fail = 0;  // bus result of set_able and set_brake (ServoBusResult's number)
    ServoBusResult set_able(int j, int en) override
    {
        robot->note("able " + std::to_string(j) + " " + std::to_string(en));
        if (fail == 0)
            ables[j - 1] = en;
        return static_cast<ServoBusResult>(fail);
    }
    ServoBusResult get_ables(int v[6]) override
    {
        for (int i = 0; i < 6; ++i)
            v[i] = ables[i];
        return ServoBusResult::kOk;
    }
    ServoBusResult into_pos_mods() override
    {
        robot->note("pos_mods");
        return ServoBusResult::kOk;
    }
    // The motor loop's joint speeds, as the robot's speeds say.
    void get_joint_speeds(double v[7]) override
    {
        for (int i = 0; i < 7; ++i)
            v[i] = robot->speeds[i];
    }
    ServoBusResult set_brake(int j, int en) override
    {
        robot->note("brake " + std::to_string(j) + " " + std::to_string(en));
        return static_cast<ServoBusResult>(fail);
    }
};

struct FakeToolIo : ToolIo {
    uint8_t tool_do = 0;
    int regs[0x20] = {};      // tool registers 0x0A00 + i
    int fail = 0;            // bus result of every bus call (ServoBusResult's number)
    std::vector<int> writes;  // values written to 0x0A15
    uint8_t get_tool_do() override { return tool_do; }
    ServoBusResult refused() const
    {
        return fail != 0 ? static_cast<ServoBusResult>(fail) : ServoBusResult::kNotOpen;
    }
    ServoBusResult get_servo_16b(int id, int reg, int* v) override
    {
        if (fail != 0 || id != 9)
            return refused();
        *v = regs[reg - 0x0A00];
        return ServoBusResult::kOk;
    }
    ServoBusResult set_servo_16b(int id, int reg, int v) override
    {
        if (fail != 0 || id != 9)
            return refused();
        if (reg == 0x0A15)
            writes.push_back(v);
        return ServoBusResult::kOk;
    }
};

struct FakeOfflineTasks : OfflineTasks {
    std::mutex m;
    int finished = 1;
    int refuse = 0;  // non-zero: execute answers -1 (the command could not be handed over)
    std::vector<std::vector<std::string>> started;
    int is_finished() override
    {
        std::lock_guard<std::mutex> l(m);
        return finished;
    }
    int execute(const char* const* argv) override
    {
        std::lock_guard<std::mutex> l(m);
        std::vector<std::string> words;
        for (int i = 0; argv[i] != nullptr; ++i)
            words.emplace_back(argv[i]);
        started.push_back(words);
        if (refuse != 0)
            return -1;
        finished = 0;
        return 0;
    }
};

// The RTU line's settings are the configuration's own: a test sets them there,
// with the line's device, and works in a scratch directory holding the
// configuration file the server saves. Lives longer than any server.
struct RtuScratchConfig {
    std::string dir;
    char old[512] = {};
    RtuScratchConfig()
    {
        char tmpl[] = "/tmp/kelo_rtu_XXXXXX";
        if (mkdtemp(tmpl) == nullptr || getcwd(old, sizeof(old)) == nullptr || chdir(tmpl) != 0)
            std::abort();
        dir = tmpl;
        std::ofstream(Rconfig::get_file_name()).flush();  // empty: every key at its default
        Rconfig::set_modbus_rtu_server_id(1);
        Rconfig::set_modbus_rtu_server_baud_code(1);
        Rconfig::set_modbus_rtu_server_stop_bit(1);
        Rconfig::set_modbus_rtu_server_parity_code(0);
    }
    ~RtuScratchConfig()
    {
        if (chdir(old) != 0)
            std::abort();
        const std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    // The configuration file as last saved.
    static std::string saved()
    {
        std::stringstream ss;
        ss << std::ifstream(Rconfig::get_file_name()).rdbuf();
        return ss.str();
    }
    static bool saved_has(const std::string& line) { return saved().find(line) != std::string::npos; }
};

// A Modbus TCP request: MBAP header (protocol 0) with unit id, then the PDU.
inline Bytes mbap(uint16_t tid, uint8_t unit, const Bytes& pdu)
{
    const size_t len = pdu.size() + 1;
    Bytes b = {uint8_t(tid >> 8), uint8_t(tid), 0, 0, uint8_t(len >> 8), uint8_t(len), unit};
    b.insert(b.end(), pdu.begin(), pdu.end());
    return b;
}

inline Bytes u16s(std::initializer_list<int> vals)
{
    Bytes b;
    for (int v : vals) {
        b.push_back(uint8_t(v >> 8));
        b.push_back(uint8_t(v));
    }
    return b;
}

inline Bytes join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
