/*
 * Splits each channel into a band between two corner frequencies and the rest, distorts the band
 * with the chosen shape, low-passes it and mixes both parts with the input. Derived values wait
 * behind dirty until process next filters a block, where update computes them and sets up a change
 * of shape. prepare and reset raise atRest, so that block starts with settled gains and no fade.
 * fadeFrom is set in update and used up within the same call.
 */
#include "platform/plugs/MagicDistortion.h"

#include <algorithm>
#include <cmath>

#include "platform/dsp/ScalarDsp.h"

void cAEMagicDistortion::update() noexcept
{
    dirty = false;
    mixTarget = mix * 0.01f;
    distGain = std::exp(distDB * kDbToExponent);
    passGain = std::exp(passDB * kDbToExponent);
    lowCoefficient = onePoleCoefficient(lowFreq / sampleRate);
    // A high corner below the low one acts as the low one.
    bandCoefficient = onePoleCoefficient(std::max(lowFreq, highFreq) / sampleRate);
    distLPCoefficient = onePoleCoefficient(distLP / sampleRate);

    const bool changedShape = !atRest && shape != ranShape;
    if (changedShape)
    {
        // The newly selected stages still hold what they had when last used, which would play at once:
        // they start from clear memories with their gains already where they head (configured below), and
        // the shape before fades out under them over the next call.
        const bool valid = shape >= 0 && shape <= 3;
        // -1 means no fade, so a change from or to a shape outside 0..3 switches at once.
        fadeFrom = valid && ranShape >= 0 && ranShape <= 3 ? ranShape : -1;
        if (valid)
            clearShapeStages(shape);
        ranShape = shape;
    }

    const float a = amount * 0.01f;
    const bool legacy = useLegacyBehaviour == 1.0f;
    // Only the selected shape is configured; the one fading out keeps the settings it last ran
    // with.
    switch (shape)
    {
    case 0:
        shaper1.configure(sampleRate, a);
        break;
    case 1:
        slew1.configure(sampleRate, a, legacy);
        break;
    case 2:
        integrator1.configure(sampleRate, a, legacy);
        break;
    case 3:
        slew2.configure(sampleRate, a * 0.33f, legacy);
        integrator2.configure(sampleRate, a, legacy);
        shaper2.configure(sampleRate, a);
        break;
    default:
        break;
    }
    if (changedShape)
    {
        switch (shape)
        {
        case 0:
            shaper1.restGains();
            break;
        case 1:
            slew1.restGains();
            break;
        case 2:
            integrator1.restGains();
            break;
        case 3:
            slew2.restGains();
            integrator2.restGains();
            shaper2.restGains();
            break;
        default:
            break;
        }
    }
}

void cAEMagicDistortion::clearSplits() noexcept
{
    for (int32_t c = 0; c < 2; ++c)
    {
        low[c] = 0.0f;
        band[c] = 0.0f;
        bandLowPass[c] = 0.0f;
    }
}

void cAEMagicDistortion::clearShapeStages(int32_t which) noexcept
{
    switch (which)
    {
    case 0:
        shaper1.clear();
        break;
    case 1:
        slew1.clear();
        break;
    case 2:
        integrator1.clear();
        break;
    default:
        slew2.clear();
        integrator2.clear();
        shaper2.clear();
        break;
    }
}

void cAEMagicDistortion::clearStages() noexcept
{
    integrator1.clear();
    integrator2.clear();
    slew1.clear();
    slew2.clear();
    shaper1.clear();
    shaper2.clear();
}

void cAEMagicDistortion::prepare(int32_t maxFrames, bool, float rate)
{
    if (rate != sampleRate || maxFrames != blockSize)
    {
        sampleRate = rate;
        blockSize = maxFrames;
        dirty = true;
    }
    mixSmoother.design(sampleRate);
    mixSmoother.clear();
    distSmoother.design(sampleRate);
    passSmoother.design(sampleRate);
    clearSplits();
    clearStages();
    // distSmoother and passSmoother are not cleared here: process sees this flag and holds them at
    // the current gains.
    atRest = true;
    fadeFrom = -1;
}

void cAEMagicDistortion::reset()
{
    clearSplits();
    mixSmoother.clear();
    // The shape-3 stages too: the default shape must start from rest like the others.
    clearStages();
    atRest = true;
    fadeFrom = -1;
}

// Advances the memories of the stages it uses, so it may run only once per sample, channel and
// shape. The two shapes of a fade share no stage, so none advances twice. Shape 3 averages two
// paths: 0.4 from slew2 and 0.6 from shaper2 give 0.5.
float cAEMagicDistortion::distort(int32_t which, int32_t channel, float x) noexcept
{
    switch (which)
    {
    case 0:
        return shaper1.process(channel, x);
    case 1:
        return slew1.process(channel, x);
    case 2:
        return integrator1.process(channel, x);
    default:
        return 0.5f * (slew2.process(channel, x) + shaper2.process(channel, integrator2.process(channel, x)));
    }
}

// Works in place on one or two channels. The smoothers advance once per frame, outside the channel
// loop, so both channels get the same mix and gains.
template <bool kStereo>
void cAEMagicDistortion::run(uint32_t frames, float* left, float* right) noexcept
{
    float* const channels[2] = {left, right};
    constexpr int32_t kChannels = kStereo ? 2 : 1;
    // Needs frames above 0, which process ensures. With 4 frames the new share runs 0.25, 0.5,
    // 0.75, 1: the last sample is wholly the new shape, and the fade can end with the call.
    const float fadeStep = 1.0f / static_cast<float>(frames);
    for (uint32_t i = 0; i < frames; ++i)
    {
        const float m = mixSmoother.step(0, mixTarget);
        const float dg = distSmoother.glide(0, distGain);
        const float pg = passSmoother.glide(0, passGain);
        // The new shape's share of a shape change's fade.
        const float w = static_cast<float>(i + 1) * fadeStep;
        for (int32_t c = 0; c < kChannels; ++c)
        {
            const float x = channels[c][i];
            float d = x - low[c];
            if (kStereo)
                d = flushTiny(d);
            low[c] += d * lowCoefficient;
            // band follows what low leaves over, so low has to be updated first. What band does
            // not hold, below and above the corners, returns as x - band in the output.
            float e = (x - low[c]) - band[c];
            if (kStereo)
                e = flushTiny(e);
            band[c] += e * bandCoefficient;
            const float shaped = fadeFrom < 0 ? distort(shape, c, band[c])
                                              : (1.0f - w) * distort(fadeFrom, c, band[c]) + w * distort(shape, c, band[c]);
            bandLowPass[c] += flushTiny(shaped - bandLowPass[c]) * distLPCoefficient;
            // With x 0.8, band 0.3, bandLowPass 0.4, both gains 1 and m 0.5 this is 0.4 + 0.5 *
            // (0.4 + 0.5) = 0.85.
            channels[c][i] = (1.0f - m) * x + m * (dg * bandLowPass[c] + pg * (x - band[c]));
        }
    }
}

void cAEMagicDistortion::process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept
{
    if (frames == 0)
        return;
    if (static_cast<int32_t>(frames) != blockSize)
    {
        blockSize = static_cast<int32_t>(frames);
        dirty = true;
    }
    if (bypass)
    {
        clearSplits();
        return;
    }
    if (silent)
    {
        // Silent input keeps being processed until all six split memories have faded, so their
        // tail is played.
        bool decayed = true;
        for (int32_t c = 0; c < 2; ++c)
            decayed = decayed && std::fabs(low[c]) <= kSilence && std::fabs(band[c]) <= kSilence &&
                      std::fabs(bandLowPass[c]) <= kSilence;
        if (decayed)
        {
            clearSplits();
            return;
        }
    }
    // update goes first: it reads atRest to tell a fresh start from a shape change, and the hold
    // calls below need the new gains.
    if (dirty)
        update();
    if (atRest)
    {
        distSmoother.hold(distGain);
        passSmoother.hold(passGain);
        ranShape = shape;
        atRest = false;
    }
    const bool mono = left == right;
    if (shape >= 0 && shape <= 3)
    {
        if (mono)
            run<false>(frames, left, left);
        else
            run<true>(frames, left, right);
    }
    fadeFrom = -1;
    for (int32_t c = 0; c < 2; ++c)
    {
        low[c] = flushTiny(low[c]);
        band[c] = flushTiny(band[c]);
        bandLowPass[c] = flushTiny(bandLowPass[c]);
    }
    // A mono run moves channel 0 only. The copy keeps old right values from holding up the decay
    // test above, and lets a later stereo call continue both splits from the same point.
    if (mono)
    {
        low[1] = low[0];
        band[1] = band[0];
        bandLowPass[1] = bandLowPass[0];
    }
    silent = false;
}
