#pragma once
// The board's power function: shutdown (1) or reboot (2). Runs
// "/sbin/shutdown -h now -t 1" or "/sbin/reboot" as an argument list (no
// shell) and waits for it; with KELO_PLATFORM_ROOT set it only appends the
// request to "<root>/power_request" and logs it, so a simulated board never
// stops the machine it runs on. Other values of `what` do nothing (kDone).
enum class PowerResult : int {
    kDone = 0,     // done, recorded, or nothing asked
    kFailed = -1,  // not recorded, not started, or the program failed (logged)
};
[[nodiscard]] PowerResult platform_power_request(int what);
