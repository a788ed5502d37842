/*
 * Serves Modbus RTU requests on the RS-485 port. The constructor reads the settings, opens the
 * line, binds holding registers 11 to 14 to those settings and starts a thread. There run()
 * receives a frame, has modbus_reply_store() answer it through the request engine, and logs both
 * directions. A write to a setting register only changes the configuration and raises changed_;
 * the server thread then brings the line into step through reconfigure(). The destructor must stop
 * and join that thread before release() frees what it uses.
 */
#include "modbusrtu/modbusrtu_server.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"
#include "debug/log_write_log.h"
#include "modbusrtu/modbus_engine.h"
#include "modbusrtu/reg_store.h"
#include "ry_config/ry_config.h"
#include "runtime/crc16.h"
#include "runtime/rt_helpers.h"

namespace {
// The index is the baud code held in the configuration and in register 12, so reordering entries
// changes the meaning of saved settings. Code 5, for example, is 115200.
constexpr int kBaudTable[] = {4800,   9600,   19200,  38400,   57600,   115200,  230400,
                              460800, 921600, 1000000, 1500000, 2000000, 2500000};
constexpr int kBaudCodes = static_cast<int>(sizeof(kBaudTable) / sizeof(kBaudTable[0]));
constexpr int kMaxSlaveId = 247;       // highest unicast slave id
constexpr int kRtuCrcBytes = 2;
constexpr int kRtuHeader = 1;          // slave address before the function code

// Shared by the whole process, so the fallback to termios is logged once and not at every change
// of settings.
std::atomic<bool> g_termios_logged{false};

speed_t termios_speed(int baud)
{
    switch (baud) {
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    default: return B0;
    }
}

// The same settings through termios, raw: for a line whose driver does not
// know the RS-485 set-up ioctl (a pseudo-terminal standing in for the port).
int apply_termios(int fd, int baud, int data_bits, int stop_bits, char parity)
{
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        return -1;
    speed_t sp = termios_speed(baud);
    // B0 stands for a rate the switch does not know. It must not reach the port, where it would
    // mean hang up.
    if (sp == B0) {
        errno = EINVAL;
        return -1;
    }
    // Has to come before the flags below: it sets 8 data bits and clears parity itself, and would
    // undo them.
    cfmakeraw(&t);
    // Turns the receiver on and ignores the modem control lines.
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD);
    t.c_cflag |= data_bits == 7 ? CS7 : CS8;
    if (stop_bits == 2)
        t.c_cflag |= CSTOPB;
    if (parity == 'E')
        t.c_cflag |= PARENB;
    else if (parity == 'O')
        t.c_cflag |= PARENB | PARODD;
    // With both at 0 a read returns at once with whatever has arrived; the waiting is left to the
    // caller.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, sp);
    cfsetospeed(&t, sp);
    return tcsetattr(fd, TCSANOW, &t);
}

// Puts the context's settings on its open descriptor, through the RS-485 ioctl where the driver
// has it. Returns 0, or -1 with errno set.
int apply_line(RtuContext* ctx)
{
    // Parity is passed as 0 for none, 1 for odd and 2 for even, the same numbers as the
    // configuration's parity codes.
    Rs485LineSettings s{ctx->baud, ctx->data_bits, ctx->stop_bits,
                        ctx->parity == 'N' ? 0 : (ctx->parity == 'E' ? 2 : 1), 0};
    if (ioctl(ctx->fd, kRs485LineIoctl, &s) == 0)
        return 0;
    // Only ENOTTY means that the driver lacks the ioctl. Any other error is a real failure and is
    // not covered up by the fallback.
    if (errno != ENOTTY)
        return -1;
    if (!g_termios_logged.exchange(true))
        log_printf("[MODBUS RTU Server] %s has no RS-485 line ioctl, line set up with termios\n",
                   ctx->device.c_str());
    return apply_termios(ctx->fd, ctx->baud, ctx->data_bits, ctx->stop_bits, ctx->parity);
}

uint16_t setting_low8(uint8_t v) { return static_cast<uint16_t>(v & 0xFF); }
}  // namespace

// ---- Line ----

int modbus_rtu_connect(RtuContext* ctx)
{
    if (ctx == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(ctx->device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_EXCL | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Set before the line is configured, because apply_line() takes the descriptor from the
    // context.
    ctx->fd = fd;
    if (apply_line(ctx) != 0) {
        // close() may change errno, and the caller reports the reason of the first failure.
        int e = errno;
        close(fd);
        ctx->fd = -1;
        errno = e;
        return -1;
    }
    // The library gets the descriptor only once the line is set up. The port is opened here, not
    // by modbus_connect().
    modbus_set_socket(ctx->mb, fd);
    return 0;
}

int modbus_rtu_set_serial_config(RtuContext* ctx, int baud, int data_bits, int stop_bits, char parity)
{
    if (ctx == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Unchanged settings leave the line alone, so traffic is not disturbed.
    if (baud == ctx->baud && data_bits == ctx->data_bits && stop_bits == ctx->stop_bits && parity == ctx->parity)
        return 0;
    ctx->baud = baud;
    ctx->data_bits = data_bits;
    ctx->stop_bits = stop_bits;
    ctx->parity = parity;
    if (ctx->fd < 0) {
        errno = EBADF;
        return -1;
    }
    return apply_line(ctx);
}

// ---- Reply ----

int modbus_reply_store(RtuContext* ctx, const uint8_t* req, uint8_t* rsp, int req_length, modbus_mapping_t* mapping)
{
    if (ctx == nullptr || req == nullptr || rsp == nullptr || mapping == nullptr || req_length < kRtuHeader + 1) {
        errno = EINVAL;
        return -1;
    }
    // The PDU lies between the slave address and the CRC; a frame too short
    // for one still has its function code.
    const int pdu_len = req_length - kRtuHeader - kRtuCrcBytes;
    // A read request of 8 bytes has a PDU of 8 - 1 - 2 = 5. With 2 or 3 bytes the result would be
    // below 1, so the engine is told 1 and answers from the function code alone.
    const ModbusAnswer a = modbus_answer(ModbusTransport::kRtu, req + kRtuHeader, pdu_len < 1 ? 1 : pdu_len,
                                         rsp + kRtuHeader);
    // The caller sees a failed reply, so nothing is logged as sent.
    if (a.silent) {
        errno = ENOPROTOOPT;
        return -1;
    }
    if (a.discard_line) {
        // As the library's own reply does: wait the response time-out and drop
        // what is pending on the line.
        uint32_t s = 0, us = 0;
        modbus_get_response_timeout(ctx->mb, &s, &us);
        sleep_us(static_cast<int64_t>(s) * 1000000 + us);
        modbus_flush(ctx->mb);
    }
    const uint8_t slave = req[0];
    // The engine has already run the request, so a broadcast write takes effect; it just gets no
    // answer, as several slaves would talk at once.
    if (slave == MODBUS_BROADCAST_ADDRESS)
        return 0;
    // The engine wrote from rsp[1] on, which leaves this byte for the address.
    rsp[0] = slave;
    const int n = kRtuHeader + a.length;
    int sent = modbus_send_raw_request(ctx->mb, rsp, n);
    if (sent > 0) {
        // The caller logs what went out: the frame as sent, CRC included.
        uint16_t crc = crc16_modbus(rsp, n);
        // The library appends the CRC to its own copy of the frame, so it is worked out again
        // here, low byte first as on the wire.
        rsp[n] = static_cast<uint8_t>(crc & 0xFF);
        rsp[n + 1] = static_cast<uint8_t>(crc >> 8);
    }
    return sent;
}

// ---- Kernel ----

bool kernel_release_at_least(const char* release, int major, int minor, int patch)
{
    int a = 0, b = 0, c = 0;
    // Needs all three numbers: "6.12" alone counts as too old. Text after the third number, as in
    // "6.12.22-rt", is ignored.
    if (std::sscanf(release, "%d.%d.%d", &a, &b, &c) < 3) {
        log_printf("[MODBUS RTU Server] Failed to parse kernel version: %s\n", release);
        return false;
    }
    // The first part that differs decides: 6.13.0 passes for 6.12.22 because 13 > 12, whatever the
    // patch number.
    if (a != major)
        return a > major;
    if (b != minor)
        return b > minor;
    return c >= patch;
}

// ---- Server ----

int ModbusrtuServer::baud_from_code(int code)
{
    // An unknown code falls back to 9600, the rate of code 1.
    return code >= 0 && code < kBaudCodes ? kBaudTable[code] : 9600;
}

int ModbusrtuServer::code_from_baud(int baud)
{
    for (int i = 0; i < kBaudCodes; ++i)
        if (kBaudTable[i] == baud)
            return i;
    // Matches the fallback of baud_from_code(): an unlisted rate is reported as code 1.
    return 1;
}

char ModbusrtuServer::parity_from_code(int code)
{
    // Any code other than 1 and 2 means no parity.
    return code == 1 ? 'O' : (code == 2 ? 'E' : 'N');
}

int ModbusrtuServer::code_from_parity(char parity)
{
    return parity == 'E' ? 2 : (parity == 'O' ? 1 : 0);
}

bool ModbusrtuServer::check_kernel_version(int major, int minor, int patch)
{
    struct utsname u;
    if (uname(&u) != 0) {
        log_printf("[MODBUS RTU Server] uname failed\n");
        return false;
    }
    return kernel_release_at_least(u.release, major, minor, patch);
}

// Failures are logged, not thrown. An early return leaves an object without a thread, which the
// destructor copes with because thread_started_ is not set.
ModbusrtuServer::ModbusrtuServer(int prio, bool open_at_once) : rt_priority(prio)
{
    open_.store(open_at_once);
    if (!check_kernel_version(6, 12, 22)) {
        log_printf("[MODBUS RTU Server] Kernel version must be at least 6.12.22.\n");
        return;
    }
    device_ = port_485_dev;
    slave_id_ = Rconfig::get_modbus_rtu_server_id();
    baud_ = baud_from_code(Rconfig::get_modbus_rtu_server_baud_code());
    parity_ = parity_from_code(Rconfig::get_modbus_rtu_server_parity_code());
    data_bits_ = 8;
    stop_bits_ = Rconfig::get_modbus_rtu_server_stop_bit();
    if (stop_bits_ != 1 && stop_bits_ != 2) {
        log_printf("[MODBUS RTU Server] Invalid stop bit: %u, using default stop_bit %u.",
                   static_cast<unsigned>(stop_bits_.load()), 1u);
        // The corrected value is also put into the configuration, so register 13 and reconfigure()
        // see the same stop bit as the line.
        stop_bits_ = 1;
        Rconfig::set_modbus_rtu_server_stop_bit(1);
    }
    // Only creates the library's context; the port itself is opened further down by
    // modbus_rtu_connect().
    modbus_t* mb = modbus_new_rtu(device_.c_str(), baud_, parity_, data_bits_, stop_bits_);
    if (mb == nullptr) {
        log_printf("[MODBUS RTU Server] Failed to create the modbus rtu context: %s.\n", modbus_strerror(errno));
        return;
    }
    ctx_ = new RtuContext();
    ctx_->mb = mb;
    ctx_->device = device_;
    ctx_->baud = baud_;
    ctx_->data_bits = data_bits_;
    ctx_->stop_bits = stop_bits_;
    ctx_->parity = parity_;
    if (modbus_set_slave(mb, slave_id_) == -1) {
        log_printf("[MODBUS RTU Server] Invalid slave ID: %u, using default slave_id 1.",
                   static_cast<unsigned>(slave_id_.load()));
        modbus_set_slave(mb, 1);
        slave_id_ = 1;
    }
    modbus_set_debug(mb, FALSE);
    // modbus_reply_store() only tests this mapping for null. The answers come from the register
    // store, not from these tables.
    mapping_ = modbus_mapping_new_start_address(0, kCoilCount, 0, kDiscreteInputCount, 0, kHoldingRegisterCount, 0,
                                                kInputRegisterCount);
    if (mapping_ == nullptr) {
        log_printf("[MODBUS RTU Server] Failed to allocate the mapping: %s\n", modbus_strerror(errno));
        release();
        return;
    }
    if (modbus_rtu_connect(ctx_) == -1) {
        log_printf("[MODBUS RTU Server] Unable to connect %s (%s)\n", device_.c_str(), modbus_strerror(errno));
        release();
        return;
    }
    log_printf("[MODBUS RTU Server] slave_id: %u, baudrate: %d, (%u %c %u)\n",
               static_cast<unsigned>(slave_id_.load()), baud_.load(), static_cast<unsigned>(data_bits_),
               parity_.load(), static_cast<unsigned>(stop_bits_.load()));
    // The setting registers are bound before the line or any other server
    // serves a request, so no request meets a half-bound cell.
    bind_setting_hooks();
    thread_ = start_rt_thread({"port_485", rt_priority, kNoCore}, &port485_proc, this);
    // The destructor joins only when this is set, since a thread that never started cannot be
    // joined.
    thread_started_ = thread_ != 0;
}

ModbusrtuServer::~ModbusrtuServer()
{
    if (thread_started_) {
        // The setting registers' hooks call into this object: the cells become
        // plain again before it goes (they keep the last values).
        for (int a = 11; a <= 14; ++a)
            get_holding_register_cell(a)->clear_hooks();
        // Set before the descriptor is swapped: run() looks at it as soon as modbus_receive()
        // returns, and would otherwise go on with the loop.
        stop_.store(true, std::memory_order_release);
        // The thread may sit in the library's wait for the next frame: turning
        // the line's descriptor into /dev/null ends that wait at once (no fd
        // number is freed for reuse meanwhile), then the thread is joined.
        int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (nul >= 0 && ctx_ != nullptr && ctx_->fd >= 0) {
            dup2(nul, ctx_->fd);
        }
        if (nul >= 0)
            close(nul);
        // From here on the thread no longer touches ctx_ and mapping_, so release() may free them.
        pthread_join(thread_, nullptr);
        thread_started_ = false;
    }
    release();
}

// Frees the line, the context and the mapping. The pointers are cleared, so the destructor's call
// after a failed constructor finds nothing left to free.
void ModbusrtuServer::release()
{
    if (ctx_ != nullptr) {
        // Our connect opened the line, so we close it: the library's close
        // would restore termios settings it never saved.
        if (ctx_->fd >= 0)
            close(ctx_->fd);
        ctx_->fd = -1;
        // Takes the closed descriptor away from the library before its context is freed.
        modbus_set_socket(ctx_->mb, -1);
        modbus_free(ctx_->mb);
        delete ctx_;
        ctx_ = nullptr;
    }
    if (mapping_ != nullptr) {
        modbus_mapping_free(mapping_);
        mapping_ = nullptr;
    }
}

// The read hooks ignore the cell's stored value and answer from the configuration, so a setting
// changed elsewhere shows up at once.
uint16_t ModbusrtuServer::read_slave_id(uint16_t) { return setting_low8(Rconfig::get_modbus_rtu_server_id()); }
uint16_t ModbusrtuServer::read_baud_code(uint16_t) { return setting_low8(Rconfig::get_modbus_rtu_server_baud_code()); }
uint16_t ModbusrtuServer::read_stop_bit(uint16_t) { return setting_low8(Rconfig::get_modbus_rtu_server_stop_bit()); }
uint16_t ModbusrtuServer::read_parity_code(uint16_t)
{
    return setting_low8(Rconfig::get_modbus_rtu_server_parity_code());
}

// A master's setting is checked before it reaches the configuration: only a
// known id, baud code, stop-bit count or parity code is applied and saved.
SettingWriteResult ModbusrtuServer::write_slave_id(uint16_t v)
{
    if (v > kMaxSlaveId)
        return SettingWriteResult::kRefused;
    Rconfig::set_modbus_rtu_server_id(static_cast<uint8_t>(v));
    // Raised after the configuration is set, so the server thread finds the new value when it sees
    // the flag. The line is not touched here, because the request may have come in through another
    // server.
    changed_.store(1);
    return SettingWriteResult::kApplied;
}

SettingWriteResult ModbusrtuServer::write_baud_code(uint16_t v)
{
    // The codes run from 0 to 12, the indices of kBaudTable.
    if (v >= kBaudCodes)
        return SettingWriteResult::kRefused;
    Rconfig::set_modbus_rtu_server_baud_code(static_cast<uint8_t>(v));
    changed_.store(1);
    return SettingWriteResult::kApplied;
}

SettingWriteResult ModbusrtuServer::write_stop_bit(uint16_t v)
{
    if (v != 1 && v != 2)
        return SettingWriteResult::kRefused;
    Rconfig::set_modbus_rtu_server_stop_bit(static_cast<uint8_t>(v));
    changed_.store(1);
    return SettingWriteResult::kApplied;
}

SettingWriteResult ModbusrtuServer::write_parity_code(uint16_t v)
{
    // 0 is none, 1 odd and 2 even.
    if (v > 2)
        return SettingWriteResult::kRefused;
    Rconfig::set_modbus_rtu_server_parity_code(static_cast<uint8_t>(v));
    changed_.store(1);
    return SettingWriteResult::kApplied;
}

void ModbusrtuServer::bind_setting_hooks()
{
    WordCell* id = get_holding_register_cell(11);
    WordCell* baud = get_holding_register_cell(12);
    WordCell* stop = get_holding_register_cell(13);
    WordCell* parity = get_holding_register_cell(14);
    // The values go in before the hooks, so this first fill does not count as a master's write.
    id->set_value(slave_id_);
    baud->set_value(static_cast<uint16_t>(code_from_baud(baud_)));
    stop->set_value(stop_bits_.load());
    parity->set_value(static_cast<uint16_t>(code_from_parity(parity_)));
    // The hooks capture this object, which is why the destructor clears them before it goes.
    id->set_read_hook([this](uint16_t v) { return read_slave_id(v); });
    id->set_write_hook([this](uint16_t v) { return static_cast<int>(write_slave_id(v)); });
    baud->set_read_hook([this](uint16_t v) { return read_baud_code(v); });
    baud->set_write_hook([this](uint16_t v) { return static_cast<int>(write_baud_code(v)); });
    stop->set_read_hook([this](uint16_t v) { return read_stop_bit(v); });
    stop->set_write_hook([this](uint16_t v) { return static_cast<int>(write_stop_bit(v)); });
    parity->set_read_hook([this](uint16_t v) { return read_parity_code(v); });
    parity->set_write_hook([this](uint16_t v) { return static_cast<int>(write_parity_code(v)); });
}

// Compares the configuration with the settings in use and applies what differs. It runs on the
// server thread, between frames, so the line never changes in the middle of a reply.
void ModbusrtuServer::reconfigure()
{
    const uint8_t id = Rconfig::get_modbus_rtu_server_id();
    if (id != slave_id_) {
        // slave_id_ follows only when the library accepts the id, so a refused one is tried again
        // on the next pass.
        if (modbus_set_slave(ctx_->mb, id) == -1)
            log_printf("[MODBUS RTU Server] Failed to set slave id: %u.\n", static_cast<unsigned>(id));
        else
            slave_id_ = id;
    }
    const int baud = baud_from_code(Rconfig::get_modbus_rtu_server_baud_code());
    const uint8_t stop = Rconfig::get_modbus_rtu_server_stop_bit();
    const char parity = parity_from_code(Rconfig::get_modbus_rtu_server_parity_code());
    // Collects the changes of baud rate, stop bits and parity, so the line is set up once even if
    // all three differ.
    bool differ = false;
    if (baud != baud_) {
        baud_ = baud;
        differ = true;
    }
    if (stop != stop_bits_) {
        stop_bits_ = stop;
        differ = true;
    }
    if (parity != parity_) {
        parity_ = parity;
        differ = true;
    }
    if (differ && modbus_rtu_set_serial_config(ctx_, baud, data_bits_, stop, parity) < 0)
        log_printf("[MODBUS RTU Server] Failed to set serial configuration: %s.\n", strerror(errno));
}

void ModbusrtuServer::run()
{
    uint8_t req[kRtuMaxAdu];
    uint8_t rsp[kRtuMaxAdu];
    // Limits the wait for a frame in modbus_receive(), so that an idle line still gives
    // reconfigure() its turn.
    modbus_set_indication_timeout(ctx_->mb, kRtuIndicationTimeoutS, 0);
    // A master's requests wait on the line until the server is open to them.
    while (!open_.load(std::memory_order_acquire) && !stop_.load(std::memory_order_acquire))
        sleep_us(kRtuClosedPollUs);
    while (!stop_.load(std::memory_order_acquire)) {
        // Gives the frame length, 0 for a frame addressed to another slave, or -1 on a time-out or
        // error.
        int n = modbus_receive(ctx_->mb, req);
        if (stop_.load(std::memory_order_acquire))
            break;
        if (n > 0) {
            Rlog::write_buf_rybin(2, 1, n, req);
            // From here n is the result of the reply, no longer the length of the request.
            n = modbus_reply_store(ctx_, req, rsp, n, mapping_);
            if (n > 0)
                Rlog::write_buf_rybin(2, 0, n, rsp);
        }
        if (n < 1) {
            // Without an answer sent there is nothing to wait for, so the settings are compared at
            // once.
            reconfigure();
        } else if (changed_.exchange(0) != 0) {
            // The answer to the write still goes out with the old settings; the pause lets it
            // leave before the line changes. The flag was cleared first, so a write arriving
            // meanwhile raises it again for a later pass.
            sleep_us(kRtuApplyDelayUs);
            reconfigure();
            (void)Rconfig::write_to_file();
        }
    }
}

// Thread entry. `arg` is the server, which must outlive the thread; its destructor joins to ensure
// that.
void* port485_proc(void* arg)
{
    auto* s = static_cast<ModbusrtuServer*>(arg);
    log_printf("port485 proc start\n");
    s->run();
    return nullptr;
}
