#pragma once
// The coefficients of a one-pole filter at a normalised frequency, recomputed
// only when the (clamped) frequency really changes, so blocks may apply their
// cutoff every batch at no cost. Low-pass: y = p·y + (1 − p)·x; high-pass:
// y = p·y + (1 + p)/2 · (x − x₁).

#include <cmath>

struct cOnePoleCoefficients
{
    /** Cycles per sample last applied; −1 before the first. */
    float frequency = -1.0f;
    /** Upper clamp of the frequency. */
    float maximum = 0.5f;
    /** 1 − p. */
    float lowPassGain = 1.0f;
    /** (1 + p) / 2. */
    float highPassGain = 1.0f;
    /** p = e^(−2π·frequency). */
    float pole = 0.0f;

    cOnePoleCoefficients() noexcept = default;
    explicit cOnePoleCoefficients(float maximumFrequency) noexcept : maximum(maximumFrequency) {}

    /** Applies f (cycles per sample) clamped into 0 … maximum; nothing when that equals the stored frequency. */
    void update(float f) noexcept
    {
        if (f == frequency)
            return;
        if (!(f >= 0.0f))
            f = 0.0f;
        else if (f > maximum)
            f = maximum;
        if (f == frequency)
            return;
        frequency = f;
        pole = std::exp(-6.2831855f * f);
        lowPassGain = 1.0f - pole;
        highPassGain = (pole + 1.0f) * 0.5f;
    }
};
