#include "platform/dynamics/CrossoverBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

#include "ChainBlockTestSupport.h"

using namespace ChainTest;

namespace
{

using std::numbers::pi;
constexpr int32_t kCrossoverBatch = Block::kBatchSize;

// A stereo mix of a low and a high partial with a different phase per channel.
float mixWave(int64_t n, int32_t c)
{
    const double t = double(n);
    return static_cast<float>(0.6 * std::sin(0.013 * t + c) + 0.35 * std::sin(0.9 * t + 2.0 * c));
}

// One unit in the last place of |v|.
double ulp(float v)
{
    const float a = std::fabs(v);
    return double(std::nextafter(a, INFINITY)) - double(a);
}

class CrossoverBlockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        crossover = makeCrossover();
    }

    // A crossover fed by its own copy of the source (a source port pulled twice in one batch gives its cache).
    Block::pBlock makeCrossover(float sampleRate = 44100.0f)
    {
        source = std::make_shared<cFunctionSource>(env.args("cSource", "Root/Source"),
                                                   source ? source->wave : std::function<float(int64_t, int32_t)>(mixWave));
        Block::pBlock block = Block::createCrossoverBlock(env.args("cCrossover", "Root/Crossover", "Crossover_"));
        BlockTest::connect(source, "out", block, "in");
        block->prepare(sampleRate);
        return block;
    }

    const cCrossoverSplitter& splitter() const
    {
        return static_cast<Block::cCrossoverBlock&>(*crossover).getSplitter();
    }

    // Delivers the store's queue as the engine does, then pulls "lo" and "hi" for one time stamp.
    void pullBoth(int32_t timeStamp)
    {
        env.deliver();
        pullBatch(crossover, "lo", lo, timeStamp);
        pullBatch(crossover, "hi", hi, timeStamp);
    }

    cChainEnvironment env;
    std::shared_ptr<cFunctionSource> source;
    Block::pBlock crossover;
    Block::cAudioBatchBuffer lo{2}, hi{2};
};

} // namespace

TEST_F(CrossoverBlockTest, ParametersAndPorts)
{
    EXPECT_FLOAT_EQ(env.get("Crossover_Enable"), 0.0f);
    EXPECT_FLOAT_EQ(env.get("Crossover_Freq"), 0.5f);
    EXPECT_FLOAT_EQ(env.get("Crossover_Steepness"), 0.0f);
    EXPECT_FLOAT_EQ(env.get("TimeStamp"), 0.0f);

    const Block::pPortManager ports = crossover->getPortManager();
    EXPECT_EQ(ports->findPort("in"), 0);
    EXPECT_EQ(ports->findPort("lo"), 1000);
    EXPECT_EQ(ports->findPort("hi"), 1001);
    for (const char* name : {"in", "lo", "hi"})
        EXPECT_EQ(ports->getPortChannels(ports->findPort(name)), 2) << name;

    // A "mono" argument changes nothing: the crossover is always stereo.
    const Block::pBlock mono = Block::createCrossoverBlock(env.args("cCrossover", "Root/X", "X_", "mono"));
    EXPECT_EQ(mono->getPortManager()->getPortChannels(1000), 2);
}

TEST_F(CrossoverBlockTest, DisabledPassesEverythingToLo)
{
    env.set("Crossover_Freq", 0.3f);
    env.set("Crossover_Steepness", 0.9f);
    for (int32_t b = 0; b < 4; ++b)
    {
        const int32_t stamp = b * kCrossoverBatch;
        pullBoth(stamp);
        ASSERT_EQ(lo.fGain, 1.0f);
        EXPECT_EQ(hi.fGain, 0.0f);
        for (int32_t c = 0; c < 2; ++c)
            for (int32_t i = 0; i < kCrossoverBatch; ++i)
                ASSERT_EQ(lo.fChannels[c][i], source->at(stamp + i, c)) << "batch " << b << " channel " << c;
    }
    // No filter ran.
    EXPECT_EQ(splitter().getCutoff(), -1.0f);
}

// Switching the split while the signal plays changes what both bands carry: the consumers of both
// hear of each switch, so that they do not take what they kept of a band for the new one. A switch
// during a silence is not news to them.
TEST_F(CrossoverBlockTest, SwitchedWhilePlayingTellsTheConsumersOfBothBands)
{
    const auto loFilter = std::make_shared<BlockTest::cPassFilter>(env.args("cPass", "Root/Lo"));
    const auto hiFilter = std::make_shared<BlockTest::cPassFilter>(env.args("cPass", "Root/Hi"));
    BlockTest::connect(crossover, "lo", loFilter, "in");
    BlockTest::connect(crossover, "hi", hiFilter, "in");
    loFilter->prepare(44100.0f);
    hiFilter->prepare(44100.0f);
    int32_t stamp = 0;
    auto playBatch = [&] {
        env.deliver();
        pullBatch(loFilter, "out", lo, stamp);
        pullBatch(hiFilter, "out", hi, stamp);
        stamp += kCrossoverBatch;
    };

    for (int b = 0; b < 30; ++b)
        playBatch();
    EXPECT_EQ(loFilter->sourceChanges, 0);
    env.set("Crossover_Enable", 1.0f);
    for (int b = 0; b < 3; ++b)
        playBatch();
    EXPECT_EQ(loFilter->sourceChanges, 1);
    EXPECT_EQ(hiFilter->sourceChanges, 1);
    EXPECT_EQ(hi.fGain, 1.0f);

    env.set("Crossover_Enable", 0.0f);
    playBatch();
    EXPECT_EQ(loFilter->sourceChanges, 2);
    EXPECT_EQ(hiFilter->sourceChanges, 2);

    // Switched on during a silence: the bands that return with the signal are not a change of source.
    source->silent = true;
    for (int b = 0; b < 3; ++b)
        playBatch();
    env.set("Crossover_Enable", 1.0f);
    playBatch();
    source->silent = false;
    source->wake(0, stamp);
    playBatch();
    EXPECT_EQ(hi.fGain, 1.0f);
    EXPECT_EQ(loFilter->sourceChanges, 2);
    EXPECT_EQ(hiFilter->sourceChanges, 2);
}

TEST_F(CrossoverBlockTest, BandsSumToTheInputWithinOneUlp)
{
    env.set("Crossover_Enable", 1.0f);
    for (const float freq : {0.0f, 0.37f, 0.5f, 0.68f, 1.0f})
        for (const float steepness : {0.0f, 0.125f, 0.5f, 0.75f, 0.8f})
        {
            SCOPED_TRACE(testing::Message() << "Freq " << freq << " Steepness " << steepness);
            env.set("Crossover_Freq", freq);
            env.set("Crossover_Steepness", steepness);
            crossover = makeCrossover();
            for (int32_t b = 0; b < 40; ++b)
            {
                const int32_t stamp = b * kCrossoverBatch;
                pullBoth(stamp);
                ASSERT_EQ(lo.fGain, 1.0f);
                ASSERT_EQ(hi.fGain, 1.0f);
                for (int32_t c = 0; c < 2; ++c)
                    for (int32_t i = 0; i < kCrossoverBatch; ++i)
                    {
                        const float l = lo.fChannels[c][i], h = hi.fChannels[c][i];
                        const double error = std::fabs(double(l) + double(h) - double(source->at(stamp + i, c)));
                        ASSERT_LE(error, ulp(std::fabs(l) > std::fabs(h) ? l : h)) << "sample " << stamp + i;
                    }
            }
        }
}

TEST_F(CrossoverBlockTest, FreqSetsTheCrossoverFrequency)
{
    env.set("Crossover_Enable", 1.0f);
    struct Case
    {
        float freq;
        double hertz; // 20 * 1000^Freq
    };
    const Case cases[] = {{0.5f, 632.5}, {0.37f, 257.6}, {0.66f, 1910.0}, {0.68f, 2193.0}, {0.0f, 20.0}};
    int32_t stamp = 0;
    for (const Case& c : cases)
    {
        env.set("Crossover_Freq", c.freq);
        pullBoth(stamp += kCrossoverBatch);
        EXPECT_NEAR(double(splitter().getCutoff()) * 44100.0, c.hertz, c.hertz * 1e-3) << c.freq;
        EXPECT_NEAR(double(splitter().getPole()), std::exp(-2.0 * pi * c.hertz / 44100.0), 1e-4) << c.freq;
    }

    // Freq 1 is 20 kHz: below half of 44100 Hz, but the one-pole cutoff stops at 0.5 at 32000 Hz.
    env.set("Crossover_Freq", 1.0f);
    pullBoth(stamp += kCrossoverBatch);
    EXPECT_NEAR(splitter().getCutoff(), 20000.0f / 44100.0f, 1e-5f);
    crossover = makeCrossover(32000.0f);
    pullBoth(0);
    EXPECT_EQ(splitter().getCutoff(), 0.5f);
}

TEST_F(CrossoverBlockTest, LowAndHighPartialsLeaveOnTheirBands)
{
    // 200 Hz and 6 kHz around a 632.5 Hz split with the Linkwitz-Riley section, whose bands are
    // 1 / (1 + r^2) and r^2 / (1 + r^2) in magnitude for r = f / 632.5 Hz.
    const double rate = 44100.0;
    env.set("Crossover_Enable", 1.0f);
    env.set("Crossover_Steepness", 0.9f);
    auto peaks = [&](double hertz) {
        source->wave = [hertz, rate](int64_t n, int32_t) {
            return static_cast<float>(std::sin(2.0 * pi * hertz * double(n) / rate));
        };
        crossover = makeCrossover();
        double loPeak = 0.0, hiPeak = 0.0;
        for (int32_t b = 0; b < 200; ++b)
        {
            pullBoth(b * kCrossoverBatch);
            if (b < 100)
                continue; // settled
            for (int32_t i = 0; i < kCrossoverBatch; ++i)
            {
                loPeak = std::max(loPeak, std::fabs(double(lo.fChannels[0][i])));
                hiPeak = std::max(hiPeak, std::fabs(double(hi.fChannels[0][i])));
            }
        }
        return std::pair(loPeak, hiPeak);
    };
    const auto [low200, high200] = peaks(200.0);
    EXPECT_NEAR(low200, 0.909, 0.01);
    EXPECT_NEAR(high200, 0.091, 0.01);
    const auto [low6k, high6k] = peaks(6000.0);
    EXPECT_NEAR(low6k, 0.011, 0.005);
    EXPECT_NEAR(high6k, 0.989, 0.01);
}

TEST_F(CrossoverBlockTest, SteepnessChoosesStagesOrTheSection)
{
    env.set("Crossover_Enable", 1.0f);
    auto run = [&](float steepness) {
        env.set("Crossover_Steepness", steepness);
        crossover = makeCrossover();
        std::vector<float> out;
        for (int32_t b = 0; b < 20; ++b)
        {
            pullBoth(b * kCrossoverBatch);
            out.insert(out.end(), lo.fChannels[1], lo.fChannels[1] + kCrossoverBatch);
        }
        return out;
    };
    // 0.75 and 0.8 both run four stages.
    EXPECT_EQ(run(0.75f), run(0.8f));

    // Just above 0.8 the Linkwitz-Riley section: the bands add up to an all-pass of the input,
    // flat in magnitude but no longer the input itself. A 632.5 Hz sine sits on the split.
    source->wave = [](int64_t n, int32_t) {
        return static_cast<float>(std::sin(2.0 * pi * 632.5 * double(n) / 44100.0));
    };
    env.set("Crossover_Steepness", std::nextafter(0.8f, 1.0f));
    crossover = makeCrossover();
    double sumPeak = 0.0, largestDifference = 0.0;
    for (int32_t b = 0; b < 300; ++b)
    {
        pullBoth(b * kCrossoverBatch);
        if (b < 150)
            continue;
        for (int32_t i = 0; i < kCrossoverBatch; ++i)
        {
            const double sum = double(lo.fChannels[0][i]) + double(hi.fChannels[0][i]);
            sumPeak = std::max(sumPeak, std::fabs(sum));
            largestDifference = std::max(largestDifference, std::fabs(sum - double(source->at(b * kCrossoverBatch + i, 0))));
        }
    }
    EXPECT_NEAR(sumPeak, 1.0, 0.01);
    EXPECT_GT(largestDifference, 0.5);
}

TEST_F(CrossoverBlockTest, SplitRunsOncePerBatch)
{
    env.set("Crossover_Enable", 1.0f);
    pullBoth(0);
    EXPECT_EQ(source->pulls, 1);
    Block::cAudioBatchBuffer again(2);
    again.fTimeStamp = 0;
    crossover->process(Block::kFirstOutputPort, again);
    EXPECT_EQ(source->pulls, 1);
    for (int32_t i = 0; i < kCrossoverBatch; ++i)
        ASSERT_EQ(again.fChannels[0][i], lo.fChannels[0][i]);
    pullBoth(kCrossoverBatch);
    EXPECT_EQ(source->pulls, 2);
}

TEST_F(CrossoverBlockTest, SilenceStartsTheSteepSectionFromZero)
{
    env.set("Crossover_Enable", 1.0f);
    env.set("Crossover_Steepness", 0.9f);
    for (int32_t b = 0; b < 5; ++b)
        pullBoth(b * kCrossoverBatch);
    source->silent = true;
    pullBoth(5 * kCrossoverBatch);
    EXPECT_EQ(lo.fGain, 0.0f);
    EXPECT_EQ(hi.fGain, 0.0f);

    // The input went to sleep: wake it as its source would, then compare with a block that never ran.
    source->silent = false;
    source->wake(Block::kFirstOutputPort, 6 * kCrossoverBatch);
    pullBoth(6 * kCrossoverBatch);
    std::vector<float> afterSilence(lo.fChannels[0], lo.fChannels[0] + kCrossoverBatch);

    const Block::pBlock reference = makeCrossover();
    env.deliver();
    Block::cAudioBatchBuffer fresh(2);
    pullBatch(reference, "lo", fresh, 6 * kCrossoverBatch);
    EXPECT_EQ(afterSilence, std::vector<float>(fresh.fChannels[0], fresh.fChannels[0] + kCrossoverBatch));
}

// The one-pole stages likewise: the bands of the silent batch are dropped, so the low-pass must not carry the
// tail of what played before into the first batches after it. Both bands of both channels come back bit for bit
// as from a block that never ran.
TEST_F(CrossoverBlockTest, SilenceStartsTheOnePoleStagesFromZero)
{
    for (const float steepness : {0.0f, 0.5f})
    {
        SCOPED_TRACE(testing::Message() << "Steepness " << steepness);
        env.set("Crossover_Enable", 1.0f);
        env.set("Crossover_Steepness", steepness);
        crossover = makeCrossover();
        for (int32_t b = 0; b < 5; ++b)
            pullBoth(b * kCrossoverBatch);
        source->silent = true;
        pullBoth(5 * kCrossoverBatch);
        ASSERT_EQ(lo.fGain, 0.0f);
        ASSERT_EQ(hi.fGain, 0.0f);

        source->silent = false;
        source->wake(Block::kFirstOutputPort, 6 * kCrossoverBatch);
        const auto play = [&](const Block::pBlock& block) {
            std::vector<float> bands;
            Block::cAudioBatchBuffer low(2), high(2);
            for (int32_t b = 6; b < 9; ++b)
            {
                env.deliver();
                pullBatch(block, "lo", low, b * kCrossoverBatch);
                pullBatch(block, "hi", high, b * kCrossoverBatch);
                for (int32_t ch = 0; ch < 2; ++ch)
                {
                    bands.insert(bands.end(), low.fChannels[ch], low.fChannels[ch] + kCrossoverBatch);
                    bands.insert(bands.end(), high.fChannels[ch], high.fChannels[ch] + kCrossoverBatch);
                }
            }
            return bands;
        };
        const std::vector<float> afterSilence = play(crossover);
        const std::vector<float> fresh = play(makeCrossover());
        EXPECT_EQ(afterSilence, fresh);
    }
}

TEST_F(CrossoverBlockTest, SwitchingOnWakesTheSleepingHighBand)
{
    // A consumer on "hi" falls asleep while the crossover is off.
    auto consumer = std::make_shared<BlockTest::cPassFilter>(env.args("cPass", "Root/HiShaper"));
    BlockTest::connect(crossover, "hi", consumer, "in");
    Block::cAudioBatchBuffer out(2);
    BlockTest::pull(consumer, "out", out, 0);
    EXPECT_EQ(out.fGain, 0.0f);
    EXPECT_FALSE(consumer->inputRecord().fActive);

    env.set("TimeStamp", 128.0f);
    env.set("Crossover_Enable", 1.0f);
    env.deliver();
    EXPECT_TRUE(consumer->inputRecord().fActive);
    EXPECT_EQ(consumer->wakes, 1);

    BlockTest::pull(consumer, "out", out, 128);
    EXPECT_EQ(out.fGain, 1.0f);

    // Switching off wakes nobody.
    env.set("Crossover_Enable", 0.0f);
    env.deliver();
    EXPECT_EQ(consumer->wakes, 1);
}

TEST_F(CrossoverBlockTest, ReplacedBlockHearsNoMoreOfEnable)
{
    crossover.reset();
    env.set("Crossover_Enable", 1.0f);
    EXPECT_EQ(env.deliver(), 0);
}

// Switching the split while the signal plays moves the high band between "hi" and "lo" gradually: the
// bands' paths may have different gains at that moment, and a band jumping from one to the other would
// step. Off, the high band fades out of "hi" over 30 ms, after which "lo" is the input bit for bit and
// "hi" silent; on, it is back on "hi" at the full split within 3 ms. The bands sum to the input throughout.
TEST_F(CrossoverBlockTest, SwitchWhilePlayingFadesTheHighBandOver)
{
    struct Case
    {
        float from;
        float fadeSeconds;
    };
    const int32_t switchAt = 40 * kCrossoverBatch;
    const int32_t end = switchAt + 30 * kCrossoverBatch;
    // Left channel of "lo" and "hi" from time stamp 0 to end, "Enable" from `from` to `to` at switchAt.
    auto play = [&](float from, float to) {
        env.set("Crossover_Enable", from);
        crossover = makeCrossover();
        std::vector<float> low, high;
        for (int32_t stamp = 0; stamp < end; stamp += kCrossoverBatch)
        {
            if (stamp == switchAt)
                env.set("Crossover_Enable", to);
            pullBoth(stamp);
            EXPECT_EQ(lo.fGain, 1.0f);
            for (int32_t i = 0; i < kCrossoverBatch; ++i)
            {
                const float l = lo.fChannels[0][i], h = hi.fGain == 0.0f ? 0.0f : hi.fChannels[0][i];
                const float x = source->at(stamp + i, 0);
                const double error = std::fabs(double(l) + double(h) - double(x));
                EXPECT_LE(error, 2.0 * ulp(std::max({std::fabs(l), std::fabs(h), std::fabs(x)}))) << "sample " << stamp + i;
                low.push_back(l);
                high.push_back(h);
            }
        }
        return std::pair(low, high);
    };
    // The split never switched: the high band at full level.
    const std::vector<float> fullHigh = play(1.0f, 1.0f).second;
    for (const Case& c : {Case{1.0f, Block::cCrossoverBlock::kSplitFadeOutSeconds},
                          Case{0.0f, Block::cCrossoverBlock::kSplitFadeInSeconds}})
    {
        SCOPED_TRACE(testing::Message() << "Enable " << c.from << " to " << 1.0f - c.from);
        const auto [low, high] = play(c.from, 1.0f - c.from);
        const double fadeSamples = double(c.fadeSeconds) * 44100.0;
        for (size_t n = switchAt; n < low.size(); ++n)
        {
            const double progress = std::min(double(n - switchAt + 1) / fadeSamples, 1.0);
            if (c.from > 0.5f)
            {
                // How much of the full high band still leaves on "hi": it falls steadily to nothing over
                // the fade; from its end (give or take a sample as the steps round) "lo" is the input itself.
                if (double(n) >= switchAt + fadeSamples + 2)
                    ASSERT_EQ(low[n], source->at(int64_t(n), 0)) << "sample " << n;
                else if (std::fabs(fullHigh[n]) > 0.2f)
                    EXPECT_NEAR(high[n] / fullHigh[n], 1.0 - progress, 2e-3) << "sample " << n;
                continue;
            }
            // Switched on, the high band grows from silence (its filter starts from the memory it stopped
            // with, so early on it is not yet the running split's) and soon after the fade is the full split.
            EXPECT_LE(std::fabs(high[n]), progress * 1.2) << "sample " << n;
            if (double(n) >= switchAt + fadeSamples + 100)
                EXPECT_NEAR(high[n], fullHigh[n], 1e-5) << "sample " << n;
        }
    }
}

// A host prepares again mid-stream: the split starts over as a new block does, with no memory of the
// signal before. Zeros after the prepare give zeros on both bands, not the low-pass tail of what played,
// and a signal after it splits bit for bit as on a new block.
TEST_F(CrossoverBlockTest, PrepareAgainForgetsWhatPlayedBefore)
{
    for (const float steepness : {0.0f, 0.5f, 0.9f})
    {
        SCOPED_TRACE(testing::Message() << "Steepness " << steepness);
        env.set("Crossover_Enable", 1.0f);
        env.set("Crossover_Steepness", steepness);
        source->wave = mixWave;
        crossover = makeCrossover();
        for (int32_t b = 0; b < 20; ++b)
            pullBoth(b * kCrossoverBatch);
        crossover->prepare(44100.0f);
        source->wave = [](int64_t, int32_t) { return 0.0f; };
        for (int32_t b = 0; b < 4; ++b)
        {
            pullBoth(b * kCrossoverBatch);
            for (int32_t ch = 0; ch < 2; ++ch)
                for (int32_t i = 0; i < kCrossoverBatch; ++i)
                {
                    ASSERT_EQ(lo.fChannels[ch][i], 0.0f) << "sample " << b * kCrossoverBatch + i;
                    ASSERT_EQ(hi.fChannels[ch][i], 0.0f) << "sample " << b * kCrossoverBatch + i;
                }
        }

        source->wave = mixWave;
        for (int32_t b = 0; b < 20; ++b)
            pullBoth(b * kCrossoverBatch);
        crossover->prepare(44100.0f);
        std::vector<float> again;
        for (int32_t b = 0; b < 10; ++b)
        {
            pullBoth(b * kCrossoverBatch);
            for (int32_t ch = 0; ch < 2; ++ch)
            {
                again.insert(again.end(), lo.fChannels[ch], lo.fChannels[ch] + kCrossoverBatch);
                again.insert(again.end(), hi.fChannels[ch], hi.fChannels[ch] + kCrossoverBatch);
            }
        }
        crossover = makeCrossover();
        std::vector<float> fresh;
        for (int32_t b = 0; b < 10; ++b)
        {
            pullBoth(b * kCrossoverBatch);
            for (int32_t ch = 0; ch < 2; ++ch)
            {
                fresh.insert(fresh.end(), lo.fChannels[ch], lo.fChannels[ch] + kCrossoverBatch);
                fresh.insert(fresh.end(), hi.fChannels[ch], hi.fChannels[ch] + kCrossoverBatch);
            }
        }
        EXPECT_EQ(again, fresh);
    }
}

// One input sample that is no number or infinite costs its batch, not the stream: both bands of that batch
// are zeros flagged as signal, and from the next batch on the split plays as a new crossover would on the
// input from there, for the one-pole and the steep split alike.
TEST_F(CrossoverBlockTest, ABadInputSampleCostsOnlyItsBatch)
{
    constexpr int32_t kBadBatch = 10;
    constexpr int32_t kAfter = 20;
    const auto bands = [&](std::vector<float>& into) {
        for (int32_t ch = 0; ch < 2; ++ch)
        {
            into.insert(into.end(), lo.fChannels[ch], lo.fChannels[ch] + kCrossoverBatch);
            into.insert(into.end(), hi.fChannels[ch], hi.fChannels[ch] + kCrossoverBatch);
        }
    };
    for (const float steepness : {0.0f, 0.5f, 0.9f})
        for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()})
        {
            SCOPED_TRACE(testing::Message() << "Steepness " << steepness << ", sample " << bad);
            env.set("Crossover_Enable", 1.0f);
            env.set("Crossover_Steepness", steepness);
            const int64_t badAt = int64_t{kBadBatch} * kCrossoverBatch + 21;
            source->wave = [=](int64_t n, int32_t c) { return n == badAt && c == 0 ? bad : mixWave(n, c); };
            crossover = makeCrossover();
            std::vector<float> after;
            for (int32_t b = 0; b <= kBadBatch + kAfter; ++b)
            {
                pullBoth(b * kCrossoverBatch);
                if (b == kBadBatch)
                {
                    ASSERT_EQ(lo.fGain, 1.0f);
                    ASSERT_EQ(hi.fGain, 1.0f);
                    std::vector<float> dropped;
                    bands(dropped);
                    EXPECT_EQ(dropped, std::vector<float>(dropped.size(), 0.0f));
                }
                else if (b > kBadBatch)
                    bands(after);
            }

            source->wave = [](int64_t n, int32_t c) { return mixWave(n + (kBadBatch + 1) * kCrossoverBatch, c); };
            crossover = makeCrossover();
            std::vector<float> fresh;
            for (int32_t b = 0; b < kAfter; ++b)
            {
                pullBoth(b * kCrossoverBatch);
                bands(fresh);
            }
            EXPECT_EQ(after, fresh);
        }
}
