#pragma once
// Velocity control (motion modes 4, joint velocity, and 5, Cartesian
// velocity): clients command velocities instead of positions. Every new
// command is approached with a jerk-limited ramp; the motion stops by itself
// when the command's duration has run out or when the client connection that
// sent it is gone. The motor loop calls step() once per control cycle; the
// velocity commands call set_joint / set_cartesian; the motion-mode setter
// picks the sub-mode. One priority-inheriting mutex guards the whole state.
#include <pthread.h>

#include <cstdint>

#include "records/rybus_t.h"
#include "ry_state/ry_seams.h"
#include "seam/seam.h"

// Owner: the command servers' connections. Whether the connection a command
// came from still stands: the same slot, socket and generation (a slot and
// even its socket number are reused by later connections), and connected.
// Asked by the motor loop every cycle, so it must not wait for a lock a
// sending thread holds: a connection busy sending stands. Without command
// servers no command has a connection: it stands.
struct ConnectionWatch {
    virtual ~ConnectionWatch() = default;
    virtual bool stands(const rybus_t* /*cmd*/) { return true; }
};

// The whole state of the generator (under VelocityCtrl's mutex).
struct VelocityCtrlState {
    double lin_target[3];       // target linear velocity, base frame, mm/s (as ramped)
    double ang_target[3];       // target angular velocity, base frame, rad/s (as ramped)
    double lin_cmd[6];          // the last taken Cartesian command as given (linear mm/s, angular rad/s)
    double lin_cur[3];          // current linear velocity, mm/s
    double ang_cur[3];          // current angular velocity, rad/s
    double lin_dir[3];          // unit direction of the linear ramp (target - current)
    double ang_dir[3];          // unit direction of the angular ramp
    double lin_mag;             // linear ramp goal |target - current|, mm/s
    double ang_mag;             // angular ramp goal, rad/s
    double lin_ramp_v;          // linear ramp velocity, mm/s
    double lin_ramp_a;          // linear ramp acceleration, mm/s^2
    double ang_ramp_v;          // angular ramp velocity, rad/s
    double ang_ramp_a;          // angular ramp acceleration, rad/s^2
    double joint_target[7];     // target joint velocities, rad/s
    double joint_cur[7];        // current joint velocities, rad/s
    double joint_acc[7];        // joint accelerations, rad/s^2
    double joint_diff[7];       // target - current at the last new command (synchronised ramp), rad/s
    int32_t lead;               // leading joint of the synchronised ramp (largest |difference|)
    uint8_t new_target;         // 1: a command (or a stop) arrived since the last step
    uint8_t space;              // 0 joint, 1 Cartesian
    uint8_t sync;               // joint velocities ramp together, scaled to the leading joint
    int32_t tool;               // Cartesian velocities are given in the tool frame
    double duration_us;         // duration of the command, us (0: no limit)
    int64_t deadline_us;        // end of the command on the monotonic clock, us
    uint8_t stopped;            // 1 after a stop, until the next command
    uint8_t has_route;          // 1 when `route` holds a client connection to watch
    rybus_t route;              // the command whose connection is watched (client, socket, generation)
    uint8_t fresh;              // 1 after a reset, cleared by the first step
};

class VelocityCtrl final : public VelocityControl {
public:
    // ---- tolerances and limits ----
    // A Cartesian command this close to the last is the same command: its
    // linear part within kCartSameLinTolMmS and its angular part within
    // kCartSameAngTolRadS (each part's own norm).
    static constexpr double kCartSameLinTolMmS = 1e-6;   // mm/s
    static constexpr double kCartSameAngTolRadS = 1e-6;  // rad/s
    static constexpr double kJointIdleTarget = 1e-6; // rad/s: a target below this is "stop"
    static constexpr double kJointIdleSpeed = 0.01;  // rad/s: a joint this slow with a stop target rests
    static constexpr double kJointSnap = 0.001;      // rad/s: closer than this the velocity takes the target
    static constexpr double kLeadTiny = 1e-6;        // rad/s: a leading difference this small scales nothing
    static constexpr double kDirTiny = 1e-6;         // mm/s or rad/s (linear or angular ramp): shorter has no direction
    static constexpr double kAxisSnap = 1e-5;        // a unit direction this close to an axis is that axis
    static constexpr double kAngJerk = 500.0;        // rad/s^3, angular ramp jerk
    static constexpr double kAngAcc = 30.0;          // rad/s^2, angular ramp acceleration
    static constexpr double kOrientTol = 0.02;       // orientation miss of the IK solution, sin(angle)
    // Longest duration kept (s, about 115 days): a longer (or infinite) one is
    // clamped so that the deadline in us cannot overflow.
    static constexpr double kMaxDuration = 1e7;

    VelocityCtrl();
    ~VelocityCtrl() override;

    void set_space(uint8_t space) override;
    int set_joint(const double v[7], uint8_t sync, const rybus_t* cmd, double duration) override;
    int set_cartesian(const double v[6], int32_t tool, const rybus_t* cmd, double duration) override;
    int step(double q[7], const double cmd[7], const double frame[16]) override;
    void reset() override;

    // A copy of the state (tests and diagnostics).
    VelocityCtrlState snapshot();

private:
    // Duration, deadline, stop flag and watched connection of a taken command (under the mutex).
    void take_command(const rybus_t* cmd, double duration);
    void stop_locked();
    int joint_step(double q[7], const double cmd[7]);
    int cart_step(double q[7], const double cmd[7], const double frame[16]);

    pthread_mutex_t lock_;
    VelocityCtrlState s_{};
};

// The process-wide velocity-control generator.
VelocityCtrl& velocity_ctrl();
