/*
 * Runs one channel through a one-pole low-pass and outputs either its state or the input minus
 * that state. A new frequency only moves targetCoefficient; process brings currentCoefficient
 * closer once per filtered call, whatever the frame count, and raises passThrough when the filter
 * is fully open. updateTarget lowers it again when a frequency short of fully open arrives.
 */
#include "platform/plugs/LHP6Plug.h"

#include <algorithm>
#include <cmath>

#include "platform/dsp/ScalarDsp.h"
#include "utilities/StringUtils.h"

int32_t cAELHP6Plug::getParamIndex(const std::string& name)
{
    return name == "freq" ? 0 : -1;
}

void cAELHP6Plug::getParamRange(int32_t, float& min, float& max)
{
    min = 20.0f;
    max = 20000.0f;
}

bool cAELHP6Plug::paramToText(int32_t, std::string& text, float value)
{
    text = formatDoubleC("%.0f", value);
    return true;
}

void cAELHP6Plug::updateTarget(float value) noexcept
{
    freq = value;
    if (kind == 0)
    {
        if (value == 20000.0f)
        {
            targetCoefficient = 1.0f;
            return;
        }
        // While passing through, the coefficient stays beyond this limit, so the glide back starts
        // from the open position.
        if (currentCoefficient > 0.9999f)
            passThrough = false;
    }
    else
    {
        if (value == 20.0f)
        {
            targetCoefficient = 0.0f;
            return;
        }
        if (currentCoefficient < 1e-5f)
            passThrough = false;
    }
    targetCoefficient = onePoleCoefficient(value / sampleRate);
}

void cAELHP6Plug::prepare(int32_t maxFrames, bool, float rate)
{
    sampleRate = rate;
    lowState = 0.0f;
    // For 480 frames at 48000 Hz this is about 0.47: each call covers nearly half of the way that
    // is left.
    smoothingCoefficient = 1.0f - std::exp(-6.2831855f * static_cast<float>(maxFrames) * 10.0f / rate);
    // Has to come before updateTarget, which replaces the target with the new rate's.
    currentCoefficient = targetCoefficient;
    updateTarget(freq);
}

void cAELHP6Plug::setParam(int32_t index, float value) noexcept
{
    if (!finiteAEPlugParam(value))
        return;
    // A frequency far below 0 makes the coefficient -inf, and the state NaN for good.
    updateTarget(clampedAEPlugParam(*this, index, value));
}

void cAELHP6Plug::process(uint32_t frames, bool bypass, bool& silent, float* left, float*) noexcept
{
    if (passThrough || bypass)
    {
        lowState = 0.0f;
        return;
    }
    // Silent input is still filtered while the state is above 1e-6, so the tail plays out instead
    // of being cut off.
    if (silent && std::fabs(lowState) <= 1e-6f)
    {
        lowState = 0.0f;
        return;
    }
    currentCoefficient += (targetCoefficient - currentCoefficient) * smoothingCoefficient;
    const float c = currentCoefficient;
    if (kind == 0)
    {
        if (c > 0.9999f)
        {
            passThrough = true;
            return;
        }
        for (uint32_t i = 0; i < frames; ++i)
        {
            lowState += c * (left[i] - lowState);
            left[i] = lowState;
        }
    }
    else
    {
        if (c < 1e-5f)
        {
            passThrough = true;
            return;
        }
        for (uint32_t i = 0; i < frames; ++i)
        {
            lowState += c * (left[i] - lowState);
            left[i] = left[i] - lowState;
        }
    }
    if (std::fabs(lowState) < 1e-9f)
        lowState = 0.0f;
    silent = false;
}
