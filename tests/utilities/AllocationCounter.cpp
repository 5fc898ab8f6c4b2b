/*
 * Replaces the global operator new and delete with versions built on malloc, aligned_alloc and
 * free. While a scope lives on the calling thread, they also keep thread-local totals: the forms
 * of new end in counted, the forms of delete in release. A scope notes the call and byte totals
 * when it begins and reports the difference. In sanitizer builds the replacements are left out, so
 * the totals stay at zero.
 */
#include "AllocationCounter.h"

#include <cstddef>
#include <cstdlib>
#include <malloc.h>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAMBER_COUNT_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// Clang tells its sanitizers through __has_feature. The test is nested because a compiler without
// that macro could not parse the call in the same condition.
#define TAMBER_COUNT_NEW 0
#endif
#endif
#ifndef TAMBER_COUNT_NEW
#define TAMBER_COUNT_NEW 1
#endif

namespace
{
// Per thread, so other threads of a test never disturb a count; plain data, so touching it allocates nothing.
thread_local long tNewCalls = 0;
// Depth of the scopes alive on this thread; counting is on while it is above zero, so an inner
// scope's end does not stop the outer one.
thread_local int tScopes = 0;
// Bytes allocated minus bytes freed by this thread while a scope lived, and the highest value since the last scope began.
thread_local long long tLiveBytes = 0;
thread_local long long tPeakBytes = 0;
} // namespace

cAllocationCountScope::cAllocationCountScope() noexcept : start(tNewCalls), startBytes(tLiveBytes)
{
    ++tScopes;
    // The peak restarts from what is live now, so beginning an inner scope discards the peak an
    // outer one had reached.
    tPeakBytes = tLiveBytes;
}
cAllocationCountScope::~cAllocationCountScope() { --tScopes; }
long cAllocationCountScope::count() const noexcept { return tNewCalls - start; }
long long cAllocationCountScope::peakBytes() const noexcept { return tPeakBytes - startBytes; }
bool cAllocationCountScope::available() noexcept { return TAMBER_COUNT_NEW != 0; }

#if TAMBER_COUNT_NEW
namespace
{
void* counted(void* block) noexcept
{
    if (tScopes > 0 && block != nullptr)
    {
        ++tNewCalls;
        // The usable size, not the requested one, because release can learn only that from the
        // pointer and both sides must match.
        tLiveBytes += static_cast<long long>(malloc_usable_size(block));
        if (tLiveBytes > tPeakBytes)
            tPeakBytes = tLiveBytes;
    }
    return block;
}

void release(void* block) noexcept
{
    // The size must be read before the block is freed. Freeing a block from before the scope can
    // take the total below its start: from 0, freeing 32 bytes and then allocating 48 leaves 16.
    if (tScopes > 0 && block != nullptr)
        tLiveBytes -= static_cast<long long>(malloc_usable_size(block));
    std::free(block);
}

void* allocate(std::size_t size) noexcept
{
    // malloc(0) may return null, which orThrow would take for a failure.
    return counted(std::malloc(size != 0 ? size : 1));
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) noexcept
{
    const std::size_t align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a multiple of the alignment: 20 bytes at 16 become 35 / 16 * 16 = 32.
    const std::size_t rounded = (size + align - 1) / align * align;
    return counted(std::aligned_alloc(align, rounded != 0 ? rounded : align));
}

// Used by the throwing forms only; the nothrow forms pass the null on.
void* orThrow(void* block)
{
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}
} // namespace

void* operator new(std::size_t size) { return orThrow(allocate(size)); }
void* operator new[](std::size_t size) { return orThrow(allocate(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return orThrow(allocateAligned(size, a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return orThrow(allocateAligned(size, a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return allocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return allocateAligned(size, a); }

// free accepts blocks from malloc and aligned_alloc alike, so each form of delete can ignore its
// size and alignment.
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
#endif
