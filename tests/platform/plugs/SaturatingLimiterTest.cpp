/*
 * Checks a limiter plug against a double-precision copy of its cubic curve, then checks its level
 * meter and its parameter table. Where a test sets parameters it does so before prepare, and
 * process then overwrites the buffers it is given. Passing one buffer as both left and right feeds
 * a single channel. The meter carries over from one process call to the next, so the meter tests
 * depend on the order and number of their calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/plugs/SaturatingLimiter.h"

namespace
{

// The curve in double, for reference: u = x 10^(-t/20) 0.72538453, y = 1.54c - 0.54c^3, out = y 10^(t/20).
double reference(double x, double threshold)
{
    const double u = x * std::pow(10.0, -threshold / 20.0) * 0.72538453;
    const double c = std::clamp(u, -1.0, 1.0);
    return (1.54 * c - 0.54 * c * c * c) * std::pow(10.0, threshold / 20.0);
}

// A straight line from one value to the other, both ends included. It needs at least two frames:
// with one, the division is 0 / 0 and the sample becomes NaN.
std::vector<float> ramp(float from, float to, size_t frames)
{
    std::vector<float> samples(frames);
    for (size_t i = 0; i < frames; ++i)
        samples[i] = from + (to - from) * static_cast<float>(i) / static_cast<float>(frames - 1);
    return samples;
}

TEST(AESaturatingLimiterTest, CurveAtZeroDecibels)
{
    cAESaturatingLimiter plug;
    plug.setParam(0, 0.0f);
    plug.prepare(64, false, 44100.0f);
    std::vector<float> samples(64, 1.0f);
    // 1.3786 x 0.72538453 is just above 1, so this is about the smallest input that reaches the
    // clamp, where 1.54 - 0.54 gives exactly 1.
    samples[1] = 1.3786f;
    samples[2] = 5.0f;
    samples[3] = -2.0f;
    samples[4] = 0.5f;
    bool silent = false;
    plug.process(64, false, silent, samples.data(), samples.data());
    // The curve in double at the input the +8/-8 step leaves of 0.72538453.
    const double u = static_cast<double>((0.72538453f + 8.0f) - 8.0f);
    // Near 8 a float resolves only about 1e-6, so the +8/-8 step can move u by more than this
    // tolerance allows. The expected value therefore has to start from the same rounded u.
    EXPECT_NEAR(samples[0], 1.54 * u - 0.54 * u * u * u, 1.2e-7);
    EXPECT_NEAR(samples[0], 0.91098, 5e-6);
    EXPECT_EQ(samples[1], 1.0f);
    EXPECT_EQ(samples[2], 1.0f);
    EXPECT_EQ(samples[3], -1.0f);
    EXPECT_NEAR(samples[4], reference(0.5, 0.0), 1e-6);
}

TEST(AESaturatingLimiterTest, OutputStaysUnderTheThreshold)
{
    for (const float threshold : {-6.0f, -20.0f, 3.0f})
    {
        cAESaturatingLimiter plug;
        plug.setParam(0, threshold);
        plug.prepare(64, true, 48000.0f);
        // The channels run in opposite directions, so at any index they hold different input, and
        // both ends of each ramp lie well inside the clamped range.
        std::vector<float> left = ramp(-4.0f, 4.0f, 4096), right = ramp(4.0f, -4.0f, 4096);
        const std::vector<float> input = left;
        bool silent = false;
        plug.process(4096, false, silent, left.data(), right.data());
        // The cubic peaks slightly before the clamp: at c = sqrt(1.54 / 1.62) = 0.975 it gives
        // 1.000996, not 1. The ceiling is therefore 1.001 times the threshold gain.
        const double ceiling = 1.001 * std::pow(10.0, threshold / 20.0);
        for (size_t i = 0; i < left.size(); ++i)
        {
            ASSERT_LE(std::fabs(left[i]), ceiling * 1.000001) << threshold << " " << i;
            ASSERT_LE(std::fabs(right[i]), ceiling * 1.000001) << threshold << " " << i;
            ASSERT_NEAR(left[i], reference(input[i], threshold), 2e-6 * ceiling) << threshold << " " << i;
        }
    }
    EXPECT_NEAR(1.001 * std::pow(10.0, -6.0 / 20.0), 1.001 * 0.50119, 1e-5);
}

TEST(AESaturatingLimiterTest, UnsetThresholdGivesSilenceAndTheFloor)
{
    cAESaturatingLimiter plug;
    plug.prepare(64, true, 44100.0f);
    std::vector<float> left(64, 0.5f), right(64, -0.5f);
    bool silent = false;
    plug.process(64, false, silent, left.data(), right.data());
    EXPECT_EQ(left, std::vector<float>(64, 0.0f));
    EXPECT_EQ(right, std::vector<float>(64, 0.0f));
    EXPECT_FLOAT_EQ(plug.getMeter(0), -250.0f);
}

TEST(AESaturatingLimiterTest, MeterFallsTwentyFourDecibelsOverTheDecayTime)
{
    cAESaturatingLimiter plug;
    plug.setParam(0, 0.0f);
    plug.setParam(1, 500.0f);
    plug.prepare(64, false, 44100.0f);
    std::vector<float> loud(64, 2.0f);
    bool silent = false;
    plug.process(64, false, silent, loud.data(), loud.data());
    const float start = plug.getMeter(0);
    EXPECT_GT(start, -40.0f);

    // 344 silent calls of 64: 22016 of the 22050 samples the decay time spans.
    std::vector<float> quiet(64, 0.0f);
    // The meter has to keep falling on blocks flagged silent. The expected drop is 24 x 22016 /
    // 22050 = 23.96 dB.
    for (int call = 0; call < 344; ++call)
    {
        silent = true;
        plug.process(64, false, silent, quiet.data(), quiet.data());
        ASSERT_TRUE(silent);
    }
    EXPECT_NEAR(start - plug.getMeter(0), 24.0 * 22016.0 / 22050.0, 0.1);
    EXPECT_EQ(quiet, std::vector<float>(64, 0.0f));
}

TEST(AESaturatingLimiterTest, MeterIsTheRmsOfTheRemovedPart)
{
    cAESaturatingLimiter plug;
    plug.setParam(0, 0.0f);
    plug.setParam(1, 1000.0f);
    plug.prepare(64, false, 44100.0f);
    std::vector<float> samples(64, 2.0f);
    bool silent = false;
    plug.process(64, false, silent, samples.data(), samples.data());
    // u = 2 x 0.72538453, y = 1: 64 equal errors.
    const double u = 2.0 * 0.72538453;
    // The decay time in samples: 1000 ms at 44100 Hz.
    const double t = 44100.0;
    // Decay factor of the squared error for one sample. Over t samples it multiplies up to
    // 10^-2.4, which is 24 dB down in power.
    const double base = std::exp(-1.0 / t * 2.4 * std::log(10.0));
    // The decay of all 64 samples applies to the whole block's sum, and 1 - base turns that sum
    // into a mean. Here this comes to about -27.9 dB.
    const double accumulator = 64.0 * (u - 1.0) * (u - 1.0) * std::pow(base, 64.0);
    EXPECT_NEAR(plug.getMeter(0), 20.0 * std::log10(std::sqrt(accumulator * (1.0 - base))), 0.01);

    // Bypass clears it.
    plug.process(64, true, silent, samples.data(), samples.data());
    EXPECT_FLOAT_EQ(plug.getMeter(0), -250.0f);
}

TEST(AESaturatingLimiterTest, OneBufferGivenTwiceIsScaledOnce)
{
    cAESaturatingLimiter plug;
    plug.setParam(0, -6.0f);
    plug.prepare(64, true, 44100.0f);
    std::vector<float> samples(64, 0.3f);
    bool silent = false;
    plug.process(64, false, silent, samples.data(), samples.data());
    // A second pass over the shared buffer would send the result through the curve again and miss
    // this value.
    EXPECT_NEAR(samples[0], reference(0.3, -6.0), 1e-6);
}

TEST(AESaturatingLimiterTest, ParametersAndRanges)
{
    cAESaturatingLimiter plug;
    EXPECT_EQ(plug.getParamIndex("threshold"), 0);
    EXPECT_EQ(plug.getParamIndex("dispdecay"), 1);
    EXPECT_EQ(plug.getParamIndex("Threshold"), -1);
    float min = 3.0f, max = 4.0f;
    // Index 2 is past the last parameter, so both outputs must keep the values they came in with.
    plug.getParamRange(2, min, max);
    EXPECT_EQ(min, 3.0f);
    EXPECT_EQ(max, 4.0f);
    plug.getParamRange(1, min, max);
    EXPECT_EQ(min, 1.0f);
    EXPECT_EQ(max, 100000.0f);
    plug.getParamRange(0, min, max);
    EXPECT_EQ(min, -100.0f);
    EXPECT_EQ(max, 100.0f);
    std::string text = "keep";
    EXPECT_FALSE(plug.paramToText(0, text, 0.0f));
    EXPECT_EQ(text, "keep");
}

} // namespace
