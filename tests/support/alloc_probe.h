#pragma once
// Counts heap allocations (operator new) of a test program. A test program
// that uses it compiles support/alloc_probe.inc into exactly one of its files,
// which replaces the global operator new and delete.
namespace allocprobe {
// Allocations made by the calling thread between start and stop.
void start();
long stop();
// Allocations made by any thread between start_all and stop_all.
void start_all();
long stop_all();
}  // namespace allocprobe
