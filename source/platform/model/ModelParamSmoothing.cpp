#include "platform/model/ModelParamSmoothing.h"

#include <algorithm>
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
        maxStep = firstValue == 0.0f ? 1.6384e14f : kUnits / (firstValue * rate);
        coefficient = secondValue < 1e-6f ? 1.0f : 1.0f - std::exp(-3.14159265f * maxStep / secondValue);
        snapThreshold = 0.016384f;
    }
    const float target = raw * kUnits;
    if (reset)
    {
        reset = false;
        current = target;
    }
    else if (current != target)
    {
        const float d = (target - current) * coefficient;
        const float distance = std::fabs(d);
        if (distance < snapThreshold)
            current = target;
        else
            current += std::copysign(std::min(maxStep, distance), d);
    }
    return current * kUnit;
}

} // namespace Model
