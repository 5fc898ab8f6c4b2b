/*
 * Decodes unsigned integers from a byte range and returns the position after them, so reads can be
 * chained. The four functions share one bounds check, in the uint8_t readUInt32.
 */
#include "platform/common/StringReadWrite.h"

#include "utilities/Exceptions.h"

const uint8_t* readUInt32(const uint8_t* position, const uint8_t* end, uint32_t& value)
{
    // Compared as a distance: position + 4 past end would not be a valid pointer.
    if (position > end || end - position < 4)
        TRACED_THROW(xEOFException("End of file error"));
    // Lowest byte first: 78 56 34 12 gives 0x12345678. Widening before the shift keeps a high top
    // byte out of the sign bit of int.
    value = static_cast<uint32_t>(position[0]) | (static_cast<uint32_t>(position[1]) << 8) |
            (static_cast<uint32_t>(position[2]) << 16) | (static_cast<uint32_t>(position[3]) << 24);
    return position + 4;
}

const uint8_t* readUInt64(const uint8_t* position, const uint8_t* end, uint64_t& value)
{
    uint32_t high = 0;
    uint32_t low = 0;
    // The high word comes first, though each word is lowest byte first: 01 00 00 00 02 00 00 00
    // gives 0x0000000100000002.
    position = readUInt32(position, end, high);
    position = readUInt32(position, end, low);
    value = (static_cast<uint64_t>(high) << 32) | low;
    return position;
}

const char* readUInt32(const char* position, const char* end, uint32_t& value)
{
    const auto* next = readUInt32(reinterpret_cast<const uint8_t*>(position), reinterpret_cast<const uint8_t*>(end), value);
    return reinterpret_cast<const char*>(next);
}

const char* readUInt64(const char* position, const char* end, uint64_t& value)
{
    const auto* next = readUInt64(reinterpret_cast<const uint8_t*>(position), reinterpret_cast<const uint8_t*>(end), value);
    return reinterpret_cast<const char*>(next);
}
