#pragma once
// The move-limit checks live below the motion and servo libraries now, where
// both the step process and the motor loop's safety checks reach them; this
// name stays for code that includes them from here. Each including source
// file still gets its own private counters.
#include "ry_state/move_limit.h"
