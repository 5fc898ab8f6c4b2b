#include "platform/effects/PitchShifterBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "EffectBlockTestSupport.h"

namespace
{

using EffectTest::cEffectBench;

using std::numbers::pi;

using EffectTest::noise;

float sine1k(int64_t n, int32_t)
{
    return static_cast<float>(0.5 * std::sin(2.0 * pi * 1000.0 * static_cast<double>(n) / 44100.0));
}

// A pitch shifter "Ps_" on a bench (the block is heap-made by its factory), fed with wave.
struct cPitchRig
{
    explicit cPitchRig(std::function<float(int64_t, int32_t)> wave, int32_t channels = 2,
                       const std::string& argument = "")
        : bench(44100.0f)
    {
        bench.make(&Block::createPitchShifterBlock, "Ps_", argument, std::move(wave), channels);
    }
    Block::cPitchShifterBlock& block() const { return static_cast<Block::cPitchShifterBlock&>(*bench.block); }
    void set(const char* name, float value) const { bench.set(("Ps_" + std::string(name)).c_str(), value); }

    cEffectBench bench;
};

int zeroCrossings(const std::vector<float>& x, size_t from, size_t to)
{
    int count = 0;
    for (size_t n = from + 1; n < to; ++n)
        if ((x[n - 1] < 0.0f) != (x[n] < 0.0f))
            ++count;
    return count;
}

double correlation(const std::vector<float>& a, const std::vector<float>& b, int64_t lag, size_t from, size_t to)
{
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (size_t n = from; n < to; ++n)
    {
        const double x = a[n];
        const double y = b[static_cast<size_t>(static_cast<int64_t>(n) - lag)];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    return xy / std::sqrt(xx * yy);
}

} // namespace

TEST(PitchShifterBlockTest, MakesItsKeysInOrderAndPublishesTheLatency)
{
    cPitchRig rig(noise);
    const std::pair<const char*, float> keys[] = {{"Enable", 1.0f},    {"Pitch", 1.0f},     {"Type", 0.0f},
                                                  {"Phase", 0.0f},     {"PhaseStereo", 0.0f}, {"LfoDepth", 0.5f},
                                                  {"LfoEnable", 0.0f}, {"LfoRate", 0.5f},   {"Mix", 0.5f}};
    int previous = -1;
    for (const auto& [name, value] : keys)
    {
        const std::string key = std::string("Ps_") + name;
        const int id = rig.bench.store->find(key.c_str());
        ASSERT_GE(id, 0) << key;
        EXPECT_GT(id, previous) << key;
        previous = id;
        EXPECT_EQ(rig.bench.store->getFloat(id), value) << key;
    }
    EXPECT_GT(rig.bench.store->find("Ps_Latency"), previous);
    EXPECT_FLOAT_EQ(rig.bench.get("Ps_Latency"), 1089.0f / 44100.0f);
    EXPECT_EQ(rig.block().getLatency(), 1089);
}

// Disabled, or enabled with Mix 0, the output is the input delayed by exactly the published latency.
TEST(PitchShifterBlockTest, DryPathIsDelayedByThePublishedLatency)
{
    for (bool enabled : {false, true})
    {
        cPitchRig rig(noise);
        rig.set("Enable", enabled ? 1.0f : 0.0f);
        rig.set("Mix", 0.0f);
        const std::vector<float> out0 = rig.bench.run(60, 0);
        const auto latency = static_cast<int64_t>(std::lround(rig.bench.get("Ps_Latency") * 44100.0f));
        ASSERT_EQ(latency, 1089);
        for (size_t n = 0; n < out0.size(); ++n)
        {
            const auto k = static_cast<int64_t>(n);
            ASSERT_EQ(out0[n], k >= latency ? noise(k - latency, 0) : 0.0f) << "enabled " << enabled << " " << n;
        }
    }
}

// Pitch 1, Mix 0.5: the wet path is aligned with the dry one (no comb filter).
TEST(PitchShifterBlockTest, WetAndDryAreAligned)
{
    cPitchRig dry(sine1k);
    dry.set("Mix", 0.0f);
    cPitchRig wet(sine1k);
    wet.set("Mix", 1.0f);
    const std::vector<float> a = dry.bench.run(300);
    const std::vector<float> b = wet.bench.run(300);
    double best = -2.0;
    int64_t bestLag = 99;
    for (int64_t lag = -20; lag <= 20; ++lag)
    {
        const double c = correlation(a, b, lag, 5000, 19000);
        if (c > best)
        {
            best = c;
            bestLag = lag;
        }
    }
    EXPECT_EQ(bestLag, 0);
    EXPECT_GT(best, 0.99);
}

TEST(PitchShifterBlockTest, PitchHalfWithTrackingLowersAnOctave)
{
    cPitchRig rig(sine1k);
    rig.set("Pitch", 0.5f);
    rig.set("Type", 1.0f);
    rig.set("Mix", 1.0f);
    const std::vector<float> out = rig.bench.run(400);
    std::vector<float> in(out.size());
    for (size_t n = 0; n < in.size(); ++n)
        in[n] = sine1k(static_cast<int64_t>(n), 0);
    EXPECT_NEAR(zeroCrossings(out, 5000, 25000), zeroCrossings(in, 5000, 25000) / 2.0, 6);
    EXPECT_FLOAT_EQ(rig.block().getRatio(), 0.5f);
}

// The LFO (stepped once per batch) swings the ratio as 2^(sin × depth); Pitch does not enter it.
TEST(PitchShifterBlockTest, LfoSwingsTheRatioBetweenHalfAndDouble)
{
    cPitchRig rig(noise);
    rig.set("LfoEnable", 1.0f);
    rig.set("LfoDepth", 1.0f);
    rig.set("Pitch", 0.7f);
    const double increment = 0.5 * 40.0 / 44100.0;
    double lowest = 10.0, highest = 0.0;
    for (int b = 0; b < 2300; ++b)
    {
        rig.bench.step();
        const double expected = std::pow(2.0, std::sin(2.0 * pi * std::fmod(b * increment, 1.0)));
        ASSERT_NEAR(rig.block().getRatio(), expected, 2e-3) << "batch " << b;
        lowest = std::min(lowest, static_cast<double>(rig.block().getRatio()));
        highest = std::max(highest, static_cast<double>(rig.block().getRatio()));
    }
    EXPECT_NEAR(lowest, 0.5, 2e-3);
    EXPECT_NEAR(highest, 2.0, 5e-3);
}

TEST(PitchShifterBlockTest, LeavingPitchOneRestartsTheLfo)
{
    cPitchRig rig(noise);
    rig.set("LfoEnable", 1.0f);
    rig.bench.run(10);
    const float increment = rig.block().getLfo().increment;
    EXPECT_NEAR(rig.block().getLfo().phase, 10 * increment, 1e-6);
    rig.set("Pitch", 0.9f);
    rig.bench.step();
    EXPECT_NEAR(rig.block().getLfo().phase, increment, 1e-7) << "1.0 → 0.9 restarts at 0";
    rig.bench.run(4);
    rig.set("Pitch", 0.8f);
    rig.bench.step();
    EXPECT_NEAR(rig.block().getLfo().phase, 6 * increment, 1e-6) << "0.9 → 0.8 runs on";
}

TEST(PitchShifterBlockTest, MonoBlockRunsTheFirstEngineOnly)
{
    cPitchRig rig(noise, 1, "mono");
    rig.bench.run(21);
    EXPECT_EQ(rig.block().getNumChannels(), 1);
    EXPECT_EQ(rig.block().getEngine(0).getRover(), 896 + 64) << "ten hops and a half";
    EXPECT_EQ(rig.block().getEngine(1).getRover(), 896 + 64) << "engine 1 is never fed: half a hop on, where prepare put it";
}

// A silent input batch plays out what the paths still hold, as zeros going in.
TEST(PitchShifterBlockTest, SilentInputPlaysOutTheLatency)
{
    cPitchRig rig(noise);
    rig.set("Mix", 0.0f);
    rig.bench.run(40);
    rig.bench.source->silent = true;
    const std::vector<float> out = rig.bench.run(20);
    for (size_t n = 0; n < out.size(); ++n)
    {
        const auto k = static_cast<int64_t>(40 * 64 + n);
        ASSERT_EQ(out[n], k - 1089 < 40 * 64 ? noise(k - 1089, 0) : 0.0f) << n;
    }
}

// Once the input has been silent for the analysis window plus the latency, silence passes flagged (gain 0),
// so the graph behind may sleep: nothing audible is cut (the batches before the flag are already zeros), the
// flag holds while the input stays silent, and sound returns with the input, a latency later.
TEST(PitchShifterBlockTest, SilenceIsFlaggedOnceTheTailHasPlayedOut)
{
    for (const float type : {0.0f, 1.0f})
    {
        SCOPED_TRACE(type);
        cPitchRig rig(noise);
        rig.set("Pitch", 0.75f);
        rig.set("Type", type);
        rig.bench.run(40);
        rig.bench.source->silent = true;
        const int64_t tail = 1024 + 1089; // window and latency at 44.1 kHz
        EXPECT_EQ(rig.block().getTailSamples(), tail + 64);
        std::vector<float> gains;
        std::vector<double> energies;
        for (int b = 0; b < 60; ++b)
        {
            const Block::cAudioBatchBuffer& batch = rig.bench.step();
            gains.push_back(batch.fGain);
            double energy = 0.0;
            for (int32_t c = 0; c < 2 && batch.fGain != 0.0f; ++c)
                for (int32_t i = 0; i < Block::kBatchSize; ++i)
                    energy += double(batch.fChannels[c][i]) * batch.fChannels[c][i];
            energies.push_back(energy);
        }
        const auto flagged = static_cast<size_t>(std::find(gains.begin(), gains.end(), 0.0f) - gains.begin());
        ASSERT_LT(flagged, gains.size()) << "silence is flagged at last";
        EXPECT_GE(int64_t(flagged) * 64, tail) << "not before the tail has played";
        EXPECT_LE(int64_t(flagged) * 64, tail + 128) << "and soon after it";
        EXPECT_GT(energies[10], 0.0) << "the tail rings while it lasts";
        for (size_t b = flagged - 2; b < flagged; ++b)
            EXPECT_EQ(energies[b], 0.0) << "nothing audible is cut, batch " << b;
        for (size_t b = flagged; b < gains.size(); ++b)
            EXPECT_EQ(gains[b], 0.0f) << "the flag holds, batch " << b;

        rig.bench.source->silent = false;
        rig.bench.source->wake(0, rig.bench.timeStamp);
        const std::vector<float> back = rig.bench.run(40);
        double energy = 0.0;
        for (size_t n = 1089 + 64; n < back.size(); ++n)
            energy += double(back[n]) * back[n];
        EXPECT_GT(energy, 10.0) << "sound returns with the input";
    }
}

// The phase-offset method spreads "Phase" over the channels: (1 − PhaseStereo) × Phase on the first,
// (1 + PhaseStereo) × Phase on the second. Phase 0.25 and PhaseStereo 1 give the first channel no
// offset and the second half a cycle, which inverts it against the dry path.
TEST(PitchShifterBlockTest, PhaseStereoSpreadsThePhaseOffset)
{
    cPitchRig dry(noise);
    dry.set("Mix", 0.0f);
    cPitchRig wet(noise);
    wet.set("Mix", 1.0f);
    wet.set("Phase", 0.25f);
    wet.set("PhaseStereo", 1.0f);
    std::vector<std::vector<float>> dryOut(2), wetOut(2);
    for (int b = 0; b < 300; ++b)
    {
        const Block::cAudioBatchBuffer& d = dry.bench.step();
        for (int c = 0; c < 2; ++c)
            dryOut[c].insert(dryOut[c].end(), d.fChannels[c], d.fChannels[c] + Block::kBatchSize);
        const Block::cAudioBatchBuffer& w = wet.bench.step();
        for (int c = 0; c < 2; ++c)
            wetOut[c].insert(wetOut[c].end(), w.fChannels[c], w.fChannels[c] + Block::kBatchSize);
    }
    EXPECT_GT(correlation(wetOut[0], dryOut[0], 0, 4000, 19000), 0.99);
    EXPECT_LT(correlation(wetOut[1], dryOut[1], 0, 4000, 19000), -0.99);
}

// A new prepare (the host changed the rate, or restarted the stream) forgets what the block heard before:
// silence after it plays as silence, on the shifted path as on the dry one.
TEST(PitchShifterBlockTest, PrepareForgetsTheAudioBeforeIt)
{
    for (const float rate : {44100.0f, 48000.0f})
    {
        SCOPED_TRACE(rate);
        // Half a second of noise, then silence.
        cPitchRig rig([](int64_t n, int32_t c) { return n < 22050 ? noise(n, c) : 0.0f; });
        rig.set("Pitch", 0.75f);
        rig.bench.run(345);
        rig.block().prepare(rate);
        float peak = 0.0f;
        for (int b = 0; b < 100; ++b)
        {
            const Block::cAudioBatchBuffer& out = rig.bench.step();
            for (int32_t c = 0; c < 2 && out.fGain != 0.0f; ++c)
                for (int32_t i = 0; i < Block::kBatchSize; ++i)
                    peak = std::max(peak, std::fabs(out.fChannels[c][i]));
        }
        EXPECT_EQ(peak, 0.0f);
    }
}
