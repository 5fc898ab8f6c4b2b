#include "utilities/NoiseGenerator.h"

#include <cmath>
#include <numbers>

namespace
{
// Limits x to [low, high]; a NaN takes the upper limit. NaN only appears where
// the bias curve is 0/0 (bias 1 at input 0), whose limit is the upper value;
// letting it through would poison the low-pass stages for good.
float limit(float x, float low, float high) noexcept
{
    if (x < low)
        return low;
    return x <= high ? x : high;
}

// Strongly bent map of [0, 1] onto [0, -1] used by the cutoff coefficients.
float bend(float x) noexcept
{
    return -0.9999f * x / (0.9998f * x + 1.0f - 0.9999f);
}

// One-pole coefficient for a cutoff falling from 20 kHz (x = 0) towards 0 Hz (x = 1).
float cutoffCoefficient(float x, float sampleRate) noexcept
{
    constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
    return 1.0f - std::exp(-kTwoPi * 20000.0f * (1.0f + bend(x)) / sampleRate);
}

// Bias curve: identity at k = 0.5, pushes values towards 0 for smaller k.
float biasCurve(float u, float k) noexcept
{
    return u * k / ((2.0f * k - 1.0f) * u + 1.0f - k);
}
} // namespace

uint32_t noiseSeed(cFilteredNoiseState& state, uint32_t seed) noexcept
{
    state.follower = 0.0f;
    state.lowPass1 = 0.0f;
    state.lowPass2 = 0.0f;
    state.wordA = 0x67452301u;
    state.wordB = (seed * 1025u) ^ 0x90325477u;
    return state.wordB;
}

void filteredNoiseInit(cFilteredNoiseState& state, bool bipolar, float level, float sparseness, float smoothing,
                       float decay, float sampleRate) noexcept
{
    state.bipolar = bipolar;
    state.smoothingCoefficient = cutoffCoefficient(smoothing, sampleRate);
    state.decayCoefficient = cutoffCoefficient(decay, sampleRate);

    const float a = std::pow(1.0f - sparseness, 8.0f) * 0.5f;
    const float t = (6.0f * sparseness < 0.0f) ? 1.0f : 1.0f - std::fmin(1.0f, 6.0f * sparseness);
    const float c = t * t * t;
    state.bias = ((689.0625f / sampleRate - 1.0f) * (1.0f - c) + 1.0f) * a;

    const float d = limit(std::pow(1.0f - sparseness, -1.7f) * 0.0625f, 0.0f, 1.0f);
    const float e = std::pow(1.0f - decay, 3.0f) * sparseness * smoothing;
    float h = 0.0f;
    if (bipolar)
    {
        const float s = state.smoothingCoefficient;
        const float smoothingCubed = smoothing * smoothing * smoothing;
        h = (11.0f * e + 1.0f) / (((0.02f - s) * smoothingCubed + s - 1.0f) * std::pow(smoothing, 0.05f) + 1.0f);
    }
    else
    {
        h = 21.0f * e + 1.0f;
    }
    state.gain = d * h * level;
}

float filteredNoiseNext(cFilteredNoiseState& state) noexcept
{
    state.wordA ^= state.wordB;
    state.wordB += state.wordA;
    const float x = static_cast<float>(static_cast<int32_t>(state.wordB));
    constexpr float kTwoToMinus32 = 1.0f / 4294967296.0f;
    const float k = state.bias;

    float value = 0.0f;
    if (state.bipolar)
    {
        const float u = 2.0f * x * kTwoToMinus32;
        const float v = limit(biasCurve(u, k), -1.0f, 1.0f);
        float m = std::fabs(v);
        if (state.follower > m)
            m = (m - state.follower) * state.decayCoefficient + state.follower;
        state.follower = m;
        value = v < 0.0f ? -m : m;
    }
    else
    {
        const float u = x * kTwoToMinus32 + 0.5f;
        float m = limit(biasCurve(u, k), 0.0f, 1.0f);
        if (state.follower > m)
            m = (m - state.follower) * state.decayCoefficient + state.follower;
        state.follower = m;
        value = m;
    }

    state.lowPass1 = (value - state.lowPass1) * state.smoothingCoefficient + state.lowPass1;
    state.lowPass2 = (state.lowPass1 - state.lowPass2) * state.smoothingCoefficient + state.lowPass2;
    return limit(state.lowPass2 * state.gain, -1.0f, 1.0f);
}
