#pragma once
// Move-limit checks applied to a candidate joint vector or TCP position: the
// joint-angle limit, the hard joint-angle limit (+-4 pi), the joint-speed
// limit between two consecutive targets and the Cartesian fence.
//
// The speed check counts consecutive calls over limit 2 in a counter its
// caller owns, so the motor loop, the step process and the trajectory check
// count independently. Each check only reports (logs and returns a code); the
// caller reacts.
//
// Every comparison is written so that NaN fails it.
#include <cstdint>

// Consecutive calls in which each of joints 1..6 exceeded speed limit 2.
struct SpeedLimitCount {
    int32_t times[6] = {0, 0, 0, 0, 0, 0};
};

// Results of the speed and fence checks (the angle checks give joint masks).
enum class MoveLimitResult : int {
    kWithin = 0,       // inside the limit
    kOutside = -1,     // speed: a joint over limit 1 (or not a number); fence: the position outside it
    kLimit2Held = -2,  // speed only: limit 2 exceeded for 0.2 s of consecutive calls (limit 3)
};

// The joint-angle limit (the reduced range when reduced): the mask of the joints outside, bit 0 joint 1.
int limit_check_angle(const double joints[7], int reduced, bool to_console);
// The hard joint-angle limit: the mask of the joints outside.
int limit_hard_check_angle(const double joints[7], bool to_console);
// One control cycle apart: prev, curr. On kOutside or kLimit2Held the joint
// (1..6) and its speed go to out_joint and out_speed when given. Joint 7 is
// not tested.
[[nodiscard]] MoveLimitResult check_limit_speed(SpeedLimitCount& count, const double prev[7], const double curr[7], bool quiet,
                      int* out_joint, double* out_speed);
// position: x, y, z in mm. kWithin inside the fence, kOutside outside (silent in teach mode).
[[nodiscard]] MoveLimitResult limit_check_cartesian(const double position[3], bool to_console);
