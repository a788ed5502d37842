#pragma once
// The real controller program with its socket servers (feature flag tcppt,
// option -s), started in private mount and network namespaces with its
// platform paths under a scratch directory, optionally with the device
// simulator on its buses (the joint bus and motor loop, option -o). Unix
// sockets are reached through the scratch directory; TCP ports from a helper
// process that joins the controller's network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "model/robotics_fixture.h"
#include "support/net_helpers.h"
#include "support/ns_helpers.h"
#include "support/proc_helpers.h"
#include "support/sim_options.h"
#include "support/tied_child.h"

namespace test_support {

using Bytes = std::vector<uint8_t>;

inline const std::string kController = std::string(KELO_BINARY_DIR) + "/src/kelo_controller";

inline int connect_uds(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What arrives within `ms` of each wait until at least `n` bytes are there;
// with `exact`, never a byte past `n`.
inline Bytes read_until(int fd, size_t n, int ms, bool exact)
{
    Bytes got;
    pollfd p = {fd, POLLIN, 0};
    while (got.size() < n && poll(&p, 1, ms) == 1) {
        uint8_t buf[256];
        long k = read(fd, buf, exact ? std::min(sizeof(buf), n - got.size()) : sizeof(buf));
        if (k <= 0)
            break;
        got.insert(got.end(), buf, buf + k);
    }
    return got;
}

inline Bytes read_for(int fd, size_t n, int ms) { return read_until(fd, n, ms, false); }

// Exactly `n` bytes, or fewer when nothing more arrives within `ms`: never a
// byte of what follows, so a frame read this way leaves the next one (a
// feedback that arrived in the same segment as its reply) on the connection.
inline Bytes read_exactly(int fd, size_t n, int ms) { return read_until(fd, n, ms, true); }

// The controller's full-state reports (port 30000) as they arrive on a
// connection: each frame is its length (4 bytes), the controller's stamp (us,
// 8 bytes) and its fields, all big-endian.
class ReportReader {
public:
    explicit ReportReader(int fd) : fd_(fd) {}
    // Takes what has arrived without waiting and hands each whole report to
    // `on_report` with its stamp and its bytes (from the length on).
    void drain(const std::function<void(int64_t stamp, const uint8_t* frame)>& on_report)
    {
        uint8_t buf[1 << 16];
        for (ssize_t k; (k = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            pending_.insert(pending_.end(), buf, buf + k);
        size_t at = 0;
        while (pending_.size() - at >= 12) {
            const uint32_t n = uint32_t(pending_[at]) << 24 | uint32_t(pending_[at + 1]) << 16 |
                               uint32_t(pending_[at + 2]) << 8 | pending_[at + 3];
            if (n < 12 || pending_.size() - at < n)
                break;
            int64_t stamp = 0;
            for (size_t i = at + 4; i < at + 12; ++i)
                stamp = stamp << 8 | pending_[i];
            on_report(stamp, pending_.data() + at);
            at += n;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(at));
    }

private:
    int fd_;
    Bytes pending_;
};

inline bool closed_by_peer(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    uint8_t b;
    return poll(&p, 1, ms) == 1 && read(fd, &b, 1) == 0;
}

inline void send_all(int fd, const Bytes& b) { ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), long(b.size())); }

// One command on a binary connection: the reply's data (state byte first),
// empty when nothing arrived within `ms`.
inline Bytes command(int fd, uint8_t code, const Bytes& data, int ms = 2000)
{
    static uint16_t tid = 0;
    ++tid;
    const int len = 1 + static_cast<int>(data.size());
    Bytes f = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 2, static_cast<uint8_t>(len >> 8),
               static_cast<uint8_t>(len), code};
    f.insert(f.end(), data.begin(), data.end());
    send_all(fd, f);
    Bytes head = read_exactly(fd, 7, ms);
    if (head.size() < 7)
        return {};
    EXPECT_EQ(head[0], tid >> 8);
    EXPECT_EQ(head[1], tid & 0xFF);
    EXPECT_EQ(head[6], code);
    const size_t n = static_cast<size_t>((head[4] << 8) | head[5]) - 1;
    Bytes rest(head.begin() + 7, head.end());
    if (rest.size() < n) {
        Bytes more = read_exactly(fd, n - rest.size(), ms);
        rest.insert(rest.end(), more.begin(), more.end());
    }
    EXPECT_EQ(rest.size(), n);
    return rest;
}

// The float32 values of a reply from byte `from` on.
inline std::vector<double> floats(const Bytes& r, size_t from)
{
    std::vector<double> v;
    for (size_t i = from; i + 4 <= r.size(); i += 4) {
        float f;
        std::memcpy(&f, r.data() + i, 4);
        v.push_back(f);
    }
    return v;
}

// Request bytes of float32 values.
inline Bytes float_bytes(const std::vector<double>& v)
{
    Bytes b;
    for (double d : v) {
        float f = static_cast<float>(d);
        uint8_t raw[4];
        std::memcpy(raw, &f, 4);
        b.insert(b.end(), raw, raw + 4);
    }
    return b;
}

// A feedback frame as it arrived: type, function code, task id, code, stamp (us).
struct Feedback {
    int type = -1;
    int function = -1;
    int task_id = -1;
    int code = -1;
    uint64_t stamp = 0;
};

// Reads the next feedback frame (function 255); type -1 when none within ms.
inline Feedback next_feedback(int fd, int ms)
{
    Feedback fb;
    Bytes head = read_exactly(fd, 7, ms);
    if (head.size() < 7)
        return fb;
    EXPECT_EQ(head[6], 255);
    const size_t n = static_cast<size_t>((head[4] << 8) | head[5]) - 1;
    Bytes d(head.begin() + 7, head.end());
    if (d.size() < n) {
        Bytes more = read_exactly(fd, n - d.size(), ms);
        d.insert(d.end(), more.begin(), more.end());
    }
    if (d.size() < 14)
        return fb;
    fb.type = d[1];
    fb.function = d[2];
    fb.task_id = (d[3] << 8) | d[4];
    fb.code = d[5];
    for (int i = 6; i < 14; ++i)
        fb.stamp = (fb.stamp << 8) | d[i];
    return fb;
}

// A broadcast target of one joint in the simulator's request log: the
// simulator's stamp of its arrival (us, monotonic) and the pulses.
struct TargetSample {
    int64_t t_us;
    long pulses;
};

// One broadcast of targets in the simulator's request log: the simulator's
// stamp of its arrival (us, monotonic) and the pulses of joints 1 .. 6, of
// which the frame carried `count`.
struct BroadcastTargets {
    int64_t t_us;
    long pulse[6];
    int count;
};

// Every target broadcast of the simulator's request log, in the order they
// arrived: one a cycle of the motor loop while it moves the arm.
inline std::vector<BroadcastTargets> broadcast_targets(const std::string& log)
{
    std::vector<BroadcastTargets> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("fc=0x67") == std::string::npos || line.find("reg=0x0700") == std::string::npos)
            continue;
        const size_t v = line.find("values=");
        if (v == std::string::npos)
            continue;
        BroadcastTargets t{};
        t.t_us = std::atoll(line.c_str());
        const char* p = line.c_str() + v + 7;
        for (; t.count < 6 && *p != '\0'; ++t.count) {
            char* end = nullptr;
            t.pulse[t.count] = std::strtol(p, &end, 10);
            p = *end == ',' ? end + 1 : end;
        }
        out.push_back(t);
    }
    return out;
}

// The targets a joint (1 .. 6) was sent in those broadcasts.
inline std::vector<TargetSample> joint_target_samples(const std::string& log, int joint)
{
    std::vector<TargetSample> out;
    for (const BroadcastTargets& t : broadcast_targets(log))
        if (joint >= 1 && joint <= t.count)
            out.push_back({t.t_us, t.pulse[joint - 1]});
    return out;
}

// The pulses alone.
inline std::vector<long> joint_targets(const std::string& log, int joint)
{
    std::vector<long> out;
    for (const TargetSample& s : joint_target_samples(log, joint))
        out.push_back(s.pulses);
    return out;
}

// The targets of the cycles that moved the joint on from `rest` (its target
// before): each one that differs from the one before it.
inline std::vector<TargetSample> moving_targets(const std::vector<TargetSample>& samples, long rest)
{
    std::vector<TargetSample> out;
    for (const TargetSample& s : samples) {
        if (s.pulses != rest)
            out.push_back(s);
        rest = s.pulses;
    }
    return out;
}

}  // namespace test_support

using namespace test_support;

class ControllerServersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for private namespaces and real-time scheduling";
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        char tmpl[] = "./srv_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = real_path(tmpl);
        ASSERT_EQ(system(("mkdir -p " + dir_ + "/root/tmp").c_str()), 0);
        std::ofstream(dir_ + "/ry_config.ini") << ini_text_;
        // A six-axis arm's identity and the self-collision library, so that the
        // controller builds its robot model.
        ASSERT_EQ(system(("mkdir -p " + dir_ + "/root/home/hv/Kelo " + dir_ + "/root/usr/local/lib64").c_str()), 0);
        std::ofstream(dir_ + "/root/home/hv/Kelo/dynconfig_KI840521010A01.yaml") << friction_file_text();
        ASSERT_EQ(system(("cp " KELO_BINARY_DIR "/standins/collision/libkelo_collision.so " + dir_ +
                          "/root/usr/local/lib64/").c_str()),
                  0);
        if (with_arm_) {
            // The device simulator on the buses of the same platform tree.
            // Started here, not through the start script, so that it is tied to this test.
            const std::string root = dir_ + "/root";
            ASSERT_EQ(system(("mkdir -p " + root + "/run").c_str()), 0);
            // As `make run` starts it: a drive that answers late on a loaded
            // machine makes the motor loop late too, and a loop that falls far
            // enough behind stops the arm.
            std::vector<std::string> args = {KELO_BINARY_DIR "/standins/device_sim/kelo_device_sim", "--root", root,
                                             "--serial", "KI840521010A01"};
            for (const std::string& o : sim_run_options())
                args.push_back(o);
            sim_pid_ = test_support::spawn_tied(args, root + "/run/kelo_device_sim.out", true);
            ASSERT_GT(sim_pid_, 0);
            // It builds the arm's dynamics model first: seconds on a loaded machine.
            ASSERT_TRUE(wait_until([&] { return access((root + "/run/kelo_device_sim.ready").c_str(), F_OK) == 0; },
                                   30000000))
                << read_file(root + "/run/kelo_device_sim.out");
        }
        ASSERT_NO_FATAL_FAILURE(start_controller(false));
        ASSERT_TRUE(wait_until(
            [&] {
                struct stat st;
                return lstat(uds(504).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
            },
            10000000))
            << read_file(dir_ + "/out.txt");
    }
    // Starts the controller program (pid_) in fresh mount and network
    // namespaces, its output to out.txt (`append`: after what an earlier
    // controller of the test wrote there); does not wait for it.
    void start_controller(bool append)
    {
        const std::string exec_line = std::string("mount --make-rprivate / && mount -t tmpfs tmpfs /dev/shm && exec \"$0\" ") +
                                      (with_arm_ ? "-o -s" : "-s") + extra_options_;
        const pid_t test_pid = getpid();
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            test_support::tie_to_parent(test_pid);
            if (chdir(dir_.c_str()) != 0)
                _exit(120);
            setenv("KELO_PLATFORM_ROOT", (dir_ + "/root").c_str(), 1);
            // The simulated buses share the machine with a parallel test run.
            setenv("KELO_BUS_ANSWER_WAIT_US", "20000", 1);
            if (!stdin_path_.empty()) {
                int in = open(stdin_path_.c_str(), O_RDWR | O_NOCTTY);
                if (in < 0 || dup2(in, 0) < 0)
                    _exit(122);
            }
            int out = open((dir_ + "/out.txt").c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
            dup2(out, 1);
            dup2(out, 2);
            execl("/usr/bin/unshare", "unshare", "--mount", "--net", "--", "/bin/sh", "-c", exec_line.c_str(),
                  kController.c_str(), static_cast<char*>(nullptr));
            _exit(121);
        }
    }
    void TearDown() override
    {
        // The controller is the unshare's exec'd program: its children go with it.
        test_support::end_tied(pid_);
        test_support::end_tied(sim_pid_);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (!dir_.empty()) {
            EXPECT_EQ(sanitizer_report(read_file(dir_ + "/out.txt")), "") << "in the controller";
            EXPECT_EQ(sanitizer_report(read_file(dir_ + "/root/run/kelo_device_sim.out")), "") << "in the simulator";
        }
    }
    std::string uds(int port) { return dir_ + "/root/tmp/kelocontroller_uds_" + std::to_string(port); }
    // Whether the controller's output shows `text` within `timeout_us`. The
    // lines of its real-time threads (the servers that run the commands
    // among them) reach the output through the logger thread, a few
    // milliseconds after they are logged.
    bool output_shows(const std::string& text, int64_t timeout_us = 2000000)
    {
        return wait_until([&] { return read_file(dir_ + "/out.txt").find(text) != std::string::npos; },
                          timeout_us * kSanitizerTimeScale);
    }
    // A count of the motor loop's timing line (written once a second when a
    // figure changed), as it last said: the number before `what` (" cycles
    // skipped", " late bus answers dropped"); 0 before any line.
    long long logged_loop_count(const char* what)
    {
        const std::string out = read_file(dir_ + "/out.txt");
        const size_t line = out.rfind("motor loop: ");
        const size_t at = line == std::string::npos ? line : out.find(what, line);
        if (at == std::string::npos)
            return 0;
        size_t from = at;
        while (from > 0 && std::isdigit(static_cast<unsigned char>(out[from - 1])))
            --from;
        return std::atoll(out.c_str() + from);
    }
    // The controller's error lines so far, for a failure message: what the
    // controller itself made of a run that went wrong (a starved loop's stop,
    // a drive that fell silent).
    std::string logged_errors()
    {
        std::istringstream in(read_file(dir_ + "/out.txt"));
        std::string lines;
        for (std::string l; std::getline(in, l);)
            if (l.find("Error") != std::string::npos || l.find("set_err") != std::string::npos)
                lines += l + "\n";
        return lines;
    }
    long long logged_skipped_cycles() { return logged_loop_count(" cycles skipped"); }
    // A planned move of joint 1 against its plan, which began from the target
    // `rest` (pulses) after the simulator's log was cleared.
    // - In the loop's own cycles: the loop is the clock of planned motion and
    //   broadcasts one set of targets per cycle, so the broadcasts from the
    //   first that left `rest` to the last that changed are the cycles the
    //   move took. A cycle or two at each end may move the joint by less than
    //   a pulse (the jerk-limited start and finish), hence the slack below.
    // - Between the feedback stamps: a loop that woke late skips the cycles it
    //   missed, so the move may last longer by the cycles the loop counted as
    //   skipped since skipped_before (its timing line is waited for when the
    //   move took longer than the plan); a loop that skipped cycles woke late
    //   by a part of a cycle more, and the cycle that stamped the finish may be
    //   such a one. Shorter: the cycle that stamped the start may have woken
    //   up to kMaxLatePeriods (2) periods late without re-anchoring its
    //   schedule, and the cycles after it then run at once to catch up, so the
    //   stamps may span up to that much less than the cycles the move took;
    //   the cycle count above is what rules out a move faster than its plan.
    //   In simulation (`rest` empty) no drive hears the targets, so only the
    //   stamps judge the move.
    void expect_planned_move(double took_us, double planned_us, double tol_us, long long skipped_before,
                             std::optional<long> rest)
    {
        constexpr double kCycleUs = 4000.0;
        if (rest)
            expect_planned_cycles(planned_us / kCycleUs, *rest);
        long long skipped = 0;
        auto stretch_us = [&] { return skipped > 0 ? static_cast<double>(skipped + 1) * kCycleUs : 0.0; };
        // The timing line comes once a second from the main thread, later on a
        // loaded machine: waited for until it accounts for the overrun.
        if (took_us > planned_us + tol_us)
            wait_until(
                [&] {
                    skipped = logged_skipped_cycles() - skipped_before;
                    return took_us <= planned_us + tol_us + stretch_us();
                },
                5000000 * kSanitizerTimeScale);
        EXPECT_GE(took_us, planned_us - tol_us - 2 * kCycleUs);
        EXPECT_LE(took_us, planned_us + tol_us + stretch_us()) << "the loop skipped " << skipped
                                                              << " cycles meanwhile";
    }
    void expect_planned_cycles(double planned_cycles, long rest)
    {
        constexpr double kEndCycles = 2.0;  // per end, moving by less than a pulse
        const std::vector<TargetSample> all = joint_target_samples(sim("log"), 1);
        size_t first = all.size(), last = 0;
        long prev = rest;
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].pulses != prev) {
                first = std::min(first, i);
                last = i;
            }
            prev = all[i].pulses;
        }
        const double cycles = first < all.size() ? static_cast<double>(last - first + 1) : 0.0;
        EXPECT_GE(cycles, planned_cycles - 2 * kEndCycles) << "cycles the joint moved in";
        EXPECT_LE(cycles, planned_cycles + 1) << "cycles the joint moved in";
    }
    // The target (pulses) the simulator's joint `joint` (1 .. 7) holds now.
    long sim_target(int joint)
    {
        std::istringstream in(sim("targets"));
        std::string word;
        in >> word;  // "targets"
        long t = 0;
        for (int j = 1; j <= joint; ++j)
            in >> t;
        return t;
    }
    // One of the simulator's counts of a bus ("motor", "cgpio", ...):
    // "requests", "answered" or "broadcasts" (-1 when it does not answer).
    long long sim_count(const std::string& bus, const std::string& what)
    {
        std::istringstream in(sim("stats"));
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find(" " + what + "=");
            if (line.rfind(bus + " ", 0) == 0 && at != std::string::npos)
                return std::atoll(line.c_str() + at + what.size() + 2);
        }
        return -1;
    }
    // Waits until the simulator counted `n` more of a bus's requests: time
    // passed on the controller's own clock, however slowly a loaded machine
    // runs it. A check that something did not happen (or of how far a joint
    // went meanwhile) waits for these, not for a sleep.
    bool sim_counts_pass(const std::string& bus, const std::string& what, long long n)
    {
        const long long from = sim_count(bus, what);
        return from >= 0 && wait_until([&] { return sim_count(bus, what) >= from + n; },
                                       (10000000 + n * 20000) * kSanitizerTimeScale);
    }
    // `n` more cycles of the motor loop while it moves the arm: it broadcasts
    // the joints' targets once a cycle then (and not at rest).
    bool loop_cycles_pass(long long n) { return sim_counts_pass("motor", "broadcasts", n); }
    // Waits until the controller's full-state reports (port 30000, one a
    // cycle, each stamped by the controller) span `us`: the controller ran
    // that long, at rest too, however slowly a loaded machine runs it.
    bool reports_span(int64_t us)
    {
        const int rep = connect_uds(uds(30000));
        if (rep < 0)
            return false;
        ReportReader reports(rep);
        int64_t first = -1, last = -1;
        const bool spanned = wait_until(
            [&] {
                reports.drain([&](int64_t stamp, const uint8_t*) {
                    first = first < 0 ? stamp : first;
                    last = stamp;
                });
                return first >= 0 && last - first >= us;
            },
            (10000000 + 4 * us) * kSanitizerTimeScale);
        close(rep);
        return spanned;
    }
    // `n` more polls of the control-box IO process (seven requests each).
    bool io_polls_pass(long long n) { return sim_counts_pass("cgpio", "requests", 7 * n); }
    // One line on the device simulator's control channel: its reply without the final "ok".
    std::string sim(const std::string& line) { return sim_command(line, false); }
    // The same, returning as soon as the reply is whole: when a test must know
    // how soon after the call the simulator acted on it.
    std::string sim_prompt(const std::string& line) { return sim_command(line, true); }
    std::string sim_command(const std::string& line, bool prompt)
    {
        int ctl = connect_uds(dir_ + "/root/run/kelo_device_sim.sock");
        if (ctl < 0)
            return "error: no control channel";
        const std::string l = line + "\n";
        send_all(ctl, Bytes(l.begin(), l.end()));
        std::string out;
        if (prompt) {
            // A reply is one "error ..." line, or its lines closed by "ok".
            auto whole = [](const std::string& o) {
                if (o.empty() || o.back() != '\n')
                    return false;
                return o.rfind("error", 0) == 0 || o == "ok\n" ||
                       (o.size() > 4 && o.compare(o.size() - 4, 4, "\nok\n") == 0);
            };
            const int64_t deadline = now_us() + 20000000;
            while (!whole(out) && now_us() < deadline) {
                pollfd p = {ctl, POLLIN, 0};
                if (poll(&p, 1, 50) != 1)
                    continue;
                char buf[4096];
                const ssize_t n = read(ctl, buf, sizeof buf);
                if (n <= 0)
                    break;
                out.append(buf, static_cast<size_t>(n));
            }
        }
        for (int i = 0; i < 400 && out.find("ok\n") == std::string::npos && out.find("error") == std::string::npos;
             ++i) {
            Bytes b = read_for(ctl, 1 << 20, 50);
            out.append(b.begin(), b.end());
        }
        close(ctl);
        const size_t ok = out.rfind("ok\n");
        return ok == std::string::npos ? out : out.substr(0, ok);
    }
    // Runs `body` in a forked helper that joined the controller's network
    // namespace, with that namespace's loopback brought up.
    void in_controller_net(const std::function<void()>& body)
    {
        in_namespace_of(pid_, "net", CLONE_NEWNET, [&] {
            ASSERT_TRUE(loopback_up());
            body();
        });
    }

    // Connects to the Unix socket of port 502, enables every joint, starts the
    // arm and sets the feedback mask (code 254): how a client begins a motion.
    void connect_enabled(int* fd, uint8_t feedback_mask)
    {
        ASSERT_TRUE(wait_until([&] { return (*fd = connect_uds(uds(502))) >= 0; }, 5000000));
        ASSERT_EQ(command(*fd, 11, {8, 1}, 15000).size(), 1u);
        ASSERT_EQ(command(*fd, 12, {0}).size(), 1u);
        ASSERT_EQ(command(*fd, 254, {feedback_mask}).size(), 1u);
    }

    std::string dir_;
    pid_t pid_ = -1;
    bool with_arm_ = false;  // the joint bus and motor loop (-o) against the device simulator
    std::string ini_text_;       // the controller's "ry_config.ini" (empty: every default)
    std::string extra_options_;  // more options of the controller (" -c": the control-box IO process)
    std::string stdin_path_;     // the controller's standard input (a pseudo-terminal), empty: the test's own
    pid_t sim_pid_ = -1;
};

class ControllerWithArmTest : public ControllerServersTest {
protected:
    ControllerWithArmTest() { with_arm_ = true; }
};
