#include "platform/dynamics/LimiterBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "ChainBlockTestSupport.h"

using namespace ChainTest;

namespace
{

constexpr int32_t kLimiterBatch = Block::kBatchSize;

// The top of 1.54 v - 0.54 v^3, at v = sqrt(1.54 / 1.62): 1.0009959.
const double kCubicPeak = 2.0 / 3.0 * 1.54 * std::sqrt(1.54 / 1.62);

// The clipper in double: clamp, cubic scaled to top out at 1, ceiling.
double referenceCurve(double x, double threshold)
{
    const double t = (threshold - 0.5) * 20.0;
    const double v = std::clamp(std::pow(10.0, -t / 20.0) * 0.72538453 * x, -1.0, 1.0);
    return (1.54 * v - 0.54 * v * v * v) / kCubicPeak * std::pow(10.0, t / 20.0);
}

// Input levels from -4 to 4, one per sample, different on the right channel.
float rampWave(int64_t n, int32_t c)
{
    return static_cast<float>((double(n % kLimiterBatch) / 8.0 - 4.0) * (c == 0 ? 1.0 : -0.75));
}

class LimiterBlockTest : public ::testing::Test
{
protected:
    Block::pBlock makeLimiter(const std::string& argument = "")
    {
        Block::pBlock block = Block::createLimiterBlock(env.args("cLimiter", "Root/Limiter", "Limiter_", argument));
        BlockTest::connect(source, "out", block, "in");
        block->prepare(44100.0f);
        return block;
    }

    // Pulls one batch of "out" and delivers the store's queue first, as the engine does.
    void run(const Block::pBlock& limiter, int32_t timeStamp)
    {
        env.deliver();
        pullBatch(limiter, "out", out, timeStamp);
    }

    // A steady square wave of the given peak.
    void feedSquare(float peak)
    {
        source->wave = [peak](int64_t n, int32_t) { return n % 2 ? peak : -peak; };
    }

    cChainEnvironment env;
    std::shared_ptr<cFunctionSource> source =
        std::make_shared<cFunctionSource>(env.args("cSource", "Root/Source"), rampWave);
    Block::cAudioBatchBuffer out{2};
};

} // namespace

TEST_F(LimiterBlockTest, ParametersAndMeterKeys)
{
    const Block::pBlock limiter = makeLimiter();
    EXPECT_EQ(env.get("Limiter_Enable"), 1.0f);
    EXPECT_EQ(env.get("Limiter_Threshold"), 0.5f);
    EXPECT_EQ(env.get("Limiter_Saturation"), 0.0f);
    EXPECT_EQ(env.get("Limiter_Saturation.AudioToGui"), 1.0f);
    EXPECT_EQ(env.get("GuiWindowIsOpen"), 0.0f);
    EXPECT_NE(env.store->find("Limiter_Threshold.meta"), -1);
    EXPECT_EQ(env.store->find("Limiter_Saturation.meta"), -1);
}

TEST_F(LimiterBlockTest, TransferCurveThroughTheBlock)
{
    const Block::pBlock limiter = makeLimiter();
    int32_t stamp = 0;
    for (const float threshold : {0.0f, 0.25f, 0.5f, 1.0f})
    {
        SCOPED_TRACE(threshold);
        env.set("Limiter_Threshold", threshold);
        run(limiter, stamp += kLimiterBatch);
        ASSERT_EQ(out.fGain, 1.0f);
        for (int32_t c = 0; c < 2; ++c)
            for (int32_t i = 0; i < kLimiterBatch; ++i)
            {
                const double x = source->at(i, c);
                const double expected = referenceCurve(x, threshold);
                ASSERT_NEAR(out.fChannels[c][i], expected, 1e-6 * std::max(1.0, std::fabs(expected))) << x;
            }
    }

    // The limiter's known points at "Threshold" 0.5.
    env.set("Limiter_Threshold", 0.5f);
    source->wave = [](int64_t n, int32_t) {
        const float inputs[] = {1.0f, -1.0f, 1.3786f, -1.3786f, 2.0f, -100.0f};
        return inputs[(n % kLimiterBatch) % 6];
    };
    run(limiter, stamp += kLimiterBatch);
    // 0.91098 and 1 before the scaling to the cubic's top, 0.0086 dB lower after it.
    EXPECT_NEAR(out.fChannels[0][0], 0.91098 / kCubicPeak, 1e-5);
    EXPECT_NEAR(out.fChannels[0][1], -0.91098 / kCubicPeak, 1e-5);
    for (int32_t i = 2; i < 6; ++i)
        EXPECT_FLOAT_EQ(out.fChannels[0][i], static_cast<float>((i % 2 ? -1.0 : 1.0) / kCubicPeak)) << i;
}

TEST_F(LimiterBlockTest, DisabledPassesBitForBit)
{
    const Block::pBlock limiter = makeLimiter();
    env.set("Limiter_Enable", 0.0f);
    env.set("Limiter_Threshold", 0.0f);
    run(limiter, 0);
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t i = 0; i < kLimiterBatch; ++i)
            ASSERT_EQ(out.fChannels[c][i], source->at(i, c));

    // A value that is no number stands for the last real one: still off.
    env.set("Limiter_Enable", std::nanf(""));
    run(limiter, kLimiterBatch);
    for (int32_t i = 0; i < kLimiterBatch; ++i)
        ASSERT_EQ(out.fChannels[0][i], source->at(kLimiterBatch + i, 0));

    // Any other value limits (once the switch has faded in).
    env.set("Limiter_Enable", 0.5f);
    for (int32_t b = 2; b <= 6; ++b)
        run(limiter, b * kLimiterBatch);
    EXPECT_NEAR(out.fChannels[0][0], referenceCurve(source->at(6 * kLimiterBatch, 0), 0.0), 1e-5);
}

// Switched on or off while audio plays, the output moves from one state to the other by a linear
// cross-fade over 5 ms (220.5 samples at 44.1 kHz), sample by sample, and then stays there.
TEST_F(LimiterBlockTest, SwitchCrossFadesOverFiveMilliseconds)
{
    const Block::pBlock limiter = makeLimiter();
    env.set("Limiter_Enable", 0.0f);
    run(limiter, 0);
    const double fadeSamples = 0.005 * 44100.0;
    int32_t stamp = 0;
    for (const float enable : {1.0f, 0.0f})
    {
        SCOPED_TRACE(enable);
        env.set("Limiter_Enable", enable);
        for (int32_t b = 0; b < 6; ++b)
        {
            run(limiter, stamp += kLimiterBatch);
            for (int32_t c = 0; c < 2; ++c)
                for (int32_t i = 0; i < kLimiterBatch; ++i)
                {
                    const double x = source->at(i, c);
                    const double share = std::min(1.0, double(b * kLimiterBatch + i + 1) / fadeSamples);
                    const double on = enable != 0.0f ? share : 1.0 - share;
                    ASSERT_NEAR(out.fChannels[c][i], x + (referenceCurve(x, 0.5) - x) * on, 1e-4)
                        << "batch " << b << " sample " << i << " channel " << c;
                }
        }
    }
    // Off and faded out: bit for bit.
    run(limiter, stamp += kLimiterBatch);
    for (int32_t i = 0; i < kLimiterBatch; ++i)
        ASSERT_EQ(out.fChannels[0][i], source->at(i, 0));
}

TEST_F(LimiterBlockTest, LazyGainIsAppliedBeforeTheCurve)
{
    // A batch flagged with gain 2 carries half-size samples: the curve must see the real level.
    const Block::pBlock limiter = makeLimiter();
    source->wave = [](int64_t, int32_t) { return 0.5f; };
    source->gain = 2.0f;
    run(limiter, 0);
    EXPECT_EQ(out.fGain, 1.0f);
    EXPECT_NEAR(out.fChannels[0][0], referenceCurve(1.0, 0.5), 1e-5);
    EXPECT_NEAR(out.fChannels[1][kLimiterBatch - 1], referenceCurve(1.0, 0.5), 1e-5);
}

TEST_F(LimiterBlockTest, SaturationMeter)
{
    struct Case
    {
        float peak;
        float saturation; // 0 at -6 dBFS, 1 at 0 dBFS
    };
    const Case cases[] = {
        {1.0f, 1.0f}, {2.0f, 1.0f}, {std::pow(10.0f, -3.0f / 20.0f), 0.5f}, {std::pow(10.0f, -6.0f / 20.0f), 0.0f},
        {0.1f, 0.0f}};
    env.set("GuiWindowIsOpen", 1.0f);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.peak);
        const Block::pBlock limiter = makeLimiter();
        env.set("Limiter_Saturation", -1.0f);
        feedSquare(c.peak);
        for (int32_t b = 0; b < 15; ++b)
            run(limiter, b * kLimiterBatch);
        EXPECT_EQ(env.get("Limiter_Saturation"), -1.0f) << "written before the 16th batch";
        run(limiter, 15 * kLimiterBatch);
        EXPECT_NEAR(env.get("Limiter_Saturation"), c.saturation, 1e-5f);
    }
}

TEST_F(LimiterBlockTest, MeterStandsStillWhileTheWindowIsClosedOrTheLimiterOff)
{
    const Block::pBlock limiter = makeLimiter();
    feedSquare(1.0f);
    env.set("Limiter_Saturation", 0.25f);
    for (int32_t b = 0; b < 32; ++b)
        run(limiter, b * kLimiterBatch);
    EXPECT_EQ(env.get("Limiter_Saturation"), 0.25f);

    env.set("GuiWindowIsOpen", 1.0f);
    env.set("Limiter_Enable", 0.0f);
    for (int32_t b = 32; b < 64; ++b)
        run(limiter, b * kLimiterBatch);
    EXPECT_EQ(env.get("Limiter_Saturation"), 0.25f);
    EXPECT_EQ(static_cast<Block::cLimiterBlock&>(*limiter).getDSP().getEnvelope(), 1.0f);
}

TEST_F(LimiterBlockTest, MonoLimitsOneChannel)
{
    const Block::pBlock limiter = makeLimiter("mono");
    EXPECT_EQ(limiter->getPortManager()->getPortChannels(1000), 1);
    Block::cAudioBatchBuffer mono(1);
    pullBatch(limiter, "out", mono, 0);
    for (int32_t i = 0; i < kLimiterBatch; ++i)
        ASSERT_NEAR(mono.fChannels[0][i], referenceCurve(source->at(i, 0), 0.5), 4e-6);
}
