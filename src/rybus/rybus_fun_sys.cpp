// System commands: timed commands through the local timer service and the
// common info query (calibration applied, identification running, trajectory
// duration, and the motor loop's records of its last safety-check failures).
// The queued counters, the feedback check and the feedback mask live with
// the in-plan and move families.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "debug/log_write_buf.h"
#include "interface/intf_reply.h"
#include "motor/safety_check.h"
#include "online/traj_record.h"
#include "runtime/packers.h"
#include "ry_state/ry_state.h"
#include "rybus/rybus_fun.h"
#include "rybus/rybus_fun_families.h"
#include "rybus/rybus_proc.h"
#include "rybus/rybus_timer.h"

namespace {

// Atomic, because a port may be changed by one thread while another opens a connection. Each
// operation loads its port once, so a change takes effect with the next connection.
std::atomic<int> g_set_port{kTimerSetPort};
std::atomic<int> g_cancel_port{kTimerCancelPort};

// Waits for fd to become ready for `events` within kTimerIoTimeoutMs: true when ready.
bool wait_ready(int fd, short events)
{
    pollfd p = {fd, events, 0};
    int r;
    // A signal makes poll return -1 with EINTR; that is no answer about fd, so the wait starts
    // again.
    do {
        r = poll(&p, 1, kTimerIoTimeoutMs);
    } while (r < 0 && errno == EINTR);
    // A time-out gives r == 0. An error or hang-up alone gives r == 1 without the requested bit,
    // and that also counts as not ready.
    return r == 1 && (p.revents & events) != 0;
}

// A TCP connection to the local server address, connected within the time-out; -1 on failure.
int connect_local_server(int port)
{
    char addr[32] = {};
    get_local_addr(addr);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // Non-blocking, so that connect returns at once and wait_ready sets the time limit.
    // Close-on-exec keeps the descriptor out of programs this process starts.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && inet_pton(AF_INET, addr, &sa.sin_addr) == 1;
    if (ok && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        int err = 0;
        socklen_t len = sizeof(err);
        // A refused connection also makes the socket writable, so POLLOUT alone proves nothing:
        // SO_ERROR holds the real outcome. errno is tested first, before wait_ready can overwrite
        // it.
        ok = errno == EINPROGRESS && wait_ready(fd, POLLOUT) &&
             getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    // All failures leave through here with the descriptor closed, so a caller that gets -1 has
    // nothing to release.
    if (!ok) {
        stderr_printf("connect_local_server() Error connecting user prog server!\n");
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// Sends the request and reads the one answer byte, each within the time-out;
// kTimerNoAnswer when the request could not go out or no answer came.
uint8_t exchange(int fd, const uint8_t* req, int n)
{
    int sent = 0;
    // send may take only part of the request. If 10 of 24 bytes go out, the next round offers the
    // remaining 14 from offset 10.
    while (sent < n) {
        if (!wait_ready(fd, POLLOUT))
            return kTimerNoAnswer;
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // would by default end the whole process.
        long k = send(fd, req + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (k < 0 && errno != EAGAIN && errno != EINTR)
            return kTimerNoAnswer;
        sent += k > 0 ? static_cast<int>(k) : 0;
    }
    uint8_t answer = kTimerNoAnswer;
    for (;;) {
        if (!wait_ready(fd, POLLIN))
            return kTimerNoAnswer;
        long k = recv(fd, &answer, 1, 0);
        if (k == 1)
            return answer;
        // k == 0 means the service closed without answering. It is tested before errno, which recv
        // does not set in that case.
        if (k == 0 || (errno != EAGAIN && errno != EINTR))
            return kTimerNoAnswer;
    }
}

// The reply waits for the whole exchange with the timer service, so this thread is held during
// connect, send and receive, each wait bounded by the time-out. The five words arrive in the
// parameter order of set_timer_operation.
ReplyResult timer_set(Rybus_proc& p, rybus_t* f, task_t*)
{
    int32_t v[5] = {};
    f->frame.get_i32s(v, 5, 0);
    const uint8_t r = static_cast<uint8_t>(static_cast<int>(set_timer_operation(v[0], v[1], v[2], v[3], v[4])));
    return p.reply_bytes(f, &r, 1);
}

ReplyResult timer_cancel(Rybus_proc& p, rybus_t* f, task_t*)
{
    int32_t id = 0;
    f->frame.get_i32s(&id, 1, 0);
    const uint8_t r = static_cast<uint8_t>(static_cast<int>(cancel_timer_operation(id)));
    return p.reply_bytes(f, &r, 1);
}

// Common info: one status value by sub-code. Byte fields carry the low byte
// of the integer the owner keeps.
ReplyResult common_info(Rybus_proc& p, rybus_t* f, task_t*)
{
    const MotorSafety& s = motor_safety();
    int32_t n = 0;
    double v[7] = {};
    int floats = 0;
    // The reply is the state byte, then the info byte if has_byte, then `floats` values. Sub-code
    // 103 gives the byte and seven values, while 50 and 105 give values only.
    bool has_byte = true;
    switch (f->frame.data[0]) {
    case 1:
        n = get_poe_calibrated();
        break;
    case 2:
        n = p.iden_running.load();
        break;
    case 50:
        has_byte = false;
        v[0] = Traj_record::get_duration();
        floats = 1;
        break;
    case 101:
        s.get_tau_collision_info(&n, &v[0], &v[1]);
        floats = 2;
        break;
    case 102:
        s.get_payload_check_info(&n, &v[0]);
        floats = 1;
        break;
    case 103:
        s.get_angle_limit_info(&n, v);
        floats = 7;
        break;
    case 104:
        s.get_diag_pair(&n, &v[0]);
        floats = 1;
        break;
    case 105:
        has_byte = false;
        s.get_speed_limit_info(&v[0], &v[1]);
        floats = 2;
        break;
    case 106:
        s.get_hard_limit_info(&n, v);
        floats = 7;
        break;
    case 107:
        s.get_ft_collision_info(&n, &v[0], &v[1]);
        floats = 2;
        break;
    default:
        // An unknown sub-code is answered as failed with a zero integer, so the client still gets
        // a reply.
        return p.reply_i32(f, 0, 0);
    }
    // The request frame is reused for the reply, so the sub-code must be read before this call.
    reply_begin(f, 1);
    if (has_byte)
        f->frame.put_u8(n);
    f->frame.put_fp32s(v, floats);
    return intf_reply(f);
}

}  // namespace

// Lays out 24 bytes: the target time at 0, then timer_id at 8, fun_code at 12, v1 at 16 and v2 at
// 20. Negative values keep their two's complement bits.
void timer_set_request(uint64_t target_s, int32_t timer_id, int32_t fun_code, int32_t v1, int32_t v2,
                       uint8_t out[kTimerRequestBytes])
{
    put_u64_be(target_s, out);
    const int32_t words[4] = {timer_id, fun_code, v1, v2};
    for (int i = 0; i < 4; ++i)
        write_u32_be(static_cast<uint32_t>(words[i]), out + 8 + 4 * i);
}

// Turns the relative delay into an absolute time in seconds of the system clock, sends it and
// waits for the one-byte answer. A failed connection returns before anything is sent or logged
// here.
TimerResult set_timer_operation(int32_t delay_s, int32_t timer_id, int32_t fun_code, int32_t v1, int32_t v2)
{
    const int fd = connect_local_server(g_set_port.load());
    if (fd < 0)
        return TimerResult::kFailed;
    const uint64_t now_s = static_cast<uint64_t>(time(nullptr));
    // The step through int64_t keeps the sign of the delay: with now_s = 1000, a delay of -5 gives
    // 995.
    const uint64_t target_s = now_s + static_cast<uint64_t>(static_cast<int64_t>(delay_s));
    uint8_t req[kTimerRequestBytes];
    timer_set_request(target_s, timer_id, fun_code, v1, v2, req);
    const uint8_t answer = exchange(fd, req, kTimerRequestBytes);
    log_printf("Rybus_proc::set_timer_operation(): current_sec: %lu, tar_sec: %lu, timer_id: %d, fun_code: %d; "
               "[ret = %d]\n",
               static_cast<unsigned long>(now_s), static_cast<unsigned long>(target_s), timer_id, fun_code, answer);
    close(fd);
    return answer == 0 ? TimerResult::kDone : TimerResult::kFailed;
}

TimerResult cancel_timer_operation(int32_t timer_id)
{
    // Checked before connecting because the id travels as a single byte: without the check, 257
    // would go out as 1 and name another timer.
    if (timer_id < kTimerIdMin || timer_id > kTimerIdMax)
        return TimerResult::kFailed;
    const int fd = connect_local_server(g_cancel_port.load());
    if (fd < 0)
        return TimerResult::kFailed;
    const uint8_t id = static_cast<uint8_t>(timer_id);
    const uint8_t answer = exchange(fd, &id, 1);
    stderr_printf("Rybus_proc::cancel_timer_operation(): cancel_timer_id:(%d); [ret = %d]\n", timer_id, answer);
    close(fd);
    return answer == 0 ? TimerResult::kDone : TimerResult::kFailed;
}

void set_timer_service_ports(int set_port, int cancel_port)
{
    g_set_port.store(set_port);
    g_cancel_port.store(cancel_port);
}

void rybus_register_sys_handlers()
{
    // The length table admits these codes only with lengths 21, 5 and 2, that is 20, 4 and 1 data
    // bytes, which is what the handlers read without a check of their own.
    rybus_register_builtin(71, timer_set);
    rybus_register_builtin(72, timer_cancel);
    rybus_register_builtin(234, common_info);
}
