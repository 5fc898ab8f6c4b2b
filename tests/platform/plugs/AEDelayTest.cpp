/*
 * Checks how a delay ring sizes, zeroes and clears its sample buffer. The tests read and write the
 * ring's public fields directly, planting marker values and then looking at which of them survive
 * a call to setMaxLength or clear.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/plugs/AEDelay.h"

namespace
{

TEST(AEDelayTest, CapacityIsTheNextPowerOfTwo)
{
    struct cCase
    {
        int32_t length;
        int32_t capacity;
        int32_t maxLength;
    };
    // 1025 needs 2048 samples, while 1024 fits exactly. Lengths 0 and -5 still get one sample but
    // report a maxLength of 0, and above 1 << 24 both numbers stop at that limit.
    for (const cCase& c : std::vector<cCase>{{1000, 1024, 1000},
                                             {1024, 1024, 1024},
                                             {1025, 2048, 1025},
                                             {1, 1, 1},
                                             {2, 2, 2},
                                             {3, 4, 3},
                                             {0, 1, 0},
                                             {-5, 1, 0},
                                             {1 << 24, 1 << 24, 1 << 24},
                                             {(1 << 24) + 1, 1 << 24, 1 << 24},
                                             {0x7fffffff, 1 << 24, 1 << 24}})
    {
        cAEDelay ring;
        ring.setMaxLength(c.length, 1);
        EXPECT_EQ(ring.capacity, c.capacity) << c.length;
        EXPECT_EQ(ring.maxLength, c.maxLength) << c.length;
        EXPECT_EQ(ring.silentLength, c.maxLength) << c.length;
        EXPECT_EQ(ring.writePos, 0) << c.length;
        ASSERT_NE(ring.samples, nullptr) << c.length;
        // The stride grows with the capacity, so the largest ring is sampled at 64 places instead
        // of being read in full.
        for (int32_t i = 0; i < c.capacity; i += 1 + c.capacity / 64)
            ASSERT_EQ(ring.samples[i], 0.0f) << c.length << " " << i;
    }
}

TEST(AEDelayTest, ConstructionAllocatesOnlyForALength)
{
    cAEDelay empty;
    EXPECT_EQ(empty.samples, nullptr);
    EXPECT_EQ(empty.capacity, 0);
    EXPECT_EQ(empty.maxLength, 0);
    cAEDelay sized(100);
    EXPECT_EQ(sized.capacity, 128);
    EXPECT_EQ(sized.maxLength, 100);
    EXPECT_EQ(sized.silentLength, 100);
}

TEST(AEDelayTest, SameLengthKeepsTheRingAndANewOneZeroes)
{
    cAEDelay ring(1000);
    ring.samples[5] = 0.25f;
    ring.writePos = 17;
    ring.silentLength = 3;
    const float* before = ring.samples.get();
    ring.setMaxLength(1000, 1);
    EXPECT_EQ(ring.samples.get(), before);
    EXPECT_EQ(ring.samples[5], 0.25f);
    EXPECT_EQ(ring.writePos, 17);
    EXPECT_EQ(ring.silentLength, 3);

    // 1001 needs the same 1024 samples as 1000 did, yet the ring is zeroed: the length decides,
    // not the capacity.
    ring.setMaxLength(1001, 1);
    EXPECT_EQ(ring.capacity, 1024);
    EXPECT_EQ(ring.samples[5], 0.0f);
    EXPECT_EQ(ring.writePos, 0);
    EXPECT_EQ(ring.silentLength, 1001);
}

TEST(AEDelayTest, ClearKeepsTheAllocation)
{
    cAEDelay ring(300);
    for (int32_t i = 0; i < ring.capacity; ++i)
        ring.samples[i] = static_cast<float>(i + 1);
    // A marker only; it lies outside the 512 samples and must be back at 0 after clear.
    ring.writePos = 1234;
    ring.silentLength = 0;
    const float* before = ring.samples.get();
    ring.clear();
    EXPECT_EQ(ring.samples.get(), before);
    EXPECT_EQ(ring.capacity, 512);
    EXPECT_EQ(ring.writePos, 0);
    EXPECT_EQ(ring.silentLength, 300);
    for (int32_t i = 0; i < ring.capacity; ++i)
        ASSERT_EQ(ring.samples[i], 0.0f) << i;
}

} // namespace
