// The shared allocation counter, compiled into this test program.
#include "support/alloc_probe.inc"
