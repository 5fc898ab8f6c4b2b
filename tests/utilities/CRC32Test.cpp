/*
 * Checks crc32 over a range given by two pointers and a previous value: against the standard
 * CRC-32 check value, for an empty range, and against zlib on random bytes. The previous value
 * lets a checksum continue over data that arrives in parts.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "utilities/CRC32.h"

TEST(CRC32Test, CheckValueOfTheNineDigits)
{
    const std::string digits = "123456789";
    EXPECT_EQ(0xCBF43926u, crc32(digits.data(), digits.data() + digits.size(), 0));
}

TEST(CRC32Test, EmptyRangeKeepsPreviousValue)
{
    const uint8_t byte = 0;
    for (uint32_t previous : {0u, 0xCBF43926u, 0xFFFFFFFFu})
        EXPECT_EQ(previous, crc32(&byte, &byte, previous));
}

TEST(CRC32Test, MatchesZlibAndContinuesOverSplitData)
{
    // The fixed seed gives the same bytes on each run.
    std::mt19937 random(7);
    std::vector<uint8_t> data(1000);
    for (auto& b : data)
        b = static_cast<uint8_t>(random());
    // zlib takes the start value first and then a length, the tested function two pointers and
    // then the start value.
    const uint32_t reference = static_cast<uint32_t>(::crc32(0L, data.data(), static_cast<uInt>(data.size())));
    EXPECT_EQ(reference, crc32(data.data(), data.data() + data.size(), 0));
    // Splits at 0 and 1000 leave one of the two parts empty.
    for (size_t split : {size_t(0), size_t(1), size_t(333), size_t(999), size_t(1000)})
    {
        const uint32_t first = crc32(data.data(), data.data() + split, 0);
        EXPECT_EQ(reference, crc32(data.data() + split, data.data() + data.size(), first)) << split;
    }
}
