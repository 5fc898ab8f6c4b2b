/*
 * Allocates and zeroes the sample ring, resetting writePos and silentLength along with the samples
 * so that they describe an all-silent ring.
 */
#include "platform/plugs/AEDelay.h"

#include <algorithm>

cAEDelay::cAEDelay(int32_t length)
{
    if (length != 0)
        setMaxLength(length, 1);
}

void cAEDelay::setMaxLength(int32_t length, int32_t)
{
    const int32_t wanted = std::min(std::max(length, 0), kMaxLength);
    if (wanted == maxLength && samples)
        return;
    // Doubling from 1 turns 1000 into 1024 and 0 into 1; the cut to kMaxLength keeps size from
    // overflowing.
    int32_t size = 1;
    while (size < wanted)
        size *= 2;
    // The new ring first: a failed allocation keeps the old one.
    std::unique_ptr<float[]> ring(new float[static_cast<size_t>(size)]());
    samples = std::move(ring);
    capacity = size;
    maxLength = wanted;
    silentLength = wanted;
    writePos = 0;
}

void cAEDelay::clear() noexcept
{
    silentLength = maxLength;
    writePos = 0;
    if (samples)
        std::fill_n(samples.get(), capacity, 0.0f);
}
