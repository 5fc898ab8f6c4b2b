#include "platform/dsp/Latency.h"

#include <cmath>
#include <limits>

namespace
{
// Largest result that still rounds up to a multiple of 64 within int.
constexpr double kMaxSamples = static_cast<double>(std::numeric_limits<int>::max() - 63);

int roundUpToBatch(int n) noexcept
{
    return (n + 63) & ~63;
}

// Truncation toward zero, kept inside 0..kMaxSamples so that no value can overflow the conversion.
int truncatedSamples(float x) noexcept
{
    if (!(x > 0.0f))
        return 0;
    if (static_cast<double>(x) >= kMaxSamples)
        return static_cast<int>(kMaxSamples);
    return static_cast<int>(x);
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
