#include "platform/dynamics/MonoToStereoBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "../../utilities/CommaLocale.h"
#include "ChainBlockTestSupport.h"

using namespace ChainTest;

namespace
{

float monoWaveOf(int64_t n, int32_t c)
{
    return static_cast<float>(0.6 * std::sin(0.07 * double(n) + 1.1 * c) + 0.05 * c);
}

// A source of inputChannels channels feeding "inMono"; "out" pulled as its consumer port does.
class MonoToStereoBlockTest : public ::testing::Test
{
protected:
    void make(const std::string& argument, int32_t inputChannels, float flag = 1.0f)
    {
        source = std::make_shared<cFunctionSource>(env.args("cSource", "Root/Source"), monoWaveOf, inputChannels);
        source->gain = flag;
        block = Block::createMonoToStereoBlock(env.args("cMonoToStereo", "Root/M2S", "M2S_", argument));
        BlockTest::connect(source, "out", block, "inMono");
        block->prepare(44100.0f);
    }
    Block::cMonoToStereoBlock& m2s() { return static_cast<Block::cMonoToStereoBlock&>(*block); }

    void step()
    {
        env.deliver();
        BlockTest::fill(out, 9.0f);
        pullBatch(block, "out", out, stamp);
        stamp += Block::kBatchSize;
    }

    // Every sample of out's channel c equals the input channel inputChannel times factor, exactly.
    void expectChannel(int32_t c, int32_t inputChannel, float factor)
    {
        const int32_t first = stamp - Block::kBatchSize;
        for (int32_t i = 0; i < Block::kBatchSize; ++i)
            ASSERT_EQ(out.fChannels[c][i], monoWaveOf(first + i, inputChannel) * factor) << "channel " << c << " @" << i;
    }

    cChainEnvironment env;
    std::shared_ptr<cFunctionSource> source;
    Block::pBlock block;
    Block::cAudioBatchBuffer out{2};
    int32_t stamp = 0;
};

} // namespace

TEST_F(MonoToStereoBlockTest, EqualGainsTravelAsTheFlag)
{
    struct Case
    {
        const char* argument;
        int32_t inputChannels;
        float inputFlag;
        float outputFlag;
    };
    const Case cases[] = {
        {"", 1, 0.7f, 0.7f},          // no gains: both sides carry the input, flag unchanged
        {"0.5,0.5", 1, 1.0f, 0.5f},   // copied, not scaled
        {"0.5,0.5", 1, 0.5f, 0.25f},  //
        {"#20.25,0.25", 2, 1.0f, 0.25f}, // stereo input passes channel by channel
        {"3", 1, 1.0f, 1.0f},         // one item: the right gain stays 1, the left 3 differs
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.argument);
        make(c.argument, c.inputChannels, c.inputFlag);
        step();
        if (std::string(c.argument) == "3")
        {
            EXPECT_EQ(out.fGain, 1.0f);
            expectChannel(0, 0, 3.0f);
            expectChannel(1, 0, 1.0f);
            continue;
        }
        EXPECT_EQ(out.fGain, c.outputFlag);
        expectChannel(0, 0, 1.0f);
        expectChannel(1, c.inputChannels == 1 ? 0 : 1, 1.0f);
    }
}

TEST_F(MonoToStereoBlockTest, DifferentGainsScaleEachChannel)
{
    struct Case
    {
        const char* argument;
        float numInChannels; // "NumInChannels" for "#i"
        int32_t inputChannels;
        float inputFlag;
        float left;  // factor of input channel 0 in the left output
        float right; // factor of input channel (mono ? 0 : 1) in the right output
    };
    const Case cases[] = {
        {"1,0", 1.0f, 1, 1.0f, 1.0f, 0.0f},
        {"#i0.5,2", 2.0f, 2, 1.0f, 0.5f, 2.0f},
        {"#i0.5,2", 2.0f, 2, 0.5f, 0.25f, 1.0f},
        // A mono input: the right side is made from the input as it came, not from the scaled left side.
        {"0.5,2", 1.0f, 1, 0.5f, 0.25f, 1.0f},
        {"0.5,4", 1.0f, 1, 1.0f, 0.5f, 4.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.argument) + " flag " + std::to_string(c.inputFlag));
        env.set("NumInChannels", c.numInChannels);
        make(c.argument, c.inputChannels, c.inputFlag);
        ASSERT_EQ(m2s().getInputChannels(), c.inputChannels);
        step();
        EXPECT_EQ(out.fGain, 1.0f);
        expectChannel(0, 0, c.left);
        expectChannel(1, c.inputChannels == 1 ? 0 : 1, c.right);
    }
}

TEST_F(MonoToStereoBlockTest, KeyGainsAreReadEveryBatch)
{
    env.set("PanL", 0.5f);
    env.set("PanR", 0.25f);
    make("PanL,PanR", 1);
    step();
    EXPECT_EQ(out.fGain, 1.0f);
    expectChannel(0, 0, 0.5f);
    expectChannel(1, 0, 0.25f);

    // A moved key ramps its channel over a few milliseconds (four batches at 44.1 kHz), then holds.
    env.set("PanL", 2.0f);
    step();
    EXPECT_NEAR(out.fChannels[0][0], monoWaveOf(stamp - Block::kBatchSize, 0) * 0.5f, 0.02f) << "no step";
    for (int b = 0; b < 4; ++b)
        step();
    expectChannel(0, 0, 2.0f);
    expectChannel(1, 0, 0.25f);

    env.set("PanR", 2.0f);
    for (int b = 0; b < 5; ++b)
        step();
    EXPECT_EQ(out.fGain, 2.0f);
    expectChannel(0, 0, 1.0f);
    expectChannel(1, 0, 1.0f);

    // Keys that do not exist leave 1; items starting with "-" or "." are names too.
    struct Case
    {
        const char* argument;
        float left;
        float right;
    };
    for (const Case& c : {Case{"Nope,0.5", 1.0f, 0.5f}, Case{"-1,.5", 1.0f, 1.0f}, Case{"#i,0.5", 1.0f, 0.5f}})
    {
        SCOPED_TRACE(c.argument);
        env.set("NumInChannels", 1.0f);
        make(c.argument, 1);
        EXPECT_EQ(m2s().getGain(0), c.left);
        EXPECT_EQ(m2s().getGain(1), c.right);
        EXPECT_EQ(m2s().getGainKeyId(1) >= 0, false);
    }
}

TEST_F(MonoToStereoBlockTest, NonFiniteKeyGainKeepsTheLastGoodOne)
{
    // What a listener gets: each output channel as played (samples times the flag) against the input scaled
    // by the gain expected, over a whole batch.
    const auto expectHeard = [this](float left, float right) {
        const int32_t first = stamp - Block::kBatchSize;
        for (int32_t c = 0; c < 2; ++c)
            for (int32_t i = 0; i < Block::kBatchSize; ++i)
            {
                const float heard = out.fChannels[c][i] * out.fGain;
                ASSERT_TRUE(std::isfinite(heard)) << "channel " << c << " @" << i;
                ASSERT_FLOAT_EQ(heard, monoWaveOf(first + i, 0) * (c == 0 ? left : right)) << "channel " << c;
            }
    };
    for (const float bad : {NAN, INFINITY, -INFINITY})
    {
        SCOPED_TRACE(bad);
        env.set("PanL", 0.5f);
        env.set("PanR", 0.25f);
        make("PanL,PanR", 1);
        step();
        ASSERT_NO_FATAL_FAILURE(expectHeard(0.5f, 0.25f));

        // One key, then both, written mid-stream and held.
        env.set("PanL", bad);
        for (int b = 0; b < 6; ++b)
        {
            step();
            ASSERT_NO_FATAL_FAILURE(expectHeard(0.5f, 0.25f));
        }
        env.set("PanR", bad);
        for (int b = 0; b < 6; ++b)
        {
            step();
            ASSERT_NO_FATAL_FAILURE(expectHeard(0.5f, 0.25f));
        }

        // Put back: the new values are reached as after any move.
        env.set("PanL", 0.75f);
        env.set("PanR", 0.75f);
        for (int b = 0; b < 5; ++b)
            step();
        ASSERT_NO_FATAL_FAILURE(expectHeard(0.75f, 0.75f));
        EXPECT_EQ(out.fGain, 0.75f);
    }
}

TEST_F(MonoToStereoBlockTest, InputChannelCount)
{
    struct Case
    {
        const char* argument;
        float numInChannels;
        int32_t portChannels;
        int32_t prepared;
    };
    // Counts outside 1 … 2 are limited, so the block never reads past a two-channel buffer.
    const Case cases[] = {
        {"#i", 0.0f, 1, 2},   {"#i", 6.0f, 1, 2}, {"#i", 1.0f, 1, 1},  {"#i", 1.5f, 1, 1},
        {"#i", -1.0f, 1, 2},  {"#i", 2.0f, 1, 2}, {"#2", 1.0f, 2, 2},  {"#1", 1.0f, 1, 1},
        {"#5", 1.0f, 2, 2},   {"#0", 1.0f, 2, 2}, {"#-1", 1.0f, 2, 2}, {"", 2.0f, 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.argument) + " " + std::to_string(c.numInChannels));
        env.set("NumInChannels", c.numInChannels);
        make(c.argument, 2);
        EXPECT_EQ(block->getPortManager()->getPortChannels(0), c.portChannels);
        EXPECT_EQ(block->getPortManager()->getPortChannels(Block::kFirstOutputPort), 2);
        EXPECT_EQ(m2s().getInputChannels(), c.prepared);
        step();
        expectChannel(0, 0, 1.0f);
        expectChannel(1, c.prepared == 1 ? 0 : 1, 1.0f);
    }

    cChainEnvironment bad;
    EXPECT_THROW(Block::createMonoToStereoBlock(bad.args("cMonoToStereo", "Root/M", "M_", "#")), std::out_of_range);
}

TEST_F(MonoToStereoBlockTest, SilenceIsPassedOnUntouched)
{
    make("1,0", 1);
    source->silent = true;
    step();
    EXPECT_EQ(out.fGain, 0.0f);
    for (int32_t c = 0; c < 2; ++c)
        EXPECT_EQ(out.fChannels[c][0], 9.0f);
    // Asleep until the source wakes it.
    source->silent = false;
    step();
    EXPECT_EQ(out.fGain, 0.0f);
    source->wake(Block::kFirstOutputPort, stamp);
    step();
    EXPECT_EQ(out.fGain, 1.0f);
    expectChannel(0, 0, 1.0f);
    expectChannel(1, 0, 0.0f);
}

TEST_F(MonoToStereoBlockTest, ConstantGainsReadTheSameUnderACommaLocale)
{
    cCommaLocale locale;
    ASSERT_COMMA_LOCALE(locale);
    make("0.25,1.5", 1);
    EXPECT_EQ(m2s().getGain(0), 0.25f);
    EXPECT_EQ(m2s().getGain(1), 1.5f);
}
