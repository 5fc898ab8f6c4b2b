/*
 * Serves reads and skips from a borrowed memory block; both take their step from countFor and move
 * the one position that seek sets.
 */
#include "imaging/File.h"

#include <cstring>

// Null data counts as size 0, so read never copies from it.
sdFileReadMemory::sdFileReadMemory(int32_t size, const void* data)
    : fSize(size < 0 || !data ? 0 : size), fData(static_cast<const uint8_t*>(data))
{
}

int64_t sdFileReadMemory::countFor(int32_t n) const
{
    // With size 10, asking for 5 gives 2 at position 8 and -2 at position 12.
    const int64_t position = fPosition, size = fSize;
    return position + n > size ? size - position : int64_t(n);
}

int32_t sdFileReadMemory::read(void* dst, int32_t n)
{
    const int64_t count = countFor(n);
    if (count > 0)
        std::memcpy(dst, fData + fPosition, size_t(count));
    // A count below zero (a position past the end) moves the position back to the end.
    fPosition = uint32_t(int64_t(fPosition) + count);
    return int32_t(count);
}

int32_t sdFileReadMemory::skip(int32_t n)
{
    const int64_t count = countFor(n);
    fPosition = uint32_t(int64_t(fPosition) + count);
    return int32_t(count);
}

int32_t sdFileReadMemory::seek(int32_t pos)
{
    fPosition = uint32_t(pos < 0 ? 0 : pos);
    return int32_t(fPosition);
}
