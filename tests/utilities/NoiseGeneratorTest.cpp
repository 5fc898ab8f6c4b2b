/*
 * Checks a seeded, shaped noise source in two ways: its set-up coefficients against closed
 * formulas, and its running output against a double-precision model stepped side by side with it.
 * A state that is to produce samples is seeded, then initialised with its parameters, and then
 * advances one sample per call. The model copies its coefficients from the initialised state, so a
 * mismatch in a sequence points at the stepping and not at the set-up. Further tests fix exact
 * generator words, repeatability after seeding and behaviour at an undefined curve point.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "utilities/NoiseGenerator.h"

namespace
{
// Closed forms of the set-up, in double precision.
double bend(double x)
{
    // The denominator adds up to 0.9998 * x + 0.0001, so 1 + bend(x) runs from 1 at x = 0 down to
    // 0 at x = 1. It drops steeply: at x = 0.1 only about 0.0009 is left.
    return -0.9999 * x / (0.9998 * x + 1.0 - 0.9999);
}

double cutoffCoefficient(double x, double rate)
{
    // One-pole coefficient for a cutoff of 20000 Hz scaled by 1 + bend(x). At 48000 Hz, x = 0
    // gives 1 - exp(-2.618), about 0.927; x = 1 gives 0, a filter that no longer moves.
    return 1.0 - std::exp(-2.0 * std::numbers::pi * 20000.0 * (1.0 + bend(x)) / rate);
}

struct cReferenceNoise
{
    uint32_t a = 0x67452301u;
    uint32_t b = 0;
    double follower = 0, lp1 = 0, lp2 = 0;
    bool bipolar = false;
    double decay = 0, smoothing = 0, bias = 0, gain = 0;

    double next()
    {
        // The order matters: b adds the value a has just been given, and both words wrap modulo
        // 2^32.
        a ^= b;
        b += a;
        const double x = static_cast<int32_t>(b);
        const double k = bias;
        // With k = 0.5 this returns u unchanged. A smaller k pulls values towards 0: k = 0.1 turns
        // 0.5 into 0.05 / 0.5 = 0.1.
        const auto curve = [k](double u) { return u * k / ((2 * k - 1) * u + 1 - k); };
        double value;
        if (bipolar)
        {
            const double v = std::clamp(curve(2 * x / 4294967296.0), -1.0, 1.0);
            // The follower works on the magnitude and the sign is put back afterwards, so a change
            // of sign does not restart the decay. It rises at once but falls by a fraction: from
            // 0.8 towards 0.2 with decay 0.5 it gives 0.5.
            double m = std::fabs(v);
            if (follower > m)
                m = (m - follower) * decay + follower;
            follower = m;
            value = v < 0 ? -m : m;
        }
        else
        {
            double m = std::clamp(curve(x / 4294967296.0 + 0.5), 0.0, 1.0);
            if (follower > m)
                m = (m - follower) * decay + follower;
            follower = m;
            value = m;
        }
        lp1 += (value - lp1) * smoothing;
        // Uses lp1 as already updated in this step; the old value would delay the output by one
        // sample.
        lp2 += (lp1 - lp2) * smoothing;
        return std::clamp(lp2 * gain, -1.0, 1.0);
    }
};

// Call this after seeding and initialising but before the first sample: the follower and both
// low-passes of the model start at 0 and are not copied.
cReferenceNoise referenceFrom(const cFilteredNoiseState& state)
{
    cReferenceNoise reference;
    reference.a = state.wordA;
    reference.b = state.wordB;
    reference.bipolar = state.bipolar;
    reference.decay = state.decayCoefficient;
    reference.smoothing = state.smoothingCoefficient;
    reference.bias = state.bias;
    reference.gain = state.gain;
    return reference;
}
} // namespace

TEST(NoiseGeneratorTest, SeedZeroFirstStates)
{
    cFilteredNoiseState state;
    // Non-zero values first, so that the zeros expected below can only come from seeding.
    state.follower = state.lowPass1 = state.lowPass2 = 0.7f;
    EXPECT_EQ(0x90325477u, noiseSeed(state, 0));
    EXPECT_EQ(0x67452301u, state.wordA);
    EXPECT_EQ(0x90325477u, state.wordB);
    EXPECT_EQ(0.0f, state.follower);
    EXPECT_EQ(0.0f, state.lowPass1);
    EXPECT_EQ(0.0f, state.lowPass2);

    filteredNoiseInit(state, false, 1.0f, 0.0f, 0.0f, 0.0f, 48000.0f);
    filteredNoiseNext(state);
    // 0x67452301 ^ 0x90325477 is 0xF7777776; adding that to 0x90325477 and dropping the carry
    // gives 0x87A9CBED.
    EXPECT_EQ(0xF7777776u, state.wordA);
    EXPECT_EQ(0x87A9CBEDu, state.wordB);

    EXPECT_EQ((7u * 1025u) ^ 0x90325477u, noiseSeed(state, 7));
    EXPECT_EQ((0xFFFFFFFFu * 1025u) ^ 0x90325477u, noiseSeed(state, 0xFFFFFFFFu)); // wraps in 32 bits
}

TEST(NoiseGeneratorTest, InitCoefficientsFollowClosedForms)
{
    struct cCase
    {
        bool bipolar;
        float level, sparseness, smoothing, decay, rate;
    };
    const std::vector<cCase> cases = {
        {false, 1.0f, 0.0f, 0.0f, 0.0f, 48000.0f},
        {true, 0.8f, 0.3f, 0.1f, 0.2f, 1000.0f},
        {false, 0.5f, 0.05f, 0.7f, 0.9f, 44100.0f},
        {true, 1.0f, 1.0f, 0.0f, 0.0f, 100.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.sparseness);
        cFilteredNoiseState state;
        filteredNoiseInit(state, c.bipolar, c.level, c.sparseness, c.smoothing, c.decay, c.rate);
        const double s = c.sparseness;
        const double smoothingCoefficient = cutoffCoefficient(c.smoothing, c.rate);
        // Falls from 1 at s = 0 to 0 at s = 1/6 and stays there; s = 0.05 gives 0.7.
        const double t = 6 * s < 0 ? 1.0 : 1.0 - std::min(1.0, 6 * s);
        const double bias = ((689.0625 / c.rate - 1) * (1 - t * t * t) + 1) * std::pow(1 - s, 8) * 0.5;
        // At s = 1 the power is infinite and the clamp brings d to 1; at s = 0 it is 0.0625.
        const double d = std::clamp(std::pow(1 - s, -1.7) * 0.0625, 0.0, 1.0);
        const double e = std::pow(1 - c.decay, 3) * s * c.smoothing;
        const double h = c.bipolar
                             ? (11 * e + 1) / (((0.02 - smoothingCoefficient) * std::pow(c.smoothing, 3) +
                                                smoothingCoefficient - 1) * std::pow(c.smoothing, 0.05) + 1)
                             : 21 * e + 1;
        // 1 + bend(x) cancels to small numbers, so single precision keeps only two or three digits there.
        EXPECT_NEAR(smoothingCoefficient, state.smoothingCoefficient, 1e-2 * smoothingCoefficient);
        EXPECT_NEAR(cutoffCoefficient(c.decay, c.rate), state.decayCoefficient, 2e-2 * state.decayCoefficient);
        EXPECT_NEAR(bias, state.bias, 1e-6 + 1e-5 * bias);
        EXPECT_NEAR(d * h * c.level, state.gain, 1e-2 * d * h * c.level + 1e-7);
        EXPECT_EQ(c.bipolar, state.bipolar);
    }
}

TEST(NoiseGeneratorTest, UniformUnipolarNoiseTracksTheGenerator)
{
    cFilteredNoiseState state;
    noiseSeed(state, 0);
    filteredNoiseInit(state, false, 1.0f, 0.0f, 0.0f, 0.0f, 48000.0f);
    EXPECT_FLOAT_EQ(0.5f, state.bias);     // identity curve
    EXPECT_FLOAT_EQ(0.0625f, state.gain);  // callers scale by 16
    EXPECT_GT(state.smoothingCoefficient, 0.9f);

    cReferenceNoise reference = referenceFrom(state);
    double minimum = 1, maximum = 0;
    for (int i = 0; i < 2000; ++i)
    {
        const double expected = reference.next();
        const float value = filteredNoiseNext(state);
        ASSERT_NEAR(expected, value, 1e-6) << "step " << i;
        minimum = std::min(minimum, 16.0 * value);
        maximum = std::max(maximum, 16.0 * value);
    }
    EXPECT_LT(minimum, 0.15);
    EXPECT_GT(maximum, 0.85);
}

TEST(NoiseGeneratorTest, ShapedNoiseMatchesReferenceInBothModes)
{
    for (bool bipolar : {true, false})
    {
        cFilteredNoiseState state;
        noiseSeed(state, 12345);
        filteredNoiseInit(state, bipolar, 0.8f, 0.3f, 0.1f, 0.2f, 1000.0f);
        cReferenceNoise reference = referenceFrom(state);
        for (int i = 0; i < 2000; ++i)
        {
            const float value = filteredNoiseNext(state);
            ASSERT_NEAR(reference.next(), value, 1e-5) << "step " << i;
            ASSERT_LE(std::fabs(value), 1.0f);
            if (!bipolar)
            {
                ASSERT_GE(value, 0.0f);
            }
        }
    }
}

TEST(NoiseGeneratorTest, SameSeedSameSequence)
{
    cFilteredNoiseState first, second;
    noiseSeed(first, 99);
    noiseSeed(second, 99);
    filteredNoiseInit(first, true, 1.0f, 0.2f, 0.3f, 0.4f, 200.0f);
    filteredNoiseInit(second, true, 1.0f, 0.2f, 0.3f, 0.4f, 200.0f);
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(filteredNoiseNext(first), filteredNoiseNext(second)) << i;

    // Re-seeding restarts the sequence.
    cFilteredNoiseState again;
    noiseSeed(again, 99);
    filteredNoiseInit(again, true, 1.0f, 0.2f, 0.3f, 0.4f, 200.0f);
    // Seeding alone is enough here, because the coefficients set 500 samples earlier stay in the
    // state.
    noiseSeed(first, 99);
    EXPECT_EQ(filteredNoiseNext(again), filteredNoiseNext(first));
}

TEST(NoiseGeneratorTest, UndefinedCurvePointStaysFinite)
{
    // Bias 1 at generator output 0 is 0/0; the state must not turn into NaN.
    cFilteredNoiseState state;
    noiseSeed(state, 0);
    filteredNoiseInit(state, true, 1.0f, 0.0f, 0.0f, 0.0f, 48000.0f);
    state.bias = 1.0f;
    // With both words 0 the generator stays at 0, so each of the four steps meets the undefined
    // point.
    state.wordA = 0;
    state.wordB = 0;
    for (int i = 0; i < 4; ++i)
    {
        const float value = filteredNoiseNext(state);
        EXPECT_TRUE(std::isfinite(value)) << i;
        // The filter memory is checked too, since a NaN there would carry into later samples.
        EXPECT_TRUE(std::isfinite(state.lowPass2)) << i;
    }
}
