#include "sim_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace sim {

int64_t mono_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

namespace {

const struct {
    const char* name;
    FaultKind kind;
} kFaultNames[] = {
    {"silence", FaultKind::Silence}, {"delay", FaultKind::Delay},         {"error", FaultKind::Error},
    {"wrongaddr", FaultKind::WrongAddr}, {"badcrc", FaultKind::BadCrc}, {"split", FaultKind::Split},
    {"dropbcast", FaultKind::DropBcast}, {"stale", FaultKind::Stale},   {"short", FaultKind::Short},
};

void sleep_for_us(int us)
{
    if (us <= 0)
        return;
    timespec ts{us / 1000000, static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Writes all n bytes; a full line buffer is waited out rather than dropped.
void write_all(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
            pollfd pfd{fd, POLLOUT, 0};
            poll(&pfd, 1, 10);
        } else {
            return;  // line gone: the answer is lost like on a cut cable
        }
    }
}

}  // namespace

bool parse_fault_kind(const std::string& text, FaultKind* out)
{
    for (const auto& f : kFaultNames)
        if (text == f.name) {
            *out = f.kind;
            return true;
        }
    return false;
}

const char* fault_kind_name(FaultKind kind)
{
    for (const auto& f : kFaultNames)
        if (f.kind == kind)
            return f.name;
    return "?";
}

Bus::~Bus()
{
    stop();
    if (slave_ >= 0)
        close(slave_);
    if (master_ >= 0)
        close(master_);
    if (listen_fd_ >= 0) {
        if (fd_ >= 0)
            close(fd_);
        close(listen_fd_);
    }
}

void Bus::add(std::unique_ptr<Device> device)
{
    uint8_t id = device->id;
    devices_[id] = std::move(device);
}

Device* Bus::device(int id)
{
    return id >= 0 && id < 256 ? devices_[id].get() : nullptr;
}

BusStats Bus::stats()
{
    std::lock_guard<PiMutex> lock(mu_);
    return stats_;
}

// Consumes one count of every fault that matches; a count reaching zero removes
// the fault. Caller holds the lock.
bool Bus::take_faults(int id, int reg, bool broadcast, std::vector<Fault>* hit)
{
    hit->clear();
    for (size_t i = 0; i < faults_.size();) {
        Fault& f = faults_[i];
        bool for_bcast = f.kind == FaultKind::DropBcast;
        if (f.id == id && (f.reg < 0 || f.reg == reg) && for_bcast == broadcast) {
            hit->push_back(f);
            if (f.remaining > 0 && --f.remaining == 0) {
                faults_.erase(faults_.begin() + static_cast<long>(i));
                continue;
            }
        }
        ++i;
    }
    return !hit->empty();
}

size_t Bus::handle(const uint8_t* req, size_t n, uint8_t* out, AnswerPlan* plan)
{
    (void)n;  // the cutter already matched the length to the function code
    std::lock_guard<PiMutex> lock(mu_);
    *plan = AnswerPlan{};
    LogRecord rec{};
    rec.t_us = mono_us();
    rec.bus = static_cast<uint8_t>(index_);
    rec.id = req[1];
    rec.fc = req[2];
    uint8_t id = req[1];
    uint8_t fc = req[2];
    ++stats_.requests;
    std::vector<Fault> hit;

    if (fc == kBcast16 || fc == kBcast32) {
        int width = fc == kBcast16 ? 2 : 4;
        int count = (req[3] - 2) / width;
        uint16_t reg = be16(req + 4);
        rec.reg = reg;
        rec.n = static_cast<uint8_t>(count < 0 ? 0 : count);
        if (id != kBroadcastId || count < 0) {
            rec.outcome = Outcome::Ignored;
            log_->add(rec);
            return 0;
        }
        for (int k = 1; k <= count; ++k) {
            const uint8_t* v = req + 6 + (k - 1) * width;
            int32_t value = width == 2 ? static_cast<int16_t>(be16(v)) : static_cast<int32_t>(be32(v));
            if (k <= 7)
                rec.values[k - 1] = value;
            Device* dev = device(k);
            if (!dev)
                continue;
            if (take_faults(k, reg, true, &hit)) {
                rec.fault = 1;
                continue;  // this drive missed the frame
            }
            if (width == 2)
                dev->broadcast16(reg, be16(v));
            else
                dev->broadcast32(reg, be32(v));
        }
        ++stats_.broadcasts;
        rec.outcome = Outcome::Broadcast;
        log_->add(rec);
        return 0;
    }

    bool pass = fc == kModbusPass || fc == kAgentPass;
    uint16_t reg = pass ? 0 : be16(req + 3);
    rec.reg = reg;
    if (fc == kRead16s)
        rec.n = req[5];
    else if (pass)
        rec.n = req[3];
    else if (fc == kWrite16)
        rec.values[0] = static_cast<int16_t>(be16(req + 5));
    else if (fc == kWrite32)
        rec.values[0] = static_cast<int32_t>(be32(req + 5));

    Device* dev = id == kBroadcastId ? nullptr : device(id);
    if (!dev) {
        rec.outcome = Outcome::NoDevice;
        log_->add(rec);
        return 0;
    }
    bool silence = false, bad_crc = false, short_pass = false;
    int error_code = -1, wrong_addr = -1, stale_reg = -1;
    if (take_faults(id, reg, false, &hit)) {
        rec.fault = 1;
        for (const Fault& f : hit) {
            switch (f.kind) {
            case FaultKind::Silence: silence = true; break;
            case FaultKind::Delay: plan->delay_us = f.arg; break;
            case FaultKind::Error: error_code = f.arg; break;
            case FaultKind::WrongAddr: wrong_addr = f.arg; break;
            case FaultKind::BadCrc: bad_crc = true; break;
            case FaultKind::Split: plan->split_gap_us = f.arg; break;
            case FaultKind::DropBcast: break;
            case FaultKind::Stale: stale_reg = f.arg; break;
            case FaultKind::Short: short_pass = true; break;
            }
        }
    }
    if (silence) {
        rec.outcome = Outcome::Silenced;
        log_->add(rec);
        return 0;
    }

    size_t len = 0;
    if (error_code >= 0) {
        // The error-value read has no error frame of its own: its answer carries
        // the code as the value.
        if (fc == kRead32Err)
            len = answer_read32(out, id, 0xC3, reg, static_cast<uint32_t>(error_code));
        else
            len = answer_error(out, id, fc, reg, static_cast<uint8_t>(error_code));
        rec.outcome = Outcome::Refused;
    } else {
        rec.outcome = Outcome::Answered;
        switch (fc) {
        case kRead16:
            len = answer_read16(out, id, reg, dev->read16(reg));
            break;
        case kRead32:
            len = answer_read32(out, id, kRead32, reg, dev->read32(reg));
            break;
        case kRead32Err:
            len = answer_read32(out, id, 0xC3, reg, dev->read32(reg));
            break;
        case kRead16s: {
            int count = req[5];
            // 2n + 8 bytes must fit the master's 256-byte receive buffer.
            if (count < 1 || count > 124) {
                len = answer_error(out, id, fc, reg, 3);
                rec.outcome = Outcome::Refused;
                break;
            }
            uint16_t values[124];
            for (int i = 0; i < count; ++i)
                values[i] = dev->read16(static_cast<uint16_t>(reg + i));
            len = answer_read16s(out, id, reg, values, count);
            break;
        }
        case kWrite16:
            dev->write16(reg, be16(req + 5));
            len = answer_write(out, id, fc, reg);
            break;
        case kWrite32:
            dev->write32(reg, be32(req + 5));
            len = answer_write(out, id, fc, reg);
            break;
        case kModbusPass:
        case kAgentPass: {
            uint8_t data[kMaxFrame];
            int got = dev->pass_through(req + 4, req[3], data);
            if (got < 0) {
                len = answer_error(out, id, fc, 0, 1);  // no RS-485 port behind this device
                rec.outcome = Outcome::Refused;
            } else {
                // The board hands the agent's answer back in a Modbus pass-through frame:
                // the bus has no answer frame of function 0x20.
                len = answer_pass(out, id, kModbusPass, data, got > 250 ? 250 : got);
            }
            break;
        }
        default:
            break;
        }
    }
    if (len > 0 && wrong_addr >= 0 && !pass) {
        put16(out + 3, static_cast<uint16_t>(wrong_addr));
        len = seal(out, len - 2);
    }
    if (len > 0 && bad_crc)
        out[len - 2] = static_cast<uint8_t>(out[len - 2] ^ 0xFF);
    if (len > 0 && fc == kModbusPass && short_pass) {
        // Whole to the master's receiver, but its count byte promises more than it holds.
        uint8_t count = out[3], first = len > 6 ? out[4] : 0;
        out[2] = kWrite16;
        out[3] = count;
        out[4] = first;
        len = seal(out, 5);
    }
    if (len > 0 && fc == kModbusPass && stale_reg >= 0) {
        // The late answer of an earlier read reaches the line first.
        uint8_t stale[16];
        size_t n = answer_read16(stale, id, static_cast<uint16_t>(stale_reg), dev->read16(static_cast<uint16_t>(stale_reg)));
        std::memmove(out + n, out, len);
        std::memcpy(out, stale, n);
        len += n;
    }
    log_->add(rec);
    if (len > 0)
        ++stats_.answered;
    return len;
}

void Bus::start(int fd, int rt_priority)
{
    // A socket bus starts without a peer; serve() accepts one on the listener.
    fd_ = listen_fd_ >= 0 && fd == listen_fd_ ? -1 : fd;
    rt_priority_ = rt_priority;
    stop_ = false;
    thread_ = std::thread([this] { serve(); });
}

void Bus::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void Bus::serve()
{
    char name[16];
    std::snprintf(name, sizeof name, "sim_%s", bus_name(index_));
    pthread_setname_np(pthread_self(), name);
    if (rt_priority_ > 0) {
        // Answer latency matters more than fairness here; without the right to
        // real-time scheduling the bus simply runs at normal priority.
        sched_param sp{};
        sp.sched_priority = rt_priority_;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    }
    RequestCutter cutter;
    uint8_t rx[512];
    uint8_t req[kMaxFrame];
    uint8_t ans[kAnswerBytes];
    while (!stop_) {
        // While part of a frame waits, a quiet gap of 10 ms ends it: the master
        // writes each request in one go, so a longer pause means the rest was
        // lost (or the count byte was noise announcing a long frame).
        ssize_t got = read_line(rx, sizeof rx, cutter.len > 0 ? 10 : 50);
        if (got > 0)
            cutter.feed(rx, static_cast<size_t>(got));
        else if (cutter.len > 0)
            cutter.drop_partial();
        size_t n;
        while ((n = cutter.next(req)) > 0) {
            AnswerPlan plan;
            size_t len = handle(req, n, ans, &plan);
            if (len == 0)
                continue;
            sleep_for_us(plan.delay_us);
            if (plan.split_gap_us >= 0) {
                size_t first = len / 2;
                write_all(fd_, ans, first);
                sleep_for_us(plan.split_gap_us);
                write_all(fd_, ans + first, len - first);
            } else {
                write_all(fd_, ans, len);
            }
        }
        bad_crc_ = cutter.bad_crc;
    }
}

ssize_t Bus::read_line(uint8_t* buf, size_t n, int timeout_ms)
{
    if (listen_fd_ < 0) {
        pollfd pfd{fd_, POLLIN, 0};
        int r = poll(&pfd, 1, timeout_ms);
        if (r < 0 && errno != EINTR)
            sleep_for_us(10000);
        if (r <= 0)
            return 0;
        if (!(pfd.revents & POLLIN)) {
            sleep_for_us(10000);  // hang-up without data
            return 0;
        }
        ssize_t got = read(fd_, buf, n);
        if (got <= 0 && (got == 0 || (errno != EINTR && errno != EAGAIN)))
            sleep_for_us(10000);  // peer gone: do not spin
        return got > 0 ? got : 0;
    }
    pollfd pfd[2] = {{listen_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    int r = poll(pfd, fd_ >= 0 ? 2 : 1, timeout_ms);
    if (r <= 0) {
        if (r < 0 && errno != EINTR)
            sleep_for_us(10000);
        return 0;
    }
    if (pfd[0].revents & POLLIN) {
        int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            // The controller reopened its device: the newest peer is the bus master.
            if (fd_ >= 0)
                close(fd_);
            fd_ = c;
        }
        return 0;
    }
    if (fd_ < 0 || pfd[1].revents == 0)
        return 0;
    ssize_t got = read(fd_, buf, n);
    if (got > 0)
        return got;
    if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fd_);  // the master closed its device; wait for the next one
        fd_ = -1;
    }
    return 0;
}

namespace {

// Makes the parent folders of path and removes what an earlier run left there:
// a link or a socket. Anything else is refused (0 ok, -1 with err).
int clear_link_place(const std::string& path, std::string* err)
{
    for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1))
        mkdir(path.substr(0, p).c_str(), 0755);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode) && !S_ISSOCK(st.st_mode)) {
            *err = path + " exists and is neither a link nor a socket; refusing to replace it";
            return -1;
        }
        unlink(path.c_str());
    }
    return 0;
}

}  // namespace

int Bus::listen_socket(const std::string& path, std::string* err)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
        *err = path + " is too long for a Unix socket path";
        return -1;
    }
    if (clear_link_place(path, err) != 0)
        return -1;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listen_fd_, 4) != 0) {
        *err = "cannot listen on " + path + ": " + std::strerror(errno);
        return -1;
    }
    // Only the owner (the controller runs as the same user) may drive the bus.
    chmod(path.c_str(), 0600);
    link_ = path;
    slave_name_ = path;
    return 0;
}

int Bus::open_pty(const std::string& link, std::string* err)
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        *err = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return -1;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        *err = "cannot name the pseudo-terminal";
        return -1;
    }
    slave_name_ = name;
    // Our own slave descriptor keeps the line open between the controller's
    // opens and closes, so the master never sees a hang-up.
    slave_ = open(name, O_RDWR | O_NOCTTY);
    if (slave_ < 0) {
        *err = "cannot open " + slave_name_ + ": " + std::strerror(errno);
        return -1;
    }
    // Binary frames: no echo, no line editing, no CR/LF translation.
    termios tio;
    if (tcgetattr(master_, &tio) != 0) {
        *err = "cannot read the line settings";
        return -1;
    }
    cfmakeraw(&tio);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(master_, TCSANOW, &tio) != 0) {
        *err = "cannot set the line raw";
        return -1;
    }
    // Parent directories, then the link (a stale one from an earlier run is replaced).
    if (clear_link_place(link, err) != 0)
        return -1;
    if (symlink(name, link.c_str()) != 0) {
        *err = "cannot link " + link + ": " + std::strerror(errno);
        return -1;
    }
    link_ = link;
    return 0;
}

}  // namespace sim
