// The control-box IO process's fixed inputs: the emergency stop and its
// release (with the board parameter sync that follows it), the protective
// stop, and the reset-IP input.
#include <cstdint>

#include "debug/log_write_buf.h"
#include "motor/cgpio_internal.h"
#include "motor/cgpio_proc.h"
#include "motor/tgpio_fun.h"
#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"

using namespace cgpio_internal;

namespace {

constexpr int64_t kResetIpRetryNs = 50000000; // pause between two reset-IP attempts of the input

std::atomic<int> g_sync_running{0};           // a board parameter sync runs

void* board_param_sync_thread(void*)
{
    // Without a tool bus no board can be read: the sync's own fallback applies.
    if (seam<ToolIo>().sync_board_params() != 0)
        TgpioFun::set_old_model_number();
    set_power_on(1);
    g_sync_running.store(0);
    return nullptr;
}

}  // namespace

void CgpioProc::process_digit_coninput()
{
    const uint32_t fix = fixed_inputs_.load();
    if ((fix & CGPIO_FIX_ESTOP_MASK) != 0) {
        // Seen: from here the joint bus refuses every enable write, however
        // far a long action is in one of its steps, and no request makes the
        // arm ready. Held before the error is raised: a clear racing with this
        // edge either comes first (and the error follows) or keeps the error.
        set_estop_held(1);
        const int was = estop_.exchange(1);
        if (was == 0)
            stop_epoch_.fetch_add(1);
        {
            // The stop's own clearing takes the lock every step of a long input
            // action takes: a step either ends before this or sees the stop.
            ScopedLock l(stop_lock_);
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

    // The latch marks a pause that the protective stop itself made: only that
    // pause is resumed by the release. A pause a client made before the input
    // came is the client's to end, and so is any later one: a stop state the
    // input could not pause, or any other way out of run state 3 (a client's
    // stop), clears the latch. While the input is held no request makes the
    // arm ready (the robot state refuses it), so the pause holds until the
    // release.
    if ((fix & CGPIO_FIX_PSTOP_MASK) != 0) {
        set_pstop_held(1);
        if (estop_.load() == 0 && pause_runing())
            pstop_latched_.store(1);
        if (get_runing() != RUN_PAUSED)
            pstop_latched_.store(0);
    } else {
        // Released first: the resume below is a ready request of its own.
        set_pstop_held(0);
        if (pstop_latched_.load() == 1 && get_runing() != RUN_PAUSED) {
            pstop_latched_.store(0);
        } else if (pstop_reset_configured_ == 0 && get_runing() == RUN_PAUSED && pstop_latched_.load() == 1) {
            set_runing(RUN_READY);
            pstop_latched_.store(0);
        }
    }

    if ((fix & CGPIO_FIX_RESET_IP) == 0 && g_reset_ip_blocked.load() == 0 &&
        now_ns() - last_reset_try_ns_ >= kResetIpRetryNs && post_action(ACT_RESET_IP)) {
        last_reset_try_ns_ = now_ns();
        log_printf("RI0 detect, start to reset ip\r\n");
    }
}
