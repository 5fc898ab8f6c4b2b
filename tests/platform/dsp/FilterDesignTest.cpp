/*
 * Checks the biquad and crossover coefficient design against independent double-precision formulas
 * and against known frequency responses. Frequencies are normalised to the sample rate, so 0.5 is
 * Nyquist. Coefficients are compared directly with a reference, or turned into a gain at one
 * frequency by evaluating the transfer function on the unit circle. A design also stores its
 * frequency and Q terms, from which a later update derives new coefficients when just the gain
 * changes; the update tests therefore always design first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>

#include "platform/dsp/FilterDesign.h"

namespace
{
using std::numbers::pi;

// Coefficients already divided by a0, with the feedback terms on the denominator side: 1 + a1 z^-1
// + a2 z^-2. A filter using them subtracts a1 and a2 times the past outputs.
struct RefBiquad
{
    double b0, b1, b2, a1, a2;
};

// Cookbook biquad computed independently in double precision.
RefBiquad referenceBiquad(unsigned type, double f, double q, double gain)
{
    // The same ceiling as the design under test, so that both sides would agree for a request
    // close to or above Nyquist.
    f = std::min(f, 0.49);
    const double w0 = 2.0 * pi * f;
    const double c = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * q);
    // Type 5 takes A directly as a ratio; the other gain types take decibels. Dividing by 40
    // rather than 20 makes A the square root of the full gain, because the peak or shelf reaches A
    // squared: 6 dB gives A = 1.413 and a gain of 1.995.
    const double A = type == 5 ? gain : std::pow(10.0, gain / 40.0);
    // The term shared by the two shelves; it enters with opposite signs in the first and last
    // coefficients.
    const double s = 2.0 * std::sqrt(A) * alpha;
    double b0 = 0, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
    // The types are 0 low-pass, 1 band-pass, 2 high-pass, 3 notch, 4 and 5 peaking, 6 low shelf
    // and 7 high shelf. Types 0 to 3 do not use the gain.
    switch (type)
    {
    case 0: b0 = (1 - c) / 2; b1 = 1 - c; b2 = b0; a0 = 1 + alpha; a1 = -2 * c; a2 = 1 - alpha; break;
    // q times alpha equals half the sine of w0, so this band-pass peaks at q and not at 1.
    case 1: b0 = q * alpha; b1 = 0; b2 = -q * alpha; a0 = 1 + alpha; a1 = -2 * c; a2 = 1 - alpha; break;
    case 2: b0 = (1 + c) / 2; b1 = -(1 + c); b2 = b0; a0 = 1 + alpha; a1 = -2 * c; a2 = 1 - alpha; break;
    case 3: b0 = 1; b1 = -2 * c; b2 = 1; a0 = 1 + alpha; a1 = -2 * c; a2 = 1 - alpha; break;
    case 4:
    case 5: b0 = 1 + alpha * A; b1 = -2 * c; b2 = 1 - alpha * A; a0 = 1 + alpha / A; a1 = -2 * c; a2 = 1 - alpha / A; break;
    case 6:
        b0 = A * ((A + 1) - (A - 1) * c + s);
        b1 = 2 * A * ((A - 1) - (A + 1) * c);
        b2 = A * ((A + 1) - (A - 1) * c - s);
        a0 = (A + 1) + (A - 1) * c + s;
        a1 = -2 * ((A - 1) + (A + 1) * c);
        a2 = (A + 1) + (A - 1) * c - s;
        break;
    case 7:
        b0 = A * ((A + 1) + (A - 1) * c + s);
        b1 = -2 * A * ((A - 1) + (A + 1) * c);
        b2 = A * ((A + 1) + (A - 1) * c - s);
        a0 = (A + 1) - (A - 1) * c + s;
        a1 = 2 * ((A - 1) - (A + 1) * c);
        a2 = (A + 1) - (A - 1) * c - s;
        break;
    }
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// |H(e^jw)| of a biquad at normalised frequency f.
double magnitude(double b0, double b1, double b2, double a1, double a2, double f)
{
    // z^-1 on the unit circle: f = 0 gives 1, which sums the coefficients, and f = 0.5 gives -1,
    // which alternates their signs.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * pi * f);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2));
}

double magnitude(const cBiquadCoeffs& k, double f)
{
    return magnitude(k.b0, k.b1, k.b2, k.a1, k.a2, f);
}

// The unit of gain depends on the type: a plain ratio for type 5, decibels for 4, 6 and 7, and
// unused for the rest.
struct DesignCase
{
    unsigned type;
    float f, q, gain;
};

// Covers all eight types, with both a boost and a cut for each type that uses the gain; for type 5
// a cut is a ratio below 1, such as 0.3.
const DesignCase kDesignCases[] = {
    {0, 1000.0f / 44100.0f, 0.707f, 0.0f},   {0, 0.3f, 2.0f, 0.0f},
    {1, 3000.0f / 48000.0f, 1.5f, 0.0f},     {2, 80.0f / 44100.0f, 0.5f, 0.0f},
    {2, 0.2f, 4.0f, 0.0f},                   {3, 0.1f, 3.0f, 0.0f},
    {4, 3000.0f / 44100.0f, 0.2f, 12.3f},    {4, 0.05f, 1.0f, -9.0f},
    {5, 0.02f, 0.8f, 2.5f},                  {5, 0.4f, 0.5f, 0.3f},
    {6, 200.0f / 44100.0f, 0.707f, 6.0f},    {6, 0.01f, 1.2f, -12.0f},
    {7, 8000.0f / 44100.0f, 0.707f, 4.5f},   {7, 0.3f, 0.6f, -3.0f},
};
} // namespace

TEST(FilterDesignTest, BiquadDesignMatchesCookbookReference)
{
    for (const DesignCase& c : kDesignCases)
    {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " f " << c.f << " gain " << c.gain);
        cBiquadCoeffs k;
        biquadDesign(k, c.type, c.f, c.q, c.gain);
        const RefBiquad r = referenceBiquad(c.type, c.f, c.q, c.gain);
        // Single-precision design against a double reference: a few units in the last place of the
        // largest coefficient (shelves reach magnitudes of several units).
        const double scale = std::max({1.0, std::fabs(r.b0), std::fabs(r.b1), std::fabs(r.a1)});
        const double tol = 2e-6 * scale;
        EXPECT_NEAR(k.b0, r.b0, tol);
        EXPECT_NEAR(k.b1, r.b1, tol);
        EXPECT_NEAR(k.b2, r.b2, tol);
        EXPECT_NEAR(k.a1, r.a1, tol);
        EXPECT_NEAR(k.a2, r.a2, tol);
        // The reference terms use the frequency without a ceiling, which holds because every case
        // in the table lies below 0.49.
        EXPECT_NEAR(k.cosW0, std::cos(2.0 * pi * c.f), 1e-6);
        EXPECT_NEAR(k.alpha, std::sin(2.0 * pi * c.f) / (2.0 * c.q), 1e-6);
    }
}

TEST(FilterDesignTest, BiquadFrequencyResponseAtKeyFrequencies)
{
    struct ResponseCase
    {
        unsigned type;
        float f, q, gain;
        double at;       // normalised frequency evaluated
        double expected; // |H| there
        double tol;
    };
    const double a6 = std::pow(10.0, 6.0 / 20.0); // +6 dB as amplitude
    // Each row tests one frequency where the response has a closed-form value. For type 5 with
    // gain 2 the centre gives (1 + 2 alpha) / (1 + alpha / 2) scaled by the same terms in A, which
    // comes to A squared, 4.
    const ResponseCase cases[] = {
        {0, 0.05f, 2.0f, 0, 0.0, 1.0, 1e-5},   // low-pass: unity at DC
        {0, 0.05f, 2.0f, 0, 0.05, 2.0, 1e-4},  // low-pass: Q at the corner
        {0, 0.05f, 2.0f, 0, 0.5, 0.0, 1e-5},   // low-pass: zero at Nyquist
        {2, 0.05f, 3.0f, 0, 0.5, 1.0, 1e-5},   // high-pass: unity at Nyquist
        {2, 0.05f, 3.0f, 0, 0.05, 3.0, 1e-4},  // high-pass: Q at the corner
        {1, 0.1f, 2.5f, 0, 0.1, 2.5, 1e-4},    // band-pass: peak gain equals Q
        {1, 0.1f, 2.5f, 0, 0.0, 0.0, 1e-6},
        {3, 0.1f, 3.0f, 0, 0.1, 0.0, 1e-4},    // notch: zero at the centre
        {3, 0.1f, 3.0f, 0, 0.0, 1.0, 1e-5},
        {4, 0.1f, 1.0f, 6.0f, 0.1, a6, 1e-4},  // peaking: full gain at the centre
        {4, 0.1f, 1.0f, 6.0f, 0.0, 1.0, 1e-5},
        {5, 0.1f, 1.0f, 2.0f, 0.1, 4.0, 1e-4}, // linear peaking: A squared at the centre
        {6, 0.05f, 0.707f, 6.0f, 0.0, a6, 1e-4},  // low shelf: full gain at DC
        {6, 0.05f, 0.707f, 6.0f, 0.5, 1.0, 1e-4}, // and unity at Nyquist
        {7, 0.05f, 0.707f, 6.0f, 0.5, a6, 1e-4},  // high shelf: full gain at Nyquist
        {7, 0.05f, 0.707f, 6.0f, 0.0, 1.0, 1e-4},
    };
    for (const ResponseCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " at " << c.at);
        cBiquadCoeffs k;
        biquadDesign(k, c.type, c.f, c.q, c.gain);
        EXPECT_NEAR(magnitude(k, c.at), c.expected, c.tol);
    }
}

TEST(FilterDesignTest, FrequencyAboveLimitDesignsTheLimit)
{
    for (unsigned type = 0; type <= 7; ++type)
    {
        cBiquadCoeffs atLimit, above;
        biquadDesign(atLimit, type, 0.49f, 0.9f, 3.0f);
        // Taken literally, 0.73 would make the sine of w0 and thus alpha negative, which puts the
        // poles outside the unit circle. The comparison covers the whole struct, so the stored
        // design terms must follow the limit as well.
        biquadDesign(above, type, 0.73f, 0.9f, 3.0f);
        EXPECT_EQ(0, std::memcmp(&atLimit, &above, sizeof above)) << "type " << type;
    }
}

TEST(FilterDesignTest, ZeroGainPassesSignalUnchanged)
{
    struct
    {
        // No gain is 0 for the decibel types but 1 for type 5. Either way A is 1, which makes
        // numerator and denominator the same polynomial, so they cancel at every frequency.
        unsigned type;
        float gain;
    } const cases[] = {{4, 0.0f}, {5, 1.0f}, {6, 0.0f}, {7, 0.0f}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "type " << c.type);
        cBiquadCoeffs k;
        biquadDesign(k, c.type, 0.07f, 0.8f, c.gain);
        EXPECT_FLOAT_EQ(k.b0, 1.0f);
        EXPECT_EQ(k.b1, k.a1);
        EXPECT_EQ(k.b2, k.a2);
        for (double f : {0.0, 0.07, 0.2, 0.45})
            EXPECT_NEAR(magnitude(k, f), 1.0, 1e-6);
    }
}

TEST(FilterDesignTest, UpdateLeavesGainIndependentTypesUntouched)
{
    for (unsigned type = 0; type <= 3; ++type)
    {
        cBiquadCoeffs k;
        biquadDesign(k, type, 0.1f, 1.3f, 5.0f);
        const cBiquadCoeffs before = k;
        // The gain plays no part in these four types, so even a large change must leave every bit
        // of the struct alone.
        biquadUpdate(k, type, -20.0f);
        EXPECT_EQ(0, std::memcmp(&before, &k, sizeof k)) << "type " << type;
    }
}

TEST(FilterDesignTest, UpdateRederivesGainKeepingFrequencyAndQ)
{
    for (unsigned type = 4; type <= 7; ++type)
    {
        SCOPED_TRACE(testing::Message() << "type " << type);
        // Type 5 needs a positive ratio, so it cannot share the negative decibel value used for
        // the other types.
        const float gain = type == 5 ? 1.7f : 7.5f;
        const float newGain = type == 5 ? 0.4f : -4.0f;
        cBiquadCoeffs k;
        biquadDesign(k, type, 0.08f, 0.7f, gain);
        const cBiquadCoeffs designed = k;

        // Same gain: the same five coefficients again.
        biquadUpdate(k, type, gain);
        EXPECT_FLOAT_EQ(k.b0, designed.b0);
        EXPECT_FLOAT_EQ(k.b1, designed.b1);
        EXPECT_FLOAT_EQ(k.b2, designed.b2);
        EXPECT_FLOAT_EQ(k.a1, designed.a1);
        EXPECT_FLOAT_EQ(k.a2, designed.a2);

        // New gain: what a fresh design with that gain gives; design terms stay.
        biquadUpdate(k, type, newGain);
        const RefBiquad r = referenceBiquad(type, 0.08f, 0.7f, newGain);
        EXPECT_NEAR(k.b0, r.b0, 2e-6);
        EXPECT_NEAR(k.b1, r.b1, 2e-6);
        EXPECT_NEAR(k.b2, r.b2, 2e-6);
        EXPECT_NEAR(k.a1, r.a1, 2e-6);
        EXPECT_NEAR(k.a2, r.a2, 2e-6);
        // The update gets neither frequency nor Q and has to rely on these two stored terms. They
        // must stay exactly equal, or repeated gain changes would drift away from the designed
        // filter.
        EXPECT_EQ(k.alpha, designed.alpha);
        EXPECT_EQ(k.cosW0, designed.cosW0);
    }
}

TEST(FilterDesignTest, UnknownTypeKeepsCoefficients)
{
    cBiquadCoeffs k;
    biquadDesign(k, 0, 0.1f, 0.7f, 0.0f);
    const cBiquadCoeffs before = k;
    // 8 is the first number past the known types. Both calls must return with the five filter
    // coefficients of the earlier low-pass still in place.
    biquadDesign(k, 8, 0.1f, 0.7f, 3.0f);
    biquadUpdate(k, 99, 3.0f);
    EXPECT_EQ(before.b0, k.b0);
    EXPECT_EQ(before.b1, k.b1);
    EXPECT_EQ(before.b2, k.b2);
    EXPECT_EQ(before.a1, k.a1);
    EXPECT_EQ(before.a2, k.a2);
}

namespace
{
// The numerator is symmetric, so the section stores two values and the first serves as the third
// too. Both outputs share one denominator.
double lowMagnitude(const cCrossoverSectionCoeffs& k, double f)
{
    return magnitude(k.lowB0, k.lowB1, k.lowB0, k.a1, k.a2, f);
}

double highMagnitude(const cCrossoverSectionCoeffs& k, double f)
{
    return magnitude(k.highB0, k.highB1, k.highB0, k.a1, k.a2, f);
}
} // namespace

TEST(FilterDesignTest, CrossoverSectionMatchesBilinearLinkwitzRiley)
{
    for (float fc : {80.0f, 250.0f, 1200.0f, 5000.0f})
    {
        for (float rate : {44100.0f, 96000.0f})
        {
            SCOPED_TRACE(testing::Message() << fc << " Hz at " << rate);
            cCrossoverSectionCoeffs k;
            crossoverSectionDesign(k, fc, rate);

            // Pre-warped bilinear transform of (wc / (s + wc))^2 and s^2 / (s + wc)^2, with wc = 2 pi fc.
            const double wc = 2.0 * pi * fc;
            // The bilinear transform replaces s by K (1 - z^-1) / (1 + z^-1). This K makes the
            // analogue corner land exactly on fc despite the frequency warping. The low numerator
            // then becomes wc squared times 1, 2, 1, and the high one K squared times 1, -2, 1.
            const double K = wc / std::tan(pi * fc / rate);
            const double d = (K + wc) * (K + wc);
            EXPECT_NEAR(k.lowB0, wc * wc / d, 1e-6);
            EXPECT_NEAR(k.lowB1, 2 * wc * wc / d, 1e-6);
            EXPECT_NEAR(k.highB0, K * K / d, 1e-6);
            EXPECT_NEAR(k.highB1, -2 * K * K / d, 1e-6);
            EXPECT_NEAR(k.a1, 2 * (wc * wc - K * K) / d, 1e-6);
            EXPECT_NEAR(k.a2, (wc - K) * (wc - K) / d, 1e-6);

            const double f0 = fc / rate;
            // At the split each first-order factor has gain 1 / sqrt(2), and squaring it gives
            // 0.5, which is 6 dB down on both sides.
            EXPECT_NEAR(lowMagnitude(k, f0), 0.5, 1e-4);
            EXPECT_NEAR(highMagnitude(k, f0), 0.5, 1e-4);
            // The DC gain of a low split leans on 1 + a1 + a2, which single-precision storage of
            // a1 and a2 resolves only coarsely at low frequencies.
            EXPECT_NEAR(lowMagnitude(k, 0.0), 1.0, 5e-3);
            // The tolerance can be this tight because highB1 is -2 times highB0, so the numerator
            // cancels at DC whatever the rounding of a1 and a2.
            EXPECT_NEAR(highMagnitude(k, 0.0), 0.0, 1e-9);
            EXPECT_NEAR(highMagnitude(k, 0.5), 1.0, 1e-5);
        }
    }
}

TEST(FilterDesignTest, CrossoverDifferenceIsAllPass)
{
    // The two outputs of a second-order section are in antiphase at the split; low minus high
    // restores every frequency at unit magnitude.
    cCrossoverSectionCoeffs k;
    crossoverSectionDesign(k, 700.0f, 48000.0f);
    for (double f : {0.001, 0.01, 700.0 / 48000.0, 0.05, 0.2, 0.45})
    {
        // In the analogue form the difference is (wc^2 - s^2) / (s + wc)^2 = (wc - s) / (wc + s),
        // whose magnitude is 1 everywhere. The cast makes the subtraction run in double, so it
        // adds no rounding of its own.
        const double diffB0 = double(k.lowB0) - k.highB0;
        const double diffB1 = double(k.lowB1) - k.highB1;
        EXPECT_NEAR(magnitude(diffB0, diffB1, diffB0, k.a1, k.a2, f), 1.0, 1e-4) << f;
    }
}
