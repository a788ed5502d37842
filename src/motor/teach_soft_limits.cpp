#include "motor/teach_soft_limits.h"

#include <cstring>
#include <limits>

#include "debug/log_write_buf.h"
#include "ry_config/joint_limits.h"

namespace {

// Margins of joints 1-6 (rad): 2° for joints 1-3, 8° for joint 4, 4° for 5 and 6.
constexpr double kMargin[6] = {0.03490658503988659, 0.03490658503988659, 0.03490658503988659,
                               0.13962634015954636, 0.06981317007977318, 0.06981317007977318};
// Position and speed gain registers of the two gain sets.
constexpr int kPosGainReg[2] = {0x0200, 0x0210};
constexpr int kSpdGainReg[2] = {0x0203, 0x0211};

TeachLimitView g_st = {{0, 0, 0, 0, 0, 0}, 0, -1, {}, {}, {}, {}};

// No 16-bit register holds this: a read that succeeds but leaves it in place
// found no joint bus.
constexpr int kUnread = std::numeric_limits<int>::min();

// kOk and *value set when a drive answered; otherwise the failure (kNotOpen
// without a joint bus), *value as given.
ServoBusResult bus_get(TeachBus& bus, int id, int reg, int* value)
{
    int v = kUnread;
    const ServoBusResult ret = bus.get_servo_16b(id, reg, &v);
    if (ret != ServoBusResult::kOk) return ret;
    if (v == kUnread) return ServoBusResult::kNotOpen;
    *value = v;
    return ServoBusResult::kOk;
}
void bus_set(TeachBus& bus, int id, int reg, int value)
{
    // A failed write raises the joint's error in the bus layer; the soft
    // limit goes on regardless.
    (void)bus.set_servo_16b(id, reg, value);
}

// Writes the position and speed gains of joint j (1-based) of the known set.
void write_gains(TeachBus& bus, int j, int pos, int spd)
{
    if (g_st.gain_gen < 0) return;
    bus_set(bus, j, kPosGainReg[g_st.gain_gen], pos);
    bus_set(bus, j, kSpdGainReg[g_st.gain_gen], spd);
}

// Joints under the soft limits: 1-6, but only those the arm has; a five-axis
// arm has no sixth drive, whose reads and writes would fail with a joint error
// and whose never-inside state would count as held for ever.
int limited_joints()
{
    const int n = joint_count_of_type(robot_type);
    return (n <= 0 || n > 6) ? 6 : n;
}

}  // namespace

double teach_limit_margin(int i) { return (i >= 0 && i < 6) ? kMargin[i] : 0.0; }

void read_servo_gains(TeachBus& bus, uint8_t log)
{
    int gen = 0;
    if (bus_get(bus, 1, kRegGainGeneration, &gen) != ServoBusResult::kOk)
        g_st.gain_gen = -1;
    else
        g_st.gain_gen = gen == 2 ? 0 : 1;
    if (g_st.gain_gen < 0) return;
    const int n = limited_joints();
    for (int i = 0; i < n; ++i) {
        const int j = i + 1;
        int v = 0;
        const bool pos_ok = bus_get(bus, j, kPosGainReg[g_st.gain_gen], &v) == ServoBusResult::kOk;
        if (pos_ok) {
            g_st.pos_gain[i] = v;
            g_st.teach_pos_gain[i] = static_cast<int>(v * 0.3);
        }
        const bool spd_ok = bus_get(bus, j, kSpdGainReg[g_st.gain_gen], &v) == ServoBusResult::kOk;
        if (spd_ok) {
            g_st.spd_gain[i] = v;
            g_st.teach_spd_gain[i] = static_cast<int>(v * 0.2);
        }
        if (log == 1 && pos_ok && spd_ok)
            log_printf(g_st.gain_gen == 1 ? "new id : %d pos_kp : %d spd_kp : %d\r\n"
                                          : "old id : %d pos_kp : %d spd_kp : %d\r\n",
                       j, g_st.pos_gain[i], g_st.spd_gain[i]);
    }
}

void teach_mode_limit(TeachBus& bus, const JointArray q)
{
    double lower[kMaxJoints] = {}, upper[kMaxJoints] = {};
    get_joint_range(lower, upper);
    const int n = limited_joints();
    int sum = 0;
    for (int i = 0; i < n; ++i) {
        const int j = i + 1;
        const double m = kMargin[i];
        if (q[i] > lower[i] + m && q[i] <= upper[i] - m) {
            if (g_st.state[i] != 1) {
                g_st.state[i] = 1;
                write_gains(bus, j, g_st.pos_gain[i], g_st.spd_gain[i]);
                bus_set(bus, j, kRegServoMode, kServoModeCurrent);
                log_printf("teach mode limit -> %d return to normal teach mode\n", j);
            }
        } else if (g_st.state[i] != 0) {
            write_gains(bus, j, g_st.teach_pos_gain[i], g_st.teach_spd_gain[i]);
            const double zero[7] = {0, 0, 0, 0, 0, 0, 0};
            bus.set_torques_bcast(zero);
            bus_set(bus, j, kRegServoMode, kServoModePosition);
            // Hold at the edge of the nearer bound: the sign of q picks the
            // wrong side for ranges whose lower bound lies above -margin
            // (type 7 J4 on newer hardware), commanding a jump across the range.
            const double target = (q[i] - lower[i]) < (upper[i] - q[i]) ? lower[i] + m : upper[i] - m;
            (void)bus.set_target_angle(j, target);  // as bus_set: a failure raises the joint's error
            g_st.state[i] = 0;
            log_printf("teach mode limit -> %d into angle soft limit mode\n", j);
        }
        sum += g_st.state[i];
    }
    g_st.held = sum != n ? 1 : 0;
}

void restore_servo_gains(TeachBus& bus)
{
    const int n = limited_joints();
    for (int i = 0; i < n; ++i) write_gains(bus, i + 1, g_st.pos_gain[i], g_st.spd_gain[i]);
}

void exit_teach_mode_limit(TeachBus& bus)
{
    if (g_st.held == 1) {
        restore_servo_gains(bus);
        g_st.held = 0;
    }
}

TeachLimitView teach_limit_view() { return g_st; }

void teach_limit_reset()
{
    std::memset(&g_st, 0, sizeof(g_st));
    g_st.gain_gen = -1;
}
