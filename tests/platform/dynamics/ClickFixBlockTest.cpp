/*
 * Checks that a write to the trigger key makes the click fix block ramp its output down within one
 * batch and then raise the input again over 100 ms. step() delivers the queued write and pulls the
 * next batch, while untouched(), expectFade() and expectRise() compare the result with what the
 * source gives at the same time stamps. Most tests first play 40 batches, 2560 samples, because a
 * request is taken only after a full period of 1190 samples with sound. The helpers share the
 * running time stamp, so their order matters.
 */
#include "platform/dynamics/ClickFixBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "ChainBlockTestSupport.h"

using namespace ChainTest;

namespace
{

constexpr int32_t kBatch = Block::kBatchSize;
constexpr float kRate = 44100.0f;
constexpr int32_t kFadeIn = 4410; // 100 ms

// One cycle is 100 samples. The channels differ in level and sign, so each must be faded from its
// own last sample.
float sine(int64_t n, int32_t c)
{
    return static_cast<float>((c == 0 ? 0.5 : -0.3) * std::sin(2.0 * M_PI * 441.0 * double(n) / kRate + 0.3));
}

class ClickFixBlockTest : public ::testing::Test
{
protected:
    Block::pBlock makeClickFix(const std::string& argument = "")
    {
        Block::pBlock block = Block::createClickFixBlock(env.args("cClickFix", "Root/ClickFix", "CF_", argument));
        BlockTest::connect(source, "out", block, "in");
        block->prepare(kRate);
        return block;
    }

    // Runs the next batch; returns its time stamp.
    int32_t step(const Block::pBlock& block)
    {
        env.deliver();
        const int32_t stamp = next;
        pullBatch(block, "out", out, stamp);
        next += kBatch;
        return stamp;
    }

    // True when the batch at stamp is the input as it stands.
    bool untouched(int32_t stamp) const
    {
        // The gain travels beside the samples, so it is multiplied in before the exact comparison;
        // a silent batch therefore fails against a sounding source.
        for (int32_t c = 0; c < 2; ++c)
            for (int32_t i = 0; i < kBatch; ++i)
                if (out.fChannels[c][i] * out.fGain != source->at(stamp + i, c))
                    return false;
        return true;
    }

    // Checks the fade-out batch from the output's last samples and the 100 ms rise after it; runs them.
    void expectFade(const Block::pBlock& block)
    {
        // The last sample already played. It is read from the source, so the batch before must
        // have passed untouched.
        const int32_t before = next - 1;
        step(block);
        for (int32_t c = 0; c < 2; ++c)
            for (int32_t i = 0; i < kBatch; ++i)
            {
                // The ramp starts at the held last sample and ends at 1/64 of it; the input of
                // this batch is not heard.
                const double last = source->at(before, c);
                ASSERT_NEAR(out.fChannels[c][i], last * (64 - i) / 64.0, 1e-7) << c << " " << i;
            }
        expectRise(block, 0);
    }

    // Checks the rise from sample `from` of the fade-in on, until it ends and a batch plays untouched.
    void expectRise(const Block::pBlock& block, int32_t from)
    {
        // Runs past sample 4410 so that the end of the rise is covered too: from 0, the last batch
        // starts at 4480.
        for (int32_t j = from; j < kFadeIn + 2 * kBatch; j += kBatch)
        {
            const int32_t stamp = step(block);
            for (int32_t i = 0; i < kBatch; ++i)
                for (int32_t c = 0; c < 2; ++c)
                {
                    // Sample 2205 of the rise plays at half level, and from 4410 on the gain stays
                    // at 1. The input keeps its place in time, so nothing is delayed by the fade.
                    const double gain = std::min(1.0, double(j + i) / kFadeIn);
                    ASSERT_NEAR(out.fChannels[c][i], source->at(stamp + i, c) * gain, 2e-4) << j + i;
                }
        }
        EXPECT_FALSE(static_cast<Block::cClickFixBlock&>(*block).isFading());
        step(block);
        EXPECT_TRUE(untouched(next - kBatch));
    }

    cChainEnvironment env;
    // Needs env, which is declared above it and therefore built first.
    std::shared_ptr<cFunctionSource> source = std::make_shared<cFunctionSource>(env.args("cSource", "Root/Source"), sine);
    Block::cAudioBatchBuffer out{2};
    int32_t next = 0;
};

} // namespace

TEST_F(ClickFixBlockTest, TriggerKeyAndMeterPeriod)
{
    const Block::pBlock block = makeClickFix();
    EXPECT_EQ(env.get("GlobalClickFix"), 0.0f);
    EXPECT_EQ(static_cast<Block::cClickFixBlock&>(*block).getPeriod(), 1190);
    const Block::pBlock named = makeClickFix("MyFix");
    EXPECT_EQ(env.get("MyFix"), 0.0f);
}

TEST_F(ClickFixBlockTest, WriteFadesOutTheNextBatchAndFadesBackInOverATenthOfASecond)
{
    const Block::pBlock block = makeClickFix();
    for (int b = 0; b < 40; ++b)
        ASSERT_TRUE(untouched(step(block)));
    env.set("GlobalClickFix", 1.0f);
    expectFade(block);
}

TEST_F(ClickFixBlockTest, QuietOutputIgnoresTheRequest)
{
    source->wave = [](int64_t n, int32_t c) { return sine(n, c) * 0.0015f; }; // peak 0.00075
    const Block::pBlock block = makeClickFix();
    for (int b = 0; b < 40; ++b)
        step(block);
    env.set("GlobalClickFix", 1.0f);
    // 80 batches are 5120 samples, longer than a whole fade of 64 + 4410, so a late start would
    // show as well.
    for (int b = 0; b < 80; ++b)
        ASSERT_TRUE(untouched(step(block)));
}

TEST_F(ClickFixBlockTest, SecondRequestDuringTheFadeInIsIgnored)
{
    const Block::pBlock block = makeClickFix();
    for (int b = 0; b < 40; ++b)
        step(block);
    env.set("GlobalClickFix", 1.0f);
    step(block); // the fade-out batch
    for (int b = 0; b < 7; ++b)  // 10 ms of the rise
        step(block);
    // A new value, so that it is the running fade and not an unchanged key that keeps the request
    // from counting.
    env.set("GlobalClickFix", 2.0f);
    expectRise(block, 7 * kBatch);
}

TEST_F(ClickFixBlockTest, SilenceAbandonsTheFadeIn)
{
    const Block::pBlock block = makeClickFix();
    for (int b = 0; b < 40; ++b)
        step(block);
    env.set("GlobalClickFix", 1.0f);
    step(block);
    for (int b = 0; b < 10; ++b)
        step(block);
    source->silent = true;
    step(block);
    EXPECT_EQ(out.fGain, 0.0f);
    EXPECT_FALSE(static_cast<Block::cClickFixBlock&>(*block).isFading());
    EXPECT_EQ(static_cast<Block::cClickFixBlock&>(*block).getPublishedPeak(), 0.0f);
    source->silent = false;
    source->wake(Block::kFirstOutputPort, next); // as a source does when its sound returns
    // The rise had reached only sample 640 of 4410, yet the sound returns at full level instead of
    // resuming it.
    for (int b = 0; b < 5; ++b)
        ASSERT_TRUE(untouched(step(block)));
    // After silence a whole period of sound must pass before a request is taken again.
    env.set("GlobalClickFix", 2.0f);
    // Only 5 batches, 320 samples, have sounded since the silence, so this request is dropped.
    ASSERT_TRUE(untouched(step(block)));
    // With these, 26 batches or 1664 samples have sounded, more than the period of 1190.
    for (int b = 0; b < 20; ++b)
        step(block);
    env.set("GlobalClickFix", 3.0f);
    expectFade(block);
}

TEST_F(ClickFixBlockTest, ArgumentNamesTheOnlyTriggerKey)
{
    const Block::pBlock block = makeClickFix("MyFix");
    for (int b = 0; b < 40; ++b)
        step(block);
    env.set("GlobalClickFix", 1.0f);
    // A fade would begin with the very next batch, so five are enough to show that the default key
    // is not heard.
    for (int b = 0; b < 5; ++b)
        ASSERT_TRUE(untouched(step(block)));
    env.set("MyFix", 1.0f);
    expectFade(block);
}

TEST_F(ClickFixBlockTest, SameValueAgainTriggersNothing)
{
    const Block::pBlock block = makeClickFix();
    for (int b = 0; b < 40; ++b)
        step(block);
    env.set("GlobalClickFix", 1.0f);
    expectFade(block);
    // The first fade is over by now, so it is the unchanged value that keeps a second one from
    // starting.
    env.set("GlobalClickFix", 1.0f);
    for (int b = 0; b < 5; ++b)
        ASSERT_TRUE(untouched(step(block)));
}
