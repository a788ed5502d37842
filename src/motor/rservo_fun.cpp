#include "motor/rservo_fun.h"

#include <atomic>
#include <cstdio>

#include "debug/log_write_buf.h"
#include "motor/rservo3_cmd.h"
#include "motor/teach_soft_limits.h"
#include "model/robotics_dynamics.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"
#include "runtime/rt_helpers.h"

double gear_ratio[7] = {100, 100, 100, 1, 2.4, 1, 1};

namespace {

constexpr const char* kSrc = "src/motor/rservo_fun";
constexpr double kDegPerRad = 57.29577951308232;
constexpr double kPulsesPerTurn = 32768.0;
constexpr int kRobotTypeGear160 = 11;   // the arm type with the 160:1 and 101:1 gears on joints 2 and 3
constexpr int kHdTypeAE = 3;            // hardware type with its own torque constants
constexpr int kInitPauseUs = 500000;
constexpr int kHdTypeWaitTries = 20;
constexpr int kHdTypeWaitUs = 100000;
constexpr int kWindowCalls = 9;         // counted calls after a first failure that a second one must fall in

std::atomic<Rservo3Cmd*> g_bus{nullptr};
int g_bus_err_flag = 0;   // set by the first failure of a window; the motor loop reads and clears it
int g_err_cnt = 0;        // error-counting window: 0 closed, 1 open
int g_time_cnt = 0;       // calls counted since the window opened

Rservo3Cmd* bus()
{
    return g_bus.load(std::memory_order_acquire);
}

// The joint bus's gate: while an emergency-stop input is held no write that
// could enable a drive leaves, whoever asks and however long the step that
// asks has taken. The enable register is 16 bits; a 32-bit write at it holds
// it in its high word, one at the register before it in its low word.
const char* joint_write_gate(int /*id*/, int reg, int32_t value, int width)
{
    if (get_estop_held() == 0)
        return nullptr;
    const uint32_t v = static_cast<uint32_t>(value);
    const bool enables = width == 2 ? reg == REG_ENABLE && (v & 0xFFFFu) != 0
                                    : (reg == REG_ENABLE && (v >> 16) != 0) || (reg == REG_ENABLE - 1 && (v & 0xFFFFu) != 0);
    return enables ? "an enable write while an emergency-stop input is held" : nullptr;
}

// A failed transaction becomes controller error 10 + id.
ServoBusResult raise(ServoBusResult ret, int id, int line, const char* fn)
{
    if (ret != ServoBusResult::kOk) {
        set_err(10 + id);
        log_printf("Error: [%s %d %s]ret=%d,id=%d\n", kSrc, line, fn, bus_code(ret), id);
    }
    return ret;
}
#define RAISE(ret, id) raise((ret), (id), __LINE__, __func__)

// One operation on one id: kOk without a bus, else its result, raised as 10 + id.
template <typename Op>
ServoBusResult on_one(int id, int line, const char* fn, Op op)
{
    Rservo3Cmd* b = bus();
    return b == nullptr ? ServoBusResult::kOk : raise(op(b), id, line, fn);
}

// A loop operation over joints 1 .. 6: kOk without a bus, else its result, raised for the failing id.
template <typename Op>
ServoBusResult on_all(int line, const char* fn, Op op)
{
    Rservo3Cmd* b = bus();
    if (b == nullptr)
        return ServoBusResult::kOk;
    int id = 0;
    const ServoBusResult ret = op(b, &id);
    return raise(ret, id, line, fn);
}

#define ON_ONE(id, call) on_one((id), __LINE__, __func__, [&](Rservo3Cmd* b) { return b->call; })
#define ON_ALL(call) on_all(__LINE__, __func__, [&](Rservo3Cmd* b, int* failed_id) { return b->call; })

}  // namespace

namespace RservoFun {

void select_torque_constants(int type, int hd_type)
{
    if (hd_type != kHdTypeAE)
        return;
    static const double kType7[6] = {0.067, 0.067, 0.0573, 0.0573, 0.0573, 0.056};
    static const double kType6[6] = {0.067, 0.067, 0.0573, 0.0573, 0.056, 0.056};
    static const double kType5[5] = {0.067, 0.067, 0.0573, 0.056, 0.056};
    const double* src = nullptr;
    int n = 0;
    if (type == 7) {
        src = kType7, n = 6;
        stderr_printf("KELO7 8405: Torque constant OVERWRITE! \n");
    } else if (type == 6) {
        src = kType6, n = 6;
        stderr_printf("KELO6 8405: Torque constant OVERWRITE! \n");
    } else if (type == 5) {
        src = kType5, n = 5;
        stderr_printf("KELO5 8405: Torque constant OVERWRITE! \n");
    } else {
        log_printf("\n[Torque constant Config ERROR! ] Please check the model and SN !!!\n\n");
        return;
    }
    for (int k = 0; k < n; ++k)
        torque_const[k] = src[k];
}

ServoBusResult init()
{
    // The configuration has put the device path under the platform root already.
    set_motor_bus(new Rservo3Cmd(motor_485_dev.c_str(), kMotorBusPriority, "motor_485"));
    if (robot_type == kRobotTypeGear160) {
        gear_ratio[1] = 160;
        gear_ratio[2] = 101;
    }
    select_torque_constants(robot_type, Rconfig::get_controller_hd_type());
    sleep_us(kInitPauseUs);
    const int zeros[kServoJoints] = {};
    return set_target_currs(zeros);
}

Rservo3Cmd* motor_bus()
{
    return bus();
}

void set_motor_bus(Rservo3Cmd* b)
{
    if (b != nullptr)
        b->set_write_gate(&joint_write_gate);
    g_bus.store(b, std::memory_order_release);
}

// ---------------------------------------------------------------- single registers

ServoBusResult set_servo_16b(int id, int reg, int value)
{
    return ON_ONE(id, write_16b(id, reg, value));
}

ServoBusResult get_servo_16b(int id, int reg, int* value)
{
    return ON_ONE(id, read_16b(id, reg, value));
}

ServoBusResult set_servo_32b(int id, int reg, int value)
{
    return ON_ONE(id, write_32b(id, reg, value));
}

ServoBusResult get_servo_32b(int id, int reg, int* value, int error_value)
{
    return ON_ONE(id, read_32b(id, reg, value, error_value));
}

ServoBusResult set_able(int id, int en)
{
    return ON_ONE(id, set_able(id, en));
}

ServoBusResult set_brake(int id, int en)
{
    return ON_ONE(id, set_brake(id, en));
}

ServoBusResult set_motion_zero(int id)
{
    return ON_ONE(id, set_motion_zero(id));
}

ServoBusResult set_target_angle(int id, double angle)
{
    int pulse = 0;
    angle_to_pulse(id, &pulse, angle);
    return ON_ONE(id, set_target_pulse(id, pulse));
}

ServoBusResult get_noack_num(int id, int* value)
{
    return ON_ONE(id, get_noack_num(id, value));
}

ServoBusResult set_noack_num(int id, int value)
{
    return ON_ONE(id, set_noack_num(id, value));
}

// ---------------------------------------------------------------- all joints

ServoBusResult set_ables(int en)
{
    if (bus() == nullptr)
        return ServoBusResult::kOk;
    // Brake directions follow the gravity load at the present angles, so that a
    // released brake lets the joint go the way it is already pulled.
    double angles[7] = {};
    ServoBusResult ret = get_curr_angles(angles);
    if (ret != ServoBusResult::kOk)
        return ret;  // no brake directions from angles that were not read
    // Without a dynamics model no joint carries a load (direction 1 everywhere).
    const double zeros[7] = {};
    double gravity[7] = {}, with_friction[7] = {};
    (void)RoboticsDynamics::get_model_torques(angles, zeros, zeros, gravity, with_friction, nullptr);
    int dirs[kServoJoints];
    for (int k = 0; k < kServoJoints; ++k)
        dirs[k] = gravity[k] > 0 ? 0 : 1;
    int id = 0;
    (void)bus()->set_brake_dirs(kServoJoints, dirs, &id);  // a failure here is not a fault of its own
    ret = bus()->set_ables(kServoJoints, en, &id);
    return RAISE(ret, id);
}

ServoBusResult get_ables(int values[6])
{
    return ON_ALL(get_ables(kServoJoints, values, failed_id));
}

ServoBusResult into_pos_mods()
{
    return ON_ALL(into_pos_mods(kServoJoints, failed_id));
}

ServoBusResult into_curr_mods()
{
    return ON_ALL(into_curr_mods(kServoJoints, failed_id));
}

ServoBusResult set_brakes(int en)
{
    return ON_ALL(set_brakes(kServoJoints, en, failed_id));
}

ServoBusResult set_motion_zeros()
{
    return ON_ALL(set_motion_zeros(kServoJoints, failed_id));
}

ServoBusResult get_curr_angles(double angles[7])
{
    if (bus() == nullptr)
        return ServoBusResult::kOk;
    int pulses[7] = {};
    int id = 0;
    const ServoBusResult ret = bus()->get_curr_pulses(kServoJoints, pulses, &id);
    pulses_to_angles(ret == ServoBusResult::kOk ? kServoJoints : id - 1, pulses, angles);
    return RAISE(ret, id);
}

void set_target_angles_bcast(const double angles[6])
{
    if (bus() == nullptr)
        return;
    int pulses[kServoJoints];
    angles_to_pulses(kServoJoints, angles, pulses);
    bus()->set_target_pulses_bcast(kServoJoints, pulses);
}

void set_torques_bcast(const double torques[6])
{
    if (bus() == nullptr)
        return;
    int currents[kServoJoints];
    torques_to_currents(torques, currents, kServoJoints);
    bus()->set_torq_currents_bcast(kServoJoints, currents);
}

ServoBusResult set_target_currs(const int values[6])
{
    return ON_ALL(set_target_currs(kServoJoints, values, failed_id));
}

ServoBusResult set_noack_nums(const int values[6])
{
    return ON_ALL(set_noack_nums(kServoJoints, values, failed_id));
}

// ---------------------------------------------------------------- per-cycle reads

ServoBusResult get_curr_feedback(double angles[7], double torques[7], int temps[7], int status[7], double currents[7])
{
    if (bus() == nullptr)
        return ServoBusResult::kOk;
    int pulses[7] = {};
    int irefs[7] = {};
    int id = 0;
    const ServoBusResult ret = bus()->get_currpulse_irefcurrs(kServoJoints, pulses, irefs, temps, status, &id);
    check_ret_new(ret, id);
    if (ret == ServoBusResult::kOk) {
        for (int k = 0; k < 7; ++k)
            currents[k] = irefs[k] / 100.0;
        pulses_to_angles(kServoJoints, pulses, angles);
        currents_to_torques(irefs, torques, kServoJoints);
    }
    return ret;
}

ServoBusResult get_ft_data(int id, double out[6])
{
    if (bus() == nullptr)
        return ServoBusResult::kOk;
    double values[6] = {};
    const ServoBusResult ret = bus()->get_force(id, values);
    if (ret == ServoBusResult::kOk)
        for (int k = 0; k < 6; ++k)
            out[k] = values[k];
    // The sensor's misses are the force/torque unit's to count (two in a row are
    // its error 50): in the drives' window they would become a drive error
    // (10 + id) that a client cannot tell from a fault of the tool's end device.
    return ret;
}

ServoBusResult get_curr_state(double angles[7], uint32_t* enable_mask, uint32_t* brake_mask)
{
    *enable_mask = 0;
    *brake_mask = 0;
    if (bus() == nullptr)
        return ServoBusResult::kOk;
    const ServoBusResult ret = get_curr_angles(angles);
    if (ret != ServoBusResult::kOk)
        return ret;
    for (int k = 1; k <= kServoJoints; ++k) {
        // A failed read hands back its error code or 1003 instead of a state: count only answered reads.
        int enabled = 0, brake = 0;
        const ServoBusResult r_en = bus()->get_able(k, &enabled);
        const ServoBusResult r_br = bus()->get_brake(k, &brake);
        if (r_en != ServoBusResult::kOk)
            enabled = 0;
        if (r_br != ServoBusResult::kOk)
            brake = 0;
        const ServoBusResult r = r_en != ServoBusResult::kOk ? r_en : r_br;
        if (r != ServoBusResult::kOk) {
            set_err(10 + k);
            log_printf("Error: [%s %d %s]ret=%d,id=%d\n", kSrc, __LINE__, "get_curr_state", bus_code(r), k);
        }
        if (brake != 0)
            *brake_mask |= 1u << (k - 1);
        if (enabled != 0)
            *enable_mask |= 1u << (k - 1), *brake_mask |= 1u << (k - 1);  // an enabled joint has its brake off
    }
    // A joint that did not answer has raised its error and counts as disabled: the state is read.
    return ServoBusResult::kOk;
}

// ---------------------------------------------------------------- codes and flags

void get_servo_codes(int id, int* result, int* code)
{
    if (bus() == nullptr)
        return;
    bus()->get_codes(id, result, code);
}

ServoBusResult get_hd_type(int* value)
{
    for (int i = 0; i < kHdTypeWaitTries && bus() == nullptr; ++i)
        sleep_us(kHdTypeWaitUs);
    if (bus() == nullptr)
        return ServoBusResult::kNotOpen;
    const ServoBusResult ret = bus()->get_hd_type(1, value);
    stderr_printf("\nget_hd_type: get: %d\n\n", *value);
    return ret;
}

void pack_servo_codes(uint8_t* buf, uint32_t* len)
{
    ServoCodeBlock block = {};
    for (int id = 1; id <= kServoJoints; ++id) {
        int result = 0, code = 0;
        get_servo_codes(id, &result, &code);
        block.codes[2 * (id - 1)] = static_cast<uint8_t>(result);
        block.codes[2 * (id - 1) + 1] = static_cast<uint8_t>(code);
    }
    for (int i = 0; i < 14; ++i)
        buf[(*len)++] = block.codes[i];
}

void set_bus_err_flag(int value)
{
    g_bus_err_flag = value;
}

int get_bus_err_flag()
{
    return g_bus_err_flag;
}

void check_ret_new(ServoBusResult ret, int id)
{
    if (g_err_cnt == 0) {
        if (ret == ServoBusResult::kOk)
            return;
        g_time_cnt = 0;
        g_bus_err_flag = 1;
        g_err_cnt = 1;
        log_printf("Info: [%s %d %s]time_cnt=%d,err_cnt=%d\n", kSrc, __LINE__, "check_ret_new", g_time_cnt, g_err_cnt);
        return;
    }
    ++g_time_cnt;
    if (g_time_cnt > kWindowCalls) {
        g_time_cnt = 0;
        g_err_cnt = 0;
        return;
    }
    if (ret != ServoBusResult::kOk) {
        log_printf("Info: [%s %d %s]time_cnt=%d,err_cnt=%d\n", kSrc, __LINE__, "check_ret_new", g_time_cnt, g_err_cnt);
        set_err(10 + id);
        g_time_cnt = 0;
        g_err_cnt = 0;
        log_printf("Error: [%s %d %s] new ret=%d,id=%d\n", kSrc, __LINE__, "check_ret_new", bus_code(ret), id);
    }
}

void reset_error_window()
{
    g_time_cnt = 0;
    g_err_cnt = 0;
    g_bus_err_flag = 0;
}

// ---------------------------------------------------------------- conversions

void pulses_to_angles(int n, const int* pulses, double* rad)
{
    for (int k = 0; k < n; ++k)
        rad[k] = pulses[k] * 360.0 / kPulsesPerTurn / kDegPerRad / gear_ratio[k];
}

void angle_to_pulse(int id, int* pulse, double rad)
{
    if (id < 1 || id > 7)
        return;
    *pulse = static_cast<int>(rad / 360.0 * kPulsesPerTurn * kDegPerRad * gear_ratio[id - 1]);
}

void angles_to_pulses(int n, const double* rad, int* pulses)
{
    for (int k = 0; k < n; ++k)
        angle_to_pulse(k + 1, &pulses[k], rad[k]);
}

void torques_to_currents(const double* torques, int* currents, int n)
{
    for (int k = 0; k < n && k < 6; ++k)
        currents[k] = static_cast<int>(torques[k] / gear_ratio[k] / torque_const[k] * 100.0);
}

void currents_to_torques(const int* currents, double* torques, int n)
{
    for (int k = 0; k < n && k < 6; ++k)
        torques[k] = currents[k] * gear_ratio[k] * torque_const[k] / 100.0;
}

}  // namespace RservoFun

namespace {
struct RservoBus final : ServoBus {
    ServoBusResult get_servo_16b(int id, int reg, int* value) override
    {
        return RservoFun::get_servo_16b(id, reg, value);
    }
    ServoBusResult get_hd_type(int* value) override { return RservoFun::get_hd_type(value); }
    void pack_codes(uint8_t* buf, uint32_t* len) override { RservoFun::pack_servo_codes(buf, len); }
};
}  // namespace

ServoBus& rservo_servo_bus()
{
    static RservoBus bus;
    return bus;
}

namespace {
struct RservoTeachBus final : TeachBus {
    ServoBusResult get_servo_16b(int id, int reg, int* value) override
    {
        return RservoFun::get_servo_16b(id, reg, value);
    }
    ServoBusResult set_servo_16b(int id, int reg, int value) override
    {
        return RservoFun::set_servo_16b(id, reg, value);
    }
    ServoBusResult set_target_angle(int id, double angle) override { return RservoFun::set_target_angle(id, angle); }
    void set_torques_bcast(const double tau[7]) override
    {
        RservoFun::set_torques_bcast(tau);  // joints 1 .. 6 carry torque
    }
};
}  // namespace

TeachBus& joint_teach_bus()
{
    static RservoTeachBus bus;
    return bus;
}
