/*
 * Drives a peak meter between a function-generated source and a pass-through consumer, and checks
 * the peak values it leaves in the environment's keys. Each step delivers queued key changes,
 * pulls one 64-sample batch and advances stamp. At 44.1 kHz the meter's period is first exceeded
 * in the 19th batch, which is why steps(19) recurs. The environment and stamp live as long as the
 * fixture, so when a test makes the chain again, the keys and the sample position carry over.
 */
#include "platform/dynamics/PeakMeasureBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>

#include "ChainBlockTestSupport.h"

using namespace ChainTest;

namespace
{

using std::numbers::pi;

// source -> meter -> consumer, run batch by batch as the engine does (queued notifications, then the pull).
class PeakMeasureBlockTest : public ::testing::Test
{
protected:
    // Replaces the whole chain but leaves stamp and the stored keys alone, so a test that needs
    // position zero or a cleared peak must reset them itself.
    void make(const std::string& argument, std::function<float(int64_t, int32_t)> wave, float rate = 44100.0f,
              int32_t channels = 2)
    {
        source = std::make_shared<cFunctionSource>(env.args("cSource", "Root/Source"), std::move(wave), channels);
        meter = Block::createPeakMeasureBlock(env.args("cPeakMeasure", "Root/Meter", "Meter_", argument));
        consumer = std::make_shared<BlockTest::cPassFilter>(
            env.args("cPass", "Root/Consumer", "", channels == 1 ? "mono" : ""));
        BlockTest::connect(source, "out", meter, "in");
        BlockTest::connect(meter, "out", consumer, "in");
        // The period in samples follows from the rate given here; until then the meter reports -1.
        meter->prepare(rate);
    }

    // Delivery comes before the pull so that a key set by the test already applies to this batch.
    // The gain is cleared first so that a value left from the previous batch cannot satisfy a
    // check.
    void step()
    {
        env.deliver();
        out.fGain = 0.0f;
        BlockTest::pull(consumer, "out", out, stamp);
        stamp += Block::kBatchSize;
    }
    void steps(int count)
    {
        for (int i = 0; i < count; ++i)
            step();
    }

    float left() const { return env.get("Meter_MeasuredPeakL"); }
    float right() const { return env.get("Meter_MeasuredPeakR"); }

    cChainEnvironment env;
    std::shared_ptr<cFunctionSource> source;
    Block::pBlock meter;
    std::shared_ptr<BlockTest::cPassFilter> consumer;
    Block::cAudioBatchBuffer out{2};
    int32_t stamp = 0;
};

} // namespace

TEST_F(PeakMeasureBlockTest, MakesKeysWithTwinsAndLeavesAudioAlone)
{
    // The channels are 0.3 apart (0 to 0.099 and -0.3 to -0.201), so swapped or mixed channels
    // would show.
    make("", [](int64_t n, int32_t c) { return 0.001f * float(n % 100) - 0.3f * float(c); });
    EXPECT_EQ(env.get("Meter_MeasuredPeakL"), 0.0f);
    EXPECT_EQ(env.get("Meter_MeasuredPeakL.AudioToGui"), 1.0f);
    EXPECT_EQ(env.get("Meter_MeasuredPeakR.AudioToGui"), 1.0f);
    EXPECT_EQ(env.get("GuiWindowIsOpen"), 0.0f);
    env.set("GuiWindowIsOpen", 1.0f);
    // 30 batches are 1920 samples, so the comparison also covers a batch in which the peaks are
    // published.
    for (int b = 0; b < 30; ++b)
    {
        step();
        ASSERT_EQ(out.fGain, 1.0f);
        for (int32_t c = 0; c < 2; ++c)
            for (int32_t i = 0; i < Block::kBatchSize; ++i)
                ASSERT_EQ(out.fChannels[c][i], source->at(stamp - Block::kBatchSize + i, c));
    }
}

TEST_F(PeakMeasureBlockTest, PublishesOncePerPeriod)
{
    struct Case
    {
        float rate;
        int32_t periodSamples; // rate * 27 / 1000, truncated
        int firstBatch;        // the first batch whose count of samples exceeds the period
    };
    // 44100 * 27 / 1000 is 1190.7, cut to 1190: 18 batches give 1152 samples, 19 give 1216. At 48
    // kHz, 20 batches give 1280 and 21 give 1344, against 1296.
    for (const Case& c : {Case{44100.0f, 1190, 19}, Case{48000.0f, 1296, 21}})
    {
        SCOPED_TRACE(c.rate);
        env.set("GuiWindowIsOpen", 1.0f);
        // The previous case leaves 0.25 here, which would break the check for zero before the
        // first publication.
        env.set("Meter_MeasuredPeakL", 0.0f);
        stamp = 0;
        make("", [](int64_t, int32_t) { return 0.25f; }, c.rate);
        EXPECT_EQ(static_cast<Block::cPeakMeasureBlock&>(*meter).getPeriodSamples(), c.periodSamples);
        steps(c.firstBatch - 1);
        EXPECT_EQ(left(), 0.0f);
        step();
        EXPECT_EQ(left(), 0.25f);
        EXPECT_EQ(right(), 0.25f);
        // The next one a whole period later: the counter restarted.
        env.set("Meter_MeasuredPeakL", 0.0f);
        // The 48 kHz case tells a restart at zero from a carried surplus: 1344 - 1296 = 48 left
        // over plus 1280 would exceed 1296 one batch early.
        steps(c.firstBatch - 1);
        EXPECT_EQ(left(), 0.0f);
        step();
        EXPECT_EQ(left(), 0.25f);
    }
    EXPECT_EQ(static_cast<Block::cPeakMeasureBlock&>(*Block::createPeakMeasureBlock(
                                                         env.args("cPeakMeasure", "Root/Fresh", "Fresh_")))
                  .getPeriodSamples(),
              -1);
}

TEST_F(PeakMeasureBlockTest, PeaksOfEachChannelAndTheirAverage)
{
    const auto leftSine = [](int64_t n, int32_t c) {
        return c == 0 ? static_cast<float>(std::sin(2.0 * pi * 1000.0 * double(n) / 44100.0)) : 0.0f;
    };
    struct Case
    {
        // With chaverage a full-scale sine on one channel reads 0.67 on both, not 0.5. The
        // trailing X shows that a longer word does not turn averaging on.
        const char* argument;
        float left;
        float right;
    };
    // A 1 kHz sine sampled at 44.1 kHz comes within 0.3 % of its crest over 1216 samples.
    for (const Case& c : {Case{"", 1.0f, 0.0f}, Case{"chaverage", 0.67f, 0.67f}, Case{"chaverageX", 1.0f, 0.0f}})
    {
        SCOPED_TRACE(c.argument);
        env.set("GuiWindowIsOpen", 1.0f);
        make(c.argument, leftSine);
        steps(19);
        EXPECT_NEAR(left(), c.left, 0.003f * c.left);
        // The tolerance scales with the expected value, so an expected 0 must be met exactly.
        EXPECT_NEAR(right(), c.right, 0.003f * c.right);
    }
}

TEST_F(PeakMeasureBlockTest, NegativePeaksAndTheSignalFlag)
{
    env.set("GuiWindowIsOpen", 1.0f);
    // A single sample in the second batch must be held until the 19th, and its sign dropped.
    make("", [](int64_t n, int32_t c) { return n == 70 && c == 1 ? -0.5f : 0.0f; });
    steps(19);
    EXPECT_EQ(left(), 0.0f);
    EXPECT_EQ(right(), 0.5f);

    // The flag scales what passes; a negative one (a polarity flip) passes the same magnitudes.
    for (const float gain : {0.5f, -0.5f})
    {
        SCOPED_TRACE(gain);
        make("", [](int64_t, int32_t c) { return c == 0 ? 0.8f : -0.6f; });
        // Set after make, which creates a new source. 0.8 * 0.5 gives 0.4 and 0.6 * 0.5 gives 0.3.
        source->gain = gain;
        steps(19);
        EXPECT_FLOAT_EQ(left(), 0.4f);
        EXPECT_FLOAT_EQ(right(), 0.3f);
    }
}

TEST_F(PeakMeasureBlockTest, SilenceWritesZeroAtOnceAndKeepsHeldPeaks)
{
    env.set("GuiWindowIsOpen", 1.0f);
    float level = 0.8f;
    // Captured by reference, so later assignments to level change the running source.
    make("", [&level](int64_t, int32_t) { return level; });
    steps(19);
    ASSERT_EQ(left(), 0.8f);
    // A louder stretch that does not reach a publication, then one silent batch.
    level = 0.9f;
    steps(5);
    ASSERT_EQ(left(), 0.8f);
    source->silent = true;
    step();
    EXPECT_EQ(out.fGain, 0.0f);
    EXPECT_EQ(left(), 0.0f);
    EXPECT_EQ(right(), 0.0f);

    // Signal returns quieter: the counter restarted at the silence, the held 0.9 is published.
    source->silent = false;
    level = 0.1f;
    source->wake(Block::kFirstOutputPort, stamp);
    // Had the five batches before the silence still counted, a publication would fall within these
    // 18.
    steps(18);
    EXPECT_EQ(left(), 0.0f);
    step();
    EXPECT_EQ(left(), 0.9f);
    EXPECT_EQ(right(), 0.9f);
    // Publishing also clears the held peak, otherwise 0.9 would appear again.
    steps(19);
    EXPECT_EQ(left(), 0.1f);
}

TEST_F(PeakMeasureBlockTest, MonoMirrorsLeft)
{
    env.set("GuiWindowIsOpen", 1.0f);
    make("mono", [](int64_t n, int32_t) { return n == 5 ? -0.7f : 0.2f; }, 44100.0f, 1);
    EXPECT_EQ(meter->getPortManager()->getPortChannels(0), 1);
    steps(19);
    EXPECT_EQ(left(), 0.7f);
    EXPECT_EQ(right(), 0.7f);
}

TEST_F(PeakMeasureBlockTest, ClosedWindowMeasuresNothing)
{
    // Marker values: the meter must neither reset existing keys when made nor write them while the
    // window is closed.
    env.set("Meter_MeasuredPeakL", 0.123f);
    env.set("Meter_MeasuredPeakR", 0.456f);
    float level = 0.9f;
    make("", [&level](int64_t, int32_t) { return level; });
    steps(40);
    EXPECT_EQ(left(), 0.123f);
    EXPECT_EQ(right(), 0.456f);
    // Opened: what played meanwhile was not held.
    level = 0.2f;
    env.set("GuiWindowIsOpen", 1.0f);
    steps(19);
    EXPECT_EQ(left(), 0.2f);
    EXPECT_EQ(right(), 0.2f);
}
