/*
 * Checks a batch buffer that keeps a gain beside its samples: what is heard is sample times fGain,
 * and a gain of 0 marks silence. The tests fill channels with constants, run one operation and
 * look at samples and gain separately, because an operation may move loudness from one to the
 * other. Others cover storage reuse, a temporary view of fewer channels, time stamps, port numbers
 * and the search for non-finite values.
 */
#include "platform/blocks/BlockSystemBuffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace
{

using Block::cAudioBatchBuffer;

void fillChannel(cAudioBatchBuffer& batch, int32_t channel, float value)
{
    for (float& sample : batch.channel(channel))
        sample = value;
}

// ASSERT_FLOAT_EQ returns from this helper at the first wrong sample, so a bad channel gives one
// message; the calling test still carries on with its next line.
void expectChannel(const cAudioBatchBuffer& batch, int32_t channel, float value)
{
    for (float sample : batch.channel(channel))
        ASSERT_FLOAT_EQ(sample, value) << "channel " << channel;
}

// expectedSample is the stored value after the mix, still to be multiplied by expectedGain to get
// what is heard.
struct MixCase
{
    const char* name;
    float ownGain;
    float ownSample;
    float sourceGain;
    float sourceSample;
    float expectedGain;
    float expectedSample;
};

} // namespace

TEST(cAudioBatchBufferTest, MixHonoursBothLazyGains)
{
    // The first row stores 0.5 * 1 + 2 * 3 = 6.5 at gain 1. The second adds the stored samples to
    // 4 and leaves the shared 0.5 outside, so 2 is heard. In the last row the old 7 was inaudible
    // and must vanish, while the source's samples and gain are taken over unmultiplied.
    const MixCase cases[] = {
        {"unequal gains are baked in, sum at unity", 0.5f, 1.0f, 2.0f, 3.0f, 1.0f, 0.5f * 1.0f + 2.0f * 3.0f},
        {"equal gains add plainly and stay", 0.5f, 1.0f, 0.5f, 3.0f, 0.5f, 4.0f},
        {"silent source changes nothing", 1.0f, 1.0f, 0.0f, 3.0f, 1.0f, 1.0f},
        {"silent buffer takes the source", 0.0f, 7.0f, 2.0f, 3.0f, 2.0f, 3.0f},
    };
    for (const MixCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        cAudioBatchBuffer own(2);
        cAudioBatchBuffer source(2);
        for (int32_t ch = 0; ch < 2; ++ch)
        {
            fillChannel(own, ch, c.ownSample);
            fillChannel(source, ch, c.sourceSample);
        }
        own.fGain = c.ownGain;
        source.fGain = c.sourceGain;
        own.mix(source);
        EXPECT_FLOAT_EQ(own.fGain, c.expectedGain);
        expectChannel(own, 0, c.expectedSample);
        expectChannel(own, 1, c.expectedSample);
    }
}

TEST(cAudioBatchBufferTest, MixOfFewerSourceChannelsKeepsOrClearsTheRest)
{
    cAudioBatchBuffer mono(1);
    fillChannel(mono, 0, 3.0f);
    mono.fGain = 1.0f;

    cAudioBatchBuffer summed(2);
    fillChannel(summed, 0, 1.0f);
    fillChannel(summed, 1, 5.0f);
    summed.fGain = 1.0f;
    summed.mix(mono);
    expectChannel(summed, 0, 4.0f);
    expectChannel(summed, 1, 5.0f); // beyond the source: kept

    // What a channel beyond the source sounds like (sample times gain) is kept whatever the two gains are: a
    // sum that bakes unequal gains in must bake this channel's in too.
    for (const float ownGain : {1.0f, 0.5f, 2.0f})
    {
        SCOPED_TRACE(ownGain);
        cAudioBatchBuffer quieter(2);
        fillChannel(quieter, 0, 1.0f);
        fillChannel(quieter, 1, 5.0f);
        // With ownGain 0.5, channel 0 must sound as 0.5 + 3 = 3.5 and channel 1 as 5 * 0.5 = 2.5.
        // The checks multiply by the resulting gain, so they hold however the mix splits loudness
        // between sample and gain.
        quieter.fGain = ownGain;
        quieter.mix(mono);
        for (float sample : quieter.channel(0))
            ASSERT_FLOAT_EQ(sample * quieter.fGain, 1.0f * ownGain + 3.0f);
        for (float sample : quieter.channel(1))
            ASSERT_FLOAT_EQ(sample * quieter.fGain, 5.0f * ownGain);
    }

    cAudioBatchBuffer silent(2);
    fillChannel(silent, 1, 5.0f);
    // The 5 in channel 1 is inaudible at gain 0. The mix raises the gain to 1, so a leftover 5
    // would suddenly be heard.
    silent.fGain = 0.0f;
    silent.mix(mono);
    expectChannel(silent, 0, 3.0f);
    expectChannel(silent, 1, 0.0f); // copied into a silent buffer: the rest is cleared
    EXPECT_FLOAT_EQ(silent.fGain, 1.0f);
}

TEST(cAudioBatchBufferTest, ApplyGainScalesSamplesNotTheFlag)
{
    cAudioBatchBuffer batch(2);
    fillChannel(batch, 0, 2.0f);
    fillChannel(batch, 1, -4.0f);
    batch.fGain = 0.5f;
    // 2 * 0.25 stores 0.5 while fGain stays at 0.5, so both factors count and 0.25 is heard.
    batch.applyGain(0.25f);
    expectChannel(batch, 0, 0.5f);
    expectChannel(batch, 1, -1.0f);
    EXPECT_FLOAT_EQ(batch.fGain, 0.5f);
}

// What a block that needs the samples as they sound does first: the gain goes into the samples of a batch
// with signal; a silent batch keeps its flag (its samples mean nothing) and a batch at 1 is untouched.
TEST(cAudioBatchBufferTest, ApplyLazyGainFoldsTheGainIntoBatchesWithSignal)
{
    const struct
    {
        float gain;
        float expectedGain;
        float expectedLeft;
        float expectedRight;
    } cases[] = {
        {0.5f, 1.0f, 1.0f, -2.0f},
        {-3.0f, 1.0f, -6.0f, 12.0f},
        {1.0f, 1.0f, 2.0f, -4.0f},
        {0.0f, 0.0f, 2.0f, -4.0f},
    };
    for (const auto& c : cases)
    {
        cAudioBatchBuffer batch(2);
        fillChannel(batch, 0, 2.0f);
        fillChannel(batch, 1, -4.0f);
        batch.fGain = c.gain;
        batch.applyLazyGain();
        EXPECT_EQ(c.expectedGain, batch.fGain) << c.gain;
        expectChannel(batch, 0, c.expectedLeft);
        expectChannel(batch, 1, c.expectedRight);
    }
}

TEST(cAudioBatchBufferTest, StorageIsClearedAlignedAndGrowsOnly)
{
    cAudioBatchBuffer batch;
    EXPECT_EQ(batch.fNumChannels, 0);
    EXPECT_EQ(batch.fTimeStamp, -1);
    EXPECT_EQ(batch.fGain, 0.0f);

    batch.setNumChannels(3);
    ASSERT_EQ(batch.getAllocatedChannels(), 3);
    for (int32_t c = 0; c < 3; ++c)
    {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(batch.fChannels[c]) % 16, 0u);
        expectChannel(batch, c, 0.0f);
    }
    // Shrinking to one channel must keep the three allocated ones, so this pointer has to come out
    // unchanged.
    float* const first = batch.fChannels[0];
    batch.setNumChannels(1);
    EXPECT_EQ(batch.getAllocatedChannels(), 3);
    EXPECT_EQ(batch.fChannels[0], first);
}

TEST(cAudioBatchBufferTest, NarrowingIsRestored)
{
    cAudioBatchBuffer batch(4);
    for (int32_t c = 0; c < 4; ++c)
        fillChannel(batch, c, static_cast<float>(c));
    {
        // The arguments are the first channel and the count, so channel 2 appears as channel 0
        // until the scope ends and the destructor restores the count and the channel table. The 9
        // written through index 0 therefore turns up in channel 2.
        Block::cChannelNarrowing narrowed(batch, 2, 1);
        EXPECT_EQ(batch.fNumChannels, 1);
        expectChannel(batch, 0, 2.0f);
        fillChannel(batch, 0, 9.0f);
    }
    EXPECT_EQ(batch.fNumChannels, 4);
    EXPECT_EQ(batch.fChannels, batch.getOwnChannelTable());
    expectChannel(batch, 2, 9.0f);
    expectChannel(batch, 3, 3.0f);
}

TEST(cAudioBatchBufferTest, ExchangeStorageKeepsChannelCountsAndStamps)
{
    cAudioBatchBuffer mine(2);
    cAudioBatchBuffer theirs(2);
    fillChannel(mine, 0, 1.0f);
    fillChannel(theirs, 0, 2.0f);
    mine.fGain = 1.0f;
    theirs.fGain = 0.0f;
    mine.fTimeStamp = 64;
    theirs.fTimeStamp = 128;
    // Samples and gain change sides together, since a gain belongs to the samples it scales; the
    // stamps stay behind.
    mine.exchangeStorage(theirs);
    expectChannel(mine, 0, 2.0f);
    expectChannel(theirs, 0, 1.0f);
    EXPECT_EQ(mine.fGain, 0.0f);
    EXPECT_EQ(theirs.fGain, 1.0f);
    EXPECT_EQ(mine.fTimeStamp, 64);
    EXPECT_EQ(theirs.fTimeStamp, 128);
}

TEST(cAudioBatchBufferTest, TimeStampsWrapAtTwoToTheTwentyFour)
{
    EXPECT_EQ(Block::nextTimeStamp(0), 64);
    // Stamps advance by 64, so 16777152 + 64 reaches 2 to the 24 and starts again at 0.
    EXPECT_EQ(Block::nextTimeStamp((1 << 24) - 64), 0);
    EXPECT_TRUE(Block::isOutputPort(1000));
    EXPECT_FALSE(Block::isOutputPort(999));
}

// Every finite value passes, every infinity and NaN (of either sign, quiet or signalling) is found in
// any channel at any sample, and in the lazy gain.
TEST(cAudioBatchBufferTest, IsFiniteFindsEveryInfinityAndNaNAndNothingElse)
{
    const auto fromBits = [](uint32_t bits) {
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    };
    struct cValue
    {
        const char* name;
        float value;
        bool finite;
    };
    const cValue values[] = {
        {"0", 0.0f, true},
        {"-0", -0.0f, true},
        {"smallest subnormal", fromBits(0x00000001u), true},
        {"largest finite", std::numeric_limits<float>::max(), true},
        {"largest finite, negative", -std::numeric_limits<float>::max(), true},
        {"+inf", std::numeric_limits<float>::infinity(), false},
        {"-inf", -std::numeric_limits<float>::infinity(), false},
        {"quiet NaN", std::numeric_limits<float>::quiet_NaN(), false},
        {"NaN with the sign bit", fromBits(0xffc00000u), false},
        {"signalling NaN", fromBits(0x7f800001u), false},
        {"NaN of every mantissa bit", fromBits(0xffffffffu), false},
    };
    cAudioBatchBuffer batch(3);
    batch.fGain = 1.0f;
    EXPECT_TRUE(batch.isFinite());
    for (const cValue& v : values)
    {
        SCOPED_TRACE(v.name);
        for (int32_t channel = 0; channel < 3; ++channel)
            for (const int32_t sample : {0, 31, 63})
            {
                batch.fChannels[channel][sample] = v.value;
                EXPECT_EQ(batch.isFinite(), v.finite) << "channel " << channel << ", sample " << sample;
                // Putting a finite value back keeps one bad value in the batch at a time, so each
                // check tests its own position.
                batch.fChannels[channel][sample] = 0.5f;
            }
        batch.fGain = v.value;
        EXPECT_EQ(batch.isFinite(), v.finite) << "as the gain";
        batch.fGain = 1.0f;
    }
    // Channels past the count in use are not looked at.
    batch.fNumChannels = 2;
    // Setting the count directly leaves the third channel's memory in place, so it can still be
    // written here.
    batch.fChannels[2][5] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(batch.isFinite());
}
