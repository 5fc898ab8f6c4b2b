#include "platform/dynamics/SimpleCompBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ChainBlockTestSupport.h"

using namespace ChainTest;

namespace
{

constexpr int32_t kCompBatch = Block::kBatchSize;
constexpr float kCompRate = 44100.0f;

double dbToGain(double db) { return std::pow(10.0, db / 20.0); }
// The reduction of a steady level `over` dB above the threshold at "Ratio" r, in dB.
double steadyReduction(double over, double r) { return over * (std::pow(8.0, -r) - 1.0); }

float compSine(int64_t n, double hertz, double amplitude)
{
    return static_cast<float>(amplitude * std::sin(2.0 * M_PI * hertz * double(n) / kCompRate));
}

class SimpleCompBlockTest : public ::testing::Test
{
protected:
    Block::pBlock makeComp(const std::string& argument = "", const std::string& prefix = "C_")
    {
        Block::pBlock block = Block::createSimpleCompBlock(env.args("cSimpleComp", "Root/" + prefix, prefix, argument));
        BlockTest::connect(source, "out", block, "in");
        if (block->getPortManager()->findPort("insidechain") >= 0)
            BlockTest::connect(sideChain, "out", block, "insidechain");
        block->prepare(kCompRate);
        return block;
    }

    static const Block::cSimpleCompBlock& comp(const Block::pBlock& block)
    {
        return static_cast<const Block::cSimpleCompBlock&>(*block);
    }

    // Runs batches first … first+count-1, delivering the store's queue before each as the engine does.
    void run(const Block::pBlock& block, int32_t first, int32_t count, Block::cAudioBatchBuffer& batch)
    {
        for (int32_t b = first; b < first + count; ++b)
        {
            env.deliver();
            pullBatch(block, "out", batch, b * kCompBatch);
        }
    }

    cChainEnvironment env;
    std::shared_ptr<cFunctionSource> source = std::make_shared<cFunctionSource>(
        env.args("cSource", "Root/Source"), [](int64_t n, int32_t c) { return compSine(n, c ? 700.0 : 500.0, 0.5); });
    std::shared_ptr<cFunctionSource> sideChain = std::make_shared<cFunctionSource>(
        env.args("cSide", "Root/Side"), [](int64_t, int32_t) { return 0.0f; });
    Block::cAudioBatchBuffer out{2};
};

} // namespace

TEST_F(SimpleCompBlockTest, ParametersAndMeterKeys)
{
    const Block::pBlock block = makeComp();
    const char* order[] = {"C_Enable",    "C_Threshold", "C_Ratio",           "C_Attack",    "C_Release",
                           "C_Averaging", "C_GainComp",  "C_HiPassSidechain", "C_GuiFeedback", "GuiWindowIsOpen"};
    const float defaults[] = {1.0f, 0.0f, 0.5f, 0.1133841f, 0.16453017f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f};
    int previous = -1;
    for (size_t i = 0; i < std::size(order); ++i)
    {
        SCOPED_TRACE(order[i]);
        const int id = env.store->find(order[i]);
        ASSERT_GT(id, previous);
        previous = id;
        EXPECT_EQ(env.store->getFloat(id), defaults[i]); // prepare has set the meter to 0
    }
    EXPECT_EQ(env.get("C_GuiFeedback.AudioToGui"), 1.0f);
    EXPECT_NE(env.store->find("C_Ratio.meta"), -1);
    EXPECT_EQ(block->getPortManager()->findPort("insidechain"), -1);
}

// Settings under which the gain is exactly 1: the signal stays below a 0 dB threshold, or the ratio is 1:1.
TEST_F(SimpleCompBlockTest, NoReductionBelowThresholdOrAtUnityRatio)
{
    struct Case
    {
        float threshold, ratio, averaging;
    };
    for (const Case& c : {Case{0.0f, 0.5f, 1.0f}, Case{0.0f, 1.0f, 0.0f}, Case{0.5f, 0.0f, 1.0f}, Case{1.0f, 0.0f, 0.0f}})
    {
        SCOPED_TRACE(::testing::Message() << c.threshold << " " << c.ratio << " " << c.averaging);
        env.set("C_Threshold", c.threshold);
        env.set("C_Ratio", c.ratio);
        env.set("C_Averaging", c.averaging);
        const Block::pBlock block = makeComp();
        for (int32_t b = 0; b < 100; ++b)
        {
            run(block, b, 1, out);
            for (int32_t ch = 0; ch < 2; ++ch)
                for (int32_t i = 0; i < kCompBatch; ++i)
                    ASSERT_EQ(out.fChannels[ch][i] * out.fGain, source->at(int64_t(b) * kCompBatch + i, ch)) << b;
        }
    }
}

// A steady level over the threshold settles at the ratio's reduction plus the make-up, through the
// block's own attack and release laws; peak detector on constant levels.
TEST_F(SimpleCompBlockTest, SteadyOvershootSettlesAtTheRatiosReduction)
{
    struct Case
    {
        float threshold, ratio, gainComp;
        double overDb;
    };
    for (const Case& c : {Case{0.5f, 0.5f, 1.0f, 12.0}, Case{0.5f, 1.0f, 0.0f, 12.0}, Case{0.25f, 0.25f, 1.0f, 6.0},
                          Case{0.0f, 1.0f, 1.0f, 48.0}, Case{0.0f, 0.5f, 1.0f, 48.0}})
    {
        SCOPED_TRACE(::testing::Message() << c.threshold << " " << c.ratio << " " << c.overDb);
        const double thresholdDb = -48.0 * c.threshold;
        const double level = dbToGain(thresholdDb + c.overDb);
        source->wave = [level](int64_t n, int32_t ch) { return static_cast<float>((n % 3 == ch ? -1 : 1) * level); };
        env.set("C_Threshold", c.threshold);
        env.set("C_Ratio", c.ratio);
        env.set("C_GainComp", c.gainComp);
        env.set("C_Averaging", 0.0f);
        const Block::pBlock block = makeComp();
        run(block, 0, 400, out);
        const double reduction = steadyReduction(c.overDb, c.ratio);
        const double makeUp = c.gainComp > 0 ? 0.25 * thresholdDb * (std::pow(8.0, -c.ratio) - 1.0) : 0.0;
        EXPECT_NEAR(comp(block).getLastReduction(), reduction, 0.01);
        for (int32_t i = 0; i < kCompBatch; ++i)
            EXPECT_NEAR(out.fChannels[1][i] / source->at(399 * kCompBatch + i, 1), dbToGain(makeUp + reduction), 1e-3);
    }
    // The figures of the two documented cases.
    EXPECT_NEAR(0.25 * -24.0 * (std::pow(8.0, -0.5) - 1.0), 3.88, 0.005);
    EXPECT_NEAR(steadyReduction(12.0, 0.5), -7.76, 0.005);
    EXPECT_NEAR(steadyReduction(48.0, 1.0), -42.0, 1e-9);
    EXPECT_NEAR(steadyReduction(48.0, 0.5), -31.03, 0.005);
}

// A step onto the threshold approaches the steady reduction with the attack time constant (a * a s).
TEST_F(SimpleCompBlockTest, AttackAndReleaseFollowTheirTimeConstants)
{
    env.set("C_Averaging", 0.0f);
    env.set("C_Attack", 0.5f);  // a = 0.36473373, 133 ms
    env.set("C_Release", 0.5f); // r = 0.75710675, 573 ms
    const double attackSeconds = std::pow(0.5 * 0.6847461 + 0.02236068, 2.0);
    const double releaseSeconds = std::pow(0.5 * 1.3142135 + 0.1, 2.0);
    const double level = dbToGain(24.0);
    bool loud = true;
    source->wave = [&loud, level](int64_t, int32_t) { return static_cast<float>(loud ? level : 1.0); };
    const Block::pBlock block = makeComp();
    const int32_t batches = 50;
    run(block, 0, batches, out);
    const double t = double(batches * kCompBatch) / kCompRate;
    // Envelope in dB over the threshold: 24 (1 - exp(-t / tau)).
    EXPECT_NEAR(comp(block).getEnvelope(), 24.0 * (1.0 - std::exp(-t / attackSeconds)), 0.05);
    const double reached = comp(block).getEnvelope();
    loud = false; // 0 dB: exactly at the threshold, so the overshoot is 0
    run(block, batches, batches, out);
    EXPECT_NEAR(comp(block).getEnvelope(), reached * std::exp(-t / releaseSeconds), 0.05);
}

TEST_F(SimpleCompBlockTest, EnableOtherThanOneBypassesAndResetsTheDetector)
{
    env.set("C_Threshold", 0.5f);
    const Block::pBlock block = makeComp();
    run(block, 0, 50, out);
    EXPECT_LT(comp(block).getLastReduction(), -1.0f);
    env.set("C_Enable", 0.5f);
    run(block, 50, 4, out); // the switch cross-fades over 5 ms (221 samples)
    int32_t b = 54;
    for (const float enable : {0.5f, 0.0f, 2.0f})
    {
        env.set("C_Enable", enable);
        run(block, b, 1, out);
        for (int32_t i = 0; i < kCompBatch; ++i)
            ASSERT_EQ(out.fChannels[0][i], source->at(b * kCompBatch + i, 0));
        EXPECT_EQ(comp(block).getEnvelope(), 1e-25f);
        ++b;
    }
}

// Switching "Enable" either way cross-fades: no sample steps further than the signal itself does in the steady
// states on either side. A tone under the threshold has the make-up gain alone (x3.35 at threshold 1, ratio 1); a
// loud one without make-up is reduced about 16 dB. Switched on, a tone over the threshold swells while the
// detector attacks from rest, as it does when the tone begins after a silence; so the switch-on cases keep the
// compressed gain from rising above that of its steady state.
TEST_F(SimpleCompBlockTest, EnableCrossFadesWithoutAStep)
{
    struct Case
    {
        const char* name;
        double amplitude;
        float threshold, ratio, gainComp;
        bool switchOn;
    };
    const Case cases[] = {
        {"make-up alone, off", 0.001, 1.0f, 1.0f, 1.0f, false},
        {"make-up alone, on", 0.001, 1.0f, 1.0f, 1.0f, true},
        {"reduction alone, off", 0.5, 0.5f, 1.0f, 0.0f, false},
        {"reduction alone, on", 0.5, 0.5f, 1.0f, 0.0f, true},
        {"reduction with make-up, off", 0.06, 1.0f, 1.0f, 1.0f, false},
    };
    int prefixes = 0;
    for (const float rate : {44100.0f, 96000.0f})
        for (const Case& c : cases)
        {
            SCOPED_TRACE(::testing::Message() << c.name << " at " << rate);
            const std::string prefix = "E" + std::to_string(prefixes++) + "_";
            env.set((prefix + "Threshold").c_str(), c.threshold);
            env.set((prefix + "Ratio").c_str(), c.ratio);
            env.set((prefix + "GainComp").c_str(), c.gainComp);
            env.set((prefix + "Enable").c_str(), c.switchOn ? 0.0f : 1.0f);
            source->wave = [&c, rate](int64_t n, int32_t) {
                return static_cast<float>(c.amplitude * std::sin(2.0 * M_PI * 500.0 * double(n) / rate));
            };
            const Block::pBlock block = makeComp("", prefix);
            block->prepare(rate);
            float previous = 0.0f;
            // The largest step between neighbouring output samples over count batches from first.
            auto largestStep = [&](int32_t first, int32_t count) {
                double largest = 0.0;
                for (int32_t b = first; b < first + count; ++b)
                {
                    run(block, b, 1, out);
                    for (int32_t i = 0; i < kCompBatch; ++i)
                    {
                        const float y = out.fChannels[0][i] * out.fGain;
                        if (b > 0 || i > 0)
                            largest = std::max(largest, std::fabs(double(y) - double(previous)));
                        previous = y;
                    }
                }
                return largest;
            };
            const int32_t settle = static_cast<int32_t>(rate / kCompBatch); // a second
            largestStep(0, settle);
            const double before = largestStep(settle, 20);
            env.set((prefix + "Enable").c_str(), c.switchOn ? 1.0f : 0.0f);
            const double atSwitch = largestStep(settle + 20, 40); // the fade and the attack or release after it
            largestStep(settle + 60, settle);
            const double after = largestStep(2 * settle + 60, 20);
            const double steady = std::max(before, after);
            EXPECT_GT(steady, 0.0);
            EXPECT_LE(atSwitch, 1.1 * steady) << "before " << before << ", after " << after;
        }
}

// Squares are summed: identical channels read 3 dB above one channel's level.
TEST_F(SimpleCompBlockTest, RmsOfIdenticalChannelsReadsThreeDecibelsAboveOne)
{
    source->wave = [](int64_t, int32_t) { return 0.1f; }; // -20 dB on each channel
    env.set("C_Threshold", 1.0f);                          // -48 dB
    env.set("C_Ratio", 1.0f);
    env.set("M_Threshold", 1.0f);
    env.set("M_Ratio", 1.0f);
    const Block::pBlock stereo = makeComp();
    const Block::pBlock mono = makeComp("mono", "M_");
    Block::cAudioBatchBuffer monoOut{1};
    run(stereo, 0, 400, out);
    run(mono, 0, 400, monoOut);
    EXPECT_NEAR(comp(stereo).getEnvelope(), 28.0 + 10.0 * std::log10(2.0), 0.01);
    EXPECT_NEAR(comp(mono).getEnvelope(), 28.0, 0.01);
    EXPECT_EQ(monoOut.fNumChannels, 1);
}

// The mean square follows a step with a 5 ms time constant.
TEST_F(SimpleCompBlockTest, RmsAveragesOverFiveMilliseconds)
{
    source->wave = [](int64_t, int32_t c) { return c ? 0.5f : -0.25f; }; // p = 0.3125
    for (const float rate : {44100.0f, 96000.0f})
    {
        const Block::pBlock block = makeComp("", rate == 44100.0f ? "C_" : "D_");
        block->prepare(rate);
        for (int32_t b = 0; b < 3; ++b)
        {
            run(block, b, 1, out);
            const double n = (b + 1) * kCompBatch;
            EXPECT_NEAR(comp(block).getMeanSquare(), 0.3125 * (1.0 - std::exp(-n / (rate * 0.005))), 1e-5) << rate;
        }
    }
}

TEST_F(SimpleCompBlockTest, MeterShowsTheDeepestReductionWhileTheWindowIsOpen)
{
    source->wave = [](int64_t, int32_t) { return static_cast<float>(dbToGain(48.0)); };
    env.set("C_Averaging", 0.0f);
    env.set("C_Ratio", 1.0f);
    const Block::pBlock block = makeComp();
    run(block, 0, 200, out);
    EXPECT_EQ(env.get("C_GuiFeedback"), 0.0f) << "closed window: no meter writes";
    env.set("GuiWindowIsOpen", 1.0f);
    run(block, 200, 16, out);
    EXPECT_EQ(env.get("C_GuiFeedback"), 1.0f); // 42 dB is beyond the meter's 36
    env.set("C_Ratio", 0.5f);
    run(block, 216, 400, out);
    EXPECT_NEAR(env.get("C_GuiFeedback"), 31.03 / 36.0, 0.002);
    env.set("C_Enable", 0.0f);
    run(block, 616, 1, out);
    EXPECT_EQ(env.get("C_GuiFeedback"), 0.0f);
}

// A batch whose flag is a gain is detected at the level it stands for.
TEST_F(SimpleCompBlockTest, BatchGainIsAppliedBeforeDetection)
{
    env.set("C_Averaging", 0.0f);
    env.set("C_Threshold", 0.5f);
    source->wave = [](int64_t, int32_t) { return 0.5f; };
    const Block::pBlock halved = makeComp();
    source->gain = 0.25f;
    run(halved, 0, 300, out);
    const float reductionFlagged = comp(halved).getLastReduction();
    EXPECT_EQ(out.fGain, 1.0f);

    source->gain = 1.0f;
    source->wave = [](int64_t, int32_t) { return 0.125f; };
    const Block::pBlock plain = makeComp("", "P_");
    env.set("P_Averaging", 0.0f);
    env.set("P_Threshold", 0.5f);
    Block::cAudioBatchBuffer plainOut{2};
    run(plain, 0, 300, plainOut);
    EXPECT_EQ(reductionFlagged, comp(plain).getLastReduction());
    EXPECT_EQ(out.fChannels[0][5], plainOut.fChannels[0][5]);
}

// The side chain alone drives the gain; a silent or sleeping side chain counts as level 0, never as
// whatever it played last.
TEST_F(SimpleCompBlockTest, SideChainDucksTheMainSignalAndSilenceReleases)
{
    env.set("C_Averaging", 0.0f);
    env.set("C_Threshold", 0.5f);
    env.set("C_GainComp", 0.0f);
    source->wave = [](int64_t n, int32_t) { return (n % 2 ? 1.0f : -1.0f) * 0.001f; }; // far below threshold
    sideChain->wave = [](int64_t, int32_t) { return static_cast<float>(dbToGain(-12.0)); };
    const Block::pBlock block = makeComp("sidechain");
    ASSERT_TRUE(comp(block).hasSideChain());
    run(block, 0, 300, out);
    EXPECT_NEAR(comp(block).getLastReduction(), steadyReduction(12.0, 0.5), 0.01);
    EXPECT_NEAR(out.fChannels[0][0] / source->at(299 * kCompBatch, 0), dbToGain(steadyReduction(12.0, 0.5)), 1e-3);

    sideChain->silent = true;
    run(block, 300, 600, out); // well past the release
    EXPECT_GT(comp(block).getLastReduction(), -0.01f);

    // Loud main signal, silent side chain from the start: the gain stays exactly 1.
    source->wave = [](int64_t, int32_t) { return 0.9f; };
    const Block::pBlock fresh = makeComp("sidechain", "F_");
    env.set("F_Threshold", 1.0f);
    env.set("F_GainComp", 0.0f);
    run(fresh, 0, 100, out);
    for (int32_t i = 0; i < kCompBatch; ++i)
        EXPECT_EQ(out.fChannels[1][i], 0.9f);
}

// A side-chain batch narrowed to one channel by its source is read as far as it goes: the second
// channel counts as silence, not as whatever the buffer held.
TEST_F(SimpleCompBlockTest, NarrowSideChainIsReadOnlyAsFarAsItGoes)
{
    struct cNarrowingSource : cFunctionSource
    {
        using cFunctionSource::cFunctionSource;
        void process(int32_t port, Block::cAudioBatchBuffer& batch) noexcept override
        {
            batch.fNumChannels = 1;
            cFunctionSource::process(port, batch);
        }
    };
    env.set("C_Averaging", 0.0f);
    env.set("C_Threshold", 0.5f);
    env.set("C_GainComp", 0.0f);
    source->wave = [](int64_t, int32_t) { return 0.001f; };
    sideChain = std::make_shared<cNarrowingSource>(env.args("cSide", "Root/Side"), [](int64_t, int32_t c) {
        return static_cast<float>(dbToGain(c == 0 ? -18.0 : 0.0)); // a second channel would read 24 dB over
    });
    const Block::pBlock block = makeComp("sidechain");
    run(block, 0, 300, out);
    EXPECT_NEAR(comp(block).getLastReduction(), steadyReduction(6.0, 0.5), 0.01);
}

TEST_F(SimpleCompBlockTest, SideChainHighPassRemovesLowTonesFromDetection)
{
    env.set("C_Averaging", 0.0f);
    env.set("C_Threshold", 0.25f); // -12 dB: a full-scale 20 Hz tone is 12 dB over
    env.set("C_GainComp", 0.0f);
    source->wave = [](int64_t, int32_t) { return 0.25f; };
    sideChain->wave = [](int64_t n, int32_t) { return compSine(n, 20.0, 1.0); };
    const Block::pBlock block = makeComp("sidechain");
    float deepest = 0.0f;
    for (int32_t b = 0; b < 700; ++b)
    {
        run(block, b, 1, out);
        deepest = std::min(deepest, comp(block).getLastReduction());
    }
    EXPECT_LT(deepest, -5.0f);

    // 20 Hz lies two octaves under the 80 Hz second-order high-pass: about 24 dB down, under the threshold.
    env.set("F_HiPassSidechain", 1.0f);
    env.set("F_Averaging", 0.0f);
    env.set("F_Threshold", 0.25f);
    const Block::pBlock filtered = makeComp("sidechain", "F_");
    deepest = 0.0f;
    for (int32_t b = 0; b < 700; ++b)
    {
        run(filtered, b, 1, out);
        if (b > 100)
            deepest = std::min(deepest, comp(filtered).getLastReduction());
    }
    EXPECT_GT(deepest, -0.01f);
}

TEST_F(SimpleCompBlockTest, WithoutSideChainTheHighPassSwitchChangesNothing)
{
    source->wave = [](int64_t n, int32_t) { return compSine(n, 20.0, 1.0); };
    env.set("C_Threshold", 0.25f);
    env.set("H_Threshold", 0.25f);
    env.set("H_HiPassSidechain", 1.0f);
    const Block::pBlock plain = makeComp();
    const Block::pBlock switched = makeComp("", "H_");
    Block::cAudioBatchBuffer other{2};
    for (int32_t b = 0; b < 300; ++b)
    {
        run(plain, b, 1, out);
        run(switched, b, 1, other);
        for (int32_t i = 0; i < kCompBatch; ++i)
            ASSERT_EQ(out.fChannels[0][i], other.fChannels[0][i]);
    }
    EXPECT_GT(comp(plain).getEnvelope(), 1.0f) << "the tone must be compressed";
}

// One sample that is no number, in the signal or in the side chain (through its high-pass), does not end the
// compression: a tone 12 dB over the threshold is soon reduced as much again as the same tone without it.
TEST_F(SimpleCompBlockTest, ASampleThatIsNoNumberDoesNotEndCompression)
{
    struct Case
    {
        const char* name;
        bool sideChain;
        float averaging;
    };
    const Case cases[] = {
        {"signal, RMS", false, 1.0f},
        {"side chain through the high-pass, RMS", true, 1.0f},
        {"side chain through the high-pass, peak", true, 0.0f},
    };
    // Sines of amplitude 0.5 on both channels: squares summed, the RMS level is 0.5, -6.02 dB; the threshold
    // stands 12 dB under it.
    const double levelDb = 20.0 * std::log10(0.5);
    const float threshold = static_cast<float>((12.0 - levelDb) / 48.0);
    constexpr int64_t poisonAt = 100 * kCompBatch + 10;
    bool poison = false;
    const auto tone = [&poison](int64_t n, int32_t c) {
        if (poison && n == poisonAt && c == 0)
            return std::numeric_limits<float>::quiet_NaN();
        return compSine(n, c ? 1100.0 : 900.0, 0.5);
    };
    int prefixes = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.sideChain)
        {
            source->wave = [](int64_t, int32_t) { return 0.001f; };
            sideChain->wave = tone;
        }
        else
            source->wave = tone;
        float reduction[2] = {0.0f, 0.0f};
        float gain[2] = {0.0f, 0.0f};
        for (const bool poisoned : {false, true})
        {
            const std::string prefix = "N" + std::to_string(prefixes++) + "_";
            env.set((prefix + "Threshold").c_str(), threshold);
            env.set((prefix + "GainComp").c_str(), 0.0f);
            env.set((prefix + "Averaging").c_str(), c.averaging);
            env.set((prefix + "HiPassSidechain").c_str(), 1.0f);
            const Block::pBlock block = makeComp(c.sideChain ? "sidechain" : "", prefix);
            poison = poisoned;
            run(block, 0, 400, out);
            reduction[poisoned] = comp(block).getLastReduction();
            gain[poisoned] = out.fChannels[1][kCompBatch - 1] / source->at(400 * kCompBatch - 1, 1);
        }
        poison = false;
        EXPECT_NEAR(reduction[1], reduction[0], 0.01);
        EXPECT_NEAR(gain[1], gain[0], 1e-3);
        if (c.averaging != 0.0f)
            EXPECT_NEAR(reduction[0], steadyReduction(12.0, 0.5), 0.3); // -7.76 dB, give or take the ripple
        else
            EXPECT_LT(reduction[0], -3.0f);
    }
}

// "Ratio" moved over a signal 24 dB above the threshold: the gain the user hears goes from the old ratio's steady
// reduction to the new one's (closed form) along a glide, never by more than a quarter decibel from one sample to
// the next (a new ratio at once would step it by up to 21 dB).
TEST_F(SimpleCompBlockTest, RatioMovedMidSignalGlidesWithoutAStep)
{
    struct Case
    {
        float from, to, gainComp;
    };
    const Case cases[] = {{0.0f, 1.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.25f, 0.75f, 1.0f}};
    int prefixes = 0;
    for (const float rate : {44100.0f, 48000.0f, 96000.0f})
        for (const Case& c : cases)
        {
            SCOPED_TRACE(::testing::Message() << "Ratio " << c.from << " to " << c.to << ", GainComp " << c.gainComp
                                              << " at " << rate);
            const std::string prefix = "R" + std::to_string(prefixes++) + "_";
            const double thresholdDb = -24.0;
            const double level = dbToGain(thresholdDb + 24.0);
            // A constant magnitude with changing signs: the peak detector reads a steady level.
            source->wave = [level](int64_t n, int32_t ch) {
                return static_cast<float>((n % 3 == ch ? -1 : 1) * level);
            };
            env.set((prefix + "Threshold").c_str(), 0.5f);
            env.set((prefix + "Ratio").c_str(), c.from);
            env.set((prefix + "GainComp").c_str(), c.gainComp);
            env.set((prefix + "Averaging").c_str(), 0.0f);
            const Block::pBlock block = makeComp("", prefix);
            block->prepare(rate);
            // The gain in dB of every output sample of count batches from first.
            auto gains = [&](int32_t first, int32_t count) {
                std::vector<double> db;
                for (int32_t b = first; b < first + count; ++b)
                {
                    run(block, b, 1, out);
                    for (int32_t i = 0; i < kCompBatch; ++i)
                        db.push_back(20.0 * std::log10(std::fabs(double(out.fChannels[0][i]) * out.fGain / level)));
                }
                return db;
            };
            auto steadyDb = [&](float ratio) {
                const double makeUp = c.gainComp > 0.0f ? 0.25 * thresholdDb * (std::pow(8.0, -ratio) - 1.0) : 0.0;
                return makeUp + steadyReduction(24.0, ratio);
            };
            const int32_t second = static_cast<int32_t>(rate / kCompBatch);
            const std::vector<double> before = gains(0, second);
            EXPECT_NEAR(before.back(), steadyDb(c.from), 0.01);
            env.set((prefix + "Ratio").c_str(), c.to);
            const std::vector<double> moving = gains(second, second);
            EXPECT_NEAR(moving.back(), steadyDb(c.to), 0.01);
            double previous = before.back();
            double largest = 0.0;
            for (const double db : moving)
            {
                largest = std::max(largest, std::fabs(db - previous));
                previous = db;
            }
            EXPECT_LE(largest, 0.25);
        }
}
