#pragma once
// Torque-data streams (feature flag log): the motor loop publishes a snapshot
// of joint and torque data; one client on port 30009 and one on port 30010 each
// receive it as frames of little-endian float32 values.
#include <cstdint>

#include "debug/tau_sink.h"

// What a client thread takes from a snapshot: values x 1000, the state unscaled.
struct TauStreamValues {
    double q[7];             // joint positions x 1000
    double dq[7];            // joint velocities x 1000
    double tau_sensed[7];    // sensed joint torques x 1000
    double tau_model[7];     // model torques x 1000
    double tau_friction[7];  // model torques with friction x 1000
    double ft[6];            // force/torque sensor values x 1000
    double state;            // state value, unscaled
};

constexpr int kTauFrameBytes = 152;    // port 30009: 38 float32
constexpr int kFtTauFrameBytes = 88;   // port 30010: 22 float32
constexpr int kTauStreamPort = 30009;
constexpr int kFtTauStreamPort = 30010;

void tau_snapshot_publish(const TauSnapshot& snap);
// 0 with the values of a new snapshot (and the new-data flag cleared), -1 when none is new.
int tau_snapshot_take(TauStreamValues* out);
// count doubles as consecutive little-endian float32 values.
void put_fp32s_le(const double* values, uint8_t* out, int count);
// Frames of the two ports; `counter` is the connection's frame counter.
void build_tau_frame(const TauStreamValues& v, double counter, uint8_t out[kTauFrameBytes]);
void build_ft_tau_frame(const TauStreamValues& v, double counter, uint8_t out[kFtTauFrameBytes]);

// Client-thread functions of the two servers; arg is the socket as (void*)(intptr_t)fd.
void* log_joint_tau_server(void* arg);
void* log_sensor_tau_server(void* arg);

// Log feature start-up: enables the streams and starts the servers of ports
// 30009 and 30010 (one client each). argc, argv and joints are not used.
void log_init(int argc, char** argv, const double joints[7]);
// Clients being served on both ports together.
int tau_stream_client_count();

// The streams as the motor loop's torque sink: a snapshot is wanted once
// log_init has run and while a client is served. The composition root binds it.
TauSink* tau_stream_sink();
