/*
 * Replaces the global operator new and delete with malloc and free, adding one to a relaxed atomic
 * counter for each request.
 */
#include "CountingAllocator.h"

#include <cstdlib>
#include <new>

namespace
{
std::atomic<uint64_t> gAllocations{0};
}

uint64_t benchAllocationCount()
{
    return gAllocations.load(std::memory_order_relaxed);
}

void* operator new(std::size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    // Zero becomes one byte, because malloc(0) may return null and that would throw here.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    return ::operator new(size);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
