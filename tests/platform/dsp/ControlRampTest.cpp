#include "platform/dsp/ControlRamp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// A new target is reached along a straight line in the set time, landing exactly on it; a target that
// changes mid-way starts a new line from where the value stands.
TEST(ControlRampTest, MovesInAStraightLineOverTheSetTime)
{
    struct cCase
    {
        float rate;
        int samples; // 5 ms, rounded
    };
    for (const cCase& c : {cCase{44100.0f, 221}, cCase{48000.0f, 240}, cCase{96000.0f, 480}})
    {
        cControlRamp ramp;
        ramp.setLength(cControlRamp::kControlSeconds, c.rate);
        ramp.setTarget(0.25f);
        EXPECT_EQ(ramp.next(), 0.25f) << "the first target is taken at once";
        EXPECT_FALSE(ramp.isRamping());

        ramp.setTarget(1.25f);
        for (int n = 1; n <= c.samples; ++n)
        {
            const float v = ramp.next();
            ASSERT_NEAR(v, 0.25f + static_cast<float>(n) / static_cast<float>(c.samples), 1e-5f) << c.rate << " @" << n;
        }
        EXPECT_EQ(ramp.getCurrent(), 1.25f);
        EXPECT_FALSE(ramp.isRamping());
        EXPECT_EQ(ramp.next(), 1.25f);

        // Halfway, a new target: the line restarts from the value reached.
        ramp.setTarget(0.25f);
        for (int n = 0; n < c.samples / 2; ++n)
            ramp.next();
        const float reached = ramp.getCurrent();
        ramp.setTarget(2.0f);
        EXPECT_NEAR(ramp.next(), reached + (2.0f - reached) / static_cast<float>(c.samples), 1e-5f) << c.rate;
    }
}

// A target no line can reach (infinite) is taken at once, and a later finite one ramps from it;
// restart() makes the next target immediate.
TEST(ControlRampTest, InfiniteTargetsAndRestarts)
{
    cControlRamp ramp;
    ramp.setLength(0.005f, 44100.0f);
    ramp.setTarget(0.0f);
    ramp.setTarget(std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isinf(ramp.next()));
    ramp.restart();
    ramp.setTarget(0.5f);
    EXPECT_EQ(ramp.next(), 0.5f);
    EXPECT_FALSE(ramp.isRamping());

    // A length below one sample still moves in one sample.
    ramp.setLength(0.0f, 44100.0f);
    ramp.setTarget(1.0f);
    EXPECT_EQ(ramp.next(), 1.0f);
}
