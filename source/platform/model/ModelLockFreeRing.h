#pragma once
// Bounded multi-producer, multi-consumer ring of copyable elements. Writers
// and readers reserve ranges with compare-and-swap, stamp each slot once they
// are done with it, and the commit counters move over the stamped slots in
// reservation order. Nobody waits for anybody: a writer (or reader) that
// finishes behind an unfinished earlier one leaves its slots stamped, and the
// earlier one moves the counter over both when it finishes. Readers thus
// still see writes in reservation order, each batch whole, and nothing takes
// a lock or allocates after construction. The four counters only grow and
// wrap at 2^32; every difference between them is taken in unsigned 32-bit
// arithmetic, so the ring works across the wrap. The word ring
// (cLockFreeRing) carries the queued notifications of observer handles and
// the MIDI scratch pad's events; the sample manager's rings carry load jobs
// and unload requests. The audio thread pushes into some of them while other
// threads do too, which is why no producer may wait for another.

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
        stamps = std::make_unique<std::atomic<uint32_t>[]>(static_cast<size_t>(capacity));
        for (int i = 0; i < capacity; ++i)
            stamps[static_cast<size_t>(i)].store(0);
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
            // The first slot is stamped last: whoever moves the commit counter
            // over it finds the rest of the batch stamped too.
            for (int i = n - 1; i >= 0; --i)
            {
                const uint32_t position = w + static_cast<uint32_t>(i);
                stamps[position & mask].store(writtenStamp(position));
            }
            commitStamped(writeCommit, writeReserve, &cLockFreeRingOf::writtenStamp);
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
            for (int i = 0; i < n; ++i)
            {
                const uint32_t position = r + static_cast<uint32_t>(i);
                stamps[position & mask].store(readStamp(position));
            }
            commitStamped(readCommit, readReserve, &cLockFreeRingOf::readStamp);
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

    // A slot's stamp tells what was done last at which position: written
    // stamps are odd, read stamps even, so neither is taken for the other.
    // Between a commit counter and its reserve counter a slot holds either the
    // stamp of that position's current step or one of the step before.
    static uint32_t writtenStamp(uint32_t position) noexcept { return 2 * position + 1; }
    static uint32_t readStamp(uint32_t position) noexcept { return 2 * position + 2; }

    /**
     * Moves counter over every reserved position whose slot carries stampOf(position), stopping at
     * the first that does not: an unfinished reservation, which moves it on itself when it finishes.
     * Never waits. Every stamp is stored before its owner gets here, so of two owners finishing at
     * once, at least one sees the other's stamp and moves the counter over both.
     */
    void commitStamped(std::atomic<uint32_t>& counter, const std::atomic<uint32_t>& reserve,
                       uint32_t (*stampOf)(uint32_t)) noexcept
    {
        const uint32_t mask = static_cast<uint32_t>(capacity) - 1;
        for (;;)
        {
            uint32_t from = counter.load();
            const uint32_t end = reserve.load();
            uint32_t to = from;
            while (to != end && stamps[to & mask].load() == stampOf(to))
                ++to;
            if (to == from)
                return;
            counter.compare_exchange_strong(from, to); // on failure another owner moved it: look again
        }
    }

    int capacity;
    std::unique_ptr<T[]> slots;
    std::unique_ptr<std::atomic<uint32_t>[]> stamps;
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
