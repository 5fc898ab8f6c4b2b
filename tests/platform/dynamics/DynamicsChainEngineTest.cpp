// The four later dynamics blocks made by type name from a boot script and run through the audio
// engine: inAudio -> cTransientShaper -> cSimpleComp -> cClickFix -> cStereoWidth -> outAudio.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../../tamber/engine/TamberAudioEngineTestSupport.h"

namespace
{

using namespace EngineTest;

constexpr const char* kBoot = "cpp:proc('createBlock', 'Shaper', 'cTransientShaper', '', 'TS_', false)\n"
                              "cpp:proc('createBlock', 'Comp', 'cSimpleComp', '', 'SC_', false)\n"
                              "cpp:proc('createBlock', 'Fix', 'cClickFix', '', 'CF_', false)\n"
                              "cpp:proc('createBlock', 'Width', 'cStereoWidth', '', 'SW_', false)\n"
                              "cpp:proc('connect', 'inAudio', 'Shaper.in')\n"
                              "cpp:proc('connect', 'Shaper.out', 'Comp.in')\n"
                              "cpp:proc('connect', 'Comp.out', 'Fix.in')\n"
                              "cpp:proc('connect', 'Fix.out', 'Width.in')\n"
                              "cpp:proc('connect', 'Width.out', 'outAudio')\n";

double rms(const std::vector<float>& signal, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += double(signal[i]) * signal[i];
    return std::sqrt(sum / double(to - from));
}

class DynamicsChainEngineTest : public EngineFixture, public ::testing::WithParamInterface<float>
{
};

} // namespace

TEST_P(DynamicsChainEngineTest, AudioFlowsAndAClickFixWriteFadesTheOutput)
{
    const float rate = GetParam();
    set("TS_Enable", 1.0f);
    set("TS_Attack", 0.7f);
    set("SC_Threshold", 0.25f);
    set("SW_Width", 0.7f);
    boot(kBoot);
    engine->prepare(2, 2, rate, 512, false);

    const auto length = static_cast<size_t>(rate * 0.5f);
    std::vector<float> left(length), right(length);
    for (size_t i = 0; i < length; ++i)
    {
        left[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 300.0 * double(i) / rate));
        right[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 450.0 * double(i) / rate));
    }
    const auto before = run({left, right}, 2, 256);
    const size_t settled = length / 2;
    const double steady = rms(before[0], settled, length);
    EXPECT_GT(steady, 0.05);
    EXPECT_GT(rms(before[1], settled, length), 0.03);
    for (const auto& channel : before)
        for (const float sample : channel)
            ASSERT_TRUE(std::isfinite(sample));

    set("GlobalClickFix", 1.0f);
    const auto after = run({left, right}, 2, 64);
    const auto tenth = static_cast<size_t>(rate * 0.1f);
    // Past what was already on its way (the engine's batch and a partial one) and the fade-out
    // batch, the first part of the rise: far below the steady level.
    const size_t lead = 4 * 64;
    EXPECT_LT(rms(after[0], lead, lead + tenth / 10), 0.3 * steady);
    // Half-way up the linear rise: about half the steady level (RMS over a short stretch around 50 ms).
    EXPECT_NEAR(rms(after[0], tenth / 2 - tenth / 20, tenth / 2 + tenth / 20) / steady, 0.5, 0.1);
    // Past the rise: the steady level again.
    EXPECT_NEAR(rms(after[0], 2 * tenth, length) / steady, 1.0, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Rates, DynamicsChainEngineTest, ::testing::Values(44100.0f, 48000.0f));
