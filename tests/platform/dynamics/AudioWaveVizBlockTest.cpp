/*
 * Checks the wave view block through the values it publishes in the store and the audio it lets
 * through. make() builds a chain of source, view and consumer, and step() delivers queued
 * notifications, pulls one batch of 64 samples and moves the time stamp on. The tests then read
 * the ring, its position and the tick back from the store by name. One store and one running time
 * stamp serve the whole test, even when make() is called again, so a test that rebuilds the chain
 * sets back what it depends on.
 */
#include "platform/dynamics/AudioWaveVizBlock.h"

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

// The second channel runs half a radian ahead, so swapped or copied channels would fail the
// pass-through check.
float fullScaleSine(int64_t n, int32_t c)
{
    return static_cast<float>(std::sin(2.0 * pi * 1000.0 * double(n) / 44100.0 + 0.5 * c));
}

// source -> wave view -> consumer, run batch by batch as the engine does (queued notifications, then the pull).
class AudioWaveVizBlockTest : public ::testing::Test
{
protected:
    void make(const std::string& argument, std::function<float(int64_t, int32_t)> wave, float rate = 44100.0f)
    {
        const int32_t channels = argument == "mono" ? 1 : 2;
        source = std::make_shared<cFunctionSource>(env.args("cSource", "Root/Source"), std::move(wave), channels);
        viz = Block::createAudioWaveVizBlock(env.args("cAudioWaveViz", "Root/Viz", "Viz_", argument));
        consumer = std::make_shared<BlockTest::cPassFilter>(
            env.args("cPass", "Root/Consumer", "", channels == 1 ? "mono" : ""));
        BlockTest::connect(source, "out", viz, "in");
        BlockTest::connect(viz, "out", consumer, "in");
        // The rate turns the period in milliseconds into samples per point, so it has to be known
        // before the first pull.
        viz->prepare(rate);
    }
    Block::cAudioWaveVizBlock& block() { return static_cast<Block::cAudioWaveVizBlock&>(*viz); }

    void step()
    {
        // A value written with env.set() reaches the block through the queue; delivering first
        // makes it count for the batch pulled below.
        env.deliver();
        // Cleared so that a gain of 1 after the pull comes from this batch and not from the one
        // before.
        out.fGain = 0.0f;
        BlockTest::pull(consumer, "out", out, stamp);
        stamp += Block::kBatchSize;
    }
    void steps(int count)
    {
        for (int i = 0; i < count; ++i)
            step();
    }
    // k counts from 1. A missing element reads as NaN, which is how the tests find the end of the
    // ring.
    float element(int k) const { return env.get(("Viz_AudioVizHistory_" + std::to_string(k)).c_str()); }
    // Counts from 0: once a point is written, position p means that the newest one is in element p
    // + 1.
    float position() const { return env.get("Viz_AudioVizHistory"); }
    float tick() const { return env.get("Viz_NonSilenceTick"); }

    // Declared first and so destroyed last: the fixture's blocks go before the store they were
    // created with.
    cChainEnvironment env;
    std::shared_ptr<cFunctionSource> source;
    Block::pBlock viz;
    std::shared_ptr<BlockTest::cPassFilter> consumer;
    Block::cAudioBatchBuffer out{2};
    int32_t stamp = 0;
};

} // namespace

TEST_F(AudioWaveVizBlockTest, DefaultsWriteAPointEveryEightBatches)
{
    make("", fullScaleSine);
    EXPECT_EQ(env.get("Viz_Enable"), 1.0f);
    EXPECT_EQ(env.get("Viz_LimitEnable"), 0.0f);
    EXPECT_EQ(env.get("Viz_GainOutput"), 1.0f);
    EXPECT_EQ(env.get("Viz_NonSilenceTick.AudioToGui"), 1.0f);
    EXPECT_FLOAT_EQ(env.get("Viz_AudioVizHistoryMsPP"), 11.609977f);
    EXPECT_EQ(env.get("Viz_ResetVizVectorTrig"), 0.0f);
    EXPECT_EQ(env.get("Viz_AudioVizHistory.Size"), 300.0f);
    EXPECT_EQ(env.get("Viz_AudioVizHistory.SizeMax"), 300.0f);
    EXPECT_FALSE(std::isnan(element(300)));
    EXPECT_TRUE(std::isnan(element(301)));
    EXPECT_TRUE(std::isnan(env.get("Viz_AudioVizHistoryConf")));
    EXPECT_EQ(block().getSamplesPerPoint(), 512);

    // 7 * 64 = 448 samples are short of the 512 a point needs; the eighth batch completes it. The
    // tick already counts each batch.
    steps(7);
    EXPECT_EQ(element(2), 0.0f);
    EXPECT_EQ(position(), 0.0f);
    EXPECT_EQ(tick(), 7.0f);
    step();
    // The position starts at 0, so the first point goes into the second element.
    EXPECT_EQ(position(), 1.0f);
    EXPECT_NEAR(element(2), 1.0f, 0.003f); // a 1 kHz sine's samples come within cos(pi/44.1) of its crest
    EXPECT_EQ(element(1), 0.0f);
    steps(8);
    EXPECT_EQ(position(), 2.0f);
    EXPECT_NEAR(element(3), 1.0f, 0.003f);

    // The audio passes untouched.
    for (int32_t c = 0; c < 2; ++c)
        EXPECT_EQ(out.fChannels[c][17], fullScaleSine(stamp - Block::kBatchSize + 17, c));
}

TEST_F(AudioWaveVizBlockTest, SamplesPerPointFollowRateAndPeriod)
{
    struct Case
    {
        float rate;
        int32_t samples; // ms * rate * 0.001, truncated
    };
    // At 48000 Hz, 11.609977 * 48 = 557.28 gives 557 samples; at 96000 Hz, 1114.56 gives 1114.
    for (const Case& c : {Case{44100.0f, 512}, Case{48000.0f, 557}, Case{96000.0f, 1114}})
    {
        make("", fullScaleSine, c.rate);
        EXPECT_EQ(block().getSamplesPerPoint(), c.samples) << c.rate;
    }

    make("", [](int64_t, int32_t) { return 0.5f; });
    steps(2); // a partial point, dropped by the change
    // 5.8 * 44.1 = 255.78 gives 255 samples, which the fourth batch reaches with 256. Had the two
    // earlier batches been kept, the point would come after two more.
    env.set("Viz_AudioVizHistoryMsPP", 5.8f);
    step();
    EXPECT_EQ(block().getSamplesPerPoint(), 255);
    steps(2);
    EXPECT_EQ(position(), 0.0f);
    step();
    EXPECT_EQ(position(), 1.0f);
    steps(4);
    EXPECT_EQ(position(), 2.0f);
    EXPECT_EQ(element(3), 0.5f);
}

TEST_F(AudioWaveVizBlockTest, GainAndLimitShapeThePoints)
{
    struct Case
    {
        float gain;
        float limit;
        float point; // for a constant input of 0.75
    };
    for (const Case& c : {Case{2.0f, 0.0f, 1.5f}, Case{2.0f, 1.0f, 1.0f}, Case{0.5f, 1.0f, 0.375f}})
    {
        SCOPED_TRACE(c.gain);
        stamp = 0;
        // The cases share the store, so the position goes back to 0 for the point to land in
        // element 2 again.
        env.set("Viz_AudioVizHistory", 0.0f);
        // The peak is negative and only on the second channel. A view that ignored the sign or
        // that channel would draw 0.1 times the gain.
        make("", [](int64_t n, int32_t c) { return n % 3 == 0 && c == 1 ? -0.75f : 0.1f; });
        env.set("Viz_GainOutput", c.gain);
        env.set("Viz_LimitEnable", c.limit);
        steps(8);
        EXPECT_FLOAT_EQ(element(2), c.point);
    }
    make("", fullScaleSine);
    // The last case left a gain of 0.5 and the limit on, so both are written again. With the limit
    // off, the doubled sine may pass 1.
    env.set("Viz_GainOutput", 2.0f);
    env.set("Viz_LimitEnable", 0.0f);
    env.set("Viz_AudioVizHistory", 0.0f);
    steps(8);
    EXPECT_NEAR(element(2), 2.0f, 0.006f);
}

TEST_F(AudioWaveVizBlockTest, RingWrapsAtItsLength)
{
    float level = 0.1f;
    // The wave reads level by reference, so each group of eight batches below gives a point of its
    // own height.
    make("4", [&level](int64_t, int32_t) { return level; });
    EXPECT_EQ(block().getHistoryLength(), 4);
    EXPECT_TRUE(std::isnan(element(5)));
    for (int point = 1; point <= 5; ++point)
    {
        level = 0.1f * float(point);
        steps(8);
    }
    // Points went to elements 2, 3, 4, 1, then 2 again.
    EXPECT_EQ(position(), 1.0f);
    EXPECT_FLOAT_EQ(element(2), 0.5f);
    EXPECT_FLOAT_EQ(element(3), 0.2f);
    EXPECT_FLOAT_EQ(element(4), 0.3f);
    EXPECT_FLOAT_EQ(element(1), 0.4f);
}

TEST_F(AudioWaveVizBlockTest, ResetClearsTheRingAndBumpsTheTick)
{
    make("", [](int64_t, int32_t) { return 0.6f; });
    steps(16);
    ASSERT_EQ(element(3), 0.6f);
    ASSERT_EQ(tick(), 16.0f);
    env.set("Viz_ResetVizVectorTrig", 1.0f);
    // No batch is pulled here: delivering the notification alone carries out the reset.
    env.deliver();
    for (int k = 1; k <= 300; ++k)
        ASSERT_EQ(element(k), 0.0f) << k;
    EXPECT_EQ(position(), 2.0f); // one full turn
    EXPECT_EQ(env.get("Viz_ResetVizVectorTrig"), 0.0f);
    EXPECT_EQ(tick(), 17.0f);
    env.deliver(); // the block's own write back to 0 is no new request
    EXPECT_EQ(tick(), 17.0f);
}

TEST_F(AudioWaveVizBlockTest, SilenceAndDisableStopTheClock)
{
    make("", [](int64_t, int32_t) { return 0.3f; });
    steps(4);
    source->silent = true;
    // Silent batches neither count in the tick nor add to the point, and the four batches gathered
    // before them are kept.
    steps(10);
    EXPECT_EQ(tick(), 4.0f);
    EXPECT_EQ(position(), 0.0f);
    source->silent = false;
    // The input fell asleep during the silence and must be woken before the view pulls it again.
    source->wake(Block::kFirstOutputPort, stamp);
    steps(4);
    EXPECT_EQ(tick(), 8.0f);
    EXPECT_EQ(position(), 1.0f); // four batches before the silence and four after make one point

    // 0.4 already reads as off. The 16 batches that follow would otherwise make two points.
    env.set("Viz_Enable", 0.4f);
    steps(16);
    EXPECT_EQ(tick(), 8.0f);
    EXPECT_EQ(position(), 1.0f);
    // Only the view stops; the audio still passes while it is disabled.
    EXPECT_EQ(out.fGain, 1.0f);
}

TEST_F(AudioWaveVizBlockTest, ArgumentGivesTheRingLength)
{
    struct Case
    {
        const char* argument;
        int32_t length;
        int32_t channels;
    };
    // Texts that give less than one element fall back to the default instead of an empty ring.
    const Case cases[] = {{"64", 64, 2}, {"mono", 300, 1}, {"0", 300, 2}, {"-3", 300, 2}, {"", 300, 2}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.argument);
        // A store of its own for each case, since elements left by a longer ring would make the
        // check past the end fail.
        cChainEnvironment fresh;
        const Block::pBlock block = Block::createAudioWaveVizBlock(fresh.args("cAudioWaveViz", "Root/V", "V_", c.argument));
        auto& viz = static_cast<Block::cAudioWaveVizBlock&>(*block);
        EXPECT_EQ(viz.getHistoryLength(), c.length);
        EXPECT_EQ(viz.getNumChannels(), c.channels);
        EXPECT_EQ(fresh.get("V_AudioVizHistory.Size"), float(c.length));
        EXPECT_FALSE(std::isnan(fresh.get(("V_AudioVizHistory_" + std::to_string(c.length)).c_str())));
        EXPECT_TRUE(std::isnan(fresh.get(("V_AudioVizHistory_" + std::to_string(c.length + 1)).c_str())));
    }

    // A mono view of 300 points runs without touching a second channel.
    make("mono", [](int64_t, int32_t) { return 0.25f; });
    steps(8);
    EXPECT_EQ(element(2), 0.25f);
}
