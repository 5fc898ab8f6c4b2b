/*
 * Checks two gain plugs: cAEGainPlug, whose target gain is a linear factor times a decibel value,
 * and cAERZGainPlug, whose target follows the law dB = (n x + k) - 1/x. The tests set parameters
 * by index, call prepare with block size and rate, then send blocks through process and compare
 * samples and gains with closed forms. Parameters set before prepare hold from the first sample,
 * while a change between sounding blocks is ramped. The silent flag travels both ways through
 * process: the caller announces a silent input, and the plug raises the flag when its gain has
 * removed the sound.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "../../utilities/CommaLocale.h"
#include "platform/plugs/GainPlug.h"

namespace
{

constexpr float kRate = 44100.0f;

// The ramp coefficients in closed form: 1 - e^(-2 pi f / rate) for a corner of 40 Hz, and of ten block lengths.
double rampCoefficient(double rate) { return 1.0 - std::exp(-2.0 * M_PI * std::min(40.0 / rate, 0.49999)); }
double blockCoefficient(double frames, double rate)
{
    // frames * 10 equals (frames / 4) * 40, so below the cap one block step covers the same
    // distance as all the four-sample ramp steps of that block. For 64 frames at 44100 Hz the
    // ratio is 640 / 44100 = 0.0145 and the coefficient about 0.0872, which 16 compounded ramp
    // steps of 0.00568 reach as well.
    return 1.0 - std::exp(-2.0 * M_PI * std::min(frames * 10.0 / rate, 0.49999));
}

// With an input of ones, an output sample reads directly as the gain applied to it.
std::vector<float> ones(size_t frames) { return std::vector<float>(frames, 1.0f); }

TEST(AEGainPlugTest, FreshPlugPassesBlocksUntouched)
{
    cAEGainPlug plug;
    plug.prepare(64, true, kRate);
    std::vector<float> left(64), right(64);
    for (size_t i = 0; i < 64; ++i)
    {
        left[i] = 0.01f * static_cast<float>(i) - 0.3f;
        right[i] = -left[i];
    }
    const std::vector<float> l0 = left, r0 = right;
    bool silent = false;
    plug.process(64, false, silent, left.data(), right.data());
    EXPECT_EQ(left, l0);
    EXPECT_EQ(right, r0);
    EXPECT_FALSE(silent);
}

TEST(AEGainPlugTest, CoefficientsFollowRateAndBlockSize)
{
    for (const float rate : {22050.0f, 44100.0f, 96000.0f})
    {
        cAEGainPlug plug;
        plug.prepare(64, true, rate);
        EXPECT_NEAR(plug.getRampCoefficient(), rampCoefficient(rate), 1e-6) << rate;
        EXPECT_NEAR(plug.getBlockCoefficient(), blockCoefficient(64, rate), 1e-6) << rate;
    }
    // Ten block lengths beyond half the rate are capped at 0.49999.
    cAEGainPlug plug;
    // 4096 * 10 / 44100 is about 0.93, so the cap applies and the expected coefficient is about
    // 0.957.
    plug.prepare(4096, true, 44100.0f);
    EXPECT_NEAR(plug.getBlockCoefficient(), 1.0 - std::exp(-2.0 * M_PI * 0.49999), 1e-6);
}

TEST(AEGainPlugTest, DecibelsAndLinearFactorMakeTheTarget)
{
    cAEGainPlug plug;
    plug.prepare(64, true, kRate);
    bool silent = false;
    // A block is played first so that the change below falls outside the state right after
    // prepare, where the gain stands at its target without a ramp. The same pointer for both
    // channels means mono.
    std::vector<float> warm = ones(64);
    plug.process(64, false, silent, warm.data(), warm.data());

    plug.setParam(plug.getParamIndex("db"), 6.0f);
    EXPECT_NEAR(plug.getTargetGain(), 1.9952623f, 2.4e-7f);
    EXPECT_EQ(plug.getCurrentGain(), 1.0f) << "a change ramps from where the gain was";
    std::vector<float> left = ones(64);
    plug.process(64, false, silent, left.data(), left.data());
    EXPECT_EQ(left[0], 1.0f);
    // After 16 ramp steps about 0.913 of the way from 1.0 to 1.995 still remains, so the last
    // sample lies near 1.087.
    EXPECT_GT(left[63], 1.0f);
    EXPECT_LT(left[63], 1.5f) << "the gain ramps instead of jumping";

    plug.setParam(plug.getParamIndex("gain"), 0.5f);
    // The two parameters multiply: 0.5 * 1.9953 is about 0.998, and with -20 dB it becomes 0.5 *
    // 0.1 = 0.05.
    EXPECT_NEAR(plug.getTargetGain(), 0.5 * std::pow(10.0, 6.0 / 20.0), 1e-6);
    plug.setParam(plug.getParamIndex("db"), -20.0f);
    EXPECT_NEAR(plug.getTargetGain(), 0.05, 1e-7);
    // Any index recomputes the target from the stored factors.
    plug.setParam(9, 123.0f);
    EXPECT_NEAR(plug.getTargetGain(), 0.05, 1e-7);
}

// Right after prepare the gain stands at its target: no ramp from the old value.
TEST(AEGainPlugTest, PrepareJumpsToTheTarget)
{
    cAEGainPlug plug;
    plug.setParam(1, -20.0f);
    plug.prepare(64, true, kRate);
    std::vector<float> left = ones(64);
    bool silent = false;
    // A buffer handed over as both channels must be scaled once; scaling it twice would turn the
    // expected 0.1 into 0.01.
    plug.process(64, false, silent, left.data(), left.data());
    EXPECT_FLOAT_EQ(left[0], 0.1f);
}

TEST(AEGainPlugTest, RampStepsPerGroupAndPerBypassedBlock)
{
    cAEGainPlug plug;
    plug.prepare(64, true, kRate);
    bool silent = false;
    std::vector<float> warm = ones(64);
    plug.process(64, false, silent, warm.data(), warm.data());

    plug.setParam(plug.getParamIndex("gain"), 0.5f);
    const double c = plug.getRampCoefficient();
    std::vector<float> left = ones(64);
    plug.process(64, false, silent, left.data(), left.data());
    // 64 samples are 16 groups of four, and each group closes the fraction c of the remaining
    // distance: 0.5 + 0.5 * 0.913 is about 0.956.
    const double afterRamp = 0.5 + 0.5 * std::pow(1.0 - c, 16.0);
    EXPECT_NEAR(plug.getCurrentGain(), afterRamp, 1e-6);
    // Mono: each sample scaled once (the first by the gain at the start of the block).
    EXPECT_FLOAT_EQ(left[0], 1.0f);
    // Sample 4 opens the second group, so exactly one step lies behind it: 0.5 + 0.5 * 0.9943 is
    // about 0.997.
    EXPECT_NEAR(left[4], 0.5 + 0.5 * (1.0 - c), 1e-6);

    const double cb = plug.getBlockCoefficient();
    std::vector<float> bypassed = ones(64);
    // A bypassed block leaves the samples alone but still moves the gain, in a single step: 0.956
    // + (0.5 - 0.956) * 0.0872 is about 0.917.
    plug.process(64, true, silent, bypassed.data(), bypassed.data());
    EXPECT_EQ(bypassed, ones(64));
    EXPECT_NEAR(plug.getCurrentGain(), afterRamp + (0.5 - afterRamp) * cb, 1e-6);
}

TEST(AEGainPlugTest, SilenceMakesTheNextBlockJumpUnlessLegacyReset)
{
    for (const bool legacy : {false, true})
    {
        cAEGainPlug plug;
        plug.setParam(2, legacy ? 1.0f : 0.0f);
        plug.prepare(64, true, kRate);
        bool silent = false;
        std::vector<float> left = ones(64);
        plug.process(64, false, silent, left.data(), left.data());

        plug.setParam(0, 0.25f);
        std::vector<float> quiet(64, 0.0f);
        // The flag is input and output at once: true tells process that the buffer holds no sound,
        // so it has to go back to false before the next sounding block.
        silent = true;
        plug.process(64, false, silent, quiet.data(), quiet.data());
        EXPECT_TRUE(silent);

        left = ones(64);
        silent = false;
        plug.process(64, false, silent, left.data(), left.data());
        if (legacy)
            EXPECT_GT(left[0], 0.25f) << "legacyReset ramps on from where the silent block left it";
        else
            EXPECT_EQ(left[0], 0.25f) << "a loud block after a silent one starts at the target";
    }
}

// A gain of 0 silences a sounding input itself; raised again, the sound grows back over the ramp instead of
// starting at full level within one sample: no step larger than the tone's own.
TEST(AEGainPlugTest, RaisingFromZeroOnASoundingInputRamps)
{
    for (const float rate : {44100.0f, 96000.0f})
    {
        cAEGainPlug plug;
        plug.prepare(64, true, rate);
        constexpr double kAmplitude = 0.5;
        constexpr double kFrequency = 110.0;
        // The steepest step of a sine is its amplitude times its phase advance per sample: 0.5 * 2
        // pi * 110 / 44100 is about 0.0078. A gain jumping from 0 to 1 near the crest would step
        // by almost 0.5.
        const double ownStep = kAmplitude * 2.0 * M_PI * kFrequency / rate;
        // n and previous outlive each call of play, so the tone keeps its phase and the steps
        // across block and call borders are measured too.
        int64_t n = 0;
        float previous = 0.0f;
        const auto play = [&](int32_t blocks) {
            float largest = 0.0f;
            bool silent = false;
            for (int32_t b = 0; b < blocks; ++b)
            {
                std::vector<float> left(64), right(64);
                for (size_t i = 0; i < 64; ++i, ++n)
                    left[i] = right[i] = static_cast<float>(kAmplitude * std::sin(2.0 * M_PI * kFrequency * n / rate));
                silent = false;
                plug.process(64, false, silent, left.data(), right.data());
                for (size_t i = 0; i < 64; ++i)
                {
                    largest = std::max(largest, std::fabs(left[i] - previous));
                    previous = left[i];
                    EXPECT_EQ(left[i], right[i]);
                }
            }
            return std::make_pair(largest, silent);
        };
        play(20);
        plug.setParam(0, 0.0f);
        // This many blocks last about one second (689 at 44100 Hz), long enough for the 40 Hz ramp
        // to settle at its target.
        const auto faded = play(static_cast<int32_t>(rate / 64));
        ASSERT_TRUE(faded.second) << rate << ": the gain of 0 has silenced the tone";
        EXPECT_EQ(previous, 0.0f);
        EXPECT_LT(faded.first, 1.1f * ownStep) << rate;

        plug.setParam(0, 1.0f);
        const auto raised = play(static_cast<int32_t>(rate / 64));
        EXPECT_FALSE(raised.second);
        EXPECT_LT(raised.first, 1.1f * ownStep) << rate << ": the tone comes back within one sample";
        EXPECT_NEAR(plug.getCurrentGain(), 1.0f, 1e-4f) << rate << ": and reaches its level";
    }
}

TEST(AEGainPlugTest, ParametersAndTexts)
{
    cAEGainPlug plug;
    EXPECT_EQ(plug.getParamIndex("gain"), 0);
    EXPECT_EQ(plug.getParamIndex("db"), 1);
    EXPECT_EQ(plug.getParamIndex("legacyReset"), 2);
    EXPECT_EQ(plug.getParamIndex("Gain"), -1);
    for (const int32_t index : {0, 1, 2, 7})
    {
        // Index 7 belongs to none of the three names above, yet it must report the same range.
        float min = 0.0f, max = 0.0f;
        plug.getParamRange(index, min, max);
        EXPECT_EQ(min, -100.0f);
        EXPECT_EQ(max, 100.0f);
    }
    std::string text = "keep";
    EXPECT_FALSE(plug.paramToText(0, text, 1.0f));
    EXPECT_EQ(text, "keep");
    EXPECT_TRUE(plug.supportsStereo());
    EXPECT_EQ(plug.getNumMeters(), 0);
    EXPECT_EQ(plug.getLatency(), 0);
}

// With no parameter set, this plug starts at a gain of 0, unlike cAEGainPlug, which starts at 1.
TEST(AERZGainPlugTest, FreshPlugIsSilent)
{
    cAERZGainPlug plug;
    plug.prepare(64, true, kRate);
    std::vector<float> left = ones(64), right = ones(64);
    bool silent = false;
    plug.process(64, false, silent, left.data(), right.data());
    EXPECT_TRUE(silent);
    EXPECT_EQ(left, std::vector<float>(64, 0.0f));
    EXPECT_EQ(right, std::vector<float>(64, 0.0f));
}

TEST(AERZGainPlugTest, FaderLawAndTexts)
{
    struct cCase
    {
        float x, n, k;
        const char* text;
    };
    for (const auto& c : std::vector<cCase>{{1.0f, 0.0f, 1.0f, "0.00"},
                                            {0.5f, 0.0f, 0.0f, "-2.00"},
                                            {0.001f, 0.0f, 0.0f, "-oo"},
                                            {0.0f, 0.0f, 0.0f, "-oo"},
                                            {0.25f, 10.0f, 2.0f, "0.50"},
                                            {0.5f, -20.0f, 0.0f, "-12.00"}})
    {
        // The fifth case gives 10 * 0.25 + 2 - 4 = 0.5 dB and the last -20 * 0.5 - 2 = -12 dB. For
        // x = 0.001 the law falls to -1000 dB, which is written as -oo.
        cAERZGainPlug plug;
        plug.setParam(1, c.n);
        plug.setParam(2, c.k);
        plug.setParam(0, c.x);
        std::string text;
        // The text is requested before prepare, so it has to follow from the n and k just set, not
        // from a gain computed later.
        EXPECT_TRUE(plug.paramToText(0, text, c.x));
        EXPECT_EQ(text, c.text) << c.x;

        plug.prepare(64, true, kRate);
        // An x of 0 would divide by zero, so it is mapped to a level far below the -250 dB under
        // which a gain of 0 is expected.
        const double db = c.x < 1e-9 ? -1e9 : (c.n * c.x + c.k) - 1.0 / c.x;
        const double expected = db < -250.0 ? 0.0 : std::pow(10.0, db / 20.0);
        // The tolerance is absolute up to a gain of 1 and relative above it, where
        // single-precision rounding grows with the value.
        EXPECT_NEAR(plug.getTargetGain(), expected, 2e-6 * std::max(1.0, expected)) << c.x;
        EXPECT_EQ(plug.getCurrentGain(), plug.getTargetGain()) << "no ramp after prepare";
    }

    cAERZGainPlug unity;
    unity.setParam(0, 1.0f);
    unity.setParam(2, 1.0f);
    unity.prepare(64, true, kRate);
    std::vector<float> left = ones(64);
    left[3] = 0.123f;
    const std::vector<float> before = left;
    bool silent = false;
    unity.process(64, false, silent, left.data(), left.data());
    EXPECT_EQ(left, before);
}

TEST(AERZGainPlugTest, TextsUnderACommaLocale)
{
    cCommaLocale commaLocale;
    ASSERT_COMMA_LOCALE(commaLocale);
    cAERZGainPlug plug;
    std::string text;
    EXPECT_TRUE(plug.paramToText(0, text, 0.5f));
    // Formatting that follows the C locale can write a comma as the decimal separator; the text
    // must keep the point. The value is 0 - 1 / 0.5.
    EXPECT_EQ(text, "-2.00");
}

TEST(AERZGainPlugTest, ChangesApplyAtTheNextProcess)
{
    cAERZGainPlug plug;
    plug.setParam(0, 1.0f);
    plug.setParam(2, 1.0f);
    plug.prepare(64, true, kRate);
    // This alters only the stored parameter; the target stays at the old 0 dB until process runs.
    plug.setParam(2, -5.0f);
    EXPECT_EQ(plug.getTargetGain(), 1.0f) << "recomputed lazily";
    std::vector<float> left = ones(64);
    bool silent = false;
    plug.process(64, false, silent, left.data(), left.data());
    // dB = (n x + k) - 1/x = -5 - 1.
    EXPECT_NEAR(plug.getTargetGain(), std::pow(10.0, -6.0 / 20.0), 1e-6);
    EXPECT_LT(left[63], 1.0f);

    std::string text = "keep";
    EXPECT_FALSE(plug.paramToText(1, text, 1.0f));
    EXPECT_EQ(text, "keep");
    // 7 and 8 are markers: index 3 must leave both references as they were, whereas cAEGainPlug
    // fills them even for index 7.
    float min = 7.0f, max = 8.0f;
    plug.getParamRange(3, min, max);
    EXPECT_EQ(min, 7.0f);
    EXPECT_EQ(max, 8.0f);
    plug.getParamRange(1, min, max);
    EXPECT_EQ(min, -10000.0f);
    EXPECT_EQ(max, 10000.0f);
}

} // namespace
