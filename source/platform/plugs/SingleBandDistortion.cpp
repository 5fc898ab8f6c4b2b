/*
 * Distorts one frequency band of the signal and mixes it with the dry input and with what lies
 * outside the band. Two one-pole filters isolate the band, one of four shapers bends it and a
 * third one-pole smooths the result. Parameter changes take effect through update, which process
 * calls when the dirty flag is set, before any audio runs. The atRest flag marks cleared filters,
 * so that the next active call starts at the current gains and shape instead of gliding or fading
 * from old ones.
 */
#include "platform/plugs/SingleBandDistortion.h"

#include <algorithm>
#include <cmath>

#include "platform/dsp/ScalarDsp.h"

void cAESingleBandDistortion::update() noexcept
{
    dirty = false;
    // This must precede the assignments below: drive, k, b, scale and offset still hold the old
    // shape's values here.
    if (!atRest && shape != ranShape)
    {
        // The shape before plays on under a fade through the next call: a shaper that changes from one
        // sample to the next would step the output.
        const bool valid = shape >= 0 && shape <= 3;
        fadeFrom = cShaper{};
        if (valid && ranShape >= 0 && ranShape <= 3)
            fadeFrom = cShaper{ranShape, drive, k, b, scale, offset};
        ranShape = shape;
    }
    // Mix is in percent: 25 gives wet 0.25 and dry 0.75. The out-of-band gain carries the same
    // factor, so mix 0 leaves only the dry signal.
    const float wet = mix * 0.01f;
    dryGain = 1.0f - wet;
    wetGain = std::exp(distDB * kDbToExponent) * wet;
    passGain = std::exp(passDB * kDbToExponent) * wet;
    // Decibels to a factor: a refLevel of -20 gives drive 10. The scales below divide by drive to
    // undo it after shaping.
    drive = std::exp(-0.05f * refLevel * 2.3025851f);
    lowCoefficient = onePoleCoefficient(lowFreq / sampleRate);
    bandCoefficient = onePoleCoefficient(std::max(lowFreq, highFreq) / sampleRate);
    smoothingCoefficient = onePoleCoefficient(distLP / sampleRate);

    const float a = amount;
    switch (shape)
    {
    case 0: // soft clip
        // Amount 0 gives k = 0.5 and 100 gives about 25. Above k = 1 the scale falls to offset the
        // boost, starting from exactly 1 so that it does not jump.
        k = 0.5f * std::exp(a * 0.01f * 3.912023f);
        scale = (k >= 1.0f ? std::sqrt(k / (3.0f * k - 2.0f)) : 1.0f) / drive;
        break;
    case 1: // rational saturation
        k = std::exp((0.0f + a * -0.013f) * 4.6051702f);
        b = k / 3.0f;
        scale = 1.7320508f * (1.0f + k) * (1.0f + k) / (3.0f + k) / drive;
        // The shaper's output for x = 0, subtracted so that the bias b leaves no constant offset
        // in silence.
        offset = scale * b / (b + k);
        break;
    case 2: // sine fold
        k = std::exp(a * 0.01f * 2.4849067f) * 0.2f * drive;
        scale = 0.707f / drive;
        break;
    case 3: // step quantiser
    {
        // Amount 0 gives 64 steps and 100 gives 1. The scale keeps the RMS of equally frequent
        // levels 1 to steps at 1 / sqrt(3) / drive, whatever their number.
        const float steps = std::exp((a * -0.06f + 6.0f) * 0.6931472f);
        k = steps * drive;
        scale = std::sqrt(2.0f * steps * steps / ((2.0f * steps + 1.0f) * (steps + 1.0f))) / steps / drive;
        break;
    }
    default:
        break;
    }
}

float cAESingleBandDistortion::shapeWith(const cShaper& s, float x) noexcept
{
    switch (s.shape)
    {
    case 0:
    {
        const float u = x * s.drive;
        const float bend = 1.0f - std::fabs(u);
        return std::min(std::max((1.0f + s.k * bend * bend) * u, -1.0f), 1.0f) * s.scale;
    }
    case 1:
    {
        const float u = x * s.drive + s.b;
        return s.scale * u / (std::fabs(u) + s.k) - s.offset;
    }
    case 2:
    {
        // A piecewise cubic through the zero crossings and peaks of sin(2 pi x k).
        const float u = x * s.k + 0.25f;
        // For x = 0, p is -0.25 and the cubic gives 0; a quarter period later p is 0 and it gives
        // the peak, 1.
        const float p = std::fabs(u - std::trunc(u)) - 0.5f;
        return ((std::fabs(32.0f * p) - 24.0f) * p * p + 1.0f) * s.scale;
    }
    case 3:
    {
        // Whole steps, rounded away from zero.
        const float u = x * s.k;
        // For example, u = 1.2 gives 2 and -0.3 gives -1, while magnitudes below about 0.001 stay
        // 0, so silence is not lifted to a step.
        return (u >= 0.0f ? std::trunc(u + 0.999f) : std::trunc(u - 0.999f)) * s.scale;
    }
    default:
        return 0.0f;
    }
}

float cAESingleBandDistortion::shapeSample(float x) const noexcept
{
    return shapeWith(cShaper{shape, drive, k, b, scale, offset}, x);
}

void cAESingleBandDistortion::clearStates() noexcept
{
    for (int32_t c = 0; c < 2; ++c)
    {
        low[c] = 0.0f;
        band[c] = 0.0f;
        smooth[c] = 0.0f;
    }
    atRest = true;
    fadeFrom.shape = -1;
}

void cAESingleBandDistortion::prepare(int32_t maxFrames, bool, float rate)
{
    if (rate != sampleRate || maxFrames != blockSize)
    {
        sampleRate = rate;
        blockSize = maxFrames;
        dirty = true;
    }
    drySmoother.design(sampleRate);
    wetSmoother.design(sampleRate);
    passSmoother.design(sampleRate);
    clearStates();
}

void cAESingleBandDistortion::reset()
{
    clearStates();
}

void cAESingleBandDistortion::run(int32_t c, uint32_t frames, float* buffer) noexcept
{
    float lowState = low[c];
    float bandState = band[c];
    float smoothState = smooth[c];
    const float fadeStep = 1.0f / static_cast<float>(frames);
    for (uint32_t i = 0; i < frames; ++i)
    {
        const float x = buffer[i];
        lowState += flushTiny(x - lowState) * lowCoefficient;
        const float r = x - lowState;
        bandState += flushTiny(r - bandState) * bandCoefficient;
        float s = shapeSample(bandState);
        if (fadeFrom.shape >= 0)
        {
            // The weight reaches 1 on the last sample: four frames give 0.25, 0.5, 0.75 and 1.
            const float w = static_cast<float>(i + 1) * fadeStep;
            s = (1.0f - w) * shapeWith(fadeFrom, bandState) + w * s;
        }
        const float y = smoothState + (s - smoothState) * smoothingCoefficient;
        smoothState = flushTiny(y);
        const float dg = drySmoother.glide(c, dryGain);
        const float wg = wetSmoother.glide(c, wetGain);
        const float pg = passSmoother.glide(c, passGain);
        buffer[i] = dg * x + wg * y + pg * (x - bandState);
    }
    low[c] = lowState;
    band[c] = bandState;
    smooth[c] = smoothState;
}

void cAESingleBandDistortion::process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept
{
    if (frames == 0)
        return;
    if (static_cast<int32_t>(frames) != blockSize)
    {
        blockSize = static_cast<int32_t>(frames);
        dirty = true;
    }
    // This comes before the hold below, which needs the fresh gains.
    if (dirty)
        update();
    if (bypass)
    {
        clearStates();
        return;
    }
    if (atRest)
    {
        drySmoother.hold(dryGain);
        wetSmoother.hold(wetGain);
        passSmoother.hold(passGain);
        ranShape = shape;
        atRest = false;
    }
    // Silent input still runs while any filter state is audible, so the tail plays out. Once all
    // have decayed, the call returns with silent still set.
    if (silent)
    {
        bool decayed = true;
        for (int32_t c = 0; c < 2; ++c)
            decayed = decayed && std::fabs(low[c]) <= kSilence && std::fabs(band[c]) <= kSilence &&
                      std::fabs(smooth[c]) <= kSilence;
        if (decayed)
        {
            clearStates();
            return;
        }
    }
    if (shape < 0 || shape > 3)
        return;
    // One buffer passed twice is run once, as a second pass would distort it again.
    const bool mono = left == right;
    run(0, frames, left);
    if (!mono)
        run(1, frames, right);
    for (int32_t c = 0; c < 2; ++c)
    {
        low[c] = flushTiny(low[c]);
        band[c] = flushTiny(band[c]);
    }
    // Channel 1 takes over channel 0's state, so a later stereo call continues evenly and the
    // decay test above sees no stale values.
    if (mono)
    {
        low[1] = low[0];
        band[1] = band[0];
        smooth[1] = smooth[0];
        drySmoother.copyChannel(0, 1);
        wetSmoother.copyChannel(0, 1);
        passSmoother.copyChannel(0, 1);
    }
    // Cleared only after both channels have run, since each needs the old shape for its fade.
    fadeFrom.shape = -1;
    silent = false;
}
