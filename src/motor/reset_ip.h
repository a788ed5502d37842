#pragma once
// Reset-IP button and network reset: the button on a GPIO pin of the compute
// module (sysfs GPIO), held 5 s, restores "/etc/network/interfaces" to a known
// static address and reboots the board; the control-box IO process uses the
// same restore from its reset-IP input. Every platform path goes through
// platform_path(), and the reboot through the platform's power function, which
// only records it under KELO_PLATFORM_ROOT.
#include <cstdint>
#include <string>

// Results of reset_net_config; the number is logged.
enum class ResetNetResult : int {
    kDone = 0,      // the file was rewritten
    kSame = 1,      // already the replacement text, nothing written
    kNoRead = -2,   // the configuration file cannot be opened for reading
    kNoWrite = -3,  // the replacement cannot be written
    kBusy = -6,     // another reset is running
};

// The compute module the board is, by the device tree's model line.
enum class ComputeModule : int {
    kUnknown = -1,  // unreadable, or another board
    kCm4 = 4,
    kCm5 = 5,
};

constexpr int kResetIpHoldMs = 5000;  // button hold that resets the network, ms

// Built-in replacement text of the network configuration.
extern const char* const kDefaultNetInterfaces;

// Starts the ResetIP thread once (later calls do nothing while it runs).
void start_reset_ip_thread();
// Asks the ResetIP thread to end and joins it (teardown and tests); nothing when none runs.
void stop_reset_ip_thread();

// Restores the network configuration: a ResetNetResult. The replacement is
// "/home/hv/Kelo/interfaces" when that file is owned by root and writable by
// nobody else, otherwise kDefaultNetInterfaces; the file is replaced
// atomically (temporary file, fsync, rename).
[[nodiscard]] ResetNetResult reset_net_config();
// count tones of on_s seconds separated by off_s seconds on the console (none without one).
void console_beep(int count, double on_s, double off_s);
// Beep, sync and the board's reboot after a successful reset.
void reboot_after_reset();

// sysfs GPIO: writes to the pin's files, each 0 or -1 as the system calls
// they wrap (errno is that of the failing call, or untouched when the pin
// directory did not appear after an export).
int gpio_export(int pin);
int gpio_direction(int pin, int out);  // 0 "in", 1 "out"
int gpio_edge(int pin, int edge);      // 0 "none", 1 "rising", 2 "falling", 3 "both"
ComputeModule get_cm_model();
// The chip's GPIO number base (never negative), or -1 when no chip matches.
int find_reset_ip_gpio_base(ComputeModule model);

// Small utilities.
std::string join_path(const std::string& dir, const std::string& name);
// One decimal integer, -1 when unreadable (the files read hold numbers that are never negative).
int read_int_file(const std::string& path);
int epoll_add_edge(int epfd, int fd);  // epoll_ctl's 0 or -1 (errno set)
