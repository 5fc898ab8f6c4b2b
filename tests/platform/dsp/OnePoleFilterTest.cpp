#include "platform/dsp/OnePoleFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{

// Outputs are kept to whole steps of 2⁻³⁷ (the spacing of floats near 0.0001): a decay settles there or at zero,
// never among denormals.
bool settledOutsideDenormals(float y)
{
    return std::fpclassify(y) != FP_SUBNORMAL && std::fabs(y) < 1e-9f && std::fmod(std::fabs(y), 0x1p-37f) == 0.0f;
}

} // namespace

// Impulse response of y = g·x + p·y: g·pⁿ.
TEST(OnePoleFilterTest, LowPassImpulseResponseIsGeometricAndSettlesOutsideDenormals)
{
    const double p = 0.9;
    const double g = 1.0 - p;
    cOnePoleLowPass lowPass;
    for (int n = 0; n < 40; ++n)
    {
        const float y = lowPass.process(n == 0 ? 1.0f : 0.0f, static_cast<float>(g), static_cast<float>(p));
        EXPECT_NEAR(y, g * std::pow(p, n), 1e-7) << n;
    }
    for (int n = 0; n < 400; ++n)
        ASSERT_NE(std::fpclassify(lowPass.process(0.0f, static_cast<float>(g), static_cast<float>(p))), FP_SUBNORMAL);
    EXPECT_TRUE(settledOutsideDenormals(lowPass.output)) << lowPass.output;
    lowPass.output = 0.5f;
    lowPass.reset();
    EXPECT_EQ(lowPass.output, 0.0f);
}

// Step response of y = g·(x − x₁) + p·y: g·pⁿ, so a constant input dies away; reset forgets input and output.
TEST(OnePoleFilterTest, HighPassStepResponseDecaysFromItsGain)
{
    const double p = 0.8;
    const double g = (1.0 + p) / 2.0;
    cOnePoleHighPass highPass;
    for (int n = 0; n < 30; ++n)
        EXPECT_NEAR(highPass.process(1.0f, static_cast<float>(g), static_cast<float>(p)), g * std::pow(p, n), 1e-7)
            << n;
    EXPECT_EQ(highPass.input, 1.0f);
    for (int n = 0; n < 200; ++n)
        ASSERT_NE(std::fpclassify(highPass.process(1.0f, static_cast<float>(g), static_cast<float>(p))), FP_SUBNORMAL);
    EXPECT_TRUE(settledOutsideDenormals(highPass.output)) << highPass.output;
    highPass.reset();
    EXPECT_EQ(highPass.input, 0.0f);
    EXPECT_NEAR(highPass.process(0.5f, static_cast<float>(g), static_cast<float>(p)), 0.5 * g, 1e-7);
}

TEST(OnePoleCoefficientsTest, StartsUnsetAndComputesThePole)
{
    cOnePoleCoefficients record;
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

    record.update(-0.2f);
    EXPECT_EQ(record.frequency, 0.0f);
    EXPECT_EQ(record.pole, 1.0f);
    EXPECT_EQ(record.lowPassGain, 0.0f);
    record.update(NAN);
    EXPECT_EQ(record.frequency, 0.0f);
}

// 1 − e^(−2πf) against a double reference: the filter's form holds f below Nyquist, the follower's form
// goes on toward 1 (a time shorter than a sample); both agree with the coefficients type below Nyquist.
TEST(OnePoleCoefficientsTest, CoefficientFunctionsAndTheirNyquistHold)
{
    for (const double f : {0.0, 0.001, 0.1, 0.3, 0.49999, 0.5, 1.0, 3.0})
    {
        const double unclamped = 1.0 - std::exp(-2.0 * M_PI * f);
        const double held = 1.0 - std::exp(-2.0 * M_PI * std::min(f, 0.49999));
        EXPECT_NEAR(unclamped, onePoleCoefficientUnclamped(static_cast<float>(f)), 2e-7) << f;
        EXPECT_NEAR(held, onePoleCoefficient(static_cast<float>(f)), 2e-7) << f;
        if (f < 0.5)
        {
            cOnePoleCoefficients record;
            record.update(static_cast<float>(f));
            EXPECT_EQ(onePoleCoefficientUnclamped(static_cast<float>(f)), record.lowPassGain) << f;
        }
    }
    EXPECT_GT(onePoleCoefficientUnclamped(3.0f), onePoleCoefficient(3.0f) + 0.04f);
}
