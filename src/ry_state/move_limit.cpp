/*
 * Checks joint angles, joint speeds and a Cartesian position against their limits, logging what
 * was exceeded and returning a result for the caller to act on. The angle checks give a bit mask
 * of joints, while the speed and position checks stop at the first violation. Most checks depend
 * only on their arguments and the configuration; the speed check also keeps per-joint counts in
 * the caller's object between cycles, and the position check can switch off the enlarged fence
 * tolerance.
 */
#include "ry_state/move_limit.h"

#include <cmath>

#include "debug/log_write_buf.h"
#include "ry_config/joint_limits.h"
#include "maths/robot_types_basic.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"

// The do/while wrapper makes the macro a single statement, so it can stand in an unbraced if/else
// as it does below.
#define MOVE_LIMIT_LOG(to_console, ...)        \
    do {                                       \
        if (to_console)                        \
            console_printf(__VA_ARGS__);       \
        else                                   \
            log_printf(__VA_ARGS__);           \
    } while (0)

int limit_check_angle(const double joints[7], int reduced, bool to_console) {
    int mask = 0;
    double lo[7] = {}, hi[7] = {};
    if (reduced) {
        Rconfig::get_reduced_joint_range(lo, hi);
        mask = check_joint_range_minmax(joints, lo, hi);
    } else {
        // Outside reduced mode these ranges serve only the messages; the verdict comes from the
        // check for the robot type. A new type needs its own case, as the default reports no
        // joint.
        get_joint_range(lo, hi);
        switch (robot_type) {
            case 3: mask = check_joint_range_type3(joints); break;
            case 5: mask = check_joint_range_type5(joints); break;
            case 6: mask = check_joint_range_type6(joints); break;
            case 7: mask = check_joint_range_type7(joints); break;
            case 8: mask = check_joint_range_type8(joints); break;
            case 9: mask = check_joint_range_type9(joints); break;
            case 11: mask = check_joint_range_type11(joints); break;
            case 12: mask = check_joint_range_type12(joints); break;
            default: mask = 0; break;
        }
    }
    if (mask != 0) {
        if (reduced)
            MOVE_LIMIT_LOG(to_console, "./src/motion/move_limit  Error: angle-%d limit (Reduced Mode):\n", mask);
        else
            MOVE_LIMIT_LOG(to_console, "./src/motion/move_limit  Error: angle-%d limit:\n", mask);
        log_double_array("angles: ", joints, 7, to_console);
        // The mask above counts joints from bit 0: name them in words too.
        for (int j = 0; j < 7; ++j)
            if (mask & (1 << j))
                MOVE_LIMIT_LOG(to_console, "joint %d at %.4f rad is outside its range %.4f .. %.4f rad%s\n", j + 1,
                               joints[j], lo[j], hi[j], reduced ? " (reduced mode)" : "");
    }
    return mask;
}

int limit_hard_check_angle(const double joints[7], bool to_console) {
    const int mask = check_hard_joint_range6(joints);
    if (mask != 0) {
        MOVE_LIMIT_LOG(to_console, "./src/motion/move_limit  Error: hard angle limit:\n");
        log_double_array("angles: ", joints, 7, to_console);
    }
    return mask;
}

// Covers joints 1 to 6. Exceeding the first limit fails at once; exceeding only the second is
// tolerated for a short time. The same count object must be passed each cycle, or that time never
// adds up.
MoveLimitResult check_limit_speed(SpeedLimitCount& count, const double prev[7], const double curr[7], bool quiet,
                                  int* out_joint, double* out_speed) {
    for (int i = 0; i < 6; ++i) {
        // Correct only if prev and curr lie one control cycle apart. At a FREQUENCY of 250, a step
        // of 0.02 rad is 5 rad/s, just under the first limit of about 5.03 for joints 1 to 3.
        const double speed = FREQUENCY * std::fabs(curr[i] - prev[i]);
        const double lim1 = i < 3 ? 1.6 * M_PI : 2.0 * M_PI;
        // Follows the configured speed with a 5 % margin, and joints 4 to 6 get half as much
        // again: a setting of 3 rad/s gives 3.15 and 4.725.
        const double lim2 = i < 3 ? p2p_velo_max * 1.05 : p2p_velo_max * 1.5 * 1.05;
        // For the log only, with the direction kept as its sign: pi rad/s at the joint shows as
        // 3000 rpm.
        const double motor_rpm = (curr[i] - prev[i]) * FREQUENCY / M_PI * 3000.0;
        // A speed equal to a limit passes; NaN fails limit 1.
        if (!(speed <= lim1)) {
            MOVE_LIMIT_LOG(quiet, "./src/motion/move_limit  Error: speed limit 1, joint %d, times = %d\n", i + 1,
                           count.times[i]);
            MOVE_LIMIT_LOG(quiet, "angle_pre: %lf, angle_curr: %lf, motor spd: %lf rpm\n", prev[i], curr[i],
                           motor_rpm);
            if (out_joint) *out_joint = i + 1;
            if (out_speed) *out_speed = speed;
            count.times[i] = 0;
            return MoveLimitResult::kOutside;
        }
        if (!(speed <= lim2)) {
            count.times[i] += 1;
            // Allows less than 0.2 s in a row: at a FREQUENCY of 250, the 50th consecutive cycle
            // fails.
            if (!(count.times[i] < FREQUENCY * 0.2)) {
                MOVE_LIMIT_LOG(quiet, "./src/motion/move_limit  Error: speed limit 3, joint %d, times = %d\n",
                               i + 1, count.times[i]);
                MOVE_LIMIT_LOG(quiet, "angle_pre: %lf, angle_curr: %lf, motor spd: %lf rpm\n", prev[i], curr[i],
                               motor_rpm);
                if (out_joint) *out_joint = i + 1;
                if (out_speed) *out_speed = speed;
                count.times[i] = 0;
                return MoveLimitResult::kLimit2Held;
            }
            if (!quiet) {
                log_printf("./src/motion/move_limit  Warn: speed limit 2, joint %d, times = %d\n", i + 1,
                           count.times[i]);
                log_printf("angle_pre: %lf, angle_curr: %lf, motor spd: %lf rpm\n", prev[i], curr[i], motor_rpm);
            }
            // Skips the reset below, so the count survives to the next cycle.
            continue;
        }
        // One cycle within the limits starts the count over, so only uninterrupted excess adds up.
        count.times[i] = 0;
    }
    return MoveLimitResult::kWithin;
}

MoveLimitResult limit_check_cartesian(const double position[3], bool to_console) {
    const double tol = Rconfig::get_fense_tolerance_enlarged() ? 20.0 : 0.0;
    double fence[6];
    Rconfig::get_fence_limits(fence);
    static const char* const kAxisMsg[3] = {
        "./src/motion/move_limit  Error: X coordinate: (%lf) exceed limit\n",
        "./src/motion/move_limit  Error: Y coordinate: (%lf) exceed limit\n",
        "./src/motion/move_limit  Error: Z coordinate: (%lf) exceed limit\n",
    };
    for (int a = 0; a < 3; ++a) {
        const double x = position[a];
        // The fence array holds the upper limit before the lower one for each axis.
        const double hi = fence[2 * a];
        const double lo = fence[2 * a + 1];
        // Written as "not within" so that a NaN coordinate counts as outside.
        if (!(x <= hi + tol && x >= lo - tol)) {
            // Teach mode suppresses the message only; the result is still kOutside.
            if (get_runing_mode() != MODE_TEACH) MOVE_LIMIT_LOG(to_console, kAxisMsg[a], x);
            return MoveLimitResult::kOutside;
        }
    }
    // The enlarged tolerance ends once all axes are strictly inside the real fence. With an upper
    // limit of 500, a position of 510 passes and keeps it, while 499 can end it.
    if (tol == 20.0) {
        bool inside = true;
        for (int a = 0; a < 3; ++a)
            if (!(position[a] < fence[2 * a] && position[a] > fence[2 * a + 1])) inside = false;
        if (inside) {
            Rconfig::set_fense_tolerance_enlarged(0);
            log_printf("Fense tolerance Changed back.\n");
        }
    }
    return MoveLimitResult::kWithin;
}

#undef MOVE_LIMIT_LOG
