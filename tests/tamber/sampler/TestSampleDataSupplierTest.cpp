// The built-in noise supplier: always resident, one second at 44100 Hz.

#include "tamber/sampler/TestSampleDataSupplier.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

// One supplier is read at several offsets, then a second one is compared with it.
TEST(TestSampleDataSupplierTest, ReadsEqualNoiseOnBothChannelsAtAnyOffset)
{
    Block::cTestSampleDataSupplier supplier("test");
    std::set<float> seen;
    // The offsets are the start, an unaligned frame, the last frame of the 44100, one far past the
    // end and one before 0. Each read must still give 64 frames.
    for (int32_t offset : {0, 17, 44099, 1000000, -5})
    {
        // The filler 7 lies outside the noise range, so a frame left unwritten fails the bounds
        // checks below.
        std::vector<float> left(64, 7.0f), right(64, 7.0f);
        ASSERT_EQ(64, supplier.ReadStereo(offset, 64, left.data(), right.data()));
        for (size_t i = 0; i < 64; ++i)
        {
            EXPECT_EQ(left[i], right[i]);
            EXPECT_GE(left[i], -1.0f);
            EXPECT_LT(left[i], 1.0f);
            seen.insert(left[i]);
        }
    }
    // Five reads of 64 frames draw 320 values; the limit of 300 leaves room for a few that repeat.
    EXPECT_GT(seen.size(), 300u) << "noise, not a constant";

    // Uniform: the mean of many draws is near 0 and a quarter falls in each quarter of the range.
    std::vector<float> left(40000), right(40000);
    supplier.ReadStereo(0, 40000, left.data(), right.data());
    double sum = 0.0;
    int32_t lowQuarter = 0;
    for (float v : left)
    {
        sum += v;
        lowQuarter += v < -0.5f ? 1 : 0;
    }
    // The mean of 40000 uniform draws strays by about 0.003 and the count of a quarter by about
    // 87, so both tolerances are wide enough for random input.
    EXPECT_NEAR(0.0, sum / 40000.0, 0.02);
    EXPECT_NEAR(10000, lowQuarter, 500);

    // Two suppliers do not play the same noise.
    Block::cTestSampleDataSupplier other("other");
    std::vector<float> a(16), b(16), c(16), d(16);
    supplier.ReadStereo(0, 16, a.data(), b.data());
    other.ReadStereo(0, 16, c.data(), d.data());
    EXPECT_NE(a, c);
}

TEST(TestSampleDataSupplierTest, ZeroFramesLeaveTheBuffersAndTheFixedAnswersHold)
{
    Block::cTestSampleDataSupplier supplier("test");
    // Two different values show that a read of no frames writes to neither channel.
    float left = 3.0f, right = 4.0f;
    EXPECT_EQ(0, supplier.ReadStereo(0, 0, &left, &right));
    EXPECT_EQ(3.0f, left);
    EXPECT_EQ(4.0f, right);

    EXPECT_EQ("test", supplier.GetName());
    EXPECT_FALSE(supplier.IsMono());
    EXPECT_EQ(44100, supplier.GetLength());
    EXPECT_EQ(44100.0f, supplier.GetSampleRate());
    EXPECT_EQ(12345, supplier.AlignReadLength(12345));
    EXPECT_TRUE(supplier.IsRangeReady(0, 44100));
    EXPECT_TRUE(supplier.IsRangeReady(-100, 1 << 30));
    supplier.RequestRange(1, 0, -1);
    supplier.ChangeUseCount(+1);
    supplier.Unload(3);
    EXPECT_EQ(0.1f, supplier.GetPeakAt(0));
    EXPECT_EQ(0.1f, supplier.GetPeakAt(40000));
    EXPECT_EQ(66, supplier.GetPeakPosition());
    // The answer 66 is already past the four clusters of the job.
    EXPECT_EQ(66, supplier.ExecuteLoadJob(cAESampleLoadJob(1, 0, &supplier, 0, 4), 0));
}
