// The motor loop itself against the simulated joint bus: its thread at its own
// priority and core, a planned motion flowing through the joint queue (one
// feedback read of the six drives and one target broadcast per cycle), for
// KELO_BENCH_SECONDS seconds (default 10). Counters: wake-up lateness against
// the absolute deadline (p50_us, p99_us, p999_us, max_us), cycles, and overruns
// (cycles whose body ended after the next deadline); free_* are the same
// quantiles over the wake-ups whose previous cycle had ended in time (the pure
// wake-up, as cyclictest sees it), body_* the length of the cycle body.
// Argument: 0 the bus on a pseudo-terminal as in the controller, 1 on a
// socketpair (without the terminal layer). bench/motor_loop_vs_cyclictest.sh
// runs cyclictest with the same interval, priority and core beside it.
//
// BM_MotorLoopFeedbackClient: the same loop (socketpair bus), the motion cut
// into tasks whose starts and finishes go as feedback frames to a command
// client, which is in turn, a second at a time, a client that reads them and
// one that never does (its frames fill the socket, then the connection's
// output buffer, which the send path drops the connection on when it
// overflows; another such client then takes its place). Wake-up lateness with each, and the
// ratios of the non-reading client's figures to the reading one's.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "latency_counters.h"
#include "motor/cycle_parts.h"
#include "motor/motor_proc.h"
#include "motor/motor_seams.h"
#include "motor/rservo3_cmd.h"
#include "motor/rservo_fun.h"
#include "interface/intf_reply.h"
#include "interface/reply_routes.h"
#include "interface/tcp_client.h"
#include "task/task_proc.h"
#include "runtime/platform_path.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "rproc_manager.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "sim.h"

namespace {

// Checks that let every target through, and no force/torque sensor: the
// benchmark times the loop's cycle with its target broadcast, not the checks
// (the checks' own interface refuses every target).
struct PassingChecks final : SafetyChecks {
    SafetyResult check(MotorCycle&, uint32_t, const double[7], const double[7], int, int64_t) override
    {
        return SafetyResult::kPass;
    }
};
PassingChecks checks;
ForceTorqueCycle no_ft;

constexpr int kSimPriority = 40;  // simulator bus thread, below the bus master's receiver (45)
constexpr int kBenchTryTimeoutUs = 50000;  // answer wait per try

struct Probe final : CycleProbe {
    void cycle_done(int64_t late_ns, int64_t end_ns, int64_t deadline_ns) override;
    std::vector<double> late_us;  // reserved before the loop starts; the loop only fills it
    std::vector<double> body_us;  // cycle body durations, the same way
    std::vector<double> free_us;  // lateness of wake-ups whose previous cycle ended in time
    int64_t prev_end_ns = 0;      // end of the previous cycle body
    std::atomic<long> overruns{0};
    std::atomic<bool> on{false};
};

void Probe::cycle_done(int64_t late_ns, int64_t end_ns, int64_t deadline_ns)
{
    Probe* p = this;
    if (!p->on.load(std::memory_order_relaxed))
        return;
    if (p->late_us.size() < p->late_us.capacity()) {
        p->late_us.push_back(late_ns * 1e-3);
        p->body_us.push_back((end_ns - deadline_ns - late_ns) * 1e-3);
        if (p->prev_end_ns <= deadline_ns)
            p->free_us.push_back(late_ns * 1e-3);
    }
    p->prev_end_ns = end_ns;
    if (end_ns > deadline_ns + static_cast<int64_t>(1e9 / FREQUENCY))
        p->overruns.fetch_add(1, std::memory_order_relaxed);
}

int bench_seconds()
{
    const char* v = std::getenv("KELO_BENCH_SECONDS");
    int s = v != nullptr ? std::atoi(v) : 10;
    return s > 0 ? s : 10;
}

// A scratch platform root, and the cores kept out of deep idle states while
// measuring, as cyclictest does (the request lasts while the descriptor is open).
struct BenchRoot {
    std::string path;
    int dma_fd = -1;
    bool ok = false;
    BenchRoot()
    {
        setenv("KELO_RT_OPTIONAL", "1", 1);
        char tmpl[] = "/tmp/kelo_motor_bench_XXXXXX";
        ok = mkdtemp(tmpl) != nullptr;
        path = tmpl;
        dma_fd = open(platform_path("/dev/cpu_dma_latency").c_str(), O_WRONLY | O_CLOEXEC);
        if (dma_fd >= 0) {
            const int32_t zero = 0;
            if (write(dma_fd, &zero, sizeof(zero)) != sizeof(zero)) {
                close(dma_fd);
                dma_fd = -1;
            }
        }
    }
    ~BenchRoot()
    {
        if (dma_fd >= 0)
            close(dma_fd);
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The simulated joint bus with its master, on a pseudo-terminal as in the
// controller or on a socketpair; the master is the motor loop's bus while
// this lives.
struct JointBus {
    sim::Sim sim;
    std::unique_ptr<Rservo3Cmd> bus;
    std::string err;
    static sim::SimOptions enabled()
    {
        sim::SimOptions o;
        o.enabled = true;
        return o;
    }
    JointBus(const std::string& root, bool on_pty) : sim(enabled())
    {
        sim::Bus& sim_bus = sim.bus(sim::kMotorBus);
        if (on_pty) {
            if (sim_bus.open_pty(root + "/dev/ttyAMA1", &err) != 0)
                return;
            sim_bus.start(sim_bus.master(), kSimPriority);
            bus = std::make_unique<Rservo3Cmd>((root + "/dev/ttyAMA1").c_str(), kMotorBusPriority, "motor_485");
        } else {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
                err = "socketpair failed";
                return;
            }
            sim_bus.start(sv[1], kSimPriority);
            bus = std::make_unique<Rservo3Cmd>(sv[0], kMotorBusPriority, "motor_485");
        }
        // A late answer on this virtual machine must not end the run with a
        // joint error (the loop would stop reading and moving).
        bus->set_try_timeout_us(kBenchTryTimeoutUs);
        RservoFun::set_motor_bus(bus.get());
        RservoFun::reset_error_window();
        const double zeros[7] = {};
        state_init(zeros, 0x7F, 0x7F);
        set_err(0);
        set_runing(RUN_READY);
    }
    ~JointBus()
    {
        if (!bus)
            return;
        RservoFun::set_motor_bus(nullptr);
        bus.reset();
        sim.bus(sim::kMotorBus).stop();
    }
};

// Feeds a slow swing of joint 1 as the step process does: a few records
// ahead. With tasks, every tenth of a second a task of its own begins (slot
// and sequence number from 1 on): a start and a finish frame each, well within
// the feedback thread's pace of a frame every 5 ms.
class SwingFeeder {
public:
    SwingFeeder(StepRing* que, bool tasks) : que_(que), tasks_(tasks), thread_([this] { run(); }) {}
    ~SwingFeeder()
    {
        on_ = false;
        thread_.join();
    }

private:
    void run()
    {
        long n = 0;
        step_t r{};
        r.task_slot = 60001;  // a motion without a queued task: no task record to read back
        while (on_.load()) {
            while (que_->size() < 8) {
                r.angle[0] = 0.3 * std::sin(2 * M_PI * 0.2 * (n++) / 250.0);
                if (tasks_) {
                    r.task_seq = static_cast<uint32_t>(n / 25 + 1);
                    r.task_slot = static_cast<int32_t>(r.task_seq % 50000 + 1);
                }
                que_->push(&r);
            }
            sleep_us(2000);
        }
    }
    StepRing* que_;
    bool tasks_;
    std::atomic<bool> on_{true};
    std::thread thread_;
};

void BM_MotorLoopWakeLateness(benchmark::State& state)
{
    BenchRoot root;
    if (!root.ok) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const int seconds = bench_seconds();
    if (root.dma_fd < 0)
        state.counters["dma_latency_failed"] = 1;
    for (auto _ : state) {
        JointBus jb(root.path, state.range(0) == 0);
        if (!jb.bus) {
            state.SkipWithError(jb.err.c_str());
            break;
        }
        const double zeros[7] = {};
        StepRing que(kMotorQueLimit, 0);
        Probe probe;
        probe.late_us.reserve(static_cast<size_t>(seconds) * 260 + 100);
        probe.body_us.reserve(probe.late_us.capacity());
        probe.free_us.reserve(probe.late_us.capacity());
        auto loop = std::make_unique<MotorProc>(&que, zeros, checks, no_ft, nullptr, &probe);
        sleep_us(200 * 1000);  // start-up traffic done
        probe.on = true;
        {
            SwingFeeder feeder(&que, false);
            sleep_us(static_cast<int64_t>(seconds) * 1000000);
            probe.on = false;
        }
        loop.reset();

        state.counters["cycles"] = static_cast<double>(probe.late_us.size());
        state.counters["overruns"] = static_cast<double>(probe.overruns.load());
        state.counters["errors"] = get_err();
        auto quantile = [](std::vector<double>& v, double q) {
            std::sort(v.begin(), v.end());
            return v.empty() ? 0.0 : v[static_cast<size_t>(q * (v.size() - 1))];
        };
        state.counters["body_p50_us"] = quantile(probe.body_us, 0.5);
        state.counters["body_p99_us"] = quantile(probe.body_us, 0.99);
        state.counters["free_n"] = static_cast<double>(probe.free_us.size());
        state.counters["free_p50_us"] = quantile(probe.free_us, 0.5);
        state.counters["free_p99_us"] = quantile(probe.free_us, 0.99);
        state.counters["free_p999_us"] = quantile(probe.free_us, 0.999);
        state.counters["free_max_us"] = quantile(probe.free_us, 1.0);
        report_latency_us(state, probe.late_us);
    }
}
BENCHMARK(BM_MotorLoopWakeLateness)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---------------------------------------------------------------- a client that never reads its feedback

constexpr int kClientSliceMs = 1000;  // each client in turn for this long

// Wake-up lateness of the cycles run while each client was the one served.
struct ClientProbe final : CycleProbe {
    void cycle_done(int64_t late_ns, int64_t, int64_t) override
    {
        if (!on.load(std::memory_order_relaxed))
            return;
        std::vector<double>& v = late_us[stalled.load(std::memory_order_relaxed) ? 1 : 0];
        if (v.size() < v.capacity())
            v.push_back(late_ns * 1e-3);
    }
    std::vector<double> late_us[2];  // [0] reading client, [1] non-reading; reserved before the loop starts
    std::atomic<bool> on{false};
    std::atomic<bool> stalled{false};
};

// A command connection on a socketpair, as the command servers accept one:
// sends that never block (what the socket does not take waits in the
// connection's output buffer), feedback of starts and finishes
// asked for. The frame a task answers carries the connection's generation.
// A client that never reads is opened with its socket already full (the
// replies it left unread), so that its first feedback frame waits.
struct FeedbackClient {
    TcpClient client;
    int own = -1;
    int peer = -1;
    rybus_t cmd{};
    void open(bool full)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return;
        if (full) {
            const char unread[512] = {};
            while (send(sv[0], unread, sizeof unread, MSG_DONTWAIT) > 0) {
            }
        }
        const int old_own = own, old_peer = peer;
        client.open(sv[0], TCP_CMD_UDS, 0);  // closes nothing: the old socket is ours to close
        client.feedback_type = FB_STARTED | FB_FINISHED;
        own = sv[0];
        peer = sv[1];
        rybus_t c{};
        c.frame.bus_flag = 0x0101;
        c.frame.prot_flag = 0x0002;
        c.frame.function = 23;
        c.frame.len = 1;
        c.port = INTF_SOCKET;
        c.feedback_type = FB_STARTED | FB_FINISHED;
        c.client = &client;
        c.client_gen = client.generation;
        c.sockfd = sv[0];
        cmd = c;
        if (old_own >= 0)
            close(old_own);
        if (old_peer >= 0)
            close(old_peer);
    }
};

// The task process's feedback, as the composition root binds it: each record's
// task is answered to whichever client is served now.
struct ClientFeedback final : TaskFeedback {
    TaskProc* tp = nullptr;
    std::atomic<const rybus_t*> served{nullptr};
    int send_feedback(const rybus_t* cmd, int type, int task_id, int code, int n, const uint8_t* bytes) override
    {
        return static_cast<int>(
            tp->send_feedback(*cmd, static_cast<uint8_t>(type), task_id, static_cast<uint8_t>(code), n, bytes));
    }
    int task_origin(uint32_t task_seq, int32_t* task_id, rybus_t* cmd) override
    {
        *task_id = static_cast<int32_t>(task_seq);
        *cmd = *served.load();
        return 0;
    }
};

void BM_MotorLoopFeedbackClient(benchmark::State& state)
{
    BenchRoot root;
    if (!root.ok) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const int seconds = bench_seconds();
    for (auto _ : state) {
        JointBus jb(root.path, false);
        if (!jb.bus) {
            state.SkipWithError(jb.err.c_str());
            break;
        }
        const double zeros[7] = {};
        TaskRing task_que(16, 0);
        PlanRing plan_que(16, 0);
        TaskProc tp(&task_que, &plan_que, zeros);
        SeamBinding<FeedbackRoute> route(&server_feedback_route());
        // Two fixed slots for the non-reading client's frame, so that a new
        // connection's frame is written where the loop is not reading.
        FeedbackClient reading, stalled[2];
        reading.open(false);
        stalled[0].open(true);
        int stalled_at = 0;
        long stalled_opened = 1;
        std::atomic<bool> draining{true};
        std::thread drain([&] {
            char buf[4096];
            while (draining.load())
                if (recv(reading.peer, buf, sizeof buf, MSG_DONTWAIT) <= 0)
                    sleep_us(1000);
        });
        ClientFeedback feedback;
        feedback.tp = &tp;
        feedback.served = &reading.cmd;
        SeamBinding<TaskFeedback> feedback_bound(&feedback);
        ClientProbe probe;
        for (std::vector<double>& v : probe.late_us)
            v.reserve(static_cast<size_t>(seconds) * 260 + 100);
        StepRing que(kMotorQueLimit, 0);
        auto loop = std::make_unique<MotorProc>(&que, zeros, checks, no_ft, nullptr, &probe);
        sleep_us(200 * 1000);  // start-up traffic done
        probe.on = true;
        {
            SwingFeeder feeder(&que, true);
            const int slices = std::max(2, seconds * 1000 / kClientSliceMs);
            for (int k = 0; k < slices; ++k) {
                const bool stall = k % 2 == 1;
                probe.stalled = stall;
                feedback.served = stall ? &stalled[stalled_at].cmd : &reading.cmd;
                for (int ms = 0; ms < kClientSliceMs; ms += 10) {
                    sleep_us(10000);
                    // The client was dropped: another that never reads.
                    if (stall && stalled[stalled_at].client.connected.load() == 0) {
                        const int next = 1 - stalled_at;
                        stalled[next].open(true);
                        feedback.served = &stalled[next].cmd;
                        stalled_at = next;
                        ++stalled_opened;
                    }
                }
            }
            probe.on = false;
        }
        loop.reset();
        tp.stop();
        draining = false;
        drain.join();

        std::vector<double>& in_time = probe.late_us[0];
        std::vector<double>& held = probe.late_us[1];
        std::sort(in_time.begin(), in_time.end());
        std::sort(held.begin(), held.end());
        auto at = [](const std::vector<double>& v, double q) {
            return v.empty() ? 0.0 : v[static_cast<size_t>(q * (v.size() - 1))];
        };
        const double q[3] = {0.5, 0.99, 1.0};
        const char* name[3] = {"p50", "p99", "max"};
        for (int i = 0; i < 3; ++i) {
            const double a = at(in_time, q[i]), b = at(held, q[i]);
            state.counters[std::string("reading_") + name[i] + "_us"] = a;
            state.counters[std::string("stalled_") + name[i] + "_us"] = b;
            state.counters[std::string("ratio_") + name[i]] = a > 0 ? b / a : 0;
        }
        state.counters["reading_cycles"] = static_cast<double>(in_time.size());
        state.counters["stalled_cycles"] = static_cast<double>(held.size());
        state.counters["stalled_clients"] = static_cast<double>(stalled_opened);
        state.counters["errors"] = get_err();
        for (FeedbackClient* c : {&reading, &stalled[0], &stalled[1]}) {
            c->client.reset();  // closes its own socket
            if (c->peer >= 0)
                close(c->peer);
        }
    }
}
BENCHMARK(BM_MotorLoopFeedbackClient)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
