// The noise FX block on the effect bench, over a scanned noise set whose
// values are known: type choice, random start, level ramp, tone tilt, the
// follower and the meter.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "../../utilities/AllocationCounter.h"
#include "NoiseTestSupport.h"
#include "tamber/effects/NoiseFXBlock.h"
#include "tamber/effects/NoiseFXFollower.h"

namespace
{
using Block::cNoiseFXBlock;
using NoiseTest::noiseValue;

constexpr float kFXRate = 44100.0f;

class NoiseFXBlockTest : public NoiseTest::NoiseFixture
{
protected:
    /** A "cNoiseFX" with argument over a source of wave, enabled, host playing, follower off, no random start. */
    cNoiseFXBlock& make(const std::string& argument, std::function<float(int64_t, int32_t)> wave)
    {
        bench = makeBench(argument, std::move(wave));
        return static_cast<cNoiseFXBlock&>(*bench->block);
    }
    /** A bench of its own with such a block, for a second block to compare with; settings are written before
        the block is made. */
    std::unique_ptr<NoiseTest::cServicesBench> makeBench(const std::string& argument,
                                                         std::function<float(int64_t, int32_t)> wave,
                                                         const std::vector<std::pair<const char*, float>>& settings = {})
    {
        auto made = std::make_unique<NoiseTest::cServicesBench>(getTamberGlobals(), kFXRate);
        made->set("N_Enable", 1.0f);
        made->set("N_NoiseLevel", 1.0f);
        made->set("N_RandomSeekEnable", 0.0f);
        made->set("N_Follow", 0.0f);
        made->set("HostIsPlaying", 1.0f);
        for (const auto& [name, value] : settings)
            made->set(name, value);
        made->make(Block::createNoiseFXBlock, "N_", argument, std::move(wave));
        return made;
    }
    static float levelOf(float scaledDb) { return std::pow(10.0f, scaledDb / 20.0f); }

    std::unique_ptr<NoiseTest::cServicesBench> bench;
};

float loud(int64_t n, int32_t c)
{
    return 0.5f * static_cast<float>(std::sin(0.05 * double(n) + c));
}

// The RBJ high shelf at f0 / rate with Q and gain, in double precision, as |H| at frequency hz.
double shelfMagnitude(double f0, double q, double gainDb, double hz, double rate)
{
    const double A = std::pow(10.0, gainDb / 40.0);
    const double w0 = 2.0 * M_PI * f0 / rate;
    const double alpha = std::sin(w0) / (2.0 * q);
    const double c = std::cos(w0), s = 2.0 * std::sqrt(A) * alpha;
    const double b0 = A * ((A + 1) + (A - 1) * c + s), b1 = -2 * A * ((A - 1) + (A + 1) * c),
                 b2 = A * ((A + 1) + (A - 1) * c - s), a0 = (A + 1) - (A - 1) * c + s,
                 a1 = 2 * ((A - 1) - (A + 1) * c), a2 = (A + 1) - (A - 1) * c - s;
    const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * hz / rate);
    return std::abs((b0 + b1 * z + b2 * z * z) / (a0 + a1 * z + a2 * z * z));
}

double magnitude(const cBiquadCoeffs& k, double hz, double rate)
{
    const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * hz / rate);
    return std::abs((double(k.b0) + double(k.b1) * z + double(k.b2) * z * z) /
                    (1.0 + double(k.a1) * z + double(k.a2) * z * z));
}

// The largest step between neighbouring samples of s from index from on (the step into s[from] included).
float largestFXStep(const std::vector<float>& s, size_t from = 1)
{
    float largest = 0.0f;
    for (size_t n = std::max<size_t>(from, 1); n < s.size(); ++n)
        largest = std::max(largest, std::fabs(s[n] - s[n - 1]));
    return largest;
}

} // namespace

TEST_F(NoiseFXBlockTest, NoiseTypeValuesOutsideTheSetSelectTheLast)
{
    writeNoiseSet(7);
    for (float value : {9.0f, -1.0f, 3.0f, 6.9f})
    {
        cNoiseFXBlock& fx = make("", loud);
        ASSERT_EQ(7, fx.getNoiseTypes().count());
        bench->set("N_NoiseType", value);
        const Block::cAudioBatchBuffer& out = bench->step();
        const int32_t expected = value >= 0.0f && value < 7.0f ? static_cast<int32_t>(value) : 6;
        EXPECT_EQ(expected, fx.getCurrentType()) << value;
        // The follower is off while the host plays: the noise at the level of raw 1 (-12 dB), from frame 0.
        ASSERT_EQ(1.0f, out.fGain);
        for (int k = 0; k < 64; ++k)
            ASSERT_NEAR(noiseValue(expected, k, 0) * levelOf(-12.0f), out.fChannels[0][k], 1e-6) << value << "/" << k;
    }
}

TEST_F(NoiseFXBlockTest, NoTypesPassTheInput)
{
    writeNoiseSet(1);
    cNoiseFXBlock& fx = make("types,0", loud);
    EXPECT_EQ(0, fx.getNoiseTypes().count());
    for (int b = 0; b < 3; ++b)
    {
        const int32_t stamp = bench->timeStamp;
        const Block::cAudioBatchBuffer& out = bench->step();
        ASSERT_EQ(1.0f, out.fGain);
        for (int k = 0; k < 64; ++k)
            ASSERT_EQ(loud(stamp + k, 0), out.fChannels[0][k]);
    }
    // "types" given with an empty value reads 0 as well.
    EXPECT_EQ(0, Block::parseNoiseFXArguments("types,,wsize,2").types);
    EXPECT_EQ(7, Block::parseNoiseFXArguments("foo,types,3").types) << "an unknown key skips its value";
    EXPECT_EQ(5, Block::parseNoiseFXArguments("foo,1,types,5").types);
}

TEST_F(NoiseFXBlockTest, RandomStartFollowsTheInstanceId)
{
    writeNoiseSet(1);
    auto startOf = [&](float instanceId) {
        cNoiseFXBlock& fx = make("", loud);
        bench->set("InstanceId", instanceId);
        bench->set("N_RandomSeekEnable", 1.0f);
        const Block::cAudioBatchBuffer& out = bench->step();
        EXPECT_FALSE(fx.isSeekPending());
        const int32_t start = fx.getStartFrame();
        for (int k = 0; k < 64; ++k)
            EXPECT_NEAR(noiseValue(0, start + k, 0) * levelOf(-12.0f), out.fChannels[0][k], 1e-6) << k;
        return start;
    };
    for (float id : {7.0f, 123456.0f})
    {
        std::mt19937_64 generator(static_cast<uint64_t>(id) * 12345u);
        generator();
        const uint64_t x = generator();
        const int32_t expected = 64 * static_cast<int32_t>(static_cast<double>(x) * 0x1p-64 * 44100.0 / 64.0);
        EXPECT_EQ(expected, startOf(id)) << id;
        EXPECT_EQ(0, expected % 64);
    }
    EXPECT_EQ(startOf(42.0f), startOf(42.0f));
    EXPECT_NE(startOf(42.0f), startOf(43.0f));

    cNoiseFXBlock& fx = make("", loud);
    bench->set("N_RandomSeekEnable", 0.9f);
    bench->step();
    EXPECT_TRUE(fx.isSeekPending()) << "only exactly 1.0 seeks";
    EXPECT_EQ(-1, fx.getStartFrame());
}

TEST_F(NoiseFXBlockTest, ToneTiltsAroundEightHundredHertz)
{
    writeNoiseSet(1);
    cNoiseFXBlock& fx = make("", loud);
    bench->step();
    EXPECT_FALSE(fx.isToneFilterActive()) << "Tone 0.5";
    EXPECT_EQ(1.0f, fx.getToneCompensation());

    bench->set("N_Tone", 1.0f);
    // The tone moves at most 0.00002 x 16384 units per sample; a gap in the stamps makes it jump.
    bench->timeStamp += 64 * 10;
    bench->step();
    EXPECT_TRUE(fx.isToneFilterActive());
    EXPECT_NEAR(std::pow(10.0f, -24.0f / 40.0f), fx.getToneCompensation(), 1e-6) << "-12 dB overall";
    for (double hz : {20.0, 200.0, 800.0, 3000.0, 12000.0, 20000.0})
    {
        const double expected = 20.0 * std::log10(shelfMagnitude(800.0, 0.5, 24.0, hz, kFXRate));
        const double actual = 20.0 * std::log10(magnitude(fx.getToneFilter(), hz, kFXRate));
        EXPECT_NEAR(expected, actual, 0.02) << hz;
    }
    EXPECT_NEAR(12.0, 20.0 * std::log10(magnitude(fx.getToneFilter(), 800.0, kFXRate)), 0.05) << "half the shelf at 800 Hz";
}

TEST_F(NoiseFXBlockTest, LevelZeroRampsDownAndSilentInputStaysSilentWithoutRendering)
{
    writeNoiseSet(1);
    cNoiseFXBlock& fx = make("", loud);
    bench->step();
    const float start = fx.getLevelRamp().getCurrent();
    EXPECT_NEAR(levelOf(-12.0f), start, 1e-6);
    bench->set("N_NoiseLevel", 0.0f);
    const int32_t length = fx.getLevelRamp().getLength();
    EXPECT_EQ(static_cast<int32_t>(0.03f * kFXRate / 64.0f), length);
    float previous = start;
    for (int b = 0; b < length + 1; ++b)
    {
        const Block::cAudioBatchBuffer& out = bench->step();
        const float now = fx.getLevelRamp().getCurrent();
        if (b < length)
        {
            EXPECT_LT(now, previous) << b;
            EXPECT_EQ(1.0f, out.fGain) << b;
        }
        previous = now;
    }
    EXPECT_EQ(0.0f, fx.getLevelRamp().getCurrent());
    EXPECT_EQ(0.0f, bench->step().fGain);

    bench->setSilent(true);
    const uint32_t played = fx.getPlayer().getPlayed();
    for (int b = 0; b < 4; ++b)
        EXPECT_EQ(0.0f, bench->step().fGain);
    EXPECT_EQ(played, fx.getPlayer().getPlayed()) << "nothing rendered";
}

TEST_F(NoiseFXBlockTest, AGapRestartsTheLevelRampAtItsTarget)
{
    writeNoiseSet(1);
    cNoiseFXBlock& fx = make("", loud);
    bench->step();
    bench->set("N_NoiseLevel", 0.5f);
    bench->step();
    EXPECT_GT(std::fabs(fx.getLevelRamp().getCurrent() - fx.getLevelRamp().getTarget()), 1e-4) << "ramping";
    bench->timeStamp += 64 * 2; // one batch skipped
    bench->step();
    EXPECT_EQ(fx.getLevelRamp().getTarget(), fx.getLevelRamp().getCurrent());
}

// The follower alone, against its laws.
TEST(NoiseFXFollowerTest, SilenceAndCancellingChannelsGiveAnAllZeroCurve)
{
    Block::cNoiseFXFollower follower;
    Block::cNoiseFollowerSettings settings; // defaults of the block's keys, scaled
    Block::cAudioBatchBuffer batch(2);
    for (int b = 0; b < 50; ++b)
    {
        ASSERT_TRUE(follower.run(batch, 2, kFXRate, settings));
        ASSERT_TRUE(follower.isAllZero()) << b;
    }
    EXPECT_LE(follower.envelope2(), 1.96f * 0.0001f + 1e-9f);
    for (int i = 0; i < 64; ++i)
    {
        batch.fChannels[0][i] = loud(i, 0);
        batch.fChannels[1][i] = -loud(i, 0);
    }
    for (int b = 0; b < 20; ++b)
    {
        ASSERT_TRUE(follower.run(batch, 2, kFXRate, settings));
        ASSERT_TRUE(follower.isAllZero()) << "the channels cancel, batch " << b;
    }
}

TEST(NoiseFXFollowerTest, HostStoppedWithFollowZeroGatesAtMinusSeventyDecibels)
{
    Block::cNoiseFollowerSettings settings;
    settings.follow = 0.0f;
    settings.playing = 0.0f;
    settings.preFilterHz = 10.0f;
    Block::cAudioBatchBuffer batch(1);
    auto runConstantSine = [&](Block::cNoiseFXFollower& follower, float amplitude, int batches) {
        for (int b = 0; b < batches; ++b)
        {
            for (int i = 0; i < 64; ++i)
                batch.fChannels[0][i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * (b * 64 + i) / kFXRate));
            follower.run(batch, 1, kFXRate, settings);
        }
    };
    // Loud: the gain is capped at 1.
    Block::cNoiseFXFollower open;
    runConstantSine(open, 0.5f, 100);
    float highest = 0.0f;
    for (int i = 0; i < 64; ++i)
        highest = std::max(highest, open.curve()[i]);
    EXPECT_EQ(1.0f, highest);

    // Well below the gate (-86 dB, under the 1.4 x overshoot of the release): closed.
    Block::cNoiseFXFollower closed;
    runConstantSine(closed, 0.00005f, 100);
    EXPECT_TRUE(closed.isAllZero());
}

TEST(NoiseFXFollowerTest, HostStoppedWithFollowZeroReleasesOverOneSecond)
{
    Block::cNoiseFollowerSettings settings;
    settings.follow = 0.0f;
    settings.playing = 0.0f;
    settings.preFilterHz = 2000.0f; // rings out within a few samples
    Block::cNoiseFXFollower follower;
    Block::cAudioBatchBuffer batch(1);
    for (int b = 0; b < 100; ++b)
    {
        for (int i = 0; i < 64; ++i)
            batch.fChannels[0][i] = (i % 2 == 0 ? 0.5f : -0.5f);
        follower.run(batch, 1, kFXRate, settings);
    }
    batch.clear();
    follower.run(batch, 1, kFXRate, settings);
    // From here r = 0.0001: e1 heads for 1.4 x 0.0001 with 1 - exp(-2 / (R x rate)), R = 1 s.
    const float e1 = follower.envelope1();
    for (int b = 0; b < 10; ++b)
        follower.run(batch, 1, kFXRate, settings);
    const double coefficient = 1.0 - std::exp(-2.0 / (1.0 * kFXRate));
    const double floor = 1.4 * 0.0001;
    const double expected = floor + (double(e1) - floor) * std::pow(1.0 - coefficient, 640.0);
    EXPECT_NEAR(expected, follower.envelope1(), 1e-4 * double(e1));
}

TEST(NoiseFXFollowerTest, AnAttackOfZeroKeepsTheCurveAtZero)
{
    EXPECT_EQ(0.0f, Block::noiseFollowerCoefficient(0.0f, kFXRate));
    Block::cNoiseFollowerSettings settings;
    settings.attack = 0.0f;
    Block::cNoiseFXFollower follower;
    Block::cAudioBatchBuffer batch(2);
    for (int b = 0; b < 30; ++b)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 64; ++i)
                batch.fChannels[c][i] = loud(b * 64 + i, c);
        follower.run(batch, 2, kFXRate, settings);
        ASSERT_TRUE(follower.isAllZero()) << b;
    }
}

// An input that is no number (or infinite) for a few batches, then sound again: once it is back the noise follows
// it as that of a block that never heard it, never NaN and never silent for good.
TEST_F(NoiseFXBlockTest, AnInputThatIsNoNumberThenSoundAgainLeavesTheNoiseAsBefore)
{
    writeNoiseSet(1);
    constexpr int kBatches = 700; // a second and more: every envelope has long settled again
    const auto rmsOfTail = [](const std::vector<float>& s) {
        double sum = 0.0;
        for (size_t n = s.size() - 20 * 64; n < s.size(); ++n)
            sum += double(s[n]) * double(s[n]);
        return std::sqrt(sum / (20.0 * 64.0));
    };
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
    {
        const std::vector<std::pair<const char*, float>> settings = {{"N_Follow", 0.5f}};
        auto reference = makeBench("", loud, settings);
        auto disturbed = makeBench(
            "", [bad](int64_t n, int32_t channel) { return n >= 640 && n < 640 + 3 * 64 ? bad : loud(n, channel); },
            settings);
        // Driven every batch as in a built graph: a batch the follower silences does not stop the block.
        reference->drive->rebuild();
        disturbed->drive->rebuild();
        std::vector<float> heard, expected;
        for (int b = 0; b < kBatches; ++b)
        {
            const Block::cAudioBatchBuffer& got = disturbed->step();
            const Block::cAudioBatchBuffer& want = reference->step();
            for (int i = 0; i < 64; ++i)
            {
                heard.push_back(got.fGain == 0.0f ? 0.0f : got.fChannels[0][i] * got.fGain);
                expected.push_back(want.fGain == 0.0f ? 0.0f : want.fChannels[0][i] * want.fGain);
            }
        }
        const double want = rmsOfTail(expected);
        ASSERT_GT(want, 1e-3) << bad << ": the reference sounds";
        const double got = rmsOfTail(heard);
        if (!std::isfinite(got))
        {
            ADD_FAILURE() << bad << ": the noise stays no number";
            continue;
        }
        EXPECT_NEAR(0.0, 20.0 * std::log10(got / want), 0.5) << bad << ": level against the undisturbed block";
        for (size_t n = heard.size() - 64 * 64; n < heard.size(); ++n)
            ASSERT_TRUE(std::isfinite(heard[n])) << bad << ", sample " << n;
    }
}

TEST_F(NoiseFXBlockTest, TheFollowerShapesTheNoiseUnlessTheHostPlaysWithFollowZero)
{
    writeNoiseSet(1);
    // Follow 0 while the host plays: the noise at the ramped level, with or without input.
    cNoiseFXBlock& fx = make("", loud);
    EXPECT_EQ(1.0f, bench->step().fGain);
    bench->setSilent(true);
    for (int b = 0; b < 3; ++b)
    {
        const Block::cAudioBatchBuffer& out = bench->step();
        ASSERT_EQ(1.0f, out.fGain);
        EXPECT_NE(0.0f, out.fChannels[0][5]);
    }
    EXPECT_EQ(1.0001f, fx.getFollower().envelope1());

    // Host stopped: silent input is gated away once the open follower has released (R = 1 s at Follow 0).
    bench->set("HostIsPlaying", 0.0f);
    EXPECT_EQ(1.0f, bench->step().fGain) << "still open";
    for (int b = 0; b < 5 * 690; ++b)
        bench->step();
    EXPECT_EQ(0.0f, bench->step().fGain);
    // A missing "HostIsPlaying" reads as stopped too.
    bench = std::make_unique<NoiseTest::cServicesBench>(getTamberGlobals(), kFXRate);
    bench->set("N_Enable", 1.0f);
    bench->set("N_NoiseLevel", 1.0f);
    bench->set("N_Follow", 0.0f);
    Block::cCreateArguments args = bench->args("cNoiseFX", "Root/fx", "M_", "");
    args.fGlobals = getTamberGlobals();
    auto store = Model::createStore(512);
    args.fStore = store;
    args.fObserverHandle = store->createObserverHandle(nullptr, false, -1);
    args.fParamObserverHandle = store->createObserverHandle(nullptr, false, -1);
    args.fDriveManager = nullptr;
    store->setFloat(store->create("M_Enable", Model::kTypeFloat), 1.0f);
    store->setFloat(store->create("M_NoiseLevel", Model::kTypeFloat), 1.0f);
    store->setFloat(store->create("M_Follow", Model::kTypeFloat), 0.0f);
    const Block::pBlock lone = Block::createNoiseFXBlock(args);
    lone->prepare(kFXRate);
    Block::cAudioBatchBuffer batch(2);
    batch.fTimeStamp = 0;
    lone->process(Block::kFirstOutputPort, batch);
    EXPECT_EQ(0.0f, batch.fGain) << "no input, host state unknown: the follower gates";
}

TEST_F(NoiseFXBlockTest, TheMeterCyclesThroughItsRing)
{
    writeNoiseSet(1);
    make("wsize,8", loud);
    bench->set("N_AudioPeakBufMsPP", 1.0f); // 44 samples per point: one point a batch
    bench->deliver();
    bench->block->prepare(kFXRate);
    EXPECT_EQ(44, static_cast<cNoiseFXBlock&>(*bench->block).getSamplesPerPoint());
    std::vector<int> indices;
    for (int b = 0; b < 10; ++b)
    {
        bench->step();
        indices.push_back(static_cast<int>(bench->get("N_AudioPeakBufL")));
        const float written = bench->get(("N_AudioPeakBufL_" + std::to_string(indices.back() + 1)).c_str());
        EXPECT_GT(std::fabs(written), 0.0f) << "the element after the index holds the peak, batch " << b;
    }
    std::vector<int> expected;
    const int first = indices.front();
    for (int b = 0; b < 10; ++b)
        expected.push_back((first + b) % 8);
    EXPECT_EQ(expected, indices);
    EXPECT_GE(bench->get("N_NonSilenceTick"), 1.0f);

    // Fewer than one sample per point counts as one.
    bench->set("N_AudioPeakBufMsPP", 0.0f);
    bench->deliver();
    bench->block->prepare(kFXRate);
    EXPECT_EQ(1, static_cast<cNoiseFXBlock&>(*bench->block).getSamplesPerPoint());
    bench->set("N_AudioPeakBufMsPP", std::numeric_limits<float>::quiet_NaN());
    bench->deliver();
    bench->block->prepare(kFXRate);
    EXPECT_EQ(1, static_cast<cNoiseFXBlock&>(*bench->block).getSamplesPerPoint());
}

TEST_F(NoiseFXBlockTest, BatchesAllocateNothing)
{
    if (!cAllocationCountScope::available())
        GTEST_SKIP() << "operator new is not counted in sanitizer builds";
    writeNoiseSet(3);
    make("wsize,8", loud);
    bench->set("N_Tone", 0.8f);
    bench->set("N_Follow", 0.6f);
    bench->set("HostIsPlaying", 0.0f);
    bench->set("N_RandomSeekEnable", 1.0f);
    bench->step(); // delivers the settings
    {
        cAllocationCountScope scope;
        for (int b = 0; b < 200; ++b)
            bench->step();
        EXPECT_EQ(0, scope.count());
    }
    bench->set("N_NoiseType", 2.0f); // a type change takes another recording
    bench->set("FX_ResetCounter", 1.0f);
    cAllocationCountScope scope;
    for (int b = 0; b < 50; ++b)
        bench->step();
    EXPECT_EQ(0, scope.count());
    EXPECT_EQ(2, static_cast<cNoiseFXBlock&>(*bench->block).getCurrentType());
}

TEST(NoiseFXDriveTest, DriveKeysStayInsideInt32AndAboveZero)
{
    EXPECT_EQ(80001, Block::noiseFXDriveBase(0));
    EXPECT_EQ(83001, Block::noiseFXDriveBase(3));
    EXPECT_EQ(1001, Block::noiseFXDriveBase(-79));
    EXPECT_EQ(80001, Block::noiseFXDriveBase(-81)) << "a negative key";
    EXPECT_EQ(80001, Block::noiseFXDriveBase(2147483)) << "beyond int32";
    EXPECT_EQ(80001, Block::noiseFXDriveBase(std::numeric_limits<int32_t>::min()));

    // The block enters the manager under its key and leaves it when destroyed.
    ChainTest::cChainEnvironment chain;
    const Block::pBlock block = Block::createNoiseFXBlock(chain.args("cNoiseFX", "Root/fx", "D_", "driverprio,2"));
    const int32_t key = static_cast<Block::cNoiseFXBlock&>(*block).getDriveKey();
    EXPECT_GE(key, 82001);
    EXPECT_LT(key, 83001);
}

TEST_F(NoiseFXBlockTest, ItsOwnOutputAtItsInputReadsAsSilence)
{
    writeNoiseSet(1);
    ChainTest::cChainEnvironment chain;
    chain.set("HostIsPlaying", 1.0f);
    chain.set("Loop_Enable", 1.0f);
    chain.set("Loop_NoiseLevel", 1.0f);
    chain.set("Loop_Follow", 0.0f);
    chain.set("Loop_RandomSeekEnable", 0.0f);
    Block::cCreateArguments args = chain.args("cNoiseFX", "Root/Loop", "Loop_", "");
    args.fGlobals = getTamberGlobals();
    const Block::pBlock block = Block::createNoiseFXBlock(args);
    block->getPortManager()->addConnection(Block::cConnection(block, "out", block, "in", true));
    block->prepare(kFXRate);
    chain.deliver();
    Block::cAudioBatchBuffer batch(2);
    for (int32_t stamp = 0; stamp < 64 * 20; stamp += 64)
    {
        ChainTest::pullBatch(block, "out", batch, stamp);
        ASSERT_EQ(1.0f, batch.fGain);
        for (int k = 0; k < 64; ++k)
            ASSERT_NEAR(noiseValue(0, stamp + k, 0) * levelOf(-12.0f), batch.fChannels[0][k], 1e-6) << stamp;
    }
}

TEST_F(NoiseFXBlockTest, InputChannelsFollowNumInChannelsWithinThePorts)
{
    writeNoiseSet(1);
    struct cCase
    {
        const char* argument;
        float numInChannels;
        int32_t expected;
    };
    for (const cCase& c : {cCase{"ch,in", 5.0f, 2}, cCase{"ch,in", 1.0f, 1}, cCase{"ch,in", 0.0f, 1},
                           cCase{"ch,in", -3.0f, 1}, cCase{"ch,1", 2.0f, 1}, cCase{"ch,0", 2.0f, 1},
                           cCase{"ch,500", 2.0f, cNoiseFXBlock::kMaxChannels}})
    {
        bench = std::make_unique<NoiseTest::cServicesBench>(getTamberGlobals(), kFXRate);
        bench->set("NumInChannels", c.numInChannels);
        Block::cCreateArguments args = bench->args("cNoiseFX", "Root/fx", "N_", c.argument);
        args.fGlobals = getTamberGlobals();
        const Block::pBlock block = Block::createNoiseFXBlock(args);
        block->prepare(kFXRate);
        EXPECT_EQ(c.expected, static_cast<cNoiseFXBlock&>(*block).getNumChannels())
            << c.argument << " with " << c.numInChannels;
    }
}

// A setting written far outside its range for 2 s while the noise follows the input, then put back: every sample
// stays a number, and 0.5 s after it is back the block plays what a block that never saw it plays. A pre-filter
// control beyond its range would give the follower's high-pass a negative cut-off, poles outside the unit circle
// and a memory that overflows for good; a far level would leave the level glide to come down from as much as 1e29
// (taken at once by a block that starts with it) at its largest step.
TEST_F(NoiseFXBlockTest, AFarSettingPutBackPlaysAsAFreshBlockWithinHalfASecond)
{
    writeNoiseSet(1);
    struct cCase
    {
        const char* key;
        float normal;
        float far;
        int32_t fromBatch; // batches played with the normal value first (0: the block starts with the far one)
    };
    for (const cCase& c : {cCase{"N_fFollowPreFilter", 0.5f, 1.5f, 20}, cCase{"N_fFollowPreFilter", 0.5f, -1.0f, 20},
                           cCase{"N_NoiseLevel", 0.8f, 10.0f, 20}, cCase{"N_NoiseLevel", 0.8f, 10.0f, 0}})
    {
        const std::vector<std::pair<const char*, float>> settings = {{"N_Follow", 0.6f}, {c.key, c.normal}};
        auto disturbed = makeBench("", loud, settings);
        auto fresh = makeBench("", loud, settings);
        disturbed->run(c.fromBatch);
        fresh->run(c.fromBatch);
        disturbed->set(c.key, c.far);
        const int32_t twoSeconds = static_cast<int32_t>(2.0f * kFXRate / 64.0f);
        for (float s : disturbed->run(twoSeconds))
            ASSERT_TRUE(std::isfinite(s)) << c.key << " at " << c.far;
        fresh->run(twoSeconds);
        disturbed->set(c.key, c.normal);
        const int32_t halfSecond = static_cast<int32_t>(0.5f * kFXRate / 64.0f);
        for (float s : disturbed->run(halfSecond))
            ASSERT_TRUE(std::isfinite(s)) << c.key << " back from " << c.far;
        fresh->run(halfSecond);
        const std::vector<float> got = disturbed->run(20);
        const std::vector<float> expected = fresh->run(20);
        float peak = 0.0f;
        for (float s : expected)
            peak = std::max(peak, std::fabs(s));
        ASSERT_GT(peak, 0.01f) << c.key << ": the fresh block plays";
        for (size_t n = 0; n < got.size(); ++n)
            ASSERT_NEAR(expected[n], got[n], 1e-4f * peak)
                << c.key << " back from " << c.far << " (from batch " << c.fromBatch << "), sample " << n;
    }
}

// A prepare starts the follower from rest, as a new block starts: what it followed before does not carry over.
TEST_F(NoiseFXBlockTest, PrepareStartsTheFollowerFromRest)
{
    writeNoiseSet(1);
    const std::vector<std::pair<const char*, float>> settings = {{"N_Follow", 0.6f}};
    auto played = makeBench("", loud, settings);
    played->run(100);
    played->block->prepare(kFXRate);
    auto fresh = makeBench("", loud, settings);
    fresh->timeStamp = played->timeStamp; // the same input from here on
    const std::vector<float> got = played->run(10);
    const std::vector<float> expected = fresh->run(10);
    for (size_t n = 0; n < got.size(); ++n)
        ASSERT_NEAR(expected[n], got[n], 1e-6f) << n;
}

// Enable turned off cross-fades from the noise to the input the block passes, and on back to the noise: around
// every switch the output steps no more from one sample to the next than the noise or the input do on their own.
TEST_F(NoiseFXBlockTest, EnableFadesBetweenTheNoiseAndTheInput)
{
    writeNoiseSet(1);
    make("", loud);
    const std::vector<float> steady = bench->run(40);
    float own = largestFXStep(steady);
    for (int64_t n = 1; n < 64 * 400; ++n)
        own = std::max(own, std::fabs(loud(n, 0) - loud(n - 1, 0)));
    std::vector<float> out(steady.end() - 1, steady.end());
    int64_t frame = bench->timeStamp;
    for (int toggle = 0; toggle < 8; ++toggle)
    {
        const bool on = toggle % 2 == 1;
        bench->set("N_Enable", on ? 1.0f : 0.0f);
        const std::vector<float> part = bench->run(23);
        out.insert(out.end(), part.begin(), part.end());
        frame += static_cast<int64_t>(part.size());
        // 10 ms on, the switch is done: off passes the input unchanged, on plays the noise again.
        const std::vector<float> last(part.end() - 64, part.end());
        bool isInput = true;
        for (int k = 0; k < 64; ++k)
            isInput = isInput && last[size_t(k)] == loud(frame - 64 + k, 0);
        EXPECT_EQ(!on, isInput) << "toggle " << toggle;
    }
    EXPECT_LE(largestFXStep(out), 1.1f * own);
}
