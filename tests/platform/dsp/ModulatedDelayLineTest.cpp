/*
 * Checks a delay ring whose size is a power of two, with a mask of size - 1. Each write adds one
 * sample, and the reads take a delay counted back from the newest sample, which is at 0. allocate
 * comes first, as it sets the size, the mask and the position.
 */
#include "platform/dsp/ModulatedDelayLine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

TEST(ModulatedDelayLineTest, RingSizeIsThePowerOfTwoAtOrAboveTheLength)
{
    struct
    {
        // Lengths below 2 still give 2, and INT32_MAX gives 2^30 because 2^31 does not fit an
        // int32_t.
        int32_t length, size;
    } const cases[] = {{-7, 2}, {0, 2}, {1, 2}, {2, 2}, {3, 4}, {1024, 1024}, {1025, 2048}, {INT32_MAX, 1 << 30}};
    for (const auto& c : cases)
        EXPECT_EQ(powerOfTwoRingSize(c.length), c.size) << c.length;

    cModulatedDelayLine line;
    line.allocate(1000);
    EXPECT_EQ(line.samples.size(), 1024u);
    EXPECT_EQ(line.mask, 1023);
    EXPECT_EQ(line.position, 0);
}

// Reads land the given number of samples behind the sample written last, also after the ring wrapped.
TEST(ModulatedDelayLineTest, ReadsLandBehindTheLastWriteAcrossWraps)
{
    cModulatedDelayLine line;
    line.allocate(16);
    std::vector<float> written;
    for (int n = 0; n < 53; ++n)
    {
        // Whole numbers from -18 to 18 are exact in a float, so reads at whole delays can be
        // compared with EXPECT_EQ.
        const float x = static_cast<float>(n * n % 37) - 18.0f;
        line.write(x);
        written.push_back(x);
    }
    const auto ago = [&](int d) { return static_cast<double>(written[written.size() - 1 - static_cast<size_t>(d)]); };
    for (int d = 0; d < 14; ++d)
    {
        EXPECT_EQ(line.readLinear(static_cast<float>(d)), ago(d)) << d;
        EXPECT_EQ(line.readCubic(static_cast<float>(d) + 1.0f), ago(d + 1)) << d;
        for (double f : {0.25, 0.5, 0.75})
            EXPECT_NEAR(line.readLinear(static_cast<float>(d + f)), ago(d) + f * (ago(d + 1) - ago(d)), 1e-5)
                << d << " + " << f;
    }
}

TEST(ModulatedDelayLineTest, ClearZeroesWithoutMovingThePosition)
{
    cModulatedDelayLine line;
    line.allocate(8);
    // Eleven writes into 8 samples wrap the ring, so the clear is tested on a position that has
    // already gone round.
    for (int n = 1; n <= 11; ++n)
        line.write(static_cast<float>(n));
    const int32_t position = line.position;
    line.clear();
    EXPECT_EQ(line.position, position);
    for (float s : line.samples)
        EXPECT_EQ(s, 0.0f);
    line.write(5.0f);
    EXPECT_EQ(line.readLinear(0.0f), 5.0f);
    EXPECT_EQ(line.readLinear(1.0f), 0.0f);
}
