#include "platform/effects/SampleDegraderBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "EffectBlockTestSupport.h"

namespace
{

using EffectTest::cEffectBench;

using EffectTest::noise;

struct cDegraderRig
{
    explicit cDegraderRig(std::function<float(int64_t, int32_t)> wave = noise, float rate = 44100.0f,
                          const std::string& argument = "", int32_t channels = 2)
        : bench(rate)
    {
        bench.make(&Block::createSampleDegraderBlock, "Sd_", argument, std::move(wave), channels);
    }
    Block::cSampleDegraderBlock& block() const { return static_cast<Block::cSampleDegraderBlock&>(*bench.block); }
    void set(const char* name, float value) const { bench.set(("Sd_" + std::string(name)).c_str(), value); }

    cEffectBench bench;
};

} // namespace

TEST(SampleDegraderBlockTest, QuantisesByTruncationToTheLevelCount)
{
    for (const auto& [bitDepth, levels] : {std::pair{0.0f, 8.0}, {1.0f, 2048.0}, {0.5f, 128.0}})
    {
        cDegraderRig rig;
        rig.set("SampleRateEnable", 0.0f);
        rig.set("BitDepth", bitDepth);
        const std::vector<float> out = rig.bench.run(20);
        EXPECT_EQ(rig.block().getLevels(), levels);
        for (size_t n = 0; n < out.size(); ++n)
        {
            const double x = noise(static_cast<int64_t>(n), 0);
            ASSERT_EQ(out[n], std::trunc(x * levels) / levels) << "L " << levels << " sample " << n;
        }
    }
}

// SampleRate 0 at 48 kHz holds each new sample for 64 samples (750 Hz).
TEST(SampleDegraderBlockTest, HoldsSamplesAtTheReducedRate)
{
    cDegraderRig rig(noise, 48000.0f);
    rig.set("BitDepthEnable", 0.0f);
    rig.set("SampleRate", 0.0f);
    const std::vector<float> out = rig.bench.run(10);
    EXPECT_EQ(rig.block().getRatio(), 64.0f);
    for (size_t n = 0; n < out.size(); ++n)
        ASSERT_EQ(out[n], noise(static_cast<int64_t>(n / 64 * 64), 0)) << n;

    // A fractional ratio: a new sample whenever the counter runs out.
    cDegraderRig fractional;
    fractional.set("BitDepthEnable", 0.0f);
    fractional.set("SampleRate", 0.3f);
    const std::vector<float> held = fractional.bench.run(10);
    const float ratio = 44100.0f / (std::exp(0.3f * 4.158883f) * 750.0f);
    float counter = 0.0f;
    float value = 0.0f;
    for (size_t n = 0; n < held.size(); ++n)
    {
        if (counter <= 0.0f)
        {
            value = noise(static_cast<int64_t>(n), 0);
            counter += ratio;
        }
        counter -= 1.0f;
        ASSERT_EQ(held[n], value) << n;
    }
}

// A setting far below the range asks for holds of minutes (or for ever: the ratio overflows); once it is put
// back, the held sample lasts no longer than the restored ratio's 64 samples, and each new one is the input
// of its instant. Before, the counter kept the far hold, and past 2^24 a step of one sample no longer changed
// it: the output stayed on one sample for good.
TEST(SampleDegraderBlockTest, AHoldEndsByTheRatioRestoredAfterAFarSetting)
{
    for (const float far : {-3.5f, -6.0f, -1e9f})
    {
        cDegraderRig rig(noise, 48000.0f);
        rig.set("BitDepthEnable", 0.0f);
        rig.set("SampleRate", far);
        const int64_t farBatches = 20;
        rig.bench.run(farBatches);
        rig.set("SampleRate", 0.0f);
        const std::vector<float> out = rig.bench.run(6);
        size_t start = 0;
        for (size_t n = 1; n <= out.size(); ++n)
        {
            if (n < out.size() && out[n] == out[start])
                continue;
            ASSERT_LE(n - start, 64u) << "SampleRate " << far << ": a hold from sample " << start;
            if (start > 0)
                ASSERT_EQ(out[start], noise(farBatches * 64 + static_cast<int64_t>(start), 0))
                    << "SampleRate " << far << " sample " << start;
            start = n;
        }
    }
}

TEST(SampleDegraderBlockTest, DisabledOrSilentPassesAndRestartsCleared)
{
    cDegraderRig rig;
    rig.set("Enable", 0.4f);
    const std::vector<float> out = rig.bench.run(3);
    for (size_t n = 0; n < out.size(); ++n)
        ASSERT_EQ(out[n], noise(static_cast<int64_t>(n), 0));

    // After a silent batch the holds start from 0: with the counter still running, the first
    // samples play the cleared hold.
    const float ratio = 44100.0f / (std::exp(0.1f * 4.158883f) * 750.0f);
    cDegraderRig held([](int64_t, int32_t) { return 0.5f; });
    held.set("SampleRate", 0.1f);
    held.bench.run(10);
    float counter = 0.0f;
    for (int n = 0; n < 640; ++n)
    {
        if (counter <= 0.0f)
            counter += ratio;
        counter -= 1.0f;
    }
    ASSERT_GT(counter, 1.0f) << "the test needs a hold running across the gap";
    EXPECT_EQ(held.block().getCounter(), counter);
    held.bench.source->silent = true;
    EXPECT_EQ(held.bench.step().fGain, 0.0f);
    held.bench.source->silent = false;
    held.bench.source->wake(0, held.bench.timeStamp); // as a real source wakes its sleeping consumer
    const Block::cAudioBatchBuffer& next = held.bench.step();
    EXPECT_EQ(next.fChannels[0][0], 0.0f);
    EXPECT_EQ(next.fChannels[0][static_cast<int>(counter) - 1], 0.0f);
    EXPECT_EQ(next.fChannels[0][static_cast<int>(counter) + 1], 0.5f);
    EXPECT_EQ(next.fChannels[0][63], 0.5f);

    // The detector restarts from zero states: the batch after a disabled one matches a fresh block.
    auto burst = [](int64_t n, int32_t c) { return n % 4096 < 300 ? noise(n, c) : 0.01f * noise(n, c); };
    cDegraderRig warm(burst);
    cDegraderRig fresh(burst);
    for (cDegraderRig* r : {&warm, &fresh})
    {
        r->set("SampleRateEnable", 0.0f);
        r->set("AttackDepth", 1.0f);
        r->set("DecayDepth", 0.2f);
    }
    warm.bench.run(63);
    warm.set("Enable", 0.0f);
    warm.bench.step();
    warm.set("Enable", 1.0f);
    fresh.bench.timeStamp = warm.bench.timeStamp;
    const Block::cAudioBatchBuffer& a = warm.bench.step();
    const Block::cAudioBatchBuffer& b = fresh.bench.step();
    for (int i = 0; i < Block::kBatchSize; ++i)
        ASSERT_EQ(a.fChannels[0][i], b.fChannels[0][i]) << i;
}

// LfoDepth 1 on the square swings L by ±4 octaves: L × 16 and L / 16, never below 4.
TEST(SampleDegraderBlockTest, OscillatorSwingsTheLevelCount)
{
    for (const auto& [bitDepth, highest, lowest] : {std::tuple{0.5f, 2048.0, 8.0}, {0.0f, 128.0, 4.0}})
    {
        cDegraderRig rig;
        rig.set("SampleRateEnable", 0.0f);
        rig.set("BitDepth", bitDepth);
        rig.set("LfoDepth", 1.0f);
        rig.set("LfoShape", 2.0f);
        rig.set("LfoRate", 0.1f); // 1.209 Hz: about 570 batches a cycle
        double low = 1e9;
        double high = 0.0;
        for (int b = 0; b < 1200; ++b)
        {
            rig.bench.step();
            low = std::fmin(low, rig.block().getLevels());
            high = std::fmax(high, rig.block().getLevels());
        }
        EXPECT_NEAR(high, highest, highest * 1e-3) << bitDepth;
        EXPECT_NEAR(low, lowest, lowest * 1e-3) << bitDepth;
    }
}

// Synced, the oscillator steps once per batch at (bars per second) / LfoRate and its phase is
// the follower's position in the cycle.
TEST(SampleDegraderBlockTest, TempoSyncLocksTheOscillatorToTheBars)
{
    cDegraderRig rig;
    rig.set("LfoTempoSync", 1.0f);
    rig.set("LfoRate", 0.25f);
    rig.set("LfoDepth", 0.5f);
    rig.bench.run(41);
    EXPECT_NEAR(rig.block().getOscillator().frequency, 2.0f, 1e-6f);
    const double cycles = 40 * 64 * 0.5 / 44100.0 / 0.25;
    EXPECT_NEAR(rig.block().getOscillator().phase, std::fmod(cycles, 1.0) + 2.0 * 64.0 / 44100.0, 1e-4);
}

TEST(SampleDegraderBlockTest, NeutralDepthsLeaveTheDetectorAlone)
{
    cDegraderRig rig;
    rig.set("AttackDepth", 0.9f);
    rig.bench.run(20);
    rig.set("AttackDepth", 0.5f);
    rig.set("DecayDepth", 0.5f);
    rig.bench.step();
    const float states[4] = {rig.block().getFollower(0), rig.block().getFollower(1), rig.block().getFollower(2),
                             rig.block().getFilterState(0, 1)};
    rig.bench.run(20);
    EXPECT_EQ(rig.block().getFollower(0), states[0]);
    EXPECT_EQ(rig.block().getFollower(1), states[1]);
    EXPECT_EQ(rig.block().getFollower(2), states[2]);
    EXPECT_EQ(rig.block().getFilterState(0, 1), states[3]);
    EXPECT_NE(states[0], 0.0f) << "the detector had run";
}

// The detector never reads a channel the batch does not have, and a count below 1 means 1.
TEST(SampleDegraderBlockTest, DetectorChannelsStayWithinTheBlock)
{
    auto runMono = [](const std::string& argument) {
        cDegraderRig rig(noise, 44100.0f, argument, 1);
        rig.set("AttackDepth", 1.0f);
        rig.set("SampleRateEnable", 0.0f);
        return rig.bench.run(40);
    };
    const std::vector<float> one = runMono("mono,ch,1");
    EXPECT_EQ(runMono("mono,ch,2"), one);
    EXPECT_EQ(runMono("mono,ch,0"), one);

    cDegraderRig counted(noise, 44100.0f, "ch,1");
    EXPECT_EQ(counted.block().getDetectorChannels(), 1);
    cDegraderRig defaulted;
    EXPECT_EQ(defaulted.block().getDetectorChannels(), 2);
    cDegraderRig fromHost(noise, 44100.0f, "ch,in");
    fromHost.bench.set("NumInChannels", 1.0f);
    fromHost.bench.block->prepare(44100.0f);
    EXPECT_EQ(fromHost.block().getDetectorChannels(), 1);
}

// Silence then a burst drives the followers of the high-passed |x| negative: output stays finite.
TEST(SampleDegraderBlockTest, DetectorRatiosOfNegativeFollowersStayFinite)
{
    auto wave = [](int64_t n, int32_t c) {
        const int64_t at = n % 8820;
        return at < 4410 ? 0.0f : (at < 4500 ? noise(n, c) : 0.0f);
    };
    for (const auto& [attack, decay] : {std::pair{1.0f, 0.0f}, {0.0f, 1.0f}, {1.0f, 1.0f}})
    {
        cDegraderRig rig(wave);
        rig.set("AttackDepth", attack);
        rig.set("DecayDepth", decay);
        const std::vector<float> out = rig.bench.run(700);
        for (float s : out)
            ASSERT_TRUE(std::isfinite(s));
        EXPECT_TRUE(std::isfinite(rig.block().getLevels()));
        EXPECT_TRUE(std::isfinite(rig.block().getRatio()));
    }
}

TEST(SampleDegraderBlockTest, RandomShapeDrawsEveryBatch)
{
    cDegraderRig rig;
    rig.set("SampleRateEnable", 0.0f);
    rig.set("LfoShape", 7.0f);
    rig.set("LfoDepth", 1.0f);
    rig.set("LfoRate", 0.0f);
    float previous = -1.0f;
    int changes = 0;
    for (int b = 0; b < 50; ++b)
    {
        rig.bench.step();
        const float levels = rig.block().getLevels();
        ASSERT_GE(levels, 4.0f);
        ASSERT_LE(levels, 128.0f * 16.0f * 1.0001f);
        changes += levels != previous;
        previous = levels;
    }
    EXPECT_GE(changes, 45);
}

// A host sample that is no number (or infinite) must not leave the transient detector dead: hits raise the level
// count above the plain 2^7 again, as they did before it, with and without the rate reduction, at every rate.
TEST(SampleDegraderBlockTest, HitsMoveTheLevelsAgainAfterAHostSampleThatIsNoNumber)
{
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (const float rate : {44100.0f, 48000.0f, 96000.0f})
        for (const float value : bad)
            for (const float rateReduction : {0.0f, 1.0f})
            {
                SCOPED_TRACE("rate " + std::to_string(rate) + ", sample " + std::to_string(value) +
                             ", SampleRateEnable " + std::to_string(rateReduction));
                // A 20 ms hit every 200 ms over a quiet floor (never silent, so nothing restarts on silence);
                // the bad sample falls between hits, at 0.5 s.
                const auto period = static_cast<int64_t>(0.2f * rate);
                const auto hit = static_cast<int64_t>(0.02f * rate);
                const auto at = static_cast<int64_t>(0.5f * rate) + 3;
                cDegraderRig rig(
                    [=](int64_t n, int32_t c) {
                        if (n == at)
                            return value;
                        return noise(n, c) * (n % period < hit ? 0.5f : 0.002f);
                    },
                    rate);
                rig.set("AttackDepth", 1.0f);
                rig.set("SampleRateEnable", rateReduction);
                rig.bench.step();
                // The largest level count of each hit's batches, over two seconds.
                std::vector<float> largest(10, 0.0f);
                const int64_t batches = static_cast<int64_t>(2.0f * rate) / Block::kBatchSize;
                for (int64_t b = 1; b < batches; ++b)
                {
                    rig.bench.step();
                    const int64_t start = b * Block::kBatchSize;
                    const size_t index = static_cast<size_t>(start / period);
                    if (start % period < hit && index < largest.size())
                        largest[index] = std::fmax(largest[index], rig.block().getLevels());
                }
                for (size_t h = 1; h < largest.size(); ++h)
                    EXPECT_GT(largest[h], 2.0f * 128.0f) << "hit " << h << " at " << 0.2 * h << " s";
            }
}
