/*
 * Checks the two parts of the bit crusher: rounding a sample to a coarse grid, and holding samples
 * to lower the effective rate. The decimator works in place on an array of channel pointers and
 * keeps its counter and held values between calls, so the tests split a signal across calls and
 * compare against a copy of the input.
 */
#include "platform/dsp/BitCrusher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

TEST(BitCrusherTest, CrushTruncatesTowardZeroToStepsOfOneOverLevels)
{
    struct
    {
        // Scaled, truncated and scaled back: 0.37 at 4 levels is 1.48, cut to 1, giving 0.25. The
        // negative twin gives -0.25, where rounding down would give -0.5.
        float x, levels, crushed;
    } const cases[] = {{0.37f, 4.0f, 0.25f},  {-0.37f, 4.0f, -0.25f}, {0.999f, 2.0f, 0.5f},
                       {1.0f, 8.0f, 1.0f},    {0.1f, 4.0f, 0.0f},     {-0.8125f, 16.0f, -0.8125f}};
    for (const auto& c : cases)
        EXPECT_EQ(crushToLevels(c.x, c.levels), c.crushed) << c.x << " at " << c.levels;
}

// Each output sample holds the input at the last pick point ⌈k·ratio⌉ at or before it (the counter starts
// run out); both channels share the counter, and it carries from one call to the next.
TEST(BitCrusherTest, DecimatorHoldsTheSampleAtEachPickPoint)
{
    for (float ratio : {1.0f, 2.5f, 3.25f, 7.0f})
    {
        const int total = 96;
        std::vector<float> left(total);
        std::vector<float> right(total);
        for (int i = 0; i < total; ++i)
        {
            left[i] = 0.01f * static_cast<float>(i) + 0.003f;
            right[i] = -left[i];
        }
        const std::vector<float> inLeft = left;
        cSampleHoldDecimator decimator;
        // Calls of 40 and 56 samples: a counter that restarted with each call would pick different
        // samples after the seam.
        for (int start : {0, 40})
        {
            float* channels[2] = {left.data() + start, right.data() + start};
            decimator.process(channels, 2, start == 0 ? 40 : total - 40, ratio, false, 0.0f);
        }
        int pick = 0;
        for (int i = 0; i < total; ++i)
        {
            // Leaves pick at the last pick point not after i. At ratio 2.5 the points are 0, 3, 5,
            // 8, so sample 4 repeats input 3.
            for (int k = 0; std::ceil(k * static_cast<double>(ratio)) <= i; ++k)
                pick = static_cast<int>(std::ceil(k * static_cast<double>(ratio)));
            ASSERT_EQ(left[i], inLeft[pick]) << ratio << " sample " << i;
            ASSERT_EQ(right[i], -inLeft[pick]) << ratio << " sample " << i;
        }
        EXPECT_EQ(decimator.held[0], inLeft[pick]);
    }
}

TEST(BitCrusherTest, DecimatorCrushesTheSamplesItTakes)
{
    std::vector<float> samples = {0.37f, 0.9f, -0.37f, 0.1f};
    float* channels[1] = {samples.data()};
    cSampleHoldDecimator decimator;
    // Ratio 2 takes samples 0 and 2, crushed to 0.25 and -0.25; 0.9 and 0.1 are overwritten by the
    // held values.
    decimator.process(channels, 1, 4, 2.0f, true, 4.0f);
    EXPECT_EQ(samples, (std::vector<float>{0.25f, 0.25f, -0.25f, -0.25f}));
    decimator.clearHeld();
    EXPECT_EQ(decimator.held[0], 0.0f);
    EXPECT_EQ(decimator.counter, 0.0f) << "the counter stays";
}
