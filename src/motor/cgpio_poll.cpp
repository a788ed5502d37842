// The control-box IO process's poll of its board: one cycle reads the alarm,
// the inputs, the analog inputs (and once the board versions), acts on them,
// and writes the outputs; failed transactions count towards error 33.
#include <cstdint>

#include "debug/log_write_buf.h"
#include "motor/cgpio_internal.h"
#include "motor/cgpio_proc.h"
#include "motor/rservo3_cmd.h"
#include "runtime/scoped_lock.h"
#include "ry_state/offline_tasks.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"

using namespace cgpio_internal;

// The order matters: read the board, react to the inputs, derive the outputs, then write them, so
// that an output following a state changed in this cycle goes out in the same cycle. Output images
// are refreshed even when the read failed; only the bus write is left out.
void CgpioProc::cycle()
{
    write_skipped_ = 0;
    // A closed port raises the error at once, without the failure count that check_ret_new() keeps
    // for single transactions.
    if (!bus_->is_open()) {
        set_err(ERR_CGPIO_BUS);
        write_skipped_ = 1;
        inputs_valid_ = 0;
    } else {
        (void)get_gpio();  // a failure clears inputs_valid_ and skips the write below
    }

    OfflineTasks& tasks = seam<OfflineTasks>();
    // Refreshed before the inputs are handled, because the offline-task and teach inputs and the
    // offline-task output all test it.
    offline_running_.store(tasks.is_finished() == 1 ? 0 : 1);
    if (offline_running_.load() != 0 && estop_.load() != 0 && tasks.is_stopping() != 1)
        tasks.stop();

    if (inputs_valid_ != 0) {
        process_digit_coninput();
        // With the bus error standing, the fixed inputs are still handled but the configurable
        // ones are not, even if reads work again, until the error is cleared.
        if (get_err() != ERR_CGPIO_BUS)
            process_digit_auxinput();
        const int32_t alarm = alarm_.load();
        if (alarm != 0)
            set_err(ERR_CGPIO_ALARM);
        // Logs changes only, including the return to 0, while the error above is set again on each
        // cycle with a non-zero alarm.
        if (alarm != alarm_logged_) {
            log_printf("cgpio alarm : %d\n", alarm);
            alarm_logged_ = alarm;
        }
    }

    // Both words are copied under the same lock hold that updates them, so they form a consistent
    // pair. The bus write happens after the lock is released, so callers setting outputs do not
    // wait for it.
    int32_t w1, w2;
    {
        ScopedLock l(lock_);
        process_digit_auxoutput();
        w1 = out_word1_;
        w2 = out_word2_;
    }
    if (write_skipped_ == 0)
        (void)set_gpio(w1, w2, analog_out_[0].load(), analog_out_[1].load());  // counted in check_ret_new
}

// Tolerates short runs of failures. The first opens the window with time_cnt_ at 0, the next four
// raise it to 4, and the sixth in a row makes it 5, above kCgpioBusErrorCycles, and sets the
// error. Any success in between starts the count afresh. Since a failure ends the cycle's bus
// traffic, a run grows by at most one per cycle.
ServoBusResult CgpioProc::check_ret_new(ServoBusResult ret)
{
    if (ret == ServoBusResult::kOk) {
        err_cnt_ = 0;
        time_cnt_ = 0;
        return ret;
    }
    write_skipped_ = 1;
    inputs_valid_ = 0;
    if (err_cnt_ == 0) {
        err_cnt_ = 1;
        time_cnt_ = 0;
        log_printf("Warning: [%s %d %s] new ret=%d,id=%d\n", kSrc, __LINE__, "check_ret_new", bus_code(ret),
                   kCgpioBusId);
        log_printf("Info: [%s %d %s]time_cnt=%d,err_cnt=%d\n", kSrc, __LINE__, "check_ret_new", time_cnt_, err_cnt_);
        return ret;
    }
    ++time_cnt_;
    if (time_cnt_ > kCgpioBusErrorCycles) {
        log_printf("Info: [%s %d %s] time_cnt=%d,err_cnt=%d\n", kSrc, __LINE__, "check_ret_new", time_cnt_, err_cnt_);
        set_err(ERR_CGPIO_BUS);
        // Closing the window here makes a lasting outage raise the error again after six more
        // failures, not on every cycle.
        err_cnt_ = 0;
        time_cnt_ = 0;
        log_printf("Error: [%s %d %s] new ret=%d,id=%d\n", kSrc, __LINE__, "check_ret_new", bus_code(ret),
                   kCgpioBusId);
    }
    return ret;
}

// Starts by assuming valid inputs; check_ret_new() withdraws that on a failure. Values are stored
// as they arrive, so after a failure the later ones keep their previous readings.
ServoBusResult CgpioProc::get_gpio()
{
    inputs_valid_ = 1;
    int alarm = 0;
    ServoBusResult ret = bus_->read_16b(kCgpioBusId, CGPIO_REG_ALARM, &alarm);
    if (check_ret_new(ret) != ServoBusResult::kOk) {
        log_printf("[%s %d %s] cgpio-> !get status error! ret:%d\r\n", kSrc, __LINE__, "get_gpio", bus_code(ret));
        return ret;
    }
    alarm_.store(alarm);
    int in[2] = {};
    // One transaction reads two neighbouring registers: in[0] is 0x0A20, the configurable inputs,
    // and in[1] is 0x0A21, the fixed ones.
    ret = bus_->read_16bs(kCgpioBusId, CGPIO_REG_INPUTS, 2, in);
    if (check_ret_new(ret) != ServoBusResult::kOk) {
        log_printf("[%s %d %s] cgpio-> !get DIGITAL AUXIO/CONIO IN error! ret:%d\r\n", kSrc, __LINE__, "get_gpio",
                   bus_code(ret));
        return ret;
    }
    aux_inputs_.store(static_cast<uint32_t>(in[0]) & 0xFFFFu);
    fixed_inputs_.store(static_cast<uint32_t>(in[1]) & 0xFFFFu);
    int an[2] = {};
    ret = bus_->read_16bs(kCgpioBusId, CGPIO_REG_ANALOG_IN, 2, an);
    if (check_ret_new(ret) != ServoBusResult::kOk) {
        log_printf("[%s %d %s] cgpio-> !get ANALOG IN error! ret:%d\r\n", kSrc, __LINE__, "get_gpio", bus_code(ret));
        return ret;
    }
    analog_in_[0].store(an[0] & 0xFFFF);
    analog_in_[1].store(an[1] & 0xFFFF);
    if (has_cgpio_power_ver() == 0) {
        ret = get_versions();
        if (check_ret_new(ret) != ServoBusResult::kOk) {
            log_printf("[%s %d %s] cgpio-> !get CGPIO VERSION error! ret:%d\r\n", kSrc, __LINE__, "get_gpio",
                       bus_code(ret));
            return ret;
        }
    }
    return ServoBusResult::kOk;
}

// Does not count its own transactions; get_gpio() passes the one result it returns to
// check_ret_new().
ServoBusResult CgpioProc::get_versions()
{
    int v[3] = {};
    ServoBusResult ret = bus_->read_16bs(kCgpioBusId, CGPIO_REG_POWER_VER, 3, v);
    if (ret != ServoBusResult::kOk)
        return ret;
    set_cgpio_power_ver(v[0], v[1], v[2]);
    log_printf("cgpio power ver=%d.%d.%d\n", v[0], v[1], v[2]);
    // True from 5.6.5 on: 5.6.4 fails, while 5.7.0 and 6.0.0 pass. Only then are the safety-board
    // registers read.
    const bool above_564 = v[0] > 5 || (v[0] == 5 && (v[1] > 6 || (v[1] == 6 && v[2] > 4)));
    if (!above_564)
        return ServoBusResult::kOk;
    int s[3] = {};
    ret = bus_->read_16bs(kCgpioBusId, CGPIO_REG_SAFE_VER, 3, s);
    if (ret != ServoBusResult::kOk)
        return ret;
    set_cgpio_safe_ver(s[0], s[1], s[2]);
    log_printf("cgpio safe ver=%d.%d.%d\n", s[0], s[1], s[2]);
    return ServoBusResult::kOk;
}

// Stops at the first failure, leaving the remaining registers unwritten. Nothing is queued for a
// retry: each cycle that may write sends all four values again.
ServoBusResult CgpioProc::set_gpio(int32_t w1, int32_t w2, int32_t a1, int32_t a2)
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
        const ServoBusResult ret = bus_->write_16b(kCgpioBusId, w.reg, w.value);
        if (check_ret_new(ret) != ServoBusResult::kOk) {
            log_printf("[%s %d %s] cgpio-> !%s error! ret:%d\r\n", kSrc, __LINE__, "set_gpio", w.what, bus_code(ret));
            return ret;
        }
    }
    return ServoBusResult::kOk;
}
