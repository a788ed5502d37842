/*
 * Keeps a constant-length history with a running sum, so that averaging costs the same for long
 * and short windows. A fill sets the length; average and delay then share update, and differ in
 * returning the mean or the value that dropped out.
 */
#include "motor/moving_window.h"

#include <cstdio>

void MovingWindow::fill_value(int len, double v)
{
    que.reset();
    sum = 0.0;
    n = 0;
    if (len <= 0)
        return;
    que = std::make_unique<TypedRing<double>>(len, 0);
    for (int i = 0; i < len; ++i)
        que->push(&v);
    n = len;
    sum = len * v;
}

void MovingWindow::fill_zero(int len)
{
    fill_value(len, 0.0);
}

double MovingWindow::update(double v)
{
    if (que == nullptr)
        return v;  // an unfilled window passes the value through
    double oldest = 0.0;
    // Pop comes before push because the ring has no spare slot for an extra value.
    que->pop(&oldest);
    sum -= oldest;
    que->push(&v);
    sum += v;
    return oldest;
}

double MovingWindow::average(double v)
{
    update(v);
    return n > 0 ? sum / n : v;
}

double MovingWindow::delay(double v)
{
    return update(v);
}

int MovingWindow::to_text(char* buf, size_t cap) const
{
    if (cap == 0)
        return 0;
    buf[0] = '\0';
    size_t len = 0;
    for (int i = 0; que != nullptr && i < n && len + 1 < cap; ++i) {
        double v = 0.0;
        if (que->peek_at(i, &v) != 0)
            break;
        int w = std::snprintf(buf + len, cap - len, "%f ", v);
        if (w < 0)
            break;
        // snprintf reports the uncut length, so a truncated write is clamped to cap - 1 below.
        len += static_cast<size_t>(w);
        if (len >= cap)
            len = cap - 1;
    }
    return static_cast<int>(len);
}
