#pragma once
// A two-pole resonant low-pass in the two-integrator (trapezoidal) form whose
// cutoff and damping may move every sample: the coefficients are worked out
// only when either changes, and one coefficient set can drive several
// channels' states.

#include <cmath>

#include "platform/dsp/ScalarDsp.h"

/** The coefficients g and R of the resonant low-pass, with the cutoff and damping they came from. */
struct cResonantLowPassCoefficients
{
    /** Cutoff last applied in cycles per sample; −1 before the first. */
    float cutoff = -1.0f;
    /** Damping last applied; −1 before the first. */
    float damping = -1.0f;
    float twoMinusG = 1.0f;
    float g = 1.0f;
    float r = 0.0f;

    /** Works out g and R for cutoff (cycles per sample) and damping; nothing when neither changed. g is
        derived from the previous R, so a sweep follows the path the filter took. */
    void update(float cyclesPerSample, float newDamping) noexcept
    {
        if (cyclesPerSample == cutoff && newDamping == damping)
            return;
        cutoff = cyclesPerSample;
        damping = newDamping;
        const float angle = 3.14159265f * cyclesPerSample;
        const float cosine = std::cos(angle);
        const float sine = std::sin(angle);
        g = std::sqrt(2.0f * (1.0f - cosine) * sine / ((1.0f - cosine) * r + sine));
        twoMinusG = 2.0f - g;
        r = std::fmin(twoMinusG, newDamping * g / sine);
    }
};

/** One channel of the resonant low-pass: its two integrator states. */
struct cResonantLowPass
{
    float s1 = 0.0f;
    float s2 = 0.0f;

    /** Filters one sample x with the coefficients k and returns the low-pass output. */
    float tick(float x, const cResonantLowPassCoefficients& k) noexcept
    {
        const float t = k.g * s2 + s1;
        const float u = flushTiny(((x - k.r * s2) - t) * k.g + s2);
        const float lp = k.g * u + t;
        s1 = lp;
        s2 = flushTiny(((x - k.r * u) - lp) * k.g + u);
        return lp;
    }
};
