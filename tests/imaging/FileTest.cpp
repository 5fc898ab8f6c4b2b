/*
 * These tests pin how a read cursor over a 20-byte block behaves at its edges. The block's bytes
 * count up from 1, so a copied value tells which offset it came from: 17 is offset 16. Each test
 * moves the cursor by seek, skip or read, then checks both the returned count and the position
 * left behind.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "imaging/File.h"

namespace
{
std::vector<uint8_t> counting(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = uint8_t(i + 1);
    return bytes;
}
} // namespace

TEST(FileReadMemoryTest, ReadNearTheEndCopiesWhatIsLeftAndStopsAtTheEnd)
{
    const auto data = counting(20);
    sdFileReadMemory in(20, data.data());
    EXPECT_EQ(in.getSize(), 20);
    EXPECT_EQ(in.getData(), data.data());
    EXPECT_EQ(in.seek(16), 16);
    uint8_t out[10];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(in.read(out, 10), 4);
    EXPECT_EQ(in.getPosition(), 20u);
    EXPECT_EQ(out[0], 17);
    EXPECT_EQ(out[3], 20);
    EXPECT_EQ(out[4], 0xEE) << "nothing past the block is copied";
    EXPECT_EQ(in.read(out, 10), 0);
}

TEST(FileReadMemoryTest, PastTheEndReadsAndSkipsAnswerNegativeAndReturnToTheEnd)
{
    const auto data = counting(20);
    sdFileReadMemory in(20, data.data());
    uint8_t out[10];
    std::memset(out, 0xEE, sizeof out);
    in.seek(30);
    // The negative answer is the size less the position, 20 - 30, and it is also the move back to
    // the end.
    EXPECT_EQ(in.read(out, 10), -10);
    EXPECT_EQ(in.getPosition(), 20u);
    EXPECT_EQ(out[0], 0xEE);

    // The read above returned the cursor to 20, so it must go past the end again.
    in.seek(25);
    EXPECT_EQ(in.skip(3), -5);
    EXPECT_EQ(in.getPosition(), 20u);

    // A position near the top of the 32-bit range must not wrap into the block.
    in.seek(INT32_MAX);
    EXPECT_LT(in.read(out, INT32_MAX), 0);
    EXPECT_EQ(in.getPosition(), 20u);
    EXPECT_EQ(out[0], 0xEE);
}

TEST(FileReadMemoryTest, NegativeSeekMovesToTheStart)
{
    const auto data = counting(20);
    sdFileReadMemory in(20, data.data());
    EXPECT_EQ(in.seek(-5), 0);
    uint8_t out[10] = {};
    EXPECT_EQ(in.read(out, 10), 10);
    EXPECT_EQ(out[0], 1) << "reads from byte 0";
    EXPECT_EQ(out[9], 10);
}

TEST(FileReadMemoryTest, SkipMovesForwardWithinTheBlock)
{
    const auto data = counting(20);
    sdFileReadMemory in(20, data.data());
    EXPECT_EQ(in.skip(7), 7);
    uint8_t b = 0;
    EXPECT_EQ(in.read(&b, 1), 1);
    EXPECT_EQ(b, 8);
    // The earlier skip and read left the cursor at 8, so 20 - 8 = 12 bytes remain.
    EXPECT_EQ(in.skip(100), 12);
    EXPECT_EQ(in.getPosition(), 20u);
}
