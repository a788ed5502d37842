#pragma once
// Tells a service manager how the controller is doing: one datagram with a
// state text (such as "READY=1") to the Unix socket named by $NOTIFY_SOCKET,
// the notification protocol of systemd's Type=notify services. A name that
// starts with '@' is an abstract socket address.
//
// Without $NOTIFY_SOCKET (started by hand, by a script, by a test) nothing is
// sent. No library is needed and nothing is kept between calls.

enum class NotifyResult : int {
    kSent = 0,
    kNoManager = 1,     // no $NOTIFY_SOCKET: nothing sent
    kUnreachable = -1,  // the socket could not be named, made or reached (logged)
};
[[nodiscard]] NotifyResult service_notify(const char* state);
