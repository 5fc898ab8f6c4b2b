/*
 * Checks a twelve-comb resonator effect block batch by batch, mostly through a rig that makes the
 * block on a bench, feeds it a wave computed from the sample index and sets its keys by name. The
 * block produces sound only while two switches are on, and the tests follow its path: idle, a rise
 * of the ramp, running, a fall, a flush of the combs, idle again. Ramp values are compared per
 * batch, so the number of steps taken before each check matters. Tuning, loop gain and output are
 * compared with the reference functions and combs of ResonatorTest, the output sample by sample.
 */
#include "platform/effects/Reso12Block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "EffectBlockTestSupport.h"
#include "ResonatorReference.h"

namespace
{

using EffectTest::cEffectBench;
using namespace ResonatorTest;

// The value depends on the index and channel alone, so a test can recompute any input sample later
// instead of recording it.
float reso12Noise(int64_t n, int32_t c)
{
    // Each index and channel gets its own seed: sample 0 uses 1 and 2, sample 1 uses 3 and 4. The
    // + 1 keeps the seed off 0, which this generator treats the same as 1 and which would make the
    // first two channels equal there.
    std::minstd_rand generator(static_cast<uint32_t>(n * 2 + c + 1));
    return std::uniform_real_distribution<float>(-0.5f, 0.5f)(generator);
}

// A "cReso12" with prefix "R12_" on a bench, "Enable" at 1.
struct cReso12Rig
{
    // Leaves the block one switch short of sounding: "Enable" is made at 0 and set to 1 here,
    // while "HiddenEnable" keeps its default 0 until a test calls on(). The key must be set after
    // make(), so that it replaces the default.
    explicit cReso12Rig(int32_t channels = 2, float rate = 44100.0f,
                        std::function<float(int64_t, int32_t)> wave = reso12Noise)
        : bench(rate)
    {
        bench.make(&Block::createReso12Block, "R12_", channels == 1 ? "mono" : "", std::move(wave), channels);
        set("Enable", 1.0f);
    }
    // The cast is unchecked and relies on the constructor having used createReso12Block.
    Block::cReso12Block& block() const { return static_cast<Block::cReso12Block&>(*bench.block); }
    void set(const char* name, float value) const { bench.set(("R12_" + std::string(name)).c_str(), value); }
    // on() and off() act on different switches. After off(), "HiddenEnable" is still 1, so setting
    // "Enable" back to 1 is enough to start the block again.
    void on() const { set("HiddenEnable", 1.0f); }
    void off() const { set("Enable", 0.0f); }
    // One batch; true when it passed untouched (every sample of every channel equals the input).
    bool stepUntouched()
    {
        // Read before the step, because this is the index of the first sample in the batch about
        // to be made. The comparison below uses reso12Noise, so the result means something only on
        // a rig with the default wave.
        const int64_t start = bench.timeStamp;
        const Block::cAudioBatchBuffer& batch = bench.step();
        bool same = batch.fGain == 1.0f;
        for (int32_t c = 0; c < batch.fNumChannels; ++c)
            for (int32_t i = 0; i < Block::kBatchSize; ++i)
                same = same && batch.fChannels[c][i] == reso12Noise(start + i, c);
        return same;
    }
    // The total delay of comb k of channel.
    double delay(int32_t channel, int32_t k) const
    {
        // The loop length is a whole number of samples plus a fraction, and tuning has to be
        // judged on the sum: the whole part alone could be almost a sample off, far beyond the
        // 2e-3 tolerance used by the tests.
        const Block::cResonatorComb& comb = block().getComb(channel, k);
        return comb.line.getSize() + static_cast<double>(comb.line.getFraction());
    }

    cEffectBench bench;
};

} // namespace

TEST(Reso12BlockTest, MakesItsKeysAndKeepsSharedOnesThatExist)
{
    {
        cEffectBench bench;
        bench.make(&Block::createReso12Block, "R12_", "", reso12Noise);
        const std::pair<const char*, float> defaults[] = {
            {"R12_Enable", 0.0f},    {"R12_Decay", 0.8f}, {"R12_Dampen", 0.3f},       {"R12_Soften", 0.75f},
            {"R12_Transpose", 0.5f}, {"R12_Level", 0.15f}, {"R12_HiddenEnable", 0.0f}, {"Tuning_Master", 0.5f}};
        for (const auto& [key, value] : defaults)
            EXPECT_FLOAT_EQ(bench.get(key), value) << key;
    }
    // Here the keys exist before the block is made. Both values differ from the defaults checked
    // above (0.7 against 0.5, 1 against 0), so a block that overwrote them would be noticed.
    cEffectBench bench;
    bench.set("Tuning_Master", 0.7f);
    bench.set("R12_HiddenEnable", 1.0f);
    bench.make(&Block::createReso12Block, "R12_", "", reso12Noise);
    EXPECT_FLOAT_EQ(bench.get("Tuning_Master"), 0.7f);
    EXPECT_FLOAT_EQ(bench.get("R12_HiddenEnable"), 1.0f);
}

TEST(Reso12BlockTest, PassesEveryBatchUntouchedUntilBothSwitchesAreOn)
{
    cReso12Rig rig;
    // 300 batches is longer than the whole rise of 172, so a ramp started by "Enable" alone would
    // have run to its end within this loop.
    for (int b = 0; b < 300; ++b)
        ASSERT_TRUE(rig.stepUntouched()) << "HiddenEnable 0, batch " << b;
    rig.on();
    // Half way does not count as on: with the hidden switch at 1, a value of 0.5 must still leave
    // the input alone.
    rig.set("Enable", 0.5f);
    for (int b = 0; b < 10; ++b)
        ASSERT_TRUE(rig.stepUntouched()) << "Enable 0.5, batch " << b;
    EXPECT_FLOAT_EQ(rig.bench.get("R12_HiddenEnable"), 1.0f) << "the block never writes its hidden switch";
    rig.set("Enable", 1.0f);
    EXPECT_FALSE(rig.stepUntouched());
    // The ramp moves in the very batch that first sees both switches on, and starts from 0: the
    // batches passed before have not advanced it.
    EXPECT_FLOAT_EQ(rig.block().getRamp(), 1.0f / 172.0f);
}

TEST(Reso12BlockTest, SwitchingOnRampsOverTheRiseThenRuns)
{
    struct cCase
    {
        float rate;
        int rise;
        int fall;
    };
    // The rise is a quarter of a second in whole batches, rounded down: 44100 × 0.25 / 64 = 172.3
    // gives 172, and 48000 × 0.25 / 64 = 187.5 gives 187.
    for (const cCase& c : {cCase{44100.0f, 172, 461}, cCase{48000.0f, 187, 502}})
    {
        cReso12Rig rig(2, c.rate);
        EXPECT_EQ(rig.block().getRiseLength(), c.rise);
        EXPECT_EQ(rig.block().getFallLength(), c.fall);
        rig.on();
        // Stops one batch short of the top, because the block becomes active only in the batch
        // that brings the ramp to exactly 1.
        for (int k = 1; k < c.rise; ++k)
        {
            rig.bench.step();
            ASSERT_FLOAT_EQ(rig.block().getRamp(), static_cast<float>(k) / static_cast<float>(c.rise)) << k;
            ASSERT_FALSE(rig.block().isActive());
        }
        rig.bench.step();
        EXPECT_EQ(rig.block().getRamp(), 1.0f);
        EXPECT_TRUE(rig.block().isActive());
        EXPECT_EQ(rig.block().getRampDirection(), 0);
        rig.bench.step();
        EXPECT_EQ(rig.block().getRamp(), 1.0f) << "running";
    }
}

TEST(Reso12BlockTest, SwitchingOffFallsThenFlushesTheLongestCombThenPassesUntouched)
{
    for (bool backOnDuringFall : {false, true})
    {
        cReso12Rig rig;
        rig.on();
        // 200 batches are more than the 172 of the rise, so the fall starts from a full ramp.
        for (int b = 0; b < 200; ++b)
            rig.bench.step();
        ASSERT_TRUE(rig.block().isActive());
        rig.off();
        // old is the step count before the batch, so the loop checks 460/461 down to 1/461 and
        // leaves the step to 0 for the flush check below.
        for (int old = 461; old > 1; --old)
        {
            // Switching on again at 300/461 must not turn the ramp round: the same falling values
            // are expected in both runs, and the new rise waits until the flush is over.
            if (backOnDuringFall && old == 300)
                rig.set("Enable", 1.0f);
            rig.bench.step();
            ASSERT_FLOAT_EQ(rig.block().getRamp(), static_cast<float>(old - 1) / 461.0f) << old;
        }
        // Comb 0 rings on note 33: the flush lasts as many batches as its loop needs, plus one.
        const int flush = static_cast<int>(period(33, 44100.0) / 64.0) + 1;
        ASSERT_EQ(flush, 13);
        // This batch ends the fall and loads the flush counter but flushes nothing yet, so 13
        // further batches follow. Those are 832 samples, enough to go once round the longest loop.
        rig.bench.step();
        EXPECT_EQ(rig.block().getRamp(), 0.0f);
        EXPECT_EQ(rig.block().getFlushCount(), flush);
        for (int b = 0; b < flush; ++b)
        {
            rig.bench.step();
            EXPECT_EQ(rig.block().getRamp(), 0.0f);
            // The block stays active through the flush and drops out with its last batch: true for
            // b = 0 to 11, false for b = 12.
            EXPECT_EQ(rig.block().isActive(), b + 1 < flush);
        }
        // The flush leaves every loop empty for the next rise.
        for (int32_t ch = 0; ch < 2; ++ch)
            for (int32_t k = 0; k < 12; ++k)
            {
                // getComb returns a const reference, so the cast is needed to reach the sample
                // data. The test only reads it.
                Block::cResonatorComb& comb = const_cast<Block::cResonatorComb&>(rig.block().getComb(ch, k));
                const float* samples = comb.line.data();
                for (int32_t n = 0; n < comb.line.getSize(); ++n)
                    ASSERT_EQ(samples[n], 0.0f) << "comb " << k << " channel " << ch << " element " << n;
            }
        if (backOnDuringFall)
        {
            rig.bench.step();
            EXPECT_FLOAT_EQ(rig.block().getRamp(), 1.0f / 172.0f) << "a new rise from empty combs";
        }
        else
        {
            for (int b = 0; b < 5; ++b)
                EXPECT_TRUE(rig.stepUntouched()) << "idle batch " << b;
        }
    }
}

// A rise once begun runs to its end: switched off at 50/172, the ramp still climbs to 1, the block
// becomes active, and only the next batch takes the first step of the fall, to 460/461.
TEST(Reso12BlockTest, SwitchingOffDuringTheRiseCompletesTheRiseFirst)
{
    cReso12Rig rig;
    rig.on();
    for (int b = 0; b < 50; ++b)
        rig.bench.step();
    rig.off();
    for (int k = 51; k <= 172; ++k)
    {
        rig.bench.step();
        ASSERT_FLOAT_EQ(rig.block().getRamp(), k < 172 ? k / 172.0f : 1.0f) << k;
    }
    EXPECT_TRUE(rig.block().isActive());
    rig.bench.step();
    EXPECT_FLOAT_EQ(rig.block().getRamp(), 460.0f / 461.0f);
}

TEST(Reso12BlockTest, LevelTimesRampSetsTheMix)
{
    cReso12Rig rig;
    rig.on();
    // The first batch of the rise, while every comb is still empty: output = input × dry.
    const auto out = rig.bench.run(1);
    // The mix angle is level × ramp × π/4, here with the default Level 0.15 and the first ramp
    // step 1/172. The dry gain is its cosine.
    const double dry = std::cos(0.15 * (1.0 / 172.0) * M_PI / 4.0);
    for (int n = 0; n < 64; ++n)
        ASSERT_NEAR(out[n], reso12Noise(n, 0) * dry, 1e-7) << n;
    struct cCase
    {
        float level;
        double dry;
        double wet;
    };
    // With the batch above this makes 201, past the rise, so the ramp is 1 and the mix depends on
    // Level alone.
    rig.bench.run(200);
    // Level 1 gives the angle π/4, where sine and cosine are both √0.5, and the wet side is scaled
    // by a further 0.33. Level 0 gives angle 0: full dry, no wet.
    for (const cCase& c : {cCase{1.0f, std::sqrt(0.5), 0.33 * std::sqrt(0.5)}, cCase{0.0f, 1.0, 0.0}})
    {
        rig.set("Level", c.level);
        rig.bench.step();
        EXPECT_NEAR(rig.block().getMix().dry, c.dry, 1e-6) << c.level;
        EXPECT_NEAR(rig.block().getMix().wet, c.wet, 1e-6) << c.level;
    }
}

TEST(Reso12BlockTest, TransposeMovesTheOctaveByWholeSemitones)
{
    struct cCase
    {
        float transpose;
        int semitones;
    };
    // The key spans about an octave each way and the fraction of a semitone is dropped toward
    // zero: (0.02 − 0.5) × 24 = −11.52 gives −11, and 0.47 gives −0.72, hence 0. The bottom of the
    // range is −11, not −12.
    const cCase cases[] = {{0.0f, -11}, {0.02f, -11}, {0.47f, 0}, {0.5f, 0}, {0.75f, 6}, {1.0f, 12}};
    for (const cCase& c : cases)
    {
        cReso12Rig rig;
        rig.set("Transpose", c.transpose);
        rig.on();
        // One batch is enough, since the combs are tuned by the first batch of the rise.
        rig.bench.step();
        for (int32_t ch = 0; ch < 2; ++ch)
            for (int32_t k = 0; k < 12; ++k)
                EXPECT_NEAR(rig.delay(ch, k), period(33 + k + c.semitones, 44100.0), 2e-3)
                    << "transpose " << c.transpose << " comb " << k << " channel " << ch;
    }
}

TEST(Reso12BlockTest, MasterTuningAloneRetunesAtTheNextBatch)
{
    cReso12Rig rig;
    rig.on();
    rig.bench.run(3);
    for (float master : {1.0f, 0.0f, 0.75f})
    {
        rig.bench.set("Tuning_Master", master);
        rig.bench.step();
        // The master key covers 1.1 semitones around its centre: 1 gives +0.55, 0 gives −0.55 and
        // 0.75 gives +0.275. Unlike Transpose it is not rounded to whole semitones.
        const double fine = (master - 0.5) * 1.1;
        for (int32_t k = 0; k < 12; ++k)
        {
            const double p = period(33 + k + fine, 44100.0);
            EXPECT_NEAR(rig.delay(0, k), p, 2e-3) << "master " << master << " comb " << k;
            // A comb's gain depends on its period as well as on Decay (0.8 by default), so a
            // retune that moved only the length would change how long the note rings.
            EXPECT_NEAR(rig.block().getComb(0, k).feedback, feedback(0.8, 44100.0, p), 1e-6)
                << "the loop gain follows the new length, master " << master << " comb " << k;
        }
    }
}

TEST(Reso12BlockTest, StopsListeningToMasterTuningWhenDestroyed)
{
    ChainTest::cChainEnvironment env;
    {
        // The block lives only in this scope, so it is gone before the key changes below. A
        // listener left behind would then be called for a destroyed block.
        Block::pBlock block = Block::createReso12Block(env.args("cReso12", "Root/R12", "R12_"));
        block->prepare(44100.0f);
    }
    env.set("Tuning_Master", 0.9f);
    EXPECT_EQ(env.deliver(), 0) << "no listener is left to notify";
}

TEST(Reso12BlockTest, OneChannelBlockRunsOnlyChannelZerosCombs)
{
    cReso12Rig rig(1);
    rig.on();
    rig.bench.run(2);
    for (int32_t k = 0; k < 12; ++k)
    {
        EXPECT_NEAR(rig.delay(0, k), period(33 + k, 44100.0), 2e-3) << k;
        // The second channel's combs exist but are not tuned on a mono block: their delay field
        // stays 0.
        EXPECT_EQ(rig.block().getComb(1, k).delay, 0.0f) << k;
    }
}

// Through the rise and into the running state, against twelve reference combs per channel.
TEST(Reso12BlockTest, MatchesTwelveReferenceCombs)
{
    struct cCase
    {
        float decay, dampen, soften, level, rate;
    };
    // The first case uses both filters. The second sets Dampen and Soften to 0, which must bypass
    // them, and also covers the other rate, a longer decay and full Level.
    for (const cCase& c : {cCase{0.8f, 0.3f, 0.75f, 0.6f, 44100.0f}, cCase{0.95f, 0.0f, 0.0f, 1.0f, 48000.0f}})
    {
        cReso12Rig rig(2, c.rate);
        rig.set("Decay", c.decay);
        rig.set("Dampen", c.dampen);
        rig.set("Soften", c.soften);
        rig.set("Level", c.level);
        rig.on();
        // More than the 187 batches of the longer rise, so both cases reach the steady state.
        const int batches = 260;
        std::vector<std::vector<float>> out(2);
        for (int b = 0; b < batches; ++b)
        {
            const Block::cAudioBatchBuffer& batch = rig.bench.step();
            for (int ch = 0; ch < 2; ++ch)
                out[ch].insert(out[ch].end(), batch.fChannels[ch], batch.fChannels[ch] + 64);
        }
        const int rise = static_cast<int>(c.rate * 0.25 / 64.0);
        for (int ch = 0; ch < 2; ++ch)
        {
            // Combs, softening filter and previous gains are made anew for each channel, because
            // the two channels share no state.
            cReferenceComb combs[12];
            for (int k = 0; k < 12; ++k)
            {
                const double p = period(33 + k, c.rate);
                combs[k].tune(p, feedback(c.decay, c.rate, p));
            }
            // The pole −1 stands for no damping in the reference comb.
            const float dampenPole = c.dampen > 0.0f ? pole(dampenCycles(c.dampen, c.rate)) : -1.0f;
            cReferenceSoften soften{pole(softenCycles(c.soften, c.rate))};
            double previousDry = 1.0;
            // A negative wet gain marks that there is no previous batch, so the first batch uses
            // its gains directly instead of gliding to them.
            double previousWet = -1.0;
            double worst = 0.0;
            for (int b = 0; b < batches; ++b)
            {
                // Batch b runs with the ramp already advanced: (b + 1) / rise, then 1 from the
                // last batch of the rise on.
                const double ramp = b + 1 < rise ? (b + 1.0) / rise : 1.0;
                const double dry = std::cos(c.level * ramp * M_PI / 4.0);
                const double wet = std::sin(c.level * ramp * M_PI / 4.0) * 0.33;
                for (int i = 0; i < 64; ++i)
                {
                    const int n = b * 64 + i;
                    const float x = reso12Noise(n, ch);
                    float sum = 0.0f;
                    for (cReferenceComb& comb : combs)
                        sum += comb.tick(x, static_cast<float>(ramp), dampenPole);
                    if (c.soften > 0.0f)
                        sum = soften.run(sum);
                    double d = dry;
                    double w = wet;
                    // When the mix moves, the gains glide linearly across the batch. Sample i
                    // takes (i + 1) / 64 of the way, so sample 63 lands exactly on the new values
                    // and the next batch continues without a jump.
                    if (previousWet >= 0.0 && std::fabs(wet - previousWet) > 1e-12)
                    {
                        d = previousDry + (dry - previousDry) * (i + 1) / 64.0;
                        w = previousWet + (wet - previousWet) * (i + 1) / 64.0;
                    }
                    const double expected = sum * w + x * d;
                    // Dividing by 1 + |expected| makes the error absolute for small samples and
                    // relative for large ones.
                    worst = std::fmax(worst, std::fabs(expected - out[ch][n]) / (1.0 + std::fabs(expected)));
                }
                previousDry = dry;
                previousWet = wet;
            }
            EXPECT_LT(worst, 2e-4) << "decay " << c.decay << " rate " << c.rate << " channel " << ch;
        }
    }
}

TEST(Reso12BlockTest, RingsForTheDecaysTimeAfterSilenceWhileActive)
{
    for (float decay : {0.8f, 1.0f})
    {
        cReso12Rig rig;
        rig.set("Decay", decay);
        rig.on();
        rig.bench.run(180);
        rig.bench.source->silent = true;
        // Decay 0.8 gives 44100 × 0.41666666 × 6 / 0.2 = 551250 samples, rounded up to 8614
        // batches, about 12.5 seconds. Decay 1 would divide by zero: it rings without end, so the
        // loop limit of 10000 is expected instead.
        const int expected =
            decay >= 1.0f ? 10000 : (static_cast<int>(44100.0f * 0.41666666f * -6.0f / (decay - 1.0f)) + 63) / 64;
        int processed = 0;
        for (int b = 0; b < 10000 && rig.bench.step().fGain != 0.0f; ++b)
            ++processed;
        EXPECT_EQ(processed, expected) << "decay " << decay;
        // Falling silent is not switching off: the block reports silence through the gain but
        // remains active.
        EXPECT_TRUE(rig.block().isActive());
    }
}

// Noise rings the twelve combs, then falls silent; a new Transpose or "Tuning_Master" fades the ring out within a
// batch instead of stopping it dead between two samples, and the emptied combs start clean on the new notes.
TEST(Reso12BlockTest, RetuningRingingCombsFadesThemOutInsteadOfCuttingThem)
{
    struct cCase
    {
        const char* key;
        float value;
        double shift;
    };
    // Transpose 0.55 gives 0.05 × 24 = 1.2, cut to 1 semitone. Master 0.6 gives 0.1 × 1.1 = 0.11.
    const cCase cases[] = {{"R12_Transpose", 0.55f, 1.0}, {"Tuning_Master", 0.6f, 0.11}};
    for (float rate : {44100.0f, 96000.0f})
        for (const cCase& c : cases)
        {
            // Noise through the rise and a little after it, then silence.
            const auto burst = static_cast<int64_t>(rate * 0.3f);
            cReso12Rig rig(2, rate, [burst](int64_t n, int32_t ch) { return n < burst ? reso12Noise(n, ch) : 0.0f; });
            rig.set("Level", 1.0f);
            rig.set("Decay", 0.95f);
            rig.set("Soften", 0.0f);
            rig.on();
            const int32_t ringing = static_cast<int32_t>(rate * 0.5f) / Block::kBatchSize;
            std::vector<std::vector<float>> before(2);
            for (int32_t b = 0; b < ringing; ++b)
            {
                const Block::cAudioBatchBuffer& batch = rig.bench.step();
                for (int32_t ch = 0; ch < 2; ++ch)
                    before[ch].insert(before[ch].end(), batch.fChannels[ch], batch.fChannels[ch] + Block::kBatchSize);
            }
            rig.bench.set(c.key, c.value);
            std::vector<std::vector<float>> after(2);
            for (int32_t b = 0; b < 4; ++b)
            {
                const Block::cAudioBatchBuffer& batch = rig.bench.step();
                for (int32_t ch = 0; ch < 2; ++ch)
                    after[ch].insert(after[ch].end(), batch.fChannels[ch], batch.fChannels[ch] + Block::kBatchSize);
            }
            for (int32_t ch = 0; ch < 2; ++ch)
            {
                // The steady ring's largest step over its last 100 ms, and the largest from there on.
                const size_t from = before[ch].size() - static_cast<size_t>(rate * 0.1f);
                float steady = 0.0f;
                float level = 0.0f;
                for (size_t n = from + 1; n < before[ch].size(); ++n)
                {
                    steady = std::max(steady, std::fabs(before[ch][n] - before[ch][n - 1]));
                    level = std::max(level, std::fabs(before[ch][n]));
                }
                ASSERT_GT(level, 0.05f) << "the combs ring";
                // Starts with the step across the seam between the last old sample and the first
                // new one, where a hard cut would show most.
                float change = std::fabs(after[ch][0] - before[ch].back());
                for (size_t n = 1; n < after[ch].size(); ++n)
                    change = std::max(change, std::fabs(after[ch][n] - after[ch][n - 1]));
                EXPECT_LT(change, 1.5f * steady) << c.key << " rate " << rate << " channel " << ch;
                // The batch after the fade holds nothing of the old notes: the new one starts from silence.
                for (size_t n = Block::kBatchSize; n < after[ch].size(); ++n)
                    ASSERT_EQ(after[ch][n], 0.0f) << c.key << " rate " << rate << " channel " << ch;
                for (int32_t k = 0; k < 12; ++k)
                    EXPECT_NEAR(rig.delay(ch, k), period(33 + k + c.shift, rate), 2e-3)
                        << c.key << " rate " << rate << " comb " << k;
            }
        }
}
