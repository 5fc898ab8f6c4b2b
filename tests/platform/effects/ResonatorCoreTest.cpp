/*
 * Checks the resonator's arithmetic on its own, without running a comb. Notes become loop periods,
 * and those periods go on into the feedback gain, so the two functions are tested as a chain.
 * Expected values are closed forms worked out in double precision, and the limiting cases are
 * compared exactly. The mix and meter objects carry state from call to call, so the order of calls
 * inside their tests is part of what is tested.
 */
#include "platform/effects/ResonatorCore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ResonatorReference.h"

namespace
{

using namespace ResonatorTest;

} // namespace

TEST(ResonatorCoreTest, NotePeriodIsOneCycleOfTheNote)
{
    struct cCase
    {
        float note;
        float rate;
    };
    // The tolerance scales with the period, since low notes have periods of hundreds of samples.
    // Negative and fractional notes must work too.
    for (const cCase& c : {cCase{33, 44100}, cCase{27, 44100}, cCase{39, 44100}, cCase{69, 48000}, cCase{-3, 96000},
                           cCase{33.55f, 44100}})
        EXPECT_NEAR(Block::resonatorNotePeriod(c.note, c.rate), period(c.note, c.rate), 1e-4 * period(c.note, c.rate))
            << "note " << c.note << " rate " << c.rate;
    // Anchors the result without the reference helper: note 33 is 36 semitones below 69, so 440 /
    // 8 = 55 Hz.
    EXPECT_NEAR(Block::resonatorNotePeriod(33, 44100), 44100.0 / 55.0, 1e-3);
}

TEST(ResonatorCoreTest, FeedbackLosesFortyEightDecibelsPerSecondTimesOneMinusDecay)
{
    struct cCase
    {
        float decay;
        float rate;
        float note;
    };
    // A decay of 1.2 gives a negative loss, so this case expects a gain above 1 rather than one
    // limited to unity.
    for (const cCase& c : {cCase{0.8f, 44100, 33}, cCase{0.0f, 44100, 60}, cCase{1.0f, 48000, 40}, cCase{0.5f, 96000, 10},
                           cCase{1.2f, 44100, 33}})
    {
        const float p = Block::resonatorNotePeriod(c.note, c.rate);
        const double g = Block::resonatorFeedback(c.decay, c.rate, p);
        // Passes per second times dB per pass.
        const double lossPerSecond = -20.0 * std::log10(g) * (c.rate / p);
        EXPECT_NEAR(lossPerSecond, 48.0 * (1.0 - c.decay), 1e-3) << "decay " << c.decay << " note " << c.note;
    }
    // At 55 passes per second, 9.6 dB per second is about 0.175 dB per pass, a gain near 0.980.
    EXPECT_NEAR(Block::resonatorFeedback(0.8f, 44100, 801.818f), std::pow(10.0, -9.6 / (44100.0 / 801.818) / 20.0), 1e-6);
}

// A note far below any audible one has a period no float holds: the loop gain stays a number, unity without
// loss and none with it, so a comb tuned there can neither ring with NaN nor grow.
TEST(ResonatorCoreTest, FeedbackIsANumberForAnEndlessPeriod)
{
    const float endless = Block::resonatorNotePeriod(-3e38f, 44100.0f);
    ASSERT_TRUE(std::isinf(endless));
    EXPECT_EQ(Block::resonatorFeedback(1.0f, 44100.0f, endless), 1.0f);
    EXPECT_EQ(Block::resonatorFeedback(0.8f, 44100.0f, endless), 0.0f);
    EXPECT_EQ(Block::resonatorFeedback(1.0f, 44100.0f, Block::resonatorNotePeriod(3e38f, 44100.0f)), 1.0f);
}

TEST(ResonatorCoreTest, RingLastsTwoAndAHalfSecondsOverOneMinusDecay)
{
    // The ring ends after a 120 dB fall: at decay 0.8 the loss is 9.6 dB per second, and 120 / 9.6
    // = 12.5 s.
    EXPECT_NEAR(Block::cResonatorSilence::ringSamples(0.8f, 44100.0f), 12.5 * 44100.0, 2.0);
    EXPECT_NEAR(Block::cResonatorSilence::ringSamples(0.0f, 48000.0f), 2.5 * 48000.0, 2.0);
    // Beyond an int32 the resonator rings on, as with a decay of 1.
    EXPECT_EQ(Block::cResonatorSilence::ringSamples(0.9999999f, 44100.0f), -1);
    // An infinite loss leaves nothing to ring, so the count is 0 and not the -1 that stands for
    // endless.
    EXPECT_EQ(Block::cResonatorSilence::ringSamples(-std::numeric_limits<float>::infinity(), 44100.0f), 0);
}

TEST(ResonatorCoreTest, MixRampsBothGainsOverOneBatchOnlyWhenTheWetGainMoves)
{
    Block::cResonatorMix mix;
    float dry[Block::kBatchSize];
    float wet[Block::kBatchSize];
    mix.dry = 0.6f;
    mix.wet = 0.8f;
    mix.batchGains(dry, wet);
    for (int k = 0; k < Block::kBatchSize; ++k)
        ASSERT_TRUE(dry[k] == 0.6f && wet[k] == 0.8f) << "no previous batch: no ramp, sample " << k;

    mix.dry = 1.0f;
    mix.wet = 0.0f;
    mix.batchGains(dry, wet);
    for (int k = 0; k < Block::kBatchSize; ++k)
    {
        // The k + 1 makes the first sample move already (dry 0.60625, wet 0.7875) and the last one
        // land on the target.
        EXPECT_NEAR(dry[k], 0.6 + 0.4 * (k + 1) / 64.0, 1e-7) << k;
        EXPECT_NEAR(wet[k], 0.8 - 0.8 * (k + 1) / 64.0, 1e-7) << k;
    }
    EXPECT_EQ(dry[63], 1.0f);
    EXPECT_EQ(wet[63], 0.0f);

    // A dry change alone is applied at once.
    mix.dry = 0.5f;
    // Wet stayed at 0 since the previous batch, so dry jumps from 1 to 0.5 at sample 0.
    mix.batchGains(dry, wet);
    EXPECT_EQ(dry[0], 0.5f);
    EXPECT_EQ(wet[0], 0.0f);
}

TEST(ResonatorCoreTest, MeterSmootherHasThirtyHertzAtTheBatchRateAndUnitGain)
{
    Block::cResonatorMeter meter;
    // The argument is in cycles per batch: 30 Hz × 64 samples = 1920, over the sample rate.
    meter.setFrequency(1920.0f / 44100.0f);
    EXPECT_NEAR(meter.f, 2.0 * std::sin(M_PI * 30.0 / (44100.0 / 64.0)), 1e-6);
    EXPECT_FLOAT_EQ(meter.q, 1.0f);
    float low = 0.0f;
    // 400 batches last about 0.58 s, long enough for a 30 Hz low-pass to settle on its input.
    for (int n = 0; n < 400; ++n)
        low = meter.run(0.6f);
    EXPECT_NEAR(low, 0.6f, 1e-4);

    // The frequency is limited to 0.45, where f is about 1.975 and q therefore about 0.025.
    meter.setFrequency(0.9f);
    EXPECT_FLOAT_EQ(meter.frequency, 0.45f);
    EXPECT_NEAR(meter.q, 2.0 - 2.0 * std::sin(M_PI * 0.45), 1e-6) << "q is 2 − F once that falls below 1";
}

TEST(ResonatorCoreTest, FlushTurnsTinyValuesIntoExactZero)
{
    // Floats near 0.0001 lie about 7e-12 apart, so adding an input this small to that offset
    // rounds it away, whichever its sign.
    EXPECT_EQ(Block::resonatorFlush(1e-12f), 0.0f);
    EXPECT_EQ(Block::resonatorFlush(-3e-13f), 0.0f);
    // The tolerance is one float step at 0.25, the rounding that the offset may cost an ordinary
    // value.
    EXPECT_NEAR(Block::resonatorFlush(0.25f), 0.25f, 3e-8);
}
