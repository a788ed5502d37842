// The control-box IO process: its threads and their life, the poll's
// rhythm, and the process-wide instance that the rest of the controller
// reaches through the control box and the emergency-stop source.
#include "motor/cgpio_proc.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "debug/log_write_buf.h"
#include "motor/cgpio_internal.h"
#include "motor/reset_ip.h"
#include "motor/rservo3_cmd.h"
#include "runtime/packers.h"
#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"

using namespace cgpio_internal;

std::atomic<int> cgpio_internal::g_reset_ip_blocked{1};

namespace {

constexpr const char* kBusName = "cgpio_485";
constexpr int64_t kStopPollNs = 10000000;     // the beep thread's pause looks for a stop request this often

std::atomic<CgpioProc*> g_cgpio{nullptr};
// Calls through the control box and the emergency-stop source below that may
// hold the instance right now. Any thread makes them (command servers, the
// step thread's IO events, and every log line through the emergency-stop
// seam), also while the IO process is being torn down: cgpio_destroy frees
// the instance only once none holds it.
std::atomic<int> g_cgpio_users{0};
constexpr int64_t kUsersPollUs = 100;  // teardown's poll of the calls still holding the instance

// The instance for the length of one call, or nullptr without the process.
// Counting in before loading the pointer (both sequentially consistent) means
// a call either sees nullptr or is waited for by cgpio_destroy; neither side
// takes a lock, so real-time callers never wait on teardown.
class InstanceUse {
public:
    InstanceUse()
    {
        g_cgpio_users.fetch_add(1);
        p_ = g_cgpio.load();
    }
    ~InstanceUse() { g_cgpio_users.fetch_sub(1); }
    InstanceUse(const InstanceUse&) = delete;
    InstanceUse& operator=(const InstanceUse&) = delete;
    CgpioProc* get() const { return p_; }

private:
    CgpioProc* p_;  // the instance, or nullptr
};

std::atomic<int64_t> g_reset_ip_deadline_ns{0};   // the reset-IP window closes here (0: not opened)

pthread_mutex_t g_timing_lock = PTHREAD_MUTEX_INITIALIZER;
CgpioTiming g_timing;

CgpioTiming timing()
{
    ScopedLock l(g_timing_lock);
    return g_timing;
}

int controller_number_of(const char* model)
{
    if (std::strlen(model) <= 5)
        return 0;
    char digits[5] = {};
    std::memcpy(digits, model + 2, 4);
    return std::atoi(digits);
}

}  // namespace

// ---------------------------------------------------------------- CgpioProc

void CgpioProc::set_timing(const CgpioTiming& t)
{
    ScopedLock l(g_timing_lock);
    g_timing = t;
}

CgpioProc::CgpioProc(const int32_t in_funcs[16], const int32_t out_funcs[16])
{
    init_pi_mutex(&lock_);
    init_pi_mutex(&stop_lock_);
    init_pi_mutex(&action_lock_);
    pthread_cond_init(&action_cond_, nullptr);
    for (int i = 0; i < kCgpioChannels; ++i) {
        // A code that names no defined function is kept as configured: the
        // input does nothing, and its first poll says so once.
        in_funcs_[i].store(in_funcs[i] == 255 ? 0 : in_funcs[i]);
        out_funcs_[i].store(out_funcs[i]);
    }
    save_funcs();
    for (int k = 0; k < 2; ++k) {
        analog_in_[k].store(0);
        analog_out_[k].store(0);
    }
    bus_ = std::make_unique<Rservo3Cmd>(cgpio_485_dev.c_str(), kCgpioPriority, kBusName);
    worker_tid_ = create_joinable_thread(&CgpioProc::worker_main, this);
    tid_ = start_rt_thread({"cgpio_proc", kCgpioPriority, kNoCore}, &CgpioProc::thread_main, this);
}

CgpioProc::~CgpioProc()
{
    stop_.store(true);
    {
        ScopedLock l(action_lock_);
        pthread_cond_signal(&action_cond_);
    }
    if (tid_ != 0)
        pthread_join(tid_, nullptr);
    // The IO thread started these two; with it joined, neither starts again.
    if (beep_tid_ != 0)
        pthread_join(beep_tid_, nullptr);
    if (sync_tid_ != 0)
        pthread_join(sync_tid_, nullptr);
    if (worker_tid_ != 0)
        pthread_join(worker_tid_, nullptr);
    stop_reset_ip_thread();
    // Nobody reads the inputs any more: nothing is left to release the holds.
    set_estop_held(0);
    set_pstop_held(0);
    g_reset_ip_blocked.store(1);
    g_reset_ip_deadline_ns.store(0);
    bus_.reset();
    pthread_cond_destroy(&action_cond_);
    pthread_mutex_destroy(&action_lock_);
    pthread_mutex_destroy(&stop_lock_);
    pthread_mutex_destroy(&lock_);
}

void* CgpioProc::thread_main(void* arg)
{
    log_printf("upgio proc start!\n");
    static_cast<CgpioProc*>(arg)->run();
    return nullptr;
}

void* CgpioProc::beep_main(void* arg)
{
    CgpioProc* self = static_cast<CgpioProc*>(arg);
    const CgpioTiming t = timing();
    console_beep(3, 0.3, 0.2);
    log_printf("system startup beep done!\n");
    // The pause ends early on a stop request: teardown joins this thread.
    const int64_t end = now_ns() + t.settle_after_beep_ns;
    for (int64_t left = end - now_ns(); left > 0 && !self->stop_.load(); left = end - now_ns())
        sleep_ns(left < kStopPollNs ? left : kStopPollNs);
    if (self->stop_.load())
        return nullptr;
    // The window replaces an alarm signal: the IO thread closes it when the
    // deadline passes, so no signal handler runs (nor logs) at all.
    g_reset_ip_deadline_ns.store(now_ns() + t.reset_ip_window_ns);
    g_reset_ip_blocked.store(0);
    log_printf("wait reset net!\n");
    return nullptr;
}

void CgpioProc::enable(int on)
{
    enabled_.store(on != 0 ? 1 : 0);
    if (on != 0)
        log_printf("CgpioProc Now Enabled!\n");
}

void CgpioProc::run()
{
    int64_t deadline = now_ns();
    {
        ScopedLock l(lock_);
        out_word1_ = 0;
        out_word2_ = 0;
    }
    analog_out_[0].store(0);
    analog_out_[1].store(0);
    alarm_.store(0);
    alarm_logged_ = 0;
    set_power_on(1);
    g_reset_ip_blocked.store(1);
    g_reset_ip_deadline_ns.store(0);
    beep_tid_ = create_joinable_thread(&CgpioProc::beep_main, this);
    start_reset_ip_thread();
    controller_number_ = controller_number_of(controller_model);
    channels_ = controller_number_ >= kWideChannelsFrom ? kCgpioChannels : 8;
    if (!bus_->is_open())
        inputs_valid_ = 0;

    while (!stop_.load()) {
        deadline += kCgpioPeriodNs;
        const struct timespec ts = ns_to_timespec(deadline);
        int rc;
        do {
            rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        } while (rc == EINTR);  // a signal is no clock failure
        if (rc != 0) {
            log_printf("src/motor/cgpio_proc  Error: clock_nanosleep failed\n");
            set_err(ERR_SLEEP);
            return;
        }
        if (stop_.load())
            break;
        check_reset_ip_window();
        if (enabled_.load() != 0)
            cycle();
        cycles_.fetch_add(1);
    }
}

void CgpioProc::check_reset_ip_window()
{
    const int64_t end = g_reset_ip_deadline_ns.load();
    if (g_reset_ip_blocked.load() == 0 && end != 0 && now_ns() >= end) {
        g_reset_ip_blocked.store(1);
        log_printf("reset net timeout\r\n");
    }
}

// ---------------------------------------------------------------- interface

void cgpio_init(const int32_t in_funcs[16], const int32_t out_funcs[16])
{
    if (g_cgpio.load() != nullptr)
        return;
    g_cgpio.store(new CgpioProc(in_funcs, out_funcs));
}

void cgpio_destroy()
{
    CgpioProc* p = g_cgpio.exchange(nullptr);
    while (g_cgpio_users.load() != 0)
        sleep_us(kUsersPollUs);
    delete p;
}

CgpioProc* cgpio_instance() { return g_cgpio.load(); }

namespace {

// Runs `f` on the instance for the length of the call: its result, or
// `absent` without the process.
template <class R, class F>
R on_instance(R absent, F f)
{
    const InstanceUse use;
    CgpioProc* p = use.get();
    return p != nullptr ? f(*p) : absent;
}

// The same for an operation with no result: nothing without the process.
template <class F>
void on_instance(F f)
{
    const InstanceUse use;
    if (CgpioProc* p = use.get())
        f(*p);
}

// The control box as the rest of the controller reaches it: any thread, also
// while the process is torn down (InstanceUse), answering kAbsent without it.
struct CgpioControlBox final : ControlBoxIo {
    void set_digit_auxoutput(uint32_t word) override
    {
        on_instance([=](CgpioProc& p) { p.set_digit_auxoutput(word); });
    }
    void set_analog_output1(int32_t raw) override { on_instance([=](CgpioProc& p) { p.set_analog_output(1, raw); }); }
    void set_analog_output2(int32_t raw) override { on_instance([=](CgpioProc& p) { p.set_analog_output(2, raw); }); }
    int get_digit_auxinput() override
    {
        return on_instance(kAbsent, [](CgpioProc& p) { return static_cast<int>(p.aux_inputs()); });
    }
    int get_digit_auxoutput() override
    {
        return on_instance(kAbsent, [](CgpioProc& p) { return static_cast<int>(p.output_levels()); });
    }
    int get_analog_input1() override { return on_instance(kAbsent, [](CgpioProc& p) { return p.analog_input(1); }); }
    int get_analog_input2() override { return on_instance(kAbsent, [](CgpioProc& p) { return p.analog_input(2); }); }
    int get_analog_output1() override { return on_instance(kAbsent, [](CgpioProc& p) { return p.analog_output(1); }); }
    int get_analog_output2() override { return on_instance(kAbsent, [](CgpioProc& p) { return p.analog_output(2); }); }
    void pack_status(uint8_t* buf, uint32_t* len) override
    {
        const InstanceUse use;
        if (CgpioProc* p = use.get()) {
            p->pack_status(buf, len);
            return;
        }
        std::memset(buf + *len, 0, kStatusBytes);
        *len += kStatusBytes;
    }
    void pack_alarm(uint8_t* buf, uint32_t* len) override
    {
        const int32_t alarm = on_instance(0, [](CgpioProc& p) { return p.alarm(); });
        write_u32_be(static_cast<uint32_t>(alarm), buf + *len);
        *len += kAlarmBytes;
    }
    void pack_digit_auxoutput(uint8_t* buf, uint32_t* len) override
    {
        const InstanceUse use;
        CgpioProc* p = use.get();
        if (p == nullptr)
            return;
        buf[*len] = static_cast<uint8_t>(p->output_levels() & 0xFFu);
        *len += 1;
    }
    void set_auxin_func(int index, int code) override
    {
        on_instance([=](CgpioProc& p) { p.set_auxin_func(index, code); });
    }
    void set_auxout_func(int index, int code) override
    {
        on_instance([=](CgpioProc& p) { p.set_auxout_func(index, code); });
    }
    int get_output_level(int n) override { return on_instance(kAbsent, [=](CgpioProc& p) { return p.output_level(n); }); }
    void set_output_level(int n, int on) override { on_instance([=](CgpioProc& p) { p.set_output_level(n, on); }); }
    void set_output_levels(uint32_t value) override { on_instance([=](CgpioProc& p) { p.set_output_levels(value); }); }
};

struct CgpioEstop final : EstopSource {
    int estop_state() override { return on_instance(ControlBoxIo::kAbsent, [](CgpioProc& p) { return p.estop(); }); }
};

CgpioControlBox g_control_box;
CgpioEstop g_estop_source;

}  // namespace

void cgpio_enable(int on)
{
    on_instance([=](CgpioProc& p) { p.enable(on); });
}

ControlBoxIo& cgpio_control_box() { return g_control_box; }
EstopSource& cgpio_estop_source() { return g_estop_source; }
