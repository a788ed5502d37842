/*
 * Replaces the global operator new and delete so that a test can count the heap allocations its
 * own thread makes between start() and stop().
 */
#include "alloc_probe.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool t_counting = false;
thread_local long t_allocs = 0;

void* counted_alloc(std::size_t n)
{
    if (t_counting)
        ++t_allocs;
    // malloc(0) may return null, which would be mistaken below for exhaustion, so zero asks for
    // one byte.
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
}  // namespace

namespace allocprobe {
void start()
{
    t_allocs = 0;
    t_counting = true;
}
long stop()
{
    t_counting = false;
    return t_allocs;
}
}  // namespace allocprobe

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
