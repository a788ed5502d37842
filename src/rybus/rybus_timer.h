#pragma once
// The local timer service that fires timed commands: a TCP request on the
// loopback address sets a timer (port 8888), another cancels one (port 8889);
// each answers one byte, 0 for done.
#include <cstdint>

constexpr int kTimerSetPort = 8888;
constexpr int kTimerCancelPort = 8889;
constexpr int kTimerIdMin = 1;
constexpr int kTimerIdMax = 5;
constexpr int kTimerRequestBytes = 24;  // u64 BE target time, then four u32 BE
// Longest wait of each step (connect, send, answer): a service that accepts
// but never answers must not hold a command server's thread (ms).
constexpr int kTimerIoTimeoutMs = 2000;
constexpr uint8_t kTimerNoAnswer = 255;  // the answer byte when none arrives

// Result of a request to the timer service. Its value's low byte is the reply
// to the command (0xFF for kFailed).
enum class [[nodiscard]] TimerResult : int {
    kDone = 0,     // the service answered 0: timer set or cancelled
    kFailed = -1,  // refused, an id out of range, the service unreachable or no answer
};

// Sets a timer firing `fun_code` (with v1, v2) `delay_s` seconds from now.
TimerResult set_timer_operation(int32_t delay_s, int32_t timer_id, int32_t fun_code, int32_t v1, int32_t v2);
// Cancels timer 1..5 (an id out of range never connects).
TimerResult cancel_timer_operation(int32_t timer_id);
// The 24 request bytes of a set (target time in s since the epoch).
void timer_set_request(uint64_t target_s, int32_t timer_id, int32_t fun_code, int32_t v1, int32_t v2,
                       uint8_t out[kTimerRequestBytes]);
// The service's ports; tests that cannot own 8888/8889 point them elsewhere.
void set_timer_service_ports(int set_port, int cancel_port);
