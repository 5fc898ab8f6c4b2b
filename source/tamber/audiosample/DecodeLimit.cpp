/*
 * Bounds decodes by duration and by bytes: one process-wide number of seconds is turned into a
 * frame count at the file's own rate, and decodeRefusal words whichever bound fails, duration
 * first.
 */
#include "tamber/audiosample/DecodeLimit.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "utilities/StringUtils.h"

namespace Vantor
{
namespace
{
std::atomic<int64_t> gMaxDecodedSeconds{kDefaultMaxDecodedSeconds};
} // namespace

int64_t getMaxDecodedSeconds() noexcept
{
    // Relaxed order is enough, as no other data is published through this value.
    return gMaxDecodedSeconds.load(std::memory_order_relaxed);
}

void setMaxDecodedSeconds(int64_t seconds) noexcept
{
    gMaxDecodedSeconds.store(seconds >= 1 ? seconds : kDefaultMaxDecodedSeconds, std::memory_order_relaxed);
}

int64_t maxDecodedFrames(double rate) noexcept
{
    // Written negated so that NaN also gives 0.
    if (!(rate > 0.0))
        return 0;
    const double frames = std::floor(static_cast<double>(getMaxDecodedSeconds()) * rate);
    // Converting a double beyond the int64_t range is undefined, so huge or infinite products
    // saturate instead.
    return frames < 9.0e18 ? static_cast<int64_t>(frames) : std::numeric_limits<int64_t>::max();
}

bool fitsDecodeLimit(int64_t frames, double rate) noexcept
{
    return frames >= 0 && frames <= maxDecodedFrames(rate);
}

bool fitsByteBudget(int64_t frames, int64_t channels, int64_t maxBytes) noexcept
{
    if (maxBytes <= 0)
        return true;
    if (frames < 0 || channels < 0)
        return false;
    // Dividing avoids overflow in frames * channels * 4: 100 bytes in stereo give 25, then 12
    // frames (96 bytes).
    return channels == 0 || frames <= maxBytes / 4 / channels;
}

std::string decodeRefusal(int64_t frames, int64_t channels, double rate, int64_t maxBytes)
{
    // Negative frames stop here too, before the byte count is worked out.
    if (!fitsDecodeLimit(frames, rate))
    {
        // Any rate, NaN included, without converting it to an integer.
        return std::to_string(frames) + " frames at " + formatDoubleC("%.0f", rate) +
               " Hz, longer than the decode limit of " + std::to_string(getMaxDecodedSeconds()) + " seconds";
    }
    if (!fitsByteBudget(frames, channels, maxBytes))
        return std::to_string(frames * channels * 4) + " bytes decoded, more than the budget of " +
               std::to_string(maxBytes) + " bytes";
    return {};
}
} // namespace Vantor
