/*
 * Turns settings into one target gain and hands each block to applyGainRamp, which moves
 * currentGain there and scales the buffers. cAEGainPlug recomputes its target with each finite
 * setting, while cAERZGainPlug only marks it stale and recomputes in prepare or process. prepare
 * has to run before process: both ramp coefficients start at 0, and with them a ramp would not
 * move.
 */
#include "platform/plugs/GainPlug.h"

#include <algorithm>
#include <cmath>

#include "platform/dsp/ScalarDsp.h"
#include "platform/plugs/GainRamp.h"
#include "utilities/StringUtils.h"

namespace
{

// -250 dB as a linear factor, 10^(-250/20) = 3.16e-13: the same floor below which paramToText
// shows -oo.
constexpr float kSilentGain = 3.1622776e-13f;

} // namespace

int32_t cAEGainPlug::getParamIndex(const std::string& name)
{
    if (name == "gain")
        return 0;
    if (name == "db")
        return 1;
    if (name == "legacyReset")
        return 2;
    return -1;
}

void cAEGainPlug::getParamRange(int32_t, float& min, float& max)
{
    min = -100.0f;
    max = 100.0f;
}

bool cAEGainPlug::paramToText(int32_t, std::string&, float)
{
    return false;
}

void cAEGainPlug::prepare(int32_t maxFrames, bool, float sampleRate)
{
    // A ramp group is 4 samples, so 4 * 10 = 40 here matches maxFrames * 10 below: a group step
    // and a block step follow the same glide over the time they span.
    rampCoefficient = onePoleCoefficient(40.0f / sampleRate);
    blockCoefficient = onePoleCoefficient(static_cast<float>(maxFrames) * 10.0f / sampleRate);
    currentGain = targetGain;
    jumpPending = true;
}

void cAEGainPlug::setParam(int32_t index, float value) noexcept
{
    if (!finiteAEPlugParam(value))
        return;
    if (index == 0)
        gain = value;
    else if (index == 1)
        db = clampedAEPlugParam(*this, index, value);
    else if (index == 2)
        legacyReset = value >= 0.5f;
    // A gain of 2 with db at 20 gives 2 * 10 = 20; a gain of 0 stays 0 whatever db holds.
    targetGain = gain * std::exp(db * kDbToExponent);
}

void cAEGainPlug::process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept
{
    // Only silence that came in may end in a jump: a gain of 0 that silenced a sounding input itself must
    // ramp up again when raised, or the sound would start at full level within one sample.
    const bool silentOnEntry = silent;
    if (jumpPending && !legacyReset)
        currentGain = targetGain;
    applyGainRamp(static_cast<int32_t>(frames), bypass, silent, left, right, currentGain, targetGain, rampCoefficient,
                  blockCoefficient);
    jumpPending = silentOnEntry;
}

int32_t cAERZGainPlug::getParamIndex(const std::string& name)
{
    if (name == "x")
        return 0;
    if (name == "n")
        return 1;
    if (name == "k")
        return 2;
    return -1;
}

void cAERZGainPlug::getParamRange(int32_t index, float& min, float& max)
{
    if (index == 0)
    {
        min = 0.0f;
        max = 1.0f;
    }
    else if (index == 1 || index == 2)
    {
        min = -10000.0f;
        max = 10000.0f;
    }
}

bool cAERZGainPlug::paramToText(int32_t index, std::string& text, float value)
{
    if (index != 0)
        return false;
    if (value < 1e-9f)
    {
        text = "-oo";
        return true;
    }
    // Takes the value passed in, not the stored x, together with the stored n and k: 0.5 with n 10
    // and k 0 reads -2 + 5 = 3.00.
    const double level = -1.0 / static_cast<double>(value) +
                         (static_cast<double>(k) + static_cast<double>(n) * static_cast<double>(value));
    text = level < -250.0 ? "-oo" : formatDoubleC("%.2f", level);
    return true;
}

void cAERZGainPlug::updateTarget() noexcept
{
    targetDirty = false;
    if (x < 1e-9f)
    {
        targetGain = 0.0f;
        return;
    }
    // The test above keeps this division away from 0. With n and k at 0, x 0.5 gives -2 dB, a
    // factor of about 0.79, while x 0.002 gives -500 dB, which falls under the floor and becomes
    // 0.
    const float level = (n * x + k) + (-1.0f / x);
    const float target = std::exp(level * kDbToExponent);
    targetGain = target < kSilentGain ? 0.0f : target;
}

void cAERZGainPlug::prepare(int32_t maxFrames, bool, float sampleRate)
{
    rampCoefficient = onePoleCoefficient(40.0f / sampleRate);
    blockCoefficient = onePoleCoefficient(static_cast<float>(maxFrames) * 10.0f / sampleRate);
    if (targetDirty)
        updateTarget();
    currentGain = targetGain;
}

void cAERZGainPlug::setParam(int32_t index, float value) noexcept
{
    if (!finiteAEPlugParam(value))
        return;
    float* field = index == 0 ? &x : index == 1 ? &n : index == 2 ? &k : nullptr;
    // An unchanged value does not mark the target stale, which spares process the exponential.
    if (field == nullptr || *field == value)
        return;
    *field = value;
    targetDirty = true;
}

void cAERZGainPlug::process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept
{
    if (targetDirty)
        updateTarget();
    applyGainRamp(static_cast<int32_t>(frames), bypass, silent, left, right, currentGain, targetGain, rampCoefficient,
                  blockCoefficient);
}
