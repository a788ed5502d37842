#pragma once
// Binding helper of the command side's seams: a null function keeps the default.
template <typename F>
inline void seam_take(F& dst, F src, F fallback)
{
    dst = src != nullptr ? src : fallback;
}
