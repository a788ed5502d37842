/*
 * Turns named operations on the joint drives and the force/torque sensor into register
 * transactions of the inherited bus protocol. A single-id call blocks through the protocol's tries
 * and gets back one result, which the checked helpers log on failure and hand on unchanged. The
 * group calls run such transactions one after another over ids 1 to n, so a failure part way
 * leaves the earlier drives already changed. The broadcasts send one frame for all drives and
 * learn nothing about its arrival. The codes of each id's last transaction are kept by the base
 * class, not here.
 */
#include "motor/rservo3_cmd.h"

#include <cstring>

#include "debug/log_write_buf.h"
#include "runtime/rt_helpers.h"

namespace {

constexpr const char* kSrc = "src/motor/rservo3_cmd";

// Applies op to ids 1 .. n in order; the first failure ends the loop.
template <typename Op>
ServoBusResult for_ids(int n, int* out_id, Op op)
{
    // With n below 1 nothing runs and the result is kOk. *out_id is written only on a failure, so
    // callers must not read it after kOk.
    for (int id = 1; id <= n; ++id) {
        const ServoBusResult ret = op(id);
        if (ret != ServoBusResult::kOk) {
            *out_id = id;
            return ret;
        }
    }
    return ServoBusResult::kOk;
}

int16_t word(const uint8_t* p)
{
    // The high byte comes first, and the cast restores the sign: FF 38 gives 0xFF38, which is
    // -200.
    return static_cast<int16_t>(p[0] << 8 | p[1]);
}

// The source line and function of a register operation, which its failure line names.
struct Site {
    int line;
    const char* func;
};
// This has to be a macro: __LINE__ and __func__ must expand inside the calling method, whereas a
// helper function would report itself.
#define MOTOR_SITE Site{__LINE__, __func__}

// The result of one register operation; a failure is logged with what
// failed, the result and the id (and, for a write, the value written).
ServoBusResult checked(ServoBusResult result, Site at, const char* what, int id)
{
    if (result != ServoBusResult::kOk)
        log_printf("[%s %d %s] motor-> !%s! ret:%d id:%d\r\n", kSrc, at.line, at.func, what, bus_code(result), id);
    return result;
}

ServoBusResult checked(ServoBusResult result, Site at, const char* what, int id, const char* label, int value)
{
    if (result != ServoBusResult::kOk)
        log_printf("[%s %d %s] motor-> !%s! ret:%d id:%d %s:%d\r\n", kSrc, at.line, at.func, what, bus_code(result),
                   id, label, value);
    return result;
}

}  // namespace

ServoBusResult Rservo3Cmd::set_able(int id, int en)
{
    // The pause below blocks the calling thread for 200 ms, but the transaction has released the
    // bus lock by then, so other threads can use the bus meanwhile.
    const ServoBusResult ret = checked(write_16b(id, REG_ENABLE, en), MOTOR_SITE, "set able error", id, "en", en);
    // The drive needs the pause to settle its power stage, whether or not it
    // answered; a write that was not sent changed nothing to settle.
    if (ret != ServoBusResult::kNotOpen)
        sleep_us(kEnablePauseUs);
    return ret;
}

ServoBusResult Rservo3Cmd::get_able(int id, int* out)
{
    return checked(read_16b(id, REG_ENABLE, out), MOTOR_SITE, "get able error", id);
}

ServoBusResult Rservo3Cmd::set_motion_mod(int id, int mode)
{
    return checked(write_16b(id, REG_MODE, mode), MOTOR_SITE, "set mode error", id, "mode", mode);
}

ServoBusResult Rservo3Cmd::set_brake_dir(int id, int dir)
{
    return checked(write_16b(id, REG_BRAKE_DIR, dir), MOTOR_SITE, "set brake dir error", id, "dir", dir);
}

ServoBusResult Rservo3Cmd::set_brake(int id, int en)
{
    return checked(write_16b(id, REG_BRAKE, en), MOTOR_SITE, "set brake error", id, "en", en);
}

ServoBusResult Rservo3Cmd::get_brake(int id, int* out)
{
    return checked(read_16b(id, REG_BRAKE, out), MOTOR_SITE, "get brake error", id);
}

ServoBusResult Rservo3Cmd::set_target_pulse(int id, int pulse)
{
    return checked(write_32b(id, REG_TARGET_PULSE, pulse), MOTOR_SITE, "set target pulse error", id, "pulse", pulse);
}

ServoBusResult Rservo3Cmd::get_curr_pulse(int id, int* out)
{
    // The final 0 selects the plain 32-bit read, where an error answer is returned as
    // kErrorAnswer. *out then holds the error code byte, and after a timeout kBusTimeoutValue, so
    // it is a position only after kOk.
    return checked(read_32b(id, REG_CURR_PULSE, out, 0), MOTOR_SITE, "get curr pulse error", id);
}

ServoBusResult Rservo3Cmd::set_target_curr(int id, int curr)
{
    // The frame carries the low 16 bits of the value: -200 goes out as FF 38, while 70000 would go
    // out as 4464. Callers must stay within the signed 16-bit range.
    return checked(write_16b(id, REG_TARGET_CURR, curr), MOTOR_SITE, "set target curr error", id, "curr", curr);
}

ServoBusResult Rservo3Cmd::get_noack_num(int id, int* out)
{
    return checked(read_16b(id, REG_NOACK, out), MOTOR_SITE, "get noack num error", id);
}

ServoBusResult Rservo3Cmd::set_noack_num(int id, int num)
{
    return checked(write_16b(id, REG_NOACK, num), MOTOR_SITE, "set noack num error", id, "num", num);
}

ServoBusResult Rservo3Cmd::set_motion_zero(int id)
{
    return checked(write_16b(id, REG_MOTION_ZERO, 1), MOTOR_SITE, "set motion zero error", id);
}

ServoBusResult Rservo3Cmd::get_hd_type(int id, int* out)
{
    return checked(read_16b(id, REG_HD_TYPE, out), MOTOR_SITE, "get hd type error", id);
}

ServoBusResult Rservo3Cmd::get_currpulse_irefcurr(int id, int* pulse, int* iref, int* temp, int* status)
{
    uint8_t raw[2 * REG_FEEDBACK_COUNT];
    const ServoBusResult ret =
        checked(read_16bs_raw(id, REG_FEEDBACK, REG_FEEDBACK_COUNT, raw), MOTOR_SITE, "get currpulse irefcurr error", id);
    // Bytes that did not arrive are zero in raw, so decoding after a failure would pass off zeros
    // as a position and a status.
    if (ret != ServoBusResult::kOk)
        return ret;
    // High word, then low word, as one signed 32-bit value (the low word is not sign-extended).
    *pulse = static_cast<int32_t>(static_cast<uint32_t>(raw[0]) << 24 | static_cast<uint32_t>(raw[1]) << 16 |
                                  static_cast<uint32_t>(raw[2]) << 8 | raw[3]);
    *iref = word(raw + 4);
    *temp = word(raw + 6);
    *status = word(raw + 8);
    return ret;
}

ServoBusResult Rservo3Cmd::get_force(int id, double out[6])
{
    uint8_t raw[2 * REG_FT_BLOCK_COUNT];
    const ServoBusResult ret = read_16bs_raw(id, REG_FT_BLOCK, REG_FT_BLOCK_COUNT, raw);
    if (ret != ServoBusResult::kOk)
        log_printf("[%s %d %s] FT sensor -> !read data error! ret:%d id:%d\r\n", kSrc, __LINE__, __func__,
                   bus_code(ret), id);
    // On a closed bus or a bad id raw was never filled, so out is left alone. After a timeout or
    // an error answer raw is all zero, and out becomes six times 0.0, which only the result tells
    // from a real reading.
    if (ret == ServoBusResult::kNotOpen)
        return ret;
    for (int k = 0; k < 6; ++k) {
        // Value k starts at byte 4 + 4k, so the last one (k = 5) takes bytes 24 to 27, the end of
        // the 28-byte block.
        const uint8_t* p = raw + 4 + 4 * k;  // skip 0x0010, 0x0011
        uint32_t low = static_cast<uint32_t>(p[0] << 8 | p[1]);
        uint32_t high = static_cast<uint32_t>(p[2] << 8 | p[3]);
        // The low word arrives first: bytes 00 00 3F 80 give low 0 and high 0x3F80, so bits is
        // 0x3F800000, which is 1.0f.
        uint32_t bits = high << 16 | low;
        float f;
        std::memcpy(&f, &bits, sizeof f);
        out[k] = f;
    }
    return ret;
}

ServoBusResult Rservo3Cmd::read_codes(int id, int* result, int* code)
{
    int pulse = 0;
    // The position is discarded; the read serves to refresh the codes stored for this id. A
    // timeout updates the stored result but not the code, which may then stem from an earlier
    // error answer.
    const ServoBusResult ret = checked(read_32b(id, REG_CURR_PULSE, &pulse, 0), MOTOR_SITE, "get curr pulse error", id);
    get_id_codes(id, result, code);
    return ret;
}

void Rservo3Cmd::set_target_pulses_bcast(int n, const int* pulses)
{
    // Values go out in array order without ids. If n is below 1 or the frame would not fit the
    // buffer, nothing is sent and the caller is not told.
    bcast_write_32bs(n, REG_TARGET_PULSE, pulses);
}

void Rservo3Cmd::set_torq_currents_bcast(int n, const int* currents)
{
    bcast_write_16bs(n, REG_TORQUE_FEED, currents);
}

ServoBusResult Rservo3Cmd::set_ables(int n, int en, int* out_id)
{
    // Each set_able pauses by itself, so six drives take at least 6 x 0.2 s + 1.5 s = 2.7 s. A
    // failure skips the final pause and does not undo the drives already switched.
    const ServoBusResult ret = for_ids(n, out_id, [&](int id) { return set_able(id, en); });
    if (ret == ServoBusResult::kOk)
        sleep_us(kEnableAllPauseUs);
    return ret;
}

ServoBusResult Rservo3Cmd::get_ables(int n, int* values, int* out_id)
{
    // Id k fills values[k - 1]. When the loop stops early, the elements after the failing id keep
    // their old contents.
    return for_ids(n, out_id, [&](int id) { return get_able(id, &values[id - 1]); });
}

ServoBusResult Rservo3Cmd::into_pos_mods(int n, int* out_id)
{
    return for_ids(n, out_id, [&](int id) { return set_motion_mod(id, SERVO_MODE_POSITION); });
}

ServoBusResult Rservo3Cmd::into_curr_mods(int n, int* out_id)
{
    return for_ids(n, out_id, [&](int id) { return set_motion_mod(id, SERVO_MODE_CURRENT); });
}

ServoBusResult Rservo3Cmd::set_brakes(int n, int en, int* out_id)
{
    return for_ids(n, out_id, [&](int id) { return set_brake(id, en); });
}

ServoBusResult Rservo3Cmd::set_brake_dirs(int n, const int* dirs, int* out_id)
{
    return for_ids(n, out_id, [&](int id) { return set_brake_dir(id, dirs[id - 1]); });
}

ServoBusResult Rservo3Cmd::set_motion_zeros(int n, int* out_id)
{
    return for_ids(n, out_id, [&](int id) { return set_motion_zero(id); });
}

ServoBusResult Rservo3Cmd::get_curr_pulses(int n, int* pulses, int* out_id)
{
    return for_ids(n, out_id, [&](int id) { return get_curr_pulse(id, &pulses[id - 1]); });
}

ServoBusResult Rservo3Cmd::set_target_currs(int n, const int* values, int* out_id)
{
    return for_ids(n, out_id, [&](int id) { return set_target_curr(id, values[id - 1]); });
}

ServoBusResult Rservo3Cmd::set_noack_nums(int n, const int* values, int* out_id)
{
    // This calls write_16b directly rather than set_noack_num, so a failure prints no "set noack
    // num error" line; the caller has the result and *out_id to report from.
    return for_ids(n, out_id, [&](int id) { return write_16b(id, REG_NOACK, values[id - 1]); });
}

ServoBusResult Rservo3Cmd::get_currpulse_irefcurrs(int n, int* pulses, int* irefs, int* temps, int* status, int* out_id)
{
    return for_ids(n, out_id, [&](int id) {
        return get_currpulse_irefcurr(id, &pulses[id - 1], &irefs[id - 1], &temps[id - 1], &status[id - 1]);
    });
}
