// The relation arithmetic against closed forms evaluated in double precision.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tamber/lua/LuaWithModelRelationOps.h"

using namespace RelationOps;

namespace
{

// Relative comparison; an expected 0 needs an exact 0.
void expectClose(double expected, float actual, const char* what)
{
    // A relative tolerance shrinks to nothing at 0, so zero is compared outright; -0.0f still
    // passes because it compares equal to 0.0f.
    if (expected == 0.0)
        EXPECT_EQ(0.0f, actual) << what;
    else
        EXPECT_NEAR(expected, actual, 1e-6 * std::fabs(expected)) << what;
}

// Rational curve through (0, 0), (0.5, c) and (1, 1). At t = 0.5 the denominator is 0.5 for every
// c, which leaves c; at c = 0.5 numerator and denominator reduce to t / 1, the straight line. For
// t 0.3, c 0.8: 0.24 / 0.38 = 0.632.
double curveRef(double t, double c)
{
    return t * c / (t * (2.0 * c - 1.0) + 1.0 - c);
}

double dbToGain(double dB)
{
    return std::pow(10.0, dB / 20.0);
}

// The float under test is computed while the table is being built, so the what text is the only
// trace of the call that produced a failing row.
struct Case
{
    const char* what;
    float actual;
    double expected;
};

} // namespace

TEST(RelationOpsTest, CurvePassesThroughItsThreePointsAndIsStraightAtOneHalf)
{
    for (const float c : {0.1f, 0.3f, 0.8f, 0.95f})
    {
        EXPECT_EQ(0.0f, curve(0.0f, c));
        EXPECT_FLOAT_EQ(1.0f, curve(1.0f, c));
        EXPECT_FLOAT_EQ(c, curve(0.5f, c));
    }
    for (const float t : {0.0f, 0.2f, 0.7f, 1.0f})
        EXPECT_FLOAT_EQ(t, curve(t, 0.5f));
    expectClose(curveRef(0.3, 0.8), curve(0.3f, 0.8f), "curve(0.3, 0.8)");
}

TEST(RelationOpsTest, GainLawsMatchTheirClosedForms)
{
    // The knob rows follow dB = 18k - 7 - 1/k, so 0.5 gives 9 - 7 - 2 = 0 dB, gain 1. The slider
    // rows follow 40s - 29 - 1/s. The inverse rows are the positive root of the matching
    // quadratic: for the slider, (dB + 29 + sqrt((dB + 29)^2 + 160)) / 80, where 29^2 + 160 = 1001
    // at 0 dB. Gain 1e-12 is -240 dB, whose root would be about 0.0043, yet an exact 0 is
    // expected.
    const Case cases[] = {
        {"k 0.5", knobToGain(0.5f), 1.0},
        {"k 1.0", knobToGain(1.0f), dbToGain(10.0)},
        {"k 0.25", knobToGain(0.25f), dbToGain(18 * 0.25 - 7 - 4)},
        {"k 0.004 (below threshold)", knobToGain(0.004f), 0.0},
        {"k 7 (limited to 4)", knobToGain(7.0f), dbToGain(18 * 4.0 - 7 - 0.25)},
        {"s 1.0", sliderToGain(1.0f), dbToGain(10.0)},
        {"s 0.6", sliderToGain(0.6f), dbToGain(40 * 0.6 - 29 - 1 / 0.6)},
        {"s 0.005 (below threshold)", sliderToGain(0.005f), 0.0},
        {"l 1.0", gainToKnob(1.0f), 0.5},
        {"l +10 dB", gainToKnob(3.1622777f), 1.0},
        {"l 100 (limited at +10 dB)", gainToKnob(100.0f), 1.0},
        {"l 1e-12", gainToKnob(1e-12f), 0.0},
        {"t 1.0", gainToSlider(1.0f), (29 + std::sqrt(1001.0)) / 80},
        {"t 0.1", gainToSlider(0.1f), (-20 + 29 + std::sqrt(400.0 - 58 * 20 + 1001)) / 80},
    };
    for (const Case& c : cases)
        expectClose(c.expected, c.actual, c.what);
}

TEST(RelationOpsTest, KnobAndGainLawsAreInverses)
{
    // The inputs stay between the low cut-offs and 1. Outside that span the laws flatten to gain 0
    // or stop at +10 dB, and no inverse could recover x.
    for (const float x : {0.05f, 0.2f, 0.5f, 0.8f, 1.0f})
    {
        EXPECT_NEAR(x, gainToKnob(knobToGain(x)), 2e-6f) << x;
        EXPECT_NEAR(x, gainToSlider(sliderToGain(x)), 2e-6f) << x;
    }
}

TEST(RelationOpsTest, KnobToAnyGainSpansMinZeroAndMaxDecibels)
{
    // 0.5 on the knob is always 0 dB here, and each half has its own range. Bent low half at 0.3:
    // curve(0.6, 0.3) = 0.391, so (0.196 - 0.5) * 48 = -14.6 dB. Bent high half at 0.9: curve(0.8,
    // 0.2) = 0.5, so 0.5 * 0.5 * 24 = 6 dB.
    const Case cases[] = {
        {"0", knobToAnyGain(0.0f, -24, 12, 0.5f, 0.5f), dbToGain(-24)},
        {"0.25", knobToAnyGain(0.25f, -24, 12, 0.5f, 0.5f), dbToGain(-12)},
        {"0.5", knobToAnyGain(0.5f, -24, 12, 0.5f, 0.5f), 1.0},
        {"0.75", knobToAnyGain(0.75f, -24, 12, 0.5f, 0.5f), dbToGain(6)},
        {"1", knobToAnyGain(1.0f, -24, 12, 0.5f, 0.5f), dbToGain(12)},
        // Bent halves: the low half follows curve(2x, 1 - minCurve), the high half curve(2x - 1, maxCurve).
        {"0.3 bent", knobToAnyGain(0.3f, -24, 12, 0.7f, 0.5f), dbToGain((0.5 * curveRef(0.6, 0.3) - 0.5) * 48)},
        {"0.9 bent", knobToAnyGain(0.9f, -24, 12, 0.5f, 0.2f), dbToGain(0.5 * curveRef(0.8, 0.2) * 24)},
    };
    for (const Case& c : cases)
        expectClose(c.expected, c.actual, c.what);
}

TEST(RelationOpsTest, QuantizeRoundsTowardZeroAfterAddingOneHalf)
{
    // Truncation makes negative input round differently from floor: with step 1, 2.5 + 0.5 gives
    // 3, while -1.7 + 0.5 = -1.2 gives -1 and not -2.
    const Case cases[] = {
        {"step 0.5, 2.6", quantize(2.6f, 0.5f), 1.5},
        {"step 4, 0.3", quantize(0.3f, 4.0f), 1.0},
        {"step 1, 2.5", quantize(2.5f, 1.0f), 3.0},
        {"step 0.5, -0.7", quantize(-0.7f, 0.5f), 0.0},
        {"step 1, -1.7", quantize(-1.7f, 1.0f), -1.0},
    };
    for (const Case& c : cases)
        expectClose(c.expected, c.actual, c.what);
}

TEST(RelationOpsTest, TruncationSaturatesAndMapsNaNToZero)
{
    // A plain C++ cast of an out-of-range float or a NaN to int is undefined, so the result for
    // both is pinned here. INT32_MAX has no exact float and rounds up to 2^31.
    EXPECT_EQ(2147483648.0f, quantize(1e20f, 1.0f)); // INT32_MAX as a float
    EXPECT_EQ(0.0f, quantize(std::nanf(""), 0.5f));
}

TEST(RelationOpsTest, RangeMappings)
{
    // fromTo normalises and clamps first, then bends: 2 of 0..10 is 0.2, curve(0.2, 0.3) = 0.0968,
    // giving 119.35 on 100..300. fromToKnob takes min, mid, max, so 0.75 lies halfway between 100
    // and 1000, at 550. Its low half uses minCurve as it is, unlike knobToAnyGain, which uses 1 -
    // minCurve. The left fade is 2 - 2x above one half and is not held at 0, hence -1 at 1.5.
    const Case cases[] = {
        {"f 5 of 0..10", fromTo(5, 0, 10, 0, 1, 0.5f), 0.5},
        {"f 20 clamps", fromTo(20, 0, 10, 0, 1, 0.5f), 1.0},
        {"f -3 clamps", fromTo(-3, 0, 10, 0, 1, 0.5f), 0.0},
        {"f 5 curve 0.8", fromTo(5, 0, 10, 0, 1, 0.8f), 0.8},
        {"f 2 onto 100..300 curve 0.3", fromTo(2, 0, 10, 100, 300, 0.3f), 100 + 200 * curveRef(0.2, 0.3)},
        {"F 0.25", fromToKnob(0.25f, 0, 100, 1000, 0.5f, 0.5f), 50},
        {"F 0.75", fromToKnob(0.75f, 0, 100, 1000, 0.5f, 0.5f), 550},
        {"F 0.5", fromToKnob(0.5f, 0, 100, 1000, 0.5f, 0.5f), 100},
        {"F 0.1 bent", fromToKnob(0.1f, 0, 100, 1000, 0.7f, 0.5f), 100 * curveRef(0.2, 0.7)},
        {"M straight", mulTriple(0.3f, 0.6f, 0.9f, 0.5f, 0.5f, 0.5f), 0.3 * 0.6 * 0.9},
        {"M curveA 0.8", mulTriple(0.5f, 1.0f, 1.0f, 0.8f, 0.5f, 0.5f), 0.8},
        {"X left at 0.75", crossFadeLeft(0.75f), 0.5},
        {"X right at 0.25", crossFadeRight(0.25f), 0.5},
        {"X left at 1.5", crossFadeLeft(1.5f), -1.0},
    };
    for (const Case& c : cases)
        expectClose(c.expected, c.actual, c.what);
    EXPECT_EQ(1.0f, crossFadeLeft(0.5f));
    EXPECT_EQ(1.0f, crossFadeRight(0.5f));
}

TEST(RelationOpsTest, ModulateAndClampStyles)
{
    struct Style
    {
        float style, a, m, expected;
    };
    // The style number selects the operation. At 0.8 the sum is held to -1..1: 0.5 - 2 gives -1.
    // The 0.88 rows agree with 1 - m held to 0.1..1: m 0.95 leaves 0.05 and is raised to 0.1, m
    // -0.5 would give 1.5 and is cut to 1. A NaN style must give the same 0.7 as style 1.0 does
    // for a 0.9, m 0.2.
    const Style cases[] = {
        {0.2f, 0.5f, 0.5f, 0.75f},  {0.3f, 0.5f, 0.5f, 0.25f},  {0.55f, 0.5f, 0.5f, 0.25f},
        {0.7f, 0.5f, 0.5f, 1.0f},   {0.8f, 0.5f, -2.0f, -1.0f}, {0.8f, 0.5f, 0.9f, 1.0f},
        {0.88f, 1.0f, 0.95f, 0.1f}, {0.88f, 1.0f, 0.3f, 0.7f},  {0.88f, 1.0f, -0.5f, 1.0f},
        {0.93f, 1.0f, -0.5f, 0.5f}, {0.93f, -1.0f, 0.0f, 0.0f}, {1.0f, 0.5f, 0.5f, 0.0f},
        {1.0f, 0.9f, 0.2f, 0.7f},   {std::nanf(""), 0.9f, 0.2f, 0.7f},
    };
    for (const Style& c : cases)
        EXPECT_NEAR(c.expected, modulateAndClamp(c.a, c.m, c.style), 1e-6f)
            << "style " << c.style << " a " << c.a << " m " << c.m;
}
