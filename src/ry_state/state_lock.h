#pragma once
// Scoped hold of the robot state's mutex, for the code of the robot state itself.
#include <pthread.h>

#include "ry_state/ry_state.h"

struct StateLock {
    StateLock() { pthread_mutex_lock(&ry_state_block().mutex); }
    ~StateLock() { pthread_mutex_unlock(&ry_state_block().mutex); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
};
