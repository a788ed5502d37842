#pragma once
// Where the motor loop's torque snapshots go (Rlog::write_buf_tau): the
// torque-data streams, which serve TCP clients and so live above the servo
// bus, plug in here through the seam (seam/seam.h). Not bound, or bound
// with no client connected, a snapshot is not even composed.
#include <cstdint>

// One snapshot of the motor loop.
struct TauSnapshot {
    double q[7];             // joint positions (rad)
    double dq[7];            // joint velocities (rad/s)
    double ddq[7];           // joint accelerations (rad/s^2), not streamed
    double tau_sensed[7];    // sensed joint torques (Nm)
    double tau_model[7];     // model torques (Nm)
    double tau_friction[7];  // model torques with friction (Nm)
    double tau_hold[7];      // holding torques (Nm), not streamed
    double ft[6];            // compensated force/torque sensor values (N, Nm)
    int32_t state;           // state value (the motor loop passes 0)
};

struct TauSink {
    virtual ~TauSink() = default;
    // Whether a snapshot would reach anyone now; called on every motor cycle.
    virtual bool wants_snapshot() { return false; }
    // Takes one snapshot (the motor loop's thread; no allocation, no file I/O).
    virtual void publish(const TauSnapshot&) {}
};
