#include "platform/dsp/LinearBatchRamp.h"

#include <cmath>

#include "utilities/SaturatingCast.h"

float cLinearBatchRamp::nextMoving(float value) noexcept
{
    if (index == -1)
    {
        start = target = current = value;
        steps = index = 0;
    }
    else if (!(value == target)) // also when either is NaN
    {
        start = current;
        target = value;
        const float d = value - current;
        steps = length;
        step = d / static_cast<float>(length + 1);
        if (std::fabs(step) > largestStep)
        {
            step = std::copysign(largestStep, d);
            // A huge (or infinite) change glides at the largest step for as many batches as an int32 counts.
            steps = truncatedInt32(std::floor(d / step));
        }
        index = 0;
        // A tiny step lands at once, and so does one that is no number (a NaN on either side) or one
        // from an infinite value (taken at once, it would stay infinite however far it moved): the glide
        // never runs on from a NaN or an infinity once the setting is a number again.
        if (!(std::fabs(step) >= kSmallestStep) || std::isinf(start))
            steps = 0;
    }
    if (index < steps)
    {
        ++index;
        current = start + static_cast<float>(index) * step;
    }
    else
        current = value;
    return current;
}
