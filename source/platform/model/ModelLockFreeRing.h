#pragma once
// Bounded multi-producer, multi-consumer ring of 64-bit words. Writers and
// readers reserve ranges with compare-and-swap and commit them in reservation
// order, so nobody takes a lock and nothing allocates after construction. It
// carries the queued notifications of observer handles and the MIDI scratch
// pad's events.

#include <atomic>
#include <cstdint>
#include <memory>

namespace Model
{

class cLockFreeRing
{
public:
    /** A ring of capacity words; capacity must be a power of two (std::invalid_argument otherwise). */
    explicit cLockFreeRing(int capacity);

    /** Appends up to count words; returns how many were appended (0 when full). */
    int push(int count, const uint64_t* words) noexcept;
    /** Takes up to count words in order into out (dropped when out is null); returns how many. */
    int pop(int count, uint64_t* out) noexcept;
    /** Words available to readers. */
    int count() const noexcept;
    /** The number of slots. */
    int getCapacity() const noexcept { return capacity; }

    /** The smallest power of two greater than n (at least 1). */
    static int powerOfTwoAbove(int n);

    cLockFreeRing(const cLockFreeRing&) = delete;
    cLockFreeRing& operator=(const cLockFreeRing&) = delete;

private:
    int capacity;
    std::unique_ptr<uint64_t[]> slots;
    std::atomic<uint32_t> readReserve{0};
    std::atomic<uint32_t> writeCommit{0};
    std::atomic<uint32_t> readCommit{0};
    std::atomic<uint32_t> writeReserve{0};
};

} // namespace Model
