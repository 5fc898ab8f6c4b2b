#pragma once
// A control that follows its target once per update (one 64-sample batch):
// it covers a share (the coefficient) of the distance left, at most a fixed
// step, and snaps to the target once that share is closer than the snap
// distance; the first update after a reset takes the target at once. Values
// are in units of 1/16384 of the control's range. The effect blocks move their
// controls through it, and the store's smoothed float parameters
// (Model::cParamSmoothing) follow their raw values with it.

#include <cmath>

/** A one-pole follower with a slew limit and a snap, run once per update. */
struct cStepLimiter
{
    /** One unit of 1/16384 in control terms, scaled to the limiter's units. */
    static constexpr float kUnits = 16384.0f;

    float snapDistance = 0.016384f;
    float value = 0.0f;
    float coefficient = 1.0f;
    float maximumStep = 1.0f;
    bool reset = true;

    /** Step size for batches of 64 at sampleRate: 5e-5 of the range per sample. */
    void prepare(float sampleRate) noexcept
    {
        snapDistance = 0.016384f;
        maximumStep = sampleRate * 5e-5f * (1.0f / 64.0f) * kUnits;
        coefficient = 1.0f - std::exp(-3.14159265f * maximumStep / 0.001f);
    }

    /** One update's move toward target; returns the new value. A step or distance that is no number moves
        by the other, so the value never becomes NaN while the target is a number. */
    float moveTo(float target) noexcept
    {
        if (reset)
        {
            value = target;
            reset = false;
        }
        else if (value != target)
        {
            const float d = (target - value) * coefficient;
            if (std::fabs(d) < snapDistance)
                value = target;
            else
                value += std::copysign(std::fmin(maximumStep, std::fabs(d)), d);
        }
        return value;
    }
};
