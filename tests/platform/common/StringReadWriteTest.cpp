/*
 * Checks the bounds-checked integer readers, which take a position and an end, store the value and
 * return the position after it, so reads can be chained. When too few bytes remain they throw
 * xEOFException and leave the output as it was. Both byte and char buffers are covered.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/common/StringReadWrite.h"
#include "utilities/Exceptions.h"

TEST(StringReadWriteTest, ReadUInt32IsLittleEndianAndBoundsChecked)
{
    struct cCase
    {
        std::vector<uint8_t> bytes;
        bool ok;
        uint32_t value;
    };
    const std::vector<cCase> cases = {
        {{0x78, 0x56, 0x34, 0x12}, true, 0x12345678u},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x01}, true, 0xFFFFFFFFu},
        {{0x01, 0x02, 0x03}, false, 0},
        {{}, false, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.bytes.size());
        // An exactly sized heap block, so a read past the end shows under ASan.
        const std::vector<uint8_t> data = c.bytes;
        const uint8_t* begin = data.data();
        const uint8_t* end = data.data() + data.size();
        // A marker value no case expects, so that a failed read which still wrote to the output
        // would show.
        uint32_t value = 0xABABABABu;
        if (c.ok)
        {
            // The position moves by exactly four bytes, so the fifth byte of the longer case stays
            // unread.
            EXPECT_EQ(begin + 4, readUInt32(begin, end, value));
            EXPECT_EQ(c.value, value);
        }
        else
        {
            try
            {
                readUInt32(begin, end, value);
                ADD_FAILURE() << "no exception";
            }
            catch (const xEOFException& e)
            {
                EXPECT_STREQ("End of file error", e.what());
            }
            EXPECT_EQ(0xABABABABu, value);
        }
    }
}

TEST(StringReadWriteTest, ReadUInt64TakesHighWordFirst)
{
    // Each half is little-endian by itself, but the first four bytes form the upper half: 1 and
    // then 2 give 0x0000000100000002.
    const std::vector<uint8_t> data = {0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
    uint64_t value = 0;
    EXPECT_EQ(data.data() + 8, readUInt64(data.data(), data.data() + 8, value));
    EXPECT_EQ(0x0000000100000002ull, value);

    // With 7 or 4 bytes the first half can be read and the second cannot; the output must not
    // receive half a value.
    for (size_t size : {size_t(7), size_t(4), size_t(0)})
    {
        uint64_t untouched = 5;
        EXPECT_THROW(readUInt64(data.data(), data.data() + size, untouched), xEOFException) << size;
        EXPECT_EQ(5u, untouched);
    }
}

TEST(StringReadWriteTest, SequentialReadsOverCharBuffer)
{
    const char bytes[] = {'\x10', 0, 0, 0, '\x20', 0, 0, 0, '\x30'};
    const char* position = bytes;
    const char* end = bytes + sizeof(bytes);
    uint32_t a = 0, b = 0;
    position = readUInt32(position, end, a);
    position = readUInt32(position, end, b);
    EXPECT_EQ(0x10u, a);
    EXPECT_EQ(0x20u, b);
    // Two reads used eight of the nine bytes, so one is left.
    EXPECT_THROW(readUInt32(position, end, a), xEOFException);
    EXPECT_THROW(readUInt32(end, bytes, a), xEOFException); // position beyond end
}
