/*
 * Pulls batches of a synthetic signal through a stereo width block and compares them with gains
 * worked out here: mid is (l + r) * gM, side is (r - l) * gS, left is mid - side and right is mid
 * + side. The fixture's step delivers pending parameters, pulls one batch and returns its
 * timestamp, so a test can read the same input again from the source. A width set before makeWidth
 * applies from the first batch, while a later change slews from batch to batch. Within a batch the
 * gains ramp from the previous batch's values.
 */
#include "platform/dynamics/StereoWidthBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ChainBlockTestSupport.h"

using namespace ChainTest;

namespace
{

// The expected ramps below write 63 and 64 as literals, so they hold only while a batch is 64
// samples long.
constexpr int32_t kWidthBatch = Block::kBatchSize;

// Must give the same value for the same n and c, because the tests recompute the input instead of
// storing it.
float widthNoise(int64_t n, int32_t c)
{
    // A cheap deterministic hash noise in -1..1, different per channel.
    uint32_t x = static_cast<uint32_t>(n * 2 + c) * 2654435761u;
    // A multiplication carries bits only upwards, so the shifts fold the high bits back into the
    // low ones.
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    // Dividing by 2^31 maps the 32-bit range to 0..2, and the subtraction centres it on zero.
    return static_cast<float>(x) / 2147483648.0f - 1.0f;
}

// Mid and side gains of width w from their decibel law, in double.
double midGain(double w) { return w < 0.5 ? 0.5 : std::pow(10.0, (-6.0 - 12.0 * (w - 0.5)) / 20.0); }
// At 0.75 the mid is at -9 dB (0.355) and the side at -3 dB (0.708). At exactly 0.5 both are about
// 0.5012, a little above the 0.5 that the mid keeps for smaller widths.
double sideGain(double w) { return w < 0.5 ? w : std::pow(10.0, (12.0 * (w - 0.5) - 6.0) / 20.0); }

// Holds one source and one running timestamp for each test; the blocks read their parameters under
// the prefix "W_".
class StereoWidthBlockTest : public ::testing::Test
{
protected:
    // Connects the block before preparing it. Parameters a test wants in force from the first
    // batch have to be set before this call.
    Block::pBlock makeWidth(float rate = 44100.0f, const std::string& argument = "")
    {
        Block::pBlock block = Block::createStereoWidthBlock(env.args("cStereoWidth", "Root/Width", "W_", argument));
        BlockTest::connect(source, "out", block, "in");
        block->prepare(rate);
        return block;
    }

    // The cast is unchecked, so it is valid only for a block that makeWidth created.
    static Block::cStereoWidthBlock& width(const Block::pBlock& block)
    {
        return static_cast<Block::cStereoWidthBlock&>(*block);
    }

    // Consecutive calls read consecutive input, which the block's ramps and slewing need.
    int32_t step(const Block::pBlock& block, Block::cAudioBatchBuffer& batch)
    {
        // Parameter changes have to reach the block before the pull, or they would take effect a
        // batch late.
        env.deliver();
        const int32_t stamp = next;
        pullBatch(block, "out", batch, stamp);
        next += kWidthBatch;
        return stamp;
    }
    int32_t step(const Block::pBlock& block) { return step(block, out); }

    // Compares with exact equality, so even a rounding difference from a multiplication by a
    // near-unity gain fails. It reads the member out and thus judges the latest step made without
    // a batch of its own.
    bool untouched(int32_t stamp) const
    {
        for (int32_t c = 0; c < out.fNumChannels; ++c)
            for (int32_t i = 0; i < kWidthBatch; ++i)
                if (out.fChannels[c][i] != source->at(stamp + i, c))
                    return false;
        return true;
    }

    // Declared ahead of source, whose initialiser calls env.args.
    cChainEnvironment env;
    std::shared_ptr<cFunctionSource> source = std::make_shared<cFunctionSource>(env.args("cSource", "Root/Source"), widthNoise);
    Block::cAudioBatchBuffer out{2};
    int32_t next = 0;
};

} // namespace

TEST_F(StereoWidthBlockTest, ParametersAndStepLimits)
{
    const Block::pBlock block = makeWidth(44100.0f);
    EXPECT_EQ(env.get("W_Width"), 0.5f);
    EXPECT_EQ(env.get("W_Enable"), 1.0f);
    EXPECT_NE(env.store->find("W_Width.meta"), -1);
    // Exact equality is possible because 0.015625 and 16384 are powers of two and add no rounding.
    // 44100 * 5e-05 / 64 is 0.034453 of width per batch, here scaled by 16384.
    EXPECT_EQ(width(block).getMaxStep(), 44100.0f * 5e-05f * 0.015625f * 16384.0f);
    EXPECT_NEAR(width(block).getMaxStep() / 16384.0, 0.034453, 1e-6);
    block->prepare(48000.0f);
    EXPECT_NEAR(width(block).getMaxStep() / 16384.0, 0.0375, 1e-6);
}

TEST_F(StereoWidthBlockTest, NeutralWidthNeverTouchesABatch)
{
    const Block::pBlock block = makeWidth();
    for (int b = 0; b < 50; ++b)
        ASSERT_TRUE(untouched(step(block)));
}

TEST_F(StereoWidthBlockTest, ZeroWidthGivesBothChannelsTheMean)
{
    env.set("W_Width", 0.0f);
    const Block::pBlock block = makeWidth();
    // The first batch ramps the side gain from 0.5 down to 0.
    int32_t stamp = step(block);
    for (int32_t i = 0; i < kWidthBatch; ++i)
    {
        const double l = source->at(stamp + i, 0), r = source->at(stamp + i, 1);
        // The side gain is 0.5 * 63 / 64 = 0.492 at sample 0 and reaches 0 at sample 63, so the
        // ramp ends inside this batch.
        const double gS = 0.5 * (63 - i) / 64.0;
        EXPECT_NEAR(out.fChannels[0][i], (l + r) * 0.5 - (r - l) * gS, 1e-6);
        EXPECT_NEAR(out.fChannels[1][i], (l + r) * 0.5 + (r - l) * gS, 1e-6);
    }
    for (int b = 0; b < 5; ++b)
    {
        stamp = step(block);
        for (int32_t i = 0; i < kWidthBatch; ++i)
        {
            const double mean = (double(source->at(stamp + i, 0)) + source->at(stamp + i, 1)) / 2;
            EXPECT_NEAR(out.fChannels[0][i], mean, 1e-6);
            EXPECT_NEAR(out.fChannels[1][i], mean, 1e-6);
        }
    }
}

TEST_F(StereoWidthBlockTest, FullWidthOnTheLeftChannelAlone)
{
    source->wave = [](int64_t n, int32_t c) { return c == 0 ? widthNoise(n, 0) : 0.0f; };
    env.set("W_Width", 1.0f);
    const Block::pBlock block = makeWidth();
    // Discards the batch that ramps from the initial gains; the constants below hold once the ramp
    // is over.
    step(block);
    for (int b = 0; b < 3; ++b)
    {
        const int32_t stamp = step(block);
        for (int32_t i = 0; i < kWidthBatch; ++i)
        {
            const double l = source->at(stamp + i, 0);
            // At width 1 the mid gain is -12 dB (0.2511886) and the side gain 0 dB (1). With r = 0
            // the left becomes their sum, 1.2511886, and the right their difference, -0.7488114.
            EXPECT_NEAR(out.fChannels[0][i], 1.2511886 * l, 1e-6);
            EXPECT_NEAR(out.fChannels[1][i], -0.7488114 * l, 1e-6);
        }
    }
}

// A step from 0.5 to 1 slews by the maximum step each batch, and inside each batch both gains move
// linearly from the previous batch's values to the new ones.
TEST_F(StereoWidthBlockTest, WidthStepSlewsAndGainsRampLinearly)
{
    source->wave = [](int64_t, int32_t c) { return c == 0 ? 1.0f : 0.0f; }; // L' = gM + gS, R' = gM - gS
    const Block::pBlock block = makeWidth();
    // One neutral batch first, so that the change to 1 arrives at a running block and slews
    // instead of being the starting width.
    step(block);
    env.set("W_Width", 1.0f);
    double previous = 0.5;
    double prevM = 0.5, prevS = 0.5; // the neutral first batch left the initial gains in place
    int batches = 0;
    while (width(block).getWidth() != 1.0f)
    {
        // Ends the test if the width stalls short of 1, where the loop would otherwise run
        // forever.
        ASSERT_LT(++batches, 40);
        step(block);
        const double w = width(block).getWidth();
        // The last move is the shorter remainder, so the full step is not expected of it.
        if (w != 1.0f)
        {
            EXPECT_NEAR(w - previous, 0.034453125, 1e-6);
        }
        const double m = midGain(w), s = sideGain(w);
        for (int32_t i = 0; i < kWidthBatch; ++i)
        {
            // t is 1/64 at the first sample and 1 at the last, so the batch ends exactly on the
            // new gains.
            const double t = (i + 1) / 64.0;
            const double gM = prevM + (m - prevM) * t, gS = prevS + (s - prevS) * t;
            ASSERT_NEAR(out.fChannels[0][i], gM + gS, 2e-6) << batches << " " << i;
            ASSERT_NEAR(out.fChannels[1][i], gM - gS, 2e-6) << batches << " " << i;
        }
        previous = w;
        prevM = m;
        prevS = s;
    }
    // 0.5 / 0.034453 is 14.5, which makes 14 full steps and one partial step.
    EXPECT_EQ(batches, 15);
}

TEST_F(StereoWidthBlockTest, BypassFreezesAndReenablingResumesWithoutAJump)
{
    env.set("W_Width", 0.0f);
    const Block::pBlock block = makeWidth();
    for (int b = 0; b < 3; ++b)
        step(block);
    env.set("W_Enable", 0.0f);
    env.set("W_Width", 1.0f);
    // The first bypassed batch ramps the gains (0.5, 0) to the unchanged signal's (0.5, 0.5); the rest pass
    // untouched.
    int32_t stamp = step(block);
    for (const int32_t i : {0, 63})
    {
        const double gS = 0.5 * (i + 1) / 64.0;
        const double l = source->at(stamp + i, 0), r = source->at(stamp + i, 1);
        EXPECT_NEAR(out.fChannels[0][i], (l + r) * 0.5 - (r - l) * gS, 1e-6) << i;
        EXPECT_NEAR(out.fChannels[1][i], (l + r) * 0.5 + (r - l) * gS, 1e-6) << i;
    }
    for (int b = 0; b < 5; ++b)
        ASSERT_TRUE(untouched(step(block)));
    // The target has been 1 since the bypass began, yet the width stays where it was.
    EXPECT_EQ(width(block).getWidth(), 0.0f);

    env.set("W_Enable", 0.5f); // anything but exactly 0 enables
    stamp = step(block);
    const double w = width(block).getWidth();
    EXPECT_NEAR(w, 0.034453125, 1e-6);
    // Sample 0 still carries 63/64 of the bypass's gains (0.5, 0.5).
    const double gM = 0.5, gS = 0.5 * 63.0 / 64.0 + sideGain(w) / 64.0;
    const double l = source->at(stamp, 0), r = source->at(stamp, 1);
    EXPECT_NEAR(out.fChannels[0][0], (l + r) * gM - (r - l) * gS, 1e-6);
}

// Switching "Enable" either way moves the gains along one batch: at width 0 a tone in the side alone (silent
// while enabled) fades in or out, no sample stepping further than the tone itself does once bypassed.
TEST_F(StereoWidthBlockTest, EnableSwitchesWithoutAStep)
{
    for (const float rate : {44100.0f, 96000.0f})
        for (const bool switchOn : {false, true})
        {
            SCOPED_TRACE(::testing::Message() << rate << (switchOn ? " on" : " off"));
            source->wave = [rate](int64_t n, int32_t c) {
                // Opposite signs on the two channels cancel in the mid, so the signal lies wholly
                // in the side.
                const auto x = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * double(n) / rate));
                return c == 0 ? x : -x;
            };
            env.set("W_Width", 0.0f);
            env.set("W_Enable", switchOn ? 0.0f : 1.0f);
            next = 0;
            const Block::pBlock block = makeWidth(rate);
            float previous[2] = {0.0f, 0.0f};
            // Returns the largest difference between neighbouring samples, carrying the last
            // sample of each channel over so that batch borders are measured too.
            auto largestStep = [&](int batches) {
                double largest = 0.0;
                for (int b = 0; b < batches; ++b)
                {
                    // The very first sample of a run has no predecessor, so it is left out of the
                    // maximum.
                    const bool first = next == 0;
                    step(block);
                    for (int32_t c = 0; c < 2; ++c)
                        for (int32_t i = 0; i < kWidthBatch; ++i)
                        {
                            // The batch carries a gain of its own, and a step in that gain would
                            // be as audible as one in the samples.
                            const float y = out.fChannels[c][i] * out.fGain;
                            if (!first || i > 0)
                                largest = std::max(largest, std::fabs(double(y) - double(previous[c])));
                            previous[c] = y;
                        }
                }
                return largest;
            };
            largestStep(2); // the first batch ramps from the neutral gains
            const double before = largestStep(20);
            env.set("W_Enable", switchOn ? 1.0f : 0.0f);
            const double atSwitch = largestStep(4);
            const double after = largestStep(20);
            const double steady = std::max(before, after);
            // Neighbouring samples of a sine of amplitude 0.5 differ by at most 2 * 0.5 * sin(pi *
            // f / rate): about 0.071 at 44100 and 0.033 at 96000.
            EXPECT_NEAR(steady, 0.5 * 2.0 * std::sin(M_PI * 1000.0 / rate), 1e-3) << "the tone's own largest step";
            EXPECT_LT(std::min(before, after), 1e-6) << "width 0 silences the side";
            // The extra tenth leaves room for the slope of the fade itself.
            EXPECT_LE(atSwitch, 1.1 * steady) << "before " << before << ", after " << after;
        }
}

TEST_F(StereoWidthBlockTest, MonoBlockNeverChangesItsInput)
{
    // Width 0 would average two channels, so a mono block that applied the matrix would show it
    // here.
    env.set("W_Width", 0.0f);
    const Block::pBlock block = makeWidth(44100.0f, "mono");
    Block::cAudioBatchBuffer mono{1};
    for (int b = 0; b < 10; ++b)
    {
        const int32_t stamp = step(block, mono);
        for (int32_t i = 0; i < kWidthBatch; ++i)
            ASSERT_EQ(mono.fChannels[0][i], source->at(stamp + i, 0));
    }
}

TEST_F(StereoWidthBlockTest, SilentBatchKeepsTheGainsWhileTheWidthSlews)
{
    const Block::pBlock block = makeWidth();
    env.set("W_Width", 0.2f);
    // Moving from 0.5 to 0.2 takes nine batches, so twenty leave both the width and the gains
    // settled.
    for (int b = 0; b < 20; ++b)
        step(block);
    const float mid = width(block).getMidGain(), side = width(block).getSideGain();
    EXPECT_NEAR(side, 0.2f, 1e-6f);
    env.set("W_Width", 0.6f);
    source->silent = true; // the input connection then sleeps: the block sees this one silent batch
    step(block);
    EXPECT_EQ(out.fGain, 0.0f);
    // The gains stay those of the last audible batch although the width has moved on.
    EXPECT_EQ(width(block).getMidGain(), mid);
    EXPECT_EQ(width(block).getSideGain(), side);
    EXPECT_NEAR(width(block).getWidth(), 0.2 + 0.034453125, 1e-5);
}

// The matrix as one formula per sample, written out here, against the block's loop: equal bit for bit.
TEST_F(StereoWidthBlockTest, MatrixLoopGivesThePerSampleFormula)
{
    env.set("W_Width", 0.8f);
    const Block::pBlock block = makeWidth();
    step(block);
    float prevS = width(block).getSideGain(), prevM = width(block).getMidGain();
    env.set("W_Width", 0.1f);
    // From 0.8 to 0.1 takes a little over 20 maximum steps, so the width is still moving in every
    // one of these batches.
    for (int b = 0; b < 20; ++b)
    {
        const int32_t stamp = step(block);
        const float s = width(block).getSideGain(), m = width(block).getMidGain();
        const float dS = (prevS - s) * 0.015625f, dM = (prevM - m) * 0.015625f;
        for (int32_t i = 0; i < kWidthBatch; ++i)
        {
            // Keep the order of operations: the comparison is exact, and regrouping the terms
            // could change the last bit. At i = 63 the product is zero and the gain is exactly s.
            const float gS = dS * static_cast<float>(63 - i) + s;
            const float gM = dM * static_cast<float>(63 - i) + m;
            const float l = source->at(stamp + i, 0), r = source->at(stamp + i, 1);
            const float mid = (l + r) * gM, side = (r - l) * gS;
            ASSERT_EQ(out.fChannels[0][i], mid - side);
            ASSERT_EQ(out.fChannels[1][i], mid + side);
        }
        prevS = s;
        prevM = m;
    }
}
