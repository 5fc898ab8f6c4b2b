#include "utilities/StepLimiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(StepLimiterTest, JumpsOnResetThenMovesAtMostItsStep)
{
    cStepLimiter limiter;
    limiter.prepare(44100.0f);
    EXPECT_NEAR(limiter.maximumStep, 564.48f, 1e-3);
    EXPECT_EQ(limiter.coefficient, 1.0f);

    EXPECT_EQ(limiter.moveTo(5000.0f), 5000.0f) << "the first move after a reset takes the target";
    EXPECT_FALSE(limiter.reset);
    EXPECT_NEAR(limiter.moveTo(0.0f), 5000.0f - 564.48f, 1e-2);
    EXPECT_NEAR(limiter.moveTo(10000.0f), 5000.0f, 1e-2);
    EXPECT_NEAR(limiter.moveTo(10000.0f), 5000.0f + 564.48f, 1e-2);

    limiter.value = 100.0f;
    EXPECT_EQ(limiter.moveTo(100.01f), 100.01f) << "closer than the snap distance";
    EXPECT_EQ(limiter.moveTo(100.5f), 100.5f);

    limiter.prepare(96000.0f);
    EXPECT_NEAR(limiter.maximumStep, 96000.0f * 5e-5f / 64.0f * 16384.0f, 1e-2);
    limiter.reset = true;
    EXPECT_EQ(limiter.moveTo(-3.0f), -3.0f);
}

// A target that is no number moves the value by the largest step and leaves it a number, so the follower
// goes on from there once the target is a number again; a largest step that is no number (a smoothing time
// of NaN in a parameter's metadata) leaves the coefficient's share to move alone.
TEST(StepLimiterTest, ANaNStepOrTargetLeavesTheValueANumber)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    cStepLimiter limiter;
    limiter.maximumStep = 100.0f;
    limiter.coefficient = 0.5f;
    limiter.moveTo(1000.0f);
    const float moved = limiter.moveTo(nan);
    EXPECT_TRUE(std::isfinite(moved));
    EXPECT_EQ(100.0f, std::fabs(moved - 1000.0f));
    EXPECT_NEAR(1000.0f, limiter.moveTo(1000.0f), 50.0f) << "half the distance, at most a step";

    limiter.maximumStep = nan;
    limiter.value = 1000.0f;
    EXPECT_EQ(1500.0f, limiter.moveTo(2000.0f));
    EXPECT_EQ(1750.0f, limiter.moveTo(2000.0f));
}
