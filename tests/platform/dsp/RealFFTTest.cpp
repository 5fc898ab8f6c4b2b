/*
 * Checks cRealFFT in both directions, in place, and at the limits of the lengths it accepts. In
 * the comparisons makeSignal builds an input, forward transforms it, unpack turns the packed
 * result into a Spectrum and relativeError measures it against a reference. The other tests index
 * the packed array directly: real parts of bins 0..n/2 at k, imaginary parts of bins 1..n/2-1 at
 * n/2 + k. Neither direction scales, so a round trip multiplies by n.
 */
#include <gtest/gtest.h>

#include <fftw3.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/dsp/RealFFT.h"

// Our real FFT against two independent references: FFTW's single-precision
// real-to-complex transform (only in tests, never in the product) and a naive
// DFT in double precision; plus the closed forms of sinusoids, Parseval's sum
// and the unscaled inverse.

namespace
{
using std::numbers::pi;

// For a real signal the bins above n/2 are the conjugates of those below, so n/2 + 1 entries in
// each vector describe it fully.
struct Spectrum
{
    std::vector<double> re, im; // bins 0..n/2
};

// FFTW's r2c spectrum of x (same sign convention: e^(-2 pi i k t / n)).
Spectrum fftwSpectrum(const std::vector<float>& x)
{
    const int n = static_cast<int>(x.size());
    float* in = fftwf_alloc_real(static_cast<size_t>(n));
    fftwf_complex* out = fftwf_alloc_complex(static_cast<size_t>(n / 2 + 1));
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
    // Filled after planning, because FFTW's planner may overwrite the arrays under flags other
    // than FFTW_ESTIMATE.
    for (int i = 0; i < n; ++i)
        in[i] = x[static_cast<size_t>(i)];
    fftwf_execute(plan);
    Spectrum s;
    for (int k = 0; k <= n / 2; ++k)
    {
        s.re.push_back(out[k][0]);
        s.im.push_back(out[k][1]);
    }
    // The plan refers to both arrays, so it goes first; memory from the fftwf_alloc functions has
    // to be released with fftwf_free.
    fftwf_destroy_plan(plan);
    fftwf_free(out);
    fftwf_free(in);
    return s;
}

// Naive DFT in double precision.
Spectrum naiveSpectrum(const std::vector<float>& x)
{
    const size_t n = x.size();
    Spectrum s;
    for (size_t k = 0; k <= n / 2; ++k)
    {
        double re = 0.0, im = 0.0;
        for (size_t t = 0; t < n; ++t)
        {
            // Reducing k * t modulo n keeps the angle below 2 pi, where the sine and cosine lose
            // no precision to a large argument. With n = 1024, k = 512 and t = 1023 the product
            // 523776 becomes 512, an angle of pi.
            const double angle = 2.0 * pi * double((k * t) % n) / double(n);
            re += double(x[t]) * std::cos(angle);
            im -= double(x[t]) * std::sin(angle);
        }
        s.re.push_back(re);
        s.im.push_back(im);
    }
    return s;
}

// Our packed output unpacked into bins 0..n/2 (imaginary parts of DC and Nyquist are 0).
Spectrum unpack(const std::vector<float>& packed)
{
    const size_t n = packed.size();
    Spectrum s;
    for (size_t k = 0; k <= n / 2; ++k)
    {
        s.re.push_back(packed[k]);
        // For n = 8, indices 0..4 are real parts and 5..7 the imaginary parts of bins 1..3. The
        // two end bins need the exception: n/2 + 0 is the Nyquist real part, and n/2 + n/2 is past
        // the end.
        s.im.push_back(k == 0 || k == n / 2 ? 0.0 : packed[n / 2 + k]);
    }
    return s;
}

std::vector<float> forward(const std::vector<float>& x)
{
    // The constructor throws for a length it does not accept, so x must have a power of two of at
    // least 4 samples.
    cRealFFT fft(static_cast<int32_t>(x.size()));
    std::vector<float> out(x.size());
    fft.forward(x.data(), out.data());
    return out;
}

// Largest bin error relative to the largest reference magnitude.
double relativeError(const Spectrum& got, const Spectrum& want)
{
    double largest = 0.0, worst = 0.0;
    for (size_t k = 0; k < want.re.size(); ++k)
    {
        largest = std::max(largest, std::hypot(want.re[k], want.im[k]));
        worst = std::max(worst, std::hypot(got.re[k] - want.re[k], got.im[k] - want.im[k]));
    }
    // Dividing by the largest magnitude, not bin by bin, avoids dividing by bins that are zero but
    // for rounding. An all-zero reference has no scale, so the absolute error is returned; this
    // happens for the impulse at 5 when n is 4.
    return largest > 0.0 ? worst / largest : worst;
}

// A new kind also needs a case in makeSignal and signalName and an entry in kSignals, or the
// comparison tests will not run it.
enum class Signal
{
    Impulse,
    ShiftedImpulse,
    DC,
    BinSine,
    BinCosine,
    Random,
};

std::vector<float> makeSignal(Signal kind, int n)
{
    std::vector<float> x(static_cast<size_t>(n), 0.0f);
    // The seed depends only on the length and the kind, so a failing case repeats with the same
    // data; for 512 random points it is 512 * 7 + 5 = 3589.
    std::mt19937 rng(static_cast<unsigned>(n) * 7u + static_cast<unsigned>(kind));
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (int t = 0; t < n; ++t)
    {
        // The sinusoid makes 37 whole periods in n samples, so it falls on a single bin. Below 128
        // points that bin is an alias: with n = 64 it is 64 - 37 = 27.
        const double phase = 2.0 * pi * double((37 * t) % n) / double(n);
        switch (kind)
        {
        case Signal::Impulse: x[size_t(t)] = t == 0 ? 1.0f : 0.0f; break;
        case Signal::ShiftedImpulse: x[size_t(t)] = t == 5 ? 1.0f : 0.0f; break;
        case Signal::DC: x[size_t(t)] = 0.75f; break;
        case Signal::BinSine: x[size_t(t)] = static_cast<float>(std::sin(phase)); break;
        case Signal::BinCosine: x[size_t(t)] = static_cast<float>(std::cos(phase)); break;
        case Signal::Random: x[size_t(t)] = uniform(rng); break;
        }
    }
    return x;
}

const char* signalName(Signal kind)
{
    switch (kind)
    {
    case Signal::Impulse: return "impulse";
    case Signal::ShiftedImpulse: return "impulse at 5";
    case Signal::DC: return "DC";
    case Signal::BinSine: return "sine at bin 37";
    case Signal::BinCosine: return "cosine at bin 37";
    case Signal::Random: return "random";
    }
    return "?";
}

const Signal kSignals[] = {Signal::Impulse, Signal::ShiftedImpulse, Signal::DC,
                           Signal::BinSine, Signal::BinCosine, Signal::Random};

} // namespace

TEST(RealFFTTest, MatchesFFTWOverLengths512To8192)
{
    for (int n = 512; n <= 8192; n *= 2)
        for (Signal kind : kSignals)
        {
            SCOPED_TRACE(std::to_string(n) + " points, " + signalName(kind));
            const std::vector<float> x = makeSignal(kind, n);
            const Spectrum got = unpack(forward(x));
            // Both sides round in single precision here, so the bound has to cover the errors of
            // the two together.
            EXPECT_LT(relativeError(got, fftwSpectrum(x)), 1e-5);
        }
}

TEST(RealFFTTest, MatchesNaiveDFTInDoublePrecision)
{
    // The naive sum costs about n * n / 2 sine and cosine pairs, over 500000 at 1024 points, which
    // limits the lengths used here.
    for (int n : {4, 8, 16, 32, 64, 256, 1024})
        for (Signal kind : kSignals)
        {
            SCOPED_TRACE(std::to_string(n) + " points, " + signalName(kind));
            const std::vector<float> x = makeSignal(kind, n);
            EXPECT_LT(relativeError(unpack(forward(x)), naiveSpectrum(x)), 2e-6);
        }
}

TEST(RealFFTTest, SinusoidsAtBinCentresGiveTheirClosedForms)
{
    // cos at bin k0: n/2 in the real part of bin k0; sin: -n/2 in its imaginary part;
    // DC: n times the value in bin 0; the alternating sign: n in the Nyquist bin.
    for (int n : {8, 512, 4096})
    {
        SCOPED_TRACE(n);
        // Gives bins 2, 65 and 513, strictly between DC and Nyquist, so the bin has an imaginary
        // part in the packed array. For n = 8 the cosine puts 4 at index 2 and the sine puts -4 at
        // index 4 + 2 = 6.
        const int k0 = n / 8 + 1;
        std::vector<float> c(static_cast<size_t>(n)), s(static_cast<size_t>(n)), dc(static_cast<size_t>(n), 0.5f), alt(static_cast<size_t>(n));
        for (int t = 0; t < n; ++t)
        {
            const double angle = 2.0 * pi * double((k0 * t) % n) / double(n);
            c[size_t(t)] = static_cast<float>(std::cos(angle));
            s[size_t(t)] = static_cast<float>(std::sin(angle));
            alt[size_t(t)] = t % 2 == 0 ? 1.0f : -1.0f;
        }
        // The peaks grow with n, and so does the rounding error allowed.
        const double tol = 1e-5 * n;
        const std::vector<float> fc = forward(c), fs = forward(s), fdc = forward(dc), falt = forward(alt);
        for (int k = 0; k <= n / 2; ++k)
        {
            const double im = k == 0 || k == n / 2 ? 0.0 : double(fc[size_t(n / 2 + k)]);
            EXPECT_NEAR(fc[size_t(k)], k == k0 ? n / 2.0 : 0.0, tol) << "cos re " << k;
            EXPECT_NEAR(im, 0.0, tol) << "cos im " << k;
            EXPECT_NEAR(fs[size_t(k)], 0.0, tol) << "sin re " << k;
            if (k > 0 && k < n / 2)
            {
                EXPECT_NEAR(fs[size_t(n / 2 + k)], k == k0 ? -n / 2.0 : 0.0, tol) << "sin im " << k;
            }
            EXPECT_NEAR(fdc[size_t(k)], k == 0 ? 0.5 * n : 0.0, tol) << "dc " << k;
            EXPECT_NEAR(falt[size_t(k)], k == n / 2 ? double(n) : 0.0, tol) << "alternating " << k;
        }
    }
}

TEST(RealFFTTest, ParsevalHolds)
{
    for (int n = 512; n <= 8192; n *= 2)
    {
        SCOPED_TRACE(n);
        const std::vector<float> x = makeSignal(Signal::Random, n);
        const std::vector<float> f = forward(x);
        double timeEnergy = 0.0;
        for (float v : x)
            timeEnergy += double(v) * v;
        // DC and Nyquist have no mirror bin and count once; the bins between stand for two each
        // and are doubled below.
        double spectralEnergy = double(f[0]) * f[0] + double(f[size_t(n / 2)]) * f[size_t(n / 2)];
        for (int k = 1; k < n / 2; ++k)
            spectralEnergy += 2.0 * (double(f[size_t(k)]) * f[size_t(k)] +
                                     double(f[size_t(n / 2 + k)]) * f[size_t(n / 2 + k)]);
        // The unscaled forward transform makes the spectral sum n times too large. Four samples of
        // 0.75 have energy 2.25, and their only bin is 3, giving 9 / 4 = 2.25.
        EXPECT_NEAR(spectralEnergy / n, timeEnergy, 1e-5 * timeEnergy);
    }
}

TEST(RealFFTTest, InverseOfForwardIsNTimesTheSignal)
{
    for (int n : {4, 8, 512, 1024, 2048, 4096, 8192})
    {
        SCOPED_TRACE(n);
        cRealFFT fft(n);
        const std::vector<float> x = makeSignal(Signal::Random, n);
        std::vector<float> f(static_cast<size_t>(n)), back(static_cast<size_t>(n));
        fft.forward(x.data(), f.data());
        fft.inverse(f.data(), back.data());
        for (int t = 0; t < n; ++t)
            ASSERT_NEAR(back[size_t(t)], double(n) * x[size_t(t)], 2e-6 * n) << t;
    }
}

TEST(RealFFTTest, InverseOfOneBinIsItsUnscaledSinusoid)
{
    // x[t] = sum over all n bins of X[k] e^(+2 pi i k t / n): one bin k0 with
    // X = a + ib (and its mirror) gives 2 (a cos - b sin); DC and Nyquist give a and a (-1)^t.
    const int n = 1024;
    cRealFFT fft(n);
    const int k0 = 100;
    std::vector<float> spectrum(static_cast<size_t>(n), 0.0f), x(static_cast<size_t>(n));
    // With the next line this sets X = 0.25 - 0.5i, so b is negative and the sine term below is
    // added. At t = 0 the sum is 3 + 2 + 2 * 0.25 = 5.5.
    spectrum[size_t(k0)] = 0.25f;
    spectrum[size_t(n / 2 + k0)] = -0.5f;
    spectrum[0] = 3.0f;
    spectrum[size_t(n / 2)] = 2.0f;
    fft.inverse(spectrum.data(), x.data());
    for (int t = 0; t < n; ++t)
    {
        const double angle = 2.0 * pi * double((k0 * t) % n) / double(n);
        const double want = 3.0 + 2.0 * (t % 2 == 0 ? 1.0 : -1.0) + 2.0 * (0.25 * std::cos(angle) + 0.5 * std::sin(angle));
        ASSERT_NEAR(x[size_t(t)], want, 1e-5) << t;
    }
}

TEST(RealFFTTest, WorksInPlace)
{
    const int n = 2048;
    cRealFFT fft(n);
    const std::vector<float> x = makeSignal(Signal::Random, n);
    std::vector<float> separate(static_cast<size_t>(n)), inPlace = x;
    fft.forward(x.data(), separate.data());
    fft.forward(inPlace.data(), inPlace.data());
    // Exact equality is meant: working in place must not change a single value. It also gives the
    // two inverse calls below equal inputs.
    EXPECT_EQ(inPlace, separate);

    std::vector<float> back(static_cast<size_t>(n));
    fft.inverse(separate.data(), back.data());
    fft.inverse(inPlace.data(), inPlace.data());
    EXPECT_EQ(inPlace, back);
}

TEST(RealFFTTest, RejectsLengthsThatAreNotPowersOfTwoInRange)
{
    // 1 and 2 are powers of two but below the smallest accepted length, 4; 1 << 25 is one above
    // the largest.
    for (int32_t n : {-8, 0, 1, 2, 3, 6, 1000, 1025, (1 << 25)})
        EXPECT_THROW(cRealFFT{n}, std::invalid_argument) << n;
    EXPECT_EQ(cRealFFT(4).getLength(), 4);
    EXPECT_EQ(cRealFFT(1 << 16).getLength(), 1 << 16);
}

// The transforms run on the audio thread.
static_assert(noexcept(std::declval<cRealFFT&>().forward(nullptr, nullptr)));
// The operand of noexcept is not evaluated, so the null pointers are never used; dropping noexcept
// from either method stops the build here.
static_assert(noexcept(std::declval<cRealFFT&>().inverse(nullptr, nullptr)));
