#pragma once
// Low-resolution stages of a sample degrader: bit crushing by truncating
// quantisation to a number of levels, and rate reduction by sample-and-hold
// with a fractional step. Both run on the audio thread without allocating.

#include <algorithm>
#include <cmath>
#include <cstdint>

/** x quantised toward zero to steps of 1 / levels. */
inline float crushToLevels(float x, float levels) noexcept
{
    return std::trunc(x * levels) / levels;
}

/** Sample-and-hold rate reduction of up to two channels: a new sample is taken each time the counter runs out. */
struct cSampleHoldDecimator
{
    /** Samples until the next new sample is taken. */
    float counter = 0.0f;
    /** The value each channel holds. */
    float held[2] = {0.0f, 0.0f};

    /** Forgets the held values; the counter stays. */
    void clearHeld() noexcept { held[0] = held[1] = 0.0f; }

    /**
     * Holds count samples of each channel in place, taking a new one (crushed to levels when crush) every ratio
     * samples; every channel starts from the same counter, which then moves on by the batch. A hold taken at a
     * longer ratio ends no later than the new ratio's: one batch at a huge ratio (a transient's swing, a far
     * setting) must not hold the output for minutes after it, or for good once the counter is too large for
     * a step of one sample to change it.
     */
    void process(float* const* channels, int32_t channelCount, int32_t count, float ratio, bool crush,
                 float levels) noexcept
    {
        counter = std::min(counter, ratio);
        float next = counter;
        for (int32_t c = 0; c < channelCount; ++c)
        {
            next = counter;
            float value = held[c];
            float* samples = channels[c];
            for (int32_t i = 0; i < count; ++i)
            {
                if (next <= 0.0f)
                {
                    value = crush ? crushToLevels(samples[i], levels) : samples[i];
                    next += ratio;
                }
                samples[i] = value;
                next -= 1.0f;
            }
            held[c] = value;
        }
        counter = next;
    }
};
