#include "platform/model/ModelLockFreeRing.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>

#include "utilities/Exceptions.h"

namespace Model
{
namespace
{
/** Moves a commit counter from `from` to `to`, waiting until earlier reservations have committed. */
void commitInOrder(std::atomic<uint32_t>& counter, uint32_t from, uint32_t to) noexcept
{
    for (;;)
    {
        uint32_t expected = from;
        if (counter.compare_exchange_strong(expected, to))
            return;
        std::this_thread::yield();
    }
}
} // namespace

cLockFreeRing::cLockFreeRing(int capacity) : capacity(capacity)
{
    if (capacity < 1 || (capacity & (capacity - 1)) != 0)
        TRACED_THROW(std::invalid_argument("cLockFreeRing capacity must be a power of two: " +
                                           std::to_string(capacity)));
    slots = std::make_unique<uint64_t[]>(static_cast<size_t>(capacity));
}

int cLockFreeRing::powerOfTwoAbove(int n)
{
    if (n < 0)
        n = 0;
    if (n >= (1 << 30))
        TRACED_THROW(std::length_error("cLockFreeRing capacity too large: " + std::to_string(n)));
    int p = 1;
    while (p <= n)
        p <<= 1;
    return p;
}

int cLockFreeRing::push(int count, const uint64_t* words) noexcept
{
    const uint32_t mask = static_cast<uint32_t>(capacity) - 1;
    for (;;)
    {
        const uint32_t r = writeReserve.load();
        const uint32_t room = static_cast<uint32_t>(capacity) - (r - readCommit.load());
        const int n = std::min(count, static_cast<int>(room));
        if (n < 1)
            return 0;
        uint32_t expected = r;
        if (!writeReserve.compare_exchange_strong(expected, r + static_cast<uint32_t>(n)))
        {
            std::this_thread::yield();
            continue;
        }
        for (int i = 0; i < n; ++i)
            slots[(r + static_cast<uint32_t>(i)) & mask] = words[i];
        commitInOrder(writeCommit, r, r + static_cast<uint32_t>(n));
        return n;
    }
}

int cLockFreeRing::pop(int count, uint64_t* out) noexcept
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

int cLockFreeRing::count() const noexcept
{
    // Reserve first: the commit read afterwards can only be further ahead.
    const uint32_t reserved = readReserve.load();
    return static_cast<int>(writeCommit.load() - reserved);
}

} // namespace Model
