/*
 * Parses decoded table-of-contents records and applies the position-keyed XOR of the scrambling
 * layer. The parser walks the payload record by record and throws on the first malformed one.
 * brikScramble gets the state for its starting position from brikScrambleStateAt and then steps it
 * once per byte, so a read may begin anywhere without generating the earlier keys.
 */
#include "tamber/resources/BrikFormat.h"

#include "platform/common/StringReadWrite.h"
#include "utilities/Exceptions.h"
#include "utilities/Unicode.h"

uint32_t brikScrambleStateAt(int64_t steps) noexcept
{
    // Stepping n times is the affine map x -> a*x + c; compose by squaring.
    uint32_t a = 1;
    uint32_t c = 0;
    uint32_t stepA = kBrikScrambleMultiplier;
    uint32_t stepC = kBrikScrambleIncrement;
    for (uint64_t n = static_cast<uint64_t>(steps); n != 0; n >>= 1)
    {
        // Each set bit of n adds the map for that many steps: for 5, binary 101, the one-step and
        // four-step maps are applied.
        if (n & 1)
        {
            a = a * stepA;
            c = c * stepA + stepC;
        }
        // stepC needs the multiplier from before the squaring, so it is updated first.
        stepC = stepC * stepA + stepC;
        stepA = stepA * stepA;
    }
    return a * kBrikScrambleSeed + c;
}

void brikScramble(uint8_t* data, size_t size, int64_t position) noexcept
{
    uint32_t state = brikScrambleStateAt(position);
    for (size_t i = 0; i < size; ++i)
    {
        // Stepping comes before use, so the byte at position 0 takes the top byte of the state one
        // step past the seed.
        state = brikScrambleStep(state);
        data[i] ^= static_cast<uint8_t>(state >> 24);
    }
}

std::vector<cBrikEntryInfo> parseBrikTableOfContents(const uint8_t* payload, size_t size)
{
    std::vector<cBrikEntryInfo> entries;
    const uint8_t* const end = payload + size;
    size_t offset = 0;
    while (offset < size)
    {
        if (size - offset < kBrikRecordFixedSize)
            throw xEOFException("End of file error");
        const uint8_t* p = payload + offset;
        cBrikEntryInfo entry;
        uint64_t dataOffset = 0;
        uint64_t dataSize = 0;
        uint32_t nameLength = 0;
        p = readUInt64(p, end, dataOffset);
        p = readUInt64(p, end, dataSize);
        p = readUInt32(p, end, entry.flags);
        p = readUInt32(p, end, entry.reserved1);
        p = readUInt32(p, end, entry.reserved2);
        p = readUInt64(p, end, entry.time1);
        p = readUInt64(p, end, entry.modifiedTime);
        p = readUInt64(p, end, entry.time3);
        p = readUInt32(p, end, nameLength);
        entry.dataOffset = static_cast<int64_t>(dataOffset);
        entry.dataSize = static_cast<int64_t>(dataSize);

        if (nameLength > kBrikMaxNameLength)
            throw xRZEOFException("Invalid format (invalid file name length)");
        if (static_cast<size_t>(end - p) < nameLength)
            throw xEOFException("End of file error");

        std::vector<UTF32> decoded(nameLength);
        const UTF8* source = p;
        UTF32* target = decoded.data();
        if (nameLength != 0 &&
            ConvertUTF8toUTF32(&source, p + nameLength, &target, decoded.data() + nameLength, strictConversion) !=
                conversionOK)
            throw xRZEOFException("Invalid format (invalid UTF characters in file name)");
        entry.name.assign(decoded.data(), target);

        // Names are padded to a multiple of 4: 5 bytes take 3 more, 8 take none. Missing padding
        // after the last name is accepted, as an offset past size also ends the loop.
        offset = static_cast<size_t>(p - payload) + nameLength + (4 - nameLength % 4) % 4;
        entries.push_back(std::move(entry));
    }
    return entries;
}
