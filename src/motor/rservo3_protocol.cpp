#include "motor/rservo3_protocol.h"

// The register-level protocol of a bus: the request frames, which stacked
// frame answers which request, the transactions with their tries, and the
// per-id results. The device, the receive thread and the write of a request
// are the line's (rservo3_line.cpp).

#include <cstdlib>
#include <cstring>

#include "debug/log_write_buf.h"
#include "debug/log_write_log.h"
#include "runtime/crc16.h"
#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"

namespace {

constexpr const char* kSrc = kBusLogSrc;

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

}  // namespace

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

ServoBusResult Rservo3Protocol::wait_answer(const TryWait& w, uint8_t* frame, int* frame_len)
{
    const int id = w.id;
    const int reg = w.reg;
    const int64_t t0 = now_us();
    const int64_t deadline = t0 + w.timeout_us;
    // A try that times out watches the line this much longer for its late answer.
    const int64_t watch_end = deadline + w.drain_us;
    const int64_t sent = tx_start_us_;  // no answer to this request can be complete before it
    const int64_t prompt_us = w.timeout_us / kPromptAnswerShare;
    bool found = false;
    bool came_late = false;  // this try's answer came, after its wait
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
                settle_late_answer(rx_id, arrived);
                refused = "late";
            } else if (reg == kPassAnswer ? !pass_answer_ok(frame, len) : (reg != 0 && rx_addr != reg)) {
                // The drive's own answer to something else: it pays a debt if it has one.
                if (!prompt && live_owed(id, arrived) > 0)
                    settle_late_answer(id, arrived);
                refused = reg == kPassAnswer ? "pass" : "addr";
            } else if ((answered_late_[id] && owed_by(id, w.txn, arrived)) ||
                       (!prompt && live_owed(id, arrived) > 0)) {
                // What an earlier try still owed: of this transaction, from a
                // drive that has answered late, however promptly it comes.
                settle_late_answer(id, arrived);
                refused = "late";
            } else if (arrived > deadline) {
                // This try's own answer, past its wait: missed it. The line is
                // quiet again, so nothing is owed for it.
                settle_late_answer(id, arrived);
                came_late = true;
                refused = "late";
            } else {
                // This request's answer; whatever the id still owed came before it or never will.
                if (w.try_index == 0 && live_owed(id, arrived) == 0)
                    answered_late_[id] = false;  // answered on time at the first try: keeps its time again
                owed_[id].count = 0;
                *frame_len = len;
                found = true;
                break;
            }
            // Report outside the lock so the receiver is not held up by the console.
            pthread_mutex_unlock(&stack_lock_);
            if (refused[0] == 'a')
                console_printf("[%s] addr error: id=%d, inx=%d, tx_addr=%x, rx_addr=%x\n", name_, id, w.try_index + 1,
                               reg, rx_addr);
            else if (refused[0] == 'p')
                // A frame whose count byte does not match its length (or another function's)
                // is not the device's answer: its bytes must not be copied.
                stdout_printf("[%s] pass-through answer refused: id=%d, inx=%d, fc=%x, len=%d\n", name_, id,
                              w.try_index + 1, frame[2], len);
            else
                console_printf("[%s] late answer dropped: id=%d, inx=%d, rx_id=%d, rx_addr=%x\n", name_, id,
                               w.try_index + 1, rx_id, rx_addr);
            pthread_mutex_lock(&stack_lock_);
            if (came_late || now_us() > watch_end)
                break;
        }
        if (found || came_late)
            break;
        const int64_t now = now_us();
        if (now > watch_end)
            break;
        // The stack is checked and waited on under one lock, so a frame cannot slip in unseen.
        const struct timespec wake = us_to_timespec(now <= deadline ? deadline : watch_end);
        pthread_cond_timedwait(&answer_cond_, &stack_lock_, &wake);
    }
    // A try that ends without any answer of its own leaves one owed: a late drive sends it yet.
    if (!found && !came_late)
        owe_answer(id, deadline + static_cast<int64_t>(kOwedAnswerWaits) * w.timeout_us, w.txn);
    pthread_mutex_unlock(&stack_lock_);

    if (!found) {
        if (w.try_index >= 1)
            log_printf("[%s] TOUT, INX=%d, ID=%d, %lld\n", name_, w.try_index + 1, id,
                       static_cast<long long>(now_us() - t0));
        if (w.try_index >= kBusTries - 1 && id_ok(id))
            id_result_[id].store(bus_code(ServoBusResult::kTimeout));
        return ServoBusResult::kTimeout;
    }
    if (w.error_value)
        return ServoBusResult::kOk;
    if (frame[2] & 0x80) {
        print_hex(kSrc, frame, *frame_len);
        if (id_ok(id)) {
            id_code_[id].store(frame[5]);
            id_result_[id].store(bus_code(ServoBusResult::kErrorAnswer));
        }
        return ServoBusResult::kErrorAnswer;
    }
    if (id_ok(id)) {
        id_result_[id].store(bus_code(ServoBusResult::kOk));
        id_code_[id].store(0);
    }
    return ServoBusResult::kOk;
}

ServoBusResult Rservo3Protocol::take_answer(int id, int reg, int error_value, uint8_t* frame, int* frame_len)
{
    *frame_len = 0;
    return wait_answer({id, reg, 0, 0, error_value, kBusTries - 1, txn_serial_.fetch_add(1) + 1}, frame, frame_len);
}

template <typename Send>
ServoBusResult Rservo3Protocol::transact(int id, int reg, int timeout_us, int error_value, Send send,
                                         uint8_t* answer, int* answer_len)
{
    ServoBusResult ret = ServoBusResult::kTimeout;
    *answer_len = 0;
    const uint32_t txn = txn_serial_.fetch_add(1) + 1;
    for (int t = 0; t < kBusTries; ++t) {
        // One try holds the bus: its request, the wait for its answer and,
        // before a retry, the watch for the late answer. The bus is free
        // between tries, so a command thread's retries never keep the motor
        // loop waiting for more than one try.
        ScopedLock l(tx_lock_);
        // The bus was open when the transaction began, so nothing is sent only
        // when the request may not go (the write gate): the transaction ends
        // here. A request the line failed to take shows as its missing answer.
        if (send() == ServoBusResult::kNotOpen)
            return ServoBusResult::kNotOpen;
        const int drain_us = t < kBusTries - 1 ? timeout_us / kLateAnswerDrainShare : 0;
        ret = wait_answer({id, reg, timeout_us, drain_us, error_value, t, txn}, answer, answer_len);
        if (ret == ServoBusResult::kTimeout && t < kBusTries - 1)
            continue;
        // Still under the lock: the dump shows this transaction's request.
        if (ret != ServoBusResult::kOk)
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

ServoBusResult Rservo3Protocol::write_16b(int id, int reg, int value)
{
    return gated_write(id, reg, value, 2);
}

ServoBusResult Rservo3Protocol::write_32b(int id, int reg, int value)
{
    return gated_write(id, reg, value, 4);
}

ServoBusResult Rservo3Protocol::gated_write(int id, int reg, int value, int width)
{
    if (!open_ || !id_ok(id))
        return ServoBusResult::kNotOpen;
    uint8_t ans[kBusFrameMax];
    int len = 0;
    const char* refused = nullptr;
    // Asked before every try: a write that was allowed when its first try went
    // out is not sent again once the gate closes.
    const auto send = [&] {
        const WriteGate gate = write_gate_.load();
        refused = gate != nullptr ? gate(id, reg, value, width) : nullptr;
        if (refused != nullptr)
            return ServoBusResult::kNotOpen;
        return width == 2 ? tx_write16(id, reg, value) : tx_write32(id, reg, value);
    };
    const ServoBusResult ret = transact(id, reg, try_timeout_us_, 0, send, ans, &len);
    if (refused != nullptr)  // logged outside the transaction lock
        log_printf("[%s] write of register 0x%04x := %d to id %d not sent: %s\n", name_, reg, value, id, refused);
    return ret;
}

ServoBusResult Rservo3Protocol::read_16b(int id, int reg, int* value)
{
    if (!open_ || !id_ok(id))
        return ServoBusResult::kNotOpen;
    uint8_t ans[kBusFrameMax];
    int len = 0;
    const ServoBusResult ret = transact(id, reg, try_timeout_us_, 0, [&] { return tx_read16(id, reg); }, ans, &len);
    if (ret == ServoBusResult::kOk)
        *value = static_cast<int16_t>(ans[5] << 8 | ans[6]);
    else if (ret == ServoBusResult::kErrorAnswer)
        *value = ans[5];
    else
        *value = kBusTimeoutValue;
    return ret;
}

ServoBusResult Rservo3Protocol::read_32b(int id, int reg, int* value, int error_value)
{
    if (!open_ || !id_ok(id))
        return ServoBusResult::kNotOpen;
    uint8_t ans[kBusFrameMax];
    int len = 0;
    const ServoBusResult ret =
        transact(id, reg, try_timeout_us_, error_value, [&] { return tx_read32(id, reg, error_value); }, ans, &len);
    if (ret == ServoBusResult::kOk)
        *value = be32(ans + 5);
    else if (ret == ServoBusResult::kErrorAnswer)
        *value = ans[5];
    else
        *value = kBusTimeoutValue;
    return ret;
}

ServoBusResult Rservo3Protocol::read_16bs_raw(int id, int reg, int n, uint8_t* out)
{
    // A count of 0 asks for nothing, one above 124 cannot come back in one frame.
    if (!open_ || !id_ok(id) || n < 1 || n > kRead16sMax)
        return ServoBusResult::kNotOpen;
    uint8_t ans[kBusFrameMax];
    int len = 0;
    const ServoBusResult ret = transact(id, reg, try_timeout_us_, 0, [&] { return tx_read16s(id, reg, n); }, ans, &len);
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

ServoBusResult Rservo3Protocol::read_16bs(int id, int reg, int n, int* values)
{
    uint8_t raw[2 * kRead16sMax];
    const ServoBusResult ret = read_16bs_raw(id, reg, n, raw);
    if (ret == ServoBusResult::kOk)
        for (int k = 0; k < n; ++k)
            values[k] = static_cast<int16_t>(raw[2 * k] << 8 | raw[2 * k + 1]);
    return ret;
}

void Rservo3Protocol::bcast_write_16bs(int n, int reg, const int* values)
{
    if (!open_)
        return;
    ScopedLock l(tx_lock_);
    (void)tx_bcast_write16s(n, reg, values);  // a broadcast has no answer to report
}

void Rservo3Protocol::bcast_write_32bs(int n, int reg, const int* values)
{
    if (!open_)
        return;
    ScopedLock l(tx_lock_);
    (void)tx_bcast_write32s(n, reg, values);  // a broadcast has no answer to report
}

ServoBusResult Rservo3Protocol::pass_through(uint8_t fc, int id, const uint8_t* data, int length, uint8_t* out_data,
                                             int* out_length, int timeout_us)
{
    if (!open_ || !id_ok(id))
        return ServoBusResult::kNotOpen;
    uint8_t ans[kBusFrameMax];
    int len = 0;
    const ServoBusResult ret =
        transact(id, kPassAnswer, timeout_us, 0, [&] { return tx_pass(fc, id, data, length); }, ans, &len);
    // Only a 0x30 frame whose count byte matches its length was accepted; an error
    // answer carries no data.
    int n = ret == ServoBusResult::kOk ? ans[3] : 0;
    if (n > 0)
        std::memcpy(out_data, ans + 4, static_cast<size_t>(n));
    *out_length = n;
    return ret;
}

ServoBusResult Rservo3Protocol::modbus_pass_through(int id, const uint8_t* data, int length, uint8_t* out_data,
                                                    int* out_length, int timeout_us)
{
    return pass_through(FC_MODBUS, id, data, length, out_data, out_length, timeout_us);
}

ServoBusResult Rservo3Protocol::agent_com_pass_through(int id, const uint8_t* data, int length, uint8_t* out_data,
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

ServoBusResult Rservo3Protocol::finish_frame(int length)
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

ServoBusResult Rservo3Protocol::tx_write16(int id, int reg, int value)
{
    int n = head(tx_buf_, id, FC_WRITE16, reg);
    tx_buf_[n++] = static_cast<uint8_t>(value >> 8);
    tx_buf_[n++] = static_cast<uint8_t>(value);
    return finish_frame(n);
}

ServoBusResult Rservo3Protocol::tx_write32(int id, int reg, int value)
{
    int n = head(tx_buf_, id, FC_WRITE32, reg);
    put_be32(tx_buf_ + n, value);
    return finish_frame(n + 4);
}

ServoBusResult Rservo3Protocol::tx_read16(int id, int reg)
{
    return finish_frame(head(tx_buf_, id, FC_READ16, reg));
}

ServoBusResult Rservo3Protocol::tx_read32(int id, int reg, int error_value)
{
    return finish_frame(head(tx_buf_, id, error_value ? FC_READ32_ERRVAL : FC_READ32, reg));
}

ServoBusResult Rservo3Protocol::tx_read16s(int id, int reg, int n)
{
    int k = head(tx_buf_, id, FC_READ16S, reg);
    tx_buf_[k++] = static_cast<uint8_t>(n);
    return finish_frame(k);
}

ServoBusResult Rservo3Protocol::tx_bcast(uint8_t fc, int width, int n, int reg, const int* values)
{
    // L = width x n + 2 must fit its byte and the frame its buffer.
    if (n < 1 || width * n + 8 > kBusFrameMax)
        return ServoBusResult::kNotOpen;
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

ServoBusResult Rservo3Protocol::tx_bcast_write16s(int n, int reg, const int* values)
{
    return tx_bcast(FC_BCAST16, 2, n, reg, values);
}

ServoBusResult Rservo3Protocol::tx_bcast_write32s(int n, int reg, const int* values)
{
    return tx_bcast(FC_BCAST32, 4, n, reg, values);
}

ServoBusResult Rservo3Protocol::tx_pass(uint8_t fc, int id, const uint8_t* data, int length)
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

ServoBusResult Rservo3Protocol::tx_modbus(int id, const uint8_t* data, int length)
{
    return tx_pass(FC_MODBUS, id, data, length);
}

ServoBusResult Rservo3Protocol::tx_agent_com(int id, const uint8_t* data, int length)
{
    return tx_pass(FC_AGENT, id, data, length);
}
