#include "platform/dsp/Latency.h"

#include <cmath>
#include <limits>

#include "utilities/SaturatingCast.h"

namespace
{
// Largest result that still rounds up to a multiple of 64 within int.
constexpr int kMaxSamples = std::numeric_limits<int>::max() - 63;

int roundUpToBatch(int n) noexcept
{
    return (n + 63) & ~63;
}

// Truncation toward zero, kept inside 0..kMaxSamples so that no value can overflow the conversion.
int truncatedSamples(float x) noexcept
{
    return truncatedInt32Within(x, 0, kMaxSamples);
}
} // namespace

int getLatencySamples(float value, float sampleRate) noexcept
{
    if (std::isnan(value))
        return 0;
    if (value >= 0.0f)
        return truncatedSamples(value * sampleRate + 0.5f);
    if (value > -1.0f)
        return roundUpToBatch(truncatedSamples(0.5f - sampleRate * value));
    return roundUpToBatch(truncatedSamples(0.5f - 64.0f * value));
}
