#pragma once
// Smoothing state of a float parameter: the step limiter (a one-pole follower
// with a slew limit, utilities/StepLimiter.h) run once per update (one
// 64-sample batch) toward the raw value, its step and coefficient set from the
// parameter's two smoothing times and the update rate. Values are kept in
// units of 1/16384 of the normalised range.

#include "utilities/StepLimiter.h"

namespace Model
{

class cParamSmoothing
{
public:
    /** Units per full-scale change. */
    static constexpr float kUnits = cStepLimiter::kUnits;
    /** One unit as a fraction of the full scale (1 / 16384). */
    static constexpr float kUnit = 6.103515625e-05f;
    /** Last rate of a state whose coefficients must be recomputed. */
    static constexpr float kRateUnknown = -666.0f;

    float firstValue = 0.01f; // time of a full-scale change: the slew limit (0 = no limit)
    float secondValue = 0.2f; // divisor in the one-pole coefficient
    /** The smoothed raw value times 16384; its reset makes the next update jump to the target. */
    cStepLimiter follower;
    float lastRate = kRateUnknown;

    /** Sets the two times and forces the coefficients to be recomputed. */
    void setTimes(float first, float second) noexcept;
    /** Moves one update toward raw at rate updates per second; returns the smoothed raw value. */
    float advance(float raw, float rate) noexcept;
};

} // namespace Model
