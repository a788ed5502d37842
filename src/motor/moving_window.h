#pragma once
// Fixed-length window of doubles behind the motor loop's moving averages and
// its delay line of model torques. The window is always full: every update
// drops the oldest value and appends the new one, in constant time and
// without allocating (the queue is created once by a fill).
#include <cstddef>
#include <memory>

#include "runtime/typed_ring.h"

struct MovingWindow {
    std::unique_ptr<TypedRing<double>> que;  // n doubles, limit n, no spare slots; empty until filled
    double sum = 0.0;              // running sum of the values in the window
    int n = 0;                     // window length

    // (Re)creates the window with n zeros / n copies of v; n <= 0 creates nothing.
    void fill_zero(int len);
    void fill_value(int len, double v);
    // Drops the oldest value, appends v; returns the mean of the window.
    double average(double v);
    // The same update; returns the value that left the window (v delayed by n updates).
    double delay(double v);
    // Every value, oldest first, as "%f " into buf (cut at cap - 1 characters); returns the length.
    int to_text(char* buf, size_t cap) const;
    bool valid() const { return que != nullptr; }

private:
    double update(double v);  // returns the value that left
};
