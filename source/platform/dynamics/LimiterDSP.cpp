#include "platform/dynamics/LimiterDSP.h"

#include <algorithm>
#include <cmath>

#include "platform/dsp/ScalarDsp.h"

cLimiterGains limiterGains(float threshold) noexcept
{
    const float t = (threshold - 0.5f) * 20.0f;
    const double td = static_cast<double>(t);
    cLimiterGains gains;
    gains.in = static_cast<float>(std::pow(10.0, -td / 20.0)) * 0.72538453f;
    gains.out = static_cast<float>(std::pow(10.0, td / 20.0));
    return gains;
}

namespace
{
constexpr float kPeakCeiling = 1.0e6f;

// 1.54 v - 0.54 v^3 peaks at 1.0009959 near v = 0.975. Both terms are divided by that peak, so the
// curve tops out at exactly 1 in single precision and the output never passes the ceiling
// (the curve sits 0.0086 dB lower than it would unscaled).
constexpr double kCubicPeak = 1.000995937525;
constexpr float kLinearTerm = static_cast<float>(1.54 / kCubicPeak);
constexpr float kCubicTerm = static_cast<float>(0.54 / kCubicPeak);

// The clamp keeps the cubic on its rising part. The scaled input goes in as it is: every quiet
// sample leaves with the small-signal gain, none is rounded away.
inline float clipSample(float x, float gainIn, float gainOut) noexcept
{
    const float v = std::min(1.0f, std::max(-1.0f, gainIn * x));
    return (kLinearTerm * v - ((v * v) * v) * kCubicTerm) * gainOut;
}
} // namespace

float limiterTransfer(float x, const cLimiterGains& gains) noexcept
{
    return clipSample(x, gains.in, gains.out);
}

float limiterSaturation(float envelope) noexcept
{
    const float m = envelope > 2.5e-10f ? 10.0f * std::log10(envelope) * 0.16666667f + 1.0f : -15.0f;
    const float meter = std::min(1.0f, m);
    return meter < 0.0f ? 0.0f : meter;
}

void cLimiterDSP::prepare(float sampleRate) noexcept
{
    envelope = 0.0f;
    release = std::pow(0.975f, 44100.0f / sampleRate);
    oneMinusRelease = 1.0f - release;
    meterCounter = 0;
    const float switchSamples = sampleRate * kSwitchSeconds;
    mixStep = switchSamples > 1.0f ? 1.0f / std::min(switchSamples, 1.0e7f) : 1.0f;
    switchKnown = false;
}

void cLimiterDSP::setEnabled(bool on) noexcept
{
    enabled = on;
    if (!switchKnown)
        mix = on ? 1.0f : 0.0f;
    switchKnown = true;
}

bool cLimiterDSP::process(std::span<float* const> channels, bool signal) noexcept
{
    float peak = 0.0f;
    if (signal && mix != (enabled ? 1.0f : 0.0f))
    {
        // A switch fades: each sample moves the mix one step toward its end and mixes the input
        // with its clipped value.
        const float gainIn = gains.in;
        const float gainOut = gains.out;
        const float step = enabled ? mixStep : -mixStep;
        float share = mix;
        for (float* samples : channels)
        {
            share = mix;
            for (int n = 0; n < kBatchSize; ++n)
            {
                share = std::clamp(share + step, 0.0f, 1.0f);
                const float x = samples[n];
                peak = std::max(peak, x * x);
                samples[n] = x + (clipSample(x, gainIn, gainOut) - x) * share;
            }
        }
        mix = channels.empty() ? std::clamp(mix + step * kBatchSize, 0.0f, 1.0f) : share;
    }
    else if (!signal && mix != (enabled ? 1.0f : 0.0f))
    {
        // A silent batch (zero samples) moves the fade on all the same.
        mix = std::clamp(mix + (enabled ? mixStep : -mixStep) * kBatchSize, 0.0f, 1.0f);
    }
    else if (signal)
    {
        const float gainIn = gains.in;
        const float gainOut = gains.out;
        // Four running maxima so the loop has no dependency chain through one accumulator.
        float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (float* samples : channels)
            for (int n = 0; n < kBatchSize; n += 4)
                for (int i = 0; i < 4; ++i)
                {
                    const float x = samples[n + i];
                    lane[i] = std::max(lane[i], x * x);
                    samples[n + i] = clipSample(x, gainIn, gainOut);
                }
        peak = std::max(std::max(lane[0], lane[1]), std::max(lane[2], lane[3]));
    }
    // A sample beyond 1.8e19 squares to infinity, and an infinite follower never releases (the clipped output stays
    // finite, so nothing resets it): the squared peak is held to 1e6 (+60 dBFS). The meter reads 1 from 0 dBFS up,
    // so no reading changes.
    peak = std::min(peak, kPeakCeiling);
    if (peak > envelope)
        envelope = peak;
    else
        envelope = flushTiny(peak * oneMinusRelease + envelope * release);
    meterCounter = (meterCounter + 1) % kMeterPeriod;
    return meterCounter == 0;
}
