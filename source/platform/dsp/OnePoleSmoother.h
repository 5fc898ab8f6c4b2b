#pragma once
// A one-pole low-pass stepped once per sample, smoothing a control signal
// (a stepped modulation waveform) so its edges do not click.

#include "platform/dsp/ScalarDsp.h"

struct cOnePoleSmoother
{
    /** The smoothed value. */
    float value = 0.0f;

    /** Moves the value one sample toward x through the pole (values too small to hear become 0); returns it. */
    float step(float x, float pole) noexcept
    {
        value = flushTiny(pole * value + (1.0f - pole) * x);
        return value;
    }
    /** Starts again from 0. */
    void reset() noexcept { value = 0.0f; }
};
