#include "tamber/effects/NoiseFXFollower.h"

#include <algorithm>
#include <cmath>

#include "platform/dsp/ScalarDsp.h"

namespace Block
{

float noiseFollowerCoefficient(float seconds, float sampleRate) noexcept
{
    const float samples = seconds * sampleRate;
    return samples >= 1e-9f ? 1.0f - std::exp(-2.0f / samples) : 0.0f;
}

cNoiseFXFollower::cNoiseFXFollower() : fCurve(1) {}

void cNoiseFXFollower::reset() noexcept
{
    fX1 = fX2 = fY1 = fY2 = 0.0f;
    fEnvelope1 = fEnvelope2 = 0.0f;
    fAllZero = false;
}

bool cNoiseFXFollower::run(const cAudioBatchBuffer& input, int32_t channels, float sampleRate,
                           const cNoiseFollowerSettings& p) noexcept
{
    const float follow = p.follow;
    if (follow == 0.0f && p.playing > 0.5f)
    {
        fEnvelope1 = fEnvelope2 = 1.0001f;
        return false;
    }

    const float blend = follow < 0.0f ? 0.0f : (follow <= 0.5f ? 2.0f * follow : 1.0f);
    const float blend2 = blend * blend;
    const float blend4 = blend2 * blend2;

    float release = 1.0f;
    if (follow != 0.0f)
    {
        const float w = follow * p.curve / ((2.0f * p.curve - 1.0f) * follow + 1.0f - p.curve);
        release = p.release0 + (p.release1 - p.release0) * w;
    }
    const float attackCoefficient = noiseFollowerCoefficient(p.attack, sampleRate);
    const float releaseCoefficient = noiseFollowerCoefficient(release, sampleRate);

    // A threshold of 0 would divide by zero and fill the curve with NaN: keep it above 0.
    const float threshold = std::max((p.threshold - kFloor) * blend2 + kFloor, 1e-9f);
    const float gain = (p.gain - 1.0f) * blend4 + 1.0f;
    const float scale = gain / threshold;
    const float offset = scale * 0.0001f + 0.0001f;
    const float stretch = 1.0f / (1.0f - scale * 0.0001f);
    const float ceiling = threshold * 1.05f;

    biquadDesign(fPreFilter, kBiquadHighPass, p.preFilterHz / sampleRate, 0.707f, 0.0f);
    const float b0 = fPreFilter.b0, b1 = fPreFilter.b1, b2 = fPreFilter.b2, a1 = fPreFilter.a1, a2 = fPreFilter.a2;

    const float* left = input.fChannels[0];
    const float* right = channels >= 2 ? input.fChannels[1] : nullptr;
    float* curve = fCurve.fChannels[0];
    bool allZero = true;
    float e1 = fEnvelope1, e2 = fEnvelope2;
    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        const float x = right ? (left[i] + right[i]) * 0.5f : left[i];
        float y = ((b0 * x + b1 * fX1) + b2 * fX2) - a1 * fY1 - a2 * fY2;
        const float yFlushed = flushTiny(y);
        fX2 = fX1;
        fX1 = x;
        fY2 = fY1;
        fY1 = yFlushed;

        const float r = std::min(std::fabs(yFlushed), ceiling) * scale + 0.0001f;
        if (r >= e1)
            e1 = e1 + (r - e1) * attackCoefficient;
        else
            e1 = e1 + (1.4f * r - e1) * releaseCoefficient;
        if (e2 > e1)
            e2 = e2 + (1.4f * e1 - e2) * releaseCoefficient;
        else
            e2 = e1;

        const float g = (e2 - offset) * stretch;
        // A gain that is no number (a setting or an input that is none) is silence, never a NaN in the noise.
        const float value = g > 0.0f ? std::min(g, gain) : 0.0f;
        curve[i] = value;
        allZero = allZero && value == 0.0f;
    }
    // The pre-filter and the envelopes feed back into themselves: a NaN or an infinity that reached them (an
    // input or a setting that was no number) would stay there for good. They start again from rest instead, so
    // the follower follows once the values are numbers again.
    if (!(std::isfinite(fX1) && std::isfinite(fX2) && std::isfinite(fY1) && std::isfinite(fY2)))
        fX1 = fX2 = fY1 = fY2 = 0.0f;
    if (!(std::isfinite(e1) && std::isfinite(e2)))
        e1 = e2 = 0.0f;
    fEnvelope1 = e1;
    fEnvelope2 = e2;
    fAllZero = allZero;
    return true;
}

} // namespace Block
