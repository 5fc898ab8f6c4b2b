#pragma once
// Small scalar laws that filters, envelopes and gain stages all share. Each is
// written once here so that every block computes them to the same bits.

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "utilities/FiniteValue.h"

/** exp(dB × kDbToExponent) is the gain factor of a level in decibels (ln 10 / 20). */
constexpr float kDbToExponent = 0.05f * 2.3025851f;

/** Adds and takes away 0.0001: values too small to hear (denormals among them) become exactly 0,
    so a decaying filter or envelope never runs on subnormal numbers. */
inline float flushTiny(float x) noexcept
{
    return (x + 0.0001f) - 0.0001f;
}

/** The smoothing coefficient 1 − e^(−2π·f) of a one-pole low-pass or follower at f cycles per sample, for
    any f: above Nyquist it goes on toward 1 (envelope followers whose times are shorter than a sample). */
inline float onePoleCoefficientUnclamped(float cyclesPerSample) noexcept
{
    return 1.0f - std::exp(-6.2831855f * cyclesPerSample);
}

/** The same with f held below Nyquist (0.49999), for a filter's cut-off. */
inline float onePoleCoefficient(float cyclesPerSample) noexcept
{
    return onePoleCoefficientUnclamped(std::min(cyclesPerSample, 0.49999f));
}

/** x brought into [0, 1) by whole cycles, in constant time for any x; a value that is no number gives 0. */
inline float wrapPhase(float x) noexcept
{
    if (!std::isfinite(x))
        return 0.0f;
    const float wrapped = x - std::floor(x);
    return wrapped >= 1.0f || wrapped < 0.0f ? 0.0f : wrapped;
}

/** A phase in cycles moved on by step and wrapped into [0, 1); a step that is no number counts as 0. */
inline float advancePhase(float phase, float step) noexcept
{
    return wrapPhase(std::isfinite(step) ? phase + step : phase);
}

/** Whether each of count values is a finite number: for rare checks of a block's memory (a ring, a filter's
    state) after a sample that was no number went through it, never for the sample loop. */
inline bool allFinite(const float* values, std::size_t count) noexcept
{
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i]))
            return false;
    return true;
}
