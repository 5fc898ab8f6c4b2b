#include "tamber/samples/DrumFactorFeatures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tamber/samples/DrumFactorEstimator.h"

namespace
{

constexpr double kPi = 3.14159265358979323846;
constexpr float kRate = 44100.0f;

/** Any valid model: the features do not use the network. */
const char* const kModel = "2\n5\n2\nsoftmax\n"
                           "0x0p+0\n0x0p+0\n0x0p+0\n0x0p+0\n0x0p+0\n0x0p+0\n0x0p+0\n0x0p+0\n0x0p+0\n0x0p+0\n"
                           "0x0p+0\n0x0p+0\n";

cDrumFactorFeatures measure(const std::vector<float>& x, float rate = kRate)
{
    cDrumFactorEstimator estimator(kModel);
    cDrumFactorFeatures f;
    computeDrumFactorFeatures(f, estimator, x.data(), static_cast<int32_t>(x.size()), rate);
    return f;
}

std::string failureOf(const std::vector<float>& x, float rate = kRate)
{
    try
    {
        measure(x, rate);
    }
    catch (const std::runtime_error& error)
    {
        return error.what();
    }
    return "";
}

std::vector<float> silence(double seconds)
{
    return std::vector<float>(static_cast<size_t>(seconds * kRate), 0.0f);
}

/** Noise whose amplitude decays as e^(-t / tau), added from sample start on. */
void addNoiseBurst(std::vector<float>& x, size_t start, double tau, unsigned seed, float amplitude = 0.9f)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (size_t t = start; t < x.size(); ++t)
        x[t] += amplitude * static_cast<float>(std::exp(-static_cast<double>(t - start) / kRate / tau)) * uniform(random);
    x[start] = amplitude;
}

double salienceOf(double q)
{
    return std::tan(static_cast<float>((q - 0.5) * 0.95 * kPi));
}

/**
 * The periodicity stage written out in double precision with direct sums (no transform):
 * frames from sample S, windowed (frame 0 raw in its first half), the autocorrelation of each
 * weighted against that of the weights it had, summed; the first dip and the peak after it.
 */
struct sPeriodicityReference
{
    int lag = 0;
    double q = 0.0;

    sPeriodicityReference(const std::vector<float>& x, int S, int N)
    {
        const int n = static_cast<int>(x.size());
        std::vector<double> A(N);
        for (int i = 0; i < N; ++i)
            A[i] = 0.5 - 0.42 * std::cos(2.0 * kPi * (i + 0.5) / N);
        // The weights' autocorrelation as the transform gives it back from the power spectrum
        // with the imaginary parts left above bin N: the odd part of the weights adds N w[k].
        const auto weightCorrelation = [N](const std::vector<double>& w) {
            std::vector<double> a(N);
            for (int k = 0; k < N; ++k)
            {
                double sum = 0.0;
                for (int t = 0; t + k < N; ++t)
                    sum += w[t] * w[t + k];
                a[k] = 2.0 * N * sum + (k > 0 ? N * w[k] : 0.0);
            }
            return a;
        };
        const int hop = 2 * N / 3;
        const int frames = std::min(8, std::max(1, (n - N / 2 - S) / hop));
        std::vector<double> r(N, 0.0);
        std::vector<double> b(N), w(N), rf(N);
        for (int f = 0; f < frames; ++f)
        {
            const int p = S + f * hop;
            const int c = std::max(0, std::min(n - p, N));
            for (int i = 0; i < N; ++i)
            {
                w[i] = i < c ? (f == 0 && i < N / 2 ? 1.0 : A[i]) : 0.0;
                b[i] = i < c ? x[p + i] * w[i] : 0.0;
            }
            const std::vector<double> a = weightCorrelation(w);
            for (int k = 0; k < N; ++k)
            {
                double sum = 0.0;
                for (int t = 0; t + k < N; ++t)
                    sum += b[t] * b[t + k];
                r[k] += sum * 1.1 * a[0] / (0.1 * a[0] + a[k]);
            }
        }
        int k0 = N;
        double threshold = 0.1 * r[0];
        for (int k = 10; k < N; ++k)
        {
            if (r[k] <= threshold)
            {
                k0 = k;
                break;
            }
            threshold = std::max(0.0, std::min(threshold, 0.7 * r[k]));
        }
        lag = N + 100;
        double peak = 0.0;
        if (k0 < N)
        {
            lag = k0;
            for (int k = k0; k < N; ++k)
                if (r[k] > r[lag])
                    lag = k;
            peak = r[lag];
        }
        q = std::min(1.0, peak / r[0]);
    }
};

} // namespace

// The frame and block sizes at the common rates.
TEST(DrumFactorFeaturesTest, FrameSizesFollowTheRate)
{
    const sDrumFactorFrames f = drumFactorFrames(44100.0f, 0.07f);
    EXPECT_EQ(2048, f.N);
    EXPECT_EQ(512, f.M);
    EXPECT_EQ(1365, f.hop);
    EXPECT_NEAR(0.00072562, f.B, 1e-8);
    EXPECT_EQ(138, f.K);
    EXPECT_EQ(97, f.W);
    EXPECT_EQ(256, f.h);
    EXPECT_EQ(12, f.R);
    const struct
    {
        float rate;
        int32_t N;
        int32_t M;
    } cases[] = {{48000, 2048, 512}, {88200, 4096, 1024}, {96000, 4096, 1024}, {22050, 1024, 256}, {8000, 512, 128}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.N, drumFactorFrames(c.rate, 0.07f).N) << c.rate;
        EXPECT_EQ(c.M, drumFactorFrames(c.rate, 0.07f).M) << c.rate;
    }
    // A silence length that is no usable number counts as one block.
    for (const float length : {-1.0f, std::numeric_limits<float>::quiet_NaN(), -1e30f})
        EXPECT_EQ(1, drumFactorFrames(44100.0f, length).W) << length;
    EXPECT_GT(drumFactorFrames(44100.0f, 1e30f).W, 1000000);

    // Frame lengths the transform cannot take (an exponent of 31 among them), and no rate at all.
    EXPECT_THROW(drumFactorFrames(2147483648.0f * 20.0f, 0.07f), std::length_error); // 2^31-sample frames
    EXPECT_THROW(drumFactorFrames(1e9f, 0.07f), std::length_error);
    EXPECT_THROW(drumFactorFrames(100.0f, 0.07f), std::length_error);
    for (const float rate : {0.0f, -44100.0f, std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity()})
        EXPECT_THROW(drumFactorFrames(rate, 0.07f), std::invalid_argument) << rate;
}

// Too short is too quiet; silence passes every check with the values the stages give.
TEST(DrumFactorFeaturesTest, ShortAndSilentSounds)
{
    EXPECT_EQ("Too quiet audio", failureOf(std::vector<float>(31, 0.5f)));
    EXPECT_EQ("Too quiet audio", failureOf({}));

    const double minimumSalience = std::tan(static_cast<float>(-0.475 * kPi));
    for (const size_t length : {size_t{32}, size_t{3000}})
    {
        const cDrumFactorFeatures f = measure(std::vector<float>(length, 0.0f));
        EXPECT_EQ(0.0f, f.onsetTime) << length;
        EXPECT_EQ(0.0f, f.transientTime) << length;
        EXPECT_EQ(0.0f, f.attack) << length;
        EXPECT_EQ(0.0f, f.decay) << length;
        EXPECT_EQ(0.0f, f.lateTransient) << length;
        EXPECT_NEAR(-12.706, f.salience, 1e-3) << length;
        EXPECT_NEAR(minimumSalience, f.salience, 1e-4) << length;
        // No dip search finds silence's first lag 10 already at its threshold of 0.
        EXPECT_NEAR(std::log2(44100.0 / 10.0 / 55.0) / 5.0, f.pitch, 1e-5) << length;
        EXPECT_NEAR(1.2650, f.pitch, 1e-4) << length;
    }

    cDrumFactorEstimator estimator(kModel);
    cDrumFactorFeatures f;
    EXPECT_THROW(computeDrumFactorFeatures(f, estimator, nullptr, 64, kRate), std::invalid_argument);
}

// A hit at the very first sample: the onset and the transient are at 0. Silence before a
// hit shorter than the masking run: the transient block is the run's length and the
// transient the hit's first sample, not the sound's.
TEST(DrumFactorFeaturesTest, TransientStartNearTheBeginning)
{
    std::vector<float> atStart = silence(0.3);
    addNoiseBurst(atStart, 0, 0.03, 1);
    const cDrumFactorFeatures first = measure(atStart);
    EXPECT_EQ(0.0f, first.onsetTime);
    EXPECT_EQ(0.0f, first.transientTime);

    for (const size_t start : {size_t{640}, size_t{1000}, size_t{8000}})
    {
        std::vector<float> x = silence(0.4);
        addNoiseBurst(x, start, 0.03, 2);
        const cDrumFactorFeatures f = measure(x);
        EXPECT_FLOAT_EQ(static_cast<float>(start) / kRate, f.transientTime) << start;
        // The onset scan starts one block before the first audible block, at a block's start.
        EXPECT_FLOAT_EQ(static_cast<float>(start) / kRate, f.onsetTime) << start;
        EXPECT_GE(f.attack, 0.0f);
    }
}

// A steady 220 Hz tone: its period (200 samples) and a high salience; the periodicity stage
// written out with direct sums in double precision gives the same lag and salience.
TEST(DrumFactorFeaturesTest, ToneGivesItsPitchAndAHighSalience)
{
    std::vector<float> x(static_cast<size_t>(0.5 * kRate));
    for (size_t t = 0; t < x.size(); ++t)
        x[t] = static_cast<float>(0.5 * std::sin(2.0 * kPi * 220.0 * static_cast<double>(t) / kRate));
    const cDrumFactorFeatures f = measure(x);

    const sPeriodicityReference reference(x, static_cast<int>(std::lround(f.transientTime * kRate)), 2048);
    EXPECT_EQ(200, reference.lag);
    EXPECT_NEAR(std::log2(44100.0 / 200.0 / 55.0) / 5.0, f.pitch, 1e-5);
    EXPECT_NEAR(0.40, f.pitch, 0.005);
    EXPECT_NEAR(salienceOf(reference.q), f.salience, 0.01);
    EXPECT_GT(f.salience, 1.0f);
}

// A short, nearly constant sound with a spike at each end of its one long frame: its
// autocorrelation never dips before lag N, so the lag is N + 100 and the ratio 0.
TEST(DrumFactorFeaturesTest, NoDipBeforeTheLongFrameEnds)
{
    std::vector<float> x(2048 + 64, 0.01f);
    x[0] = 0.08f;
    x[2047] = 0.4f;
    const cDrumFactorFeatures f = measure(x);
    ASSERT_EQ(0.0f, f.transientTime);
    EXPECT_EQ(2148, sPeriodicityReference(x, 0, 2048).lag);
    EXPECT_NEAR(std::log2(44100.0 / 2148.0 / 55.0) / 5.0, f.pitch, 1e-5);
    EXPECT_NEAR(std::tan(static_cast<float>(-0.475 * kPi)), f.salience, 1e-4);
}

// A recorded clap: a noise burst and, 34 ms later, its echo off the room. The echo is no pitch: the weighted
// autocorrelation stays below its value at lag 0 (as every autocorrelation does) and the salience stays low,
// where weighting a frame that was partly unwindowed read it as a perfect 29 Hz periodicity (12.7).
TEST(DrumFactorFeaturesTest, AnEchoOfAHitIsNoPitch)
{
    // A recorded clap, its hit and the room's echo 34 ms later (a lowpassed copy): the first long frame holds the
    // hit unwindowed and the echo under the window's falling half. Weighted against the weights that frame really
    // had, the echo stays below the hit's own correlation; weighted against the long window's, it was raised past
    // it and the clap read as a perfect 29 Hz periodicity (salience 12.7), a tone.
    std::vector<float> x(static_cast<size_t>(0.6 * kRate), 0.0f);
    addNoiseBurst(x, 0, 0.008, 7);
    std::vector<float> echo(x.size(), 0.0f);
    addNoiseBurst(echo, 0, 0.008, 7);
    float smoothed = 0.0f;
    for (size_t t = 0; t + 1507 < x.size(); ++t)
    {
        smoothed = 0.5f * smoothed + 0.5f * echo[t];
        x[t + 1507] += 0.9f * smoothed;
    }
    const cDrumFactorFeatures f = measure(x);
    const sPeriodicityReference reference(x, static_cast<int>(std::lround(f.transientTime * kRate)), 2048);
    EXPECT_LT(reference.q, 0.9);
    EXPECT_NEAR(salienceOf(reference.q), f.salience, 0.05);
    EXPECT_LT(f.salience, 2.0f);
}

// Decaying noise: no periodicity, and a decay that follows the energy's centroid in time
// (for an amplitude e^(-t / tau) the energy falls as e^(-2t / tau)).
TEST(DrumFactorFeaturesTest, NoiseBurstDecayFollowsItsDecayTime)
{
    const double length = 1.0;
    const double B = 32.0 / kRate;
    float previous = 0.0f;
    for (const double tau : {0.02, 0.08, 0.25})
    {
        std::vector<float> x = silence(length);
        addNoiseBurst(x, 0, tau, 3);
        const cDrumFactorFeatures f = measure(x);
        const double c = tau / 2.0;
        const double centroid = c - length * std::exp(-length / c) / (1.0 - std::exp(-length / c));
        // Block energies sit at their blocks' starts: half a block earlier than the continuous centroid.
        EXPECT_NEAR(std::sqrt(centroid - B / 2.0), f.decay, 0.04 * std::sqrt(centroid)) << tau;
        EXPECT_GT(f.decay, previous) << tau;
        previous = f.decay;
        EXPECT_LT(f.salience, -2.0f) << tau;
        EXPECT_LT(f.lateTransient, 0.05f) << tau;
    }
}

// The band filter, seen through the decay: a 2 kHz tone, then a 12 kHz tone whose level
// the filter's transfer function (the resonator's first difference) makes equally loud
// after it. Equal block energies put the energy centroid in the middle of the sound.
TEST(DrumFactorFeaturesTest, BandFilterWeighsBothHalvesAlike)
{
    const double w0 = 2.0 * (2000.0 / kRate) * kPi;
    const double alpha = std::sin(w0) * std::sinh(std::log(2.0) / 2.0 * 4.0 * w0 / std::sin(w0));
    const double c1 = 2.0 * std::cos(w0) / (1.0 + alpha);
    const double c2 = (1.0 - alpha) / (1.0 + alpha);
    const double g = alpha / (1.0 + alpha);
    const auto gain = [&](double f)
    {
        const std::complex<double> z = std::polar(1.0, -2.0 * kPi * f / kRate); // z^-1
        return std::abs(g * (1.0 - z) / (1.0 - c1 * z + c2 * z * z));
    };
    const size_t half = 11008; // 344 blocks
    std::vector<float> x(2 * half);
    const double level2 = 0.1 * gain(2000.0) / gain(12000.0);
    ASSERT_LT(level2, 1.0);
    for (size_t t = 0; t < x.size(); ++t)
    {
        const double f = t < half ? 2000.0 : 12000.0;
        const double level = t < half ? 0.1 : level2;
        x[t] = static_cast<float>(level * std::sin(2.0 * kPi * f * static_cast<double>(t) / kRate));
    }
    const cDrumFactorFeatures f = measure(x);
    const double B = 32.0 / kRate;
    const int Tb = static_cast<int>(f.transientTime / B);
    ASSERT_LT(Tb, 2);
    const int blocks = static_cast<int>(x.size() / 32);
    double D = 0.0;
    for (int j = Tb; j < blocks; ++j)
        D += j - Tb;
    EXPECT_NEAR(std::sqrt(B * D / (blocks - Tb)), f.decay, 0.01);
}

// A second equal hit 300 ms after the first: the late-transient weight t / (t + 0.2) with
// t = 0.3 - 0.1 s is 0.5, so the value is about half the second hit's novelty (at most 1).
TEST(DrumFactorFeaturesTest, SecondHitRaisesLateTransient)
{
    std::vector<float> one = silence(0.8);
    addNoiseBurst(one, 2000, 0.03, 4);
    std::vector<float> two = one;
    addNoiseBurst(two, 2000 + static_cast<size_t>(0.3 * kRate), 0.03, 5);
    const cDrumFactorFeatures single = measure(one);
    const cDrumFactorFeatures doubled = measure(two);
    EXPECT_LT(single.lateTransient, 0.05f);
    EXPECT_GT(doubled.lateTransient, 0.35f);
    EXPECT_LT(doubled.lateTransient, 0.6f);
}

// Samples that are not numbers, or huge: a failure text, no hang, nothing written.
TEST(DrumFactorFeaturesTest, NonFiniteSamplesFailCleanly)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const float bad : {nan, inf, -inf, 1e30f})
    {
        std::vector<float> x = silence(0.2);
        addNoiseBurst(x, 100, 0.03, 6);
        x[4000] = bad;
        cDrumFactorEstimator estimator(kModel);
        cDrumFactorFeatures f;
        f.pitch = 42.0f;
        try
        {
            computeDrumFactorFeatures(f, estimator, x.data(), static_cast<int32_t>(x.size()), kRate);
            ADD_FAILURE() << "accepted " << bad;
        }
        catch (const std::runtime_error& error)
        {
            const std::string text = error.what();
            EXPECT_TRUE(text == "Salience out of reasonable range" || text == "Late transient out of bounds" ||
                        text == "DrumFactor feature out of bounds" || text == "Too quiet audio" ||
                        text == "Temporal masking error" || text == "late transient normalization error")
                << bad << ": " << text;
        }
        EXPECT_EQ(42.0f, f.pitch) << bad;
    }
}

// The estimator's caches follow the rate: a 96 kHz sound after a 44.1 kHz one measures as it
// would on a fresh estimator.
TEST(DrumFactorFeaturesTest, CachesFollowTheSampleRate)
{
    std::vector<float> x = silence(0.3);
    addNoiseBurst(x, 500, 0.05, 7);
    cDrumFactorEstimator estimator(kModel);
    cDrumFactorFeatures atLow;
    cDrumFactorFeatures atHigh;
    computeDrumFactorFeatures(atLow, estimator, x.data(), static_cast<int32_t>(x.size()), 44100.0f);
    computeDrumFactorFeatures(atHigh, estimator, x.data(), static_cast<int32_t>(x.size()), 96000.0f);
    const cDrumFactorFeatures fresh = measure(x, 96000.0f);
    for (int i = 0; i < cDrumFactorFeatures::kValueCount; ++i)
        EXPECT_EQ(fresh.valueAt(i), atHigh.valueAt(i)) << i;
    EXPECT_NE(atLow.transientTime, atHigh.transientTime);
}
