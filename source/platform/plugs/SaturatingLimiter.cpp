#include "platform/plugs/SaturatingLimiter.h"

#include <algorithm>
#include <cmath>

#include "platform/dsp/ScalarDsp.h"

namespace
{

/** 2.4 ln 10: the mean square falls by 24 dB over the decay time. */
constexpr float kDecayPer24dB = 5.5262046f;
/** The curve's input at the threshold level. */
constexpr float kKnee = 0.72538453f;
constexpr float kMeterFloor = 3.1622776e-13f;

/** Bends one channel through the curve and adds the squared errors to four lanes. */
void limit(float* buffer, uint32_t frames, float inputGain, float outputGain, float lanes[4]) noexcept
{
    for (uint32_t i = 0; i < frames; ++i)
    {
        // Adding and removing 8 drops values below about 5e-7 to exactly 0.
        const float u = (buffer[i] * inputGain + 8.0f) - 8.0f;
        const float c = std::min(std::max(u, -1.0f), 1.0f);
        // 1.54c - 0.54c^3 written so that c = +-1 gives exactly +-1 in single precision.
        const float y = c + 0.54f * (c - c * c * c);
        const float error = u - y;
        lanes[i & 3u] += error * error;
        buffer[i] = y * outputGain;
    }
}

} // namespace

int32_t cAESaturatingLimiter::getParamIndex(const std::string& name)
{
    if (name == "threshold")
        return 0;
    if (name == "dispdecay")
        return 1;
    return -1;
}

void cAESaturatingLimiter::getParamRange(int32_t index, float& min, float& max)
{
    if (index == 0)
    {
        min = -100.0f;
        max = 100.0f;
    }
    else if (index == 1)
    {
        min = 1.0f;
        max = 100000.0f;
    }
}

bool cAESaturatingLimiter::paramToText(int32_t, std::string&, float)
{
    return false;
}

void cAESaturatingLimiter::updateMeterConstants() noexcept
{
    if (blockSize == 0)
    {
        meterDecay = 0.0f;
        meterScale = 0.0f;
        return;
    }
    const float t = dispdecay / 1000.0f * sampleRate;
    const float base = t == 0.0f ? 0.0f : std::exp(-1.0f / t * kDecayPer24dB);
    meterScale = 1.0f - base;
    meterDecay = std::pow(base, static_cast<float>((stereo ? 2 : 1) * blockSize));
}

void cAESaturatingLimiter::prepare(int32_t maxFrames, bool isStereo, float rate)
{
    blockSize = maxFrames;
    stereo = isStereo;
    sampleRate = rate;
    meterAccumulator = 0.0f;
    updateMeterConstants();
}

void cAESaturatingLimiter::setParam(int32_t index, float value) noexcept
{
    if (!finiteAEPlugParam(value))
        return;
    if (index == 0)
    {
        value = clampedAEPlugParam(*this, index, value);
        inputGain = std::exp(-kDbToExponent * value) * kKnee;
        outputGain = std::exp(value * kDbToExponent);
    }
    else if (index == 1)
    {
        dispdecay = value;
        updateMeterConstants();
    }
}

float cAESaturatingLimiter::getMeter(int32_t) noexcept
{
    const float rms = std::sqrt(meterAccumulator * meterScale);
    return 20.0f * std::log10(std::max(rms, kMeterFloor));
}

void cAESaturatingLimiter::process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept
{
    if (frames == 0)
        return;
    if (static_cast<int32_t>(frames) != blockSize)
    {
        blockSize = static_cast<int32_t>(frames);
        updateMeterConstants();
    }
    if (bypass)
    {
        meterAccumulator = 0.0f;
        return;
    }
    float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    if (!silent)
    {
        limit(left, frames, inputGain, outputGain, lanes);
        // One buffer given twice is one channel: scaling it again would bend it twice.
        if (stereo && right != left)
            limit(right, frames, inputGain, outputGain, lanes);
    }
    float accumulator = meterAccumulator;
    for (const float lane : lanes)
        accumulator += lane;
    meterAccumulator = flushTiny(accumulator * meterDecay);
}
