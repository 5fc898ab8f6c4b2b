/*
 * Computes relation values from plain floats without keeping any state, so results depend on the
 * arguments alone. The knob and slider laws come in pairs, position to gain and back, whose
 * thresholds and constants must change together. The range mappings and multi-factor products bend
 * their input through curve, while the modulation styles mostly end in clamp01.
 */
#include "tamber/lua/LuaWithModelRelationOps.h"

#include <cmath>
#include <limits>

#include "utilities/SaturatingCast.h"

namespace RelationOps
{

namespace
{
// At 0.005 the knob law gives 0.09 - 7 - 200 = -206.91 dB, a gain of about 4.51e-11, so both
// directions drop to 0 at the same point. The cut also keeps 1/k away from a division by zero.
constexpr float kKnobThreshold = 0.005f;
constexpr float kSliderThreshold = 0.01f;
// The gains at the other direction's thresholds.
constexpr float kGainKnobThreshold = 4.51e-11f;
constexpr float kGainSliderThreshold = 3.72e-7f;
constexpr float kMaxPosition = 4.0f;

float decibelsToGain(float dB) noexcept
{
    return powf(10.0f, 0.05f * dB);
}

// 20 log10(g), limited to -600 … +10 dB.
float limitedDecibels(float gain) noexcept
{
    const float dB = 20.0f * log10f(gain);
    if (dB < -600.0f)
        return -600.0f;
    return dB > 10.0f ? 10.0f : dB;
}

float limitedPosition(float x) noexcept
{
    return x > kMaxPosition ? kMaxPosition : x;
}

float bent(float x, float k) noexcept
{
    return k == 0.5f ? x : curve(x, k);
}
} // namespace

// Keep c strictly between 0 and 1: c = 1 at t = 0 and c = 0 at t = 1 both give 0/0. With c = 0.75,
// t = 0.5 the result is 0.375 / 0.5 = 0.75.
float curve(float t, float c) noexcept
{
    return t * c / (((c + c) - 1.0f) * t + 1.0f - c);
}

float clamp01(float x) noexcept
{
    if (x < 0.0f)
        return 0.0f;
    return x > 1.0f ? 1.0f : x;
}

float knobToGain(float knob) noexcept
{
    if (knob < kKnobThreshold)
        return 0.0f;
    const float v = limitedPosition(knob);
    return decibelsToGain(18.0f * v - 7.0f - 1.0f / v);
}

float sliderToGain(float slider) noexcept
{
    if (slider < kSliderThreshold)
        return 0.0f;
    const float v = limitedPosition(slider);
    return decibelsToGain(40.0f * v - 29.0f - 1.0f / v);
}

float gainToKnob(float gain) noexcept
{
    if (gain < kGainKnobThreshold)
        return 0.0f;
    const float dB = limitedDecibels(gain);
    // Solves 18k² - (dB + 7)k - 1 = 0, where 121 is 7² + 72 and the factor is 1/36. At 0 dB this
    // is (11 + 7) / 36 = 0.5; the +10 dB limit gives (19 + 17) / 36 = 1, so knob positions above 1
    // come back as 1.
    return (sqrtf(dB * 14.0f + dB * dB + 121.0f) + (dB + 7.0f)) * 0.027777778f;
}

float gainToSlider(float gain) noexcept
{
    if (gain < kGainSliderThreshold)
        return 0.0f;
    const float dB = limitedDecibels(gain);
    // The same solution for 40s² - (dB + 29)s - 1 = 0: 1001 is 29² + 160 and 0.0125 is 1/80.
    return (sqrtf(dB * 58.0f + 1001.0f + dB * dB) + (dB + 29.0f)) * 0.0125f;
}

float knobToAnyGain(float x, float minGain, float maxGain, float minCurve, float maxCurve) noexcept
{
    float y;
    float range;
    if (x < 0.5f)
    {
        // Using 1 - minCurve mirrors the bend, so both halves curve outward from the centre. For
        // minGain = -60, x = 0.25 and a straight curve, y is 0.25 and the level -0.25 × 120 = -30
        // dB.
        y = 0.5f * curve(2.0f * x, 1.0f - minCurve);
        range = -minGain;
    }
    else
    {
        y = 0.5f + 0.5f * curve((x - 0.5f) * 2.0f, maxCurve);
        range = maxGain;
    }
    return powf(10.0f, ((y - 0.5f) * (range + range)) * 0.05f);
}

float quantize(float x, float step) noexcept
{
    // Below 1, x counts steps: 7.3 with step 0.25 gives 7 × 0.25 = 1.75. Otherwise the result is
    // the count itself: 0.4 with step 10 gives 4.
    if (step < 1.0f)
        return step * static_cast<float>(truncatedInt32(static_cast<double>(x) + 0.5));
    return static_cast<float>(truncatedInt32(static_cast<double>(x * step) + 0.5));
}

float fromTo(float from, float fromMin, float fromMax, float toMin, float toMax, float c) noexcept
{
    // The source bounds must differ, but may be reversed: 2.5 in 10 … 0 gives t = 0.75.
    const float t = clamp01((from - fromMin) / (fromMax - fromMin));
    return toMin + (toMax - toMin) * curve(t, c);
}

float fromToKnob(float x, float toMin, float toMid, float toMax, float minCurve, float maxCurve) noexcept
{
    if (x < 0.5f)
        return toMin + (toMid - toMin) * curve(2.0f * x, minCurve);
    return toMid + (toMax - toMid) * curve((x - 0.5f) * 2.0f, maxCurve);
}

float mulTriple(float a, float b, float c, float curveA, float curveB, float curveC) noexcept
{
    return (bent(a, curveA) * bent(b, curveB)) * bent(c, curveC);
}

float modulateAndClamp(float a, float m, float style) noexcept
{
    // The thresholds are tested in ascending order and the first match wins, so a new style must
    // be inserted in order.
    if (style <= 0.25f)
        return clamp01(a * (m + 1.0f));
    if (style <= 0.5f)
        return clamp01(a * (1.0f - m));
    if (style <= 0.6f)
        return clamp01(a * m);
    if (style <= 0.75f)
        return clamp01(a + m);
    if (style <= 0.85f)
    {
        const float sum = a + m;
        if (sum < -1.0f)
            return -1.0f;
        return sum > 1.0f ? 1.0f : sum;
    }
    if (style <= 0.9f)
    {
        // The input is reduced by the modulator but keeps at least a tenth of itself.
        const float tenth = 0.1f * a;
        const float reduced = a - m;
        // For a = 0.8, m = 0.75 leaves 0.05, which is raised to 0.08; a negative m returns a
        // unchanged.
        if (reduced < tenth)
            return tenth;
        return reduced < a ? reduced : a;
    }
    if (style <= 0.95f)
    {
        // The modulator can only lower a positive input: m = -0.25 turns 0.8 into 0.6, while m
        // above 0 leaves 0.8.
        const float scaled = a * clamp01(m + 1.0f);
        if (scaled < 0.0f)
            return 0.0f;
        return scaled < a ? scaled : a;
    }
    return clamp01(a - m);
}

} // namespace RelationOps
