#pragma once
// Reset-IP button and network reset: the button on a GPIO pin of the compute
// module (sysfs GPIO), held 5 s, restores "/etc/network/interfaces" to a known
// static address and reboots the board; the control-box IO process uses the
// same restore from its reset-IP input. Every platform path goes through
// platform_path(), and the reboot through the platform's power function, which
// only records it under KELO_PLATFORM_ROOT.
#include <cstdint>
#include <string>

// Results of reset_net_config.
enum ResetNetResult : int {
    RESET_NET_DONE = 0,         // the file was rewritten
    RESET_NET_SAME = 1,         // already the replacement text, nothing written
    RESET_NET_NO_READ = -2,     // the configuration file cannot be opened for reading
    RESET_NET_NO_WRITE = -3,    // the replacement cannot be written
    RESET_NET_BUSY = -6,        // another reset is running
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
int reset_net_config();
// count tones of on_s seconds separated by off_s seconds on the console; always 0.
int console_beep(int count, double on_s, double off_s);
// Beep, sync and the board's reboot after a successful reset.
void reboot_after_reset();

// sysfs GPIO, each 0 or -1.
int gpio_export(int pin);
int gpio_direction(int pin, int out);  // 0 "in", 1 "out"
int gpio_edge(int pin, int edge);      // 0 "none", 1 "rising", 2 "falling", 3 "both"
int get_cm_model();                    // 4, 5 or -1
int find_reset_ip_gpio_base(int model);  // the chip's GPIO number base, or -1

// Small utilities.
std::string join_path(const std::string& dir, const std::string& name);
int read_int_file(const std::string& path);  // one decimal integer, -1 when unreadable
int epoll_add_edge(int epfd, int fd);        // 0 or -1
