#include "platform/effects/ResonatorCore.h"

#include <cmath>

namespace Block
{

float resonatorNotePeriod(float note, float sampleRate) noexcept
{
    const double hz = 440.0 * std::exp2((static_cast<double>(note) - 69.0) / 12.0);
    const auto cyclesPerSample = static_cast<float>(hz / static_cast<double>(sampleRate));
    return 1.0f / cyclesPerSample;
}

float resonatorFeedback(float decay, float sampleRate, float period) noexcept
{
    const float periodsPerSecond = sampleRate / period;
    const float lossPerSecond = (decay - 1.0f) * 48.0f;
    // Without loss the loop holds at unity whatever its length, also one no float holds (a note far below
    // any audible one), where the loss per period below would be 0 / 0.
    if (lossPerSecond == 0.0f)
        return 1.0f;
    const float gain = std::pow(10.0f, (lossPerSecond / periodsPerSecond) / 20.0f);
    // Only an infinite loss (from a decay far below any range) over a period of no length is left as no
    // number: such a loop keeps nothing.
    return gain == gain ? gain : 0.0f;
}

float resonatorDampenFrequency(float dampen, float sampleRate) noexcept
{
    return static_cast<float>(440.0 * std::exp2((static_cast<double>(dampen) * 64.0 - 69.0) / 12.0) /
                              static_cast<double>(sampleRate));
}

float resonatorSoftenFrequency(float soften, float sampleRate) noexcept
{
    return std::exp2((0.5f - soften) * 4.0f) * 1000.0f / sampleRate;
}

int32_t resonatorCapacity(double hz, float sampleRate) noexcept
{
    const double samples = 1.0 / (hz / static_cast<double>(sampleRate));
    // Compared before the conversion so an absurd rate cannot overflow it.
    if (!(samples >= 1.0))
        return 1;
    if (samples >= 2147483646.0)
        return 2147483647;
    return static_cast<int32_t>(samples) + 1;
}

void cResonatorMix::batchGains(float (&dryGains)[kBatchSize], float (&wetGains)[kBatchSize]) noexcept
{
    if (wet == previousWet || previousWet < 0.0f)
    {
        for (int32_t k = 0; k < kBatchSize; ++k)
        {
            dryGains[k] = dry;
            wetGains[k] = wet;
        }
    }
    else
    {
        const float dryStep = dry - previousDry;
        const float wetStep = wet - previousWet;
        for (int32_t k = 0; k < kBatchSize; ++k)
        {
            const float t = static_cast<float>(k + 1) / static_cast<float>(kBatchSize);
            dryGains[k] = previousDry + dryStep * t;
            wetGains[k] = previousWet + wetStep * t;
        }
    }
    previousDry = dry;
    previousWet = wet;
}

void cResonatorMeter::setFrequency(float cyclesPerRun) noexcept
{
    float clamped = cyclesPerRun;
    if (!(clamped >= 0.0f))
        clamped = 0.0f;
    else if (clamped > maximum)
        clamped = maximum;
    frequency = clamped;
    f = 2.0f * std::sin(3.1415927f * clamped);
    twoMinusF = 2.0f - f;
    q = twoMinusF < 1.0f ? twoMinusF : 1.0f;
}

int32_t cResonatorSilence::ringSamples(float decay, float sampleRate) noexcept
{
    // The time in which the loop loses 120 dB: 2.5 / (1 − decay) seconds.
    const float samples = sampleRate * 0.41666666f * -6.0f / (decay - 1.0f);
    if (!(samples < 2147483648.0f))
        return -1;
    return samples > 0.0f ? static_cast<int32_t>(samples) : 0;
}

bool cResonatorSilence::admit(cAudioBatchBuffer& batch, float appliedDecay, float sampleRate,
                              cResonatorMix& mix) noexcept
{
    if (batch.fGain != 0.0f)
    {
        batch.applyLazyGain();
        countdown = -1;
        return true;
    }
    if (!(appliedDecay >= 1.0f))
    {
        if (countdown < 0)
        {
            // Nothing to ring with before a decay was applied (or with one that is no number).
            const int32_t ring = appliedDecay >= 0.0f ? ringSamples(appliedDecay, sampleRate) : 0;
            if (ring >= 0)
                countdown = ring;
        }
        if (countdown == 0)
        {
            mix.previousWet = -1.0f;
            return false;
        }
        if (countdown > 0)
            countdown = countdown < kBatchSize ? 0 : countdown - kBatchSize;
    }
    batch.clear();
    batch.fGain = 1.0f;
    return true;
}

} // namespace Block
