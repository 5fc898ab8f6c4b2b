#include "tamber/gui/StringSlotPool.h"

#include <cstring>

#include "utilities/OrboThreads.h"

cStringSlotPool cStringSlotPool::sPools[cStringSlotPool::kPoolCount];
std::atomic<int32_t> cStringSlotPool::sLineCount{0};

namespace
{
// Spins politely: a busy partner holds its claim for one copy of at most 4 KiB, but on a loaded machine it may have
// been preempted, so after a few tries the thread gives up its time slice.
void backOff(int& tries) noexcept
{
    if (++tries >= 64)
    {
        tries = 0;
        OrboThreads::yield();
    }
}

int32_t poolIndex(int64_t lineNumber) noexcept
{
    const int64_t index = (lineNumber - 1) % cStringSlotPool::kPoolCount;
    return static_cast<int32_t>(index < 0 ? index + cStringSlotPool::kPoolCount : index);
}
} // namespace

void cStringSlotPool::store(const char* text) noexcept
{
    const int32_t n = sLineCount.fetch_add(1) + 1;
    sPools[poolIndex(n)].write(text != nullptr ? text : "");
}

int32_t cStringSlotPool::getLineCount() noexcept
{
    return sLineCount.load();
}

void cStringSlotPool::readNewest(int32_t count, int32_t i, char* out) noexcept
{
    // Line i of the newest was line number count - i + 1, stored in pool (count - i) mod 9.
    sPools[poolIndex(static_cast<int64_t>(count) - i + 1)].read(out);
}

void cStringSlotPool::write(const char* text) noexcept
{
    int tries = 0;
    int32_t expected = 0;
    while (!writing.compare_exchange_weak(expected, 1))
    {
        expected = 0;
        backOff(tries);
    }
    const int32_t target = 1 - current.load();
    // A reader that claimed the target slot before the last switch may still be copying it.
    while (readers[target].load() != 0)
        backOff(tries);
    const size_t length = strnlen(text, kSlotBytes - 1);
    std::memcpy(slots[target], text, length);
    slots[target][length] = '\0';
    current.store(target);
    writing.store(0);
}

void cStringSlotPool::read(char* out) noexcept
{
    int32_t slot = 0;
    for (;;)
    {
        slot = current.load();
        readers[slot].fetch_add(1);
        // Still current after the claim: no writer can start on this slot until the claim is dropped.
        if (current.load() == slot)
            break;
        readers[slot].fetch_sub(1);
    }
    std::memcpy(out, slots[slot], kSlotBytes);
    out[kSlotBytes - 1] = '\0';
    readers[slot].fetch_sub(1);
}
