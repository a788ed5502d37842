/*
 * Builds the simulated arm as devices attached to register buses and lets a local client inspect
 * and disturb it through a line-based text channel. One thread accepts connections on a Unix
 * socket and gives each client its own thread, which cuts the input into lines, runs each through
 * execute and writes the reply back. Commands act directly on device state that the bus threads
 * also use, so they take the lock of the bus concerned. Shutdown is a flag that the polling loops
 * notice, after which the control threads are joined before the buses stop.
 */
#include "sim.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>

namespace sim {

Sim::Sim(const SimOptions& options) : options_(options), log_(options.log_capacity)
{
    for (int b = 0; b < kBusCount; ++b)
        buses_[b] = std::make_unique<Bus>(b, &log_);
    arm_.zero_current = options.zero_current;
    // The drives draw the current of the arm's dynamics; an unknown arm draws none.
    if (!options.serial.empty())
        arm_.model.build(options.serial, options.hd_type, options.friction_file);

    // Joint bus: drives 1 .. 7 and the force/torque sensor.
    for (int id = 1; id <= kJoints; ++id) {
        // The bus takes over the drive, while arm_.joints keeps a plain pointer taken before the
        // move. Moving a unique_ptr does not move the object, so the pointer stays valid as long
        // as the bus keeps the device. Drive id 1 sits at index 0.
        auto drive = std::make_unique<JointDrive>(static_cast<uint8_t>(id), &arm_);
        (*drive->regs)[kRegHdType] = static_cast<uint16_t>(options.hd_type);
        (*drive->regs)[kRegEnable] = options.enabled ? 1 : 0;
        arm_.joints[id - 1] = drive.get();
        buses_[kMotorBus]->add(std::move(drive));
    }
    // The ft commands look this id up again and cast the result to FtSensor without a check, so
    // the id must not clash with drives 1 to 7; main accepts only 8 to 254.
    buses_[kMotorBus]->add(std::make_unique<FtSensor>(static_cast<uint8_t>(options.ft_id), &arm_));

    // Tool bus: end device 8, tool board 9 and control-box port 11 with an
    // RS-485 port behind them, base board 10.
    for (int id = 8; id <= 11; ++id) {
        auto board = std::make_unique<ToolBusBoard>(static_cast<uint8_t>(id), id == 9 || id == 11);
        if ((id == 9 || id == 10) && !options.serial.empty())
            board->set_serial(options.serial);
        buses_[kToolBus]->add(std::move(board));
    }

    // Control-box bus: the IO board.
    buses_[kCgpioBus]->add(std::make_unique<CgpioBoard>(1));
}

// Control threads go first because execute reaches into the buses and their devices; the buses are
// then stopped while all members still exist.
Sim::~Sim()
{
    stop_control();
    for (auto& b : buses_)
        b->stop();
}

namespace {

// Accepts decimal, 0x hex and leading-zero octal, so 0x0A22 reads as 2594. Empty text, trailing
// characters as in "12abc" and values beyond long long are refused, and *out is then left alone.
bool parse_int(const std::string& text, long long* out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0')
        return false;
    *out = v;
    return true;
}

int parse_bus(const std::string& text)
{
    if (text == "motor" || text == "ttyAMA1")
        return kMotorBus;
    if (text == "tool" || text == "ttyAMA2")
        return kToolBus;
    if (text == "cgpio" || text == "ttyAMA4")
        return kCgpioBus;
    return -1;
}

const char* kHelp =
    "ping\n"
    "set BUS ID REG VALUE | set32 BUS ID REG VALUE | get BUS ID REG | get32 BUS ID REG\n"
    "push ID PULSE | current ID VALUE|auto | bump ID NM MS | payload KG X Y Z | joint ID | joints | targets\n"
    "ft FX FY FZ TX TY TZ | ftmodel TEXT | ftwall CH K S0 G1 .. G7 | ftwall off\n"
    "mbset BUS ID SLAVE ADDR VALUE | mbget BUS ID SLAVE ADDR\n"
    "fault BUS ID REG|* KIND COUNT [ARG] | faults | clear [BUS [ID]]\n"
    "outputs | log | log peek | log clear | stats | quit\n";

}  // namespace

// Runs one command and returns the whole reply: any result lines followed by "ok", or a single
// "error" line. Output is collected in a local stream, so an error return drops whatever was
// gathered. Several client threads may be in here at once; what they share is reached through
// members.
std::string Sim::execute(const std::string& line, bool* quit)
{
    // Words are split at white space and there is no quoting, so an argument cannot contain a
    // blank.
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string t; in >> t;)
        w.push_back(t);
    std::ostringstream out;
    auto fail = [&](const std::string& why) { return "error " + why + "\n"; };
    if (w.empty())
        return fail("empty command");
    const std::string& cmd = w[0];

    // Arguments as integers from position `from`, all required.
    auto ints = [&](size_t from, size_t count, long long* v) {
        // Needs at least from + count words and ignores extra ones. "set tool 9 0x10 5" has five
        // words, just enough for from 3 and count 2.
        if (w.size() < from + count)
            return false;
        for (size_t i = 0; i < count; ++i)
            if (!parse_int(w[from + i], &v[i]))
                return false;
        return true;
    };
    // BUS ID: the bus and a device on it, locked.
    auto device_at = [&](size_t pos, Bus** bus, Device** dev) -> std::string {
        // An empty return string means success, anything else is the error text. The lookup takes
        // no lock; callers lock the bus themselves before they use the registers or the fault
        // list.
        if (w.size() < pos + 2)
            return "missing BUS ID";
        int b = parse_bus(w[pos]);
        long long id;
        if (b < 0)
            return "unknown bus " + w[pos];
        if (!parse_int(w[pos + 1], &id) || id < 0 || id > 255)
            return "bad id " + w[pos + 1];
        *bus = buses_[b].get();
        *dev = (*bus)->device(static_cast<int>(id));
        if (!*dev)
            return "no device " + w[pos + 1] + " on " + w[pos];
        return "";
    };

    if (cmd == "ping") {
        out << "ok\n";
    } else if (cmd == "help") {
        out << kHelp << "ok\n";
    } else if (cmd == "quit") {
        *quit = true;
        // Only raises a flag for main's wait loop. Tearing down from here would make this client
        // thread wait for itself, since stop_control joins the accept thread, which joins the
        // clients.
        quit_ = true;
        out << "ok\n";
    } else if (cmd == "set" || cmd == "set32" || cmd == "get" || cmd == "get32") {
        Bus* bus;
        Device* dev;
        std::string why = device_at(1, &bus, &dev);
        if (!why.empty())
            return fail(why);
        bool write = cmd[0] == 's';
        long long v[2];
        // ints must stay first in the condition: v is uninitialised until it succeeds.
        if (!ints(3, write ? 2 : 1, v) || v[0] < 0 || v[0] > 0xFFFF)
            return fail("usage: " + cmd + " BUS ID REG" + (write ? " VALUE" : ""));
        std::lock_guard<PiMutex> lock(bus->lock());
        // The 32-bit forms use two neighbouring registers, high word first: set32 of 0x00012345 at
        // 0x10 stores 0x0001 in 0x10 and 0x2345 in 0x11.
        uint16_t reg = static_cast<uint16_t>(v[0]);
        // Raw register access, bypassing what a bus write would trigger in the device
        // (tests use it to set inputs and stored values).
        if (cmd == "set") {
            (*dev->regs)[reg] = static_cast<uint16_t>(v[1]);
        } else if (cmd == "set32") {
            (*dev->regs)[reg] = static_cast<uint16_t>(static_cast<uint32_t>(v[1]) >> 16);
            (*dev->regs)[static_cast<uint16_t>(reg + 1)] = static_cast<uint16_t>(v[1]);
        } else if (cmd == "get") {
            // Printed as signed, so a register holding 0xFFFF reads back as -1.
            out << static_cast<int16_t>(dev->read16(reg)) << "\n";
        } else {
            out << static_cast<int32_t>(dev->read32(reg)) << "\n";
        }
        out << "ok\n";
    } else if (cmd == "push" || cmd == "current" || cmd == "joint") {
        long long v[2];
        if (!ints(1, 1, v) || v[0] < 1 || v[0] > kJoints)
            return fail("usage: " + cmd + " ID ...  (ID 1 .. 7)");
        Bus& bus = *buses_[kMotorBus];
        std::lock_guard<PiMutex> lock(bus.lock());
        // The range check above keeps this index within 0 to 6.
        JointDrive* j = arm_.joints[v[0] - 1];
        if (cmd == "push") {
            // The second number goes to v[1] and is parsed only for the commands that take one;
            // "joint" needs just the ID.
            if (!ints(2, 1, v + 1))
                return fail("usage: push ID PULSE");
            // Moves the present position only; the target stays, so the two can be made to differ.
            j->present = static_cast<int32_t>(v[1]);
        } else if (cmd == "current") {
            if (w.size() == 3 && w[2] == "auto") {
                // Drops the override but leaves current_value as it was; the flag alone is
                // changed.
                j->current_fixed = false;
            } else if (ints(2, 1, v + 1)) {
                j->current_fixed = true;
                j->current_value = static_cast<int16_t>(v[1]);
            } else {
                return fail("usage: current ID VALUE|auto");
            }
        } else {
            out << j->describe() << "\n";
        }
        out << "ok\n";
    } else if (cmd == "bump" || cmd == "payload") {
        // Numbers with a fraction: torque N·m and time ms, or mass kg and centre of mass mm.
        std::vector<double> d;
        // Parsed in full before the lock is taken, so a bad number changes nothing. d[0] is the
        // first word after the command, and infinities and NaN are refused.
        for (size_t i = 1; i < w.size(); ++i) {
            char* end = nullptr;
            d.push_back(std::strtod(w[i].c_str(), &end));
            if (*end != '\0' || !std::isfinite(d.back()))
                return fail("bad value " + w[i]);
        }
        Bus& bus = *buses_[kMotorBus];
        std::lock_guard<PiMutex> lock(bus.lock());
        if (cmd == "bump") {
            // The size test comes first because the others index d. The ID was read as a double,
            // so the floor comparison refuses 2.5, which the cast below would turn into joint 2.
            if (d.size() != 3 || d[0] < 1 || d[0] > kJoints || d[0] != std::floor(d[0]) || d[2] < 0)
                return fail("usage: bump ID NM MS  (ID 1 .. 7)");
            arm_.bump(static_cast<int>(d[0]), d[1], static_cast<int64_t>(d[2]));
        } else {
            if (d.size() != 4 || d[0] < 0)
                return fail("usage: payload KG X Y Z");
            // Passes a pointer to X, with Y and Z following it in the vector. The constructor
            // builds the model only when a serial was given.
            if (!arm_.model.set_payload(d[0], &d[1]))
                return fail("no arm model");
        }
        out << "ok\n";
    } else if (cmd == "joints" || cmd == "targets") {
        Bus& bus = *buses_[kMotorBus];
        // One lock spans the whole listing, so no other holder of it can change a joint between
        // two rows.
        std::lock_guard<PiMutex> lock(bus.lock());
        if (cmd == "joints") {
            for (auto* j : arm_.joints)
                out << j->describe() << "\n";
        } else {
            out << "targets";
            for (auto* j : arm_.joints)
                out << " " << j->target;
            out << "\npresent";
            for (auto* j : arm_.joints)
                out << " " << j->present;
            out << "\n";
        }
        out << "ok\n";
    } else if (cmd == "ft") {
        if (w.size() != 7)
            return fail("usage: ft FX FY FZ TX TY TZ");
        // Filled completely before the sensor is touched; a bad sixth value leaves the old reading
        // in place.
        float values[6];
        for (int i = 0; i < 6; ++i) {
            char* end = nullptr;
            values[i] = std::strtof(w[1 + i].c_str(), &end);
            if (*end != '\0')
                return fail("bad value " + w[1 + i]);
        }
        Bus& bus = *buses_[kMotorBus];
        std::lock_guard<PiMutex> lock(bus.lock());
        // The unchecked cast relies on the constructor having put an FtSensor at this id on the
        // motor bus.
        static_cast<FtSensor*>(bus.device(options_.ft_id))->set_values(values);
        out << "ok\n";
    } else if (cmd == "ftwall") {
        // "off" skips the parsing and assigns this default-constructed wall; only the other form
        // sets the on flag.
        FtWall wall;
        if (!(w.size() == 2 && w[1] == "off")) {
            // The command, CH, K and S0 make four words, plus one G for each joint: 11 words with
            // seven joints.
            if (w.size() != 4 + kJoints)
                return fail("usage: ftwall CH K S0 G1 .. G7 | ftwall off");
            double v[3 + kJoints];
            for (int i = 0; i < 3 + kJoints; ++i) {
                char* end = nullptr;
                v[i] = std::strtod(w[1 + i].c_str(), &end);
                if (*end != '\0' || !std::isfinite(v[i]))
                    return fail("bad value " + w[1 + i]);
            }
            // The range is tested first so that the cast to int is defined. Comparing with the
            // truncated value then refuses fractions: 2.5 becomes 2 and differs.
            if (v[0] < 0 || v[0] > 5 || v[0] != static_cast<int>(v[0]))
                return fail("channel 0 .. 5");
            wall.on = true;
            wall.channel = static_cast<int>(v[0]);
            wall.k = v[1];
            wall.s0 = v[2];
            for (int k = 0; k < kJoints; ++k)
                wall.g[k] = v[3 + k];
        }
        Bus& bus = *buses_[kMotorBus];
        // The finished wall is assigned as a whole under the lock, so a thread holding it cannot
        // find a new channel with old gains.
        std::lock_guard<PiMutex> lock(bus.lock());
        static_cast<FtSensor*>(bus.device(options_.ft_id))->wall = wall;
        out << "ok\n";
    } else if (cmd == "ftmodel") {
        Bus& bus = *buses_[kMotorBus];
        std::lock_guard<PiMutex> lock(bus.lock());
        // Takes a single word, because the line was split at blanks; with no word an empty string
        // is passed on.
        static_cast<FtSensor*>(bus.device(options_.ft_id))->set_model(w.size() > 1 ? w[1] : "");
        out << "ok\n";
    } else if (cmd == "mbset" || cmd == "mbget") {
        Bus* bus;
        Device* dev;
        std::string why = device_at(1, &bus, &dev);
        if (!why.empty())
            return fail(why);
        // The client may name any device on any bus, so the type is checked here, unlike the casts
        // for ids the constructor fixed.
        auto* board = dynamic_cast<ToolBusBoard*>(dev);
        if (!board || !board->port)
            return fail("device has no RS-485 port");
        long long v[3];
        bool write = cmd == "mbset";
        if (!ints(3, write ? 3 : 2, v) || v[0] < 0 || v[0] > 255 || v[1] < 0 || v[1] > 0xFFFF)
            return fail("usage: " + cmd + " BUS ID SLAVE ADDR" + (write ? " VALUE" : ""));
        std::lock_guard<PiMutex> lock(bus->lock());
        // Packs the slave into the bits above the 16-bit address: slave 1, address 0x0010 gives
        // 0x00010010. Both ranges were checked above, so two different pairs cannot share a key.
        uint32_t key = static_cast<uint32_t>(v[0]) << 16 | static_cast<uint32_t>(v[1]);
        if (write) {
            board->behind.regs[key] = static_cast<uint16_t>(v[2]);
        } else {
            // Uses find because indexing the map would add an entry on a mere read; an address
            // that was never set reads as 0.
            auto it = board->behind.regs.find(key);
            out << (it == board->behind.regs.end() ? 0 : it->second) << "\n";
        }
        out << "ok\n";
    } else if (cmd == "fault") {
        Bus* bus;
        Device* dev;
        std::string why = device_at(1, &bus, &dev);
        if (!why.empty())
            return fail(why);
        // Zeroed so that arg stays 0 for kinds that take none. Faults are kept in a list per bus,
        // which is why each one carries its device id.
        Fault f{};
        f.id = dev->id;
        long long v[2];
        if (w.size() < 6)
            return fail("usage: fault BUS ID REG|* KIND COUNT [ARG]");
        // -1 stands for any register; real registers are 0 to 0xFFFF, so the two cannot be
        // confused.
        if (w[3] == "*")
            f.reg = -1;
        else if (parse_int(w[3], v) && v[0] >= 0 && v[0] <= 0xFFFF)
            f.reg = static_cast<int>(v[0]);
        else
            return fail("bad register " + w[3]);
        if (!parse_fault_kind(w[4], &f.kind))
            return fail("unknown fault " + w[4]);
        if (!parse_int(w[5], v) || v[0] < 0)
            return fail("bad count " + w[5]);
        f.remaining = static_cast<int>(v[0]);
        // These kinds are refused without an argument between 0 and 10000000. For the others a
        // seventh word is ignored.
        bool needs_arg = f.kind == FaultKind::Delay || f.kind == FaultKind::Error ||
                         f.kind == FaultKind::WrongAddr || f.kind == FaultKind::Split || f.kind == FaultKind::Stale;
        if (needs_arg) {
            if (w.size() < 7 || !parse_int(w[6], v + 1) || v[1] < 0 || v[1] > 10000000)
                return fail("fault " + w[4] + " needs an argument");
            f.arg = static_cast<int>(v[1]);
        }
        // Locked only once the whole fault is valid, so the list never receives a half-filled
        // entry from here.
        std::lock_guard<PiMutex> lock(bus->lock());
        bus->faults().push_back(f);
        out << "ok\n";
    } else if (cmd == "faults") {
        for (int b = 0; b < kBusCount; ++b) {
            std::lock_guard<PiMutex> lock(buses_[b]->lock());
            for (const Fault& f : buses_[b]->faults()) {
                char reg[16];
                if (f.reg < 0)
                    std::snprintf(reg, sizeof reg, "*");
                else
                    std::snprintf(reg, sizeof reg, "0x%04x", f.reg);
                // Fields follow the order of the fault command's arguments, with the count showing
                // what remains.
                out << bus_name(b) << " " << f.id << " " << reg << " " << fault_kind_name(f.kind) << " "
                    << f.remaining << " " << f.arg << "\n";
            }
        }
        out << "ok\n";
    } else if (cmd == "clear") {
        // -1 means no filter: a bare "clear" empties each bus, "clear motor" one bus, and "clear
        // motor 3" only the faults of device 3 there.
        int only_bus = -1;
        long long only_id = -1;
        if (w.size() > 1 && (only_bus = parse_bus(w[1])) < 0)
            return fail("unknown bus " + w[1]);
        if (w.size() > 2 && !parse_int(w[2], &only_id))
            return fail("bad id " + w[2]);
        for (int b = 0; b < kBusCount; ++b) {
            if (only_bus >= 0 && b != only_bus)
                continue;
            std::lock_guard<PiMutex> lock(buses_[b]->lock());
            auto& faults = buses_[b]->faults();
            // The index advances only when nothing was erased. Erasing entry 0 moves entry 1 into
            // its place, and stepping on would skip it.
            for (size_t i = 0; i < faults.size();) {
                if (only_id < 0 || faults[i].id == only_id)
                    faults.erase(faults.begin() + static_cast<long>(i));
                else
                    ++i;
            }
        }
        out << "ok\n";
    } else if (cmd == "outputs") {
        {
            // Each block releases its bus lock before the next one is taken, so this command does
            // not hold two at once and cannot deadlock over their order.
            Bus& bus = *buses_[kCgpioBus];
            std::lock_guard<PiMutex> lock(bus.lock());
            const auto& r = *bus.device(1)->regs;
            char buf[160];
            std::snprintf(buf, sizeof buf, "cgpio do1=0x%04x do2=0x%04x ao1=%u ao2=%u\n", r[0x0A22], r[0x0A23],
                          r[0x0A26], r[0x0A27]);
            out << buf;
        }
        {
            Bus& bus = *buses_[kToolBus];
            std::lock_guard<PiMutex> lock(bus.lock());
            // Id 9 on this bus is a ToolBusBoard from the constructor, which makes the unchecked
            // cast valid.
            auto* tool = static_cast<ToolBusBoard*>(bus.device(9));
            char buf[160];
            std::snprintf(buf, sizeof buf, "tool do=0x%02x levels=0x%04x\n", tool->tool_outputs,
                          (*tool->regs)[0x0A18]);
            out << buf;
        }
        out << "ok\n";
    } else if (cmd == "log") {
        if (w.size() > 1 && w[1] == "clear") {
            log_.clear();
        } else {
            // Only the exact word "peek" passes false; a bare "log" or any other second word
            // passes true.
            for (const std::string& l : log_.lines(!(w.size() > 1 && w[1] == "peek")))
                out << l << "\n";
        }
        out << "ok\n";
    } else if (cmd == "stats") {
        for (int b = 0; b < kBusCount; ++b) {
            BusStats s = buses_[b]->stats();
            out << bus_name(b) << " requests=" << s.requests << " answered=" << s.answered
                << " broadcasts=" << s.broadcasts << " bad_crc=" << buses_[b]->bad_crc() << "\n";
        }
        out << "ok\n";
    } else {
        return fail("unknown command " + cmd + " (try help)");
    }
    // Each successful branch has ended its output with "ok", so a client can read lines until it
    // meets "ok" or "error".
    return out.str();
}

// Returns 0 with the accept thread running, or -1 with the reason in *err and no thread started.
int Sim::listen_control(const std::string& path, std::string* err)
{
    sockaddr_un addr{};
    // A path that fills sun_path exactly is refused too, leaving room for the terminating zero
    // that the zeroed addr supplies.
    if (path.size() >= sizeof addr.sun_path) {
        *err = "control socket path too long: " + path;
        return -1;
    }
    for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1))
        mkdir(path.substr(0, p).c_str(), 0755);
    // bind fails if the path already exists, so a socket file left by an earlier run has to go
    // first.
    unlink(path.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 8) != 0) {
        *err = "cannot listen on " + path + ": " + std::strerror(errno);
        return -1;
    }
    // The channel changes the simulated hardware at will: only our own user may use it.
    chmod(path.c_str(), 0600);
    control_path_ = path;
    // Started last, because the loop uses listen_fd_ at once.
    accept_thread_ = std::thread([this] { accept_loop(); });
    return 0;
}

// The order matters: raise the flag, wait for the accept thread, which in turn waits for its
// clients, and only then close the descriptor, so no thread polls a closed one. A second call
// finds nothing to join and the descriptor at -1, and does nothing.
void Sim::stop_control()
{
    control_stop_ = true;
    if (accept_thread_.joinable())
        accept_thread_.join();
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        unlink(control_path_.c_str());
    }
}

void Sim::accept_loop()
{
    // Owned by this thread alone, so it needs no lock. Finished client threads stay here until
    // shutdown joins them.
    std::vector<std::thread> clients;
    while (!control_stop_) {
        pollfd pfd{listen_fd_, POLLIN, 0};
        // The 50 ms timeout bounds how long a stop request goes unnoticed. A timeout and an
        // interrupted poll both just lead back to the flag.
        if (poll(&pfd, 1, 50) <= 0)
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            clients.emplace_back([this, fd] { client_loop(fd); });
    }
    // Clients watch the same flag, so these joins end; destroying a thread that is still joinable
    // would terminate the process.
    for (auto& t : clients)
        t.join();
}

// A read may end in the middle of a line or bring several, so bytes collect in pending and only
// complete lines run. After "ping\njoi", ping is answered and "joi" waits for the rest.
void Sim::client_loop(int fd)
{
    std::string pending;
    char buf[1024];
    while (!control_stop_) {
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, 50);
        if (r <= 0)
            continue;
        ssize_t got = read(fd, buf, sizeof buf);
        // Zero means the peer has closed and a negative value is an error; either ends the
        // connection, and an unfinished line is dropped.
        if (got <= 0)
            break;
        pending.append(buf, static_cast<size_t>(got));
        if (pending.size() > 65536)
            break;  // not a line protocol peer
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // Accepts lines ending in CR LF as well.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            bool quit = false;
            std::string reply = execute(line, &quit);
            const char* p = reply.data();
            size_t left = reply.size();
            // write may take only part of a long reply, so p and left advance until it is all
            // sent; replies thus leave in the order of the commands. An interrupted write is
            // retried, while other failures give up this reply.
            while (left > 0) {
                ssize_t w = write(fd, p, left);
                if (w <= 0) {
                    if (w < 0 && errno == EINTR)
                        continue;
                    left = 0;
                    break;
                }
                p += w;
                left -= static_cast<size_t>(w);
            }
        }
    }
    close(fd);
}

}  // namespace sim
