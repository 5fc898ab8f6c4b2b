#include "platform/effects/ModOscillator.h"

#include <gtest/gtest.h>

#include <cmath>

// The fitted polynomial's worst error is just under 0.001, near a tenth of a cycle from each zero.
TEST(ModOscillatorTest, PolySineFollowsTheSine)
{
    double worst = 0.0;
    for (int i = 0; i < 100000; ++i)
    {
        const float phase = static_cast<float>(i) / 100000.0f;
        worst = std::max(worst, std::fabs(polySine(phase) - std::sin(2.0 * M_PI * phase)));
        if (phase < 0.5f)
        {
            ASSERT_NEAR(polySine(phase + 0.5f), -polySine(phase), 1e-6) << phase;
        }
    }
    EXPECT_LT(worst, 0.001);
    EXPECT_GT(worst, 0.0009) << "a different curve than the fitted one";
    EXPECT_NEAR(polySine(0.0f), 0.0f, 1e-6);
    EXPECT_NEAR(polySine(0.5f), 0.0f, 1e-6);
    EXPECT_NEAR(polySine(0.25f), 1.0f, 1e-6);
    EXPECT_NEAR(polySine(0.75f), -1.0f, 1e-6);
}

TEST(ModOscillatorTest, StepGivesTheValueBeforeTheStepAndWraps)
{
    cModOscillator oscillator;
    oscillator.secondsPerSample = 1.0f / 1000.0f;
    oscillator.setFrequency(250.0f); // a quarter cycle per sample
    EXPECT_FLOAT_EQ(oscillator.increment, 0.25f);
    const float expected[] = {0.0f, 1.0f, 0.0f, -1.0f, 0.0f};
    for (float value : expected)
        EXPECT_NEAR(oscillator.step(), value, 1e-6);
    EXPECT_GE(oscillator.phase, 0.0f);
    EXPECT_LT(oscillator.phase, 1.0f);
}

TEST(ModOscillatorTest, WrapPhaseBringsAnyValueIntoOneCycle)
{
    struct cCase
    {
        float in, out;
    };
    for (const cCase c : {cCase{1.5f, 0.5f}, cCase{-0.2f, 0.8f}, cCase{0.0f, 0.0f}, cCase{7.25f, 0.25f},
                          cCase{NAN, 0.0f}, cCase{INFINITY, 0.0f}})
        EXPECT_NEAR(wrapPhase(c.in), c.out, 1e-6) << c.in;
}

// Any step wraps in constant time: huge ones land somewhere in the cycle, negative ones run backwards, and a
// step that is no number counts as 0. A loop that subtracted whole cycles one by one never ended on these.
TEST(ModOscillatorTest, AnyStepKeepsThePhaseInOneCycle)
{
    struct cCase
    {
        float increment;
        float phaseAfterTwoSteps; // from phase 0.25; -1 when only the range is known
    };
    for (const cCase c : {cCase{-0.1f, 0.05f}, cCase{-1.0f, 0.25f}, cCase{1e9f, -1.0f}, cCase{3e38f, -1.0f},
                          cCase{INFINITY, 0.25f}, cCase{-INFINITY, 0.25f}, cCase{NAN, 0.25f}})
    {
        cModOscillator oscillator;
        oscillator.phase = 0.25f;
        oscillator.increment = c.increment;
        for (int k = 0; k < 2; ++k)
            EXPECT_TRUE(std::isfinite(oscillator.step())) << c.increment;
        EXPECT_GE(oscillator.phase, 0.0f) << c.increment;
        EXPECT_LT(oscillator.phase, 1.0f) << c.increment;
        if (c.phaseAfterTwoSteps >= 0.0f)
        {
            EXPECT_NEAR(oscillator.phase, c.phaseAfterTwoSteps, 1e-6) << c.increment;
        }
    }
}

TEST(ModOscillatorTest, FastSineIsTheFittedSineAndIgnoresItsSecondArgument)
{
    // The fit written out per quarter: x from the distance to the nearest peak, s the half's sign.
    const auto fitted = [](double p) {
        const double d = p < 0.25 ? 0.25 - p : p < 0.5 ? p - 0.25 : p < 0.75 ? 0.75 - p : p - 0.75;
        const double x = d * d;
        const double s = p < 0.5 ? 1.0 : -1.0;
        return s * 1.0011952 * ((57.341507 * x - 19.564743) * x + 0.9988062);
    };
    for (float p : {0.0f, 0.05f, 0.1f, 0.2f, 0.25f, 0.3f, 0.45f, 0.5f, 0.6f, 0.7f, 0.75f, 0.8f, 0.95f, 0.999f})
    {
        EXPECT_NEAR(fitted(p), fastSine(p, -0.5f), 1e-6) << p;
        EXPECT_NEAR(std::sin(2.0 * M_PI * p), fastSine(p, -0.5f), 0.001) << p;
        EXPECT_EQ(fastSine(p, -0.5f), fastSine(p, 17.0f)) << p;
    }
}
