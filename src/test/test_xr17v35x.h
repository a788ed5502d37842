#pragma once
// Factory test of the serial ports of a multi-port UART card: a fixed frame on
// every port once a second, and one line on standard output for whatever each
// port receives, so that looped-back or cross-connected ports show whether they
// carry data. Started from the command line instead of the controller.
#include <atomic>
#include <cstdio>

struct PortTests;

constexpr int kXrMaxPorts = 4;
constexpr int kXrFrameBytes = 7;
constexpr int kXrReadBytes = 125;  // one read of a reader thread

// Test frame of port k: k + 1, 0x5A, 0xAA, 0x01, 0x65, 0x07, 0x00.
void xr_test_frame(int port, unsigned char frame[kXrFrameBytes]);

// Runs the test on the first n ports ("/dev/ttyXR0" .. under the platform root)
// until *stop becomes non-zero, writing the lines to out. When a port does not
// open it prints the open error and idles until *stop: -1. Else 0 once stopped.
int xr_port_test(int n, const std::atomic<int>* stop, FILE* out);

// The command-line options: two or four ports; neither returns.
[[noreturn]] void test_xr17v35x_two_ports();
[[noreturn]] void test_xr17v35x_four_ports();

// The PortTests seam of these tests (bound by the composition root).
PortTests& xr_port_tests();
