/*
 * Turns a filter kind, frequency, Q and gain into second-order coefficients that are ready for a
 * caller's loop. A full biquad design does the trigonometry and leaves alpha and cos(w0) in the
 * coefficient struct; a later gain update rebuilds from those two, so it needs an earlier design
 * in the same struct. Both paths meet in one switch over the kind. The crossover design stands
 * apart and works in double.
 */
#include "platform/dsp/FilterDesign.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;

// Amplitude A of a decibel or linear gain argument (10^(dB/40) for the decibel types).
float amplitudeFor(unsigned type, float gain) noexcept
{
    if (type == kBiquadPeakingLinear)
        return gain;
    // 0.025 is 1/40 and 2.3025851 is ln 10. The peaking filter's centre gain is A squared, hence
    // 40 and not 20: 12 dB gives A of about 2 and a peak of about 4.
    return std::exp(gain * 0.025f * 2.3025851f);
}

// Fills the five normalised coefficients from alpha and cos(w0); unknown types change nothing.
void computeCoefficients(cBiquadCoeffs& k, unsigned type, float q, float alpha, float c, float gain) noexcept
{
    // Left unset here, so each case must assign all six before the division below.
    float b0, b1, b2, a0, a1, a2;
    switch (type)
    {
    case kBiquadLowPass:
        b0 = (1.0f - c) * 0.5f;
        b1 = 1.0f - c;
        b2 = (1.0f - c) * 0.5f;
        a0 = 1.0f + alpha;
        a1 = -2.0f * c;
        a2 = 1.0f - alpha;
        break;
    case kBiquadBandPass:
        b0 = q * alpha;
        b1 = 0.0f;
        b2 = -(q * alpha);
        a0 = 1.0f + alpha;
        a1 = -2.0f * c;
        a2 = 1.0f - alpha;
        break;
    case kBiquadHighPass:
        b0 = (1.0f + c) * 0.5f;
        b1 = -1.0f - c;
        b2 = (1.0f + c) * 0.5f;
        a0 = 1.0f + alpha;
        a1 = -2.0f * c;
        a2 = 1.0f - alpha;
        break;
    case kBiquadNotch:
        b0 = 1.0f;
        b1 = -2.0f * c;
        b2 = 1.0f;
        a0 = 1.0f + alpha;
        a1 = -2.0f * c;
        a2 = 1.0f - alpha;
        break;
    case kBiquadPeakingDb:
    case kBiquadPeakingLinear:
    {
        const float A = amplitudeFor(type, gain);
        b0 = 1.0f + alpha * A;
        b1 = -2.0f * c;
        b2 = 1.0f - alpha * A;
        a0 = 1.0f + alpha / A;
        a1 = -2.0f * c;
        a2 = 1.0f - alpha / A;
        break;
    }
    case kBiquadLowShelfDb:
    {
        const float A = amplitudeFor(type, gain);
        // With A = 1 (0 dB) numerator and denominator become equal, so the shelf passes the signal
        // unchanged.
        const float s = 2.0f * std::sqrt(A) * alpha;
        b0 = A * ((A + 1.0f) - (A - 1.0f) * c + s);
        b1 = 2.0f * A * ((A - 1.0f) - (A + 1.0f) * c);
        b2 = A * ((A + 1.0f) - (A - 1.0f) * c - s);
        a0 = (A + 1.0f) + (A - 1.0f) * c + s;
        a1 = -2.0f * ((A - 1.0f) + (A + 1.0f) * c);
        a2 = (A + 1.0f) + (A - 1.0f) * c - s;
        break;
    }
    case kBiquadHighShelfDb:
    {
        const float A = amplitudeFor(type, gain);
        const float s = 2.0f * std::sqrt(A) * alpha;
        // The low shelf mirrored in frequency: c changes sign, and so do the two middle terms.
        b0 = A * ((A + 1.0f) + (A - 1.0f) * c + s);
        b1 = -2.0f * A * ((A - 1.0f) + (A + 1.0f) * c);
        b2 = A * ((A + 1.0f) + (A - 1.0f) * c - s);
        a0 = (A + 1.0f) - (A - 1.0f) * c + s;
        a1 = 2.0f * ((A - 1.0f) - (A + 1.0f) * c);
        a2 = (A + 1.0f) - (A - 1.0f) * c - s;
        break;
    }
    default:
        return;
    }
    const float r = 1.0f / a0;
    k.b0 = b0 * r;
    k.b1 = b1 * r;
    k.b2 = b2 * r;
    k.a1 = a1 * r;
    k.a2 = a2 * r;
}
} // namespace

void biquadDesign(cBiquadCoeffs& coeffs, unsigned type, float normalisedFreq, float q, float gain) noexcept
{
    // The cap keeps w0 below pi, where the sine and with it alpha would reach zero, leaving no
    // damping.
    const float f = std::min(0.49f, normalisedFreq);
    const float w0 = f * kTwoPi;
    const float s = std::sin(w0);
    const float c = std::cos(w0);
    const float alpha = s * 0.5f / q;
    coeffs.alpha = alpha;
    coeffs.cosW0 = c;
    computeCoefficients(coeffs, type, q, alpha, c, gain);
}

void biquadUpdate(cBiquadCoeffs& coeffs, unsigned type, float gain) noexcept
{
    // Only the peaking and shelving kinds depend on the gain (and none of them on Q directly).
    if (type < kBiquadPeakingDb)
        return;
    // The zero stands in for Q, which only the band-pass case reads, and that kind has already
    // returned.
    computeCoefficients(coeffs, type, 0.0f, coeffs.alpha, coeffs.cosW0, gain);
}

void crossoverSectionDesign(cCrossoverSectionCoeffs& coeffs, float freqHz, float sampleRate) noexcept
{
    // Pi * f rather than 2 * pi * f: every term is of second degree in w and k, so the scale cancels.
    const float p = freqHz * kPi;
    const double w = p;
    const double t = std::tan(static_cast<double>(p / sampleRate));
    const double k = w / t;
    // This is (w + k) squared, which gives both outputs the same double real pole. At a quarter of
    // the sample rate the tangent is 1 and k = w, so the low-pass gets 0.25, 0.5, 0.25 and both
    // feedback terms are 0.
    const double d = w * w + k * k + 2.0 * k * w;
    coeffs.lowB0 = static_cast<float>(w * w / d);
    coeffs.lowB1 = static_cast<float>(2.0 * w * w / d);
    // At the split frequency the two outputs have equal level and opposite phase, so a plain sum
    // cancels there; subtracting them gives a flat level.
    coeffs.highB0 = static_cast<float>(k * k / d);
    coeffs.highB1 = static_cast<float>(-2.0 * k * k / d);
    coeffs.a1 = static_cast<float>((2.0 * w * w - 2.0 * k * k) / d);
    coeffs.a2 = static_cast<float>((k * k - 2.0 * k * w + w * w) / d);
}
