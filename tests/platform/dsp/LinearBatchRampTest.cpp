#include "platform/dsp/LinearBatchRamp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

// A change is reached in length + 1 equal steps, or in as many steps of the largest size as it takes,
// or at once when a step would be below 0.0001; the first value fed is taken at once.
TEST(LinearBatchRampTest, GlidesInEqualStepsLimitedByTheLargestAndSkipsTinyOnes)
{
    struct cCase
    {
        int32_t length;
        float largestStep;
        float from;
        float to;
        std::vector<float> outputs; // after the first value, one per batch
    };
    const cCase cases[] = {
        {8, 1000000.0f, 0.0f, 9.0f, {1, 2, 3, 4, 5, 6, 7, 8, 9, 9}}, // length + 1 batches
        {3, 1000000.0f, 0.5f, 1.0f, {0.625f, 0.75f, 0.875f, 1.0f, 1.0f}},
        {2, 0.25f, 0.0f, 1.0f, {0.25f, 0.5f, 0.75f, 1.0f, 1.0f}}, // the largest step sets the count
        {2, 0.25f, 1.0f, 0.0f, {0.75f, 0.5f, 0.25f, 0.0f, 0.0f}},
        {8, 1000000.0f, 0.0f, 0.0005f, {0.0005f, 0.0005f}}, // a step below 0.0001: at once
        {8, 1000000.0f, 2.0f, 2.0f, {2.0f, 2.0f}},
    };
    for (const cCase& c : cases)
    {
        cLinearBatchRamp ramp;
        ramp.setLength(c.length);
        ramp.setLargestStep(c.largestStep);
        EXPECT_EQ(c.from, ramp.next(c.from)) << "the first value is taken at once";
        for (size_t n = 0; n < c.outputs.size(); ++n)
            EXPECT_NEAR(c.outputs[n], ramp.next(c.to), 1e-6) << c.length << " " << c.to << " batch " << n;
    }
}

// Counted until the value equals the target, with no batch moving more than the largest step.
TEST(LinearBatchRampTest, ReachesItsTargetInTheBatchesItsStepsAllow)
{
    struct cCase
    {
        float from;
        float to;
        int32_t length;
        float largestStep;
        int32_t batches;
    };
    const cCase cases[] = {
        {0.5f, 0.0f, 20, 0.05f, 21},   // 0.5/21 per batch, below the largest
        {0.0f, 1.0f, 68, 0.01f, 100},  // limited: 100 steps of 0.01, the last one on the target
        {0.0f, 1.0f, 34, 0.05f, 35},   // 1/35 per batch, below the largest
        {0.0f, -1.0f, 10, 0.05f, 20},  // limited: 20 steps of 0.05 downward
        {0.3f, 0.30001f, 10, 1.0f, 1}, // below the smallest step: a jump
    };
    for (const cCase& c : cases)
    {
        cLinearBatchRamp ramp;
        ramp.setLength(c.length);
        ramp.setLargestStep(c.largestStep);
        ramp.next(c.from);
        float previous = c.from;
        int32_t batches = 0;
        float value = c.from;
        while (value != c.to && batches < 1000)
        {
            value = ramp.next(c.to);
            ++batches;
            EXPECT_LE(std::fabs(value - previous), c.largestStep * 1.0001f + 1e-6f) << "batch " << batches;
            previous = value;
        }
        EXPECT_EQ(batches, c.batches) << c.from << " -> " << c.to;
    }
}

TEST(LinearBatchRampTest, ANewTargetMidGlideStartsFromWhereTheGlideIsAndARestartJumps)
{
    cLinearBatchRamp ramp;
    EXPECT_TRUE(ramp.isRestarted());
    ramp.setLength(3);
    ramp.next(0.0f);
    EXPECT_FALSE(ramp.isRestarted());
    EXPECT_FLOAT_EQ(1.0f, ramp.next(4.0f));
    EXPECT_FLOAT_EQ(0.5f, ramp.next(-1.0f)); // from 1 towards -1 in steps of 0.5
    EXPECT_FLOAT_EQ(0.0f, ramp.next(-1.0f));
    EXPECT_EQ(-1.0f, ramp.getTarget());
    // As after a skipped batch: the next value is taken at once.
    ramp.restart();
    EXPECT_TRUE(ramp.isRestarted());
    EXPECT_EQ(7.0f, ramp.next(7.0f));
    EXPECT_EQ(7.0f, ramp.getCurrent());
}

// A setting that is no number is passed through for its own batches, and the first number after it lands at
// once; so does the first number after an infinity that was taken at once (a first value, or after a
// restart), which no finite step could leave. The glide never carries a NaN or an infinity on after the
// setting is restored.
TEST(LinearBatchRampTest, ANonFiniteSettingLeavesNothingBehindIt)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const float restored : {0.0f, 0.25f, -3.0f})
    {
        cLinearBatchRamp ramp;
        ramp.setLength(20);
        ramp.setLargestStep(0.05f);
        ramp.next(0.5f);
        ramp.next(1.0f); // mid-glide
        EXPECT_TRUE(std::isnan(ramp.next(nan)));
        EXPECT_TRUE(std::isnan(ramp.next(nan)));
        EXPECT_EQ(restored, ramp.next(restored)) << "from NaN the glide has no start: the value lands";
        EXPECT_EQ(restored, ramp.next(restored));
        // And glides normally again from there.
        const float next = ramp.next(restored + 0.84f);
        EXPECT_NEAR(0.04f, next - restored, 1e-6) << restored; // 0.84 / 21

        for (const float infinite : {inf, -inf})
        {
            ramp.restart();
            EXPECT_EQ(infinite, ramp.next(infinite));
            EXPECT_EQ(restored, ramp.next(restored)) << "from " << infinite;
            EXPECT_EQ(restored, ramp.next(restored));
        }
    }
}

// Huge and infinite settings (a script's 1e9 noise level gives an infinite target) glide at the largest
// step for as long as an int32 counts batches, never faster and never to a value that is no number; the
// way back is as bounded, and lands exactly.
TEST(LinearBatchRampTest, HugeAndInfiniteTargetsGlideAtTheLargestStep)
{
    const float inf = std::numeric_limits<float>::infinity();
    for (const float huge : {1e9f, 3e38f, inf, -1e9f, -inf})
    {
        cLinearBatchRamp ramp;
        ramp.setLevelGlide(44100.0f); // 20 batches, at most 0.05 a batch
        ramp.next(0.25f);
        float previous = 0.25f;
        for (int b = 1; b <= 5000; ++b)
        {
            const float v = ramp.next(huge);
            ASSERT_TRUE(std::isfinite(v)) << huge << " batch " << b;
            ASSERT_NEAR(std::fabs(v - previous), 0.05f, 1e-3f) << huge << " batch " << b;
            previous = v;
        }
        EXPECT_NEAR(0.25 + std::copysign(250.0, huge), ramp.getCurrent(), 0.05) << huge;
        // Back: 250 / 0.05 batches at the largest step, then exactly on the value.
        int32_t batches = 0;
        while (ramp.getCurrent() != 0.25f && batches < 10000)
        {
            const float v = ramp.next(0.25f);
            ASSERT_LE(std::fabs(v - previous), 0.05f * 1.001f) << huge;
            previous = v;
            ++batches;
        }
        EXPECT_NEAR(5000, batches, 2) << huge;
    }
}
