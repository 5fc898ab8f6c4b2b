#include "platform/effects/PhaserBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "../../tamber/sampler/LargestStep.h"
#include "EffectBlockTestSupport.h"

namespace
{

using EffectTest::cEffectBench;

using std::numbers::pi;

using EffectTest::noise;

struct cPhaserRig
{
    explicit cPhaserRig(std::function<float(int64_t, int32_t)> wave = noise, float rate = 44100.0f,
                        int32_t channels = 2)
        : bench(rate)
    {
        bench.make(&Block::createPhaserBlock, "Ph_", "", std::move(wave), channels);
        set("Enable", 1.0f);
    }
    Block::cPhaserBlock& block() const { return static_cast<Block::cPhaserBlock&>(*bench.block); }
    void set(const char* name, float value) const { bench.set(("Ph_" + std::string(name)).c_str(), value); }

    cEffectBench bench;
};

} // namespace

TEST(PhaserBlockTest, StagesScaleWithTheRateAndClamp)
{
    struct cCase
    {
        float rate;
        float stages;
        int32_t count;
    };
    for (const cCase& c : {cCase{48000.0f, 20.0f, 22}, cCase{48000.0f, 200.0f, 104}, cCase{44100.0f, 20.0f, 20},
                           cCase{96000.0f, 20.0f, 44}, cCase{44100.0f, 0.0f, 1}, cCase{44100.0f, 3.4f, 3}})
    {
        cPhaserRig rig(noise, c.rate);
        rig.set("Stages", c.stages);
        rig.bench.step();
        EXPECT_EQ(rig.block().getStageCount(), c.count) << c.rate << " Hz, Stages " << c.stages;
    }
}

TEST(PhaserBlockTest, FeedbackIsHeldWithinItsRange)
{
    for (const auto& [feedback, used] : {std::pair{1.0f, 0.97f}, {0.0f, 0.01f}, {0.5f, 0.5f}, {-3.0f, 0.01f}})
    {
        cPhaserRig rig;
        rig.set("Feedback", feedback);
        rig.bench.step();
        EXPECT_FLOAT_EQ(rig.block().getFeedback(), used) << feedback;
    }
}

TEST(PhaserBlockTest, FreeRateFollowsItsLaw)
{
    for (const auto& [rate, hz] : {std::pair{0.5f, 0.9}, {1.0f, 12.0}, {0.0f, 0.01}, {0.25f, 0.225 / 0.7125}})
    {
        cPhaserRig rig;
        rig.set("ModRate", rate);
        rig.set("ModShape", 0.0f);
        rig.bench.step();
        EXPECT_NEAR(rig.block().getFrequency(), hz, 1e-5 * std::fmax(1.0, hz)) << rate;
        EXPECT_NEAR(rig.block().getChannel(1).oscillator.frequency, hz, 1e-5 * std::fmax(1.0, hz));
    }
}

// Synced, the cycle is ModRate bars long and its phase is recomputed from the host clock every
// batch: at 120 bpm (half a bar a second) a half-bar cycle runs at 1 Hz.
TEST(PhaserBlockTest, TempoSyncFollowsTheHostClock)
{
    cPhaserRig rig;
    rig.set("TempoSync", 1.0f);
    rig.set("ModRate", 0.5f);
    rig.set("ModStereo", 0.0f);
    rig.bench.run(100);
    EXPECT_NEAR(rig.block().getFrequency(), 1.0f, 1e-6f);
    // Switch to a quarter-bar cycle: the phase jumps to the clock's position in it.
    rig.set("ModRate", 0.25f);
    rig.bench.step();
    const double barsAtStart = 100.0 * 64.0 * 0.5 / 44100.0;
    const double cycles = barsAtStart / 0.25;
    const double expected = std::fmod(cycles - std::floor(cycles) + 64.0 * 2.0 / 44100.0, 1.0);
    EXPECT_NEAR(rig.block().getChannel(0).oscillator.phase, expected, 1e-4);
    EXPECT_NEAR(rig.block().getFrequency(), 2.0f, 1e-6f);
}

TEST(PhaserBlockTest, LevelBalancesDryAndWet)
{
    for (const auto& [level, feedback] : {std::pair{0.0f, 0.75f}, {1.0f, 0.75f}, {1.0f, 0.3f}, {0.5f, 0.5f}})
    {
        cPhaserRig rig;
        rig.set("Level", level);
        rig.set("Feedback", feedback);
        rig.bench.step();
        const double g = std::pow(1.0 + feedback * level, -0.2);
        EXPECT_NEAR(rig.block().getDryGain(), std::sqrt(1.0 - level) * g, 1e-6) << level;
        EXPECT_NEAR(rig.block().getWetGain(), std::sqrt(level) * g, 1e-6) << level;
    }
}

TEST(PhaserBlockTest, StereoModulationOffsetsTheSecondChannel)
{
    struct cCase
    {
        float shape;
        float offset;
        bool half;
    };
    for (const cCase& c : {cCase{3.0f, 0.5f, true}, cCase{0.0f, 0.25f, false}, cCase{2.0f, 0.25f, true},
                           cCase{5.0f, 0.25f, false}, cCase{6.0f, 0.5f, false}})
    {
        cPhaserRig rig;
        rig.set("ModShape", c.shape);
        rig.set("ModRate", 1.0f);
        rig.bench.run(3);
        const auto& left = rig.block().getChannel(0).oscillator;
        const auto& right = rig.block().getChannel(1).oscillator;
        EXPECT_NEAR(wrapPhase(right.phase - left.phase), c.offset, 1e-5) << "shape " << c.shape;
        EXPECT_NEAR(left.frequency, c.half ? 6.0 : 12.0, 1e-4) << "shape " << c.shape;
        EXPECT_EQ(right.frequency, left.frequency);
    }
}

// With no sweep the chain is N fixed all-passes (k + z⁻¹)/(1 + k z⁻¹) inside a one-sample
// feedback loop: |Y/X| = wet / |1 − fb·z⁻¹·Hᴺ| on a sine.
TEST(PhaserBlockTest, FixedChainMatchesItsTransferFunction)
{
    const double rate = 44100.0;
    struct cCase
    {
        float phase;
        float feedback;
        double hz;
    };
    for (const cCase& c : {cCase{0.33f, 0.6f, 500.0}, cCase{0.33f, 0.6f, 1500.0}, cCase{0.1f, 0.9f, 800.0},
                           cCase{0.5f, 0.3f, 3000.0}})
    {
        cPhaserRig rig([&](int64_t n, int32_t) { return static_cast<float>(0.25 * std::sin(2 * pi * c.hz * n / rate)); },
                       44100.0f, 1);
        rig.set("ModDepth", 0.0f);
        rig.set("Phase", c.phase);
        rig.set("Feedback", c.feedback);
        const std::vector<float> out = rig.bench.run(400);
        const double y = std::fmax(0.01, c.phase * 32.0 / 20.0);
        const double k = (1.0 - y) / (1.0 + y);
        const std::complex<double> z1 = std::polar(1.0, -2.0 * pi * c.hz / rate);
        const std::complex<double> h = std::pow((k + z1) / (1.0 + k * z1), 20);
        const double wet = std::pow(1.0 + c.feedback, -0.2);
        const double expected = 0.25 * wet / std::abs(1.0 - static_cast<double>(c.feedback) * z1 * h);
        double largest = 0.0;
        for (size_t i = out.size() - 8192; i < out.size(); ++i)
            largest = std::fmax(largest, std::fabs(out[i]));
        EXPECT_NEAR(largest, expected, 0.01 * expected) << "phase " << c.phase << " fb " << c.feedback << " at " << c.hz;
    }
}

// Noise through the phaser, then the input turns into flagged silence: the ring its feedback keeps going plays
// out without a step, and then the phaser flags silence itself (no endless work over silence).
TEST(PhaserBlockTest, RingsOutOverSilenceWithoutAStepAndThenFallsSilent)
{
    struct cCase
    {
        float feedback, stages, phase;
    };
    for (const float rate : {44100.0f, 96000.0f})
        for (const cCase& c : {cCase{0.9f, 20.0f, 0.33f}, cCase{0.97f, 104.0f, 1.0f}, cCase{0.5f, 20.0f, 0.0f}})
        {
            SCOPED_TRACE(testing::Message() << "feedback " << c.feedback << " stages " << c.stages << " phase "
                                            << c.phase << " at " << rate << " Hz");
            cPhaserRig rig([](int64_t n, int32_t ch) { return 0.5f * noise(n, ch); }, rate);
            rig.set("Feedback", c.feedback);
            rig.set("Stages", c.stages);
            rig.set("Phase", c.phase);
            rig.bench.run(static_cast<int32_t>(0.25f * rate) / Block::kBatchSize);
            // Heard over the last 50 ms of input, then until the block flags silence (and 0.1 s after).
            const cEffectBench::cRingOut tail = rig.bench.ringOut();
            const std::vector<float>& heard = tail.heard;
            const size_t played = tail.played;
            const size_t cut = tail.cut;
            ASSERT_NE(cut, cEffectBench::cRingOut::kNone) << "never fell silent";
            // The ring decays with the feedback: it is gone long before the longest ring-out.
            EXPECT_LT(static_cast<float>(cut - played) / rate, 5.0f);
            float peak = 0.0f;
            for (const float v : heard)
                peak = std::fmax(peak, std::fabs(v));
            ASSERT_GT(peak, 0.01f);
            // Where the block falls silent, the ring has decayed to 80 dB below its peak: no step is heard.
            const size_t from = cut - std::min(cut, static_cast<size_t>(0.001f * rate));
            const std::vector<float> end(heard.begin() + static_cast<std::ptrdiff_t>(from), heard.end());
            const cLargestStep step = largestStepIn(end);
            EXPECT_LT(step.size, 1e-4f * peak) << "at " << (from + step.at) << ", cut at " << cut;
        }
}

TEST(PhaserBlockTest, RandomShapeInvertedStaysInRange)
{
    cPhaserRig rig;
    rig.set("ModShape", 7.0f);
    rig.set("ModShapeInvert", 1.0f);
    rig.set("ModRate", 1.0f);
    const std::vector<float> out = rig.bench.run(200);
    for (float s : out)
        ASSERT_TRUE(std::isfinite(s));
}

// A Level far outside 0 … 1 held for 5 s, then put back: the balance glides back from the end of the range, so
// 0.2 s later the output is what a phaser that never saw it plays. Glided as it came, it would take seconds to
// climb back down from 100 (the phaser fully wet meanwhile) or up from -100 (fully dry).
TEST(PhaserBlockTest, AFarLevelPutBackPlaysAsBeforeWithinAFifthOfASecond)
{
    for (const float far : {100.0f, -100.0f})
    {
        cPhaserRig disturbed;
        cPhaserRig fresh;
        for (cPhaserRig* rig : {&disturbed, &fresh})
            rig->set("Level", 0.25f);
        disturbed.bench.run(10);
        fresh.bench.run(10);
        disturbed.set("Level", far);
        const int32_t fiveSeconds = static_cast<int32_t>(5.0f * 44100.0f / 64.0f);
        for (float s : disturbed.bench.run(fiveSeconds))
            ASSERT_TRUE(std::isfinite(s)) << far;
        fresh.bench.run(fiveSeconds);
        disturbed.set("Level", 0.25f);
        const int32_t fifth = static_cast<int32_t>(0.2f * 44100.0f / 64.0f);
        disturbed.bench.run(fifth);
        fresh.bench.run(fifth);
        EXPECT_NEAR(fresh.block().getDryGain(), disturbed.block().getDryGain(), 1e-6) << far;
        EXPECT_NEAR(fresh.block().getWetGain(), disturbed.block().getWetGain(), 1e-6) << far;
        const std::vector<float> got = disturbed.bench.run(10);
        const std::vector<float> expected = fresh.bench.run(10);
        for (size_t n = 0; n < got.size(); ++n)
            ASSERT_NEAR(expected[n], got[n], 1e-5f) << far << ", sample " << n;
    }
}

// A new ModShape, or ModStereo switched on a stepped shape, restarts the sweep: the old one cross-fades into it
// over 10 ms, so the phased tone moves no more per sample than a steady sweep does.
TEST(PhaserBlockTest, ANewShapeOrStereoSettingCrossFadesTheSweep)
{
    struct cCase
    {
        float shapeFrom;
        float stereoFrom;
        float shapeTo;
        float stereoTo;
    };
    const cCase cases[] = {{0.0f, 1.0f, 2.0f, 1.0f}, {0.0f, 1.0f, 3.0f, 1.0f}, {3.0f, 1.0f, 0.0f, 1.0f},
                           {3.0f, 1.0f, 3.0f, 0.0f}, {3.0f, 0.0f, 3.0f, 1.0f}, {1.0f, 1.0f, 0.0f, 0.0f}};
    for (float rate : {44100.0f, 96000.0f})
        for (const cCase& c : cases)
        {
            cPhaserRig rig([rate](int64_t n, int32_t) { return 0.5f * std::sin(2.0 * pi * 200.0 * n / rate); }, rate);
            rig.set("ModRate", 0.2f);
            rig.set("ModShape", c.shapeFrom);
            rig.set("ModStereo", c.stereoFrom);
            std::vector<std::vector<float>> out(2);
            const auto record = [&](float seconds) {
                for (int32_t b = 0; b < static_cast<int32_t>(rate * seconds) / Block::kBatchSize; ++b)
                {
                    const Block::cAudioBatchBuffer& batch = rig.bench.step();
                    for (int32_t ch = 0; ch < 2; ++ch)
                        out[ch].insert(out[ch].end(), batch.fChannels[ch], batch.fChannels[ch] + Block::kBatchSize);
                }
            };
            // Into the sweep's cycle (under a second at this rate), past any smoothing of a step.
            record(0.7f);
            const size_t change = out[0].size();
            rig.set("ModShape", c.shapeTo);
            rig.set("ModStereo", c.stereoTo);
            record(0.3f);
            const auto step = [&](int32_t ch, size_t from, size_t to) {
                float largest = 0.0f;
                for (size_t n = from; n < to; ++n)
                    largest = std::max(largest, std::fabs(out[ch][n] - out[ch][n - 1]));
                return largest;
            };
            const auto window = static_cast<size_t>(rate * 0.1f);
            for (int32_t ch = 0; ch < 2; ++ch)
            {
                const float steady = std::max(step(ch, change - window, change), step(ch, out[ch].size() - window,
                                                                                        out[ch].size()));
                const float moved = step(ch, change, change + static_cast<size_t>(rate * 0.03f));
                EXPECT_LT(moved, 1.5f * steady) << "shape " << c.shapeFrom << " stereo " << c.stereoFrom << " to shape "
                                                << c.shapeTo << " stereo " << c.stereoTo << " rate " << rate
                                                << " channel " << ch;
            }
        }
}

// Phase (the sweep's centre) and ModDepth turned end to end while two sines play through a fast sweep: the
// largest sample step in the 20 ms after the move stays within 1.5 times the larger of the largest steps of
// a phaser held at the old and at the new setting over the same stretch. Stepped, the all-pass coefficients
// jump inside the fed-back chain and click.
TEST(PhaserBlockTest, APhaseOrDepthTurnedWhilePlayingDoesNotClick)
{
    struct cCase
    {
        const char* name;
        float from;
        float to;
    };
    const cCase cases[] = {{"Phase", 0.0f, 1.0f}, {"Phase", 1.0f, 0.0f}, {"ModDepth", 0.0f, 1.0f},
                           {"ModDepth", 1.0f, 0.0f}};
    for (const float rate : {44100.0f, 96000.0f})
        for (const cCase& c : cases)
        {
            const auto wave = [rate](int64_t n, int32_t ch) {
                const double t = static_cast<double>(n) / rate;
                return static_cast<float>(0.25 * std::sin(2.0 * pi * 220.0 * t + 0.7 * ch) +
                                          0.25 * std::sin(2.0 * pi * 1370.0 * t + 1.9 * ch));
            };
            const auto settle = static_cast<int32_t>(0.1f * rate) / Block::kBatchSize;
            const auto hold = static_cast<int32_t>(0.1f * rate) / Block::kBatchSize;
            // Both channels of a phaser at first before settle batches and at second from there on.
            const auto play = [&](float first, float second) {
                cPhaserRig rig(wave, rate);
                rig.set("ModRate", 1.0f);
                rig.set(c.name, first);
                std::vector<std::vector<float>> out(2);
                for (int32_t b = 0; b < settle + hold; ++b)
                {
                    if (b == settle)
                        rig.set(c.name, second);
                    const Block::cAudioBatchBuffer& batch = rig.bench.step();
                    for (int32_t ch = 0; ch < 2; ++ch)
                        out[ch].insert(out[ch].end(), batch.fChannels[ch], batch.fChannels[ch] + Block::kBatchSize);
                }
                return out;
            };
            const auto largestStep = [](const std::vector<std::vector<float>>& out, size_t from, size_t to) {
                double largest = 0.0;
                for (const std::vector<float>& x : out)
                    for (size_t n = from; n < to; ++n)
                        largest = std::max(largest, std::fabs(static_cast<double>(x[n]) - x[n - 1]));
                return largest;
            };
            const auto moveAt = static_cast<size_t>(settle) * Block::kBatchSize;
            const size_t end = static_cast<size_t>(settle + hold) * Block::kBatchSize;
            const double before = largestStep(play(c.from, c.from), moveAt, end);
            const double after = largestStep(play(c.to, c.to), moveAt, end);
            const double moved = largestStep(play(c.from, c.to), moveAt, moveAt + static_cast<size_t>(0.02f * rate));
            EXPECT_LE(moved, 1.5 * std::max(before, after))
                << c.name << " " << c.from << " -> " << c.to << " at " << rate << " Hz";
        }
}

// Prepared again (a new rate, or the host starting it again) while its chains ring, the phaser forgets what
// it played before: over a silent input it stays exactly silent instead of ringing on with the old audio.
TEST(PhaserBlockTest, PrepareAgainForgetsWhatPlayedBefore)
{
    for (const auto& [from, to] : {std::pair{44100.0f, 44100.0f}, std::pair{44100.0f, 96000.0f},
                                   std::pair{96000.0f, 44100.0f}})
    {
        SCOPED_TRACE(testing::Message() << from << " Hz then " << to << " Hz");
        const auto playing = std::make_shared<bool>(true);
        cPhaserRig rig([playing](int64_t n, int32_t c) { return *playing ? 0.5f * noise(n, c) : 0.0f; }, from);
        rig.set("Feedback", 0.9f);
        rig.bench.run(static_cast<int32_t>(0.2f * from) / Block::kBatchSize);
        *playing = false;
        rig.bench.block->prepare(to);
        float peak[2] = {};
        for (int32_t b = 0; b < static_cast<int32_t>(0.1f * to) / Block::kBatchSize; ++b)
        {
            const Block::cAudioBatchBuffer& batch = rig.bench.step();
            for (int32_t ch = 0; ch < 2 && batch.fGain != 0.0f; ++ch)
                for (int32_t i = 0; i < Block::kBatchSize; ++i)
                    peak[ch] = std::max(peak[ch], std::fabs(batch.fChannels[ch][i] * batch.fGain));
        }
        EXPECT_EQ(peak[0], 0.0f);
        EXPECT_EQ(peak[1], 0.0f);
    }
}
