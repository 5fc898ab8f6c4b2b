#pragma once
// Bounded multi-producer, multi-consumer ring of copyable elements. Writers
// and readers reserve ranges with compare-and-swap and commit them in
// reservation order, so nobody takes a lock and nothing allocates after
// construction. The four counters only grow and wrap at 2^32; every
// difference between them is taken in unsigned 32-bit arithmetic, so the ring
// works across the wrap. The word ring (cLockFreeRing) carries the queued
// notifications of observer handles and the MIDI scratch pad's events; the
// sample manager's rings carry load jobs and unload requests.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace Model
{

/** Throws std::invalid_argument unless capacity is a power of two. */
void checkLockFreeRingCapacity(int capacity);

/** The ring over elements of type T (copied by value; default-constructible for the slot array). */
template <typename T>
class cLockFreeRingOf
{
public:
    /** A ring of capacity elements; capacity must be a power of two (std::invalid_argument otherwise). */
    explicit cLockFreeRingOf(int capacity) : capacity(capacity)
    {
        checkLockFreeRingCapacity(capacity);
        slots = std::make_unique<T[]>(static_cast<size_t>(capacity));
    }

    /** Appends up to count elements, in order from the first; returns how many were appended (0 when full). */
    int push(int count, const T* items) noexcept
    {
        const uint32_t mask = static_cast<uint32_t>(capacity) - 1;
        for (;;)
        {
            const uint32_t w = writeReserve.load();
            const uint32_t room = static_cast<uint32_t>(capacity) - (w - readCommit.load());
            const int n = std::min(count, static_cast<int>(room));
            if (n < 1)
                return 0;
            uint32_t expected = w;
            if (!writeReserve.compare_exchange_strong(expected, w + static_cast<uint32_t>(n)))
            {
                std::this_thread::yield();
                continue;
            }
            for (int i = 0; i < n; ++i)
                slots[(w + static_cast<uint32_t>(i)) & mask] = items[i];
            commitInOrder(writeCommit, w, w + static_cast<uint32_t>(n));
            return n;
        }
    }

    /** Takes up to count elements in order into out (dropped when out is null); returns how many. */
    int pop(int count, T* out) noexcept
    {
        const uint32_t mask = static_cast<uint32_t>(capacity) - 1;
        for (;;)
        {
            const uint32_t r = readReserve.load();
            const uint32_t available = writeCommit.load() - r;
            const int n = std::min(count, static_cast<int>(available));
            if (n < 1)
                return 0;
            uint32_t expected = r;
            if (!readReserve.compare_exchange_strong(expected, r + static_cast<uint32_t>(n)))
            {
                std::this_thread::yield();
                continue;
            }
            if (out != nullptr)
                for (int i = 0; i < n; ++i)
                    out[i] = slots[(r + static_cast<uint32_t>(i)) & mask];
            commitInOrder(readCommit, r, r + static_cast<uint32_t>(n));
            return n;
        }
    }

    /** Elements available to readers. */
    int count() const noexcept
    {
        // Reserve first: the commit read afterwards can only be further ahead.
        const uint32_t reserved = readReserve.load();
        return static_cast<int>(writeCommit.load() - reserved);
    }
    /** The number of slots. */
    int getCapacity() const noexcept { return capacity; }

    /** The smallest power of two greater than n (at least 1); std::length_error from 2^30 on. */
    static int powerOfTwoAbove(int n);

    cLockFreeRingOf(const cLockFreeRingOf&) = delete;
    cLockFreeRingOf& operator=(const cLockFreeRingOf&) = delete;

private:
    // The tests' access to the counters (tests/platform/model/ModelLockFreeRingTestAccess.h).
    friend struct cLockFreeRingTestAccess;

    /** Moves a commit counter from `from` to `to`, waiting until earlier reservations have committed. */
    static void commitInOrder(std::atomic<uint32_t>& counter, uint32_t from, uint32_t to) noexcept
    {
        for (;;)
        {
            uint32_t expected = from;
            if (counter.compare_exchange_strong(expected, to))
                return;
            std::this_thread::yield();
        }
    }

    int capacity;
    std::unique_ptr<T[]> slots;
    std::atomic<uint32_t> readReserve{0};
    std::atomic<uint32_t> writeCommit{0};
    std::atomic<uint32_t> readCommit{0};
    std::atomic<uint32_t> writeReserve{0};
};

/** The smallest power of two greater than n (at least 1); std::length_error from 2^30 on. */
int lockFreeRingPowerOfTwoAbove(int n);

template <typename T>
int cLockFreeRingOf<T>::powerOfTwoAbove(int n)
{
    return lockFreeRingPowerOfTwoAbove(n);
}

/** The ring of 64-bit words. */
using cLockFreeRing = cLockFreeRingOf<uint64_t>;
extern template class cLockFreeRingOf<uint64_t>;

} // namespace Model
