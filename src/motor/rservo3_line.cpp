#include "motor/rservo3_protocol.h"

// The line of a register bus: the device it opens (and reopens after a
// hang-up), the receive thread that cuts the byte stream into answer frames
// and stacks them, the answers each id still owes, and the write of a request.
// What the frames mean, and which frame answers which request, is the
// protocol's (rservo3_protocol.cpp).

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"
#include "runtime/crc16.h"
#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"

namespace {

constexpr const char* kSrc = kBusLogSrc;
constexpr int kHangupPauseUs = 10000;   // first back-off after the line hung up, so a real-time reader never spins
constexpr int kReopenMaxPauseUs = 500000;  // longest back-off between two reopen attempts
constexpr int kReceiverCore = 2;             // the bus receivers share one core, away from the motor loop
constexpr int kReceiverStartWaitMs = 1000;  // longest wait for the receiver to start reading

// Opens the bus device. A device node that is a Unix stream socket is a
// simulated bus: its stand-in listens there, and a socket hands each answer
// straight to our receive thread instead of through the terminal layer's
// worker. Every other node is opened as the serial device it is. A
// descriptor, or -1 as from the open(2) it stands in for.
int open_bus_device(const char* device)
{
    struct stat st;
    if (stat(device, &st) != 0 || !S_ISSOCK(st.st_mode))
        return open(device, O_RDWR | O_NOCTTY);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (std::strlen(device) >= sizeof sa.sun_path)
        return -1;
    std::memcpy(sa.sun_path, device, std::strlen(device) + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Receiver states.
enum RxState { RX_START = 0, RX_ID = 1, RX_FC = 2, RX_ADDR_H = 3, RX_ADDR_L = 4, RX_BODY = 5, RX_DONE = 6 };

}  // namespace

Rservo3Protocol::Rservo3Protocol(const char* device, int priority, const char* bus_name)
{
    init_common(priority, bus_name);
    std::snprintf(path_, sizeof path_, "%s", device != nullptr ? device : "");
    fd_ = open_bus_device(device);
    // Descriptor 0 is a valid device (a process started with stdin closed); only a negative one failed.
    if (fd_ < 0) {
        log_printf("%s Error:open %s failed\n", kSrc, device);
        return;
    }
    open_ = 1;
    start_receiver();
}

Rservo3Protocol::Rservo3Protocol(int fd, int priority, const char* bus_name)
{
    init_common(priority, bus_name);
    fd_ = fd;
    if (fd_ < 0)
        return;
    open_ = 1;
    start_receiver();
}

void Rservo3Protocol::init_common(int priority, const char* bus_name)
{
    // The motor loop and the receivers share both with command threads.
    init_pi_mutex(&tx_lock_);
    init_pi_mutex(&stack_lock_);
    // Answer deadlines are monotonic: a wall-clock step must not stretch or cut a wait.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&answer_cond_, &attr);
    pthread_condattr_destroy(&attr);
    priority_ = priority;
    std::snprintf(name_, sizeof name_, "%s", bus_name != nullptr ? bus_name : "");
    for (int i = 0; i < kBusIdCount; ++i) {
        id_result_[i].store(0);
        id_code_[i].store(0);
    }
    last_tx_len_ = 0;
    try_timeout_us_ = bus_answer_wait_us();
}

void Rservo3Protocol::start_receiver()
{
    struct stat st;
    socket_line_ = fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
    // The receiver waits on the device and on this descriptor: a write to it
    // is how the destructor asks the thread to end.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        log_printf("%s Error:%s eventfd failed (errno %d)\n", kSrc, name_, errno);
        return;
    }
    // Pinning pays off only for a real-time receiver; a normal one pinned to a busy
    // core would wait there while the answer deadline runs out.
    rx_thread_ = start_rt_thread({name_, priority_, priority_ > 0 ? rt_core(kRtCoreBusReceivers, kReceiverCore) : kNoCore},
                                 &Rservo3Protocol::serrx_proc_thread, this);
    if (rx_thread_ == 0)
        return;
    // Locking the process memory for a real-time receiver can take longer than a
    // whole transaction; a request sent before the receiver reads would time out.
    for (int i = 0; i < kReceiverStartWaitMs && rx_ready_.load() == 0; ++i)
        sleep_us(1000);
}

Rservo3Protocol::~Rservo3Protocol()
{
    // The receiver is asked to stop and joined, never cancelled: a cancel
    // unwinds the thread wherever it is (a lock held, the log half written).
    if (rx_thread_ != 0) {
        rx_stop_.store(1);
        const uint64_t one = 1;
        if (write(wake_fd_, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
            log_printf("%s Error:%s wake of the receiver failed (errno %d)\n", kSrc, name_, errno);
        pthread_join(rx_thread_, nullptr);
    }
    if (wake_fd_ >= 0)
        close(wake_fd_);
    if (fd_ >= 0)
        close(fd_);
    pthread_cond_destroy(&answer_cond_);
    pthread_mutex_destroy(&stack_lock_);
    pthread_mutex_destroy(&tx_lock_);
}

// ---------------------------------------------------------------- receiver

void* Rservo3Protocol::serrx_proc_thread(void* arg)
{
    auto* self = static_cast<Rservo3Protocol*>(arg);
    log_printf("[Rservo3Protocol] serrx proc (TID: %lu)start\n", static_cast<unsigned long>(syscall(SYS_gettid)));
    self->serrx_loop();
    return nullptr;
}

void Rservo3Protocol::serrx_loop()
{
    clear_rx();
    rx_ready_.store(1);
    uint8_t buf[kBusFrameMax];
    bool hung_up = false;
    int pause_us = kHangupPauseUs;
    for (;;) {
        if (rx_stop_.load() != 0)
            break;
        struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int ready = poll(p, 2, -1);
        if (rx_stop_.load() != 0)
            break;
        ssize_t got = -1;
        int err = errno;
        if (ready > 0) {
            got = read(fd_, buf, sizeof buf);
            err = errno;
        }
        if (got > 0) {
            hung_up = false;
            pause_us = kHangupPauseUs;
            serrx_parse(buf, static_cast<int>(got));
            continue;
        }
        if (got < 0 && err == EINTR)
            continue;
        // The line hung up (end of file, or the device went away): report it once,
        // then reopen the device with a growing pause between attempts, instead of
        // spinning at real-time priority or reading a dead line for ever. The
        // controller's error rules stay as they are: a client clears and enables.
        if (!hung_up)
            log_printf("%s Error:%s read returned %zd (errno %d), waiting for the line\n", kSrc, name_, got,
                       got < 0 ? err : 0);
        hung_up = true;
        // The pause ends early when the receiver is asked to stop.
        struct pollfd w = {wake_fd_, POLLIN, 0};
        poll(&w, 1, pause_us / 1000);
        if (rx_stop_.load() != 0)
            break;
        if (path_[0] != '\0' && reopen_line()) {
            log_printf("%s %s line is back, %s reopened\n", kSrc, name_, path_);
            hung_up = false;
            pause_us = kHangupPauseUs;
        } else {
            pause_us = std::min(pause_us * 2, kReopenMaxPauseUs);
        }
    }
}

bool Rservo3Protocol::reopen_line()
{
    const int fd = open_bus_device(path_);
    if (fd < 0)
        return false;
    // A device node that opens but still reports a hang-up is not back yet.
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 || dup2(fd, fd_) < 0) {
        close(fd);
        return false;
    }
    close(fd);
    return true;
}

void Rservo3Protocol::serrx_parse(const uint8_t* bytes, int n)
{
    ScopedLock l(stack_lock_);
    for (int i = 0; i < n; ++i)
        parse_byte(bytes[i]);
}

void Rservo3Protocol::parse_byte(uint8_t b)
{
    switch (rx_state_) {
    case RX_START:
        rx_buf_[0] = b;
        if (b == kBusStartByte)
            rx_state_ = RX_ID;
        break;
    case RX_ID:
        // Any other byte leaves the receiver here, so a stray byte after 0xAA does not lose the frame.
        rx_buf_[1] = b;
        if ((b >= 1 && b <= 65) || b == 255)
            rx_state_ = RX_FC;
        break;
    case RX_FC:
        rx_buf_[2] = b;
        rx_count_ = 3;
        rx_len_base_ = 0;
        rx_len_mult_ = 1;
        rx_state_ = RX_ADDR_H;
        switch (b) {
        case FC_READ16: rx_expected_ = 9; break;
        case FC_READ32:
        case FC_READ32_ERRVAL_ANSWER: rx_expected_ = 11; break;
        case FC_WRITE16:
        case FC_WRITE32: rx_expected_ = 7; break;
        case FC_READ16S:
            rx_expected_ = 0;
            rx_len_base_ = 7;
            rx_len_mult_ = 2;
            break;
        case FC_MODBUS:
            rx_expected_ = 0;
            rx_len_base_ = 5;
            rx_len_mult_ = 1;
            rx_state_ = RX_BODY;  // byte 3 is the count byte
            break;
        default:
            if (b & 0x80)
                rx_expected_ = 8;
            else
                rx_state_ = RX_START;
            break;
        }
        break;
    case RX_ADDR_H:
        rx_buf_[rx_count_++] = b;
        rx_state_ = RX_ADDR_L;
        break;
    case RX_ADDR_L:
        rx_buf_[rx_count_++] = b;
        rx_state_ = RX_BODY;
        break;
    case RX_BODY:
        if (rx_expected_ == 0) {
            int expected = b * rx_len_mult_ + rx_len_base_ + 1;
            // A count that announces more than the buffer holds cannot be a frame of ours: drop it.
            if (expected > kBusFrameMax) {
                rx_state_ = RX_START;
                break;
            }
            rx_expected_ = expected;
            rx_buf_[rx_count_++] = b;
        } else if (rx_count_ < rx_expected_) {
            rx_buf_[rx_count_++] = b;
            if (rx_count_ == rx_expected_)
                rx_state_ = RX_DONE;
        } else {
            rx_state_ = RX_START;
        }
        break;
    default:
        rx_state_ = RX_START;
        break;
    }
    if (rx_state_ != RX_DONE)
        return;
    int len = rx_count_;
    uint16_t crc = crc16_modbus(rx_buf_, len - 2);
    if (rx_buf_[len - 2] == (crc & 0xFF) && rx_buf_[len - 1] == (crc >> 8)) {
        std::memcpy(stack_[stack_top_], rx_buf_, static_cast<size_t>(len));
        stack_len_[stack_top_] = len;
        stack_us_[stack_top_] = now_us();
        if (stack_top_ <= kAnswerStackSlots - 2)
            ++stack_top_;
        pthread_cond_signal(&answer_cond_);
    }
    rx_state_ = RX_START;
}

void Rservo3Protocol::clear_rx()
{
    ScopedLock l(stack_lock_);
    // Frames nobody took answered earlier requests: each settles an answer
    // its id owed, or is a stray; both are counted.
    const int64_t now = now_us();
    for (int i = stack_next_; i < stack_top_; ++i)
        settle_late_answer(stack_[i][1], now);
    stack_top_ = 0;
    stack_next_ = 0;
    rx_state_ = RX_START;
    rx_count_ = 0;
    rx_expected_ = 0;
}

int Rservo3Protocol::stacked_frames()
{
    ScopedLock l(stack_lock_);
    return stack_top_ - stack_next_;
}

void Rservo3Protocol::owe_answer(int id, int64_t until_us, uint32_t txn)
{
    if (!id_ok(id))
        return;
    Owed& o = owed_[id];
    if (o.count == kOwedAnswers) {  // full: the oldest goes
        o.first = (o.first + 1) % kOwedAnswers;
        --o.count;
    }
    const int at = (o.first + o.count) % kOwedAnswers;
    o.until_us[at] = until_us;
    o.txn[at] = txn;
    ++o.count;
}

int Rservo3Protocol::live_owed(int id, int64_t now)
{
    if (!id_ok(id))
        return 0;
    Owed& o = owed_[id];
    while (o.count > 0 && o.until_us[o.first] < now) {  // given up: never answered
        o.first = (o.first + 1) % kOwedAnswers;
        --o.count;
    }
    return o.count;
}

bool Rservo3Protocol::take_owed_answer(int id, int64_t now)
{
    if (live_owed(id, now) == 0)
        return false;
    Owed& o = owed_[id];
    o.first = (o.first + 1) % kOwedAnswers;
    --o.count;
    return true;
}

bool Rservo3Protocol::owed_by(int id, uint32_t txn, int64_t now)
{
    const int n = live_owed(id, now);
    if (n == 0)
        return false;
    const Owed& o = owed_[id];
    for (int i = 0; i < n; ++i)
        if (o.txn[(o.first + i) % kOwedAnswers] == txn)
            return true;
    return false;
}

void Rservo3Protocol::settle_late_answer(int id, int64_t arrived_us)
{
    (void)take_owed_answer(id, arrived_us);  // a stray owes nothing: counted all the same
    if (id_ok(id))
        answered_late_[id] = true;
    late_answers_.fetch_add(1);
}

// ---------------------------------------------------------------- writes

ServoBusResult Rservo3Protocol::ser_writes(const uint8_t* frame, int length)
{
    if (!open_)
        return ServoBusResult::kNotOpen;
    if (length > kBusFrameMax)
        length = kBusFrameMax;
    if (frame != last_tx_)
        std::memcpy(last_tx_, frame, static_cast<size_t>(length));
    last_tx_len_ = length;
    sleep_us(5);
    tx_start_us_ = now_us();
    int done = 0;
    while (done < length) {
        // A socket line whose peer went away (a simulated bus restarting) fails
        // the write like a hung-up serial line; a plain write would end the
        // whole controller with SIGPIPE instead.
        const size_t left = static_cast<size_t>(length - done);
        ssize_t w = socket_line_ ? send(fd_, frame + done, left, MSG_NOSIGNAL) : write(fd_, frame + done, left);
        if (w > 0) {
            done += static_cast<int>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        log_printf("!!! fp: %d ser_writes fail! errno is: %d", fd_, errno);
        break;
    }
    return ServoBusResult::kOk;
}
