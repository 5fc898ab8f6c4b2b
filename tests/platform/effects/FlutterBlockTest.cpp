#include "platform/effects/FlutterBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "EffectBlockTestSupport.h"
#include "platform/model/ModelParamMeta.h"

namespace
{

using EffectTest::cEffectBench;

// Values the defaults settle at, worked out by hand: the depth steered by 0.5 (smoothstep 0.5),
// the +3 dB make-up at full depth scaled by it, and the wear floor (1 - 0.9803 lies below it).
constexpr double kDefaultDepth = 0.5 * 0.5;
constexpr double kDefaultMakeUp = 1.0 + 0.41253754 * kDefaultDepth;
constexpr double kWearFloor = 0.031;

float constantOne(int64_t, int32_t)
{
    return 1.0f;
}

// A flutter block "Fl_" on a bench, fed with 1.0 unless a wave is given.
struct cFlutterRig
{
    explicit cFlutterRig(const std::string& argument = "", float rate = 44100.0f, int32_t channels = 2,
                         std::function<float(int64_t, int32_t)> wave = constantOne)
        : bench(rate)
    {
        bench.make(&Block::createFlutterBlock, "Fl_", argument, std::move(wave), channels);
    }
    Block::cFlutterBlock& block() const { return static_cast<Block::cFlutterBlock&>(*bench.block); }
    void set(const char* name, float value) const { bench.set(("Fl_" + std::string(name)).c_str(), value); }

    cEffectBench bench;
};

} // namespace

TEST(FlutterBlockTest, MakesItsKeysInOrderWithDefaultsAndMetadata)
{
    cEffectBench bench;
    const Block::cCreateArguments args = [&] {
        auto a = bench.args("cFlutter", "Root/Fl", "Fl_");
        a.fAddToPrefixSet = true;
        a.fAddToStateSet = true;
        return a;
    }();
    const Block::pBlock block = Block::createFlutterBlock(args);

    struct cKey
    {
        const char* name;
        float value;
    };
    const cKey keys[] = {{"Enable", 1.0f},        {"Depth", 0.5f},           {"DepthSteerSig", 0.5f},
                         {"Rate", 0.5f},          {"StereoPhase", 0.0f},     {"WearGain", 1.0f},
                         {"WearPan", 1.0f},       {"WearPanEnable", 0.0f},   {"WearDepth", 1.0f},
                         {"DropOutSteerSig", 1.0f}, {"DropOutsMax", 1.0f},   {"DropOutsMin", 0.0f},
                         {"DropOutsAmount", 0.0f}};
    int previous = -1;
    for (const cKey& key : keys)
    {
        const std::string name = std::string("Fl_") + key.name;
        const int id = bench.store->find(name.c_str());
        ASSERT_GE(id, 0) << name;
        EXPECT_GT(id, previous) << name << " comes after the key before it";
        previous = id;
        EXPECT_EQ(bench.store->getFloat(id), key.value) << name;
        std::string meta;
        bench.store->getString(bench.store->find((name + ".meta").c_str()), meta);
        const std::string expected = std::string(key.name) == "Rate"
                                         ? Model::makeFloatMeta(11, "%f", 0.5f, 4.0f, 20.0f, 8.0f)
                                         : Model::makeFloatMeta(24, "%f", key.value, 0.0f, 1.0f, 0.5f);
        EXPECT_EQ(meta.c_str(), expected) << name;
    }
    EXPECT_EQ(bench.get("FX_ResetCounter"), 0.0f);
    EXPECT_LT(bench.store->find("FX_ResetCounter.meta"), 0);
    EXPECT_LT(bench.store->find("Fl_AudioVizHistory_1"), 0) << "no \"size\": no history";
}

TEST(FlutterBlockTest, DefaultsFollowTheClosedForm)
{
    cFlutterRig rig;
    const double increment = 8.0 / 44100.0;
    double lowest = 10.0, highest = 0.0;
    for (int b = 0; b < 100; ++b)
    {
        const Block::cAudioBatchBuffer& out = rig.bench.step();
        ASSERT_EQ(out.fGain, 1.0f);
        for (int i = 0; i < Block::kBatchSize; ++i)
        {
            // The first batch glides depth and wear up from 0; the first sample is one step short of 0.
            const double glide = b == 0 ? (63 - i) / 64.0 : 0.0;
            const double depth = kDefaultDepth * (1.0 - glide);
            const double wear = kWearFloor * (1.0 - glide);
            const double v = std::sin(2.0 * M_PI * increment * (64 * b + i));
            const double expected = (1.0 - depth * (1.0 - v) / 2.0) * kDefaultMakeUp * wear;
            for (int c = 0; c < 2; ++c)
                ASSERT_NEAR(out.fChannels[c][i], expected, 1e-5) << "batch " << b << " sample " << i;
            if (b > 0)
            {
                lowest = std::min(lowest, static_cast<double>(out.fChannels[0][i]));
                highest = std::max(highest, static_cast<double>(out.fChannels[0][i]));
            }
        }
    }
    EXPECT_NEAR(highest / kWearFloor, 1.1031, 1e-3);
    EXPECT_NEAR(lowest / kWearFloor, 0.8273, 1e-3);
}

TEST(FlutterBlockTest, RateMapsItsPositionOntoFourToTwentyHertz)
{
    struct cCase
    {
        float position;
        float hz;
    };
    // Positions outside the scale (the old stored default 8 among them) read as its nearest end.
    for (const cCase c : {cCase{0.5f, 8.0f}, cCase{0.0f, 4.0f}, cCase{1.0f, 20.0f}, cCase{8.0f, 20.0f},
                          cCase{-1.0f, 4.0f}, cCase{0.25f, 4.0f + 16.0f * 0.25f * 0.25f / (-0.5f * 0.25f + 0.75f)}})
    {
        cFlutterRig rig;
        rig.set("Rate", c.position);
        rig.bench.step();
        EXPECT_NEAR(rig.block().getOscillator(0).frequency, c.hz, 1e-4) << c.position;
        EXPECT_NEAR(rig.block().getOscillator(1).increment, c.hz / 44100.0f, 1e-8) << c.position;
    }
}

TEST(FlutterBlockTest, AnExistingRateKeepsItsValue)
{
    cEffectBench bench;
    bench.set("Fl_Rate", 0.3f);
    const Block::pBlock block = Block::createFlutterBlock(bench.args("cFlutter", "Root/Fl", "Fl_"));
    EXPECT_EQ(bench.get("Fl_Rate"), 0.3f);
}

TEST(FlutterBlockTest, StereoPhaseSetsTheSecondOscillatorInHalfCycles)
{
    struct cCase
    {
        float stereoPhase;
        float phase;
    };
    for (const cCase c : {cCase{3.0f, 0.5f}, cCase{-0.4f, 0.8f}, cCase{0.5f, 0.25f}, cCase{0.0f, 0.0f}})
    {
        cFlutterRig rig;
        rig.set("Depth", 0.0f); // no flutter: the oscillators keep the phases they were given
        rig.set("StereoPhase", c.stereoPhase);
        rig.bench.step();
        EXPECT_EQ(rig.block().getOscillator(0).phase, 0.0f) << c.stereoPhase;
        EXPECT_NEAR(rig.block().getOscillator(1).phase, c.phase, 1e-6) << c.stereoPhase;
    }
}

TEST(FlutterBlockTest, ResetCounterPutsBothOscillatorsAtThePeak)
{
    cFlutterRig rig;
    rig.set("Depth", 0.0f);
    rig.set("StereoPhase", 0.6f);
    rig.bench.step();
    ASSERT_NEAR(rig.block().getOscillator(1).phase, 0.3f, 1e-6);

    rig.bench.set("FX_ResetCounter", 1.0f);
    rig.bench.step();
    EXPECT_EQ(rig.block().getOscillator(0).phase, 0.25f);
    EXPECT_EQ(rig.block().getOscillator(1).phase, 0.25f);

    // A later StereoPhase leaves the first oscillator where it runs and offsets the second from it.
    rig.set("StereoPhase", 1.0f);
    rig.bench.step();
    EXPECT_EQ(rig.block().getOscillator(0).phase, 0.25f);
    EXPECT_EQ(rig.block().getOscillator(1).phase, 0.75f);
}

TEST(FlutterBlockTest, InactiveSettingsPassAudioBitForBit)
{
    struct cCase
    {
        const char* name;
        float enable, depth, wearDepth;
    };
    for (const cCase c : {cCase{"depth and wear 0", 1.0f, 0.0f, 0.0f}, cCase{"disabled", 0.49f, 0.5f, 1.0f}})
    {
        cFlutterRig rig("", 44100.0f, 2, [](int64_t n, int32_t ch) { return std::sin(0.01f * n + ch) * 0.7f; });
        rig.set("Enable", c.enable);
        rig.set("Depth", c.depth);
        rig.set("WearDepth", c.wearDepth);
        for (int b = 0; b < 4; ++b)
        {
            const Block::cAudioBatchBuffer& out = rig.bench.step();
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < Block::kBatchSize; ++i)
                    ASSERT_EQ(out.fChannels[ch][i], rig.bench.source->at(64 * b + i, ch)) << c.name;
        }
        EXPECT_FALSE(rig.block().isActive()) << c.name;
    }
}

// Depth 0 leaves only the wear: its gains show directly in the output of a constant 1.
TEST(FlutterBlockTest, StereoWearOnlyWhenSwitchedOnWithExactlyOne)
{
    struct cCase
    {
        float panEnable;
        int32_t channels;
        float left, right;
    };
    const cCase cases[] = {
        {0.9f, 2, 0.031f, 0.031f},
        {1.0f, 2, 1.0f, 0.031f}, // WearPan +1: no wear on the left, all of it on the right
        {1.0f, 1, 0.031f, 0.0f},
    };
    for (const cCase& c : cases)
    {
        cFlutterRig rig(c.channels == 1 ? "mono" : "", 44100.0f, c.channels);
        rig.set("Depth", 0.0f);
        rig.set("WearPanEnable", c.panEnable);
        rig.bench.step();
        const Block::cAudioBatchBuffer& out = rig.bench.step();
        for (int i = 0; i < Block::kBatchSize; ++i)
        {
            ASSERT_NEAR(out.fChannels[0][i], c.left, 1e-6) << c.panEnable;
            if (c.channels == 2)
            {
                ASSERT_NEAR(out.fChannels[1][i], c.right, 1e-6) << c.panEnable;
            }
        }
    }
}

TEST(FlutterBlockTest, DropOutsLeanWithTheWearPan)
{
    cFlutterRig rig;
    rig.set("Depth", 0.0f);
    rig.set("WearPanEnable", 1.0f);
    rig.set("DropOutsAmount", 1.0f);
    rig.set("DropOutSteerSig", 0.25f); // gain u = 0.25 between minimum 0 and maximum 1
    for (int b = 0; b < 3; ++b)
        rig.bench.step();
    const Block::cAudioBatchBuffer& out = rig.bench.step();
    // Pan 0.5 for the drop-outs: all of them on the left, half on the right.
    const double left = 1.0 * (1.0 - 1.0 * (1.0 - 0.25));
    const double right = kWearFloor * (1.0 - 0.5 * (1.0 - 0.25));
    for (int i = 0; i < Block::kBatchSize; ++i)
    {
        ASSERT_NEAR(out.fChannels[0][i], left, 1e-6);
        ASSERT_NEAR(out.fChannels[1][i], right, 1e-6);
    }
}

TEST(FlutterBlockTest, EqualDropOutEndsMakeTheGainAStep)
{
    for (float signal : {0.7f, 0.5f, 0.3f})
    {
        cFlutterRig rig;
        rig.set("DepthSteerSig", 2.0f); // steers the flutter depth to 0
        rig.set("WearDepth", 0.0f);
        rig.set("DropOutsAmount", 1.0f);
        rig.set("DropOutsMin", 0.5f);
        rig.set("DropOutsMax", 0.5f);
        rig.set("DropOutSteerSig", signal);
        for (int b = 0; b < 4; ++b)
        {
            const Block::cAudioBatchBuffer& out = rig.bench.step();
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < Block::kBatchSize; ++i)
                {
                    ASSERT_TRUE(std::isfinite(out.fChannels[ch][i])) << signal;
                    if (b > 0)
                    {
                        ASSERT_EQ(out.fChannels[ch][i], signal >= 0.5f ? 1.0f : 0.0f) << signal;
                    }
                }
        }
        // Moving the ends apart again gives the ramp back.
        rig.set("DropOutsMin", 0.0f);
        rig.set("DropOutsMax", 1.0f);
        for (int b = 0; b < 40; ++b)
            rig.bench.step();
        EXPECT_NEAR(rig.bench.output.fChannels[0][63], signal, 1e-5);
    }
}

TEST(FlutterBlockTest, SizeArgumentBindsTwoHistoriesOfTheAppliedGain)
{
    cFlutterRig rig("size,200");
    for (const char* name : {"Fl_AudioVizHistory_1", "Fl_AudioVizHistory_2"})
    {
        EXPECT_EQ(rig.bench.get((std::string(name) + ".Size").c_str()), 200.0f) << name;
        EXPECT_GE(rig.bench.store->find((std::string(name) + "_200").c_str()), 0) << name;
        EXPECT_LT(rig.bench.store->find((std::string(name) + "_201").c_str()), 0) << name;
    }
    EXPECT_EQ(rig.block().getHistory(0).getSamplesPerPoint(), 512);

    std::vector<float> samples;
    for (int b = 0; b < 8; ++b)
    {
        const Block::cAudioBatchBuffer& out = rig.bench.step();
        samples.insert(samples.end(), out.fChannels[0], out.fChannels[0] + Block::kBatchSize);
    }
    // A constant 1 in: the output is the gain, and a point keeps the smallest one.
    const float smallest = *std::min_element(samples.begin(), samples.end());
    EXPECT_EQ(rig.bench.get("Fl_AudioVizHistory_1"), 1.0f);
    EXPECT_FLOAT_EQ(rig.bench.get("Fl_AudioVizHistory_1_2"), smallest);
    EXPECT_FLOAT_EQ(rig.bench.get("Fl_AudioVizHistory_2_2"), smallest);
    EXPECT_EQ(rig.bench.get("Fl_AudioVizNonSilenceTick_1"), 8.0f);
}

// A depth change while audio plays moves at the limiter's step per batch, at every rate.
TEST(FlutterBlockTest, ADepthChangeGlidesWithoutAJump)
{
    for (float rate : {44100.0f, 48000.0f, 96000.0f})
    {
        cFlutterRig rig("", rate);
        rig.set("WearDepth", 0.0f);
        for (int b = 0; b < 4; ++b)
            rig.bench.step();
        ASSERT_NEAR(rig.block().getDepthLimiter().value, 0.25f * 16384.0f, 1e-2);

        rig.set("Depth", 1.0f); // target 0.5 after the steering
        const float step = rate * 5e-5f / 64.0f * 16384.0f;
        float previousValue = rig.block().getDepthLimiter().value;
        float previousSample = rig.bench.output.fChannels[0][63];
        int batches = 0;
        while (rig.block().getDepthLimiter().value < 0.5f * 16384.0f && batches < 1000)
        {
            const Block::cAudioBatchBuffer& out = rig.bench.step();
            ++batches;
            const float value = rig.block().getDepthLimiter().value;
            ASSERT_LE(value - previousValue, step * 1.0001f) << rate;
            previousValue = value;
            for (int i = 0; i < Block::kBatchSize; ++i)
            {
                // The flutter moves little per sample; the make-up gain follows the batch's depth, so it
                // steps by at most its share of one limiter step at a batch edge.
                const float makeUpStep = 0.41253754f * step / 16384.0f;
                ASSERT_LT(std::fabs(out.fChannels[0][i] - previousSample), makeUpStep + 0.005f)
                    << rate << " batch " << batches;
                previousSample = out.fChannels[0][i];
            }
        }
        EXPECT_LE(batches, static_cast<int>(std::ceil(0.25f * 16384.0f / step)) + 1) << rate;
    }
}

TEST(FlutterBlockTest, AGapInTheStreamMakesTheLimitersJump)
{
    cFlutterRig rig;
    rig.set("WearDepth", 0.0f);
    rig.bench.step();
    rig.set("Depth", 1.0f);
    rig.bench.step();
    EXPECT_LT(rig.block().getDepthLimiter().value, 0.5f * 16384.0f);
    rig.bench.timeStamp += 10 * Block::kBatchSize; // the block was not pulled for ten batches
    rig.bench.step();
    EXPECT_EQ(rig.block().getDepthLimiter().value, 0.5f * 16384.0f);
}

TEST(FlutterBlockTest, ASilentBatchStaysSilent)
{
    cFlutterRig rig;
    rig.bench.source->silent = true;
    EXPECT_EQ(rig.bench.step().fGain, 0.0f);
    EXPECT_TRUE(rig.block().isActive());
}

// Wear alone (no flutter) on a constant 1: the gain is 1 - WearDepth × smoothstep(WearGain), floored.
TEST(FlutterBlockTest, WearFollowsTheSteeringCurve)
{
    auto smoothstep = [](double x) {
        if (std::fabs(x) > 1.1)
            return 1.0;
        const double t = (std::fabs(x) + 0.1) / 1.2;
        return (3.0 - 2.0 * t) * t * t;
    };
    struct cCase
    {
        float wearGain, wearDepth;
    };
    for (const cCase c : {cCase{0.0f, 1.0f}, cCase{0.25f, 1.0f}, cCase{0.5f, 1.0f}, cCase{-0.5f, 0.6f},
                          cCase{0.9f, 0.5f}, cCase{1.2f, 0.5f}, cCase{1.0f, 1.0f}})
    {
        cFlutterRig rig;
        rig.set("Depth", 0.0f);
        rig.set("WearGain", c.wearGain);
        rig.set("WearDepth", c.wearDepth);
        rig.bench.step();
        const Block::cAudioBatchBuffer& out = rig.bench.step();
        const double expected = std::max(kWearFloor, 1.0 - c.wearDepth * smoothstep(c.wearGain));
        for (int i = 0; i < Block::kBatchSize; ++i)
            ASSERT_NEAR(out.fChannels[1][i], expected, 1e-6) << c.wearGain << " " << c.wearDepth;
    }
}

// A value far outside a key's 0 … 1 range (a script's stray write) acts as the nearest end of the range:
// the gains never pass what that end gives, and once the key is back in range the block plays exactly what
// one that was only ever given the end plays, instead of gliding back from far away one step per batch.
TEST(FlutterBlockTest, AFarValueActsAsTheEndOfItsRange)
{
    struct cCase
    {
        const char* key;
        float far, end, restored;
    };
    const cCase cases[] = {{"Depth", 50.0f, 1.0f, 0.5f},        {"Depth", -50.0f, 0.0f, 0.5f},
                           {"DropOutsMax", 50.0f, 1.0f, 1.0f},  {"DropOutsMax", -50.0f, 0.0f, 1.0f},
                           {"DropOutsMin", -50.0f, 0.0f, 0.0f}, {"DropOutsMin", 50.0f, 1.0f, 0.0f}};
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.far));
        const auto wave = [](int64_t n, int32_t ch) { return 0.1f * EffectTest::noise(n, ch); };
        cFlutterRig far("", 44100.0f, 2, wave);
        cFlutterRig end("", 44100.0f, 2, wave);
        for (cFlutterRig* rig : {&far, &end})
        {
            rig->set("WearDepth", 0.0f);
            rig->set("DropOutsAmount", 1.0f);
            rig->set("DropOutSteerSig", 0.6f);
            rig->bench.run(10);
        }
        far.set(c.key, c.far);
        end.set(c.key, c.end);
        // A quarter of a second at the far value, then a quarter of a second back in range.
        for (int phase = 0; phase < 2; ++phase)
        {
            if (phase == 1)
            {
                far.set(c.key, c.restored);
                end.set(c.key, c.restored);
            }
            for (int b = 0; b < 172; ++b)
            {
                const Block::cAudioBatchBuffer& out = far.bench.step();
                const Block::cAudioBatchBuffer& expected = end.bench.step();
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < Block::kBatchSize; ++i)
                    {
                        ASSERT_TRUE(std::isfinite(out.fChannels[ch][i]));
                        ASSERT_EQ(out.fChannels[ch][i], expected.fChannels[ch][i])
                            << (phase == 0 ? "at the far value" : "back in range") << ", batch " << b;
                    }
            }
        }
    }
}

namespace
{

// The largest sample-to-sample step of channel over samples from … to − 1 of a recording (one sample before
// from included).
float largestStep(const std::vector<std::vector<float>>& recording, int32_t channel, size_t from, size_t to)
{
    float step = 0.0f;
    for (size_t n = std::max<size_t>(from, 1); n < to; ++n)
        step = std::max(step, std::fabs(recording[channel][n] - recording[channel][n - 1]));
    return step;
}

// Runs batches on rig, appending both channels to recording.
void record(cFlutterRig& rig, int32_t batches, std::vector<std::vector<float>>& recording)
{
    for (int32_t b = 0; b < batches; ++b)
    {
        const Block::cAudioBatchBuffer& out = rig.bench.step();
        for (int32_t ch = 0; ch < 2; ++ch)
            recording[ch].insert(recording[ch].end(), out.fChannels[ch], out.fChannels[ch] + Block::kBatchSize);
    }
}

} // namespace

// A new StereoPhase on a running flutter: the first channel's flutter runs on untouched and the second glides to
// its new offset instead of jumping to another point of the cycle.
TEST(FlutterBlockTest, MovingStereoPhaseGlidesTheSecondChannelToItsOffset)
{
    for (float rate : {44100.0f, 96000.0f})
        for (float stereoPhase : {0.5f, 1.0f})
        {
            cFlutterRig rig("", rate);
            rig.set("Depth", 1.0f);
            rig.set("DepthSteerSig", 0.0f);
            rig.set("WearDepth", 0.0f);
            std::vector<std::vector<float>> out(2);
            const auto settle = static_cast<int32_t>(rate * 0.2f) / Block::kBatchSize;
            record(rig, settle, out);
            const size_t change = out[0].size();
            const float phase0 = rig.block().getOscillator(0).phase;
            rig.set("StereoPhase", stereoPhase);
            record(rig, static_cast<int32_t>(rate * 0.05f) / Block::kBatchSize, out);
            for (int32_t ch = 0; ch < 2; ++ch)
            {
                const float steady = largestStep(out, ch, change - static_cast<size_t>(rate * 0.1f), change);
                const float moved = largestStep(out, ch, change, out[ch].size());
                ASSERT_GT(steady, 0.0f);
                // The 10 ms glide of the second channel between two points of an 8 Hz cycle, a quarter or half of
                // it apart (the latter between opposite flutters).
                const float glide = stereoPhase < 1.0f ? 2.0f : 4.5f;
                EXPECT_LT(moved, (ch == 0 ? 1.01f : glide) * steady)
                    << "rate " << rate << " StereoPhase " << stereoPhase << " channel " << ch;
            }
            const cModOscillator& first = rig.block().getOscillator(0);
            const cModOscillator& second = rig.block().getOscillator(1);
            const float ran = static_cast<float>(out[0].size() - change) * first.increment;
            // Phases compared round the cycle, with what the sums of single-precision steps drift by.
            const auto apart = [](float a, float b) {
                const float d = wrapPhase(a - b + 2.0f);
                return std::min(d, 1.0f - d);
            };
            EXPECT_LT(apart(first.phase, phase0 + ran), 1e-3f) << "the first channel runs on";
            EXPECT_LT(apart(second.phase - first.phase, stereoPhase * 0.5f), 1e-3f);
        }
}

// Switching the drop-outs on or off ramps their attenuation over a batch instead of stepping the level.
TEST(FlutterBlockTest, SwitchingTheDropOutsRampsTheirGain)
{
    for (float rate : {44100.0f, 96000.0f})
        for (const bool on : {true, false})
        {
            const auto at = static_cast<int64_t>(rate * 0.1f) / Block::kBatchSize * Block::kBatchSize;
            // A 200 Hz tone at its peak where the switch moves.
            const auto tone = [at, rate](int64_t n, int32_t) {
                return 0.5f * std::cos(2.0f * 3.1415927f * 200.0f * static_cast<float>(n - at) / rate);
            };
            cFlutterRig rig("", rate, 2, tone);
            rig.set("Depth", 0.0f);
            rig.set("WearDepth", 0.01f);
            rig.set("DropOutSteerSig", 0.3f);
            rig.set("DropOutsAmount", on ? 0.0f : 1.0f);
            std::vector<std::vector<float>> out(2);
            record(rig, static_cast<int32_t>(at / Block::kBatchSize), out);
            rig.set("DropOutsAmount", on ? 1.0f : 0.0f);
            record(rig, static_cast<int32_t>(at / Block::kBatchSize), out);
            const auto change = static_cast<size_t>(at);
            const float before = largestStep(out, 0, change - static_cast<size_t>(rate * 0.05f), change);
            const float after = largestStep(out, 0, out[0].size() - static_cast<size_t>(rate * 0.05f), out[0].size());
            const float moved = largestStep(out, 0, change, change + 2 * Block::kBatchSize);
            EXPECT_LT(moved, 2.0f * std::max(before, after)) << "rate " << rate << " on " << on;
            // Settled, the tone plays at the wear's level, and with the drop-outs on at 0.3 of it.
            EXPECT_NEAR((on ? before : after) / (on ? after : before), 1.0f / 0.3f, 0.05f) << "rate " << rate;
        }
}
