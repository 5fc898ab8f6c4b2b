// The noise block on the effect bench over a scanned noise set whose values
// are known: level, decay time, the gate's attack, hold and decay, MIDI
// holds, silence and one channel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "../../utilities/AllocationCounter.h"
#include "NoiseTestSupport.h"
#include "tamber/effects/NoiseBlock.h"

namespace
{
using Block::cNoiseBlock;
using NoiseTest::noiseValue;

constexpr float kRate = 44100.0f;
constexpr float kQuiet = 1e-6f; // far below the default gate (about -53 dB)

class NoiseBlockTest : public NoiseTest::NoiseFixture
{
protected:
    cNoiseBlock& make(const std::string& argument, std::function<float(int64_t, int32_t)> wave, int32_t channels = 2)
    {
        bench = makeBench(argument, std::move(wave), channels);
        return static_cast<cNoiseBlock&>(*bench->block);
    }
    /** A bench of its own with such a block, for a second block to compare with. */
    std::unique_ptr<NoiseTest::cServicesBench> makeBench(const std::string& argument,
                                                         std::function<float(int64_t, int32_t)> wave,
                                                         int32_t channels = 2)
    {
        auto made = std::make_unique<NoiseTest::cServicesBench>(getTamberGlobals(), kRate);
        made->set("C_Enable", 1.0f);
        made->set("NoteOnCount", 0.0f);
        made->make(Block::createNoiseBlock, "C_", argument, std::move(wave), channels);
        return made;
    }
    std::unique_ptr<NoiseTest::cServicesBench> bench;
};

// The largest step between neighbouring samples of s.
float largestStep(const std::vector<float>& s)
{
    float largest = 0.0f;
    for (size_t n = 1; n < s.size(); ++n)
        largest = std::max(largest, std::fabs(s[n] - s[n - 1]));
    return largest;
}

} // namespace

TEST_F(NoiseBlockTest, LevelOneAddsTheNoiseAtMinusThirtyDecibels)
{
    writeNoiseSet(1);
    cNoiseBlock& noise = make("", [](int64_t, int32_t) { return 0.5f; });
    bench->set("C_NoiseLevel", 1.0f);
    const float level = std::pow(10.0f, -30.0f / 20.0f);
    for (int b = 0; b < 12; ++b) // the 10 ms attack is over after 7 batches
        bench->step();
    EXPECT_EQ(1.0f, noise.getEnvelope());
    const int64_t from = 12 * 64;
    const Block::cAudioBatchBuffer& out = bench->step();
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 64; ++k)
            ASSERT_NEAR(0.5f + level * noiseValue(0, from + k, c), out.fChannels[c][k], 1e-6) << c << "/" << k;
    EXPECT_NEAR(level, noise.getLevelTarget(), 1e-7);
}

TEST_F(NoiseBlockTest, DecayTimeOneHalfIsFourPointEightSeconds)
{
    EXPECT_NEAR(4.8f, Block::noiseDecaySeconds(0.5f), 1e-4);
    EXPECT_NEAR(7.19f, Block::noiseDecaySeconds(0.6f), 0.01);
    writeNoiseSet(1);
    cNoiseBlock& noise = make("", [](int64_t, int32_t) { return 0.5f; });
    bench->set("C_DecayTime", 0.5f);
    bench->step();
    EXPECT_NEAR(1.0f / (4.8f * kRate), noise.getDecayStep(), 1e-10);
    bench->set("C_DecayTime", 0.0f);
    bench->step();
    EXPECT_EQ(1.0f, noise.getDecayStep());
    bench->set("C_DecayTime", 1.5f); // beyond the range: a negative time counts as no decay time
    bench->step();
    EXPECT_EQ(1.0f, noise.getDecayStep());
}

TEST_F(NoiseBlockTest, ATransientRisesHoldsAndDecays)
{
    writeNoiseSet(1);
    // One batch at full scale, then a quiet input below the gate.
    cNoiseBlock& noise = make("", [](int64_t n, int32_t) { return n < 64 ? 0.9f : kQuiet; });
    bench->set("C_DecayTime", 0.01f);
    const int32_t hold = noise.getHoldLength();
    EXPECT_EQ(static_cast<int32_t>(0.125f * kRate / 64.0f + 0.5f), hold);
    const float attackStep = 1.0f / (0.01f * kRate);

    std::vector<float> envelope;
    for (int b = 0; b < hold + 15; ++b)
    {
        bench->step();
        envelope.push_back(noise.getEnvelope());
    }
    // Rise: 1 / 441 per sample, full after 10 ms (7 batches).
    EXPECT_NEAR(64.0f * attackStep, envelope[0], 1e-5);
    EXPECT_NEAR(128.0f * attackStep, envelope[1], 1e-5);
    EXPECT_EQ(1.0f, envelope[7]);
    // Hold: the trigger set the counter in batch 0; it counts down one per batch.
    EXPECT_EQ(1.0f, envelope[size_t(hold - 1)]);
    EXPECT_LT(envelope[size_t(hold)], 1.0f) << "the decay starts once the hold has run out";
    const float decayStep = noise.getDecayStep();
    EXPECT_NEAR(1.0f - 64.0f * decayStep, envelope[size_t(hold)], 1e-4);
    EXPECT_NEAR(1.0f - 64.0f * 11.0f * decayStep, envelope[size_t(hold + 10)], 1e-3);

    // The noise's gain follows the envelope: 10^((e - 1) x 2.4), toward -48 dB.
    const int32_t batch = hold + 20;
    for (int b = int(envelope.size()); b < batch; ++b)
        bench->step();
    const float before = noise.getEnvelope();
    const Block::cAudioBatchBuffer& out = bench->step();
    const float level = std::pow(10.0f, ((0.75f - 1.0f) * 48.0f - 30.0f) / 20.0f);
    const int64_t from = int64_t(batch) * 64;
    for (int k = 0; k < 64; ++k)
    {
        const float e = before - float(k + 1) * decayStep;
        const float expected = kQuiet + std::pow(10.0f, (e - 1.0f) * 2.4f) * level * noiseValue(0, from + k, 0);
        ASSERT_NEAR(expected, out.fChannels[0][k], 1e-6) << k;
    }
    // It ends.
    for (int b = 0; b < 200; ++b)
        bench->step();
    EXPECT_EQ(0.0f, noise.getEnvelope());
    const int64_t last = int64_t(bench->timeStamp);
    const Block::cAudioBatchBuffer& quiet = bench->step();
    for (int k = 0; k < 64; ++k)
        ASSERT_EQ(kQuiet, quiet.fChannels[0][k]) << last + k;
}

TEST_F(NoiseBlockTest, HeldNotesTriggerWhateverTheLevel)
{
    writeNoiseSet(1);
    cNoiseBlock& noise = make("", [](int64_t, int32_t) { return kQuiet; });
    bench->step();
    EXPECT_EQ(0.0f, noise.getEnvelope()) << "below the gate";
    bench->set("NoteOnCount", 2.0f);
    for (int b = 0; b < 200; ++b)
    {
        bench->step();
        ASSERT_EQ(noise.getHoldLength() - 1, noise.getHoldCounter()) << b;
    }
    EXPECT_EQ(1.0f, noise.getEnvelope());
    bench->set("C_MidiTrigger", 0.0f);
    for (int b = 0; b < noise.getHoldLength() + 1; ++b)
        bench->step();
    EXPECT_LT(noise.getEnvelope(), 1.0f) << "without MidiTrigger the notes hold nothing";
}

TEST_F(NoiseBlockTest, SilentInputWithTheEnvelopeAtZeroReturnsAtOnce)
{
    writeNoiseSet(1);
    cNoiseBlock& noise = make("", [](int64_t, int32_t) { return 0.5f; });
    bench->setSilent(true);
    bench->set("NoteOnCount", 2.0f);
    for (int b = 0; b < 5; ++b)
        EXPECT_EQ(0.0f, bench->step().fGain);
    EXPECT_EQ(0u, noise.getPlayer().getPlayed()) << "nothing rendered";
    EXPECT_EQ(0.0f, noise.getEnvelope());
}

TEST_F(NoiseBlockTest, OneChannelAddsOnlyTheLeftChannel)
{
    writeNoiseSet(1);
    cNoiseBlock& noise = make("mono", [](int64_t, int32_t) { return 0.5f; }, 1);
    bench->set("C_NoiseLevel", 1.0f);
    for (int b = 0; b < 10; ++b)
        bench->step();
    ASSERT_EQ(1.0f, noise.getEnvelope());
    const int64_t from = bench->timeStamp;
    const Block::cAudioBatchBuffer& out = bench->step();
    const float level = std::pow(10.0f, -30.0f / 20.0f);
    for (int k = 0; k < 64; ++k)
        ASSERT_NEAR(0.5f + level * noiseValue(0, from + k, 0), out.fChannels[0][k], 1e-6) << k;
}

TEST_F(NoiseBlockTest, WithoutTypesOrWhileDisabledTheInputPasses)
{
    writeNoiseSet(1);
    for (const char* argument : {"types,0", ""})
    {
        make(argument, [](int64_t n, int32_t) { return 0.25f + 1e-4f * float(n % 7); });
        if (*argument == '\0')
            bench->set("C_Enable", 0.0f);
        for (int b = 0; b < 3; ++b)
        {
            const int64_t from = bench->timeStamp;
            const Block::cAudioBatchBuffer& out = bench->step();
            for (int k = 0; k < 64; ++k)
                ASSERT_EQ(0.25f + 1e-4f * float((from + k) % 7), out.fChannels[0][k]) << argument;
        }
    }
}

TEST_F(NoiseBlockTest, BatchesAllocateNothing)
{
    if (!cAllocationCountScope::available())
        GTEST_SKIP() << "operator new is not counted in sanitizer builds";
    writeNoiseSet(2);
    make("", [](int64_t n, int32_t) { return n % 4096 < 64 ? 0.9f : kQuiet; });
    bench->set("C_NoiseLevel", 1.0f);
    bench->step();
    cAllocationCountScope scope;
    for (int b = 0; b < 300; ++b)
    {
        if (b == 100)
            bench->set("C_NoiseType", 1.0f);
        bench->step();
    }
    EXPECT_EQ(0, scope.count());
}

// A level far above the range (a script's 10 or 1e9) is held at its top, -30 dB: every sample stays a number,
// and 50 ms after the level is back the block plays what a block that never saw it plays. Taken as it came, the
// far level would ask for a noise of 1e20 or more, reached at once when the glide starts afresh, and left at the
// glide's largest step a batch.
TEST_F(NoiseBlockTest, AFarLevelIsHeldAtTheTopAndComesBackWithinFiftyMilliseconds)
{
    writeNoiseSet(1);
    const auto constant = [](int64_t, int32_t) { return 0.5f; };
    const double top = std::pow(10.0, -30.0 / 20.0);
    // The level of a batch, from the output against the known noise (least squares over both channels).
    const auto levelOf = [&](NoiseTest::cServicesBench& on) {
        const int64_t from = on.timeStamp;
        const Block::cAudioBatchBuffer& out = on.step();
        double num = 0.0, den = 0.0;
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < 64; ++k)
            {
                EXPECT_TRUE(std::isfinite(out.fChannels[c][k])) << c << "/" << k;
                const double n = noiseValue(0, from + k, c);
                num += (double(out.fChannels[c][k]) - 0.5) * n;
                den += n * n;
            }
        return num / den;
    };
    struct cCase
    {
        float far;
        int32_t fromBatch; // batches played at 0.75 before the far level (0: the block starts with it)
    };
    for (const cCase& c : {cCase{10.0f, 20}, cCase{1e9f, 20}, cCase{10.0f, 0}})
    {
        auto disturbed = makeBench("", constant);
        auto fresh = makeBench("", constant);
        for (int32_t b = 0; b < c.fromBatch; ++b)
        {
            disturbed->step();
            fresh->step();
        }
        disturbed->set("C_NoiseLevel", c.far);
        double level = 0.0;
        for (int b = 0; b < 40; ++b)
        {
            level = levelOf(*disturbed);
            ASSERT_LE(level, top + 1e-4) << c.far << " from batch " << c.fromBatch << ", batch " << b;
            fresh->step();
        }
        EXPECT_NEAR(top, level, 1e-4) << c.far << " from batch " << c.fromBatch;
        disturbed->set("C_NoiseLevel", 0.75f);
        const int32_t fiftyMs = static_cast<int32_t>(0.05f * kRate / 64.0f);
        for (int32_t b = 0; b < fiftyMs; ++b)
        {
            levelOf(*disturbed);
            fresh->step();
        }
        const std::vector<float> got = disturbed->run(10);
        const std::vector<float> expected = fresh->run(10);
        for (size_t n = 0; n < got.size(); ++n)
            ASSERT_NEAR(expected[n], got[n], 1e-6f) << c.far << " from batch " << c.fromBatch << ", sample " << n;
    }
}

// Enable off fades the noise out and on fades it back in, and a new noise type fades the old one out before the
// new one rises: around every switch the output steps no more from one sample to the next than the noise does on
// its own.
TEST_F(NoiseBlockTest, EnableAndTypeSwitchesFadeTheNoise)
{
    writeNoiseSet(2);
    for (const char* key : {"C_Enable", "C_NoiseType"})
    {
        cNoiseBlock& noise = make("", [](int64_t, int32_t) { return 0.5f; });
        bench->set("C_NoiseLevel", 1.0f);
        bench->set("C_DecayTime", 0.01f);
        bench->run(20); // past the attack
        const std::vector<float> steady = bench->run(200);
        const float own = largestStep(steady);
        std::vector<float> out(steady.end() - 1, steady.end());
        for (int toggle = 0; toggle < 8; ++toggle)
        {
            const bool enable = key[2] == 'E';
            const float value = enable ? float(toggle % 2) : float((toggle + 1) % 2);
            bench->set(key, value);
            const std::vector<float> part = bench->run(23);
            out.insert(out.end(), part.begin(), part.end());
            // 20 ms on, the noise is gone while disabled and back at full otherwise.
            float last = 0.0f;
            for (size_t n = part.size() - 64; n < part.size(); ++n)
                last = std::max(last, std::fabs(part[n] - 0.5f));
            if (enable && value == 0.0f)
                EXPECT_EQ(0.0f, last) << key << " toggle " << toggle;
            else
            {
                EXPECT_GT(last, 0.1f * own) << key << " toggle " << toggle;
                EXPECT_EQ(1.0f, noise.getEnvelope()) << key << " toggle " << toggle;
            }
            if (!enable)
                EXPECT_EQ(int32_t(value), noise.getCurrentType()) << toggle;
        }
        EXPECT_LE(largestStep(out), 1.1f * own) << key;
    }
}
