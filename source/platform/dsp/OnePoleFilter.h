#pragma once
// One-pole filters: the coefficients at a normalised frequency (recomputed
// only when the clamped frequency really changes, so blocks may apply their
// cutoff every batch at no cost), and the states whose coefficients the owner
// keeps (and may share between channels): a low-pass y = g·x + p·y with
// g = 1 − p, and a high-pass y = g·(x − x₁) + p·y with g = (1 + p) / 2. Every
// new output passes through flushTiny, so a decaying filter reaches exact zero
// instead of running on denormals.

#include <cmath>

#include "platform/dsp/ScalarDsp.h"

/** The coefficients of a one-pole filter at a normalised frequency. */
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

    /** Applies f (cycles per sample) clamped into 0 … maximum (NaN reads as 0); nothing when that equals
        the stored frequency. */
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

/** One-pole low-pass state (also a glide toward a target: gain 1 − pole). */
struct cOnePoleLowPass
{
    /** The last output. */
    float output = 0.0f;

    /** One step: output = gain·x + pole·output, flushed; returns it. */
    float process(float x, float gain, float pole) noexcept
    {
        output = flushTiny(gain * x + pole * output);
        return output;
    }
    /** Forgets the past output. */
    void reset() noexcept { output = 0.0f; }
};

/** One-pole high-pass state. */
struct cOnePoleHighPass
{
    /** The last input. */
    float input = 0.0f;
    /** The last output. */
    float output = 0.0f;

    /** One step: output = gain·(x − input) + pole·output, flushed; x becomes the input; returns the output. */
    float process(float x, float gain, float pole) noexcept
    {
        output = flushTiny(gain * (x - input) + pole * output);
        input = x;
        return output;
    }
    /** Forgets the past input and output. */
    void reset() noexcept
    {
        input = 0.0f;
        output = 0.0f;
    }
};
