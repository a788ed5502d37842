#pragma once
// One point of a recorded or loaded trajectory, the record of traj_que_.
#include "runtime/typed_ring.h"

struct TrajPoint {
    double joint[7];  // joint angles, rad
};

// The trajectory queue (traj_que_): 56-byte records.
using TrajRing = TypedRing<TrajPoint, 56>;
