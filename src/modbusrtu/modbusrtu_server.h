#pragma once
// The Modbus RTU slave on the RS-485 port: libmodbus receives and frames,
// the request engine answers from the register store. The reply, the serial connect and the line
// set-up are our own: the line is configured through the serial driver's
// ioctl, and where the driver does not know it (a pseudo-terminal standing in
// for the line) through termios with the same settings.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include <modbus/modbus.h>

// Line set-up ioctl of the RS-485 driver: _IOW('k', 2, 20 bytes).
constexpr unsigned long kRs485LineIoctl = 0x40146B02UL;
constexpr int kRtuMaxAdu = 256;         // largest RTU frame, CRC included
constexpr int kRtuIndicationTimeoutS = 2;  // idle wait before the line is re-checked, s
constexpr int64_t kRtuApplyDelayUs = 200000;  // the answer leaves the line before its settings change, us
constexpr int64_t kRtuClosedPollUs = 1000;     // poll of a server not yet open to the line's master, us

// Argument of the line set-up ioctl (native byte order).
struct Rs485LineSettings {
    int32_t baud;       // bits per second
    int32_t data_bits;  // 8
    int32_t stop_bits;  // 1 or 2
    int32_t parity;     // 0 none, 2 even, 1 odd
    int32_t reserved;   // 0
};
static_assert(sizeof(Rs485LineSettings) == 20, "the driver takes 20 bytes");

// The RTU context: the library's context and the line settings that our own
// connect and set-up apply to its descriptor.
struct RtuContext {
    modbus_t* mb = nullptr;  // libmodbus RTU context (owned by the server)
    std::string device;      // serial device path
    int baud = 9600;         // bits per second
    int data_bits = 8;       // always 8
    int stop_bits = 1;       // 1 or 2
    char parity = 'N';       // 'N', 'O' or 'E'
    int fd = -1;             // the open line, -1 while closed
};

// The line functions below follow the system calls they wrap: 0 (or a byte
// count), or -1 with errno.
// Connects the context: opens the device and sets the line up; 0, or -1 with errno.
int modbus_rtu_connect(RtuContext* ctx);
// Records and applies new line settings; 0, or -1 with errno. Settings equal
// to the recorded ones return 0 without touching the line.
int modbus_rtu_set_serial_config(RtuContext* ctx, int baud, int data_bits, int stop_bits, char parity);
// Answers one received request (req_length bytes, CRC included) through the
// request engine (modbus_engine.h): builds the response (slave address,
// function code, data) in rsp and sends it with the library's framing. The
// mapping has the store's sizes; the engine tests ranges on the store itself. Returns the bytes sent
// (CRC included), 0 when nothing is sent (broadcast), -1 on failure or for
// function 7 (errno ENOPROTOOPT).
int modbus_reply_store(RtuContext* ctx, const uint8_t* req, uint8_t* rsp, int req_length, modbus_mapping_t* mapping);

// Kernel release test: true when `release` ("6.12.22-foo") is at least major.minor.patch.
bool kernel_release_at_least(const char* release, int major, int minor, int patch);

// What a line-setting write answers the register store, whose write hooks
// return 0 to accept a value and anything else to refuse it (the cell then
// keeps its value).
enum class SettingWriteResult : int {
    kApplied = 0,  // a known setting: recorded in the configuration, applied to the line by its thread
    kRefused = 1,  // an unknown id, baud code, stop-bit count or parity code: nothing changes
};

class ModbusrtuServer {
public:
    // rt_priority: SCHED_FIFO priority of the "port_485" thread (0 keeps the creator's, for tests).
    // open_at_once false: the line is set up, but no request is read until
    // open_to_clients() (the controller opens it when its start-up is complete).
    explicit ModbusrtuServer(int rt_priority = 20, bool open_at_once = true);
    // Asks the thread to stop, joins it, closes the line and frees the context and mapping.
    ~ModbusrtuServer();
    ModbusrtuServer(const ModbusrtuServer&) = delete;
    ModbusrtuServer& operator=(const ModbusrtuServer&) = delete;

    static int baud_from_code(int code);
    static int code_from_baud(int baud);
    static char parity_from_code(int code);
    static int code_from_parity(char parity);
    static bool check_kernel_version(int major, int minor, int patch);

    void run();          // the thread body; returns once a stop was asked
    void open_to_clients() { open_.store(true, std::memory_order_release); }
    void reconfigure();  // the configuration's current settings onto the open line

    bool running() const { return thread_started_; }
    // The settings in force; the line's thread changes them while others read.
    uint8_t slave_id() const { return slave_id_.load(); }
    int baud() const { return baud_.load(); }
    int stop_bits() const { return stop_bits_.load(); }
    char parity() const { return parity_.load(); }

    // Register hooks of holding registers 11..14.
    uint16_t read_slave_id(uint16_t);
    [[nodiscard]] SettingWriteResult write_slave_id(uint16_t v);
    uint16_t read_baud_code(uint16_t);
    [[nodiscard]] SettingWriteResult write_baud_code(uint16_t v);
    uint16_t read_stop_bit(uint16_t);
    [[nodiscard]] SettingWriteResult write_stop_bit(uint16_t v);
    uint16_t read_parity_code(uint16_t);
    [[nodiscard]] SettingWriteResult write_parity_code(uint16_t v);

    int rt_priority;  // SCHED_FIFO priority of the thread, 0 none

private:
    void bind_setting_hooks();
    void release();

    pthread_t thread_{};              // "port_485"
    bool thread_started_ = false;     // thread_ is joinable
    std::string device_;              // the configuration's port_485_dev
    std::atomic<uint8_t> slave_id_{1};  // slave id the context answers to
    std::atomic<int> baud_{9600};       // bits per second
    uint8_t data_bits_ = 8;             // always 8
    std::atomic<uint8_t> stop_bits_{1}; // 1 or 2
    std::atomic<char> parity_{'N'};     // 'N', 'O', 'E'
    RtuContext* ctx_ = nullptr;       // null when set-up failed
    modbus_mapping_t* mapping_ = nullptr;  // sized as the store; no data lives here
    std::atomic<uint8_t> changed_{0};  // a master changed a line setting (set by any server thread)
    std::atomic<bool> stop_{false};    // the thread is asked to end
    std::atomic<bool> open_{true};     // requests are read (open_to_clients)
};

void* port485_proc(void* server);
