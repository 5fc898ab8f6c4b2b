#include "platform/dsp/AppliedValue.h"

#include <gtest/gtest.h>

#include <limits>

// A sequence of values offered to changed() and whether each must count as a change: the first
// always, an equal one never (0 and −0 are equal), a NaN every time.
TEST(AppliedValueTest, ChangedOnlyWhenTheValueDiffers)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct
    {
        float value;
        bool changed;
    } const steps[] = {
        {0.5f, true}, {0.5f, false}, {0.25f, true}, {0.0f, true}, {-0.0f, false},
        {nan, true},  {nan, true},   {0.25f, true}, {inf, true},  {inf, false},
    };
    cAppliedValue applied;
    int index = 0;
    for (const auto& step : steps)
        EXPECT_EQ(applied.changed(step.value), step.changed) << "step " << index++;
}

TEST(AppliedValueTest, ForgetMakesTheSameValueApplyAgain)
{
    cAppliedValue applied;
    EXPECT_TRUE(applied.changed(0.7f));
    EXPECT_FALSE(applied.changed(0.7f));
    applied.forget();
    EXPECT_TRUE(applied.changed(0.7f));
    EXPECT_EQ(applied.value, 0.7f);
}
