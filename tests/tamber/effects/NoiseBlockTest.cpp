// The noise block on the effect bench over a scanned noise set whose values
// are known: level, decay time, the gate's attack, hold and decay, MIDI
// holds, silence and one channel.

#include <gtest/gtest.h>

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
        bench = std::make_unique<NoiseTest::cServicesBench>(getTamberGlobals(), kRate);
        bench->set("C_Enable", 1.0f);
        bench->set("NoteOnCount", 0.0f);
        bench->make(Block::createNoiseBlock, "C_", argument, std::move(wave), channels);
        return static_cast<cNoiseBlock&>(*bench->block);
    }
    std::unique_ptr<NoiseTest::cServicesBench> bench;
};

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

// A script's level of 1e9 asks for an infinite noise level: the level glides toward it at the ramp's
// largest step (2205 / rate a batch), every sample stays a number, and level 1 brings it back the same way.
TEST_F(NoiseBlockTest, AHugeLevelGlidesAtTheLargestStepAndComesBack)
{
    writeNoiseSet(1);
    cNoiseBlock& noise = make("", [](int64_t, int32_t) { return 0.5f; });
    bench->set("C_NoiseLevel", 1.0f);
    for (int b = 0; b < 12; ++b)
        bench->step();
    ASSERT_EQ(1.0f, noise.getEnvelope());
    // The level of a batch, from the output against the known noise (least squares over both channels).
    const auto levelOf = [&]() {
        const int64_t from = bench->timeStamp;
        const Block::cAudioBatchBuffer& out = bench->step();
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
    const double quiet = std::pow(10.0, -30.0 / 20.0);
    const double largest = 2205.0 / kRate;
    EXPECT_NEAR(quiet, levelOf(), 1e-5);

    bench->set("C_NoiseLevel", 1e9f);
    double previous = quiet;
    for (int b = 1; b <= 200; ++b)
    {
        const double level = levelOf();
        ASSERT_NEAR(largest, level - previous, 1e-4) << "batch " << b;
        previous = level;
    }
    EXPECT_NEAR(quiet + 200 * largest, previous, 1e-2);

    bench->set("C_NoiseLevel", 1.0f);
    int batches = 0;
    for (double level = levelOf(); std::fabs(level - quiet) > 1e-6 && batches < 1000; level = levelOf())
    {
        ASSERT_LE(previous - level, largest + 1e-4) << "batch " << batches;
        previous = level;
        ++batches;
    }
    EXPECT_NEAR(200, batches, 2) << "as many batches down as up";
}
