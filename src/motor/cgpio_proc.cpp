#include "motor/cgpio_proc.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "debug/log_ring.h"
#include "debug/log_write_buf.h"
#include "motor/reset_ip.h"
#include "motor/rservo3_cmd.h"
#include "motor/rservo_fun.h"
#include "motor/tgpio_fun.h"
#include "runtime/packers.h"
#include "runtime/platform_path.h"
#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"
#include "ry_config/ry_config.h"
#include "ry_state/offline_tasks.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"

namespace {

constexpr const char* kSrc = "src/motor/cgpio_proc";
constexpr const char* kBusName = "cgpio_485";
constexpr int kWideChannelsFrom = 4230;       // controller numbers from here have 16 channels
constexpr int64_t kResetIpRetryNs = 50000000; // pause between two reset-IP attempts of the input
constexpr int64_t kTeachSettleUs = 1000000;   // after enabling the joints for teach mode
constexpr int64_t kMotorPollUs = 100;         // poll of the motor loop's cycle flag
constexpr int64_t kStopPollNs = 10000000;     // the beep thread's pause looks for a stop request this often

enum Action : int {
    ACT_NONE = 0,
    ACT_TEACH_ON = 1,
    ACT_TEACH_OFF = 2,
    ACT_ENABLE_ALL = 3,
    ACT_RESET_IP = 4,
    ACT_OFFLINE_TASK = 5,  // + 16 * input index
};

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

// Process-wide flags of the reset-IP window (the start-up beep thread opens it).
std::atomic<int> g_reset_ip_blocked{1};           // the reset-IP input counts only while 0
std::atomic<int64_t> g_reset_ip_deadline_ns{0};   // the window closes here (0: not opened)
std::atomic<int> g_sync_running{0};               // a board parameter sync runs

pthread_mutex_t g_timing_lock = PTHREAD_MUTEX_INITIALIZER;
CgpioTiming g_timing;
CgpioTaskProgram g_program = {"/home/hv/.HALVORIN/kelo/software/python/bin/python3", "./scripts/run_io_tasks.py"};
bool g_program_set = false;  // the interpreter was configured (else the target's path under the platform root)

CgpioTiming timing()
{
    ScopedLock l(g_timing_lock);
    return g_timing;
}

void* board_param_sync_thread(void*)
{
    // Without a tool bus no board can be read: the sync's own fallback applies.
    if (seam<ToolIo>().sync_board_params() != 0)
        TgpioFun::set_old_model_number();
    set_power_on(1);
    g_sync_running.store(0);
    return nullptr;
}

int controller_number_of(const char* model)
{
    if (std::strlen(model) <= 5)
        return 0;
    char digits[5] = {};
    std::memcpy(digits, model + 2, 4);
    return std::atoi(digits);
}

bool input_active(uint32_t word, int n) { return ((word >> n) & 1u) == 0; }

int32_t clamp_analog(int32_t raw) { return raw < 0 ? 0 : (raw > kCgpioAnalogMax ? kCgpioAnalogMax : raw); }

}  // namespace

// ---------------------------------------------------------------- CgpioProc

void CgpioProc::set_timing(const CgpioTiming& t)
{
    ScopedLock l(g_timing_lock);
    g_timing = t;
}

void CgpioProc::set_task_program(const char* interpreter, const char* script)
{
    ScopedLock l(g_timing_lock);
    std::snprintf(g_program.interpreter, sizeof g_program.interpreter, "%s", interpreter);
    std::snprintf(g_program.script, sizeof g_program.script, "%s", script);
    g_program_set = true;
}

CgpioProc::CgpioProc(const int32_t in_funcs[16], const int32_t out_funcs[16])
{
    init_pi_mutex(&lock_);
    init_pi_mutex(&stop_lock_);
    init_pi_mutex(&action_lock_);
    pthread_cond_init(&action_cond_, nullptr);
    for (int i = 0; i < kCgpioChannels; ++i) {
        // A configuration that names no defined function has the input do nothing,
        // said once here rather than by every poll.
        int code = in_funcs[i] == 255 ? 0 : in_funcs[i];
        if (!ControlBoxIo::input_func_defined(code)) {
            stderr_printf("for digit_auxinput index [%d]: Code %d Not supported!\n", i, code);
            code = 0;
        }
        in_funcs_[i].store(code);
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
    // Nobody reads the input any more: nothing is left to release the hold.
    set_estop_held(0);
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

void CgpioProc::cycle()
{
    write_skipped_ = 0;
    if (!bus_->is_open()) {
        set_err(ERR_CGPIO_BUS);
        write_skipped_ = 1;
        inputs_valid_ = 0;
    } else {
        get_gpio();
    }

    OfflineTasks& tasks = seam<OfflineTasks>();
    offline_running_.store(tasks.is_finished() == 1 ? 0 : 1);
    if (offline_running_.load() != 0 && estop_.load() != 0 && tasks.is_stopping() != 1)
        tasks.stop();

    if (inputs_valid_ != 0) {
        process_digit_coninput();
        if (get_err() != ERR_CGPIO_BUS)
            process_digit_auxinput();
        const int32_t alarm = alarm_.load();
        if (alarm != 0)
            set_err(ERR_CGPIO_ALARM);
        if (alarm != alarm_logged_) {
            log_printf("cgpio alarm : %d\n", alarm);
            alarm_logged_ = alarm;
        }
    }

    int32_t w1, w2;
    {
        ScopedLock l(lock_);
        process_digit_auxoutput();
        w1 = out_word1_;
        w2 = out_word2_;
    }
    if (write_skipped_ == 0)
        set_gpio(w1, w2, analog_out_[0].load(), analog_out_[1].load());
}

int CgpioProc::check_ret_new(int ret)
{
    if (ret == 0) {
        err_cnt_ = 0;
        time_cnt_ = 0;
        return 0;
    }
    write_skipped_ = 1;
    inputs_valid_ = 0;
    if (err_cnt_ == 0) {
        err_cnt_ = 1;
        time_cnt_ = 0;
        log_printf("Warning: [%s %d %s] new ret=%d,id=%d\n", kSrc, __LINE__, "check_ret_new", ret, kCgpioBusId);
        log_printf("Info: [%s %d %s]time_cnt=%d,err_cnt=%d\n", kSrc, __LINE__, "check_ret_new", time_cnt_, err_cnt_);
        return ret;
    }
    ++time_cnt_;
    if (time_cnt_ > kCgpioBusErrorCycles) {
        log_printf("Info: [%s %d %s] time_cnt=%d,err_cnt=%d\n", kSrc, __LINE__, "check_ret_new", time_cnt_, err_cnt_);
        set_err(ERR_CGPIO_BUS);
        err_cnt_ = 0;
        time_cnt_ = 0;
        log_printf("Error: [%s %d %s] new ret=%d,id=%d\n", kSrc, __LINE__, "check_ret_new", ret, kCgpioBusId);
    }
    return ret;
}

int CgpioProc::get_gpio()
{
    inputs_valid_ = 1;
    int alarm = 0;
    int ret = bus_->read_16b(kCgpioBusId, CGPIO_REG_ALARM, &alarm);
    if (check_ret_new(ret) != 0) {
        log_printf("[%s %d %s] cgpio-> !get status error! ret:%d\r\n", kSrc, __LINE__, "get_gpio", ret);
        return ret;
    }
    alarm_.store(alarm);
    int in[2] = {};
    ret = bus_->read_16bs(kCgpioBusId, CGPIO_REG_INPUTS, 2, in);
    if (check_ret_new(ret) != 0) {
        log_printf("[%s %d %s] cgpio-> !get DIGITAL AUXIO/CONIO IN error! ret:%d\r\n", kSrc, __LINE__, "get_gpio", ret);
        return ret;
    }
    aux_inputs_.store(static_cast<uint32_t>(in[0]) & 0xFFFFu);
    fixed_inputs_.store(static_cast<uint32_t>(in[1]) & 0xFFFFu);
    int an[2] = {};
    ret = bus_->read_16bs(kCgpioBusId, CGPIO_REG_ANALOG_IN, 2, an);
    if (check_ret_new(ret) != 0) {
        log_printf("[%s %d %s] cgpio-> !get ANALOG IN error! ret:%d\r\n", kSrc, __LINE__, "get_gpio", ret);
        return ret;
    }
    analog_in_[0].store(an[0] & 0xFFFF);
    analog_in_[1].store(an[1] & 0xFFFF);
    if (has_cgpio_power_ver() == 0) {
        ret = get_versions();
        if (check_ret_new(ret) != 0) {
            log_printf("[%s %d %s] cgpio-> !get CGPIO VERSION error! ret:%d\r\n", kSrc, __LINE__, "get_gpio", ret);
            return ret;
        }
    }
    return 0;
}

int CgpioProc::get_versions()
{
    int v[3] = {};
    int ret = bus_->read_16bs(kCgpioBusId, CGPIO_REG_POWER_VER, 3, v);
    if (ret != 0)
        return ret;
    set_cgpio_power_ver(v[0], v[1], v[2]);
    log_printf("cgpio power ver=%d.%d.%d\n", v[0], v[1], v[2]);
    const bool above_564 = v[0] > 5 || (v[0] == 5 && (v[1] > 6 || (v[1] == 6 && v[2] > 4)));
    if (!above_564)
        return 0;
    int s[3] = {};
    ret = bus_->read_16bs(kCgpioBusId, CGPIO_REG_SAFE_VER, 3, s);
    if (ret != 0)
        return ret;
    set_cgpio_safe_ver(s[0], s[1], s[2]);
    log_printf("cgpio safe ver=%d.%d.%d\n", s[0], s[1], s[2]);
    return 0;
}

int CgpioProc::set_gpio(int32_t w1, int32_t w2, int32_t a1, int32_t a2)
{
    struct Write {
        int reg;
        int32_t value;
        const char* what;
    };
    const Write writes[4] = {{CGPIO_REG_OUT1, w1, "set DIGITAL AUXIO OUT1"},
                             {CGPIO_REG_OUT2, w2, "set DIGITAL AUXIO OUT2"},
                             {CGPIO_REG_ANALOG_OUT1, a1, "set ANALOG OU1"},
                             {CGPIO_REG_ANALOG_OUT2, a2, "set ANALOG OU2"}};
    for (const Write& w : writes) {
        const int ret = bus_->write_16b(kCgpioBusId, w.reg, w.value);
        if (check_ret_new(ret) != 0) {
            log_printf("[%s %d %s] cgpio-> !%s error! ret:%d\r\n", kSrc, __LINE__, "set_gpio", w.what, ret);
            return ret;
        }
    }
    return 0;
}

void CgpioProc::process_digit_coninput()
{
    const uint32_t fix = fixed_inputs_.load();
    if ((fix & CGPIO_FIX_ESTOP_MASK) != 0) {
        const int was = estop_.exchange(1);
        if (was == 0)
            stop_epoch_.fetch_add(1);
        {
            // The stop's own clearing takes the lock every step of a long input
            // action takes: a step either ends before this or sees the stop.
            ScopedLock l(stop_lock_);
            // Held before the error is raised: a clear racing with this edge
            // either comes first (and the error follows) or keeps the error.
            set_estop_held(1);
            if ((fix & 0x1u) != 0)
                set_err(ERR_ESTOP_0);
            if ((fix & 0x2u) != 0)
                set_err(ERR_ESTOP_1);
            if ((fix & 0x4u) != 0)
                set_err(controller_number_ >= kWideChannelsFrom ? ERR_ESTOP_2 : ERR_ESTOP_1);
            if (get_runing() != RUN_STOPPED)
                set_runing(RUN_STOPPED);
            if (was == 0) {
                set_mtable(8, 0);
                set_mtbrake(8, 0);
            }
        }
        if (was == 0) {
            // Act first; the line goes out through the log ring afterwards.
            seam<ForceTorqueState>().ssr_set_enable(0);
            seam<ToolIo>().update_tool_do(0x1F00);
            set_power_on(0);
            reclear_tables_ = 1;
            log_printf("CgpioProc::process_digit_coninput : EI STOP!\n");
        }
        // An action that was already past its check when the stop came may have
        // stored the drives' tables (a resynchronisation reads them): once the
        // worker is idle the stop's clearing holds again.
        if (reclear_tables_ != 0 && action_busy_.load() == 0) {
            ScopedLock l(stop_lock_);
            if (get_mtable() != 0)
                set_mtable(8, 0);
            if (get_mtbrake() != 0)
                set_mtbrake(8, 0);
            reclear_tables_ = 0;
        }
    } else if (estop_.load() != 0) {
        log_printf("CgpioProc::process_digit_coninput : POWER ON!\n");
        estop_.store(0);
        set_estop_held(0);
        reclear_tables_ = 0;
        // One sync at a time: a second release while one runs starts nothing.
        int idle = 0;
        if (g_sync_running.compare_exchange_strong(idle, 1)) {
            // The last sync has cleared the flag: its thread is ending, collect it first.
            if (sync_tid_ != 0)
                pthread_join(sync_tid_, nullptr);
            // At the IO thread's priority (it inherits it), on a core of its own.
            sync_tid_ = start_rt_thread({"board_sync", 0, rt_core(kRtCoreBoardSync, kBoardSyncCore)}, &board_param_sync_thread, nullptr);
            if (sync_tid_ == 0)
                g_sync_running.store(0);
        }
    }

    // The latch marks a pause that the protective stop itself holds: only that
    // pause is resumed by the release. A stop state the input could not pause,
    // or any other way out of run state 3 (a client's stop or clear), clears it,
    // so a later pause of a client is never taken for it.
    if ((fix & CGPIO_FIX_PSTOP_MASK) != 0) {
        if (estop_.load() == 0)
            set_runing(RUN_PAUSED);
        pstop_latched_.store(get_runing() == RUN_PAUSED ? 1 : 0);
    } else if (pstop_latched_.load() == 1 && get_runing() != RUN_PAUSED) {
        pstop_latched_.store(0);
    } else if (pstop_reset_configured_ == 0 && get_runing() == RUN_PAUSED && pstop_latched_.load() == 1) {
        set_runing(RUN_READY);
        pstop_latched_.store(0);
    }

    if ((fix & CGPIO_FIX_RESET_IP) == 0 && g_reset_ip_blocked.load() == 0 &&
        now_ns() - last_reset_try_ns_ >= kResetIpRetryNs && post_action(ACT_RESET_IP)) {
        last_reset_try_ns_ = now_ns();
        log_printf("RI0 detect, start to reset ip\r\n");
    }
}

void CgpioProc::process_digit_auxinput()
{
    const uint32_t now = aux_inputs_.load();
    const uint32_t prev = prev_inputs_;
    int pstop_reset = 0;
    const bool in_estop = estop_.load() != 0;
    for (int i = 0; i < channels_; ++i) {
        const int code = in_funcs_[i].load();
        const bool active = input_active(now, i);
        const bool became_active = active && !input_active(prev, i);
        const bool became_inactive = !active && input_active(prev, i);
        switch (code) {
        case CGPIO_IN_NONE:
        case 255:
            break;
        case CGPIO_IN_STOP:
            if (active) {
                set_runing(RUN_STOPPED);
                log_printf("CgpioProc::process_digit_auxinput : External STOP signal!\n");
            }
            break;
        case CGPIO_IN_PSTOP_RESET:
            pstop_reset = 1;
            if (active && pstop_latched_.load() == 1 && get_runing() == RUN_PAUSED &&
                (fixed_inputs_.load() & CGPIO_FIX_PSTOP_MASK) == 0) {
                set_runing(RUN_READY);
                pstop_latched_.store(0);
                stderr_printf("Protective STOP Reset!!! \n");
            }
            break;
        case CGPIO_IN_OFFLINE_TASK:
            if (active && offline_running_.load() == 0 && !in_estop && seam<OfflineTasks>().is_finished() == 1)
                post_action(ACT_OFFLINE_TASK + 16 * i);
            break;
        case CGPIO_IN_TEACH:
            if (in_estop)
                break;
            if (became_active && get_runing_mode() != MODE_TEACH && get_runing() != RUN_MOVING &&
                offline_running_.load() == 0)
                post_action(ACT_TEACH_ON);
            else if (became_inactive && get_runing_mode() == MODE_TEACH)
                post_action(ACT_TEACH_OFF);
            break;
        case CGPIO_IN_REDUCED:
            if (became_active)
                Rconfig::set_reduced_on(1);
            else if (became_inactive)
                Rconfig::set_reduced_on(0);
            break;
        case CGPIO_IN_ENABLE_ALL:
            // Nothing while the last one still runs, nor while the emergency stop holds the power off.
            if (active && !in_estop)
                post_action(ACT_ENABLE_ALL);
            break;
        default:
            stderr_printf("for digit_auxinput index [%d]: Code %d Not supported!\n", i, code);
            break;
        }
    }
    pstop_reset_configured_ = pstop_reset;
    prev_inputs_ = now;
}

void CgpioProc::process_digit_auxoutput()
{
    const uint32_t fix = fixed_inputs_.load();
    for (int i = 0; i < channels_; ++i) {
        int32_t& word = i < 8 ? out_word1_ : out_word2_;
        const int bit = i < 8 ? i : i - 8;
        const int32_t mask = 1 << (bit + 8), level = 1 << bit;
        bool on = false;
        switch (out_funcs_[i].load()) {
        case CGPIO_OUT_COMMAND: word |= mask; continue;  // the level stays as commanded
        case CGPIO_OUT_STOPPED: on = get_runing() == RUN_STOPPED; break;
        case CGPIO_OUT_MOVING: on = get_runing() == RUN_MOVING; break;
        case CGPIO_OUT_ERROR: on = get_err() != 0; break;
        case CGPIO_OUT_WARNING: on = get_war() != 0; break;
        case CGPIO_OUT_COLLISION: on = get_err() == ERR_COLLISION; break;
        case CGPIO_OUT_TEACH: on = get_runing_mode() == MODE_TEACH; break;
        case CGPIO_OUT_OFFLINE_TASK: on = offline_running_.load() != 0; break;
        case CGPIO_OUT_REDUCED: on = Rconfig::get_reduced_on() != 0; break;
        case CGPIO_OUT_ENABLED: on = is_all_enabled(); break;
        case CGPIO_OUT_ESTOP: on = (fix & 0x3u) != 0; break;
        default: continue;  // other codes leave the output alone
        }
        word |= mask;
        word = on ? (word | level) : (word & ~level);
    }
}

void CgpioProc::set_digit_auxoutput(uint32_t word)
{
    int32_t w1, w2;
    {
        ScopedLock l(lock_);
        apply_digit_auxoutput(word);
        w1 = out_word1_;
        w2 = out_word2_;
    }
    log_printf("set_digit_auxoutput:0x%x, 0x%x, 0x%x\n", word, w1, w2);
}

void CgpioProc::apply_digit_auxoutput(uint32_t word)
{
    for (int half = 0; half < 2; ++half) {
        const uint32_t h = (word >> (16 * half)) & 0xFFFFu;
        int32_t& out = half == 0 ? out_word1_ : out_word2_;
        for (int b = 0; b < 8; ++b) {
            const int idx = 8 * half + b;
            // Outputs past the board's channels are never driven.
            if (((h >> (b + 8)) & 1u) == 0 || idx >= channels_ || out_funcs_[idx].load() != CGPIO_OUT_COMMAND)
                continue;
            out |= 1 << (b + 8);
            out = ((h >> b) & 1u) != 0 ? (out | (1 << b)) : (out & ~(1 << b));
        }
    }
}

void CgpioProc::set_auxin_func(int index, int code)
{
    if (index < 0 || index >= kCgpioChannels || !ControlBoxIo::input_func_defined(code))
        return;
    in_funcs_[index].store(code == 255 ? 0 : code);
    save_funcs();
}

void CgpioProc::set_auxout_func(int index, int code)
{
    if (index < 0 || index >= kCgpioChannels)
        return;
    out_funcs_[index].store(code == 255 ? 0 : code);
    save_funcs();
}

void CgpioProc::save_funcs()
{
    int32_t in[16], out[16];
    for (int i = 0; i < kCgpioChannels; ++i) {
        in[i] = in_funcs_[i].load();
        out[i] = out_funcs_[i].load();
    }
    Rconfig::set_aux_io_config(in, out);
}

uint32_t CgpioProc::output_levels()
{
    ScopedLock l(lock_);
    return (static_cast<uint32_t>(out_word1_) & 0xFFu) | ((static_cast<uint32_t>(out_word2_) & 0xFFu) << 8);
}

int CgpioProc::output_level(int n)
{
    if (n < 0 || n >= kCgpioChannels)
        return 0;
    return static_cast<int>((output_levels() >> n) & 1u);
}

void CgpioProc::set_output_level(int n, int on)
{
    if (n < 0 || n >= kCgpioChannels)
        return;
    ScopedLock l(lock_);
    int32_t& word = n < 8 ? out_word1_ : out_word2_;
    const int32_t level = 1 << (n < 8 ? n : n - 8);
    word = on != 0 ? (word | level) : (word & ~level);
}

void CgpioProc::set_output_levels(uint32_t value)
{
    ScopedLock l(lock_);
    out_word1_ = static_cast<int32_t>(value & 0xFFu);
    out_word2_ = static_cast<int32_t>((value >> 8) & 0xFFu);
}

void CgpioProc::set_analog_output(int which, int32_t raw)
{
    // Values from registers and commands may exceed the converter's 12 bits.
    analog_out_[which == 2 ? 1 : 0].store(clamp_analog(raw));
}

void CgpioProc::pack_status(uint8_t* buf, uint32_t* len)
{
    uint8_t* p = buf + *len;
    int result = 0, code = 0;
    bus_->get_codes(kCgpioBusId, &result, &code);
    p[0] = static_cast<uint8_t>(result);
    p[1] = static_cast<uint8_t>(code);
    put_u16_be(fixed_inputs_.load(), p + 2);
    put_u16_be(aux_inputs_.load(), p + 4);
    put_u16_be(0, p + 6);
    put_u16_be(output_levels(), p + 8);
    put_u16_be(static_cast<uint32_t>(analog_in_[0].load()), p + 10);
    put_u16_be(static_cast<uint32_t>(analog_in_[1].load()), p + 12);
    put_u16_be(static_cast<uint32_t>(analog_out_[0].load()), p + 14);
    put_u16_be(static_cast<uint32_t>(analog_out_[1].load()), p + 16);
    for (int i = 0; i < 8; ++i) {
        p[18 + i] = static_cast<uint8_t>(in_funcs_[i].load());
        p[26 + i] = static_cast<uint8_t>(out_funcs_[i].load());
        p[34 + i] = static_cast<uint8_t>(in_funcs_[8 + i].load());
        p[42 + i] = static_cast<uint8_t>(out_funcs_[8 + i].load());
    }
    *len += ControlBoxIo::kStatusBytes;
}

// ---------------------------------------------------------------- worker

bool CgpioProc::post_action(int kind)
{
    int idle = 0;
    if (!action_busy_.compare_exchange_strong(idle, 1))
        return false;  // one long action at a time
    ScopedLock l(action_lock_);
    action_ = kind;
    action_epoch_ = stop_epoch_.load();
    pthread_cond_signal(&action_cond_);
    return true;
}

template <class Step>
bool CgpioProc::unless_stopped(Step step)
{
    ScopedLock l(stop_lock_);
    if (estop_.load() != 0 || stop_epoch_.load() != running_epoch_) {
        if (stop_seen_ == 0)
            log_printf("[IO] emergency stop: the input's action %d ends here\n", running_kind_ % 16);
        stop_seen_ = 1;
        return false;
    }
    step();
    return true;
}

void* CgpioProc::worker_main(void* arg)
{
    CgpioProc* self = static_cast<CgpioProc*>(arg);
    prctl(PR_SET_NAME, "cgpio_worker", 0, 0, 0);
    // Its steps hold the stop lock that the IO thread's emergency stop takes:
    // its lines go through the log ring, never to a file or console meanwhile.
    log_mark_rt_thread();
    for (;;) {
        int kind = ACT_NONE;
        {
            ScopedLock l(self->action_lock_);
            while (self->action_ == ACT_NONE && !self->stop_.load())
                pthread_cond_wait(&self->action_cond_, &self->action_lock_);
            if (self->stop_.load())
                break;
            kind = self->action_;
            self->action_ = ACT_NONE;
            self->running_epoch_ = self->action_epoch_;
        }
        self->running_kind_ = kind;
        self->stop_seen_ = 0;
        self->run_action(kind);
        self->action_busy_.store(0);
    }
    return nullptr;
}

void CgpioProc::run_action(int kind)
{
    switch (kind % 16) {
    case ACT_TEACH_ON: teach_on(); break;
    case ACT_TEACH_OFF: teach_off(); break;
    case ACT_ENABLE_ALL: enable_all(); break;
    case ACT_RESET_IP: reset_ip(); break;
    case ACT_OFFLINE_TASK: start_offline_task(kind / 16); break;
    default: break;
    }
}

namespace {
// The motor loop reads the motion mode at the start of its cycle: wait until
// it is outside one, at most one control period.
void wait_motor_outside_cycle()
{
    const int64_t limit_us = static_cast<int64_t>(control_period * 1e6);
    for (int64_t waited = 0; get_motor_in_cycle() != 0 && waited < limit_us; waited += kMotorPollUs)
        sleep_us(kMotorPollUs);
}
}  // namespace

// Every step of the long actions below that could undo an emergency stop
// (enable a drive, release a brake, clear an error, change the run state or
// mode) runs through unless_stopped: checked, and when short also done, under
// the stop lock. A long step (the drives' enable, a resynchronisation, a
// clear of the run state) is checked just before it starts; a stop during it
// is the IO thread's to hold (its error every cycle, its tables once the
// worker is idle). Stopping (run state 4) needs no check: it undoes no stop.
void CgpioProc::teach_on()
{
    const auto nothing = [] {};
    if (get_mtable() == 0) {
        set_runing(RUN_STOPPED);
        if (!unless_stopped(nothing))
            return;
        if (RservoFun::set_ables(1) == 0 && !unless_stopped([] {
                set_mtable(7, 1);
                set_mtbrake(7, 1);
            }))
            return;
        if (!unless_stopped([] { set_err(0); }) || !unless_stopped(nothing))
            return;
        seam<ComponentTable>().reset(true);
        sleep_us(kTeachSettleUs);
    }
    if (!unless_stopped([] { set_runing_mode(MODE_TEACH); }))
        return;
    wait_motor_outside_cycle();
    if (!unless_stopped([] { set_payload_check_done(0); }) || !unless_stopped(nothing))
        return;
    set_runing(RUN_READY);
}

void CgpioProc::teach_off()
{
    if (!unless_stopped([] { set_runing_mode(MODE_POSITION); }))
        return;
    wait_motor_outside_cycle();
    if (!unless_stopped([] { set_payload_check_done(1); }) || !unless_stopped([] {}))
        return;
    set_runing(RUN_READY);
}

void CgpioProc::enable_all()
{
    int values[6] = {};
    if (RservoFun::get_ables(values) == 0) {
        bool all = true;
        for (int v : values)
            all = all && v == 1;
        if (all) {
            stdout_printf("is enable,not need to enable again\n");
            return;
        }
    }
    set_runing(RUN_STOPPED);
    if (!unless_stopped([] { set_err(0); }) || !unless_stopped([] {}))
        return;
    seam<ComponentTable>().reset(true);
    if (!unless_stopped([] {}))
        return;
    if (RservoFun::set_ables(1) == 0)
        unless_stopped([] {
            set_mtable(7, 1);
            set_mtbrake(7, 1);
        });
}

void CgpioProc::reset_ip()
{
    const int ret = reset_net_config();
    if (ret < 0)
        return;
    log_printf("reset net config, ret=%d\n", ret);
    g_reset_ip_blocked.store(1);
    if (ret == RESET_NET_DONE)
        reboot_after_reset();
}

void CgpioProc::start_offline_task(int index)
{
    CgpioTaskProgram prog;
    bool configured;
    {
        ScopedLock l(g_timing_lock);
        prog = g_program;
        configured = g_program_set;
    }
    const std::string interpreter = configured ? std::string(prog.interpreter) : platform_path(prog.interpreter);
    // The task runs with the controller's rights: only an absolute interpreter
    // and a script that nobody but root can change, started as an argument list.
    if (interpreter.empty() || interpreter[0] != '/' || !root_only_file(prog.script)) {
        log_printf("[IO] offline task refused: interpreter %s, script %s must be absolute and root-only\n",
                   interpreter.c_str(), prog.script);
        return;
    }
    char addr[16] = {};
    get_local_addr(addr);
    const std::string inx = std::to_string(index);
    const char* argv[] = {interpreter.c_str(), prog.script, addr, inx.c_str(), nullptr};
    const int slot = seam<OfflineTasks>().execute(argv);
    log_printf("[IO] execute offline task, io=%d, inx=%d\n", index, slot);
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
