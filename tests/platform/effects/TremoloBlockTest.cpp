#include "platform/effects/TremoloBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "EffectBlockTestSupport.h"

namespace
{

using EffectTest::cEffectBench;

float one(int64_t, int32_t)
{
    return 1.0f;
}

using EffectTest::noise;

struct cTremoloRig
{
    explicit cTremoloRig(std::function<float(int64_t, int32_t)> wave = one, float rate = 44100.0f,
                         int32_t channels = 2)
        : bench(rate)
    {
        bench.make(&Block::createTremoloBlock, "Tr_", channels == 1 ? "mono" : "", std::move(wave), channels);
        set("Enable", 1.0f);
    }
    Block::cTremoloBlock& block() const { return static_cast<Block::cTremoloBlock&>(*bench.block); }
    void set(const char* name, float value) const { bench.set(("Tr_" + std::string(name)).c_str(), value); }

    cEffectBench bench;
};

} // namespace

// Depth 1 with the square: after the 88.2 Hz smoothing the gain swings over the whole 0 … 1.
TEST(TremoloBlockTest, FullDepthSquareSwingsFromZeroToOne)
{
    cTremoloRig rig;
    rig.set("Depth", 1.0f);
    rig.set("Shape", 2.0f);
    rig.set("Rate", 0.1f); // 1.209 Hz
    const std::vector<float> out = rig.bench.run(1400);
    float lowest = 2.0f;
    float highest = -1.0f;
    for (float s : out)
    {
        lowest = std::fmin(lowest, s);
        highest = std::fmax(highest, s);
    }
    EXPECT_NEAR(lowest, 0.0f, 1e-3f);
    EXPECT_NEAR(highest, 1.0f, 1e-3f);
    EXPECT_GE(lowest, -1e-4f);
    EXPECT_LE(highest, 1.0f + 1e-4f);
}

// Depth 0.5 → 0: the tremolo depth (half of Depth) glides over 20 steps to 0, the
// 21st batch ramps its last step, and from then on batches pass untouched.
TEST(TremoloBlockTest, DepthGlidesOutThenLeavesBatchesAlone)
{
    cTremoloRig rig(noise);
    rig.bench.run(50);
    EXPECT_FLOAT_EQ(rig.block().getDepth(), 0.25f);
    rig.set("Depth", 0.0f);
    for (int b = 1; b <= 21; ++b)
    {
        rig.bench.step();
        const double expected = b < 21 ? 0.25 - b * 0.25 / 21.0 : 0.0;
        EXPECT_NEAR(rig.block().getDepth(), expected, 1e-5) << "batch " << b;
    }
    for (int b = 0; b < 3; ++b)
    {
        const Block::cAudioBatchBuffer& out = rig.bench.step();
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < Block::kBatchSize; ++i)
                ASSERT_EQ(out.fChannels[c][i], noise(rig.bench.timeStamp - 64 + i, c));
    }
}

TEST(TremoloBlockTest, FilterRunsOnlyAboveOneHalf)
{
    for (const auto& [enable, filtered] : {std::pair{0.5f, false}, {0.51f, true}, {0.0f, false}, {1.0f, true}})
    {
        cTremoloRig rig(noise);
        rig.set("Depth", 0.0f);
        rig.set("FilterEnable", enable);
        const std::vector<float> out = rig.bench.run(20);
        bool same = true;
        for (size_t n = 0; n < out.size(); ++n)
            same = same && out[n] == noise(static_cast<int64_t>(n), 0);
        EXPECT_EQ(same, !filtered) << "FilterEnable " << enable;
    }
}

// FilterDepth sets both the damping target and the cutoff modulation amount.
TEST(TremoloBlockTest, FilterDepthSetsDampingAndModulation)
{
    struct cCase
    {
        float depth;
        float damping;
        float modulation;
    };
    for (const cCase& c : {cCase{0.5f, 0.625f, 0.0f}, cCase{0.0f, 1.1f, 0.5f}, cCase{1.0f, 0.15f, 0.5f},
                           cCase{0.3f, 1.1f, 0.5f * (1 - 0.8f) * (1 - 0.8f)}, cCase{0.625f, 0.15f, 0.0f}})
    {
        cTremoloRig rig(noise);
        rig.set("FilterEnable", 1.0f);
        rig.set("FilterDepth", c.depth);
        rig.bench.step();
        EXPECT_NEAR(rig.block().getDampingTarget(), c.damping, 1e-5) << c.depth;
        EXPECT_NEAR(rig.block().getModulationAmount(), c.modulation, 1e-5) << c.depth;
    }
}

TEST(TremoloBlockTest, RateRunsFreeOrWithTheHostsBars)
{
    cTremoloRig free;
    free.set("Rate", 0.5f);
    free.bench.step();
    EXPECT_NEAR(free.block().getOscillator().frequency, 0.5 * 11.99 + 0.01, 1e-5);
    EXPECT_NEAR(free.block().getPanOscillator().increment, (0.5 * 11.99 + 0.01) / 88200.0, 1e-9)
        << "the panner runs at half the rate";

    // 120 bpm is half a bar a second: a quarter-bar cycle runs at 2 Hz, the panner at 1 Hz.
    cTremoloRig synced;
    synced.set("TempoSync", 1.0f);
    synced.set("Rate", 0.25f);
    synced.bench.run(30);
    EXPECT_NEAR(synced.block().getOscillator().frequency, 2.0f, 1e-6f);
    EXPECT_NEAR(synced.block().getOscillator().increment, 2.0 / 44100.0, 1e-9);
    EXPECT_NEAR(synced.block().getPanOscillator().increment, 1.0 / 44100.0, 1e-9);
    // Phases follow the clock: 30 batches in at 0.5 bar/s, plus this batch's run.
    const double q = 29 * 64 * 0.5 / 44100.0 / 0.25;
    EXPECT_NEAR(synced.block().getOscillator().phase, std::fmod(q, 1.0) + 64 * 2.0 / 44100.0, 1e-4);
}

// Full pan depth at the pan oscillator's positive peak: left silent, right at 4/3.
TEST(TremoloBlockTest, PannerMovesTheSoundBetweenTheSides)
{
    cTremoloRig rig;
    rig.set("Depth", 0.0f);
    rig.set("PannerDepth", 1.0f);
    rig.set("Shape", 2.0f); // square: +1 for the first half cycle
    rig.set("Rate", 0.0f);  // 0.01 Hz, the panner 0.005 Hz
    rig.bench.run(200);
    const Block::cAudioBatchBuffer& out = rig.bench.step();
    EXPECT_NEAR(out.fChannels[0][63], 0.0f, 1e-4f);
    EXPECT_NEAR(out.fChannels[1][63], 4.0f / 3.0f, 1e-4f);

    cTremoloRig mono(noise, 44100.0f, 1);
    mono.set("Depth", 0.0f);
    mono.set("PannerDepth", 1.0f);
    const std::vector<float> samples = mono.bench.run(20);
    for (size_t n = 0; n < samples.size(); ++n)
        ASSERT_EQ(samples[n], noise(static_cast<int64_t>(n), 0)) << "a one-channel block is never panned";
}

TEST(TremoloBlockTest, SilenceRestartsThePhases)
{
    cTremoloRig rig;
    rig.bench.run(30);
    EXPECT_GT(rig.block().getOscillator().phase, 0.0f);
    rig.bench.source->silent = true;
    EXPECT_EQ(rig.bench.step().fGain, 0.0f) << "no tail";
    EXPECT_EQ(rig.block().getOscillator().phase, 0.0f);
    EXPECT_EQ(rig.block().getPanOscillator().phase, 0.0f);
}

// The low-pass with its cutoff held (no modulation, damping settled) passes DC at unity and
// cuts far above its cutoff.
TEST(TremoloBlockTest, FilterIsALowPass)
{
    const double rate = 44100.0;
    for (const auto& [toneHz, lowGain] : {std::pair{0.0, true}, {15000.0, false}})
    {
        const double hz = toneHz; // clang 14 cannot capture a structured binding
        cTremoloRig rig([&](int64_t n, int32_t) { return static_cast<float>(0.5 * std::cos(2 * 3.14159265358979 * hz * n / rate)); });
        rig.set("Depth", 0.0f);
        rig.set("FilterEnable", 1.0f);
        rig.set("FilterDepth", 0.5f);
        rig.set("FilterCutoff", 0.3f); // 158 Hz
        const std::vector<float> out = rig.bench.run(2000);
        double largest = 0.0;
        for (size_t i = out.size() - 4096; i < out.size(); ++i)
            largest = std::fmax(largest, std::fabs(out[i]));
        if (lowGain)
            EXPECT_NEAR(largest, 0.5, 5e-3);
        else
            EXPECT_LT(largest, 0.005);
    }
}

// One host sample that is no number (or infinite, or huge) must not cost more than its batch: the filter rings on
// from rest and a 50 Hz tone, far below its 1.26 kHz cutoff, comes through at its own level (a low-pass passes it
// at unity within 1%), at every rate.
TEST(TremoloBlockTest, FilterRecoversFromAHostSampleThatIsNoNumber)
{
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 1e9f};
    for (const float rate : {44100.0f, 48000.0f, 96000.0f})
        for (const float value : bad)
        {
            SCOPED_TRACE("rate " + std::to_string(rate) + ", sample " + std::to_string(value));
            const auto at = static_cast<int64_t>(0.25f * rate) + 17; // inside a batch
            cTremoloRig rig(
                [=](int64_t n, int32_t) {
                    return n == at ? value
                                   : static_cast<float>(0.5 * std::cos(2 * 3.14159265358979 * 50.0 * n / rate));
                },
                rate);
            rig.set("Depth", 0.0f);
            rig.set("FilterEnable", 1.0f);
            rig.set("FilterDepth", 0.5f);  // no cutoff modulation
            rig.set("FilterCutoff", 0.6f); // 20 Hz × 1000^0.6 ≈ 1262 Hz
            const auto batches = static_cast<int32_t>(rate / Block::kBatchSize); // one second
            std::vector<float> left;
            std::vector<float> right;
            for (int32_t b = 0; b < batches; ++b)
            {
                const Block::cAudioBatchBuffer& batch = rig.bench.step();
                for (int32_t i = 0; i < Block::kBatchSize; ++i)
                {
                    left.push_back(batch.fGain == 0.0f ? 0.0f : batch.fChannels[0][i] * batch.fGain);
                    right.push_back(batch.fGain == 0.0f ? 0.0f : batch.fChannels[1][i] * batch.fGain);
                }
            }
            // The last quarter second, three quarters of a second after the bad sample.
            for (const std::vector<float>* channel : {&left, &right})
            {
                double largest = 0.0;
                bool finite = true;
                for (size_t i = channel->size() - static_cast<size_t>(rate / 4); i < channel->size(); ++i)
                {
                    finite = finite && std::isfinite((*channel)[i]);
                    largest = std::fmax(largest, std::fabs((*channel)[i]));
                }
                EXPECT_TRUE(finite);
                EXPECT_NEAR(largest, 0.5, 5e-3);
            }
        }
}
