#pragma once
// The process's robot state and configuration, back to a fixed start for
// every input of a target whose code under test reads or changes them.
#include <pthread.h>

#include "fuzz_scratch.h"
#include "ry_config/config_t.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"

// The configuration record every input starts from: the defaults of an empty
// "ry_config.ini", read once (a read per input would cost more than most
// inputs do).
inline config_t& fuzz_start_config()
{
    static config_t start = [] {
        fuzz_write_text("ry_config.ini", "");
        Rconfig::read_from_file();
        return cfg();
    }();
    return start;
}

inline void fuzz_robot_set_up() { (void)fuzz_start_config(); }

inline void fuzz_reset_robot()
{
    // A command or register write may have saved the configuration: the file
    // is put back too.
    fuzz_write_text("ry_config.ini", "");
    pthread_mutex_lock(config_mutex());
    cfg() = fuzz_start_config();
    pthread_mutex_unlock(config_mutex());
    const double zero[7] = {};
    state_init(zero, 0x7F, 0x7F);
}
