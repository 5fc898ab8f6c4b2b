/*
 * Checks that update clamps a frequency to 0 … maximum, stores it and derives the pole and both
 * gains from it, skipping the work when the clamped value equals the stored one.
 */
#include "platform/effects/OnePoleCoefficients.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(OnePoleCoefficientsTest, StartsUnsetAndComputesThePole)
{
    cOnePoleCoefficients record;
    // -1 lies below the clamped range, so a first update, even to 0, counts as a change.
    EXPECT_EQ(record.frequency, -1.0f);
    EXPECT_EQ(record.maximum, 0.5f);
    EXPECT_EQ(record.lowPassGain, 1.0f);
    EXPECT_EQ(record.highPassGain, 1.0f);
    EXPECT_EQ(record.pole, 0.0f);

    record.update(0.1f);
    const double p = std::exp(-2.0 * M_PI * 0.1);
    EXPECT_NEAR(record.pole, p, 1e-6);
    EXPECT_NEAR(record.lowPassGain, 1.0 - p, 1e-6);
    EXPECT_NEAR(record.highPassGain, (1.0 + p) / 2.0, 1e-6);
}

TEST(OnePoleCoefficientsTest, ClampsAndSkipsAnUnchangedFrequency)
{
    cOnePoleCoefficients record(0.45f);
    record.update(0.7f);
    EXPECT_EQ(record.frequency, 0.45f);
    EXPECT_NEAR(record.pole, std::exp(-2.0 * M_PI * 0.45), 1e-6);

    record.pole = 42.0f; // marks whether a later update recomputes
    record.update(0.9f);
    EXPECT_EQ(record.pole, 42.0f) << "clamped to the stored frequency: nothing to do";
    record.update(0.45f);
    EXPECT_EQ(record.pole, 42.0f);

    // Clamped to 0, where exp(0) puts the pole at 1 and leaves a low-pass gain of 1 - 1 = 0.
    record.update(-0.2f);
    EXPECT_EQ(record.frequency, 0.0f);
    EXPECT_EQ(record.pole, 1.0f);
    EXPECT_EQ(record.lowPassGain, 0.0f);
    record.update(NAN);
    EXPECT_EQ(record.frequency, 0.0f);
}
