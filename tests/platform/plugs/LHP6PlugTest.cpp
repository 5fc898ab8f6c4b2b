/*
 * Checks cAELHP6Plug, a one-channel, one-pole filter that is a low-pass for kind 0 and a high-pass
 * for kind 1. setParam turns a frequency into a target coefficient, and a process call glides the
 * current coefficient one step towards it, so exact responses can be compared only after many
 * calls. At the open end of its range the filter passes samples through unchanged. When the input
 * falls silent, process lowers the silent flag until the tail has died away.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/plugs/LHP6Plug.h"

namespace
{

// For 1000 Hz at 44100 Hz this is 1 - e^(-0.1425), about 0.1328. The cap keeps the frequency just
// below half the rate.
double coefficient(double freq, double rate) { return 1.0 - std::exp(-2.0 * M_PI * std::min(freq / rate, 0.49999)); }

// An impulse through the settled one-pole: low-pass c(1-c)^n; high-pass 1 - c, then -c(1-c)^n.
TEST(AELHP6PlugTest, ImpulseResponsesOfBothKinds)
{
    for (const uint32_t kind : {0u, 1u})
    {
        for (const float rate : {44100.0f, 96000.0f})
        {
            cAELHP6Plug plug(kind);
            plug.setParam(0, 1000.0f);
            plug.prepare(64, false, rate);
            // The target was computed for the default rate before prepare: glide until settled.
            std::vector<float> zeros(64, 0.0f);
            // At 96000 Hz a call closes only about 4 percent of the distance, yet 400 calls leave
            // less than 1e-7 of it. Zeros as input keep the filter's memory empty for the impulse.
            for (int i = 0; i < 400; ++i)
            {
                bool silent = false;
                plug.process(64, false, silent, zeros.data(), zeros.data());
            }
            const double c = coefficient(1000.0, rate);
            ASSERT_NEAR(plug.getCurrentCoefficient(), c, 1e-6);
            std::vector<float> impulse(64, 0.0f), right(64, 7.0f);
            impulse[0] = 1.0f;
            bool silent = false;
            plug.process(64, false, silent, impulse.data(), right.data());
            EXPECT_FALSE(silent);
            EXPECT_EQ(right, std::vector<float>(64, 7.0f)) << "one channel per instance";
            for (size_t n = 0; n < 64; ++n)
            {
                // At 44100 Hz the low-pass gives 0.1328 and then 0.1152. The high-pass is the
                // input minus the low-pass, so it gives 0.8672 and then -0.1152.
                const double low = c * std::pow(1.0 - c, static_cast<double>(n));
                const double expected = kind == 0 ? low : (n == 0 ? 1.0 - c : -low);
                ASSERT_NEAR(impulse[n], expected, 1e-6) << kind << " " << rate << " " << n;
            }
        }
    }
}

TEST(AELHP6PlugTest, CoefficientGlidesOncePerCall)
{
    cAELHP6Plug plug(0);
    plug.prepare(64, false, 44100.0f);
    const double s = 1.0 - std::exp(-2.0 * M_PI * 64.0 * 10.0 / 44100.0);
    const double from = plug.getCurrentCoefficient();
    // Before any setParam the coefficient is that of 441 Hz, a hundredth of the rate: about
    // 0.0609.
    EXPECT_NEAR(from, coefficient(441.0, 44100.0), 1e-7);
    plug.setParam(0, 5000.0f);
    std::vector<float> samples(64, 0.5f);
    bool silent = false;
    plug.process(64, false, silent, samples.data(), samples.data());
    const double target = coefficient(5000.0, 44100.0);
    // With s about 0.0872 and a target of about 0.5095, one call moves the coefficient from 0.0609
    // to about 0.1000.
    EXPECT_NEAR(plug.getCurrentCoefficient(), from + (target - from) * s, 1e-6);
}

TEST(AELHP6PlugTest, FullyOpenFiltersPassThrough)
{
    struct cCase
    {
        uint32_t kind;
        float freq;
        float open;
    };
    for (const auto& c : std::vector<cCase>{{0u, 20000.0f, 1.0f}, {1u, 20.0f, 0.0f}})
    {
        cAELHP6Plug plug(c.kind);
        plug.prepare(64, false, 44100.0f);
        plug.setParam(0, c.freq);
        // The ends of the range are special: the formula would give about 0.942 for 20000 Hz and
        // 0.0028 for 20 Hz, but the targets must be exactly 1 and 0, where the filter changes
        // nothing.
        EXPECT_EQ(plug.getTargetCoefficient(), c.open);
        int calls = 0;
        // Pass-through begins only when the glide has arrived. The limit on calls ends the loop if
        // it never does, and the assertion after it then fails.
        while (!plug.isPassingThrough() && calls < 1000)
        {
            std::vector<float> samples(64, 0.25f);
            bool silent = false;
            plug.process(64, false, silent, samples.data(), samples.data());
            ++calls;
        }
        ASSERT_TRUE(plug.isPassingThrough()) << c.kind;
        std::vector<float> samples(64);
        for (size_t i = 0; i < 64; ++i)
            samples[i] = std::sin(0.3f * static_cast<float>(i));
        const std::vector<float> before = samples;
        bool silent = false;
        plug.process(64, false, silent, samples.data(), samples.data());
        EXPECT_EQ(samples, before) << c.kind;

        // A new frequency leaves pass-through and filters again.
        plug.setParam(0, 1000.0f);
        // The new target alone must end pass-through, before another block is processed.
        EXPECT_FALSE(plug.isPassingThrough()) << c.kind;
        plug.process(64, false, silent, samples.data(), samples.data());
        EXPECT_NE(samples, before) << c.kind;
    }
}

TEST(AELHP6PlugTest, SilenceAfterSoundRingsOutThenStays)
{
    cAELHP6Plug plug(0);
    plug.setParam(0, 200.0f);
    plug.prepare(64, false, 44100.0f);
    std::vector<float> loud(64, 1.0f);
    bool silent = false;
    plug.process(64, false, silent, loud.data(), loud.data());
    int ringing = 0;
    for (int call = 0; call < 2000; ++call)
    {
        std::vector<float> quiet(64, 0.0f);
        // The flag has to be raised anew for each block, because process lowers it while the tail
        // still sounds.
        silent = true;
        plug.process(64, false, silent, quiet.data(), quiet.data());
        if (silent)
            break;
        ++ringing;
        // A low-pass fed with ones holds a positive value, which decays towards 0 without changing
        // sign.
        EXPECT_GT(quiet[0], 0.0f);
    }
    EXPECT_TRUE(silent);
    EXPECT_GT(ringing, 0);
    EXPECT_LT(ringing, 2000);
}

TEST(AELHP6PlugTest, ParametersAndTexts)
{
    cAELHP6Plug plug(1);
    EXPECT_FALSE(plug.supportsStereo());
    EXPECT_EQ(plug.getParamIndex("freq"), 0);
    EXPECT_EQ(plug.getParamIndex("q"), -1);
    float min = 0.0f, max = 0.0f;
    // The range is the same for an index other than that of freq.
    plug.getParamRange(3, min, max);
    EXPECT_EQ(min, 20.0f);
    EXPECT_EQ(max, 20000.0f);
    std::string text;
    EXPECT_TRUE(plug.paramToText(0, text, 440.4f));
    EXPECT_EQ(text, "440");
}

} // namespace
