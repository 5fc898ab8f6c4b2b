#include "platform/effects/SmoothDelayBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "EffectBlockTestSupport.h"
#include "platform/model/ModelParamMeta.h"

namespace
{

using EffectTest::cEffectBench;

using EffectTest::noise;

// A smooth delay "Sd_" on a bench, switched on, fed with wave; stereoMode < 0 leaves the key to the block.
struct cSmoothDelayRig
{
    explicit cSmoothDelayRig(std::function<float(int64_t, int32_t)> wave, float rate = 32000.0f,
                             float stereoMode = -1.0f)
        : bench(rate)
    {
        if (stereoMode >= 0.0f)
            set("StereoMode", stereoMode);
        bench.make(&Block::createSmoothDelayBlock, "Sd_", "", std::move(wave), 2);
        set("Enable", 1.0f);
    }
    Block::cSmoothDelayBlock& block() const { return static_cast<Block::cSmoothDelayBlock&>(*bench.block); }
    void set(const char* name, float value) const { bench.set(("Sd_" + std::string(name)).c_str(), value); }

    /** Runs batches, keeping both channels. */
    std::vector<std::vector<float>> run(int32_t batches)
    {
        std::vector<std::vector<float>> out(2);
        for (int32_t b = 0; b < batches; ++b)
        {
            const Block::cAudioBatchBuffer& batch = bench.step();
            for (int32_t c = 0; c < 2; ++c)
                for (int32_t i = 0; i < Block::kBatchSize; ++i)
                    out[c].push_back(batch.fGain == 0.0f ? 0.0f : batch.fChannels[c][i] * batch.fGain);
        }
        return out;
    }

    cEffectBench bench;
};

// 0.015625 s is exactly 500 samples at 32000 Hz.
constexpr float kSmoothTime = 0.015625f;
constexpr int32_t kDelay = 500;

} // namespace

TEST(SmoothDelayBlockTest, MakesItsKeysWithMetadata)
{
    cEffectBench bench;
    const Block::pBlock block = Block::createSmoothDelayBlock(bench.args("cSmoothDelay", "Root/Sd", "Sd_"));
    const std::pair<const char*, float> keys[] = {{"Enable", 0.0f}, {"Time", 0.018f}, {"StereoMode", 1.0f}};
    for (const auto& [name, value] : keys)
    {
        const std::string key = std::string("Sd_") + name;
        const int id = bench.store->find(key.c_str());
        ASSERT_GE(id, 0) << key;
        // Defaults travel through the metadata text.
        EXPECT_NEAR(bench.store->getFloat(id), value, 1e-6) << key;
        Model::cMetaData meta;
        ASSERT_TRUE(Model::loadMeta(bench.store, id, meta)) << key;
        EXPECT_NEAR(meta.defaultValue, value, 1e-6) << key;
    }
    Model::cMetaData mode;
    ASSERT_TRUE(Model::loadMeta(bench.store, bench.store->find("Sd_StereoMode"), mode));
    EXPECT_FLOAT_EQ(mode.scale.to(1.0f), 3.0f) << "the new key reads as both channels";
    EXPECT_FLOAT_EQ(mode.scale.to(0.5f), 1.5f);
    EXPECT_EQ(bench.get("FX_ResetCounter"), 0.0f);
}

TEST(SmoothDelayBlockTest, DisabledPassesTheInput)
{
    cSmoothDelayRig rig(noise);
    rig.set("Enable", 0.0f);
    rig.set("Time", kSmoothTime);
    const auto out = rig.run(20);
    for (int c = 0; c < 2; ++c)
        for (size_t n = 0; n < out[c].size(); ++n)
            ASSERT_EQ(out[c][n], noise(static_cast<int64_t>(n), c));
}

// Which channels the stored StereoMode delays; an existing key keeps its value, so the old
// stored default 3 (read as 9) still delays none.
TEST(SmoothDelayBlockTest, StereoModeSelectsTheDelayedChannels)
{
    struct cCase
    {
        float stored; // < 0: the key is made by the block
        bool first;
        bool second;
    };
    const cCase cases[] = {{-1.0f, true, true},          {0.0f, false, false},         {1.0f / 3.0f, true, false},
                           {2.0f / 3.0f, false, true},   {1.0f, true, true},           {3.0f, false, false},
                           {0.9f, false, true}};
    for (const cCase& c : cases)
    {
        cSmoothDelayRig rig(noise, 32000.0f, c.stored);
        rig.set("Time", kSmoothTime);
        const auto out = rig.run(30);
        const bool delayed[2] = {c.first, c.second};
        for (int ch = 0; ch < 2; ++ch)
            for (size_t n = 0; n < out[ch].size(); ++n)
            {
                const auto k = static_cast<int64_t>(n);
                const float expected = delayed[ch] ? (k >= kDelay ? noise(k - kDelay, ch) : 0.0f) : noise(k, ch);
                ASSERT_EQ(out[ch][n], expected) << "stored " << c.stored << " channel " << ch << " sample " << n;
            }
        if (c.stored == 0.0f)
        {
            // Mode 0 with nothing reached only records: the rings hold the input.
            const Block::cSmoothDelayBlock::cRing& ring = rig.block().getRing(1);
            EXPECT_EQ(ring.index, 30u * 64u);
            EXPECT_EQ(ring.samples[ring.index], noise(30 * 64 - 1, 1));
            EXPECT_EQ(ring.samples[ring.index - 700], noise(30 * 64 - 701, 1));
            EXPECT_EQ(rig.block().getReached(0), 0.0f);
        }
    }
}

// Time 0 → 1 s at 44100 Hz: 1/256 s of delay per batch, reached in exactly 256 batches. Within each batch
// the delay moves linearly from the previous batch's value; on a ramp input the cubic read is exact, so
// each output sample shows the delay it was read at.
// The delay glides at 48 samples per batch (0.75 per sample, so the read never runs backwards), linearly
// within each batch: 0 to 1 s at 44.1 kHz takes 919 batches.
TEST(SmoothDelayBlockTest, TimeGlidesLinearlyAndArrivesIn919Batches)
{
    cSmoothDelayRig rig([](int64_t n, int32_t c) { return static_cast<float>(n + c); }, 44100.0f);
    rig.set("Time", 0.0f);
    rig.run(700);
    rig.set("Time", 1.0f);

    const double perBatch = 48.0;
    for (int b = 1; b <= 925; ++b)
    {
        const int64_t start = rig.bench.timeStamp;
        const Block::cAudioBatchBuffer& batch = rig.bench.step();
        const double reached = std::min(44100.0, b * perBatch);
        const double previous = std::min(44100.0, (b - 1) * perBatch);
        ASSERT_DOUBLE_EQ(rig.block().getReached(0), reached) << "batch " << b;
        if (b == 918)
        {
            ASSERT_LT(rig.block().getReached(1), 44100.0f);
        }
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < Block::kBatchSize; ++i)
            {
                const double delay = reached + (63 - i) * (previous - reached) / 64.0;
                const double expected = static_cast<double>(start + i + c) - delay;
                ASSERT_NEAR(batch.fChannels[c][i], expected, 0.02) << "batch " << b << " sample " << i;
            }
    }
    EXPECT_EQ(rig.block().getReached(1), 44100.0f);
    EXPECT_EQ(rig.block().getTarget(0), 44100.0f);
}

TEST(SmoothDelayBlockTest, DelayBelowOneSampleIsLinear)
{
    // 2^-17 s at 32768 Hz is a quarter sample.
    cSmoothDelayRig rig(noise, 32768.0f);
    rig.set("Time", 1.0f / 131072.0f);
    const auto out = rig.run(10);
    // The first batch still glides up from the reached delay 0.
    for (int c = 0; c < 2; ++c)
        for (size_t n = Block::kBatchSize; n < out[c].size(); ++n)
        {
            const auto k = static_cast<int64_t>(n);
            const double expected = 0.75 * noise(k, c) + 0.25 * noise(k - 1, c);
            ASSERT_NEAR(out[c][n], expected, 1e-6) << "channel " << c << " sample " << n;
        }
}

// After the input stops the block runs for the longest target delay (counted down 64 per batch),
// playing out what its rings still hold, then passes silent batches.
TEST(SmoothDelayBlockTest, TailPlaysOutTheLongestDelay)
{
    cSmoothDelayRig rig(noise, 32000.0f, 1.0f / 3.0f);
    rig.set("Time", kSmoothTime);
    rig.run(20);
    rig.bench.source->silent = true;
    const int32_t processed = (kDelay + 63) / 64;
    for (int b = 0; b < processed + 10; ++b)
    {
        const int64_t start = rig.bench.timeStamp;
        const Block::cAudioBatchBuffer& batch = rig.bench.step();
        if (b >= processed)
        {
            ASSERT_EQ(batch.fGain, 0.0f) << "batch " << b;
            continue;
        }
        ASSERT_EQ(batch.fGain, 1.0f) << "batch " << b;
        for (int i = 0; i < Block::kBatchSize; ++i)
        {
            const int64_t n = start + i;
            const float expected = n - kDelay < 20 * 64 ? noise(n - kDelay, 0) : 0.0f;
            ASSERT_EQ(batch.fChannels[0][i], expected) << "batch " << b;
            ASSERT_EQ(batch.fChannels[1][i], 0.0f) << "the undelayed channel has nothing left";
        }
    }
}

TEST(SmoothDelayBlockTest, ResetCounterEmptiesTheRings)
{
    cSmoothDelayRig rig(noise);
    rig.set("Time", kSmoothTime);
    rig.run(20);
    rig.bench.source->silent = true;
    rig.bench.set("FX_ResetCounter", 1.0f);
    const auto out = rig.run(8);
    for (int c = 0; c < 2; ++c)
        for (float x : out[c])
            ASSERT_EQ(x, 0.0f);
}

// Re-enabling starts with empty rings and the delay at its target (no glide from the old one).
TEST(SmoothDelayBlockTest, ReenablingStartsEmptyAtTheTarget)
{
    cSmoothDelayRig rig(noise);
    rig.set("Time", kSmoothTime);
    rig.run(20);
    // Switched off, the delayed signal fades out over 10 ms; then the rings are given up.
    rig.set("Enable", 0.0f);
    rig.set("Time", 2.0f * kSmoothTime);
    rig.run(6);
    rig.set("Enable", 1.0f);
    const int64_t start = rig.bench.timeStamp;
    const auto out = rig.run(20);
    EXPECT_EQ(rig.block().getReached(0), 2.0f * kDelay);
    // After the 10 ms (320 samples) fade from the input; the input fades into the ring over those samples.
    for (size_t n = 320; n < out[0].size(); ++n)
    {
        const int64_t k = start + static_cast<int64_t>(n);
        const double fade = std::min(1.0, static_cast<double>(n - 2 * kDelay + 1) / 320.0);
        const double expected = n >= 2 * kDelay ? noise(k - 2 * kDelay, 0) * fade : 0.0;
        ASSERT_NEAR(out[0][n], expected, 1e-5) << "sample " << n;
    }
}

// A Time beyond the ring or no number must not overflow the conversion to whole samples.
TEST(SmoothDelayBlockTest, OutOfRangeTimeStaysInsideTheRing)
{
    for (float time : {1e30f, -5.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()})
    {
        cSmoothDelayRig rig(noise);
        rig.set("Time", time);
        const auto out = rig.run(4);
        for (float x : out[0])
            ASSERT_TRUE(std::isfinite(x)) << time;
        EXPECT_GE(rig.block().getTarget(0), 0.0f) << time;
        EXPECT_LE(rig.block().getTarget(0), static_cast<float>(rig.block().getRing(0).mask)) << time;
    }
}

TEST(SmoothDelayBlockTest, ANumberlessInputSampleDoesNotSnapAGlide)
{
    // A ramp input shows where the read is: each output sample is the input's stamp minus the delay.
    constexpr int64_t kBad = 200 * Block::kBatchSize + 17;
    cSmoothDelayRig rig(
        [](int64_t n, int32_t c) {
            return n == kBad ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(n + c + 1);
        },
        44100.0f);
    rig.set("Time", 0.0f);
    rig.run(100);
    rig.set("Time", 1.0f); // a glide of 48 samples of delay per batch toward 44100
    const std::vector<std::vector<float>> out = rig.run(1200);

    for (int32_t c = 0; c < 2; ++c)
    {
        SCOPED_TRACE(c);
        int32_t muted = 0;
        size_t previous = 0; // the last sample heard
        for (size_t i = 0; i < out[c].size(); ++i)
        {
            const float y = out[c][i];
            ASSERT_TRUE(std::isfinite(y));
            if (y == 0.0f)
            {
                ++muted;
                continue;
            }
            // Also across the muted stretch the read goes on at 0.25 to 1.75 times the input's speed, never
            // back over audio already heard.
            if (i > 0)
            {
                const auto samples = static_cast<float>(i - previous);
                const float advance = y - out[c][previous];
                ASSERT_GE(advance, 0.25f * samples - 0.05f) << "sample " << i;
                ASSERT_LE(advance, 1.75f * samples + 0.05f) << "sample " << i;
            }
            previous = i;
        }
        // The one sample costs the batches it is read in, once.
        EXPECT_GT(muted, 0);
        EXPECT_LE(muted, 2 * Block::kBatchSize);
    }
}
