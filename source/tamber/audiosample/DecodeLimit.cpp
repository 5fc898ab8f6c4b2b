#include "tamber/audiosample/DecodeLimit.h"

#include <atomic>

namespace Vantor
{
namespace
{
std::atomic<int64_t> gMaxDecodedValues{kDefaultMaxDecodedValues};
} // namespace

int64_t getMaxDecodedValues() noexcept
{
    return gMaxDecodedValues.load(std::memory_order_relaxed);
}

void setMaxDecodedValues(int64_t values) noexcept
{
    gMaxDecodedValues.store(values >= 1 ? values : kDefaultMaxDecodedValues, std::memory_order_relaxed);
}

bool fitsDecodeLimit(int64_t frames, int64_t channels) noexcept
{
    if (frames < 0 || channels < 0)
        return false;
    if (channels == 0)
        return true;
    return frames <= getMaxDecodedValues() / channels;
}
} // namespace Vantor
