/*
 * Streams the motor loop's torque data to TCP clients as fixed-size float32 frames. The loop asks
 * the sink whether a snapshot is wanted and publishes it into one slot under a lock; client
 * threads poll that slot, scale the values, build their port's frame and send it. Publishing sets
 * the new-data flag and taking clears it, so a snapshot is handed out once and a newer one
 * replaces one not yet taken. log_init has to run first: it enables the sink and creates both
 * servers.
 */
#include "streams/tau_stream.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "debug/log_write_buf.h"
#include "interface/tcp_server.h"
#include "ry_config/ry_config.h"
#include "runtime/packers.h"
#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"
#include "runtime/socket_helpers.h"

namespace {
pthread_mutex_t g_snap_lock = PTHREAD_MUTEX_INITIALIZER;  // guards g_snap and g_new_data
const PiInit g_snap_lock_pi(&g_snap_lock);                 // the motor loop publishes into it
TauSnapshot g_snap{};
bool g_new_data = false;
std::atomic<bool> g_enabled{false};       // set once by log_init
std::atomic<int> g_clients{0};            // client threads running, both ports
TcpServer* g_tau_server = nullptr;        // port 30009
TcpServer* g_ft_tau_server = nullptr;     // port 30010

constexpr int64_t kIdleSleepNs = 2000000;  // pause after a pass without new data

// The loop shared by both ports' client threads.
void stream_client(int fd, bool joint_port)
{
    prctl(PR_SET_NAME, joint_port ? "log_tau_client" : "log_ft_tau_client");
    log_printf(joint_port ? "client server proc start\n" : "[log_sensor_tau_server] client server proc start\n");
    // Sending to a peer that has closed would otherwise raise SIGPIPE and end the process; the
    // setting is process-wide, not per thread.
    signal(SIGPIPE, SIG_IGN);
    // From here wants_snapshot() can be true. The matching decrement follows the loop, so an exit
    // must use break, not return.
    ++g_clients;
    uint8_t frame[kTauFrameBytes];
    std::memset(frame, 0, sizeof(frame));
    const int len = joint_port ? kTauFrameBytes : kFtTauFrameBytes;
    double counter = 1.0;
    bool found_new = true;  // the first pass does not sleep
    for (;;) {
        // Checked on each pass, so a client that leaves while no data arrives is still noticed.
        if (!socket_is_connect(fd)) {
            stderr_printf("client socket_is_ NOT connected!!!, closing socket: %d\n", fd);
            close(fd);
            break;
        }
        if (!found_new)
            sleep_ns(kIdleSleepNs);
        TauStreamValues v;
        if (tau_snapshot_take(&v) != 0) {
            found_new = false;
            continue;
        }
        found_new = true;
        if (!socket_is_connect(fd)) {
            close(fd);
            break;
        }
        if (joint_port)
            build_tau_frame(v, counter, frame);
        else
            build_ft_tau_frame(v, counter, frame);
        socket_send_data(fd, frame, static_cast<size_t>(len));
        counter += 1.0;
    }
    TcpServer* server = joint_port ? g_tau_server : g_ft_tau_server;
    if (server != nullptr)
        server->remove_client();
    // Decrement that stops at zero: log_init resets the count, and a plain decrement after that
    // could reach -1, which wants_snapshot() would take for a client. A failed exchange reloads
    // cur, so the loop needs no body.
    int cur = g_clients.load();
    while (cur > 0 && !g_clients.compare_exchange_weak(cur, cur - 1)) {
    }
}

void scale(const double* in, double* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = in[i] * 1000.0;
}
}  // namespace

void put_fp32s_le(const double* values, uint8_t* out, int count)
{
    for (int i = 0; i < count; ++i)
        put_fp32_le(out + 4 * i, values[i]);
}

void tau_snapshot_publish(const TauSnapshot& snap)
{
    ScopedLock l(g_snap_lock);
    g_snap = snap;
    g_new_data = true;
}

int tau_snapshot_take(TauStreamValues* out)
{
    // Scaling reads g_snap in place, so the lock is held to the end; a publish in between would
    // mix two snapshots. On -1 out is left untouched.
    ScopedLock l(g_snap_lock);
    if (!g_new_data)
        return -1;
    scale(g_snap.q, out->q, 7);
    scale(g_snap.dq, out->dq, 7);
    scale(g_snap.tau_sensed, out->tau_sensed, 7);
    scale(g_snap.tau_model, out->tau_model, 7);
    scale(g_snap.tau_friction, out->tau_friction, 7);
    scale(g_snap.ft, out->ft, 6);
    out->state = static_cast<double>(g_snap.state);
    g_new_data = false;
    return 0;
}

void build_tau_frame(const TauStreamValues& v, double counter, uint8_t out[kTauFrameBytes])
{
    // 37 = counter + 5 groups of 7 + state; with this value itself that is 38 floats, 152 bytes. A
    // group takes 28 bytes, hence the offsets 8, 36, 64, 92, 120 and 148.
    const double head[2] = {37.0, counter};  // values after the first, then the counter
    put_fp32s_le(head, out, 2);
    put_fp32s_le(v.dq, out + 8, 7);
    put_fp32s_le(v.tau_sensed, out + 36, 7);
    put_fp32s_le(v.tau_model, out + 64, 7);
    put_fp32s_le(v.tau_friction, out + 92, 7);
    put_fp32s_le(v.q, out + 120, 7);
    put_fp32s_le(&v.state, out + 148, 1);
}

void build_ft_tau_frame(const TauStreamValues& v, double counter, uint8_t out[kFtTauFrameBytes])
{
    const double head[2] = {22.0, counter};  // values in the frame, this one included
    put_fp32s_le(head, out, 2);
    put_fp32s_le(v.dq, out + 8, 7);
    put_fp32s_le(v.q, out + 36, 7);
    put_fp32s_le(v.ft, out + 64, 6);
}

namespace {
struct StreamSink final : TauSink {
    bool wants_snapshot() override
    {
        // Relaxed reads are enough, as no other data depends on their order; the snapshot itself
        // passes under the lock.
        return g_enabled.load(std::memory_order_relaxed) && g_clients.load(std::memory_order_relaxed) != 0;
    }
    void publish(const TauSnapshot& snap) override { tau_snapshot_publish(snap); }
};
StreamSink g_sink;
}  // namespace

TauSink* tau_stream_sink() { return &g_sink; }

void* log_joint_tau_server(void* arg)
{
    stream_client(static_cast<int>(reinterpret_cast<intptr_t>(arg)), true);
    return nullptr;
}

void* log_sensor_tau_server(void* arg)
{
    stream_client(static_cast<int>(reinterpret_cast<intptr_t>(arg)), false);
    return nullptr;
}

void log_init(int, char**, const double*)
{
    static std::atomic<bool> done{false};
    if (done.exchange(true))
        return;  // runs at most once per process
    g_enabled = true;
    g_clients = 0;
    // The interface name is stored by the servers only; they listen on every address.
    g_tau_server = new TcpServer(kTauStreamPort, 1, net_ifname.c_str(), "log_tau_server", log_joint_tau_server);
    g_ft_tau_server =
        new TcpServer(kFtTauStreamPort, 1, net_ifname.c_str(), "log_ft_tau_server", log_sensor_tau_server);
}

int tau_stream_client_count()
{
    return g_clients.load();
}
