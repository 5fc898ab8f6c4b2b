#pragma once
// Vector shapes as polygons for the scanline rasteriser: circular arcs, the knob
// and dial indicators, stroked polylines and value curves (the sdBitmap members
// are declared in Bitmap.h). These helpers are the shapes' arithmetic, kept here
// so that what they compute can be checked on its own.
//
// All arithmetic is single precision in the order written, so that shapes are
// the same on every machine.

#include <bit>
#include <cmath>
#include <cstdint>

/** Most points one shape may produce: an arc's points, an ellipse's edges. */
constexpr int32_t kMaxShapePoints = 16384;

/** π as the shapes use it. */
constexpr float kShapePi = 3.1415927f;

/** Fast sine of a turn fraction: within 0.0001 of −sin(2πt). */
inline float sdFastSine(float t)
{
    const float c1 = std::bit_cast<float>(0x3F989BD6u);
    const float c2 = std::bit_cast<float>(0x3FA63B9Au);
    const float v = t + 128.0f;
    const float p = 2.0f * (v - std::trunc(v)) - 1.0f;
    const float q = p - p * std::fabs(p);
    const float s = std::fabs(q) + c1;
    return c2 * q * (s * s + 1.0f);
}

/** Reciprocal square root by the bit trick and one Newton step (relative error below 0.2 %). */
inline float sdFastInverseSqrt(float x)
{
    const float half = x * 0.5f;
    float y = std::bit_cast<float>(0x5F3759DFu - (std::bit_cast<uint32_t>(x) >> 1));
    y = y * (1.5f - half * y * y);
    return y;
}

/**
 * Points of an arc from turn t0 to turn t1 on the circle (cx, cy, radius): n =
 * max(0, trunc(2 × detail × π × radius × min(1, |t1 − t0|) × 60 / (60 + radius))) + 2, at most
 * kMaxShapePoints, both ends included; the point at turn t is (cx + r·S(t), cy + r·S(t + 0.25)).
 * Calls point(x, y) for each and returns n; 0, and no point, when a value is not finite.
 */
template <typename PointSink>
int32_t sdForEachArcPoint(float cx, float cy, float radius, float t0, float t1, float detail, PointSink&& point)
{
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(radius) || !std::isfinite(t0)
        || !std::isfinite(t1) || !std::isfinite(detail))
        return 0;
    float v = 2.0f * detail;
    v = v * kShapePi;
    v = v * radius;
    v = v * std::fmin(1.0f, std::fabs(t1 - t0));
    v = v * 60.0f;
    v = v / (60.0f + radius);
    if (std::isnan(v))
        return 0;
    // Clamped before the conversion: a huge detail or radius only reaches the cap.
    const int32_t n = v >= float(kMaxShapePoints - 2) ? kMaxShapePoints : v > 0.0f ? int32_t(v) + 2 : 2;
    const float span = t1 - t0;
    for (int32_t i = 0; i < n; ++i)
    {
        const float t = float(i) / float(n - 1) * span + t0;
        point(cx + radius * sdFastSine(t), cy + radius * sdFastSine(t + 0.25f));
    }
    return n;
}
