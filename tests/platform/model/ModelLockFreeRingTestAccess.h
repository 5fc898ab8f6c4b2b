#pragma once
// What the lock-free ring tests set directly: the ring's counters.

#include <cstdint>

#include "platform/model/ModelLockFreeRing.h"

namespace Model
{
/** The ring's friend for tests. */
struct cLockFreeRingTestAccess
{
    /** Sets all four counters of an empty, unused ring to value (to cross the 2^32 wrap soon). */
    template <typename T>
    static void presetCounters(cLockFreeRingOf<T>& ring, uint32_t value) noexcept
    {
        ring.readReserve = ring.writeCommit = ring.readCommit = ring.writeReserve = value;
    }
};
} // namespace Model
