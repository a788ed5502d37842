#include "interface/report_tcp.h"

#include <linux/sockios.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "debug/log_write_buf.h"
#include "debug/log_ring.h"
#include "interface/epoll_server.h"
#include "interface/tcp_client.h"
#include "motor/rservo_fun.h"
#include "runtime/packers.h"
#include "runtime/rt_helpers.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"

namespace {

constexpr int64_t kIdleSleepUs = 4000;  // no report client anywhere
constexpr int64_t kPollSleepUs = 100;   // between walks over the entries
constexpr int64_t kMotorWaitUs = 10;    // poll of the motor cycle before a full-state report

bool ft_started() { return seam<ForceTorqueState>().is_started() != 0; }

void build_30002(uint8_t* buf, uint32_t* len) {
    ControlBoxIo& cio = seam<ControlBoxIo>();
    pack_state_joints_pose(buf, len);
    pack_mt_err_war(buf, len);
    Rconfig::pack_offsets_load(buf, len);
    Rconfig::pack_robot_info(buf, len);
    RservoFun::pack_servo_codes(buf, len);
    seam<ToolIo>().pack_codes(buf, len);
    pack_joint_temp(buf, len);
    seam<MotorReadings>().pack_speed_report(buf, len);
    Rconfig::pack_safety_config(buf, len);
    pack_joint_status_current(buf, len);
    cio.pack_status(buf, len);
    pack_ft_data(buf, len);
    pack_iden_progress(buf, len);
    pack_tcp_rotvec(buf, len);
    pack_config_flags(buf, len);
    Rconfig::pack_reduced_state(buf, len);
    cio.pack_alarm(buf, len);
    pack_ft_flags(buf, len);
    pack_external_device(buf, len, 4);
}

// Frees a report client's slot and counts it out of its entry and the server.
void drop_client(EpollServer* s, ListenEntry* e, TcpClient* c) {
    c->reset();
    e->client_num.fetch_sub(1);
    s->report_client_num.fetch_sub(1);
    sleep_us(1);
}

// Bytes the peer has not taken yet (the socket's output queue: for TCP the
// bytes not acknowledged, for a Unix socket the bytes not read, counted with
// their buffer overhead); -1 when it cannot be read.
int32_t unread_bytes(int fd) {
    int q = 0;
    return ioctl(fd, SIOCOUTQ, &q) == 0 ? q : -1;
}

// Whether the peer still takes what it is sent. A client that stopped
// reading is noticed here even while its buffers still absorb reports: on a
// slow port they absorb hours of them (a 145-byte report every 200 ms), while
// on a fast port they fill in seconds and the send-failure rule drops the
// client within the window. Here every port gets the window: a client that
// has taken nothing for it is dropped. `moved`: bytes this offer's send moved.
// Returns false when the client was dropped.
bool still_taking(EpollServer* s, ListenEntry* e, TcpClient* c, int32_t moved, uint64_t now) {
    const int32_t q = unread_bytes(c->sockfd);
    if (q < 0)
        return true;
    // Taking, or all taken: the queue is empty, or shorter than it was plus what was just added.
    if (q == 0 || q < c->unread + moved)
        c->taken_us = now;
    c->unread = q;
    const uint64_t window = e->fail_window_us.load();
    if (now - c->taken_us <= window)
        return true;
    log_printf("[failed] reporttcp client took nothing for %d seconds, tcp_type=%d, sockfd=%d, unread=%d\n",
               static_cast<int>(window / 1000000), c->tcp_type, c->sockfd.load(), q);
    drop_client(s, e, c);
    return false;
}

// Offers the report (or the client's unsent tail) to one client. Returns
// false when the client was dropped.
bool offer(EpollServer* s, ListenEntry* e, TcpClient* c, const uint8_t* report, uint32_t len, uint64_t now) {
    if (c->last_send_us == 0) {
        c->fail_tolerance_us = report_fail_tolerance_us(e->fail_window_us, c->snd_size, len, e->report_period_us);
        c->last_send_us = now;
        c->taken_us = now;
    }
    const bool tail = c->remain_len > 0;
    const uint8_t* bytes = tail ? c->remain_buf : report;
    const int32_t n = tail ? c->remain_len : static_cast<int32_t>(len);
    errno = 0;
    const ssize_t ret = send_report_data(s, c->sockfd, bytes, static_cast<size_t>(n));
    const int err = errno;
    if (ret < 0 && err != 0 && err != EAGAIN && err != EWOULDBLOCK) {
        log_printf("[failed] reporttcp socket_send_data, tcp_type=%d, sockfd=%d, errno=%d\n", c->tcp_type, c->sockfd.load(),
                   err);
        drop_client(s, e, c);
        return false;
    }
    if (ret > 0) {
        const int32_t left = n - static_cast<int32_t>(ret);
        if (left == 0) {
            if (c->failed_cnts > 0)
                log_printf("[resume] reporttcp socket_send_data, tcp_type=%d, sockfd=%d, ret=%d\n", c->tcp_type,
                           c->sockfd.load(), static_cast<int>(ret));
        } else {
            log_printf("[remain] reporttcp socket_send_data, tcp_type=%d, sockfd=%d, ret=%d, len=%d, remain=%d, "
                       "errno=%d\n",
                       c->tcp_type, c->sockfd.load(), static_cast<int>(ret), n, left, err);
            // memmove: a tail that is itself sent short moves within the buffer.
            memmove(c->remain_buf, bytes + ret, static_cast<size_t>(left));
        }
        c->remain_len = left;
        c->last_send_us = now;
        c->failed_cnts = 0;
        if (!still_taking(s, e, c, static_cast<int32_t>(ret), now))
            return false;
        sleep_us(1);
        return true;
    }
    // Nothing moved: the client's buffer is full. It stays within its tolerance.
    ++c->failed_cnts;
    if (!still_taking(s, e, c, 0, now))
        return false;
    const int64_t stalled = static_cast<int64_t>(now) - static_cast<int64_t>(c->last_send_us);
    if (stalled <= static_cast<int64_t>(c->fail_tolerance_us)) {
        sleep_us(1);
        return true;
    }
    log_printf("[failed] reporttcp socket_send_data failed over %d seconds, tcp_type=%d, sockfd=%d, ret=%d, len=%d, "
               "failed_cnts=%d, errno=%d\n",
               static_cast<int>(e->fail_window_us / 1000000), c->tcp_type, c->sockfd.load(), static_cast<int>(ret), n,
               c->failed_cnts, err);
    drop_client(s, e, c);
    return false;
}

void serve_entry(EpollServer* s, ListenEntry* e, uint8_t* buf) {
    if (!tcp_type_is_report(e->tcp_type) || e->sockfd <= 0 || e->client_num.load() <= 0)
        return;
    if (e->port == 30000)
        e->report_period_us = ft_started() ? kFullStateFtPeriodUs : report_period_of_port(30000);
    const uint64_t now = static_cast<uint64_t>(now_us());
    if (now < e->next_report_us)
        return;
    const uint32_t len = build_report(s, e->port, buf);
    for (int32_t k = 0; k < e->max_client; ++k) {
        TcpClient* c = &e->clients[k];
        if (c->sockfd <= 0)
            continue;
        if (!c->is_connected()) {
            log_printf("reporttcp sock is not connected, tcp_type=%d, sockfd=%d\n", c->tcp_type, c->sockfd.load());
            drop_client(s, e, c);
            continue;
        }
        offer(s, e, c, buf, len, now);
    }
    // One period after the moment this report was found due.
    e->next_report_us = now + e->report_period_us;
}

}  // namespace

uint64_t report_fail_tolerance_us(uint64_t fail_window_us, uint64_t snd_size, uint32_t report_len,
                                  uint64_t period_us) {
    if (report_len == 0)
        return fail_window_us;
    // Signed, clamped at 0: a socket buffer that holds more than the whole
    // window of reports must not wrap to an endless tolerance.
    const int64_t absorb = static_cast<int64_t>(snd_size / 2 / report_len) * static_cast<int64_t>(period_us);
    const int64_t tol = static_cast<int64_t>(fail_window_us) - absorb;
    return tol > 0 ? static_cast<uint64_t>(tol) : 0;
}

uint32_t build_report(EpollServer* /*server*/, int32_t port, uint8_t* buf) {
    uint32_t len = 4;
    switch (port) {
    case 29999:
        pack_joint_pos_fdb(buf, &len);
        break;
    case 30000:
        while (get_motor_in_cycle() != 0)
            sleep_us(kMotorWaitUs);
        pack_timestamp(buf, &len);
        pack_full_state(buf, &len);
        break;
    case 30001:
        pack_state_joints_pose(buf, &len);
        pack_mt_err_war(buf, &len);
        Rconfig::pack_offsets_load(buf, &len);
        break;
    case 30002:
        build_30002(buf, &len);
        break;
    case 30003:
        pack_state_joints_pose(buf, &len);
        pack_ft_data(buf, &len);
        break;
    case 30004:
        seam<ControlBoxIo>().pack_digit_auxoutput(buf, &len);  // nothing without the control-box IO process
        break;
    default:
        break;
    }
    write_u32_be(len, buf);
    return len;
}

ssize_t send_report_data(EpollServer* /*server*/, int fd, const uint8_t* bytes, size_t n) {
    return send(fd, bytes, n, 0);
}

void report_loop(EpollServer* s) {
    uint8_t buf[kReportBufBytes];
    while (!s->stop_requested()) {
        int32_t clients = s->report_client_num.load();
        if (clients < 0) {
            s->report_client_num.store(0);
            clients = 0;
        }
        if (s->entry_count() <= 0 || clients <= 0) {
            sleep_us(kIdleSleepUs);
            continue;
        }
        sleep_us(kPollSleepUs);
        const int32_t n = s->entry_count();
        for (int32_t i = 0; i < n; ++i) serve_entry(s, s->entry(i), buf);
    }
}

void* tcp_report_proc(void* arg) {
    auto* s = static_cast<EpollServer*>(arg);
    log_printf("Tcp report proc start\n");
    // Each period starts when the report was found due, so every microsecond
    // the 100 us poll oversleeps lengthens the period: ask for exact wake-ups.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    // A peer that closed must end in a send error, never in a signal.
    signal(SIGPIPE, SIG_IGN);
    report_loop(s);
    s->report_running.store(0);
    return nullptr;
}
