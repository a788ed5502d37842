/*
 * Maps a function code to the handler that serves it, through a table indexed by the code itself.
 * Registration first asks the length check whether the code could be accepted at all, then claims
 * the empty slot in one atomic step, so the first handler stays until it is unregistered. Lookup
 * is a bounds check and an atomic load, with null for a code nobody serves.
 */
#include "rybus/rybus_fun.h"

#include "rybus/rybus_fun_families.h"
#include "rybus/rybus_len.h"

#include <atomic>
#include <mutex>

namespace {

// Handlers are registered at start-up but may be read by three server threads
// at once, so each entry is an atomic pointer.
std::atomic<RybusHandler> g_handlers[256];

bool servable(int code)
{
    if (code < 1 || code > 254 || code == 3 || code == 54)
        return false;
    // Only the function code and length are set; the remaining fields stay zero for the length
    // check.
    txbus_t probe{};
    probe.function = code;
    // Any accepted length will do.
    for (int len = 1; len <= kTxbusLenMax; ++len) {
        probe.len = len;
        if (rybus_cmdcheck_len(&probe) == LengthCheck::kAccepted)
            return true;
    }
    return false;
}

}  // namespace

RegisterResult rybus_register_handler(int code, RybusHandler handler)
{
    if (!servable(code) || handler == nullptr)
        return RegisterResult::kRefused;
    RybusHandler expected = nullptr;
    // The swap succeeds only on a null slot: registering code 111 twice gives kRegistered, then
    // kTaken, and the first handler stays.
    return g_handlers[code].compare_exchange_strong(expected, handler) ? RegisterResult::kRegistered
                                                                       : RegisterResult::kTaken;
}

void rybus_register_builtin(int code, RybusHandler handler)
{
    (void)rybus_register_handler(code, handler);
}

void rybus_unregister_handler(int code)
{
    if (code >= 0 && code <= 255)
        g_handlers[code].store(nullptr);
}

RybusHandler rybus_handler(int code)
{
    if (code < 0 || code > 255)
        return nullptr;
    return g_handlers[code].load();
}

void rybus_register_all_handlers()
{
    // Later calls return without registering again; a concurrent caller waits until the first has
    // finished.
    static std::once_flag once;
    std::call_once(once, [] {
        // Each handler family adds its register function here.
        rybus_register_state_handlers();
        rybus_register_query_handlers();
        rybus_register_move_handlers();
        rybus_register_stream_handlers();
        rybus_register_traj_handlers();
        rybus_register_ft_handlers();
        rybus_register_inplan_handlers();
        rybus_register_settings_handlers();
        rybus_register_servo_handlers();
        rybus_register_io_handlers();
        rybus_register_calib_handlers();
        rybus_register_iden_handlers();
        rybus_register_sys_handlers();
    });
}
