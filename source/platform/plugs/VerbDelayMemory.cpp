/*
 * Keeps many delay lines in one ring buffer by moving their offsets instead of the samples. A
 * network sets its entries, then brackets each block with beginBlock and endBlock, passing both
 * the same frame count.
 */
#include "platform/plugs/VerbDelayMemory.h"

#include <algorithm>
#include <iterator>
#include <cassert>
#include <cstring>

cVerbDelayMemory::cVerbDelayMemory() : memory(new float[kLength + kGuard])
{
    clear();
}

void cVerbDelayMemory::clear() noexcept
{
    std::memset(memory.get(), 0, sizeof(float) * (kLength + kGuard));
    std::fill(std::begin(entries), std::end(entries), cEntry{});
    numEntries = 0;
}

void cVerbDelayMemory::setEntry(int32_t index, int32_t rawOffset, bool read, bool write, int32_t extra) noexcept
{
    assert(index >= 0 && index < kMaxEntries);
    assert(extra >= 0 && extra <= 3);
    // The second addition handles negative offsets: -10 becomes 65526, which aligns to 65524
    // before extra is added.
    const int32_t wrapped = ((rawOffset % kLength) + kLength) % kLength;
    cEntry& entry = entries[index];
    entry.read = read ? 1 : 0;
    entry.write = write ? 1 : 0;
    entry.offset = (wrapped & ~3) + extra;
    numEntries = std::max(numEntries, index + 1);
}

int32_t cVerbDelayMemory::distance(int32_t writeEntry, int32_t readEntry) const noexcept
{
    // Write offset 100 and read offset 65000 give 636; equal offsets give 0, not the full length.
    return (entries[writeEntry].offset - entries[readEntry].offset + kLength) % kLength;
}

void cVerbDelayMemory::beginBlock(int32_t frames) noexcept
{
    assert(frames >= 0 && frames <= kGuard);
    for (int32_t i = 0; i < numEntries; ++i)
    {
        if (entries[i].read != 0 && entries[i].offset + frames > kLength)
        {
            // One copy fills the whole guard and so serves every entry.
            std::memcpy(memory.get() + kLength, memory.get(), sizeof(float) * kGuard);
            return;
        }
    }
}

void cVerbDelayMemory::endBlock(int32_t frames) noexcept
{
    for (int32_t i = 0; i < numEntries; ++i)
    {
        cEntry& entry = entries[i];
        // For offset 65530 and 16 frames, end is 65546: 10 floats are copied back and the new
        // offset is 10.
        const int32_t end = entry.offset + frames;
        if (entry.write != 0 && end > kLength)
            std::memcpy(memory.get(), memory.get() + kLength, sizeof(float) * static_cast<size_t>(end - kLength));
        entry.offset = end >= kLength ? end - kLength : end;
    }
}
