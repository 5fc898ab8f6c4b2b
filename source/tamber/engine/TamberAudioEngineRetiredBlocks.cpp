/*
 * Hands blocks from one thread to another through a row of flagged places. The release store of
 * fFull in keep publishes the block moved in before it, and the acquire load in release picks it
 * up; clearing the flag hands the empty place back the same way.
 */
#include "tamber/engine/TamberAudioEngineRetiredBlocks.h"

#include <utility>

namespace Block
{

bool cRetiredBlocks::keep(pBlock& block) noexcept
{
    if (!block)
        return false;
    for (size_t i = 0; i < kCapacity; ++i)
    {
        const size_t index = (fNextPlace + i) % kCapacity;
        cPlace& place = fPlaces[index];
        if (place.fFull.load(std::memory_order_acquire))
            continue;
        // An empty place holds no block: the move frees nothing.
        place.fBlock = std::move(block);
        place.fFull.store(true, std::memory_order_release);
        fNextPlace = (index + 1) % kCapacity;
        return true;
    }
    return false;
}

size_t cRetiredBlocks::release() noexcept
{
    size_t freed = 0;
    for (cPlace& place : fPlaces)
    {
        if (!place.fFull.load(std::memory_order_acquire))
            continue;
        // The block moves to a local before the flag clears, because keep may write fBlock as soon
        // as it sees the place empty.
        pBlock block = std::move(place.fBlock);
        place.fFull.store(false, std::memory_order_release);
        block.reset(); // here, on the releasing thread
        ++freed;
    }
    return freed;
}

size_t cRetiredBlocks::getCount() const noexcept
{
    size_t count = 0;
    for (const cPlace& place : fPlaces)
        if (place.fFull.load(std::memory_order_acquire))
            ++count;
    return count;
}

} // namespace Block
