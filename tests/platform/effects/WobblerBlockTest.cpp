#include "platform/effects/WobblerBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "EffectBlockTestSupport.h"
#include "platform/model/ModelParamMeta.h"

namespace
{

using EffectTest::cEffectBench;

using EffectTest::noise;

// A slow ramp: every interpolation the block uses gives x(n − D) = x(n) − kSlope·D on it.
constexpr double kSlope = 1e-6;
float ramp(int64_t n, int32_t)
{
    return static_cast<float>(kSlope * static_cast<double>(n));
}

// A wobbler "Wo_" on a bench, switched on.
struct cWobblerRig
{
    explicit cWobblerRig(std::function<float(int64_t, int32_t)> wave = noise, float rate = 44100.0f,
                         const std::string& argument = "", int32_t channels = 2)
        : bench(rate)
    {
        bench.make(&Block::createWobblerBlock, "Wo_", argument, std::move(wave), channels);
        set("Enable", 1.0f);
    }
    Block::cWobblerBlock& block() const { return static_cast<Block::cWobblerBlock&>(*bench.block); }
    void set(const char* name, float value) const { bench.set(("Wo_" + std::string(name)).c_str(), value); }

    cEffectBench bench;
};

} // namespace

TEST(WobblerBlockTest, MakesItsKeysInOrderWithMetadata)
{
    cEffectBench bench;
    const Block::pBlock block = Block::createWobblerBlock(bench.args("cWobbler", "Root/Wo", "Wo_"));
    struct cKey
    {
        const char* name;
        float value;
        std::string meta;
    };
    const cKey keys[] = {{"Enable", 0.0f, Model::makeFloatMeta(24, "%f", 0.0f, 0.0f, 1.0f, 0.5f)},
                         {"Depth", 0.2f, Model::makeFloatMeta(11, "%f", 0.2f, 0.0f, 0.8f, 0.4f)},
                         {"Depth2", 0.5f, Model::makeFloatMeta(11, "%f", 0.5f, 0.0f, 0.2f, 0.1f)},
                         {"Rate", 0.2f, Model::makeFloatMeta(11, "%f", 0.2f, 0.1f, 8.0f, 4.0f)},
                         {"Rate2", 0.5f, Model::makeFloatMeta(11, "%f", 0.5f, 4.0f, 16.0f, 8.0f)},
                         {"LfoNoise", 0.0f, Model::makeFloatMeta(24, "%f", 0.0f, 0.0f, 1.0f, 0.5f)},
                         {"LfoNoiseScaler", 0.0f, Model::makeFloatMeta(24, "%f", 0.0f, 0.0f, 1.0f, 0.5f)},
                         {"StereoPhase", 0.0f, Model::makeFloatMeta(24, "%f", 0.0f, 0.0f, 1.0f, 0.5f)},
                         {"Mix", 1.0f, Model::makeFloatMeta(24, "%f", 1.0f, 0.0f, 1.0f, 0.5f)}};
    int previous = -1;
    for (const cKey& key : keys)
    {
        const std::string name = std::string("Wo_") + key.name;
        const int id = bench.store->find(name.c_str());
        ASSERT_GE(id, 0) << name;
        EXPECT_GT(id, previous) << name;
        previous = id;
        EXPECT_EQ(bench.store->getFloat(id), key.value) << name;
        std::string meta;
        bench.store->getString(bench.store->find((name + ".meta").c_str()), meta);
        EXPECT_EQ(meta.c_str(), key.meta) << name;
    }
    EXPECT_EQ(bench.get("FX_ResetCounter"), 0.0f);
}

// A new fast rate and depth sit at the middle of their scales; a stored key keeps its value.
TEST(WobblerBlockTest, NewFastKeysReadTheirMiddles)
{
    cWobblerRig rig;
    rig.bench.step();
    EXPECT_NEAR(rig.block().getOscillator(2).frequency, 8.0f, 1e-4f);
    EXPECT_NEAR(rig.block().getOscillator(3).frequency, 8.0f, 1e-4f);

    cEffectBench bench;
    bench.set("Wo_Rate2", 1.0f);
    bench.set("Wo_Depth2", 0.0f);
    bench.make(&Block::createWobblerBlock, "Wo_", "", noise);
    bench.set("Wo_Enable", 1.0f);
    bench.step();
    EXPECT_EQ(bench.get("Wo_Rate2"), 1.0f);
    EXPECT_EQ(bench.get("Wo_Depth2"), 0.0f);
    EXPECT_NEAR(static_cast<Block::cWobblerBlock&>(*bench.block).getOscillator(2).frequency, 16.0f, 1e-3f);
}

// The make-up gain: +3 dB × on-share × (2m below a mix of 0.5, 2 − 2m above).
TEST(WobblerBlockTest, MakeUpGainFollowsTheMix)
{
    for (const auto& [mix, db] : {std::pair{0.5f, 3.0}, {1.0f, 0.0}, {0.25f, 1.5}, {0.75f, 1.5}, {0.0f, 0.0}})
    {
        cWobblerRig rig;
        rig.set("Mix", mix);
        rig.bench.run(400);
        EXPECT_NEAR(rig.block().getGain(), std::pow(10.0, db / 20.0), 1e-5) << "mix " << mix;
    }
}

// No depth and no noise: the delay glides to nothing, the read returns the sample just
// written, and the make-up gain falls back to 1.
TEST(WobblerBlockTest, WithoutDepthTheOutputBecomesTheInput)
{
    for (float rate : {44100.0f, 96000.0f})
    {
        cWobblerRig rig(noise, rate);
        rig.set("Mix", 0.5f);
        rig.bench.run(100);
        EXPECT_GT(rig.block().getGain(), 1.05f);
        rig.set("Depth", 0.0f);
        rig.set("Depth2", 0.0f);
        rig.bench.run(static_cast<int32_t>(rate / 64.0f * 3.0f));
        EXPECT_LT(rig.block().getDelay(0), 1e-3f);
        EXPECT_NEAR(rig.block().getGain(), 1.0f, 1e-6f);
        const Block::cAudioBatchBuffer& out = rig.bench.step();
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < Block::kBatchSize; ++i)
                ASSERT_NEAR(out.fChannels[c][i], noise(rig.bench.timeStamp - 64 + i, c), 1e-4f) << rate;
    }
}

// The slow sweep spans Depth (0.8 at the top of its scale) of the delay span L, on top of one sample.
TEST(WobblerBlockTest, SlowSweepSpansDepthOfTheDelaySpan)
{
    cWobblerRig rig;
    rig.set("Depth", 1.0f);
    rig.set("Depth2", 0.0f);
    rig.set("Rate", 0.0f); // 0.1 Hz
    double lowest = 1e9;
    double highest = 0.0;
    for (int b = 0; b < 3500; ++b)
    {
        rig.bench.step();
        if (b > 20)
        {
            lowest = std::fmin(lowest, rig.block().getDelay(0));
            highest = std::fmax(highest, rig.block().getDelay(0));
        }
    }
    EXPECT_EQ(rig.block().getSpan(), 1765);
    EXPECT_NEAR(highest, 0.8 * 1765 + 1, 1.0);
    EXPECT_NEAR(lowest, 1.0, 1.0);
}

TEST(WobblerBlockTest, RingsOutOverTheDelaySpanThenPassesSilence)
{
    for (const auto& [rate, span] : {std::pair{44100.0f, 1765}, {48000.0f, 1921}})
    {
        cWobblerRig rig(noise, rate);
        rig.bench.run(50);
        EXPECT_EQ(rig.block().getSpan(), span);
        rig.bench.source->silent = true;
        const int batches = (span + 63) / 64;
        int processed = 0;
        for (int b = 0; b < batches + 5; ++b)
            if (rig.bench.step().fGain != 0.0f)
            {
                EXPECT_EQ(processed, b);
                ++processed;
            }
        EXPECT_EQ(processed, batches) << rate;
    }
}

// On a ramp the wet part shows as a lag of share × delay; switched off, the share falls by a
// tenth of the mix per batch, then the block leaves the signal alone.
TEST(WobblerBlockTest, SwitchedOffFadesOverTenBatches)
{
    cWobblerRig rig(ramp);
    rig.bench.run(400);
    auto wetShare = [&](const Block::cAudioBatchBuffer& out) {
        const int64_t n = rig.bench.timeStamp - 1;
        return (ramp(n, 0) - out.fChannels[0][63]) / (kSlope * rig.block().getDelay(0));
    };
    EXPECT_NEAR(wetShare(rig.bench.step()), 1.0, 1e-3);
    rig.set("Enable", 0.0f);
    for (int b = 0; b < Block::cWobblerBlock::kFadeBatches; ++b)
        EXPECT_NEAR(wetShare(rig.bench.step()), (9 - b) / 10.0, 2e-3) << "fade batch " << b;
    EXPECT_FALSE(rig.block().isActive() && rig.block().getFadeOut() > 0);
    const Block::cAudioBatchBuffer& out = rig.bench.step();
    for (int i = 0; i < Block::kBatchSize; ++i)
        ASSERT_EQ(out.fChannels[0][i], ramp(rig.bench.timeStamp - 64 + i, 0));
    EXPECT_FALSE(rig.block().isActive());
}

// Enable switched off, on again, and on again while the fade-out runs, on a steady tone at Mix 0.5 (where
// the make-up gain is +3 dB): the output never steps; the fade-out ends on the plain input, and a start
// begins at it. The largest sample-to-sample step around each switch is measured against the tone's own.
TEST(WobblerBlockTest, EnableSwitchesNeverStepTheOutput)
{
    const double kHz = 50.0;
    const auto tone = [kHz](int64_t n, int32_t) {
        return static_cast<float>(0.5 * std::sin(2.0 * M_PI * kHz * static_cast<double>(n) / 44100.0));
    };
    // The tone's own largest step, with its +3 dB made up: 1.42 * 0.5 * 2 pi f / fs.
    const double toneStep = 1.42 * 0.5 * 2.0 * M_PI * kHz / 44100.0;
    const auto largestStep = [](const std::vector<float>& out, float before) {
        double largest = std::fabs(static_cast<double>(out[0]) - before);
        for (size_t n = 1; n < out.size(); ++n)
            largest = std::max(largest, std::fabs(static_cast<double>(out[n]) - out[n - 1]));
        return largest;
    };
    struct
    {
        const char* name;
        int offBatches; // batches switched off before it comes on again
    } const cases[] = {{"off to the end of the fade, then on", 40}, {"on again mid-fade", 4}};
    for (const auto& c : cases)
    {
        cWobblerRig rig(tone);
        rig.set("Mix", 0.5f);
        const std::vector<float> steady = rig.bench.run(400);
        ASSERT_GT(rig.block().getGain(), 1.3f) << "the make-up gain is in play";
        rig.set("Enable", 0.0f);
        const std::vector<float> off = rig.bench.run(c.offBatches);
        EXPECT_LT(largestStep(off, steady.back()), 1.5 * toneStep) << c.name << ": switching off";
        if (c.offBatches > Block::cWobblerBlock::kFadeBatches)
        {
            EXPECT_FALSE(rig.block().isActive());
            const int64_t start = rig.bench.timeStamp - 64;
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ(off[off.size() - 64 + static_cast<size_t>(i)], tone(start + i, 0)) << c.name;
        }
        rig.set("Enable", 1.0f);
        const std::vector<float> on = rig.bench.run(40);
        EXPECT_LT(largestStep(on, off.back()), 1.5 * toneStep) << c.name << ": switching on";
        EXPECT_GT(rig.block().getGain(), 1.3f) << c.name;
    }
}

TEST(WobblerBlockTest, SizeArgumentBindsTwoHistories)
{
    cWobblerRig sized(noise, 44100.0f, "size,100");
    sized.bench.run(3);
    for (int h = 0; h < 2; ++h)
    {
        EXPECT_TRUE(sized.block().getHistory(h).isBound());
        EXPECT_EQ(sized.block().getHistory(h).getPoints().size, 100);
        EXPECT_EQ(sized.block().getHistory(h).getSamplesPerPoint(), 64);
        EXPECT_EQ(sized.block().getHistory(h).getTickCount(), 3);
    }
    EXPECT_GE(sized.bench.store->find("Wo_AudioVizNonSilenceTick_2"), 0);

    cWobblerRig plain;
    EXPECT_FALSE(plain.block().getHistory(0).isBound());
    EXPECT_FALSE(plain.block().getHistory(1).isBound());
}

// StereoPhase p sets the second channel p/2 cycle apart, whether it was set before prepare,
// reached by a later change, or re-applied by "FX_ResetCounter".
TEST(WobblerBlockTest, StereoPhaseGivesOneOffsetOnEveryRoad)
{
    for (float phase : {0.5f, 0.25f, 1.5f})
    {
        const double expected = std::fmod(0.5 * phase, 1.0);
        cWobblerRig changed;
        changed.bench.run(5);
        changed.set("StereoPhase", phase);
        changed.bench.run(static_cast<int32_t>(phase / (44100 * 5e-6 / 64)) + 20);
        EXPECT_NEAR(changed.block().getStereoOffset(), expected, 1e-4) << "after a change to " << phase;

        changed.bench.block->prepare(44100.0f);
        EXPECT_NEAR(changed.block().getStereoOffset(), expected, 1e-6) << "after prepare at " << phase;
        changed.bench.run(3);
        EXPECT_NEAR(changed.block().getStereoOffset(), expected, 1e-4) << "running after prepare at " << phase;

        changed.bench.set("FX_ResetCounter", 1.0f);
        changed.bench.step();
        EXPECT_NEAR(changed.block().getStereoOffset(), expected, 1e-4) << "after a reset at " << phase;
    }
}

TEST(WobblerBlockTest, ResetCounterClearsTheLines)
{
    cWobblerRig rig;
    rig.bench.run(40);
    rig.bench.set("FX_ResetCounter", 2.0f);
    rig.bench.step();
    int written = 0;
    for (float s : rig.block().getLine(0).samples)
        written += s != 0.0f;
    EXPECT_LE(written, 64);
    EXPECT_NEAR(rig.block().getOscillator(0).phase, std::fmod(0.75 + 64 * rig.block().getOscillator(0).increment, 1.0),
                1e-5);
}
