#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../../utilities/AllocationCounter.h"
#include "platform/dsp/FixedDelayLine.h"
#include "platform/dsp/SpectralFingerprint.h"

// The fingerprint record, the band record and the analyser, against references
// computed here in double precision: the 11 half-band taps applied as a plain
// convolution, the window from its cosine, and a naive DFT of the windowed frame.

namespace
{
using std::numbers::pi;
constexpr int kFrame = 1024;

// The half-band filter's taps, centre at index 5.
const double kTaps[11] = {0.0130057801, 0, -0.0635838136, 0, 0.300578028, 0.5,
                          0.300578028,  0, -0.0635838136, 0, 0.0130057801};

// One half-band stage from zero state: output m is the taps applied at input index 2m.
std::vector<double> refHalfBand(const std::vector<double>& x)
{
    std::vector<double> y(x.size() / 2);
    for (size_t m = 0; m < y.size(); ++m)
    {
        double sum = 0.0;
        for (int j = 0; j < 11; ++j)
        {
            const long t = long(2 * m) - j;
            if (t >= 0)
                sum += kTaps[j] * x[size_t(t)];
        }
        y[m] = sum;
    }
    return y;
}

std::vector<double> refDecimate(std::vector<double> x, int factor)
{
    for (int f = factor; f > 1; f /= 2)
        x = refHalfBand(x);
    return x;
}

// |H| of one half-band stage at f cycles per input sample.
double halfBandGain(double f)
{
    double re = 0.0, im = 0.0;
    for (int j = 0; j < 11; ++j)
    {
        re += kTaps[j] * std::cos(2.0 * pi * f * j);
        im -= kTaps[j] * std::sin(2.0 * pi * f * j);
    }
    return std::hypot(re, im);
}

struct RefAnalysis
{
    double re[513], im[513];
    double power[513]; // bins 0..512
};

// Windows the first 1024 values and takes their DFT in double precision.
RefAnalysis refAnalysis(const std::vector<double>& frame)
{
    static std::vector<double> cosTable, sinTable;
    if (cosTable.empty())
        for (int i = 0; i < kFrame; ++i)
        {
            cosTable.push_back(std::cos(2.0 * pi * i / kFrame));
            sinTable.push_back(std::sin(2.0 * pi * i / kFrame));
        }
    std::vector<double> w(kFrame);
    for (int i = 0; i < kFrame; ++i)
        w[size_t(i)] = frame[size_t(i)] * 0.5 * (1.0 - std::cos(2.0 * pi * (i + 1) / 1025.0));
    RefAnalysis r{};
    for (int k = 0; k <= 512; ++k)
    {
        double re = 0.0, im = 0.0;
        for (int t = 0; t < kFrame; ++t)
        {
            const size_t a = size_t((k * t) % kFrame);
            re += w[size_t(t)] * cosTable[a];
            im -= w[size_t(t)] * sinTable[a];
        }
        r.re[k] = re;
        r.im[k] = im;
        r.power[k] = re * re + im * im;
    }
    return r;
}

double octaveSum(const RefAnalysis& r, int band)
{
    double s = 0.0;
    for (int k = 1 << band; k < (2 << band); ++k)
        s += r.power[k];
    return s;
}

struct RefFingerprint
{
    double values[9];
    bool valid;
    double energy;
};

RefFingerprint refFingerprint(const std::vector<double>& frame)
{
    const RefAnalysis r = refAnalysis(frame);
    RefFingerprint f{};
    double total = 0.0;
    for (int b = 0; b < 9; ++b)
        total += octaveSum(r, b);
    f.valid = total > 0.0;
    for (int b = 0; b < 9; ++b)
        f.values[b] = f.valid ? std::sqrt(octaveSum(r, b) / total) : 0.0;
    f.energy = std::sqrt(total) / 512.0;
    return f;
}

void expectMatches(const cSpectralFingerprint& got, const RefFingerprint& want)
{
    EXPECT_EQ(got.valid, want.valid);
    for (int b = 0; b < 9; ++b)
        EXPECT_NEAR(got.values[b], want.values[b], 2e-5) << "band " << b;
    EXPECT_NEAR(got.energy, want.energy, 2e-5 * want.energy + 1e-12);
}

std::vector<double> noise(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> x(n);
    for (double& v : x)
        v = uniform(rng);
    return x;
}

std::vector<float> toFloat(const std::vector<double>& x)
{
    return std::vector<float>(x.begin(), x.end());
}

// The double values that float input holds (so references see exactly what the analyser sees).
std::vector<double> asFloat(const std::vector<double>& x)
{
    std::vector<double> out(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        out[i] = double(float(x[i]));
    return out;
}

std::vector<double> slice(const std::vector<double>& x, size_t from, size_t count)
{
    return std::vector<double>(x.begin() + long(from), x.begin() + long(from + count));
}

std::vector<double> sine(size_t n, double freq, double rate, double amplitude = 1.0, size_t start = 0)
{
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = amplitude * std::sin(2.0 * pi * freq * double(start + i) / rate);
    return x;
}

cSpectralFingerprint analyseMono(cSpectralFingerprintAnalyzer& a, const std::vector<float>& x, uint32_t tag = 0)
{
    a.reset(tag);
    a.push(x.data(), nullptr, int32_t(x.size()));
    cSpectralFingerprint fp;
    a.analyze(fp);
    return fp;
}

cSpectralFingerprint makeFingerprint(std::vector<float> values, bool valid, float energy, uint32_t tag)
{
    cSpectralFingerprint fp;
    for (int b = 0; b < 9; ++b)
        fp.values[b] = values[size_t(b)];
    fp.valid = valid;
    fp.energy = energy;
    fp.tag = tag;
    return fp;
}

struct RateCase
{
    float rate;
    int32_t factor;
};

const RateCase kRateCases[] = {
    {8000.0f, 1},  {22050.0f, 1},  {35999.0f, 1},  {36000.0f, 2},  {44100.0f, 2},  {48000.0f, 2},
    {71999.0f, 2}, {72000.0f, 4},  {96000.0f, 4},  {143999.0f, 4}, {144000.0f, 8}, {192000.0f, 8},
    {384000.0f, 8},
};

} // namespace

// ---------------------------------------------------------------------------
// cSpectralFingerprint

static_assert(std::is_standard_layout_v<cSpectralFingerprint>);
static_assert(std::is_trivially_destructible_v<cSpectralFingerprint>);

TEST(SpectralFingerprintTest, AllZeroBytesAreTheEmptyRecord)
{
    static_assert(offsetof(cSpectralFingerprint, values) < offsetof(cSpectralFingerprint, valid));
    static_assert(offsetof(cSpectralFingerprint, valid) < offsetof(cSpectralFingerprint, energy));
    static_assert(offsetof(cSpectralFingerprint, energy) < offsetof(cSpectralFingerprint, tag));

    alignas(cSpectralFingerprint) unsigned char bytes[sizeof(cSpectralFingerprint)];
    std::memset(bytes, 0, sizeof(bytes));
    const cSpectralFingerprint& zero = *reinterpret_cast<const cSpectralFingerprint*>(bytes);
    const cSpectralFingerprint fresh;
    for (const cSpectralFingerprint* fp : {&zero, &fresh})
    {
        EXPECT_FALSE(fp->valid);
        EXPECT_EQ(fp->energy, 0.0f);
        EXPECT_EQ(fp->tag, 0u);
        for (float v : fp->values)
            EXPECT_EQ(v, 0.0f);
    }

    // The trigger block's history lines: malloc'ed, memset-cleared, read back and overwritten.
    cFixedDelayLineBase<cSpectralFingerprint> line;
    line.setMaxSize(4);
    line.setSize(4);
    const cSpectralFingerprint hit = makeFingerprint({0, 0, 1, 0, 0, 0, 0, 0, 0}, true, 0.5f, 9);
    for (int i = 0; i < 4; ++i)
    {
        const cSpectralFingerprint old = line.tick(hit);
        EXPECT_FALSE(old.valid);
        EXPECT_EQ(old.tag, 0u);
    }
    const cSpectralFingerprint back = line.tick(hit);
    EXPECT_TRUE(back.valid);
    EXPECT_EQ(back.values[2], 1.0f);
    EXPECT_EQ(back.tag, 9u);
}

TEST(SpectralFingerprintTest, CopyConstructionCopiesEveryFieldAssignmentKeepsValuesOfAnInvalidSource)
{
    const cSpectralFingerprint invalid = makeFingerprint({9, 8, 7, 6, 5, 4, 3, 2, 1}, false, 0.25f, 77);
    const cSpectralFingerprint copy(invalid);
    EXPECT_FALSE(copy.valid);
    EXPECT_EQ(copy.values[0], 9.0f);
    EXPECT_EQ(copy.values[8], 1.0f);
    EXPECT_EQ(copy.energy, 0.25f);
    EXPECT_EQ(copy.tag, 77u);

    cSpectralFingerprint target = makeFingerprint({0.6f, 0.8f, 0, 0, 0, 0, 0, 0, 0}, true, 3.0f, 5);
    target = invalid;
    EXPECT_FALSE(target.valid);
    EXPECT_EQ(target.energy, 0.25f);
    EXPECT_EQ(target.tag, 77u);
    EXPECT_EQ(target.values[0], 0.6f);
    EXPECT_EQ(target.values[1], 0.8f);
    EXPECT_EQ(target.values[2], 0.0f);

    const cSpectralFingerprint valid = makeFingerprint({0, 0, 0, 0, 0, 0, 0, 0.28f, 0.96f}, true, 1.5f, 12);
    target = valid;
    EXPECT_TRUE(target.valid);
    EXPECT_EQ(target.energy, 1.5f);
    EXPECT_EQ(target.tag, 12u);
    for (int b = 0; b < 9; ++b)
        EXPECT_EQ(target.values[b], valid.values[b]) << b;
}

TEST(SpectralFingerprintTest, SimilarityIsOneMinusTheEuclideanDistanceOfValidRecords)
{
    const cSpectralFingerprint a = makeFingerprint({1, 0, 0, 0, 0, 0, 0, 0, 0}, true, 1, 0);
    const cSpectralFingerprint b = makeFingerprint({0.6f, 0.8f, 0, 0, 0, 0, 0, 0, 0}, true, 1, 0);
    const cSpectralFingerprint c = makeFingerprint({0, 0, 0, 0, 0, 0, 0, 0, 1}, true, 1, 0);
    const cSpectralFingerprint invalid = makeFingerprint({1, 0, 0, 0, 0, 0, 0, 0, 0}, false, 1, 0);

    struct Case
    {
        const cSpectralFingerprint* x;
        const cSpectralFingerprint* y;
        double want;
    };
    const double d = double(0.6f) - 1.0, e = double(0.8f);
    const Case cases[] = {
        {&a, &a, 1.0},
        {&b, &b, 1.0},
        {&a, &c, 1.0 - std::sqrt(2.0)},
        {&a, &b, 1.0 - std::sqrt(d * d + e * e)},
        {&b, &a, 1.0 - std::sqrt(d * d + e * e)},
        {&a, &invalid, 0.0},
        {&invalid, &a, 0.0},
        {&invalid, &invalid, 0.0},
    };
    for (const Case& k : cases)
        EXPECT_FLOAT_EQ(k.x->similarity(*k.y), float(k.want));
}

// ---------------------------------------------------------------------------
// cSpectralBands

TEST(SpectralBandsTest, CentroidRunsFromFirstToLastBand)
{
    struct Case
    {
        std::vector<float> values;
        float want;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 2}, 1.0f},
        {{3, 0, 0, 0, 0}, 0.0f},
        {{0, 0, 0, 0, 0}, 0.0f},
        {{1, 0, 1}, 0.5f},
        {{0, 1, 3, 0}, (11.0f / 4.0f - 1.0f) / 3.0f},
        {{5}, 0.0f}, // one band is the first band
        {{}, 0.0f},
    };
    for (const Case& k : cases)
    {
        std::vector<float> values = k.values;
        cSpectralBands bands;
        bands.values = values.data();
        bands.count = int32_t(values.size());
        EXPECT_FLOAT_EQ(bands.centroid(), k.want) << values.size() << " bands";
    }
}

// ---------------------------------------------------------------------------
// cHalfBandDecimator

TEST(HalfBandDecimatorTest, ImpulseResponsesAreTheTapsAtEvenAndOddPhase)
{
    // Input index 0 meets the even taps, index 1 the odd ones (only the centre tap is not 0).
    for (int phase = 0; phase < 2; ++phase)
    {
        cHalfBandDecimator stage;
        stage.clear();
        for (int m = 0; m < 8; ++m)
        {
            const float a = (m == 0 && phase == 0) ? 1.0f : 0.0f;
            const float b = (m == 0 && phase == 1) ? 1.0f : 0.0f;
            const int j = 2 * m - phase;
            const double want = j >= 0 && j < 11 ? kTaps[j] : 0.0;
            EXPECT_NEAR(stage.process(a, b), want, 1e-9) << "phase " << phase << " output " << m;
        }
    }
}

TEST(HalfBandDecimatorTest, RampComesOutWithGainOneAndFiveSamplesLate)
{
    // A symmetric filter passes a ramp unchanged but for its delay: output m = input index 2m - 5.
    cHalfBandDecimator stage;
    stage.clear();
    for (int m = 0; m < 200; ++m)
    {
        const float y = stage.process(float(2 * m), float(2 * m + 1));
        if (m >= 5)
        {
            EXPECT_NEAR(y, 2.0 * m - 5.0, 1e-6 * (2 * m)) << m;
        }
    }
    for (int m = 0; m < 10; ++m)
        stage.process(0.25f, 0.25f);
    EXPECT_NEAR(stage.process(0.25f, 0.25f), 0.25, 1e-7);
}

// ---------------------------------------------------------------------------
// cSpectralFingerprintAnalyzer

TEST(SpectralFingerprintAnalyzerTest, PrepareChoosesTheFactorByRate)
{
    cSpectralFingerprintAnalyzer a;
    EXPECT_EQ(a.getDecimationFactor(), 1);
    for (const RateCase& k : kRateCases)
        for (int32_t channels : {1, 2})
        {
            a.prepare(channels, k.rate);
            EXPECT_EQ(a.getDecimationFactor(), k.factor) << k.rate << " Hz";
        }
}

TEST(SpectralFingerprintAnalyzerTest, FingerprintMatchesReferenceAtEveryFactor)
{
    // A fresh stream of factor x 1024 samples fills the buffer exactly; more pushes write nothing.
    for (const RateCase& k : kRateCases)
    {
        SCOPED_TRACE(std::to_string(k.rate) + " Hz");
        const size_t n = size_t(k.factor) * kFrame;
        const std::vector<double> x = asFloat(noise(n, unsigned(k.rate)));
        const std::vector<float> input = toFloat(x);
        const RefFingerprint want = refFingerprint(refDecimate(x, k.factor));

        cSpectralFingerprintAnalyzer a;
        a.prepare(1, k.rate);
        a.reset(42);
        a.push(input.data(), nullptr, int32_t(n));
        const std::vector<float> extra(64, 5.0f);
        a.push(extra.data(), nullptr, 64);
        cSpectralFingerprint fp;
        a.analyze(fp);
        expectMatches(fp, want);
        EXPECT_EQ(fp.tag, 42u);
    }
}

TEST(SpectralFingerprintAnalyzerTest, UnpreparedAnalyserTakesMonoInputWithoutDecimation)
{
    const std::vector<double> x = asFloat(noise(kFrame, 3));
    const std::vector<float> input = toFloat(x);
    const std::vector<float> other(kFrame, 0.5f);
    cSpectralFingerprintAnalyzer a;
    a.reset(1);
    a.push(input.data(), other.data(), kFrame); // right is not read
    cSpectralFingerprint fp;
    a.analyze(fp);
    expectMatches(fp, refFingerprint(x));
}

TEST(SpectralFingerprintAnalyzerTest, StereoSumsTheChannels)
{
    // L = R: the mono values and twice the energy; L != R: the fingerprint of L + R.
    for (float rate : {22050.0f, 44100.0f, 96000.0f, 192000.0f})
        for (int32_t channels : {2, 6, 0})
        {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels");
            cSpectralFingerprintAnalyzer mono, stereo;
            mono.prepare(1, rate);
            stereo.prepare(channels, rate);
            const int32_t n = mono.getDecimationFactor() * kFrame;
            const std::vector<float> left = toFloat(noise(size_t(n), 11));
            const cSpectralFingerprint m = analyseMono(mono, left);
            stereo.reset(0);
            for (int32_t at = 0; at < n; at += 512)
                stereo.push(left.data() + at, left.data() + at, 512);
            cSpectralFingerprint s;
            stereo.analyze(s);
            ASSERT_TRUE(m.valid);
            ASSERT_TRUE(s.valid);
            for (int b = 0; b < 9; ++b)
                EXPECT_NEAR(s.values[b], m.values[b], 1e-6) << b;
            EXPECT_NEAR(s.energy, 2.0f * m.energy, 1e-6 * m.energy);

            const std::vector<double> l = asFloat(noise(size_t(n), 12)), r = asFloat(noise(size_t(n), 13));
            std::vector<double> sum(static_cast<size_t>(n));
            for (size_t i = 0; i < sum.size(); ++i)
                sum[i] = double(float(l[i]) + float(r[i]));
            stereo.prepare(channels, rate);
            stereo.reset(0);
            const std::vector<float> lf = toFloat(l), rf = toFloat(r);
            stereo.push(lf.data(), rf.data(), n / 2);
            stereo.push(lf.data() + n / 2, rf.data() + n / 2, n - n / 2);
            stereo.analyze(s);
            expectMatches(s, refFingerprint(refDecimate(sum, stereo.getDecimationFactor())));
        }
}

TEST(SpectralFingerprintAnalyzerTest, OddCountAtFactorTwoDropsItsLastSample)
{
    // 3 + 2046 samples: x[2] is dropped, not carried into the next call.
    const std::vector<double> x = asFloat(noise(2049, 21));
    const std::vector<float> input = toFloat(x);
    cSpectralFingerprintAnalyzer a;
    a.prepare(1, 44100.0f);
    a.reset(0);
    a.push(input.data(), nullptr, 3);
    a.push(input.data() + 3, nullptr, 2046);
    cSpectralFingerprint fp;
    a.analyze(fp);

    std::vector<double> kept = {x[0], x[1]};
    kept.insert(kept.end(), x.begin() + 3, x.end());
    expectMatches(fp, refFingerprint(refDecimate(kept, 2)));
}

TEST(SpectralFingerprintAnalyzerTest, DecimatorsRunOnAcrossResetAndAreClearedByPrepare)
{
    for (float rate : {48000.0f, 96000.0f, 176400.0f})
    {
        SCOPED_TRACE(rate);
        cSpectralFingerprintAnalyzer a;
        a.prepare(1, rate);
        const int f = a.getDecimationFactor();
        const size_t n = size_t(f) * kFrame;
        const std::vector<double> x = asFloat(noise(2 * n, 31));
        const std::vector<float> input = toFloat(x);
        analyseMono(a, std::vector<float>(input.begin(), input.begin() + long(n)));
        const cSpectralFingerprint second = analyseMono(a, std::vector<float>(input.begin() + long(n), input.end()));
        expectMatches(second, refFingerprint(slice(refDecimate(x, f), kFrame, kFrame)));

        a.prepare(1, rate);
        const cSpectralFingerprint afresh = analyseMono(a, std::vector<float>(input.begin() + long(n), input.end()));
        expectMatches(afresh, refFingerprint(refDecimate(slice(x, n, n), f)));
    }
}

TEST(SpectralFingerprintAnalyzerTest, ToneLevelAfterTheCascadeAt96kHzFollowsTheTaps)
{
    // Two stages at 96 and 48 kHz: a sine comes out scaled by both stages' gains and
    // 5 + 2 x 5 = 15 input samples late. Bin-centred at the 24 kHz output rate.
    for (double bin : {100.0, 300.0, 400.0, 460.0})
    {
        const double freq = bin * 24000.0 / kFrame;
        SCOPED_TRACE(freq);
        const double gain = halfBandGain(freq / 96000.0) * halfBandGain(freq / 48000.0);
        const size_t lead = 4096;
        const std::vector<float> input = toFloat(sine(lead + 4096, freq, 96000.0));

        cSpectralFingerprintAnalyzer a;
        a.prepare(1, 96000.0f);
        analyseMono(a, std::vector<float>(input.begin(), input.begin() + long(lead)));
        const cSpectralFingerprint fp = analyseMono(a, std::vector<float>(input.begin() + long(lead), input.end()));

        std::vector<double> expected(kFrame);
        for (int p = 0; p < kFrame; ++p)
            expected[size_t(p)] = gain * std::sin(2.0 * pi * freq * (double(lead) + 4.0 * p - 15.0) / 96000.0);
        expectMatches(fp, refFingerprint(expected));
    }
}

TEST(SpectralFingerprintAnalyzerTest, ZeroInputGivesTheInvalidRecord)
{
    cSpectralFingerprintAnalyzer a;
    a.prepare(2, 48000.0f);
    cSpectralFingerprint fp = makeFingerprint({1, 1, 1, 1, 1, 1, 1, 1, 1}, true, 7, 0);
    const std::vector<float> zero(2048, 0.0f);
    a.reset(5);
    a.push(zero.data(), zero.data(), 2048);
    a.analyze(fp);
    EXPECT_FALSE(fp.valid);
    for (float v : fp.values)
        EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(fp.energy, 0.0f);
    EXPECT_EQ(fp.tag, 5u);
    EXPECT_EQ(fp.similarity(fp), 0.0f);
    const cSpectralFingerprint any = makeFingerprint({1, 0, 0, 0, 0, 0, 0, 0, 0}, true, 1, 0);
    EXPECT_EQ(fp.similarity(any), 0.0f);
    EXPECT_EQ(any.similarity(fp), 0.0f);
}

TEST(SpectralFingerprintAnalyzerTest, OneKilohertzAt44100PutsItsPowerIntoBandFive)
{
    cSpectralFingerprintAnalyzer a;
    a.prepare(1, 44100.0f);
    const cSpectralFingerprint fp = analyseMono(a, toFloat(sine(2048, 1000.0, 44100.0)));
    ASSERT_TRUE(fp.valid);
    for (int b = 0; b < 9; ++b)
        EXPECT_NEAR(fp.values[b], b == 5 ? 1.0 : 0.0, 1e-3) << b;
    EXPECT_FLOAT_EQ(fp.similarity(fp), 1.0f);

    // Power in a different band: about 1 - sqrt(2).
    const cSpectralFingerprint high = analyseMono(a, toFloat(sine(2048, 6000.0, 44100.0)));
    EXPECT_NEAR(fp.similarity(high), 1.0 - std::sqrt(2.0), 2e-3);
}

TEST(SpectralFingerprintAnalyzerTest, OctaveBandsAreUnscaledBandMagnitudes)
{
    const std::vector<double> x = asFloat(noise(kFrame, 41));
    const RefAnalysis r = refAnalysis(x);
    cSpectralFingerprintAnalyzer a;
    a.reset(0);
    const std::vector<float> input = toFloat(x);
    a.push(input.data(), nullptr, kFrame);
    std::vector<float> values(9, -1.0f);
    cSpectralBands bands;
    bands.values = values.data();
    bands.count = 9;
    a.analyzeBands(bands);
    EXPECT_TRUE(bands.valid);
    for (int b = 0; b < 9; ++b)
    {
        const double want = std::sqrt(octaveSum(r, b));
        EXPECT_NEAR(values[size_t(b)], want, 2e-5 * want) << b;
    }
}

TEST(SpectralFingerprintAnalyzerTest, GeometricBandWidthsScaleFractionalBins)
{
    // The sample analyser's widths: w[k] = 511 r^k / sum of r^j, r = e^(ln 512 / B).
    const std::vector<double> x = asFloat(noise(kFrame, 51));
    const RefAnalysis r = refAnalysis(x);
    const std::vector<float> input = toFloat(x);
    for (int count : {2, 8, 16, 24, 40})
    {
        SCOPED_TRACE(count);
        const double ratio = std::exp(std::log(512.0) / count);
        double norm = 0.0;
        for (int j = 0; j < count; ++j)
            norm += std::pow(ratio, j);
        std::vector<double> widths(static_cast<size_t>(count));
        double widthSum = 0.0;
        for (int k = 0; k < count; ++k)
        {
            widths[size_t(k)] = 511.0 * std::pow(ratio, k) / norm;
            widthSum += widths[size_t(k)];
        }
        ASSERT_NEAR(widthSum, 511.0, 1e-9);

        cSpectralFingerprintAnalyzer a;
        a.reset(0);
        a.push(input.data(), nullptr, kFrame);
        std::vector<float> values(static_cast<size_t>(count));
        cSpectralBands bands;
        bands.values = values.data();
        bands.widths = widths.data();
        bands.count = count;
        a.analyzeBands(bands);
        EXPECT_TRUE(bands.valid);

        int used = 0;
        for (int i = 0; i < count; ++i)
        {
            int n = i == count - 1 ? 511 - used : std::min(std::max(int(widths[size_t(i)]), 1), 511 - used);
            double sum = 0.0;
            for (int k = 0; k < n; ++k)
                sum += r.power[used + 1 + k];
            const double want = n > 0 ? std::sqrt(sum * widths[size_t(i)] / n) : 0.0;
            EXPECT_NEAR(values[size_t(i)], want, 2e-5 * want + 1e-6) << "band " << i;
            used += n;
        }
        EXPECT_EQ(used, 511);
    }
}

TEST(SpectralFingerprintAnalyzerTest, BandsPastTheLastBinAreEmpty)
{
    const std::vector<float> input = toFloat(noise(kFrame, 55));
    const RefAnalysis r = refAnalysis(asFloat(noise(kFrame, 55)));
    double all = 0.0;
    for (int k = 1; k <= 511; ++k)
        all += r.power[k];
    cSpectralFingerprintAnalyzer a;
    a.reset(0);
    a.push(input.data(), nullptr, kFrame);
    const double widths[] = {600.0, 4.0, 2.5};
    float values[3] = {-1, -1, -1};
    cSpectralBands bands;
    bands.values = values;
    bands.widths = widths;
    bands.count = 3;
    a.analyzeBands(bands);
    EXPECT_TRUE(bands.valid);
    EXPECT_NEAR(values[0], std::sqrt(all * 600.0 / 511.0), 2e-5 * std::sqrt(all));
    EXPECT_EQ(values[1], 0.0f);
    EXPECT_EQ(values[2], 0.0f);

    // One band: every bin, scaled to its width.
    const double one[] = {255.5};
    bands.widths = one;
    bands.count = 1;
    a.reset(0);
    a.push(input.data(), nullptr, kFrame);
    a.analyzeBands(bands);
    EXPECT_NEAR(values[0], std::sqrt(all * 0.5), 2e-5 * std::sqrt(all));
}

TEST(SpectralFingerprintAnalyzerTest, AutocorrelationLevelIsTheMeanAbsoluteCircularAutocorrelationTimes1024)
{
    // Reference 1: the cosine sum over the power spectrum, Nyquist power counted at DC.
    // Reference 2 (a frame without Nyquist content): the circular autocorrelation in the time domain.
    struct Frame
    {
        const char* name;
        std::vector<double> x;
    };
    std::vector<double> smooth(kFrame);
    for (int t = 0; t < kFrame; ++t)
        smooth[size_t(t)] = double(float(0.7 * std::sin(2.0 * pi * 37.0 * t / kFrame) +
                                         0.2 * std::cos(2.0 * pi * 5.3 * t / kFrame) + 0.1));
    const Frame frames[] = {{"noise", asFloat(noise(kFrame, 61))}, {"smooth", smooth}};
    for (const Frame& f : frames)
    {
        SCOPED_TRACE(f.name);
        const RefAnalysis r = refAnalysis(f.x);
        double cosineSum = 0.0;
        for (int n = 0; n < kFrame; ++n)
        {
            double v = r.power[0] + r.power[512];
            for (int k = 1; k < 512; ++k)
                v += 2.0 * r.power[k] * std::cos(2.0 * pi * double((k * n) % kFrame) / kFrame);
            cosineSum += std::fabs(v);
        }
        const double want = cosineSum / 1024.0;

        cSpectralFingerprintAnalyzer a;
        a.reset(0);
        const std::vector<float> input = toFloat(f.x);
        a.push(input.data(), nullptr, kFrame);
        float values[9];
        cSpectralBands bands;
        bands.values = values;
        bands.count = 9;
        a.analyzeBands(bands);
        EXPECT_NEAR(bands.autocorrelationLevel, want, 1e-4 * want);

        if (std::string(f.name) == "smooth")
        {
            std::vector<double> w(kFrame);
            for (int i = 0; i < kFrame; ++i)
                w[size_t(i)] = f.x[size_t(i)] * 0.5 * (1.0 - std::cos(2.0 * pi * (i + 1) / 1025.0));
            double level = 0.0;
            for (int lag = 0; lag < kFrame; ++lag)
            {
                double acf = 0.0;
                for (int t = 0; t < kFrame; ++t)
                    acf += w[size_t(t)] * w[size_t((t + lag) % kFrame)];
                level += std::fabs(acf);
            }
            EXPECT_NEAR(bands.autocorrelationLevel, level, 1e-3 * level);
        }
    }
}

TEST(SpectralFingerprintAnalyzerTest, BandAnalysisWithoutBandsOnlyClearsValid)
{
    cSpectralFingerprintAnalyzer a;
    const std::vector<float> input = toFloat(noise(kFrame, 71));
    float values[2] = {3.0f, 4.0f};
    const double widths[2] = {10.0, 20.0};
    for (int32_t count : {0, -1})
    {
        a.reset(0);
        a.push(input.data(), nullptr, kFrame);
        cSpectralBands bands;
        bands.values = values;
        bands.widths = widths;
        bands.autocorrelationLevel = 2.5f;
        bands.valid = true;
        bands.count = count;
        a.analyzeBands(bands);
        EXPECT_FALSE(bands.valid);
        EXPECT_EQ(bands.autocorrelationLevel, 2.5f);
        EXPECT_EQ(values[0], 3.0f);
        EXPECT_EQ(values[1], 4.0f);
        EXPECT_EQ(bands.count, count);
    }
}

TEST(SpectralFingerprintAnalyzerTest, OverlongPushesStayInsideTheBuffer)
{
    // What does not fit after reset is dropped; the window table behind the buffers survives,
    // and a decimating stage still runs over the dropped input (checked under ASan too).
    const std::vector<double> x = asFloat(noise(20000, 81));
    const std::vector<float> input = toFloat(x);

    cSpectralFingerprintAnalyzer unprepared;
    unprepared.reset(0);
    unprepared.push(input.data(), nullptr, 5000);
    unprepared.push(input.data(), nullptr, 100);
    cSpectralFingerprint fp;
    unprepared.analyze(fp);
    expectMatches(fp, refFingerprint(slice(x, 0, kFrame)));
    expectMatches(analyseMono(unprepared, std::vector<float>(input.begin() + 7000, input.begin() + 8024)),
                  refFingerprint(slice(x, 7000, kFrame)));

    // Stereo at factor 2, one call of 5000 samples: worked through in 1024-sample pieces.
    const std::vector<double> y = asFloat(noise(20000, 82));
    const std::vector<float> right = toFloat(y);
    std::vector<double> sum(x.size());
    for (size_t i = 0; i < sum.size(); ++i)
        sum[i] = double(input[i] + right[i]);
    const std::vector<double> decimated = refDecimate(slice(sum, 0, 7048), 2);
    cSpectralFingerprintAnalyzer stereo;
    stereo.prepare(2, 48000.0f);
    stereo.reset(0);
    stereo.push(input.data(), right.data(), 5000);
    stereo.analyze(fp);
    expectMatches(fp, refFingerprint(slice(decimated, 0, kFrame)));
    stereo.reset(0);
    stereo.push(input.data() + 5000, right.data() + 5000, 2048);
    stereo.analyze(fp);
    expectMatches(fp, refFingerprint(slice(decimated, 2500, kFrame)));

    // The decimator keeps following the dropped input: an impulse near the end of an
    // overlong push (index 2247, odd: only the centre tap) reaches the next frame's third value.
    std::vector<double> pulse(2248 + 2048, 0.0);
    pulse[2247] = 1000.0;
    const std::vector<float> pulseInput = toFloat(pulse);
    cSpectralFingerprintAnalyzer follower;
    follower.prepare(1, 44100.0f);
    follower.reset(0);
    follower.push(pulseInput.data(), nullptr, 2248);
    follower.analyze(fp);
    EXPECT_FALSE(fp.valid);
    follower.reset(0);
    follower.push(pulseInput.data() + 2248, nullptr, 2048);
    follower.analyze(fp);
    EXPECT_TRUE(fp.valid);
    // The window's single-precision end values are good to about 1e-4 here.
    const RefFingerprint tail = refFingerprint(slice(refDecimate(pulse, 2), 1124, kFrame));
    for (int b = 0; b < 9; ++b)
        EXPECT_NEAR(fp.values[b], tail.values[b], 1e-5) << b;
    EXPECT_NEAR(fp.energy, tail.energy, 1e-3 * tail.energy);

    // Mono at factor 8, far more than fits in one call.
    cSpectralFingerprintAnalyzer mono8;
    mono8.prepare(1, 192000.0f);
    mono8.reset(0);
    mono8.push(input.data(), nullptr, 20000);
    mono8.analyze(fp);
    expectMatches(fp, refFingerprint(slice(refDecimate(slice(x, 0, 8192), 8), 0, kFrame)));
}

TEST(SpectralFingerprintAnalyzerTest, AnalysisAllocatesNothing)
{
    if (!cAllocationCountScope::available())
        GTEST_SKIP() << "sanitizer builds keep their own operator new";
    cSpectralFingerprintAnalyzer a;
    const std::vector<float> input = toFloat(noise(8192, 91));
    float values[16];
    double widths[16];
    for (double& w : widths)
        w = 511.0 / 16.0;
    cSpectralFingerprint fp;
    cSpectralBands bands;
    bands.values = values;
    bands.widths = widths;

    cAllocationCountScope scope;
    for (float rate : {44100.0f, 192000.0f})
        for (int32_t channels : {1, 2})
        {
            a.prepare(channels, rate);
            a.reset(1);
            a.push(input.data(), input.data(), 8192 / 8 * a.getDecimationFactor());
            a.analyze(fp);
            for (int32_t count : {9, 16})
            {
                a.reset(2);
                a.push(input.data(), input.data(), 1024 * a.getDecimationFactor());
                bands.count = count;
                a.analyzeBands(bands);
            }
        }
    EXPECT_EQ(scope.count(), 0);

    // The counter sees allocations at all.
    auto* probe = new std::vector<int>(3);
    delete probe;
    EXPECT_GE(scope.count(), 2);
}

// The audio thread calls these.
static_assert(noexcept(std::declval<cSpectralFingerprintAnalyzer&>().prepare(1, 1.0f)));
static_assert(noexcept(std::declval<cSpectralFingerprintAnalyzer&>().reset(1u)));
static_assert(noexcept(std::declval<cSpectralFingerprintAnalyzer&>().push(nullptr, nullptr, 0)));
static_assert(noexcept(std::declval<cSpectralFingerprintAnalyzer&>().analyze(std::declval<cSpectralFingerprint&>())));
static_assert(noexcept(std::declval<cSpectralFingerprintAnalyzer&>().analyzeBands(std::declval<cSpectralBands&>())));
