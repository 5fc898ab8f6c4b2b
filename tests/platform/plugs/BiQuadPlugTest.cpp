#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "platform/plugs/BiQuadPlug.h"

namespace
{

constexpr double kPi = 3.14159265358979323846;

/** The cookbook's raw coefficients {b0, b1, b2, a0, a1, a2} of a kind, in double. */
std::vector<double> cookbook(int kind, double fn, double q, double db)
{
    const double w = 2.0 * kPi * fn, cs = std::cos(w), sn = std::sin(w), alpha = sn / (2.0 * q);
    const double A = std::pow(10.0, db / 40.0), sq = 2.0 * std::sqrt(A) * alpha;
    switch (kind)
    {
    case 0: return {(1 - cs) / 2, 1 - cs, (1 - cs) / 2, 1 + alpha, -2 * cs, 1 - alpha};
    case 1: return {q * alpha, 0, -q * alpha, 1 + alpha, -2 * cs, 1 - alpha};
    case 2: return {(1 + cs) / 2, -(1 + cs), (1 + cs) / 2, 1 + alpha, -2 * cs, 1 - alpha};
    case 3: return {1, -2 * cs, 1, 1 + alpha, -2 * cs, 1 - alpha};
    case 4: return {1 + alpha * A, -2 * cs, 1 - alpha * A, 1 + alpha / A, -2 * cs, 1 - alpha / A};
    case 5:
        return {A * ((A + 1) - (A - 1) * cs + sq), 2 * A * ((A - 1) - (A + 1) * cs), A * ((A + 1) - (A - 1) * cs - sq),
                (A + 1) + (A - 1) * cs + sq, -2 * ((A - 1) + (A + 1) * cs), (A + 1) + (A - 1) * cs - sq};
    default:
        return {A * ((A + 1) + (A - 1) * cs + sq), -2 * A * ((A - 1) + (A + 1) * cs), A * ((A + 1) + (A - 1) * cs - sq),
                (A + 1) - (A - 1) * cs + sq, 2 * ((A - 1) - (A + 1) * cs), (A + 1) - (A - 1) * cs - sq};
    }
}

double magnitude(const std::vector<double>& c, double fn)
{
    const std::complex<double> z = std::polar(1.0, -2.0 * kPi * fn);
    return std::abs((c[0] + c[1] * z + c[2] * z * z) / (c[3] + c[4] * z + c[5] * z * z));
}

/** The plug's impulse response over length samples, in calls of 64. */
std::vector<float> impulseResponse(cAEBiQuadPlug& plug, size_t length)
{
    std::vector<float> h(length, 0.0f);
    h[0] = 1.0f;
    for (size_t at = 0; at < length; at += 64)
    {
        bool silent = false;
        plug.process(64, false, silent, h.data() + at, h.data() + at);
    }
    return h;
}

double measuredMagnitude(const std::vector<float>& h, double fn)
{
    std::complex<double> sum = 0.0;
    for (size_t n = 0; n < h.size(); ++n)
        sum += static_cast<double>(h[n]) * std::polar(1.0, -2.0 * kPi * fn * static_cast<double>(n));
    return std::abs(sum);
}

TEST(AEBiQuadPlugTest, EachKindMatchesTheCookbookMagnitude)
{
    const float rate = 44100.0f;
    struct cSetting
    {
        double freq;
        double q;
        double db;
    };
    // The peak and the shelves run in another form than the cookbook's: also at a low and a high corner.
    for (const cSetting setting : {cSetting{1000.0, 0.707, 6.0}, cSetting{50.0, 4.0, -18.0}, cSetting{12000.0, 0.5, 18.0}})
        for (int kind = 0; kind <= 6; ++kind)
        {
            if (kind < 4 && setting.freq != 1000.0)
                continue;
            cAEBiQuadPlug plug(static_cast<uint32_t>(kind));
            plug.setParam(0, static_cast<float>(setting.freq));
            plug.setParam(1, static_cast<float>(setting.q));
            plug.setParam(2, static_cast<float>(setting.db));
            plug.prepare(64, true, rate);
            const std::vector<float> h = impulseResponse(plug, 16384);
            const auto reference = cookbook(kind, setting.freq / rate, setting.q, kind >= 4 ? setting.db : 0.0);
            for (const double f : {30.0, 100.0, 1000.0, 10000.0, 16000.0})
            {
                const double expected = magnitude(reference, f / rate);
                EXPECT_NEAR(measuredMagnitude(h, f / rate), expected, 1e-3 * std::max(1.0, expected))
                    << "kind " << kind << " at " << f << " Hz, corner " << setting.freq;
            }
        }
}

// A peak or shelf whose gain moves in one write while it rings from a sound just ended plays the tail at the
// old gain, at the new one or between them: no louder (by peak, 1 dB of room) than the louder of two twins held
// at either gain. Its history holds the signal without the gain; one that held its output at the old gain
// played it through the new coefficients as a burst (tens of dB at a low corner).
TEST(AEBiQuadPlugTest, AGainMovedWhileItRingsIsNoLouderThanEitherGain)
{
    // 0.2 s of noise (the glide to the first gain long over), cut off; the gain moves with the first batch of
    // silence. Returns the peak of the 0.1 s from there on.
    const auto tailPeak = [](uint32_t kind, float freq, float before, float after, uint32_t seed) {
        cAEBiQuadPlug plug(kind);
        plug.prepare(64, false, 44100.0f);
        plug.setParam(0, freq);
        plug.setParam(1, 0.7f);
        plug.setParam(2, before);
        uint32_t state = seed;
        double peak = 0.0;
        for (int batch = 0; batch < 138 + 69; ++batch)
        {
            std::vector<float> samples(64, 0.0f);
            if (batch < 138)
                for (float& v : samples)
                {
                    state = state * 1664525u + 1013904223u;
                    v = static_cast<float>((static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.3);
                }
            else if (batch == 138)
                plug.setParam(2, after);
            bool silent = false;
            plug.process(64, false, silent, samples.data(), samples.data());
            if (batch >= 138)
                for (const float v : samples)
                    peak = std::max(peak, static_cast<double>(std::fabs(v)));
        }
        return peak;
    };
    for (const uint32_t kind : {4u, 5u, 6u})
        for (const float freq : {200.0f, 2000.0f})
            for (const uint32_t seed : {1u, 2u, 3u, 4u})
            {
                const double atLow = tailPeak(kind, freq, -24.0f, -24.0f, seed);
                const double atHigh = tailPeak(kind, freq, 24.0f, 24.0f, seed);
                const double allowed = std::max(atLow, atHigh) * std::pow(10.0, 1.0 / 20.0) + 1e-6;
                EXPECT_LE(tailPeak(kind, freq, 24.0f, -24.0f, seed), allowed)
                    << "kind " << kind << " at " << freq << " Hz, seed " << seed << ", +24 to -24 dB";
                EXPECT_LE(tailPeak(kind, freq, -24.0f, 24.0f, seed), allowed)
                    << "kind " << kind << " at " << freq << " Hz, seed " << seed << ", -24 to +24 dB";
            }
}

TEST(AEBiQuadPlugTest, DbIsAParameterOfThePeakAndShelvesOnly)
{
    for (uint32_t kind = 0; kind <= 6; ++kind)
    {
        cAEBiQuadPlug plug(kind);
        EXPECT_EQ(plug.getParamIndex("db"), kind >= 4 ? 2 : -1) << kind;
        EXPECT_EQ(plug.getParamIndex("q"), 1);
    }
    cAEBiQuadPlug plug(0);
    std::string text;
    EXPECT_TRUE(plug.paramToText(1, text, 0.7071f));
    EXPECT_EQ(text, "0.71");
    EXPECT_TRUE(plug.paramToText(0, text, 999.6f));
    EXPECT_EQ(text, "1000");
}

TEST(AEBiQuadPlugTest, AChangeGlidesForAFrequencyDependentLength)
{
    cAEBiQuadPlug plug(0);
    plug.prepare(64, true, 44100.0f);
    plug.setParam(0, 1000.0f);
    const auto expected = static_cast<int32_t>(std::pow(2.0f * 1000.0f / 44100.0f, 0.1771f) * 3307.0f);
    EXPECT_EQ(expected, 1912);
    EXPECT_EQ(plug.getGlideLeft(), expected);
    std::vector<float> samples(64, 0.1f);
    int calls = 0;
    while (plug.getGlideLeft() != 0)
    {
        bool silent = false;
        plug.process(64, false, silent, samples.data(), samples.data());
        ++calls;
    }
    EXPECT_EQ(calls, (expected + 63) / 64);
    const auto settled = cookbook(0, 1000.0 / 44100.0, 1.0, 0.0);
    EXPECT_NEAR(plug.getCoefficients().b0, settled[0] / settled[3], 1e-6);
}

TEST(AEBiQuadPlugTest, LowestFrequenciesDrawQTowardButterworth)
{
    cAEBiQuadPlug plug(0);
    plug.setParam(0, 1.0f);
    plug.prepare(64, true, 44100.0f);
    const auto expected = cookbook(0, 4.2e-5, 1.0 + (0.707 - 1.0) * 0.06, 0.0);
    EXPECT_NEAR(plug.getCoefficients().a1, expected[4] / expected[3], 1e-6);
    EXPECT_NEAR(plug.getCoefficients().a2, expected[5] / expected[3], 1e-6);
    const auto unadjusted = cookbook(0, 4.2e-5, 1.0, 0.0);
    EXPECT_GT(std::fabs(plug.getCoefficients().a2 - unadjusted[5] / unadjusted[3]), 1e-6);
}

TEST(AEBiQuadPlugTest, PeakAtZeroDbIsTransparentAndFadesInAndOut)
{
    cAEBiQuadPlug plug(4);
    plug.setParam(0, 1000.0f);
    plug.prepare(64, true, 44100.0f);
    EXPECT_TRUE(plug.isTransparent());
    EXPECT_EQ(plug.getFadeLength(), 384);
    // Silence in the first batch, so both filters below start from the same empty history.
    std::vector<float> input(64 * 12, 0.0f);
    for (size_t i = 64; i < input.size(); ++i)
        input[i] = std::sin(0.1f * static_cast<float>(i));
    std::vector<float> out = input;
    bool silent = false;
    plug.process(64, false, silent, out.data(), out.data());
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 64, input.begin()));
    EXPECT_TRUE(silent == false);

    // db 3: filtering at once, faded in over 384 samples. The reference glides the same way
    // from 0.0001 dB, where it is not transparent, so it never fades.
    plug.setParam(2, 3.0f);
    EXPECT_FALSE(plug.isTransparent());
    cAEBiQuadPlug wet(4);
    wet.setParam(0, 1000.0f);
    wet.setParam(2, 0.0001f);
    wet.prepare(64, true, 44100.0f);
    wet.setParam(2, 3.0f);
    std::vector<float> reference = input;
    for (size_t at = 64; at < input.size(); at += 64)
    {
        bool s1 = false, s2 = false;
        plug.process(64, false, s1, out.data() + at, out.data() + at);
        wet.process(64, false, s2, reference.data() + at, reference.data() + at);
    }
    EXPECT_FLOAT_EQ(out[64], input[64]) << "the fade starts dry";
    double before = 0.0;
    for (size_t i = 64 + 320; i < 64 + 384; ++i)
        before = std::max(before, std::fabs(static_cast<double>(out[i]) - reference[i]));
    EXPECT_GT(before, 1e-4) << "still fading in the last batch of the fade";
    for (size_t i = 64 + 384; i < input.size(); ++i)
        ASSERT_NEAR(out[i], reference[i], 1e-4) << i;

    // Back to 0 dB: faded to dry over the same length, then transparent.
    plug.setParam(2, 0.0f);
    EXPECT_FALSE(plug.isTransparent());
    for (int call = 0; call < 6; ++call)
    {
        std::vector<float> block(input.begin() + 64, input.begin() + 128);
        bool s = false;
        plug.process(64, false, s, block.data(), block.data());
    }
    EXPECT_TRUE(plug.isTransparent());
    std::vector<float> block(input.begin() + 64, input.begin() + 128);
    plug.process(64, false, silent, block.data(), block.data());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), input.begin() + 64));
}

TEST(AEBiQuadPlugTest, LowRatesSwitchWithoutAFade)
{
    cAEBiQuadPlug plug(4);
    plug.setParam(0, 500.0f);
    plug.prepare(64, true, 4000.0f);
    EXPECT_EQ(plug.getFadeLength(), 0);
    plug.setParam(2, 6.0f);
    std::vector<float> impulse(64, 0.0f);
    impulse[0] = 1.0f;
    bool silent = false;
    plug.process(64, false, silent, impulse.data(), impulse.data());
    EXPECT_NEAR(impulse[0], plug.getCoefficients().b0, 1e-6) << "fully filtered from the first sample";
    for (const float v : impulse)
        ASSERT_TRUE(std::isfinite(v));
    plug.setParam(2, 0.0f);
    EXPECT_TRUE(plug.isTransparent());
}

TEST(AEBiQuadPlugTest, SilenceRingsOutThenReportsSilence)
{
    cAEBiQuadPlug plug(0);
    plug.setParam(0, 200.0f);
    plug.setParam(1, 5.0f);
    plug.prepare(64, false, 44100.0f);
    std::vector<float> loud(64, 0.8f);
    bool silent = false;
    plug.process(64, false, silent, loud.data(), loud.data());
    int ringing = 0;
    while (ringing < 5000)
    {
        std::vector<float> quiet(64, 0.0f);
        silent = true;
        plug.process(64, false, silent, quiet.data(), quiet.data());
        if (silent)
        {
            EXPECT_EQ(quiet, std::vector<float>(64, 0.0f));
            break;
        }
        ++ringing;
    }
    EXPECT_TRUE(silent);
    EXPECT_GT(ringing, 1);
    EXPECT_LT(ringing, 5000);
}

} // namespace
