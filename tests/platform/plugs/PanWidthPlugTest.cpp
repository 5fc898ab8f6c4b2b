/*
 * Checks a stereo pan and width plug by running 64-sample blocks through it and comparing the
 * output with a 2x2 gain matrix computed here in double precision. A plug gets its parameters
 * first and is prepared afterwards, so its matrix starts at the target; a later setParam then
 * starts a ramp, which the smoothing tests follow sample by sample. The remaining tests cover mono
 * and silent calls, type values outside the table, and the texts, ranges and name lookup of the
 * parameters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../../utilities/CommaLocale.h"
#include "platform/plugs/PanWidthPlug.h"

namespace
{

constexpr float kPanRate = 44100.0f;

// The pan law in double: a source at a goes left with (a + 3)(1 - a)/4 and right with (3 - a)(a + 1)/4.
double gL(double a) { return (a + 3.0) * (0.25 - 0.25 * a); }
// Mirrors gL, so gR(a) equals gL(-a). At a = 0 both give 0.75, at a = -1 the source is fully left
// (1 and 0), and at a = 1 fully right.
double gR(double a) { return (3.0 - a) * (0.25 * a + 0.25); }

struct cMix
{
    std::vector<float> left, right;
};

/** One stereo call over distinct samples; returns the outputs. */
cMix mix(cAEPanWidthPlug& plug, const std::vector<float>& left, const std::vector<float>& right)
{
    // The plug works in place, so the inputs are copied first and stay usable for the expected
    // values. The frame count comes from left alone, so right must be at least as long.
    cMix out{left, right};
    bool silent = false;
    plug.process(static_cast<uint32_t>(left.size()), false, silent, out.left.data(), out.right.data());
    return out;
}

std::vector<float> wave(float phase)
{
    std::vector<float> samples(64);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::sin(0.37f * static_cast<float>(i) + phase);
    return samples;
}

cAEPanWidthPlug prepared(float pan, float width, float type, bool invert = false)
{
    // Parameters go in before prepare because the matrix test expects the target gains from sample
    // 0; a ramp still running from other values would miss its 2e-6 tolerance.
    cAEPanWidthPlug plug;
    plug.setParam(0, pan);
    plug.setParam(1, width);
    plug.setParam(2, type);
    plug.setParam(3, invert ? 1.0f : 0.0f);
    plug.prepare(64, true, kPanRate);
    return plug;
}

TEST(AEPanWidthPlugTest, MatricesOfTheModes)
{
    struct cCase
    {
        const char* what;
        float pan, width, type;
        bool invert;
        // Row by row: left out = m0 * l + m1 * r, right out = m2 * l + m3 * r.
        double m0, m1, m2, m3;
    };
    // In CrossMix the left source sits at pan - width and the right one at pan + width, with the
    // width cut to what the pan leaves. Pan 0.5 with width 1 leaves 0.5, giving positions 0 and 1;
    // pan -0.2 with width 0.3 gives -0.5 and 0.1. In type 1 the width w blends the sources as w
    // and 1 - w before panning, and type 5 exchanges the two weights.
    const std::vector<cCase> cases{
        {"fresh: folds to the centre", 0.0f, 0.0f, 0.0f, false, 0.75, 0.75, 0.75, 0.75},
        {"CrossMix identity", 0.0f, 1.0f, 0.0f, false, 1.0, 0.0, 0.0, 1.0},
        {"CrossMix width limited by pan", 0.5f, 1.0f, 0.0f, false, gL(0.0), gL(1.0), gR(0.0), gR(1.0)},
        {"CrossMix negative width swaps", 0.0f, -1.0f, 0.0f, false, 0.0, 1.0, 1.0, 0.0},
        {"CrossMix partial", -0.2f, 0.3f, 0.0f, false, gL(-0.5), gL(0.1), gR(-0.5), gR(0.1)},
        {"Stereo 1 hard left", -1.0f, 1.0f, 1.0f, false, 1.0, 0.0, 0.0, 0.0},
        {"Stereo 1 half", 0.3f, 0.25f, 1.0f, false, 0.25 * gL(0.3), 0.75 * gL(0.3), 0.75 * gR(0.3), 0.25 * gR(0.3)},
        {"Reversed", 0.4f, 0.0f, 2.0f, false, 0.0, gL(0.4), gR(0.4), 0.0},
        {"Reversed inverted", 0.4f, 0.0f, 2.0f, true, 0.0, -gL(0.4), -gR(0.4), 0.0},
        {"type 2.9 is Reversed", -0.6f, 0.0f, 2.9f, false, 0.0, gL(-0.6), gR(-0.6), 0.0},
        {"Only Left Source", 0.2f, 0.0f, 3.0f, false, gL(0.2), 0.0, gR(0.2), 0.0},
        {"Only Right Source", 0.2f, 0.0f, 4.0f, false, 0.0, gL(0.2), 0.0, gR(0.2)},
        {"Stereo 5", 0.3f, 0.25f, 5.0f, false, 0.75 * gL(0.3), 0.25 * gL(0.3), 0.25 * gR(0.3), 0.75 * gR(0.3)},
    };
    // Different phases keep the two inputs distinct. With equal inputs only the sums m0 + m1 and
    // m2 + m3 would show, and a swapped matrix would pass.
    const std::vector<float> l = wave(0.0f), r = wave(1.3f);
    for (const auto& c : cases)
    {
        cAEPanWidthPlug plug = prepared(c.pan, c.width, c.type, c.invert);
        const cMix out = mix(plug, l, r);
        for (size_t i = 0; i < l.size(); ++i)
        {
            ASSERT_NEAR(out.left[i], c.m0 * l[i] + c.m1 * r[i], 2e-6) << c.what << " " << i;
            ASSERT_NEAR(out.right[i], c.m2 * l[i] + c.m3 * r[i], 2e-6) << c.what << " " << i;
        }
    }
    // Gains of exactly 1 and 0 must return the samples bit for bit, so this compares without a
    // tolerance.
    cAEPanWidthPlug identity = prepared(0.0f, 1.0f, 0.0f);
    const cMix exact = mix(identity, l, r);
    EXPECT_EQ(exact.left, l);
    EXPECT_EQ(exact.right, r);
}

TEST(AEPanWidthPlugTest, ChangesAreSmoothedEverySecondSample)
{
    // One-pole coefficient for 20 Hz at 44100 Hz, about 0.00285. Each step removes this fraction
    // of the distance left to the target.
    const double s = 1.0 - std::exp(-2.0 * M_PI * 20.0 / 44100.0);
    cAEPanWidthPlug plug = prepared(0.0f, 1.0f, 0.0f);
    // With ones on the left and zeros on the right, the left output is m0 itself, so the ramp can
    // be read directly.
    const std::vector<float> ones(64, 1.0f), zeros(64, 0.0f);
    mix(plug, ones, zeros);
    plug.setParam(1, 0.0f); // m0 from 1 towards 0.75
    const cMix out = mix(plug, ones, zeros);
    for (size_t i = 0; i < 64; ++i)
    {
        // Sample i of the second block sits at position 64 + i: a step before every even one.
        const double steps = static_cast<double>(i / 2 + 1);
        // Samples 0 and 1 share the first step and give about 0.9993; samples 62 and 63 have taken
        // 32 steps.
        ASSERT_NEAR(out.left[i], 0.75 + 0.25 * std::pow(1.0 - s, steps), 1e-6) << i;
    }
}

TEST(AEPanWidthPlugTest, MonoCallsLeaveTheAudioButAdvanceTheSmoothing)
{
    const double s = 1.0 - std::exp(-2.0 * M_PI * 20.0 / 44100.0);
    cAEPanWidthPlug plug = prepared(0.0f, 1.0f, 0.0f);
    const std::vector<float> ones(64, 1.0f), zeros(64, 0.0f);
    mix(plug, ones, zeros);
    plug.setParam(1, 0.0f);
    std::vector<float> mono = wave(0.5f);
    const std::vector<float> before = mono;
    bool silent = false;
    // The same buffer is passed for both channels, as in a mono call. Its samples must not change,
    // yet the 64 frames still count as 32 smoothing steps.
    plug.process(64, false, silent, mono.data(), mono.data());
    EXPECT_EQ(mono, before);
    const cMix out = mix(plug, ones, zeros);
    // The first sample takes step 33, after 32 in the mono block: 0.75 + 0.25 * 0.910, about
    // 0.978. A smoother that stood still during mono would give 0.9993.
    EXPECT_NEAR(out.left[0], 0.75 + 0.25 * std::pow(1.0 - s, 33.0), 1e-6);
}

TEST(AEPanWidthPlugTest, SilenceJumpsUnlessLegacyReset)
{
    const double s = 1.0 - std::exp(-2.0 * M_PI * 20.0 / 44100.0);
    for (const bool legacy : {false, true})
    {
        cAEPanWidthPlug plug = prepared(0.0f, 1.0f, 0.0f);
        const std::vector<float> ones(64, 1.0f), zeros(64, 0.0f);
        mix(plug, ones, zeros);
        plug.setParam(4, legacy ? 1.0f : 0.0f);
        plug.setParam(1, 0.0f);
        std::vector<float> quietL(64, 0.0f), quietR(64, 0.0f);
        // The flag tells the plug that its input is silent. Without the legacy setting this lets
        // the matrix go straight to its target, since no sound is there to click.
        bool silent = true;
        plug.process(64, false, silent, quietL.data(), quietR.data());
        const cMix out = mix(plug, ones, zeros);
        // With legacyReset the silent block only took its 32 smoothing steps from 1 towards 0.75.
        if (legacy)
            EXPECT_NEAR(out.left[0], 0.75 + 0.25 * std::pow(1.0 - s, 33.0), 1e-6);
        else
            EXPECT_FLOAT_EQ(out.left[0], 0.75f);
    }
}

TEST(AEPanWidthPlugTest, ModesOutsideTheTableKeepTheMatrix)
{
    for (const float type : {-1.0f, 6.0f, 17.0f, std::nanf("")})
    {
        // Reversed at pan 0 gives left = 0.75 * r. A fallback to CrossMix would, with width 1,
        // return l instead, so a lost matrix cannot go unnoticed.
        cAEPanWidthPlug plug = prepared(0.0f, 1.0f, 2.0f);
        const std::vector<float> l = wave(0.0f), r = wave(1.0f);
        mix(plug, l, r);
        plug.setParam(2, type);
        const cMix out = mix(plug, l, r);
        for (size_t i = 0; i < l.size(); ++i)
            ASSERT_NEAR(out.left[i], 0.75 * r[i], 1e-6) << type;
        std::string text = "keep";
        // An unknown type still counts as handled, so the call returns true, but it leaves the
        // caller's text alone. An unsupported index returns false, as the Texts test shows for
        // index 4.
        EXPECT_TRUE(plug.paramToText(2, text, type));
        EXPECT_EQ(text, "keep");
    }
}

TEST(AEPanWidthPlugTest, Texts)
{
    cCommaLocale commaLocale;
    struct cCase
    {
        int32_t index;
        float value;
        const char* text;
    };
    cAEPanWidthPlug plug;
    // Pan shows its side as < or > with the percentage. A fractional type is cut, not rounded, so
    // 2.9 is still type 2, while the phase switch turns at 0.5. Types 1 and 5 share one text
    // although their matrices differ.
    for (const auto& c : std::vector<cCase>{{0, -0.5f, "<50"},
                                            {0, 0.25f, ">25"},
                                            {0, 0.0f, " 0"},
                                            {1, 1.0f, "+100"},
                                            {1, -0.5f, "-50"},
                                            {2, 0.0f, "CrossMix"},
                                            {2, 1.0f, "Stereo"},
                                            {2, 2.9f, "Reversed"},
                                            {2, 3.0f, "Only Left Source"},
                                            {2, 4.5f, "Only Right Source"},
                                            {2, 5.0f, "Stereo"},
                                            {3, 0.5f, "Inverted"},
                                            {3, 0.49f, "Normal"}})
    {
        std::string text;
        EXPECT_TRUE(plug.paramToText(c.index, text, c.value));
        EXPECT_EQ(text, c.text) << c.index << " " << c.value;
    }
    std::string text = "keep";
    EXPECT_FALSE(plug.paramToText(4, text, 1.0f));
    EXPECT_EQ(text, "keep");
    // Start values that no range is expected to yield, so an index without a range can be seen to
    // leave min as it was.
    float min = 7.0f, max = 8.0f;
    plug.getParamRange(5, min, max);
    EXPECT_EQ(min, 7.0f);
    plug.getParamRange(2, min, max);
    EXPECT_EQ(max, 5.0f);
    EXPECT_EQ(plug.getParamIndex("phaseinv"), 3);
    EXPECT_EQ(plug.getParamIndex("Pan"), -1);
}

} // namespace
