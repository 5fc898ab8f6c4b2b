#include "platform/dsp/OnePoleFilter.h"

#include <gtest/gtest.h>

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
