#include "sim_current.h"

namespace sim {

void gravity_currents(const int32_t pulses[kJoints], int16_t currents[kJoints])
{
    // No dynamics model to ask yet: zero load on every joint.
    (void)pulses;
    for (int k = 0; k < kJoints; ++k)
        currents[k] = 0;
}

}  // namespace sim
