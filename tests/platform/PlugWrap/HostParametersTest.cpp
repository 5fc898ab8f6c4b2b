/*
 * Pins how a parameter's step count and normalised default map to what a host is shown: choice or
 * float, the value of a choice, the default choice and a float parameter's identifier. The helpers
 * are called with literals and the tests share no state.
 */
#include "platform/PlugWrap/HostParameters.h"

#include <gtest/gtest.h>

using namespace PlugWrap;

TEST(HostParametersTest, StepCountsChooseChoiceOrFloat)
{
    EXPECT_TRUE(isChoiceParameter(2));
    EXPECT_TRUE(isChoiceParameter(1000));
    EXPECT_FALSE(isChoiceParameter(1001));
    EXPECT_FALSE(isChoiceParameter(2147483647));
}

TEST(HostParametersTest, ChoiceValuesSpanZeroToOne)
{
    EXPECT_FLOAT_EQ(choiceValue(0, 4), 0.0f);
    EXPECT_FLOAT_EQ(choiceValue(1, 4), 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(choiceValue(2, 4), 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(choiceValue(3, 4), 1.0f);
    // A lone choice leaves no span to divide by, as steps - 1 is 0.
    EXPECT_FLOAT_EQ(choiceValue(0, 1), 0.0f);
}

// The default choice is the one nearest the normalised default, not its integer part
// (which would put every default below 1 on the first choice).
TEST(HostParametersTest, ChoiceDefaultIsTheNearestChoice)
{
    struct Case
    {
        float normalised;
        int32_t steps;
        int32_t index;
    };
    // 0.66 of 4 steps is 0.66 * 3 = 1.98, so choice 2; the tie 0.5 of 2 goes up to 1, and inputs
    // outside 0 ... 1 end on the first or last choice.
    for (const Case c : {Case{0.0f, 4, 0}, Case{1.0f / 3.0f, 4, 1}, Case{0.5f, 3, 1}, Case{0.66f, 4, 2},
                         Case{1.0f, 4, 3}, Case{0.49f, 2, 0}, Case{0.5f, 2, 1}, Case{0.7f, 1, 0},
                         Case{-0.2f, 5, 0}, Case{1.5f, 5, 4}, Case{0.25f, 1000, 250}})
        EXPECT_EQ(choiceDefaultIndex(c.normalised, c.steps), c.index) << c.normalised << " of " << c.steps;
}

TEST(HostParametersTest, FloatParametersKeepTheirLegacyIdentifiers)
{
    EXPECT_EQ(floatParameterId("S7 FLEX1 Cut Lo"), "S7 KICK1 Cut Lo");
    EXPECT_EQ(floatParameterId("S7 FLEX1 Cut Hi"), "S7 KICK1 Cut Hi");
    EXPECT_EQ(floatParameterId("sfx_Attack"), "sfx_Attack");
}
