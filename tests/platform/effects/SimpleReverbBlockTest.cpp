/*
 * Checks a reverb block in two ways: against a plain reference reverb computed one frame at a
 * time, and by the sample index at which the first echo appears. A rig makes the block on a bench,
 * sets its keys and pulls batches from a wave that depends only on sample index and channel, so a
 * test can work out the same input again. The expected output is the input plus Mix times the
 * reference's wet signal. Block and reference both carry their tails from sample to sample, so
 * they must start together on fresh state and advance over the same samples, silent ones included.
 */
#include "platform/effects/SimpleReverbBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "EffectBlockTestSupport.h"

namespace
{

using EffectTest::cEffectBench;

// Section lengths at 44100 Hz, per channel: eight combs, then four all-passes.
const int kCombLengths[2][8] = {{1105, 1177, 1266, 1345, 1411, 1480, 1546, 1606},
                                {1128, 1200, 1289, 1367, 1434, 1503, 1569, 1628}};
// The second channel's combs and all-passes are 22 to 24 samples longer than the first's. As both
// channels are fed the same sum, these lengths alone make their wet signals differ.
const int kAllPassLengths[2][4] = {{545, 429, 330, 214}, {568, 453, 353, 236}};

// The reverb written plainly from its definition, with index rings: input gain 0.015, comb feedback
// room × 0.28 + 0.7, damping × 0.4 in the loop's low-pass, all-pass feedback 0.5, no pre-delay.
class cReferenceReverb
{
public:
    // Room 0 to 1 maps to a feedback of 0.7 to 0.98, so the loops decay even at the largest room;
    // damping 1 gives a low-pass coefficient of 0.4.
    cReferenceReverb(float room, float damping) : feedback(room * 0.28f + 0.7f), damp(damping * 0.4f)
    {
        for (int c = 0; c < 2; ++c)
        {
            for (int k = 0; k < 8; ++k)
                combs[c][k].assign(static_cast<size_t>(kCombLengths[c][k]), 0.0f);
            for (int k = 0; k < 4; ++k)
                allPasses[c][k].assign(static_cast<size_t>(kAllPassLengths[c][k]), 0.0f);
        }
    }

    // The wet output of each channel for one input frame.
    void run(float left, float right, float& wetLeft, float& wetRight)
    {
        // One mono sum feeds both channels: an impulse of 1 on left and right enters every comb as
        // 0.03.
        const float x = (left + right) * 0.015f;
        float wet[2];
        for (int c = 0; c < 2; ++c)
        {
            float sum = 0.0f;
            for (int k = 0; k < 8; ++k)
            {
                std::vector<float>& line = combs[c][k];
                size_t& at = combAt[c][k];
                // The slot at the ring's position holds the value written one full length ago, so
                // it has to be read before the new value overwrites it. The ring size is therefore
                // the exact delay: 1105 slots give 1105 samples.
                const float out = line[at];
                store[c][k] = damp * store[c][k] + (1.0f - damp) * out;
                // Adding and then subtracting 0.0001 rounds the value to the float steps near
                // 0.0001, about 7e-12. A decaying loop thus reaches exactly 0 instead of lingering
                // in denormals: 1e-12 is stored as 0. Cancelling the two constants would lose
                // this.
                line[at] = (store[c][k] * feedback + x + 0.0001f) - 0.0001f;
                at = (at + 1) % line.size();
                sum += out;
            }
            for (int k = 0; k < 4; ++k)
            {
                std::vector<float>& line = allPasses[c][k];
                size_t& at = allPassAt[c][k];
                const float b = line[at];
                // With an empty line, an input of 1 leaves at once as -1 and is stored as 1; one
                // length later it comes out as 1, and after another length as 0.5. The line must
                // take the incoming sum before the sum is replaced by the output.
                line[at] = 0.5f * b + sum;
                at = (at + 1) % line.size();
                sum = b - sum;
            }
            wet[c] = sum;
        }
        wetLeft = wet[0];
        wetRight = wet[1];
    }

private:
    float feedback;
    float damp;
    std::vector<float> combs[2][8];
    std::vector<float> allPasses[2][4];
    size_t combAt[2][8] = {};
    size_t allPassAt[2][4] = {};
    // Last low-pass value of each comb; it feeds the loop and has to survive from one frame to the
    // next.
    float store[2][8] = {};
};

// Deterministic noise, different per channel, never exactly 0.
float reverbNoise(int64_t n, int32_t c)
{
    // Seeding from index and channel makes each sample independent of the order of calls, so tests
    // can ask for any sample again. The + 1 starts the seeds at 1.
    std::minstd_rand generator(static_cast<uint32_t>(n * 2 + c + 1));
    return std::uniform_real_distribution<float>(0.05f, 0.5f)(generator) * (n % 3 == 0 ? -1.0f : 1.0f);
}

float reverbImpulse(int64_t n, int32_t)
{
    return n == 0 ? 1.0f : 0.0f;
}

// A reverb "Rv_" on a bench at 44100 Hz.
struct cReverbRig
{
    explicit cReverbRig(std::function<float(int64_t, int32_t)> wave, const std::string& argument = "",
                        int32_t channels = 2)
    {
        bench.make(&Block::createSimpleReverbBlock, "Rv_", argument, std::move(wave), channels);
    }
    Block::cSimpleReverbBlock& block() const { return static_cast<Block::cSimpleReverbBlock&>(*bench.block); }
    void set(const char* name, float value) const { bench.set(("Rv_" + std::string(name)).c_str(), value); }
    // Index of the first sample where output and input differ, -1 when none in batches.
    int firstWet(int32_t channel, int32_t batches)
    {
        const std::vector<float> out = bench.run(batches, channel);
        for (size_t n = 0; n < out.size(); ++n)
            if (out[n] != bench.source->at(static_cast<int64_t>(n), channel))
                return static_cast<int>(n);
        return -1;
    }

    cEffectBench bench;
};

} // namespace

TEST(SimpleReverbBlockTest, MakesItsKeysWithDefaults)
{
    cReverbRig rig(reverbImpulse);
    const struct
    {
        const char* name;
        float value;
    } keys[] = {{"Rv_Enable", 1.0f}, {"Rv_RoomSize", 0.1f}, {"Rv_Dampening", 0.1f}, {"Rv_PreDelay", 0.0f},
                {"Rv_Mix", 1.0f}};
    for (const auto& key : keys)
    {
        EXPECT_EQ(rig.bench.get(key.name), key.value) << key.name;
        EXPECT_GE(rig.bench.store->find((std::string(key.name) + ".meta").c_str()), 0) << key.name;
    }
}

TEST(SimpleReverbBlockTest, SectionLengthsFollowTheTuningsAtTheRate)
{
    cReverbRig rig(reverbImpulse);
    for (int c = 0; c < 2; ++c)
    {
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(rig.block().getComb(c, k).getSize(), kCombLengths[c][k]) << "channel " << c << " comb " << k;
        for (int k = 0; k < 4; ++k)
        {
            EXPECT_EQ(rig.block().getAllPass(c, k).getSize(), kAllPassLengths[c][k]) << c << " all-pass " << k;
            EXPECT_EQ(rig.block().getAllPass(c, k).feedback, 0.5f);
        }
    }
    // Half a second at 44100 Hz, the longest pre-delay.
    EXPECT_EQ(rig.block().getPreDelay().getCapacity(), 22050);
}

TEST(SimpleReverbBlockTest, AnImpulseComesBackAfterTheShortestComb)
{
    for (int channel : {0, 1})
    {
        cReverbRig rig(reverbImpulse);
        rig.set("PreDelay", 0.0f);
        // The all-passes add no delay to the first echo, since each passes its input straight
        // through with the sign flipped, and four flips cancel. Only the shortest comb counts:
        // 1105 samples on channel 0, 1128 on channel 1, both within the 2560 samples run.
        EXPECT_EQ(rig.firstWet(channel, 40), kCombLengths[channel][0]) << channel;
    }
}

TEST(SimpleReverbBlockTest, MatchesThePlainReverb)
{
    struct cCase
    {
        float room, damping, mix;
    };
    for (const cCase c : {cCase{0.1f, 0.1f, 1.0f}, cCase{0.5f, 0.3f, 0.7f}, cCase{1.0f, 0.0f, 0.25f}})
    {
        cReverbRig rig(reverbNoise);
        rig.set("RoomSize", c.room);
        rig.set("Dampening", c.damping);
        rig.set("Mix", c.mix);
        cReferenceReverb reference(c.room, c.damping);
        const int batches = 200;
        // A run returns one channel and moves the block on in time, so the other channel needs a
        // second rig with the same settings.
        const std::vector<float> left = rig.bench.run(batches, 0);
        // Run again for the right channel on a fresh block, and compare both with the reference.
        cReverbRig again(reverbNoise);
        again.set("RoomSize", c.room);
        again.set("Dampening", c.damping);
        again.set("Mix", c.mix);
        const std::vector<float> right = again.bench.run(batches, 1);
        for (size_t n = 0; n < left.size(); ++n)
        {
            const float inL = reverbNoise(static_cast<int64_t>(n), 0);
            const float inR = reverbNoise(static_cast<int64_t>(n), 1);
            float wetL, wetR;
            reference.run(inL, inR, wetL, wetR);
            ASSERT_NEAR(left[n], inL + c.mix * wetL, 1e-5) << "room " << c.room << " sample " << n;
            ASSERT_NEAR(right[n], inR + c.mix * wetR, 1e-5) << "room " << c.room << " sample " << n;
        }
    }
}

TEST(SimpleReverbBlockTest, SilentAndScaledBatchesLeaveWithGainOne)
{
    cReverbRig rig(reverbNoise);
    cReferenceReverb reference(0.1f, 0.1f);
    int64_t n = 0;
    // The sample index n lives outside the lambda and goes on across calls, in step with the
    // bench. The reference is also run through silent batches, with zeros, or its tail would fall
    // behind the block's.
    auto check = [&](float inputGain, bool silent) {
        rig.bench.source->gain = inputGain;
        rig.bench.source->silent = silent;
        if (!silent)
            rig.bench.source->wake(0, rig.bench.timeStamp);
        const Block::cAudioBatchBuffer& out = rig.bench.step();
        ASSERT_EQ(out.fGain, 1.0f);
        for (int i = 0; i < Block::kBatchSize; ++i, ++n)
        {
            const float inL = silent ? 0.0f : reverbNoise(n, 0) * inputGain;
            const float inR = silent ? 0.0f : reverbNoise(n, 1) * inputGain;
            float wetL, wetR;
            reference.run(inL, inR, wetL, wetR);
            ASSERT_NEAR(out.fChannels[0][i], inL + wetL, 1e-5) << "sample " << n;
            ASSERT_NEAR(out.fChannels[1][i], inR + wetR, 1e-5) << "sample " << n;
        }
    };
    for (int b = 0; b < 30; ++b)
        check(1.0f, false);
    check(0.5f, false);
    float tail = 0.0f;
    for (int b = 0; b < 20; ++b)
    {
        check(1.0f, true);
        // The input is 0 here, so the last sample of each batch is pure reverb.
        tail = std::max(tail, std::fabs(rig.bench.output.fChannels[0][63]));
    }
    EXPECT_GT(tail, 1e-3) << "the tail carries on through silent input";
}

TEST(SimpleReverbBlockTest, MixZeroAndDisabledPassTheInput)
{
    struct cCase
    {
        const char* key;
        float value;
    };
    // An Enable of 0.49 counts as off. The 2560 samples reach past the first echo at 1128, so a
    // leaking wet signal would show.
    for (const cCase c : {cCase{"Mix", 0.0f}, cCase{"Enable", 0.49f}})
    {
        cReverbRig rig(reverbNoise);
        rig.set(c.key, c.value);
        const std::vector<float> out = rig.bench.run(40, 1);
        for (size_t n = 0; n < out.size(); ++n)
            ASSERT_EQ(out[n], reverbNoise(static_cast<int64_t>(n), 1)) << c.key << " sample " << n;
    }

    // With Mix 0 the reverb keeps running: the tail of what went before is there once Mix returns.
    cReverbRig rig(reverbImpulse);
    rig.set("Mix", 0.0f);
    // These 1280 samples take in the impulse and its first echo at 1105. The next batch, samples
    // 1280 to 1343, has no input but holds that echo's repeat from the 214-sample all-pass, at
    // 1319.
    rig.bench.run(20);
    rig.set("Mix", 1.0f);
    rig.bench.step();
    float wet = 0.0f;
    for (int i = 0; i < Block::kBatchSize; ++i)
        wet = std::max(wet, std::fabs(rig.bench.output.fChannels[0][i]));
    EXPECT_GT(wet, 0.0f);
}

TEST(SimpleReverbBlockTest, PreDelayAndRoomSizeSetLineAndFeedback)
{
    cReverbRig rig(reverbImpulse);
    rig.set("PreDelay", 1.0f);
    rig.set("RoomSize", 1.0f);
    rig.set("Dampening", 1.0f);
    rig.bench.step();
    EXPECT_EQ(rig.block().getPreDelayLength(), 22050);
    EXPECT_NEAR(rig.block().getComb(1, 7).feedback, 0.98f, 1e-6);
    EXPECT_NEAR(rig.block().getComb(0, 0).damp1, 0.4f, 1e-6);
    EXPECT_NEAR(rig.block().getComb(0, 0).damp2, 0.6f, 1e-6);

    cReverbRig delayed(reverbImpulse);
    delayed.set("PreDelay", 1.0f);
    // A pre-delay of N samples moves the first echo by N - 1: 22049 + 1105 = 23154, within the
    // 24320 samples run.
    EXPECT_EQ(delayed.firstWet(0, 380), 22049 + kCombLengths[0][0]);

    cReverbRig half(reverbImpulse);
    half.set("PreDelay", 0.25f);
    // A quarter gives 5512.5 samples, rounded up to 5513, so the echo comes at 5512 + 1128 = 6640.
    EXPECT_EQ(half.firstWet(1, 120), static_cast<int>(0.25f * 22050.0f + 0.5f) - 1 + kCombLengths[1][0]);
}

// A one-channel block feeds L + L, so its channel 0 matches a stereo block given L on both channels.
TEST(SimpleReverbBlockTest, MonoBlockMatchesAStereoBlockWithEqualChannels)
{
    auto same = [](int64_t n, int32_t) { return reverbNoise(n, 0); };
    cReverbRig mono(same, "mono", 1);
    cReverbRig stereo(same);
    ASSERT_EQ(mono.block().getNumChannels(), 1);
    const std::vector<float> monoOut = mono.bench.run(60, 0);
    const std::vector<float> stereoOut = stereo.bench.run(60, 0);
    EXPECT_EQ(monoOut, stereoOut);
    EXPECT_EQ(mono.bench.output.fNumChannels, 1);

    // Pulled into a wider batch, the block reads and writes only the first channel.
    cReverbRig wideRig([](int64_t n, int32_t c) { return c == 0 ? reverbNoise(n, 0) : 0.25f; }, "mono", 1);
    Block::cAudioBatchBuffer wide(2);
    for (int b = 0; b < 60; ++b)
    {
        ChainTest::pullBatch(wideRig.bench.block, "out", wide, b * Block::kBatchSize);
        ASSERT_EQ(wide.fNumChannels, 2);
        for (int i = 0; i < Block::kBatchSize; ++i)
            ASSERT_EQ(wide.fChannels[1][i], 0.25f) << "batch " << b;
        for (int i = 0; i < Block::kBatchSize; ++i)
            ASSERT_EQ(wide.fChannels[0][i], monoOut[static_cast<size_t>(b * Block::kBatchSize + i)]) << "batch " << b;
    }
}

// Switched off, the reverb fades out over 10 ms and then stops; switched on again once that fade has finished,
// it starts from an empty room: silent input stays silent however long the old tail would still ring. Switched
// on again while it still fades out, the tail carries on.
TEST(SimpleReverbBlockTest, ReenablingAfterTheFadeOutStartsFromAnEmptyRoom)
{
    struct cCase
    {
        int32_t offBatches;
        bool tailFollows;
    };
    // Three batches lie within the fade; 3 s of silence lie well after it.
    for (const cCase c : {cCase{3, true}, cCase{2067, false}})
    {
        SCOPED_TRACE(c.offBatches);
        // One second of noise, then silence.
        cReverbRig rig([](int64_t n, int32_t ch) { return n < 44100 ? reverbNoise(n, ch) : 0.0f; });
        rig.set("RoomSize", 1.0f);
        // 690 batches are 44160 samples, just past the end of the noise, so whatever is heard
        // later comes from the reverb.
        rig.bench.run(690);
        rig.set("Enable", 0.0f);
        // The 10 ms fade lasts 441 samples. Three batches are 192 samples, still inside it; 2067
        // batches are 132288, about 3 s.
        rig.bench.run(c.offBatches);
        rig.set("Enable", 1.0f);
        float peak = 0.0f;
        for (int b = 0; b < 20; ++b)
        {
            const Block::cAudioBatchBuffer& out = rig.bench.step();
            // A batch with gain 0 counts as silence, so its samples are not looked at.
            for (int32_t ch = 0; ch < 2 && out.fGain != 0.0f; ++ch)
                for (int32_t i = 0; i < Block::kBatchSize; ++i)
                    peak = std::max(peak, std::fabs(out.fChannels[ch][i] * out.fGain));
        }
        if (c.tailFollows)
        {
            EXPECT_GT(peak, 1e-3);
        }
        else
        {
            EXPECT_EQ(peak, 0.0f);
        }
    }
}
