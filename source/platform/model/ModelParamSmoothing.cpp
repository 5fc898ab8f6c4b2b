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
        // The times come from metadata texts anybody may write. A full-scale time that is no positive number
        // would make the step negative and the coefficient -inf: the value would run away from its target.
        // It means no slew limit, as 0 does; likewise a second time that is no number means no smoothing.
        const float updatesPerChange = firstValue * rate;
        follower.maximumStep = updatesPerChange > 0.0f ? kUnits / updatesPerChange : 1.6384e14f;
        follower.coefficient = !(secondValue >= 1e-6f)
                                   ? 1.0f
                                   : 1.0f - std::exp(-3.14159265f * follower.maximumStep / secondValue);
        follower.snapDistance = 0.016384f;
    }
    return follower.moveTo(raw * kUnits) * kUnit;
}

} // namespace Model
