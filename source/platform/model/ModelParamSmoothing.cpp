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
        // A full-scale time so long that the step falls below the value's precision would leave the value short
        // of its target for good; one so short that the step overflows would make the coefficient NaN with an
        // infinite second time. The step is kept between a full-scale change in 2^20 updates (over 25 minutes
        // at 64-sample batches at 44.1 kHz) and no limit.
        constexpr float kNoLimit = 1.6384e14f;
        constexpr float kSmallestStep = kUnits / 1048576.0f;
        const float updatesPerChange = firstValue * rate;
        follower.maximumStep =
            updatesPerChange > 0.0f ? std::fmin(std::fmax(kUnits / updatesPerChange, kSmallestStep), kNoLimit)
                                    : kNoLimit;
        follower.coefficient = !(secondValue >= 1e-6f)
                                   ? 1.0f
                                   : 1.0f - std::exp(-3.14159265f * follower.maximumStep / secondValue);
        follower.snapDistance = 0.016384f;
    }
    return follower.moveTo(raw * kUnits) * kUnit;
}

} // namespace Model
