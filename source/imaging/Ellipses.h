#pragma once
// Circles and ellipses (the sdBitmap members are declared in Bitmap.h): ellipses
// and elliptical rings as polygons for the scanline rasteriser, small circles
// from cached coverage masks, and dots as 2 × 2 bilinear splats.
//
// Small circles are quantised: the radius down to a quarter pixel (mask slot
// n = (i32)(4 × radius in pixels)) and the centre down to a quarter pixel in each
// direction (one of the 16 masks of the slot).

#include <bit>
#include <cmath>
#include <cstdint>

/** Circle-mask slots: pixel radii below 75 / 4 use a cached mask. */
constexpr int32_t kCircleMaskSlots = 75;

/** sin(π·u) for u in [−1, 1] within 7e−5, in single precision in this order. */
inline float sinApprox(float u)
{
    const float c1 = std::bit_cast<float>(0x3F989BD6u);
    const float c2 = std::bit_cast<float>(0x3FA63B9Au);
    const float p = u - (std::fabs(u) * u);
    const float q = std::fabs(p) + c1;
    return (q * q + 1.0f) * (p * c2);
}

/** The point of parameter t (0 top, 0.25 left-most, 1 top again) on the ellipse (cx, cy, a, b). */
inline void sdEllipsePoint(float t, float cx, float cy, float a, float b, float& x, float& y)
{
    const float f = (t + 0.25f) - float(int32_t(t + 0.25f));
    x = cx + a * sinApprox(t + t - 1.0f);
    y = cy + b * sinApprox(f + f - 1.0f);
}

/** Side of the square masks of slot n: 2 × ir + 1 with ir = (i32)(n / 4 + 1). */
constexpr int32_t sdCircleMaskSize(int32_t n)
{
    return 2 * (n / 4 + 1) + 1;
}
