// The device simulator's test harness (start in a private root, control
// channel, raw frames) is shared with its own tests rather than copied.
#include "device_sim/sim_harness.cpp"
