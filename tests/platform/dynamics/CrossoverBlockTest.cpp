#include "platform/dynamics/CrossoverBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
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
