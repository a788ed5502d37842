// kelo_device_sim: the joint drives, force/torque sensor, tool and base boards
// and control-box IO board of one arm, answering the real register-bus frames on
// pseudo-terminals linked where the controller expects its serial devices.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/platform_path.h"
#include "sim.h"

namespace {

// The signal may land on any of the simulator's threads while the main thread
// polls: a lock-free atomic, which a signal handler may also store to.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "stored from a signal handler");

// Only sets the flag, which the wait loop at the end of main reads between sleeps, so all cleanup
// runs on the main thread and not in the handler.
void on_signal(int) { g_stop.store(1); }

void usage()
{
    std::fprintf(stderr,
                 "usage: kelo_device_sim [--root DIR] [--control PATH] [--ready PATH] [--ft-id N]\n"
                 "                       [--hd-type N] [--serial SN] [--friction FILE] [--zero-current] [--enabled]\n"
                 "                       [--rt PRIO] [--socket]\n"
                 "Device links go to ROOT/dev/ttyAMA1 (joint bus), ROOT/dev/ttyAMA2 (tool bus) and\n"
                 "ROOT/dev/ttyAMA4 (control-box bus); ROOT is --root or $KELO_PLATFORM_ROOT.\n"
                 "--socket: each device path is a Unix socket instead of a pseudo-terminal link.\n"
                 "Defaults: control ROOT/run/kelo_device_sim.sock, ready ROOT/run/kelo_device_sim.ready.\n");
}

// Steps *i onto the value before parsing it, so the caller's loop increment then passes both
// words. Base 0 lets the value be decimal, hex or octal: "0x10" gives 16 and "010" gives 8. *out
// is written only when the whole word parses.
bool arg_int(int argc, char** argv, int* i, int* out)
{
    if (*i + 1 >= argc)
        return false;
    char* end = nullptr;
    long v = std::strtol(argv[++*i], &end, 0);
    if (*end != '\0')
        return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    sim::SimOptions options;
    std::string root, control, ready;
    int rt = 0;
    bool socket_buses = false;
    // A string option that comes last, with no value after it, fails its i + 1 test, falls through
    // the chain to the final else and ends in the usage text.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool ok = true;
        if (a == "--root" && i + 1 < argc)
            root = argv[++i];
        else if (a == "--control" && i + 1 < argc)
            control = argv[++i];
        else if (a == "--ready" && i + 1 < argc)
            ready = argv[++i];
        else if (a == "--serial" && i + 1 < argc)
            options.serial = argv[++i];
        else if (a == "--friction" && i + 1 < argc)
            options.friction_file = argv[++i];
        else if (a == "--ft-id")
            ok = arg_int(argc, argv, &i, &options.ft_id) && options.ft_id >= 8 && options.ft_id <= 254;
        else if (a == "--hd-type")
            ok = arg_int(argc, argv, &i, &options.hd_type);
        else if (a == "--rt")
            ok = arg_int(argc, argv, &i, &rt) && rt >= 0 && rt <= 99;
        else if (a == "--zero-current")
            options.zero_current = true;
        else if (a == "--enabled")
            options.enabled = true;
        else if (a == "--socket")
            socket_buses = true;
        else
            ok = false;
        // Exit status 2 means the command line or the root setting was unusable; the setup
        // failures further down return 1.
        if (!ok) {
            usage();
            return 2;
        }
    }
    // The flag overwrites an inherited variable, so the single check below covers both ways of
    // giving the root. This has to come before the first platform_path call.
    if (!root.empty())
        setenv("KELO_PLATFORM_ROOT", root.c_str(), 1);
    const char* env_root = std::getenv("KELO_PLATFORM_ROOT");
    // Without a private root the links would replace the machine's own serial
    // devices; the simulator never does that.
    if (env_root == nullptr || env_root[0] == '\0') {
        std::fprintf(stderr, "kelo_device_sim: set KELO_PLATFORM_ROOT or --root\n");
        return 2;
    }
    // The joints' friction is what the controller loads from the arm's
    // dynamic-configuration file, when there is one.
    if (!options.serial.empty() && options.friction_file.empty()) {
        const std::string dir = platform_path("/home/hv/Kelo/");
        if (DIR* d = opendir(dir.c_str())) {
            // rfind with position 0 tests for a prefix only. If several files match, the last one
            // readdir returns is used; if none does, or the directory cannot be opened,
            // friction_file stays empty.
            const std::string prefix = "dynconfig_" + options.serial;
            while (dirent* e = readdir(d))
                if (std::string(e->d_name).rfind(prefix, 0) == 0)
                    options.friction_file = dir + e->d_name;
            closedir(d);
        }
    }
    if (control.empty())
        control = platform_path("/run/kelo_device_sim.sock");
    if (ready.empty())
        ready = platform_path("/run/kelo_device_sim.ready");
    // Removes the marker of an earlier run first, so that a script waiting for the file cannot
    // take it for this run.
    unlink(ready.c_str());

    // Installed before any bus or socket is opened: a signal during startup just sets the flag,
    // and main still passes through the cleanup at its end.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A control client that hangs up before its reply is written must cause a failed write in
    // client_loop, not end the process.
    signal(SIGPIPE, SIG_IGN);

    sim::Sim s(options);
    // Indexed by bus number, so the order must agree with the names that parse_bus accepts for
    // each bus.
    const char* devices[sim::kBusCount] = {"/dev/ttyAMA1", "/dev/ttyAMA2", "/dev/ttyAMA4"};
    std::string err;
    for (int b = 0; b < sim::kBusCount; ++b) {
        sim::Bus& bus = s.bus(b);
        const std::string path = platform_path(devices[b]);
        if ((socket_buses ? bus.listen_socket(path, &err) : bus.open_pty(path, &err)) != 0) {
            std::fprintf(stderr, "kelo_device_sim: %s\n", err.c_str());
            return 1;
        }
    }
    if (s.listen_control(control, &err) != 0) {
        std::fprintf(stderr, "kelo_device_sim: %s\n", err.c_str());
        return 1;
    }
    // Threads start only after each device path and the control socket have opened, so the error
    // returns above leave no bus running.
    for (int b = 0; b < sim::kBusCount; ++b)
        s.bus(b).start(s.bus(b).line(), rt);

    // Ready: the links, the control socket and the bus threads are all up.
    std::string text;
    for (int b = 0; b < sim::kBusCount; ++b)
        text += std::string(sim::bus_name(b)) + " " + s.bus(b).link() + " " + s.bus(b).slave_name() + "\n";
    text += "control " + control + "\n";
    // Written under a temporary name in the same directory and then renamed, so a watcher sees
    // either no ready file or a complete one.
    std::string tmp = ready + ".tmp";
    // Creates each parent directory in turn; for /a/b/x.tmp that is /a, then /a/b. Starting at 1
    // skips the leading slash, and mkdir failing on an existing directory does no harm.
    for (size_t p = tmp.find('/', 1); p != std::string::npos; p = tmp.find('/', p + 1))
        mkdir(tmp.substr(0, p).c_str(), 0755);
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
        rename(tmp.c_str(), ready.c_str());
    }
    std::printf("kelo_device_sim ready\n%s", text.c_str());
    // When stdout is a pipe it is block-buffered, and without the flush a parent process would not
    // see the ready line.
    std::fflush(stdout);

    while (g_stop.load() == 0 && !s.quit_requested())
        usleep(20000);

    // The ready file goes first, so nobody is told the simulator is up while its links disappear.
    // The control socket is removed later, by the destructor of s.
    unlink(ready.c_str());
    for (int b = 0; b < sim::kBusCount; ++b)
        unlink(s.bus(b).link().c_str());
    return 0;
}
