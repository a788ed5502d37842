#include "motor/rservo3_protocol.h"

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
#include <cstdlib>
#include <cstring>

#include "debug/log_ring.h"
#include "debug/log_write_buf.h"
#include "debug/log_write_log.h"
#include "runtime/crc16.h"
#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"

namespace {

constexpr const char* kSrc = "src/motor/rservo3_protocol";
constexpr int kHangupPauseUs = 10000;   // first back-off after the line hung up, so a real-time reader never spins
constexpr int kReopenMaxPauseUs = 500000;  // longest back-off between two reopen attempts
constexpr int kReceiverCore = 2;             // the bus receivers share one core, away from the motor loop
constexpr int kReceiverStartWaitMs = 1000;  // longest wait for the receiver to start reading

// Opens the bus device. A device node that is a Unix stream socket is a
// simulated bus: its stand-in listens there, and a socket hands each answer
// straight to our receive thread instead of through the terminal layer's
// worker. Every other node is opened as the serial device it is.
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

void put_crc(uint8_t* frame, int n)
{
    uint16_t crc = crc16_modbus(frame, n);
    frame[n] = static_cast<uint8_t>(crc & 0xFF);
    frame[n + 1] = static_cast<uint8_t>(crc >> 8);
}

int32_t be32(const uint8_t* p)
{
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                                static_cast<uint32_t>(p[2]) << 8 | p[3]);
}

void put_be32(uint8_t* p, int32_t v)
{
    uint32_t u = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(u >> 24);
    p[1] = static_cast<uint8_t>(u >> 16);
    p[2] = static_cast<uint8_t>(u >> 8);
    p[3] = static_cast<uint8_t>(u);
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

int bus_answer_wait_us()
{
    // Read once: every bus of the process waits alike, and the value is logged once.
    static const int wait_us = [] {
        const char* text = std::getenv(kBusAnswerWaitEnv);
        if (text == nullptr || text[0] == '\0')
            return kBusTryTimeoutUs;
        char* end = nullptr;
        const long v = std::strtol(text, &end, 10);
        if (*end != '\0' || v < kBusAnswerWaitMinUs || v > kBusAnswerWaitMaxUs) {
            log_printf("%s Error: %s=%s is not %d .. %d us, keeping %d us\n", kSrc, kBusAnswerWaitEnv, text,
                       kBusAnswerWaitMinUs, kBusAnswerWaitMaxUs, kBusTryTimeoutUs);
            return kBusTryTimeoutUs;
        }
        log_printf("bus answer wait: %ld us (%s)\n", v, kBusAnswerWaitEnv);
        return static_cast<int>(v);
    }();
    return wait_us;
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
    for (int i = stack_next_; i < stack_top_; ++i) {
        take_owed_answer(stack_[i][1], now);
        late_answers_.fetch_add(1);
    }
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

void Rservo3Protocol::owe_answer(int id, int64_t until_us)
{
    if (!id_ok(id))
        return;
    Owed& o = owed_[id];
    if (o.count == kOwedAnswers) {  // full: the oldest goes
        o.first = (o.first + 1) % kOwedAnswers;
        --o.count;
    }
    o.until_us[(o.first + o.count) % kOwedAnswers] = until_us;
    ++o.count;
}

bool Rservo3Protocol::take_owed_answer(int id, int64_t now)
{
    if (!id_ok(id))
        return false;
    Owed& o = owed_[id];
    while (o.count > 0 && o.until_us[o.first] < now) {  // given up: never answered
        o.first = (o.first + 1) % kOwedAnswers;
        --o.count;
    }
    if (o.count == 0)
        return false;
    o.first = (o.first + 1) % kOwedAnswers;
    --o.count;
    return true;
}

// ---------------------------------------------------------------- answers

namespace {
// The answer of a pass-through: a 0x30 frame whose count byte plus the six bytes
// of header and CRC is its length, or an error answer.
bool pass_answer_ok(const uint8_t* frame, int len)
{
    if (frame[2] & 0x80)
        return true;
    return frame[2] == FC_MODBUS && len >= 6 && frame[3] + 6 == len;
}
}  // namespace

int Rservo3Protocol::wait_answer(int id, int reg, int timeout_us, uint8_t* frame, int* frame_len, int error_value,
                                 int try_index)
{
    const int64_t t0 = now_us();
    const int64_t deadline = t0 + timeout_us;
    const int64_t sent = tx_start_us_;  // no answer to this request can be complete before it
    const int64_t prompt_us = timeout_us / kPromptAnswerShare;
    const struct timespec wake = us_to_timespec(deadline);
    bool found = false;
    pthread_mutex_lock(&stack_lock_);
    for (;;) {
        // Frames in the order they arrived: an earlier one answers an earlier request.
        while (stack_next_ < stack_top_) {
            const int at = stack_next_++;
            const int len = stack_len_[at];
            const int64_t arrived = stack_us_[at];
            std::memcpy(frame, stack_[at], static_cast<size_t>(len));
            if (stack_next_ == stack_top_)
                stack_next_ = stack_top_ = 0;
            const int rx_id = frame[1];
            const int rx_addr = frame[3] << 8 | frame[4];
            const bool prompt = arrived >= sent && arrived - sent <= prompt_us;
            const char* refused = nullptr;  // why the frame is not the answer
            if (rx_id != id || arrived < sent) {
                // Another id's, or complete before this request was written: a late answer.
                take_owed_answer(rx_id, arrived);
                late_answers_.fetch_add(1);
                refused = "late";
            } else if (reg == kPassAnswer ? !pass_answer_ok(frame, len) : (reg != 0 && rx_addr != reg)) {
                // The drive's own answer to something else: it pays a debt if it has one.
                if (!prompt)
                    take_owed_answer(id, arrived);
                refused = reg == kPassAnswer ? "pass" : "addr";
            } else if (!prompt && take_owed_answer(id, arrived)) {
                late_answers_.fetch_add(1);
                refused = "late";
            } else {
                // This request's answer; whatever the id still owed came before it or never will.
                if (id_ok(id))
                    owed_[id].count = 0;
                *frame_len = len;
                found = true;
                break;
            }
            // Report outside the lock so the receiver is not held up by the console.
            pthread_mutex_unlock(&stack_lock_);
            if (refused[0] == 'a')
                console_printf("[%s] addr error: id=%d, inx=%d, tx_addr=%x, rx_addr=%x\n", name_, id, try_index + 1,
                               reg, rx_addr);
            else if (refused[0] == 'p')
                // A frame whose count byte does not match its length (or another function's)
                // is not the device's answer: its bytes must not be copied.
                stdout_printf("[%s] pass-through answer refused: id=%d, inx=%d, fc=%x, len=%d\n", name_, id,
                              try_index + 1, frame[2], len);
            else
                console_printf("[%s] late answer dropped: id=%d, inx=%d, rx_id=%d, rx_addr=%x\n", name_, id,
                               try_index + 1, rx_id, rx_addr);
            pthread_mutex_lock(&stack_lock_);
            if (now_us() > deadline)
                break;
        }
        if (found || now_us() > deadline)
            break;
        // The stack is checked and waited on under one lock, so a frame cannot slip in unseen.
        pthread_cond_timedwait(&answer_cond_, &stack_lock_, &wake);
    }
    // A try that ends without its answer leaves one owed: a late drive sends it yet.
    if (!found)
        owe_answer(id, deadline + static_cast<int64_t>(kOwedAnswerWaits) * timeout_us);
    pthread_mutex_unlock(&stack_lock_);

    if (!found) {
        if (try_index >= 1)
            log_printf("[%s] TOUT, INX=%d, ID=%d, %lld\n", name_, try_index + 1, id,
                       static_cast<long long>(now_us() - t0));
        if (try_index >= kBusTries - 1 && id_ok(id))
            id_result_[id].store(BUS_TIMEOUT);
        return BUS_TIMEOUT;
    }
    if (error_value)
        return BUS_OK;
    if (frame[2] & 0x80) {
        print_hex(kSrc, frame, *frame_len);
        if (id_ok(id)) {
            id_code_[id].store(frame[5]);
            id_result_[id].store(BUS_ERR_ANSWER);
        }
        return BUS_ERR_ANSWER;
    }
    if (id_ok(id)) {
        id_result_[id].store(BUS_OK);
        id_code_[id].store(0);
    }
    return BUS_OK;
}

int Rservo3Protocol::take_answer(int id, int reg, int error_value, uint8_t* frame, int* frame_len)
{
    *frame_len = 0;
    return wait_answer(id, reg, 0, frame, frame_len, error_value, kBusTries - 1);
}

template <typename Send>
int Rservo3Protocol::transact(int id, int reg, int timeout_us, int error_value, Send send, uint8_t* answer,
                              int* answer_len)
{
    int ret = BUS_TIMEOUT;
    *answer_len = 0;
    for (int t = 0; t < kBusTries; ++t) {
        // One try holds the bus: its request and the wait for its answer. The
        // bus is free between tries, so a command thread's retries never keep
        // the motor loop waiting for more than one try.
        ScopedLock l(tx_lock_);
        send();
        ret = wait_answer(id, reg, timeout_us, answer, answer_len, error_value, t);
        if (ret == BUS_TIMEOUT && t < kBusTries - 1)
            continue;
        // Still under the lock: the dump shows this transaction's request.
        if (ret != BUS_OK)
            dump_failure(answer, *answer_len);
        break;
    }
    return ret;
}

void Rservo3Protocol::dump_failure(const uint8_t* answer, int answer_len)
{
    Rlog::write_buf_motor(0, last_tx_len_, last_tx_);
    if (answer_len > 0)
        Rlog::write_buf_motor(1, answer_len, answer);
}

// ---------------------------------------------------------------- transactions

int Rservo3Protocol::write_16b(int id, int reg, int value)
{
    if (!open_ || !id_ok(id))
        return BUS_NOT_OPEN;
    uint8_t ans[kBusFrameMax];
    int len = 0;
    return transact(id, reg, try_timeout_us_, 0, [&] { tx_write16(id, reg, value); }, ans, &len);
}

int Rservo3Protocol::write_32b(int id, int reg, int value)
{
    if (!open_ || !id_ok(id))
        return BUS_NOT_OPEN;
    uint8_t ans[kBusFrameMax];
    int len = 0;
    return transact(id, reg, try_timeout_us_, 0, [&] { tx_write32(id, reg, value); }, ans, &len);
}

int Rservo3Protocol::read_16b(int id, int reg, int* value)
{
    if (!open_ || !id_ok(id))
        return BUS_NOT_OPEN;
    uint8_t ans[kBusFrameMax];
    int len = 0;
    int ret = transact(id, reg, try_timeout_us_, 0, [&] { tx_read16(id, reg); }, ans, &len);
    if (ret == BUS_OK)
        *value = static_cast<int16_t>(ans[5] << 8 | ans[6]);
    else if (ret == BUS_ERR_ANSWER)
        *value = ans[5];
    else
        *value = kBusTimeoutValue;
    return ret;
}

int Rservo3Protocol::read_32b(int id, int reg, int* value, int error_value)
{
    if (!open_ || !id_ok(id))
        return BUS_NOT_OPEN;
    uint8_t ans[kBusFrameMax];
    int len = 0;
    int ret = transact(id, reg, try_timeout_us_, error_value, [&] { tx_read32(id, reg, error_value); }, ans, &len);
    if (ret == BUS_OK)
        *value = be32(ans + 5);
    else if (ret == BUS_ERR_ANSWER)
        *value = ans[5];
    else
        *value = kBusTimeoutValue;
    return ret;
}

int Rservo3Protocol::read_16bs_raw(int id, int reg, int n, uint8_t* out)
{
    // A count of 0 asks for nothing, one above 124 cannot come back in one frame.
    if (!open_ || !id_ok(id) || n < 1 || n > kRead16sMax)
        return BUS_NOT_OPEN;
    uint8_t ans[kBusFrameMax];
    int len = 0;
    int ret = transact(id, reg, try_timeout_us_, 0, [&] { tx_read16s(id, reg, n); }, ans, &len);
    // Only the data bytes that arrived (between byte 6 and the CRC) are copied; the rest is zero.
    int arrived = len - 8;
    if (arrived < 0)
        arrived = 0;
    if (arrived > 2 * n)
        arrived = 2 * n;
    if (arrived > 0)
        std::memcpy(out, ans + 6, static_cast<size_t>(arrived));
    std::memset(out + arrived, 0, static_cast<size_t>(2 * n - arrived));
    return ret;
}

int Rservo3Protocol::read_16bs(int id, int reg, int n, int* values)
{
    uint8_t raw[2 * kRead16sMax];
    int ret = read_16bs_raw(id, reg, n, raw);
    if (ret == BUS_OK)
        for (int k = 0; k < n; ++k)
            values[k] = static_cast<int16_t>(raw[2 * k] << 8 | raw[2 * k + 1]);
    return ret;
}

void Rservo3Protocol::bcast_write_16bs(int n, int reg, const int* values)
{
    if (!open_)
        return;
    ScopedLock l(tx_lock_);
    tx_bcast_write16s(n, reg, values);
}

void Rservo3Protocol::bcast_write_32bs(int n, int reg, const int* values)
{
    if (!open_)
        return;
    ScopedLock l(tx_lock_);
    tx_bcast_write32s(n, reg, values);
}

int Rservo3Protocol::pass_through(uint8_t fc, int id, const uint8_t* data, int length, uint8_t* out_data,
                                  int* out_length, int timeout_us)
{
    if (!open_ || !id_ok(id))
        return BUS_NOT_OPEN;
    uint8_t ans[kBusFrameMax];
    int len = 0;
    int ret = transact(id, kPassAnswer, timeout_us, 0, [&] { tx_pass(fc, id, data, length); }, ans, &len);
    // Only a 0x30 frame whose count byte matches its length was accepted; an error
    // answer carries no data.
    int n = ret == BUS_OK ? ans[3] : 0;
    if (n > 0)
        std::memcpy(out_data, ans + 4, static_cast<size_t>(n));
    *out_length = n;
    return ret;
}

int Rservo3Protocol::modbus_pass_through(int id, const uint8_t* data, int length, uint8_t* out_data, int* out_length,
                                         int timeout_us)
{
    return pass_through(FC_MODBUS, id, data, length, out_data, out_length, timeout_us);
}

int Rservo3Protocol::agent_com_pass_through(int id, const uint8_t* data, int length, uint8_t* out_data,
                                            int* out_length, int timeout_us)
{
    return pass_through(FC_AGENT, id, data, length, out_data, out_length, timeout_us);
}

void Rservo3Protocol::get_id_codes(int id, int* result, int* code) const
{
    if (!id_ok(id)) {
        *result = 0;
        *code = 0;
        return;
    }
    *result = id_result_[id].load();
    *code = id_code_[id].load();
}

// ---------------------------------------------------------------- frame builders

int Rservo3Protocol::finish_frame(int length)
{
    put_crc(tx_buf_, length);
    clear_rx();
    return ser_writes(tx_buf_, length + 2);
}

namespace {
int head(uint8_t* f, int id, uint8_t fc, int reg)
{
    f[0] = kBusStartByte;
    f[1] = static_cast<uint8_t>(id);
    f[2] = fc;
    f[3] = static_cast<uint8_t>(reg >> 8);
    f[4] = static_cast<uint8_t>(reg);
    return 5;
}
}  // namespace

int Rservo3Protocol::tx_write16(int id, int reg, int value)
{
    int n = head(tx_buf_, id, FC_WRITE16, reg);
    tx_buf_[n++] = static_cast<uint8_t>(value >> 8);
    tx_buf_[n++] = static_cast<uint8_t>(value);
    return finish_frame(n);
}

int Rservo3Protocol::tx_write32(int id, int reg, int value)
{
    int n = head(tx_buf_, id, FC_WRITE32, reg);
    put_be32(tx_buf_ + n, value);
    return finish_frame(n + 4);
}

int Rservo3Protocol::tx_read16(int id, int reg)
{
    return finish_frame(head(tx_buf_, id, FC_READ16, reg));
}

int Rservo3Protocol::tx_read32(int id, int reg, int error_value)
{
    return finish_frame(head(tx_buf_, id, error_value ? FC_READ32_ERRVAL : FC_READ32, reg));
}

int Rservo3Protocol::tx_read16s(int id, int reg, int n)
{
    int k = head(tx_buf_, id, FC_READ16S, reg);
    tx_buf_[k++] = static_cast<uint8_t>(n);
    return finish_frame(k);
}

int Rservo3Protocol::tx_bcast(uint8_t fc, int width, int n, int reg, const int* values)
{
    // L = width x n + 2 must fit its byte and the frame its buffer.
    if (n < 1 || width * n + 8 > kBusFrameMax)
        return -1;
    tx_buf_[0] = kBusStartByte;
    tx_buf_[1] = kBroadcastId;
    tx_buf_[2] = fc;
    tx_buf_[3] = static_cast<uint8_t>(width * n + 2);
    tx_buf_[4] = static_cast<uint8_t>(reg >> 8);
    tx_buf_[5] = static_cast<uint8_t>(reg);
    int k = 6;
    for (int i = 0; i < n; ++i, k += width) {
        if (width == 4) {
            put_be32(tx_buf_ + k, values[i]);
        } else {
            tx_buf_[k] = static_cast<uint8_t>(values[i] >> 8);
            tx_buf_[k + 1] = static_cast<uint8_t>(values[i]);
        }
    }
    return finish_frame(k);
}

int Rservo3Protocol::tx_bcast_write16s(int n, int reg, const int* values)
{
    return tx_bcast(FC_BCAST16, 2, n, reg, values);
}

int Rservo3Protocol::tx_bcast_write32s(int n, int reg, const int* values)
{
    return tx_bcast(FC_BCAST32, 4, n, reg, values);
}

int Rservo3Protocol::tx_pass(uint8_t fc, int id, const uint8_t* data, int length)
{
    if (length < 0)
        length = 0;
    if (length > kPassThroughMax)
        length = kPassThroughMax;
    tx_buf_[0] = kBusStartByte;
    tx_buf_[1] = static_cast<uint8_t>(id);
    tx_buf_[2] = fc;
    tx_buf_[3] = static_cast<uint8_t>(length);
    if (length > 0)
        std::memcpy(tx_buf_ + 4, data, static_cast<size_t>(length));
    return finish_frame(4 + length);
}

int Rservo3Protocol::tx_modbus(int id, const uint8_t* data, int length)
{
    return tx_pass(FC_MODBUS, id, data, length);
}

int Rservo3Protocol::tx_agent_com(int id, const uint8_t* data, int length)
{
    return tx_pass(FC_AGENT, id, data, length);
}

int Rservo3Protocol::ser_writes(const uint8_t* frame, int length)
{
    if (!open_)
        return -1;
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
    return 0;
}
