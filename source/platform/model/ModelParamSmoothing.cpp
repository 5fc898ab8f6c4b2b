#include "platform/model/ModelParamSmoothing.h"

#include <cmath>

namespace Model
{

void cParamSmoothing::setTimes(float first, float second) noexcept
{
    firstValue = first;
    secondValue = second;
    lastRate = kRateUnknown;
}

float cParamSmoothing::advance(float raw, float rate) noexcept
{
    if (rate != lastRate)
    {
        lastRate = rate;
        follower.maximumStep = firstValue == 0.0f ? 1.6384e14f : kUnits / (firstValue * rate);
        follower.coefficient =
            secondValue < 1e-6f ? 1.0f : 1.0f - std::exp(-3.14159265f * follower.maximumStep / secondValue);
        follower.snapDistance = 0.016384f;
    }
    return follower.moveTo(raw * kUnits) * kUnit;
}

} // namespace Model
