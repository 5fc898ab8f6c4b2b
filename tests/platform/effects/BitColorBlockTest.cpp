#include "platform/effects/BitColorBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../../tamber/sampler/LargestStep.h"
#include "EffectBlockTestSupport.h"

namespace
{

using EffectTest::cEffectBench;

using EffectTest::noise;

struct cBitColorRig
{
    explicit cBitColorRig(std::function<float(int64_t, int32_t)> wave = noise, float rate = 44100.0f) : bench(rate)
    {
        bench.make(&Block::createBitColorBlock, "Bc_", "", std::move(wave), 2);
    }
    Block::cBitColorBlock& block() const { return static_cast<Block::cBitColorBlock&>(*bench.block); }
    void set(const char* name, float value) const { bench.set(("Bc_" + std::string(name)).c_str(), value); }
    /** Bumps "FX_ResetCounter" and delivers it in a batch that does not process. */
    // A silent batch delivers the reset: the block passes it unprocessed.
    void resetWithoutProcessing()
    {
        bench.source->silent = true;
        bench.set("FX_ResetCounter", ++resets);
        bench.step();
        bench.source->silent = false;
        // Sound again: the source wakes the block the silent batch let sleep.
        bench.source->wake(0, bench.timeStamp);
    }

    cEffectBench bench;
    float resets = 0.0f;
};

// The quantiser of the block, at 1 bit (step 1, gain 0.2) with rounding r.
float oneBitReference(float slot, float rounding)
{
    const double e = static_cast<double>(slot) - 1.0;
    return static_cast<float>(std::trunc(e >= 0.0 ? e + rounding : e - rounding) * 0.2);
}

} // namespace

TEST(BitColorBlockTest, DisabledByDefaultPassesTheInput)
{
    cBitColorRig rig;
    const std::vector<float> out = rig.bench.run(20);
    for (size_t n = 0; n < out.size(); ++n)
        ASSERT_EQ(out[n], noise(static_cast<int64_t>(n), 0)) << n;
}

// At 1 bit the held values are Q(e) = trunc(e ± r) × 0.2: only −0.2, 0 and 0.2 for |e| < 1.5.
TEST(BitColorBlockTest, OneBitQuantisesToThreeLevelsWithTheRoundingOffset)
{
    for (const auto& [stored, rounding] : {std::pair{0.5f, 0.5f}, {1.0f, 0.001f}, {0.0f, 0.999f}})
    {
        cBitColorRig rig;
        rig.set("Enable", 1.0f);
        rig.set("BitDepth", 0.0f);
        rig.set("Feedback", 0.0f);
        rig.set("RoundError", stored);
        rig.set("DegradeModDepth", 0.0f);
        rig.resetWithoutProcessing();
        int32_t seen[3] = {0, 0, 0};
        for (int32_t b = 0; b < 300; ++b)
        {
            rig.bench.step();
            const Block::cBitColorBlock& block = rig.block();
            ASSERT_NEAR(block.getBits(), 1.0f, 1e-6f);
            ASSERT_NEAR(block.getStep(), 1.0f, 1e-6f);
            ASSERT_NEAR(block.getQuantiserGain(), 0.2f, 1e-7f);
            ASSERT_NEAR(block.getRounding(), rounding, 1e-6f);
            for (int32_t c = 0; c < 2; ++c)
            {
                const float o = block.getHeldValue(c);
                const float slot = block.getSlot(c, block.getWriteIndex(c));
                ASSERT_LT(std::fabs(slot - 1.0f), 1.5f);
                // Without alias smoothing the crossfade sits on the newest slot once the phase has moved.
                if (block.getWritePhase(c) * 1e5f >= 1.0f)
                {
                    ASSERT_NEAR(o, oneBitReference(slot, rounding), 1e-6f) << "r " << rounding << " batch " << b;
                }
                const int32_t level = static_cast<int32_t>(std::lround(o / 0.2f));
                ASSERT_LE(std::abs(level), 1);
                ASSERT_NEAR(o, 0.2f * static_cast<float>(level), 1e-6f);
                ++seen[level + 1];
            }
        }
        // Rounding toward zero keeps zeros; rounding away from it reaches both outer levels.
        if (rounding < 0.6f)
        {
            EXPECT_GT(seen[1], 0) << "r " << rounding;
        }
        if (rounding > 0.4f)
        {
            EXPECT_GT(seen[0] * seen[2], 0) << "both signs at r " << rounding;
        }
    }
}

TEST(BitColorBlockTest, FeedbackGainCompensatesTheRecirculation)
{
    for (const auto& [feedback, gain] : {std::pair{0.0f, 1.0}, {0.5f, 1.0 / 0.615}, {1.0f, 1.0 / 0.23}})
    {
        cBitColorRig rig;
        rig.set("Enable", 1.0f);
        rig.set("Feedback", feedback);
        rig.bench.run(2);
        EXPECT_NEAR(rig.block().getFeedbackGain(), gain, 1e-5 * gain) << feedback;
    }
}

// Without modulation 32 · srHz / rate slots are written per sample, at most 8; with
// depth d the increment swings between 32 · srHz · (1 ∓ d) / rate.
TEST(BitColorBlockTest, WriteIncrementFollowsTheReducedRate)
{
    struct cCase
    {
        float rate;
        float stored;
        float hz;
    };
    for (const cCase& k : {cCase{44100.0f, 0.5f, 200.0f}, {48000.0f, 0.5f, 200.0f}, {44100.0f, 0.0f, 10.0f},
                           {44100.0f, 1.0f, 44100.0f}})
    {
        cBitColorRig rig(noise, k.rate);
        rig.set("Enable", 1.0f);
        rig.set("DegradeSR", k.stored);
        rig.set("DegradeModDepth", 0.0f);
        rig.resetWithoutProcessing();
        rig.bench.run(3);
        EXPECT_NEAR(rig.block().getRateHz(), k.hz, 1e-4f * k.hz);
        const double expected = std::min(8.0, 32.0 * k.hz / k.rate);
        EXPECT_NEAR(rig.block().getIncrement(), expected, 1e-4 * expected) << k.rate << " " << k.stored;
    }

    cBitColorRig swept;
    swept.set("Enable", 1.0f);
    swept.set("DegradeModDepth", 0.5f);
    swept.set("DegradeModRate", 1.0f);
    float lowest = 100.0f;
    float highest = 0.0f;
    for (int32_t b = 0; b < 3000; ++b)
    {
        swept.bench.step();
        lowest = std::fmin(lowest, swept.block().getIncrement());
        highest = std::fmax(highest, swept.block().getIncrement());
    }
    EXPECT_NEAR(lowest, 32.0 * 200.0 * 0.5 / 44100.0, 0.02 * 32.0 * 200.0 * 0.5 / 44100.0);
    EXPECT_NEAR(highest, 32.0 * 200.0 * 1.5 / 44100.0, 0.02 * 32.0 * 200.0 * 1.5 / 44100.0);
}

TEST(BitColorBlockTest, WetShareFadesOutAtTopRateAndDepth)
{
    struct cCase
    {
        float rate;
        float depth;
        float mix;
        float target;
    };
    for (const cCase& k : {cCase{1.0f, 1.0f, 1.0f, 0.0f}, {1.0f, 0.5f, 1.0f, 1.0f}, {0.5f, 1.0f, 1.0f, 1.0f},
                           {0.5f, 0.5f, 0.7f, 0.7f}})
    {
        cBitColorRig rig;
        rig.set("Enable", 1.0f);
        rig.set("DegradeSR", k.rate);
        rig.set("BitDepth", k.depth);
        rig.set("Mix", k.mix);
        rig.resetWithoutProcessing();
        rig.bench.run(2);
        EXPECT_NEAR(rig.block().getWetTarget(), k.target, 1e-6f) << k.rate << " " << k.depth << " " << k.mix;
    }
}

// The wet share glides with a 10 Hz one-pole: exp(−2π · 10 · t) of the way left after t.
TEST(BitColorBlockTest, MixZeroGlidesToTheDryInput)
{
    for (const float rate : {44100.0f, 96000.0f})
    {
        cBitColorRig rig(noise, rate);
        rig.set("Enable", 1.0f);
        rig.bench.run(10);
        rig.set("Mix", 0.0f);
        int32_t batches = 0;
        for (const double ms : {10.0, 40.0, 80.0})
        {
            const int32_t until = static_cast<int32_t>(ms * 0.001 * rate / 64.0);
            rig.bench.run(until - batches);
            batches = until;
            const double left = std::exp(-6.283185307 * 10.0 * batches * 64.0 / rate);
            EXPECT_NEAR(rig.block().getWet(), left, 2e-3) << rate << " Hz after " << ms << " ms";
        }
        const int32_t second = static_cast<int32_t>(rate / 64.0f);
        rig.bench.run(second - batches);
        const std::vector<float> out = rig.bench.run(10);
        for (size_t n = 0; n < out.size(); ++n)
            ASSERT_NEAR(out[n], noise(static_cast<int64_t>((10 + second) * 64) + static_cast<int64_t>(n), 0), 1e-6f) << n;
    }
}

// Band of a 3 kHz sine between 20 Hz and 79.6 Hz, computed here with one or two one-pole
// stages of each kind and the make-up gain's 10 Hz glide.
TEST(BitColorBlockTest, FocusAddsBackTheOutOfBandPartOrNarrowsTheBand)
{
    for (const float focus : {1.0f, 0.0f})
    {
        const float rate = 44100.0f;
        auto sine = [rate](int64_t n, int32_t) {
            return 0.5f * static_cast<float>(std::sin(6.283185307 * 3000.0 * static_cast<double>(n) / rate));
        };
        cBitColorRig rig(sine, rate);
        rig.set("Enable", 1.0f);
        rig.set("FilterLo", 0.0f);
        rig.set("FilterHi", 0.2f);
        rig.set("Feedback", 0.0f);
        rig.set("Focus", focus);
        const bool focused = focus == 0.0f;
        const int32_t stages = focused ? 2 : 1;
        const double makeUp = focused ? 3.0 * 0.8 * 0.8 + 1.0 : 1.0;
        const double hp = std::exp(-6.283185307 * 20.0 / rate);
        const double lp = std::exp(-6.283185307 * 20.0 * std::pow(1000.0, 0.2) / rate);
        const double glide = std::exp(-6.283185307 * 10.0 / rate);
        double gain = 1.0;
        double hpIn[2] = {0.0, 0.0};
        double hpOut[2] = {0.0, 0.0};
        double lpOut[2] = {0.0, 0.0};
        int64_t n = 0;
        for (int32_t b = 0; b < 200; ++b)
        {
            const Block::cAudioBatchBuffer& out = rig.bench.step();
            double band = 0.0;
            double x0 = 0.0;
            for (int32_t i = 0; i < 64; ++i, ++n)
            {
                gain = glide * gain + (1.0 - glide) * makeUp;
                x0 = sine(n, 0);
                double h = x0 * gain;
                for (int32_t s = 0; s < stages; ++s)
                {
                    hpOut[s] = hp * hpOut[s] + (1.0 + hp) / 2.0 * (h - hpIn[s]);
                    hpIn[s] = h;
                    h = hpOut[s];
                }
                for (int32_t s = 0; s < stages; ++s)
                {
                    lpOut[s] = (1.0 - lp) * h + lp * lpOut[s];
                    h = lpOut[s];
                }
                band = h;
            }
            ASSERT_NEAR(rig.block().getBand(0), band, 2e-4) << "focus " << focus << " batch " << b;
            ASSERT_NEAR(rig.block().getGainTarget(), makeUp, 1e-5);
            // At 5 bits the small band quantises to nothing: what is left is x0 − b with
            // focus 1 and silence with focus 0.
            ASSERT_EQ(rig.block().getHeldValue(0), 0.0f);
            ASSERT_NEAR(out.fChannels[0][63], focus * (x0 - band), 1e-5) << "focus " << focus << " batch " << b;
        }
    }
}

TEST(BitColorBlockTest, FocusZeroWidensTheBandWithDepthAndRate)
{
    struct cCase
    {
        float stored;
        float filterLo;
        float filterHi;
        float widening;
        float lo;
        float hi;
    };
    for (const cCase& k : {cCase{0.5f, 0.4f, 0.5f, 0.0f, 0.4f, 0.5f}, {0.75f, 0.4f, 0.5f, 0.5f, 0.2f, 0.75f},
                           {1.0f, 0.4f, 0.5f, 1.0f, 0.0f, 1.0f}})
    {
        cBitColorRig rig;
        rig.set("Enable", 1.0f);
        rig.set("Focus", 0.0f);
        rig.set("FilterLo", k.filterLo);
        rig.set("FilterHi", k.filterHi);
        rig.set("DegradeSR", k.stored);
        rig.set("BitDepth", k.stored);
        rig.bench.step();
        EXPECT_EQ(rig.block().getWidening(), 0.0f) << "no widening in the batch Focus changed";
        // The cut-offs glide to their new positions within 30 ms.
        rig.bench.run(30);
        const Block::cBitColorBlock& block = rig.block();
        EXPECT_NEAR(block.getWidening(), k.widening, 1e-6f) << k.stored;
        EXPECT_NEAR(block.getFilterLoPosition(), k.lo, 1e-6f);
        EXPECT_NEAR(block.getFilterHiPosition(), k.hi, 1e-6f);
        const double narrowing = 1.0 - k.hi + k.lo;
        EXPECT_NEAR(block.getGainTarget(), 3.0 * narrowing * narrowing + 1.0, 1e-5);
        EXPECT_NEAR(block.getLowPass().frequency, 20.0 * std::pow(1000.0, k.hi) / 44100.0, 1e-6);
        EXPECT_NEAR(block.getHighPass().frequency, 20.0 * std::pow(1000.0, k.lo) / 44100.0, 1e-7);
    }
}

TEST(BitColorBlockTest, ResetCounterEmptiesTheRingsAndRestartsThePhases)
{
    cBitColorRig rig;
    rig.set("Enable", 1.0f);
    rig.set("Stereo", 0.5f);
    rig.set("DegradeSR", 0.8f);
    rig.bench.run(37);
    const Block::cBitColorBlock& block = rig.block();
    bool filled = false;
    for (int32_t i = 0; i < Block::cBitColorBlock::kRingSize; ++i)
        filled = filled || block.getSlot(0, i) != 1.0f;
    ASSERT_TRUE(filled);

    rig.resetWithoutProcessing();
    for (int32_t c = 0; c < 2; ++c)
    {
        for (int32_t i = 0; i < Block::cBitColorBlock::kRingSize; ++i)
            ASSERT_EQ(block.getSlot(c, i), 1.0f) << c << " " << i;
        EXPECT_EQ(block.getWriteIndex(c), 0);
    }
    EXPECT_EQ(block.getWritePhase(0), 0.0f);
    EXPECT_EQ(block.getWritePhase(1), 0.5f);

    // The next batch starts the second channel a quarter ring step behind (Stereo 0.5).
    rig.set("DegradeModDepth", 0.0f);
    rig.set("DegradeSR", 0.0f);
    rig.resetWithoutProcessing();
    rig.bench.step();
    const float increment = block.getIncrement();
    const float first = 64.0f * increment;
    EXPECT_NEAR(block.getWritePhase(0), first - std::floor(first), 1e-4f);
    const float second = 0.25f + first;
    EXPECT_NEAR(block.getWritePhase(1), second - std::floor(second), 1e-4f);
}

// At the top rate every sample writes 8 slots: each becomes Feedback · slot + (1 − Feedback) · v
// with v = fbk · b + 1. The second channel, half a slot behind, reads halfway between its
// last two quantised slots when the hold crossfade is slow (AliasSmoothing 1); the first,
// on a whole slot, reads the older one, and its low-pass z shows in the output x0 − b + z.
TEST(BitColorBlockTest, RingRecirculatesWithFeedbackAndCrossfadesHeldValues)
{
    const float rate = 44100.0f;
    cBitColorRig rig(noise, rate);
    rig.set("Enable", 1.0f);
    rig.set("DegradeSR", 1.0f);
    rig.set("DegradeModDepth", 0.0f);
    rig.set("Feedback", 0.3f);
    rig.set("AliasSmoothing", 1.0f);
    rig.resetWithoutProcessing();
    const double feedback = 0.3f;
    // 5 bits: step 1/16, no slew limit; low-pass amount 0.5 · (1 − ramp(5, 4, 10)).
    const double step = 1.0 / 16.0;
    const double quantiserGain = 1.0 - 0.8 * (1.0 - std::pow(1.0 - std::pow(1.0 / 16.0, 0.57), 1.5));
    const double lowPassAmount = 0.5 * (1.0 - 1.0 / 6.0);
    const double m = 0.04;
    const double x = 1.0 - lowPassAmount;
    const double k3 = 1.0 - std::exp(-6.283185307 * (200.0 + 19800.0 * m * x / ((2.0 * m - 1.0) * x + 1.0 - m)) / rate);
    auto quantise = [&](double slot) {
        const double e = slot - 1.0;
        return std::trunc(e / step + (e >= 0.0 ? 0.5 : -0.5)) * step * quantiserGain;
    };
    double z = 0.0;
    const double fbk = 1.0 / (1.0 - 0.77 * feedback);
    const double hp = std::exp(-6.283185307 * 20.0 / rate);
    const double lp = std::exp(-6.283185307 * std::fmin(20000.0 / rate, 0.5));
    double ring[2][32];
    for (auto& channel : ring)
        std::fill(std::begin(channel), std::end(channel), 1.0);
    int32_t index[2] = {0, 0};
    double hpIn[2] = {0.0, 0.0};
    double hpOut[2] = {0.0, 0.0};
    double lpOut[2] = {0.0, 0.0};
    // The batch that delivered the reset passed its input unprocessed.
    int64_t n = Block::kBatchSize;
    for (int32_t b = 0; b < 40; ++b)
    {
        const Block::cAudioBatchBuffer& out = rig.bench.step();
        double expected = 0.0;
        for (int32_t i = 0; i < Block::kBatchSize; ++i, ++n)
            for (int32_t c = 0; c < 2; ++c)
            {
                const double x0 = noise(n, c);
                hpOut[c] = hp * hpOut[c] + (1.0 + hp) / 2.0 * (x0 - hpIn[c]);
                hpIn[c] = x0;
                lpOut[c] = (1.0 - lp) * hpOut[c] + lp * lpOut[c];
                const double v = fbk * lpOut[c] + 1.0;
                for (int32_t k = 0; k < 8; ++k)
                {
                    index[c] = (index[c] + 1) & 31;
                    ring[c][index[c]] = feedback * ring[c][index[c]] + (1.0 - feedback) * v;
                }
                if (c == 0)
                {
                    z += (quantise(ring[0][(index[0] - 1) & 31]) - z) * k3;
                    expected = x0 - lpOut[0] + z;
                }
            }
        const Block::cBitColorBlock& block = rig.block();
        for (int32_t c = 0; c < 2; ++c)
        {
            ASSERT_EQ(block.getWriteIndex(c), index[c]);
            for (int32_t k = 0; k < 32; ++k)
                ASSERT_NEAR(block.getSlot(c, k), ring[c][k], 2e-5) << "batch " << b << " channel " << c << " slot " << k;
        }
        ASSERT_FLOAT_EQ(block.getWritePhase(1), 0.5f);
        ASSERT_NEAR(out.fChannels[0][Block::kBatchSize - 1], expected, 1e-4) << "batch " << b;
        const double a = quantise(ring[1][(index[1] - 1) & 31]);
        const double bNew = quantise(ring[1][index[1]]);
        ASSERT_NEAR(block.getHeldValue(1), a + (bNew - a) * 0.5 / 1.00001, 1e-5) << "batch " << b;
    }
}

// AA3 far outside 0 … 1 at 5 bits, the top rate and full smoothing, then put back: the anti-alias low-pass stays
// a low-pass, every sample stays a number, and 50 ms after AA3 is back the output is what a block that never saw
// it plays. Taken as it came, AA3 would give the low-pass a negative cut-off: it would grow without end, and the
// block would stay silent once its output overflowed.
TEST(BitColorBlockTest, AFarAntiAliasSettingPutBackPlaysAsBeforeWithinFiftyMilliseconds)
{
    for (const float far : {2.0f, -1.0f})
    {
        cBitColorRig disturbed;
        cBitColorRig fresh;
        for (cBitColorRig* rig : {&disturbed, &fresh})
        {
            rig->set("Enable", 1.0f);
            rig->set("AliasSmoothing", 1.0f);
            rig->set("DegradeSR", 1.0f);
        }
        disturbed.bench.run(10);
        fresh.bench.run(10);
        disturbed.set("AA3", far);
        for (float s : disturbed.bench.run(100))
            ASSERT_TRUE(std::isfinite(s) && std::fabs(s) < 10.0f) << far << ": " << s;
        fresh.bench.run(100);
        disturbed.set("AA3", 0.5f);
        const int32_t fiftyMs = static_cast<int32_t>(0.05f * 44100.0f / 64.0f);
        disturbed.bench.run(fiftyMs);
        fresh.bench.run(fiftyMs);
        const std::vector<float> got = disturbed.bench.run(10);
        const std::vector<float> expected = fresh.bench.run(10);
        float peak = 0.0f;
        for (float s : expected)
            peak = std::max(peak, std::fabs(s));
        ASSERT_GT(peak, 0.1f);
        for (size_t n = 0; n < got.size(); ++n)
            ASSERT_NEAR(expected[n], got[n], 1e-5f) << far << ", sample " << n;
    }
}

// A reset while Mix holds a value far above its range starts the wet share at the top of the range, not at the
// far value: no blast of the coloured band while the share would glide down from there.
TEST(BitColorBlockTest, AResetWithAFarMixStartsTheWetShareWithinItsRange)
{
    cBitColorRig rig;
    rig.set("Enable", 1.0f);
    rig.bench.run(10);
    rig.set("Mix", 1e6f);
    rig.resetWithoutProcessing();
    for (int32_t b = 0; b < 20; ++b)
    {
        for (float s : rig.bench.run(1))
            ASSERT_LT(std::fabs(s), 4.0f) << "batch " << b;
        ASSERT_LE(rig.block().getWet(), 1.0f) << "batch " << b;
    }
}

// Noise through the block, then the input turns into flagged silence: what the feedback ring still gives back
// plays out without a step, and then the block flags silence itself (no endless work over silence). A feedback of
// 1 holds the ring for good: it fades away at the end of the longest ring-out (10 s) instead.
TEST(BitColorBlockTest, RingsOutOverSilenceWithoutAStepAndThenFallsSilent)
{
    struct cCase
    {
        float playing, feedback; ///< the feedback while the input plays, then over its last 50 ms
        float degradeSR;
        float gain;      ///< the pending gain of the input batches
        bool held;       ///< the ring is held for good (and fades out) instead of decaying
        float latest;    ///< seconds by which the block has fallen silent
    };
    const cCase cases[] = {{0.9f, 0.9f, 0.5f, 1.0f, false, 5.0f},
                           {0.5f, 0.5f, 0.2f, 0.5f, false, 5.0f},
                           {0.9f, 1.0f, 0.5f, 1.0f, true, 10.1f}};
    for (const float rate : {44100.0f, 96000.0f})
        for (const cCase& c : cases)
        {
            SCOPED_TRACE(testing::Message() << "feedback " << c.playing << " then " << c.feedback << " rate position "
                                            << c.degradeSR << " gain " << c.gain << " at " << rate << " Hz");
            cBitColorRig rig([](int64_t n, int32_t ch) { return 0.5f * noise(n, ch); }, rate);
            rig.bench.source->gain = c.gain;
            rig.set("Enable", 1.0f);
            rig.set("Feedback", c.playing);
            rig.set("DegradeSR", c.degradeSR);
            rig.bench.run(static_cast<int32_t>(0.25f * rate) / Block::kBatchSize);
            rig.set("Feedback", c.feedback);
            // Heard over the last 50 ms of input, then until the block flags silence (and 0.1 s after).
            const cEffectBench::cRingOut tail = rig.bench.ringOut();
            const std::vector<float>& heard = tail.heard;
            const size_t played = tail.played;
            const size_t cut = tail.cut;
            ASSERT_NE(cut, cEffectBench::cRingOut::kNone) << "never fell silent";
            EXPECT_LT(static_cast<float>(cut - played) / rate, c.latest);
            float peak = 0.0f;
            for (const float v : heard)
                peak = std::fmax(peak, std::fabs(v));
            ASSERT_GT(peak, 0.01f * c.gain);
            // Where the block falls silent, a decayed ring lies 80 dB below the peak; a held one, faded over 20 ms,
            // takes in its last millisecond at most a tenth of the steps it takes of its own (it is a staircase).
            const size_t ringEnd = std::min(heard.size(), played + static_cast<size_t>(0.5f * rate));
            const std::vector<float> ring(heard.begin() + static_cast<std::ptrdiff_t>(played),
                                          heard.begin() + static_cast<std::ptrdiff_t>(ringEnd));
            const float bound = c.held ? 0.1f * largestStepIn(ring).size : 1e-4f * peak;
            const size_t from = cut - std::min(cut, static_cast<size_t>(0.001f * rate));
            const std::vector<float> end(heard.begin() + static_cast<std::ptrdiff_t>(from), heard.end());
            const cLargestStep step = largestStepIn(end);
            EXPECT_LT(step.size, bound) << "at " << (from + step.at) << ", cut at " << cut;
        }
}
