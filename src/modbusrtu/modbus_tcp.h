#pragma once
// Modbus TCP requests (protocol id 0 frames of the command ports), answered
// from the register store, and the offline-task rule shared with Modbus RTU.
#include <cstdint>
#include <string>
#include <vector>

constexpr int kModbusTcpHeaderBytes = 7;  // MBAP header: transaction id, protocol id, length, unit id
constexpr int kModbusTcpAduBytes = 260;   // largest request or response ADU

// One request or response buffer: the MBAP header, then the PDU.
struct ModbusTcpAdu {
    uint32_t length = 0;       // bytes in use, header included
    uint8_t* buffer = nullptr; // owned, capacity bytes
    uint8_t* pdu = nullptr;    // buffer + 7: the function code byte
    uint32_t capacity = 0;     // bytes allocated, at least 12

    explicit ModbusTcpAdu(uint32_t cap);
    ~ModbusTcpAdu();
    ModbusTcpAdu(const ModbusTcpAdu&) = delete;
    ModbusTcpAdu& operator=(const ModbusTcpAdu&) = delete;

    void assign(const uint8_t* bytes, uint32_t n);  // copies n bytes to the start (grows when needed)
    void append(const uint8_t* bytes, uint32_t n);  // adds n bytes at the end (grows when needed)
    void reserve(uint32_t pdu_bytes);               // capacity at least pdu_bytes + 7, zero-filled, content kept
};

// A request and a response ADU; each command server thread owns one.
class ModbusTcpTransaction {
public:
    ModbusTcpTransaction();
    void load_request(const uint8_t* frame, uint32_t n);
    void process();
    const uint8_t* response_data() const { return resp_.buffer; }
    uint32_t response_length() const { return resp_.length; }

private:
    int read_bits();
    int read_registers();
    int write_single_coil();
    int write_single_register();
    int write_multiple_coils();
    int write_multiple_registers();
    int mask_write_register();
    int write_read_registers();
    uint16_t field(int pdu_offset) const;  // big-endian 16-bit field of the request PDU

    ModbusTcpAdu req_;
    ModbusTcpAdu resp_;
};

// The epoll servers' plug-in for protocol-0 frames: answers the request of n
// bytes (header included) into resp (cap bytes) with the calling thread's own
// transaction; returns the response length.
int modbus_tcp_serve(const uint8_t* req, int n, uint8_t* resp, int cap);

// The interpreter of the offline task scripts: an absolute path, platform
// root applied; empty means the built-in default location.
extern std::string offline_task_interpreter;
std::string offline_task_interpreter_path();

// After a successful write of `count` holding registers at `start`: starts
// the offline task script when the write selects one (start 47 with at least
// two values, 48, 49, 50 or 64) and no offline task runs; else logs the
// discard. Returns the slot, -1 not started, -2 discarded, -3 not a task write.
int start_register_offline_task(int start, const uint16_t* values, int count);
// The argument list of that start (interpreter first); empty when the write selects no task.
std::vector<std::string> offline_task_argv(int start, const uint16_t* values, int count, int* task_no,
                                           std::string* params);
