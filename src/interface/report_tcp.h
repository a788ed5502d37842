#pragma once
// Report streams: the report thread of an epoll server pushes one report per
// period to every client of the server's report entries (TCP 29999, 30000 to
// 30004 and the Unix sockets of 30000 to 30004). Each due report is built
// once per entry, sent with one non-blocking send per client, an unsent tail
// goes out before anything later, and clients whose sends keep failing are
// dropped.
//
// A report is a 32-bit big-endian total length (the field included) followed
// by the port's blocks without gaps.
#include <sys/types.h>

#include <cstdint>

class EpollServer;

// One report buffer; the longest report is 804 bytes.
constexpr uint32_t kReportBufBytes = 1024;
// Period of port 30000 while the force/torque sensor stream is started, us.
constexpr uint64_t kFullStateFtPeriodUs = 5000;

// Blocks of other components that the reports carry come through the robot
// state's seams (ry_state/ry_seams.h: MotorReadings, ControlBoxIo, ToolIo,
// ForceTorqueState); without the component they append its block of zeros.

// Writes the report of `port` into buf (kReportBufBytes) and returns its
// length. For 30000 it first waits while the motor loop is inside its cycle,
// so that the time stamp and the state come from one cycle.
uint32_t build_report(EpollServer* server, int32_t port, uint8_t* buf);
// One send of n bytes, no flags, on a non-blocking client socket; send's result.
ssize_t send_report_data(EpollServer* server, int fd, const uint8_t* bytes, size_t n);
// The loop of the report thread; returns once the server is asked to stop.
void report_loop(EpollServer* server);
// Thread entry of the report thread ("tcp_report", SCHED_FIFO 10 when the
// server itself runs real-time); clears the server's report_running as it ends.
void* tcp_report_proc(void* server);

// How long a report client's sends may fail before it is dropped, us: the
// failure window less the time its socket buffer (half of snd_size) takes to
// absorb reports of `report_len` bytes at `period_us`, never below 0.
uint64_t report_fail_tolerance_us(uint64_t fail_window_us, uint64_t snd_size, uint32_t report_len,
                                  uint64_t period_us);
