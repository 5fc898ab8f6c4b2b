// The meter and routing blocks made by type name from a boot script and run
// through the audio engine: inAudio -> cPeakMeasure -> cAudioWaveViz ->
// cSelector "i00", inAudio -> cMonoToStereo -> cSelector "i01", cSelector ->
// cMerge (one stereo input) -> outAudio.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "../../tamber/engine/TamberAudioEngineTestSupport.h"

namespace
{

using namespace EngineTest;

constexpr const char* kRoutingBoot =
    "cpp:proc('createBlock', 'Peak', 'cPeakMeasure', '', 'Peak_')\n"
    "cpp:proc('createBlock', 'Viz', 'cAudioWaveViz', '', 'Viz_')\n"
    "cpp:proc('createBlock', 'M2S', 'cMonoToStereo', '#i0.5,0.5', 'M2S_')\n"
    "cpp:proc('createBlock', 'Sel', 'cSelector', 'in,2', 'Sel_')\n"
    "cpp:proc('createBlock', 'Merge', 'cMerge', '2', 'Merge_')\n"
    "cpp:proc('connect', 'inAudio', 'Peak.in')\n"
    "cpp:proc('connect', 'Peak.out', 'Viz.in')\n"
    "cpp:proc('connect', 'Viz.out', 'Sel.i00')\n"
    "cpp:proc('connect', 'inAudio', 'M2S.inMono')\n"
    "cpp:proc('connect', 'M2S.out', 'Sel.i01')\n"
    "cpp:proc('connect', 'Sel.out', 'Merge.i00')\n"
    "cpp:proc('connect', 'Merge.out', 'outAudio')\n";

// The engine's pass-through delay: one batch.
constexpr size_t kDelay = 64;

class RoutingBlocksEngineTest : public EngineFixture
{
};

} // namespace

TEST_F(RoutingBlocksEngineTest, AudioAndMetersFlowAndTheSwitchTakesTheHalvedCopy)
{
    for (const float rate : {44100.0f, 48000.0f})
    {
        SCOPED_TRACE(rate);
        startOver();
        set("GuiWindowIsOpen", 1.0f);
        boot(kRoutingBoot);
        engine->prepare(2, 2, rate, 512, false);

        const size_t length = 8192;
        const size_t switchAt = 4096; // a host-block boundary
        std::vector<float> left = makeNoise(length, 3);
        std::vector<float> right = makeNoise(length, 4);
        for (size_t i = 0; i < length; ++i)
            right[i] *= 0.5f;

        const std::vector<float> firstLeft(left.begin(), left.begin() + switchAt);
        const std::vector<float> firstRight(right.begin(), right.begin() + switchAt);
        const std::vector<std::vector<float>> before = run({firstLeft, firstRight}, 2, 256);
        EXPECT_EQ(countDelayMismatches(firstLeft, before[0], kDelay), 0u);
        EXPECT_EQ(countDelayMismatches(firstRight, before[1], kDelay), 0u);

        // Meters: the peak of the last published window, and wave points with a ticking counter.
        float leftPeak = 0.0f;
        float rightPeak = 0.0f;
        for (size_t i = 0; i < switchAt; ++i)
        {
            leftPeak = std::max(leftPeak, std::fabs(left[i]));
            rightPeak = std::max(rightPeak, std::fabs(right[i]));
        }
        EXPECT_GT(value("Peak_MeasuredPeakL"), 0.5f * leftPeak);
        EXPECT_LE(value("Peak_MeasuredPeakL"), leftPeak);
        EXPECT_GT(value("Peak_MeasuredPeakR"), 0.5f * rightPeak);
        EXPECT_LE(value("Peak_MeasuredPeakR"), rightPeak);
        // Every batch but the first, which plays the engine's delay (silence), counts.
        EXPECT_EQ(value("Viz_NonSilenceTick"), float(switchAt / 64 - 1));
        EXPECT_GT(value("Viz_AudioVizHistory"), 0.0f);
        EXPECT_GT(value("Viz_AudioVizHistory_2"), 0.5f * std::max(leftPeak, rightPeak));

        set("Sel_Switch", 1.0f);
        const std::vector<float> secondLeft(left.begin() + switchAt, left.end());
        const std::vector<float> secondRight(right.begin() + switchAt, right.end());
        const std::vector<std::vector<float>> after = run({secondLeft, secondRight}, 2, 256);
        // From the first batch after the switch: the mono-to-stereo copy, halved through its flag.
        for (size_t i = 0; i < after[0].size(); ++i)
        {
            ASSERT_EQ(after[0][i], left[switchAt + i - kDelay] * 0.5f) << i;
            ASSERT_EQ(after[1][i], right[switchAt + i - kDelay] * 0.5f) << i;
        }
    }
}

// A selector switched to no input and back, in a running engine: the output is silent while nothing is
// selected and carries the input again from the first batch after the selection returns.
TEST_F(RoutingBlocksEngineTest, SelectorSwitchedToNothingAndBackPlaysAgainAtTheNextBatch)
{
    boot(kRoutingBoot);
    engine->prepare(2, 2, 44100.0f, 64, false);
    const std::vector<float> noise = makeNoise(64 * 8, 9);
    const auto playsTheInput = [&](const std::vector<std::vector<float>>& output) {
        return countDelayMismatches(noise, output[0], kDelay) == 0;
    };
    EXPECT_TRUE(playsTheInput(run({noise, noise}, 2, 64))) << "selected: the input plays";

    set("Sel_Switch", -1.0f);
    std::vector<std::vector<float>> output = run({noise, noise}, 2, 64);
    for (size_t i = kDelay; i < output[0].size(); ++i)
        ASSERT_EQ(output[0][i], 0.0f) << "nothing selected: silence from the batch after the change, sample " << i;

    set("Sel_Switch", 0.0f);
    output = run({noise, noise}, 2, 64);
    for (size_t i = kDelay; i < noise.size(); ++i)
        ASSERT_EQ(output[0][i], noise[i - kDelay]) << "selected again: the input is back at the next batch, sample " << i;
}
