#pragma once
// A tuned comb resonator written plainly from its definition, for the
// resonator tests: an index ring one period long (integer part, with 0.5 to
// 1.5 samples left to a first-order all-pass), fed back as x − g·y, with the
// optional in-loop high-pass and output low-pass. Coefficients come from the
// closed forms in double precision; only the recursions run in float, with the
// same (x + 0.0001) − 0.0001 step on every stored filter output.

#include <cmath>
#include <cstddef>
#include <vector>

namespace ResonatorTest
{

/** One period of note at rate, in samples (69 = 440 Hz). */
inline double period(double note, double rate)
{
    return rate / (440.0 * std::pow(2.0, (note - 69.0) / 12.0));
}

/** Loop gain that loses 48 × (1 − decay) dB per second for a loop of periodSamples. */
inline double feedback(double decay, double rate, double periodSamples)
{
    return std::pow(10.0, (decay - 1.0) * 48.0 / (rate / periodSamples) / 20.0);
}

inline float flush(float x)
{
    return (x + 0.0001f) - 0.0001f;
}

/** p = e^(−2π·cycles per sample) of a one-pole section. */
inline float pole(double cyclesPerSample)
{
    return static_cast<float>(std::exp(-2.0 * M_PI * cyclesPerSample));
}

/** Dampen's cut-off in cycles per sample: the note dampen × 64. */
inline double dampenCycles(double dampen, double rate)
{
    return 440.0 * std::pow(2.0, (dampen * 64.0 - 69.0) / 12.0) / rate;
}

/** Soften's cut-off in cycles per sample: 1000 × 2^(4 × (0.5 − soften)) Hz. */
inline double softenCycles(double soften, double rate)
{
    return 1000.0 * std::pow(2.0, 4.0 * (0.5 - soften)) / rate;
}

struct cReferenceComb
{
    std::vector<float> ring;
    size_t at = 0;
    float a = 1.0f;
    float g = 0.0f;
    float apIn = 0.0f;
    float apOut = 0.0f;
    float dampenIn = 0.0f;
    float dampenOut = 0.0f;

    /** An empty loop of periodSamples with gain g. */
    void tune(double periodSamples, double gain)
    {
        auto n = static_cast<size_t>(periodSamples);
        double f = periodSamples - static_cast<double>(n);
        if (f < 0.5)
        {
            f += 1.0;
            n -= 1;
        }
        ring.assign(n, 0.0f);
        at = 0;
        a = static_cast<float>((1.0 - f) / (1.0 + f));
        g = static_cast<float>(gain);
        apIn = apOut = dampenIn = dampenOut = 0.0f;
    }

    /** One sample; dampenPole < 0 means no in-loop high-pass. */
    float tick(float x, float scale, float dampenPole)
    {
        const float r = ring[at];
        float y = flush(a * (r - apOut) + apIn);
        apIn = r;
        apOut = y;
        if (dampenPole >= 0.0f)
        {
            const float h = flush(dampenPole * dampenOut + (y - dampenIn) * ((dampenPole + 1.0f) * 0.5f));
            dampenIn = y;
            dampenOut = h;
            y = h;
        }
        ring[at] = (x - g * y) * scale;
        at = (at + 1) % ring.size();
        return y;
    }
};

/** Output low-pass: s = p·s + (1 − p)·y. */
struct cReferenceSoften
{
    float p = 0.0f;
    float s = 0.0f;
    float run(float y)
    {
        s = flush(p * s + y * (1.0f - p));
        return s;
    }
};

} // namespace ResonatorTest
