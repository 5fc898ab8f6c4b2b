/*
 * Moves a gain towards its target and scales one or two buffers by it in place. applyGainRamp
 * decides on entry between ramping and settling: a ramp takes ever smaller steps, and a later call
 * lands exactly on the target once the distance is under kSettledDistance. The caller keeps
 * currentGain between calls, so the next block goes on where this one ended.
 */
#include "platform/plugs/GainRamp.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr float kSnapDistance = 1e-9f;
constexpr float kSettledDistance = 0.0001f;
constexpr float kGroupFractions[4] = {0.0f, 0.25f, 0.5f, 0.75f};

void scale(float* buffer, int32_t frames, float gain) noexcept
{
    for (int32_t i = 0; i < frames; ++i)
        buffer[i] *= gain;
}

// Ramps one buffer from gain towards target; returns the gain after the last sample group.
float ramp(float* buffer, int32_t frames, float gain, float target, float rampCoefficient) noexcept
{
    const int32_t whole = frames & ~3;
    int32_t i = 0;
    for (; i < whole; i += 4)
    {
        // From gain 0 to target 1 with a coefficient of 0.4 the step is 0.4: the group is scaled
        // by 0, 0.1, 0.2 and 0.3, and the next one starts at 0.4.
        const float step = (target - gain) * rampCoefficient;
        for (int32_t j = 0; j < 4; ++j)
            buffer[i + j] *= gain + step * kGroupFractions[j];
        gain += step;
    }
    const int32_t rest = frames - whole;
    if (rest > 0)
    {
        const float step = (target - gain) * rampCoefficient;
        for (int32_t j = 0; j < rest; ++j)
            buffer[i + j] *= gain + step * kGroupFractions[j];
        gain += step * kGroupFractions[rest];
    }
    return gain;
}
} // namespace

void applyGainRamp(int32_t frames, bool bypass, bool& silent, float* left, float* right, float& currentGain,
                   float targetGain, float rampCoefficient, float blockCoefficient) noexcept
{
    if (frames < 0)
        frames = 0;
    float target = targetGain;
    // The exact 0 and 1 matter further down, where == picks the paths that clear or keep the
    // buffers.
    if (std::fabs(target) < kSnapDistance)
        target = 0.0f;
    if (std::fabs(target - 1.0f) < kSnapDistance)
        target = 1.0f;
    const bool separateRight = right != nullptr && right != left;

    if (std::fabs(currentGain - target) >= kSettledDistance)
    {
        if (silent || bypass)
        {
            currentGain += (target - currentGain) * blockCoefficient;
            return;
        }
        // Both channels must ramp from the same gain, and currentGain has already moved when right
        // is scaled.
        const float start = currentGain;
        currentGain = ramp(left, frames, start, target, rampCoefficient);
        if (separateRight)
            ramp(right, frames, start, target, rampCoefficient);
        return;
    }

    currentGain = target;
    // Tested before the zero case, so a bypassed buffer is kept even at gain 0.
    if (bypass || target == 1.0f || silent)
        return;
    if (target == 0.0f)
    {
        std::fill_n(left, frames, 0.0f);
        if (separateRight)
            std::fill_n(right, frames, 0.0f);
        silent = true;
        return;
    }
    scale(left, frames, target);
    if (separateRight)
        scale(right, frames, target);
}
