#pragma once
// Small accessors of Frame4x4 parts shared by the arc constructions and plan
// building.
#include <cstring>

// Translation (mm) of a frame.
inline void frame_position(const double T[16], double p[3]) {
    p[0] = T[3];
    p[1] = T[7];
    p[2] = T[11];
}

inline void set_frame_position(double T[16], const double p[3]) {
    T[3] = p[0];
    T[7] = p[1];
    T[11] = p[2];
}

// Frame with rotation R(a) R(b)^T (the turn from b's orientation to a's, in
// base coordinates) and no translation.
inline void relative_rotation(const double a[16], const double b[16], double out[16]) {
    std::memset(out, 0, 16 * sizeof(double));
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out[r * 4 + c] = a[r * 4] * b[c * 4] + a[r * 4 + 1] * b[c * 4 + 1] + a[r * 4 + 2] * b[c * 4 + 2];
    out[15] = 1.0;
}
