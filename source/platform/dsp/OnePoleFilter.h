#pragma once
// The states of one-pole filters whose coefficients the owner keeps (and may
// share between channels): a low-pass y = g·x + p·y and a high-pass
// y = g·(x − x₁) + p·y. Every new output passes through flushTiny, so a
// decaying filter reaches exact zero instead of running on denormals.

#include "platform/dsp/ScalarDsp.h"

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
