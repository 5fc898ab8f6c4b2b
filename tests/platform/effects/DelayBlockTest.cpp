#include "platform/effects/DelayBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "EffectBlockTestSupport.h"
#include "platform/blocks/BlockSystemPorts.h"

namespace
{

using EffectTest::cEffectBench;

using std::numbers::pi;

using EffectTest::noise;

float impulse(int64_t n, int32_t)
{
    return n == 0 ? 1.0f : 0.0f;
}

// A delay "Dl_" on a bench, switched on, fed with wave.
struct cDelayRig
{
    explicit cDelayRig(std::function<float(int64_t, int32_t)> wave, float rate = 44100.0f, int32_t channels = 2,
                       const std::string& argument = "")
        : bench(rate)
    {
        bench.make(&Block::createDelayBlock, "Dl_", argument, std::move(wave), channels);
        set("Enable", 1.0f);
    }
    Block::cDelayBlock& block() const { return static_cast<Block::cDelayBlock&>(*bench.block); }
    void set(const char* name, float value) const { bench.set(("Dl_" + std::string(name)).c_str(), value); }

    cEffectBench bench;
};

// T = 0.125² = 0.015625 s: at 44100 Hz, D = 2 × 689.0625 samples, even and odd lines of 1378 samples.
constexpr float kTime = 0.125f;
constexpr int32_t kEvenLength = 1378;

// The impulse response the echo laws give: odd echo k at trunc(s·D) − 1 + k·N with 2·B·L^2k, even echo
// k ≥ 1 at k·N with 2·A·L^2k / L^2s (A, B before scaling); with Level 0 only the first echo, 2·B. A Level
// between 0 and 0.01 plays as 0.01.
std::vector<double> echoResponse(size_t length, double s, double level, double a, double b)
{
    std::vector<double> out(length, 0.0);
    const double d = 2.0 * 689.0625;
    const auto first = static_cast<size_t>(std::trunc(s * d)) - 1;
    if (level <= 0.0)
    {
        out[first] = 2.0 * b;
        return out;
    }
    const double fb = std::max(level, 0.01) * std::max(level, 0.01);
    for (size_t k = 0; first + k * kEvenLength < length; ++k)
        out[first + k * kEvenLength] += 2.0 * b * std::pow(fb, static_cast<double>(k));
    for (size_t k = 1; k * kEvenLength < length; ++k)
        out[k * kEvenLength] += 2.0 * a * std::pow(fb, static_cast<double>(k)) / std::pow(fb, s);
    return out;
}

} // namespace

TEST(DelayBlockTest, MakesItsKeysInOrderAndTheSharedOnes)
{
    cEffectBench bench;
    bench.set("MidiPlayerTempoRead", 90.0f);
    const Block::pBlock block = Block::createDelayBlock(bench.args("cDelay", "Root/Dl", "Dl_"));
    const std::pair<const char*, float> keys[] = {{"Enable", 0.0f},   {"Time", 0.43f},     {"Level", 0.67f},
                                                  {"Swing", 0.5f},    {"PingPong", 0.5f},  {"TempoSync", 0.0f},
                                                  {"Filter_Hi", 1.0f}, {"Filter_Lo", 0.0f}};
    int previous = -1;
    for (const auto& [name, value] : keys)
    {
        const std::string key = std::string("Dl_") + name;
        const int id = bench.store->find(key.c_str());
        ASSERT_GE(id, 0) << key;
        EXPECT_GT(id, previous) << key;
        previous = id;
        EXPECT_EQ(bench.store->getFloat(id), value) << key;
    }
    EXPECT_EQ(bench.get("MidiPlayerTempoRead"), 90.0f) << "an existing tempo is kept";
    EXPECT_EQ(bench.get("UseHostTempoRead"), 0.0f);
    EXPECT_EQ(bench.get("FX_ResetCounter"), 0.0f);
}

// Echo positions and gains on an impulse, for the ping-pong, swing and level laws, stereo and mono.
TEST(DelayBlockTest, ImpulseEchoesFollowSwingPingPongAndLevel)
{
    struct cCase
    {
        float pingPong;
        float swing;
        float level;
        int32_t channels;
    };
    const cCase cases[] = {{0.5f, 0.5f, 0.5f, 2}, {1.0f, 1.0f, 0.7f, 2}, {0.25f, 0.0f, 0.3f, 2},
                           {0.5f, 0.5f, 0.0f, 2}, {0.8f, 0.25f, 0.0f, 2}, {0.8f, 0.5f, 0.6f, 1},
                           {0.5f, 0.5f, 0.05f, 2}, {0.3f, 0.5f, 0.005f, 2}};
    for (const cCase& c : cases)
    {
        cDelayRig rig(impulse, 44100.0f, c.channels, c.channels == 1 ? "mono" : "");
        rig.set("Time", kTime);
        rig.set("PingPong", c.pingPong);
        rig.set("Swing", c.swing);
        rig.set("Level", c.level);
        const double s = c.swing * 0.5 + 0.25;
        std::vector<std::vector<float>> outputs(static_cast<size_t>(c.channels));
        for (int32_t b = 0; b < 90; ++b)
        {
            const Block::cAudioBatchBuffer& batch = rig.bench.step();
            for (int32_t ch = 0; ch < c.channels; ++ch)
                for (int32_t i = 0; i < Block::kBatchSize; ++i)
                    outputs[ch].push_back(batch.fChannels[ch][i] * batch.fGain);
        }
        for (int32_t ch = 0; ch < c.channels; ++ch)
        {
            const double pp = c.pingPong;
            const double a = ch == 0 ? pp : 1.0 - pp;
            const double b = ch == 0 ? 1.0 - pp : pp;
            const std::vector<double> expected = echoResponse(outputs[ch].size(), s, c.level, a, b);
            for (size_t n = 0; n < expected.size(); ++n)
                ASSERT_NEAR(outputs[ch][n], expected[n], 1e-5 + 1e-5 * std::fabs(expected[n]))
                    << "PingPong " << c.pingPong << " Swing " << c.swing << " Level " << c.level << " channel " << ch
                    << " sample " << n;
        }
    }
}

TEST(DelayBlockTest, EvenAndOddEchoesAlternateAtLevelSteps)
{
    cDelayRig rig(impulse);
    rig.set("Time", kTime);
    rig.set("Level", 0.5f);
    const std::vector<float> out = rig.bench.run(80);
    // T − 1 (the first-echo line reads the sample written length − 1 steps before), 2T, 3T − 1, 4T.
    EXPECT_NEAR(out[688], 1.0f, 1e-6f);
    EXPECT_NEAR(out[1378], 0.5f, 1e-6f);
    EXPECT_NEAR(out[2066], 0.25f, 1e-6f);
    EXPECT_NEAR(out[2756], 0.125f, 1e-6f);
    EXPECT_NEAR(out[3444], 0.0625f, 1e-6f);
}

// The feedback filters on the impulse's first echo (one stage) and first even echo (two stages),
// against the one-pole impulse responses at the cutoff 20 × 1000^x Hz.
TEST(DelayBlockTest, FeedbackFiltersShapeTheEchoes)
{
    const double rate = 44100.0;
    {
        cDelayRig rig(impulse);
        rig.set("Time", kTime);
        rig.set("Level", 0.5f);
        rig.set("Filter_Hi", 0.5f);
        const std::vector<float> out = rig.bench.run(40);
        ASSERT_TRUE(rig.block().isLowPassOn());
        EXPECT_FALSE(rig.block().isHighPassOn());
        const double p = std::exp(-2.0 * pi * 20.0 * std::pow(1000.0, 0.5) / rate);
        EXPECT_NEAR(rig.block().getLowPass().pole, p, 1e-6);
        for (int n = 0; n < 600; ++n)
        {
            ASSERT_NEAR(out[688 + n], (1.0 - p) * std::pow(p, n), 2e-6) << "first echo, sample " << n;
            ASSERT_NEAR(out[1378 + n], 0.5 * (1.0 - p) * (1.0 - p) * (n + 1) * std::pow(p, n), 2e-6)
                << "even echo, sample " << n;
        }
    }
    {
        cDelayRig rig(impulse);
        rig.set("Time", kTime);
        rig.set("Level", 0.5f);
        rig.set("Filter_Lo", 0.25f);
        const std::vector<float> out = rig.bench.run(20);
        ASSERT_TRUE(rig.block().isHighPassOn());
        EXPECT_FALSE(rig.block().isLowPassOn());
        const double p = std::exp(-2.0 * pi * 20.0 * std::pow(1000.0, 0.25) / rate);
        const double a = (1.0 + p) / 2.0;
        EXPECT_NEAR(out[688], a, 2e-6);
        for (int n = 1; n < 400; ++n)
            ASSERT_NEAR(out[688 + n], a * (p - 1.0) * std::pow(p, n - 1), 2e-6) << "first echo, sample " << n;
    }
}

TEST(DelayBlockTest, DisabledPassesInputAndReenablingStartsEmpty)
{
    cDelayRig rig(noise);
    rig.set("Enable", 0.0f);
    for (int b = 0; b < 4; ++b)
    {
        const Block::cAudioBatchBuffer& batch = rig.bench.step();
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < Block::kBatchSize; ++i)
                ASSERT_EQ(batch.fChannels[c][i], noise(b * 64 + i, c));
    }

    rig.set("Time", 0.1f);
    rig.set("Enable", 1.0f);
    rig.bench.run(30);
    // Switched off, the echoes fade out over 10 ms; then the lines are given up.
    rig.set("Enable", 0.0f);
    rig.bench.run(8);
    rig.set("Enable", 1.0f);
    rig.bench.source->silent = true;
    // The silent input now runs the tail on lines that were emptied: nothing but zeros comes out.
    for (int b = 0; b < 10; ++b)
    {
        const Block::cAudioBatchBuffer& batch = rig.bench.step();
        ASSERT_EQ(batch.fGain, 1.0f) << "the tail runs";
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < Block::kBatchSize; ++i)
                ASSERT_EQ(batch.fChannels[c][i], 0.0f) << "batch " << b;
    }
}

TEST(DelayBlockTest, ResetCounterEmptiesTheLines)
{
    cDelayRig rig(noise);
    rig.set("Time", 0.1f);
    rig.bench.run(30);
    rig.bench.source->silent = true;
    {
        // Without a reset the lines ring on.
        cDelayRig other(noise);
        other.set("Time", 0.1f);
        other.bench.run(30);
        other.bench.source->silent = true;
        double energy = 0.0;
        for (float x : other.bench.run(10))
            energy += x * x;
        EXPECT_GT(energy, 1.0);
    }
    rig.bench.set("FX_ResetCounter", 1.0f);
    for (float x : rig.bench.run(10))
        ASSERT_EQ(x, 0.0f);
}

// With the feedback filters in, their memory holds the last of the earlier echoes: a reset, or a switch off
// and on, must leave the silent tail that follows exactly silent, with either filter and with both.
TEST(DelayBlockTest, EmptyingAlsoForgetsTheFeedbackFilters)
{
    const std::vector<std::pair<float, float>> filters = {{0.5f, 0.0f}, {1.0f, 0.25f}, {0.4f, 0.3f}};
    for (const bool viaReset : {true, false})
        for (const auto& [hi, lo] : filters)
        {
            SCOPED_TRACE(std::string(viaReset ? "reset" : "switched off and on") + ", Filter_Hi " +
                         std::to_string(hi) + ", Filter_Lo " + std::to_string(lo));
            cDelayRig rig(noise);
            rig.set("Time", 0.1f);
            rig.set("Filter_Hi", hi);
            rig.set("Filter_Lo", lo);
            rig.bench.run(30);
            if (viaReset)
                rig.bench.set("FX_ResetCounter", 1.0f);
            else
            {
                rig.set("Enable", 0.0f);
                rig.bench.run(8);
                rig.set("Enable", 1.0f);
            }
            rig.bench.source->silent = true;
            for (int b = 0; b < 10; ++b)
            {
                const Block::cAudioBatchBuffer& batch = rig.bench.step();
                ASSERT_EQ(batch.fGain, 1.0f) << "the tail runs";
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < Block::kBatchSize; ++i)
                        ASSERT_EQ(batch.fChannels[c][i], 0.0f) << "batch " << b << ", channel " << c;
            }
        }
}

// After the input stops the tail is trunc(2·n·s) + trunc(−13.815511·n / ln Level) samples with
// n = ceil(T·rate), counted down 64 per batch; then silent batches pass untouched.
TEST(DelayBlockTest, TailLastsUntilTheEchoesFallBy120Decibels)
{
    struct cCase
    {
        float swing;
        float level;
    };
    for (const cCase& c : {cCase{1.0f, 0.5f}, cCase{0.5f, 0.67f}, cCase{0.0f, 0.0f}, cCase{0.5f, -0.5f}})
    {
        cDelayRig rig(noise);
        rig.set("Time", kTime);
        rig.set("Swing", c.swing);
        rig.set("Level", c.level);
        rig.bench.run(4);
        rig.bench.source->silent = true;

        const double n = std::ceil(0.015625 * 44100.0);
        const double s = c.swing * 0.5 + 0.25;
        double r = 0.0;
        if (c.level > 0.0f)
            r = std::trunc(-13.815511 * n / std::log(static_cast<double>(c.level)));
        const auto tail = static_cast<int32_t>(std::trunc(2.0 * n * s) + r);
        const int32_t processed = (tail + 63) / 64;

        int32_t running = 0;
        for (int32_t b = 0; b < processed + 20; ++b)
        {
            const Block::cAudioBatchBuffer& batch = rig.bench.step();
            if (b == 0)
            {
                EXPECT_EQ(rig.block().getTail(), std::max(0, tail - 64)) << "Level " << c.level;
            }
            if (batch.fGain != 0.0f)
                ++running;
            else
                EXPECT_GE(b, processed) << "Level " << c.level;
        }
        EXPECT_EQ(running, processed) << "Level " << c.level << " Swing " << c.swing;
    }
}

TEST(DelayBlockTest, LevelNearOneNeverStops)
{
    cDelayRig rig(noise);
    rig.set("Time", 0.05f);
    rig.set("Level", 0.999f);
    rig.bench.run(4);
    rig.bench.source->silent = true;
    for (int b = 0; b < 3000; ++b)
        ASSERT_NE(rig.bench.step().fGain, 0.0f) << "batch " << b;
}

TEST(DelayBlockTest, TimeZeroGivesTheShortestSpacing)
{
    cDelayRig rig(noise);
    rig.set("Time", 0.0f);
    rig.bench.step();
    EXPECT_EQ(rig.block().getEchoSpacing(), 0.00005f);
    // D = 2 × 44100 × 0.00005 = 4.41 samples.
    EXPECT_EQ(rig.block().getLineLengths().echo, 4);
    EXPECT_EQ(rig.block().getLineLengths().first, 2);
}

// Synchronised spacing: Time is a fraction of a four-beat bar at the selected tempo; a tempo that
// is absent, zero, negative or no number counts as 120 bpm.
TEST(DelayBlockTest, TempoSyncReadsTheSelectedTempo)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct cCase
    {
        float useHost;
        float hostTempo;
        float playerTempo;
        double seconds;
    };
    const cCase cases[] = {
        {1.0f, 60.0f, 150.0f, 1.0},  {1.7f, 60.0f, 150.0f, 1.0},  {0.0f, 60.0f, 150.0f, 0.4},
        {2.0f, 60.0f, 150.0f, 0.4},  {-1.0f, 60.0f, 150.0f, 0.4}, {1.0f, 0.0f, 150.0f, 0.5},
        {1.0f, -30.0f, 150.0f, 0.5}, {1.0f, nan, 150.0f, 0.5},    {1.0f, inf, 150.0f, 0.5},
        {0.0f, 60.0f, 0.0f, 0.5},    {1e30f, 60.0f, 150.0f, 0.4}, {nan, 60.0f, 150.0f, 0.4}};
    for (const cCase& c : cases)
    {
        cDelayRig rig(noise);
        rig.set("TempoSync", 1.0f);
        rig.set("Time", 0.25f);
        rig.bench.set("UseHostTempoRead", c.useHost);
        rig.bench.set("HostTempo", c.hostTempo);
        rig.bench.set("MidiPlayerTempoRead", c.playerTempo);
        rig.bench.step();
        EXPECT_NEAR(rig.block().getEchoSpacing(), c.seconds, 1e-6)
            << "use " << c.useHost << " host " << c.hostTempo << " player " << c.playerTempo;
        EXPECT_EQ(rig.block().getLineLengths().echo, static_cast<int32_t>(2.0 * 44100 * c.seconds));
    }

    // Made by the block, "MidiPlayerTempoRead" is 120.
    cDelayRig rig(noise);
    rig.set("TempoSync", 1.0f);
    rig.set("Time", 0.25f);
    rig.bench.step();
    EXPECT_NEAR(rig.block().getEchoSpacing(), 0.5, 1e-6);
}

// Without an engine there is no "HostTempo": the block must neither read id −1 nor fault.
TEST(DelayBlockTest, MissingHostTempoRunsAt120)
{
    ChainTest::cChainEnvironment env;
    ASSERT_LT(env.store->find("HostTempo"), 0);
    auto source = std::make_shared<ChainTest::cFunctionSource>(env.args("cSource", "Root/Source"), noise, 2);
    const Block::pBlock block = Block::createDelayBlock(env.args("cDelay", "Root/Dl", "Dl_"));
    block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
    block->prepare(44100.0f);
    env.set("Dl_Enable", 1.0f);
    env.set("Dl_TempoSync", 1.0f);
    env.set("Dl_Time", 0.25f);
    env.set("UseHostTempoRead", 1.0f);
    Block::cAudioBatchBuffer output(2);
    int32_t stamp = 0;
    for (int b = 0; b < 4; ++b)
    {
        env.deliver();
        ChainTest::pullBatch(block, "out", output, stamp);
        stamp = Block::nextTimeStamp(stamp);
        for (int i = 0; i < Block::kBatchSize; ++i)
            ASSERT_TRUE(std::isfinite(output.fChannels[0][i]));
    }
    EXPECT_NEAR(static_cast<Block::cDelayBlock&>(*block).getEchoSpacing(), 0.5, 1e-6);
    EXPECT_LT(env.store->find("HostTempo"), 0) << "the block does not make the engine's key";
}

// Spacings beyond the lines (a huge Time) clamp to capacity − 1 and the tail stays finite; an infinite Time is
// no number the block can use and counts as the default.
TEST(DelayBlockTest, HugeSpacingClampsToTheLines)
{
    {
        cDelayRig untouched(noise);
        untouched.bench.step();
        cDelayRig rig(noise);
        rig.set("Time", std::numeric_limits<float>::infinity());
        rig.bench.step();
        EXPECT_EQ(rig.block().getChannel(0).evenLine.getSize(), untouched.block().getChannel(0).evenLine.getSize());
        EXPECT_EQ(rig.block().getChannel(1).firstLine.getSize(), untouched.block().getChannel(1).firstLine.getSize());
    }
    for (float time : {1e3f, 1e30f})
    {
        cDelayRig rig(noise);
        rig.set("Time", time);
        rig.set("Level", 0.998f);
        rig.bench.step();
        const int32_t capacity = Block::delayLineCapacity(44100.0f);
        EXPECT_EQ(capacity, 176400);
        EXPECT_EQ(rig.block().getLineLengths().echo, 2 * capacity - 1) << time;
        EXPECT_EQ(rig.block().getLineLengths().first, capacity - 1) << time;
        rig.bench.source->silent = true;
        EXPECT_EQ(rig.bench.step().fGain, 1.0f);
        EXPECT_GT(rig.block().getTail(), 1000000) << time;
    }
    EXPECT_EQ(Block::delayLineCapacity(192000.0f), 524288);
}

// A pending gain on the input batch scales what enters the lines, not the echoes of earlier batches.
TEST(DelayBlockTest, InputGainScalesTheEchoesOfItsOwnBatch)
{
    cDelayRig rig(impulse);
    rig.set("Time", kTime);
    rig.set("Level", 0.5f);
    rig.bench.source->gain = 0.5f;
    rig.bench.step();
    rig.bench.source->gain = 1.0f;
    std::vector<float> out(64, 0.0f);
    const std::vector<float> rest = rig.bench.run(30);
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_NEAR(out[688], 0.5f, 1e-6f);
    EXPECT_NEAR(out[1378], 0.25f, 1e-6f);
}

// Level moved while a 220 Hz sine at 0.5 plays: the output goes from one steady level to the other
// without a burst, no peak more than 1 dB above the larger of the two (the lines hold the signal, the
// level acts on the way out), at 44.1 and 96 kHz.
TEST(DelayBlockTest, LevelMovesRiseSmoothlyToTheNewOutput)
{
    // (A large feedback builds its echoes up over several spacings, and their sum may pass its steady
    // value on the way as it does when the sine starts: the moves here are the ones gain staging decides.)
    const std::pair<float, float> moves[] = {{0.0f, 0.02f}, {0.0f, 0.05f}, {0.0f, 0.1f}, {0.5f, 0.0f},
                                             {0.9f, 0.02f}, {0.02f, 0.0f}};
    for (const double rate : {44100.0, 96000.0})
        for (const auto& [from, to] : moves)
        {
            cDelayRig rig(
                [rate](int64_t n, int32_t) {
                    return static_cast<float>(0.5 * std::sin(2.0 * pi * 220.0 * static_cast<double>(n) / rate));
                },
                static_cast<float>(rate));
            rig.set("Time", 0.3f);
            rig.set("Level", from);
            const auto batches = [rate](double seconds) { return static_cast<int32_t>(seconds * rate / 64.0); };
            const auto peak = [](const std::vector<float>& x) {
                double p = 0.0;
                for (const float v : x)
                    p = std::max(p, std::fabs(static_cast<double>(v)));
                return p;
            };
            rig.bench.run(batches(3.0));
            const double before = peak(rig.bench.run(batches(0.5)));
            rig.set("Level", to);
            const double moving = peak(rig.bench.run(batches(3.0)));
            const double after = peak(rig.bench.run(batches(0.5)));
            ASSERT_GT(std::min(before, after), 0.1);
            EXPECT_LE(20.0 * std::log10(moving / std::max(before, after)), 1.0)
                << from << " -> " << to << " at " << rate << ": peak " << moving << ", steady " << before << " and "
                << after;
        }
}
