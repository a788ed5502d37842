#pragma once
// One simulated RS-485 bus: the devices on it, the faults injected into it, and
// the thread that reads requests from the line and writes the answers back.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_codec.h"
#include "sim_devices.h"
#include "sim_log.h"

namespace sim {

enum class FaultKind {
    Silence,    // no answer, request not applied
    Delay,      // answer after arg microseconds
    Error,      // error answer with code arg, request not applied
    WrongAddr,  // answer echoes register arg instead of the requested one
    BadCrc,     // answer with a corrupted CRC
    Split,      // answer in two writes, arg microseconds apart
    DropBcast,  // the device misses a broadcast frame (not applied, not counted)
    Stale,      // pass-through: a late 0x41 answer of register arg goes out before the answer
    Short,      // pass-through: answered by a 7-byte 0x64-shaped frame, count byte and one data byte
};

struct Fault {
    FaultKind kind;  // what goes wrong
    int id;          // device id
    int reg;         // register address, -1 for every register
    int remaining;   // requests still affected; 0 = until cleared
    int arg;         // code, address or microseconds, by kind
};

bool parse_fault_kind(const std::string& text, FaultKind* out);
const char* fault_kind_name(FaultKind kind);

// How an answer leaves the simulator.
struct AnswerPlan {
    int delay_us = 0;      // pause before the first byte
    int split_gap_us = -1; // >= 0: write the answer in two parts with this pause
};

// Room for one answer and a stale frame sent before it.
constexpr size_t kAnswerBytes = 2 * kMaxFrame;

struct BusStats {
    uint64_t requests = 0;    // requests decoded (broadcasts included)
    uint64_t answered = 0;    // answers written
    uint64_t broadcasts = 0;  // broadcast frames applied
};

class Bus {
public:
    Bus(int index, RequestLog* log) : index_(index), log_(log) {}
    ~Bus();

    int index() const { return index_; }
    PiMutex& lock() { return mu_; }  // guards devices and faults

    void add(std::unique_ptr<Device> device);
    Device* device(int id);  // nullptr when no such id (caller holds lock())
    std::vector<Fault>& faults() { return faults_; }
    BusStats stats();

    // Decodes one CRC-checked request and applies it; returns the answer length
    // (0: no answer) and how to send it. out holds kAnswerBytes. Takes lock() itself.
    size_t handle(const uint8_t* req, size_t n, uint8_t* out, AnswerPlan* plan);

    // Serves requests on fd (a pty master or one end of a socketpair) in a thread
    // of its own until stop(). fd stays owned by the caller.
    void start(int fd, int rt_priority);
    void stop();
    uint64_t bad_crc() const { return bad_crc_.load(); }

    // Pseudo-terminal of the bus: master served here, slave kept open so the line
    // stays up while the controller closes and reopens it; link is a symlink to
    // the slave's name. Returns 0, or -1 with a message in err.
    int open_pty(const std::string& link, std::string* err);
    // Unix stream socket of the bus instead of a pseudo-terminal: the link path
    // itself is the listening socket, and the controller connects to it. One
    // peer at a time: a new connection replaces the old one (the controller
    // reopened its device). Returns 0, or -1 with a message in err.
    int listen_socket(const std::string& path, std::string* err);
    // The descriptor start() serves: the pty master or the listening socket.
    int line() const { return listen_fd_ >= 0 ? listen_fd_ : master_; }
    const std::string& slave_name() const { return slave_name_; }
    const std::string& link() const { return link_; }
    int master() const { return master_; }

private:
    void serve();
    // Waits up to timeout_ms for request bytes on the line; accepts a new peer
    // on a socket bus. Returns the bytes read (0: none, or the peer left).
    ssize_t read_line(uint8_t* buf, size_t n, int timeout_ms);
    bool take_faults(int id, int reg, bool broadcast, std::vector<Fault>* hit);

    int index_;
    RequestLog* log_;
    PiMutex mu_;  // priority-inheriting: the control channel takes it at normal priority
    std::unique_ptr<Device> devices_[256];
    std::vector<Fault> faults_;
    BusStats stats_;
    std::atomic<uint64_t> bad_crc_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    int fd_ = -1;
    int rt_priority_ = 0;
    int master_ = -1;
    int listen_fd_ = -1;  // listening Unix socket of the bus, -1 on a pty
    int slave_ = -1;
    std::string slave_name_;
    std::string link_;
};

int64_t mono_us();

}  // namespace sim
