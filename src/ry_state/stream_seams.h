#pragma once
// The streaming generators of motion modes 1, 6 and 7 as the motor loop and
// the command handlers reach them: one seam (seam/seam.h) per generator.
// They sit below both the servo library (the motor loop steps them) and the
// motion library (which implements them), so neither includes the other.
// The velocity-control generator (modes 4 and 5) is VelocityControl in
// ry_state/ry_seams.h.
//
// The interfaces' own behaviour is the missing generator: no target (the
// cycle sends nothing) and every new target refused.
#include "records/online_cart_limits.h"
#include "records/rybus_t.h"
#include "seam/seam.h"

// Owner: the joint streaming generator (motion mode 1).
struct ServojStream {
    virtual ~ServojStream() = default;
    virtual int next_point(double /*q*/[7]) { return -1; }  // 0 with the cycle's target
    virtual void tcp_velocity(double /*v*/[6]) {}
    virtual void joint_velocity(double /*v*/[7]) {}
    virtual void joint_acceleration(double /*a*/[7]) {}
    // A streamed target (joints 1 to 6 used): 0 taken, -1 refused (not finite, outside the ranges).
    virtual int set_target(const double /*q*/[7]) { return -1; }
    // Target and commanded position := the joints of a motor reset, which always take (the arm is
    // there); the estimates restart from zero.
    virtual void reset(const double /*q*/[7]) {}
};

// Owner: the online joint planner (motion mode 6).
struct OnlineJointStream {
    virtual ~OnlineJointStream() = default;
    // Target out, command followed out, time step s: 0 with a target.
    virtual int update(double /*q*/[7], rybus_t* /*cmd*/, double /*dt*/) { return -1; }
    virtual void reset(const double /*q*/[7]) {}
    // A new target from a command: limits {jerk rad/s^3, acc rad/s^2, speed rad/s}, 7 positions rad;
    // 0 accepted, else refused (-1 without the planner).
    virtual int set_target(const double /*limits*/[3], const double /*q*/[7], const rybus_t* /*cmd*/) { return -1; }
};

// Owner: the online Cartesian target (motion mode 7).
struct OnlineCartStream {
    virtual ~OnlineCartStream() = default;
    // Target out, commanded joints, pose out, command out, time step s: 0 with a target.
    virtual int step(double /*q*/[7], const double /*cmd*/[7], double /*frame*/[16], rybus_t* /*cmd_out*/,
                     double /*dt*/)
    {
        return -1;
    }
    virtual void reset(const double /*q*/[7]) {}
    // A new target from a command: frame (absolute, or relative to the present pose when relative);
    // 0 accepted, else refused (-1 without the generator).
    virtual int set_target(const double /*T*/[16], const OnlineCartLimits& /*lim*/, const rybus_t* /*cmd*/,
                           bool /*relative*/)
    {
        return -1;
    }
};
