#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/dynamics/LimiterDSP.h"

namespace
{
constexpr int kLimiterDSPBatch = cLimiterDSP::kBatchSize;

// The top of 1.54 v - 0.54 v^3, at v = sqrt(1.54 / 1.62): 1.0009959.
const double kDSPCubicPeak = 2.0 / 3.0 * 1.54 * std::sqrt(1.54 / 1.62);

// The clipper in double: clamp, cubic scaled to top out at 1, ceiling.
double dspReferenceCurve(double x, double threshold)
{
    const double t = (threshold - 0.5) * 20.0;
    const double gIn = std::pow(10.0, -t / 20.0) * 0.72538453;
    const double v = std::min(1.0, std::max(-1.0, gIn * x));
    return (1.54 * v - 0.54 * v * v * v) / kDSPCubicPeak * std::pow(10.0, t / 20.0);
}

// Feeds batches of a constant-magnitude square wave and returns the follower.
float settle(cLimiterDSP& limiter, float amplitude, int batches)
{
    std::vector<float> left(kLimiterDSPBatch), right(kLimiterDSPBatch);
    for (int b = 0; b < batches; ++b)
    {
        for (int n = 0; n < kLimiterDSPBatch; ++n)
            left[n] = right[n] = (n % 2 ? amplitude : -amplitude);
        float* channels[] = {left.data(), right.data()};
        limiter.process(channels, true);
    }
    return limiter.getEnvelope();
}
} // namespace

TEST(LimiterDSPTest, ThresholdGains)
{
    struct Row
    {
        float threshold;
        double db;
    };
    for (const Row& row : {Row{0.0f, -10.0}, Row{0.25f, -5.0}, Row{0.5f, 0.0}, Row{1.0f, 10.0}})
    {
        const cLimiterGains gains = limiterGains(row.threshold);
        EXPECT_NEAR(gains.out, std::pow(10.0, row.db / 20.0), 1e-6 * gains.out) << row.threshold;
        EXPECT_NEAR(gains.in, std::pow(10.0, -row.db / 20.0) * 0.72538453, 1e-6 * gains.in) << row.threshold;
    }
    EXPECT_EQ(limiterGains(0.5f).in, 0.72538453f);
    EXPECT_EQ(limiterGains(0.5f).out, 1.0f);
    EXPECT_NEAR(limiterGains(1.0f).out, 3.1623, 1e-4);
    EXPECT_NEAR(limiterGains(0.0f).out, 0.3162, 1e-4);
}

TEST(LimiterDSPTest, TransferCurveKnownPoints)
{
    const cLimiterGains unity = limiterGains(0.5f);
    // 0.91098 before the curve is scaled to top out at 1, 0.91007 after.
    EXPECT_NEAR(limiterTransfer(1.0f, unity), 0.91098 / kDSPCubicPeak, 1e-5);
    EXPECT_NEAR(limiterTransfer(-1.0f, unity), -0.91098 / kDSPCubicPeak, 1e-5);
    // From 1.3786 on the clamp holds v at 1: the output is (1.54 - 0.54) / 1.0009959.
    const float clamped = static_cast<float>(1.0 / kDSPCubicPeak);
    for (float x : {1.3786f, 1.5f, 2.0f, 100.0f, 1e30f, INFINITY})
    {
        EXPECT_FLOAT_EQ(limiterTransfer(x, unity), clamped) << x;
        EXPECT_FLOAT_EQ(limiterTransfer(-x, unity), -clamped) << x;
    }
    EXPECT_EQ(limiterTransfer(0.0f, unity), 0.0f);
    // However quiet, an input leaves with the small-signal gain: none is rounded away (a -130 dBFS tail,
    // a lone least significant bit of a 24-bit file, a value far below any file's).
    for (const float quiet : {3e-7f, -1.1920929e-7f, 4e-12f, 1e-30f})
        EXPECT_NEAR(limiterTransfer(quiet, unity) / quiet, 1.54 / kDSPCubicPeak * 0.72538453, 1e-6) << quiet;
    // Small-signal gain 1.54 / 1.0009959 * 0.72538453 = 1.116 (+0.95 dB), at every threshold.
    for (float threshold : {0.0f, 0.5f, 1.0f})
    {
        const cLimiterGains gains = limiterGains(threshold);
        const float x = 0.001f / gains.in;
        EXPECT_NEAR(limiterTransfer(x, gains) / x, 1.54 / kDSPCubicPeak * 0.72538453, 2e-3) << threshold;
    }
    // The curve's top lies near v = 0.9750 (an input of 1.3441) and is the ceiling itself.
    float top = 0.0f;
    float topInput = 0.0f;
    for (int i = 0; i <= 20000; ++i)
    {
        const float x = 1.2f + 0.2f * float(i) / 20000.0f;
        if (limiterTransfer(x, unity) > top)
        {
            top = limiterTransfer(x, unity);
            topInput = x;
        }
    }
    EXPECT_EQ(top, 1.0f);
    EXPECT_NEAR(topInput * 0.72538453, std::sqrt(1.54 / 1.62), 1e-3);
}

// A file exported in fixed point clips above full scale: no input, at any "Threshold", may leave
// the limiter above its ceiling. Every float input around the curve's top is tried.
TEST(LimiterDSPTest, OutputNeverPassesTheCeiling)
{
    for (float threshold : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f})
    {
        const cLimiterGains gains = limiterGains(threshold);
        // Below |v| = 0.95 the curve rises monotonically far under its top; past 1 the clamp holds.
        float largest = 0.0f;
        const float last = 1.05f / gains.in;
        for (float x = 0.95f / gains.in; x <= last; x = std::nextafter(x, 2.0f * last))
        {
            largest = std::max(largest, std::fabs(limiterTransfer(x, gains)));
            largest = std::max(largest, std::fabs(limiterTransfer(-x, gains)));
        }
        for (float x : {2.0f, 1e30f, INFINITY})
            largest = std::max(largest, std::fabs(limiterTransfer(-x / gains.in, gains)));
        EXPECT_LE(largest, gains.out) << threshold;
        // And it gets there: the curve's top is the ceiling to within rounding.
        EXPECT_NEAR(largest, gains.out, 2e-7 * gains.out) << threshold;
    }
}

TEST(LimiterDSPTest, TransferCurveMatchesReference)
{
    for (float threshold : {0.0f, 0.3f, 0.5f, 1.0f})
    {
        const cLimiterGains gains = limiterGains(threshold);
        for (int i = -2000; i <= 2000; ++i)
        {
            const float x = float(i) / 500.0f;
            ASSERT_NEAR(limiterTransfer(x, gains), dspReferenceCurve(x, threshold), 1e-6 * gains.out)
                << "threshold " << threshold << " x " << x;
        }
    }
}

TEST(LimiterDSPTest, ProcessClipsEveryChannelAndFollowsThePeak)
{
    cLimiterDSP limiter;
    limiter.prepare(44100.0f);
    limiter.setThreshold(0.5f);
    std::vector<float> left(kLimiterDSPBatch), right(kLimiterDSPBatch);
    for (int n = 0; n < kLimiterDSPBatch; ++n)
    {
        left[n] = float(n - 32) / 16.0f;
        right[n] = float(n) / 128.0f;
    }
    const std::vector<float> inLeft = left, inRight = right;
    float* channels[] = {left.data(), right.data()};
    limiter.process(channels, true);
    for (int n = 0; n < kLimiterDSPBatch; ++n)
    {
        ASSERT_EQ(left[n], limiterTransfer(inLeft[n], limiter.getGains()));
        ASSERT_EQ(right[n], limiterTransfer(inRight[n], limiter.getGains()));
    }
    // Instant attack to the largest squared input sample (-2 squared).
    EXPECT_EQ(limiter.getEnvelope(), 4.0f);

    // A silent batch is left untouched and counts as peak 0: the follower releases by r.
    std::vector<float> marker(kLimiterDSPBatch, 7.0f);
    float* silent[] = {marker.data()};
    limiter.process(silent, false);
    EXPECT_EQ(marker, std::vector<float>(kLimiterDSPBatch, 7.0f));
    EXPECT_FLOAT_EQ(limiter.getEnvelope(), 4.0f * 0.975f);
    // Release: env = peak (1 - r) + env r for a peak below env.
    const float before = limiter.getEnvelope();
    std::vector<float> quiet(kLimiterDSPBatch, 0.5f);
    float* quietChannels[] = {quiet.data()};
    limiter.process(quietChannels, true);
    EXPECT_NEAR(limiter.getEnvelope(), 0.25 * 0.025 + double(before) * 0.975, 1e-6);
}

TEST(LimiterDSPTest, ReleaseIsTheSamePerSecondAtEveryRate)
{
    for (float rate : {44100.0f, 48000.0f, 88200.0f, 96000.0f})
    {
        cLimiterDSP limiter;
        limiter.prepare(rate);
        EXPECT_NEAR(limiter.getRelease(), std::pow(0.975, 44100.0 / rate), 1e-6) << rate;
        settle(limiter, 1.0f, 1);
        // About one second of silence.
        const int batches = static_cast<int>(std::lround(rate / 64.0f));
        std::vector<float> dummy(kLimiterDSPBatch);
        float* channels[] = {dummy.data()};
        for (int b = 0; b < batches; ++b)
            limiter.process(channels, false);
        EXPECT_NEAR(std::log(limiter.getEnvelope()), double(batches) * 44100.0 / rate * std::log(0.975), 0.05)
            << rate;
    }
}

// Outside the engine's flush-to-zero guard the follower's release would decay into denormals over
// silence (2.8e-44 after about 5 s). Flushed like the other recursions, through + 0.0001 - 0.0001,
// it stops where a release step falls below that sum's resolution, near -95 dB, where the meter reads 0.
TEST(LimiterDSPTest, FollowerReleasesToZeroWithoutDenormals)
{
    // The test is only meaningful while denormals exist in this thread.
    volatile float tiny = 1e-38f;
    ASSERT_EQ(std::fpclassify(tiny * 1e-3f), FP_SUBNORMAL) << "runs with flush-to-zero";

    for (float rate : {44100.0f, 96000.0f})
    {
        SCOPED_TRACE(rate);
        cLimiterDSP limiter;
        limiter.prepare(rate);
        settle(limiter, 1.0f, 1);
        std::vector<float> dummy(kLimiterDSPBatch);
        float* channels[] = {dummy.data()};
        const int batches = static_cast<int>(rate * 8.0f / kLimiterDSPBatch); // 8 s of silence
        int subnormal = 0;
        for (int b = 0; b < batches; ++b)
        {
            limiter.process(channels, false);
            if (std::fpclassify(limiter.getEnvelope()) == FP_SUBNORMAL)
                ++subnormal;
        }
        EXPECT_EQ(subnormal, 0);
        EXPECT_GE(limiter.getEnvelope(), 0.0f);
        EXPECT_LE(limiter.getEnvelope(), 1e-9f);
        EXPECT_EQ(limiter.getSaturation(), 0.0f);
    }
}

TEST(LimiterDSPTest, SaturationMeter)
{
    struct Row
    {
        double peakDb;
        float meter;
    };
    for (const Row& row : {Row{0.0, 1.0f}, Row{-6.0, 0.0f}, Row{-3.0, 0.5f}, Row{-1.5, 0.75f}, Row{6.0, 1.0f},
                           Row{-20.0, 0.0f}})
    {
        const float envelope = static_cast<float>(std::pow(10.0, row.peakDb / 10.0)); // squared peak
        EXPECT_NEAR(limiterSaturation(envelope), row.meter, 1e-5) << row.peakDb;
    }
    EXPECT_EQ(limiterSaturation(0.0f), 0.0f);
    EXPECT_EQ(limiterSaturation(2.5e-10f), 0.0f);

    // A steady full-scale input drives the meter to 1, a -6 dBFS one to 0, -3 dBFS to 0.5;
    // the block may publish it on every 16th batch.
    for (const Row& row : {Row{0.0, 1.0f}, Row{-6.0, 0.0f}, Row{-3.0, 0.5f}})
    {
        cLimiterDSP limiter;
        limiter.prepare(44100.0f);
        std::vector<float> samples(kLimiterDSPBatch);
        float* channels[] = {samples.data()};
        const float amplitude = static_cast<float>(std::pow(10.0, row.peakDb / 20.0));
        int due = 0;
        for (int b = 1; b <= 64; ++b)
        {
            std::fill(samples.begin(), samples.end(), amplitude);
            if (limiter.process(channels, true))
            {
                ++due;
                EXPECT_EQ(b % 16, 0);
            }
        }
        EXPECT_EQ(due, 4);
        EXPECT_NEAR(limiter.getSaturation(), row.meter, 1e-5) << row.peakDb;
    }
}

// One sample too large to square in a float (a stray 1e20 from a broken source) must not hold the meter at 1:
// the follower releases from it to the reading of what plays after, whether or not a switch fades.
TEST(LimiterDSPTest, AHugeSampleDoesNotHoldTheSaturationMeter)
{
    struct Row
    {
        double peakDb;
        bool fading;
    };
    for (const Row& row : {Row{-20.0, false}, Row{-3.0, false}, Row{-20.0, true}, Row{-3.0, true}})
    {
        SCOPED_TRACE(::testing::Message() << row.peakDb << (row.fading ? " while switching on" : ""));
        cLimiterDSP limiter;
        limiter.prepare(44100.0f);
        if (row.fading)
        {
            limiter.setEnabled(false);
            limiter.setEnabled(true); // fades in over the next four batches
        }
        const float amplitude = static_cast<float>(std::pow(10.0, row.peakDb / 20.0));
        std::vector<float> samples(kLimiterDSPBatch, amplitude);
        samples[10] = 1e20f;
        float* channels[] = {samples.data()};
        limiter.process(channels, true);
        EXPECT_TRUE(std::isfinite(samples[10]));
        for (int b = 0; b < 2000; ++b) // 2.9 s
        {
            std::fill(samples.begin(), samples.end(), amplitude);
            limiter.process(channels, true);
        }
        // The meter of a steady peak: 0 at -6 dBFS and below, rising 1/6 per dB to 1 at 0 dBFS.
        const double expected = std::clamp(1.0 + row.peakDb / 6.0, 0.0, 1.0);
        EXPECT_NEAR(limiter.getSaturation(), expected, 1e-3);
    }
}
