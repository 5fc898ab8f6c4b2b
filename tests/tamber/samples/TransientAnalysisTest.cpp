#include "tamber/samples/TransientAnalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <limits>
#include <vector>

#include "../../utilities/WAVTestFiles.h"
#include "DrumLoopTestSignal.h"
#include "utilities/OrboAudioFiles.h"
#include "utilities/Exceptions.h"

/** The transient tests' friend: results written by hand for the half-amplitude walk. */
struct cTransientAnalysisTestAccess
{
    static void setResults(cTransientAnalysis& state, int32_t length, int32_t rate, const std::vector<int32_t>& onsets,
                           const std::vector<float>& slicePeaks)
    {
        state.length = length;
        state.sampleRate = rate;
        state.slicePeaks = slicePeaks;
        state.records.clear();
        for (const int32_t onset : onsets)
        {
            cTransientRecord r;
            r.samplePos = onset;
            state.records.push_back(r);
        }
    }
};

namespace
{

constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------------------------------------
// Loudness

/** A reference written from the filter and sum formulas, in double precision throughout. */
double referenceLoudness(const std::vector<std::vector<float>>& channels, double fs, double integrationTime,
                         double shelfGain)
{
    struct sQ
    {
        double b0, b1, b2, a1, a2;
    };
    double w = 2.0 * kPi * std::min(50.0 / fs, 0.5);
    double alpha = std::sin(w) / std::sqrt(2.0);
    double c = std::cos(w);
    double a0 = 1.0 + alpha;
    const sQ hp{(1.0 + c) / 2.0 / a0, -(1.0 + c) / a0, (1.0 + c) / 2.0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0};
    const double a = std::pow(10.0, shelfGain / 40.0);
    w = 2.0 * kPi * std::min(1500.0 / fs, 0.5);
    alpha = std::sin(w) / std::sqrt(2.0);
    c = std::cos(w);
    const double s = 2.0 * std::sqrt(a) * alpha;
    a0 = (a + 1.0) - (a - 1.0) * c + s;
    const sQ shelf{a * ((a + 1.0) + (a - 1.0) * c + s) / a0, -2.0 * a * ((a - 1.0) + (a + 1.0) * c) / a0,
                   a * ((a + 1.0) + (a - 1.0) * c - s) / a0, 2.0 * ((a - 1.0) - (a + 1.0) * c) / a0,
                   ((a + 1.0) - (a - 1.0) * c - s) / a0};
    const auto run = [](const sQ& q, std::vector<double>& x)
    {
        double u1 = 0.0, u2 = 0.0;
        for (double& v : x)
        {
            const double u = v - q.a1 * u1 - q.a2 * u2;
            v = q.b0 * u + q.b1 * u1 + q.b2 * u2;
            u2 = u1;
            u1 = u;
        }
    };
    std::vector<std::vector<double>> y;
    for (const auto& ch : channels)
    {
        y.emplace_back(ch.begin(), ch.end());
        run(hp, y.back());
        run(shelf, y.back());
    }
    const double tc = std::max(fs * integrationTime, 1.0);
    const double d = std::exp(-1.0 / tc);
    double e = 1e-25, peak = 0.0;
    for (size_t i = 0; i < channels[0].size(); ++i)
    {
        double sum = 0.0;
        for (const auto& ch : y)
            sum += ch[i] * ch[i];
        e = e * d + sum;
        peak = std::max(peak, e);
    }
    return 10.0 * std::log10(2.0 * peak / (tc * double(channels.size()))) - 0.691;
}

std::vector<float> sine(double frequency, double fs, int frames)
{
    std::vector<float> x(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        x[size_t(i)] = float(std::sin(2.0 * kPi * frequency * i / fs));
    return x;
}

float loudnessOf(const std::vector<std::vector<float>>& channels, float fs, float time, float gain)
{
    std::vector<const float*> ptrs;
    for (const auto& ch : channels)
        ptrs.push_back(ch.data());
    return computeKWeightedLoudness(ptrs.data(), int32_t(channels.size()), int32_t(channels[0].size()), fs, time,
                                    gain);
}

TEST(TransientAnalysisTest, LoudnessMatchesTheKWeightedReference)
{
    const int fs = 44100;
    struct sCase
    {
        const char* name;
        std::vector<std::vector<float>> channels;
        float shelf;
        double expected; // a calibrated figure
        double tolerance;
    };
    const std::vector<float> silence(size_t(fs), 0.0f);
    std::vector<float> halfSine = sine(1000.0, fs, fs);
    for (float& v : halfSine)
        v *= 0.5f;
    // Below the shelf the low cut is a second-order Butterworth high-pass: |H|^2 = f^4 / (f^4 + 50^4).
    const auto lowCutDb = [](double f) { return 10.0 * std::log10(std::pow(f, 4) / (std::pow(f, 4) + std::pow(50.0, 4))); };
    const std::vector<sCase> cases = {
        {"one second of silence", {silence}, 4.0f, -287.1, 0.05},
        {"full-scale 1 kHz sine", {sine(1000.0, fs, fs)}, 4.0f, -0.05, 0.05},
        {"the same sine in both of two channels", {sine(1000.0, fs, fs), sine(1000.0, fs, fs)}, 4.0f, -0.05, 0.05},
        {"half-scale 1 kHz sine", {halfSine}, 4.0f, -0.05 - 6.02, 0.05},
        {"full-scale 5 kHz sine", {sine(5000.0, fs, fs)}, 4.0f, 3.25, 0.05},
        {"full-scale 5 kHz sine, flat shelf", {sine(5000.0, fs, fs)}, 0.0f, -0.72, 0.05},
        {"40 Hz, below the low cut", {sine(40.0, fs, fs)}, 4.0f, lowCutDb(40.0) - 0.691, 0.1},
        {"100 Hz, above the low cut", {sine(100.0, fs, fs)}, 4.0f, lowCutDb(100.0) - 0.691, 0.1},
    };
    for (const sCase& c : cases)
    {
        const float measured = loudnessOf(c.channels, float(fs), 0.2f, c.shelf);
        EXPECT_NEAR(measured, referenceLoudness(c.channels, fs, 0.2, c.shelf), 0.01) << c.name;
        EXPECT_NEAR(measured, c.expected, c.tolerance) << c.name;
    }
}

TEST(TransientAnalysisTest, LoudnessIntegratesOverTheGivenTime)
{
    // A 1 kHz burst of 20 ms: a 0.2 s window spreads its energy ten times thinner than a 0.02 s one.
    const int fs = 48000;
    std::vector<float> x(size_t(fs), 0.0f);
    const std::vector<float> tone = sine(1000.0, fs, fs / 50);
    std::copy(tone.begin(), tone.end(), x.begin() + fs / 4);
    for (const float time : {0.02f, 0.2f, 1.0f})
        EXPECT_NEAR(loudnessOf({x}, float(fs), time, 4.0f), referenceLoudness({x}, fs, time, 4.0), 0.01) << time;
    EXPECT_NEAR(loudnessOf({x}, float(fs), 0.02f, 4.0f) - loudnessOf({x}, float(fs), 0.2f, 4.0f), 8.0, 1.5);
}

TEST(TransientAnalysisTest, LoudnessOfNothingIsTheFloorAndBadChannelCountsAreRefused)
{
    const std::vector<float> x(16, 0.5f);
    const float* channels[9] = {x.data(), x.data(), x.data(), x.data(), x.data(),
                                x.data(), x.data(), x.data(), x.data()};
    EXPECT_EQ(computeKWeightedLoudness(channels, 1, 0, 44100.0f, 0.2f, 4.0f), -300.0f);
    EXPECT_EQ(computeKWeightedLoudness(channels, 2, -5, 44100.0f, 0.2f, 4.0f), -300.0f);
    EXPECT_EQ(computeKWeightedLoudness(channels, 1, 16, std::numeric_limits<float>::quiet_NaN(), 0.2f, 4.0f),
              -300.0f);
    EXPECT_EQ(computeKWeightedLoudness(channels, 8, 16, 44100.0f, 0.2f, 4.0f),
              computeKWeightedLoudness(channels, 1, 16, 44100.0f, 0.2f, 4.0f));
    for (const int32_t count : {0, 9, -1})
        EXPECT_THROW(computeKWeightedLoudness(channels, count, 16, 44100.0f, 0.2f, 4.0f), xRZException) << count;
    const float* missing[2] = {x.data(), nullptr};
    EXPECT_THROW(computeKWeightedLoudness(missing, 2, 16, 44100.0f, 0.2f, 4.0f), xRZException);
    EXPECT_THROW(computeKWeightedLoudness(nullptr, 1, 16, 44100.0f, 0.2f, 4.0f), xRZException);
}

// ---------------------------------------------------------------------------------------------
// Transients

/**
 * A click: a 3 kHz cosine burst decaying in 1 ms, whose first sample (the given peak) is its largest.
 * Its tail decays smoothly, so the detector sees no new rise in it, and with silence before it
 * there is no zero crossing before its first sample: the onset is the first sample exactly.
 */
void addHit(std::vector<float>& x, int32_t start, float peak, double fs)
{
    for (int32_t i = start; i < int32_t(x.size()) && i < start + int32_t(0.02 * fs); ++i)
    {
        const double t = (i - start) / fs;
        x[size_t(i)] += float(peak * std::exp(-t / 0.001) * std::cos(2.0 * kPi * 3000.0 * t));
    }
}

struct sAnalysis
{
    cTransientAnalysis state;

    void run(const std::vector<float>& mono, int32_t rate, int32_t slices = 16, float cutoff = 0.5f,
             float sensitivity = 0.5f, float spacing = 0.5f)
    {
        const float* channels[2] = {mono.data(), nullptr};
        analyzeTransients(state, channels, 1, rate, int32_t(mono.size()), slices, cutoff, sensitivity, spacing);
    }
    void run(const std::vector<float>& left, const std::vector<float>& right, int32_t rate, float cutoff = 0.5f,
             float sensitivity = 0.5f, float spacing = 0.5f)
    {
        const float* channels[2] = {left.data(), right.data()};
        analyzeTransients(state, channels, 2, rate, int32_t(left.size()), 16, cutoff, sensitivity, spacing);
    }
    std::vector<int32_t> onsets() const
    {
        std::vector<int32_t> out;
        for (const cTransientRecord& r : state.getRecords())
            out.push_back(r.samplePos);
        return out;
    }
};

TEST(TransientAnalysisTest, SlicesCloseAfterTheirLengthPlusOneSample)
{
    // 16 slices of 16000 samples: the first one takes samples 0..1000, each later one 1000 more.
    std::vector<float> x(16000, 0.0f);
    x[1000] = 0.5f;
    x[1001] = 0.25f;
    x[2001] = 0.125f;
    x[15999] = 0.375f;
    sAnalysis a;
    a.run(x, 44100);
    const std::vector<float>& peaks = a.state.getSlicePeaks();
    ASSERT_EQ(peaks.size(), 16u);
    ASSERT_EQ(a.state.getSliceStrengths().size(), 16u);
    EXPECT_EQ(peaks[0], 0.5f);
    EXPECT_EQ(peaks[1], 0.25f);
    EXPECT_EQ(peaks[2], 0.125f);
    EXPECT_EQ(peaks[3], 0.0f);
    EXPECT_EQ(peaks[15], 0.375f);
    for (size_t s = 0; s + 1 < a.state.getSliceStrengths().size(); ++s)
        EXPECT_TRUE(a.state.getSliceStrengths()[s] >= 0.0f && a.state.getSliceStrengths()[s] <= 1.0f) << s;
}

TEST(TransientAnalysisTest, EmptyOrUnslicedSamplesGiveNoSummaries)
{
    struct sCase
    {
        int32_t length;
        int32_t slices;
        size_t expectedValues;
    };
    const sCase cases[] = {{0, 16, 1}, {0, 0, 0}, {44100, 0, 0}, {44100, -3, 0}, {0, -3, 0}};
    for (const sCase& c : cases)
    {
        std::vector<float> x(size_t(c.length), 0.0f);
        for (int32_t start = 0; start + 4410 < c.length; start += 11025)
            addHit(x, start + 100, 0.8f, 44100.0);
        sAnalysis a;
        a.run(x, 44100, c.slices);
        EXPECT_EQ(a.state.getSlicePeaks(), std::vector<float>(c.expectedValues, 0.0f)) << c.length << " " << c.slices;
        EXPECT_EQ(a.state.getSliceStrengths(), std::vector<float>(c.expectedValues, 0.0f))
            << c.length << " " << c.slices;
        if (c.length == 0)
            EXPECT_TRUE(a.state.getRecords().empty());
        else
            EXPECT_EQ(a.state.getRecords().size(), 4u) << "the hits are still found without slices";
    }
}

TEST(TransientAnalysisTest, ALoudFirstSampleIsAnOnset)
{
    std::vector<float> x(44100, 0.0f);
    addHit(x, 0, 0.9f, 44100.0);
    sAnalysis a;
    a.run(x, 44100);
    ASSERT_EQ(a.state.getRecords().size(), 1u);
    EXPECT_LE(a.state.getRecords()[0].samplePos, 44); // within 1 ms
    EXPECT_FLOAT_EQ(a.state.getRecords()[0].peakVal, 0.9f);
}

TEST(TransientAnalysisTest, SpacingKeepsTheLargerOfTwoCloseHits)
{
    // A spacing amount of 0.5 keeps hits 60 ms apart, 0 keeps them 20 ms apart: closer than that,
    // only the larger peak stays (the earlier one on a tie).
    struct sCase
    {
        double gap; // seconds between the hits
        float first;
        float second;
        float spacing;
        std::vector<int> kept; // which hits stay: 0 the first, 1 the second
    };
    const sCase cases[] = {
        {0.04, 0.5f, 0.8f, 0.5f, {1}},    {0.04, 0.8f, 0.5f, 0.5f, {0}},    {0.04, 0.6f, 0.6f, 0.5f, {0}},
        {0.04, 0.5f, 0.8f, 0.0f, {0, 1}}, {0.04, 0.8f, 0.5f, 0.0f, {0, 1}}, {0.055, 0.5f, 0.8f, 0.5f, {1}},
        {0.065, 0.5f, 0.8f, 0.5f, {0, 1}}, {0.095, 0.8f, 0.5f, 1.0f, {0}}, {0.105, 0.8f, 0.5f, 1.0f, {0, 1}},
    };
    for (const int32_t rate : {44100, 96000})
        for (const sCase& c : cases)
        {
            std::vector<float> x(size_t(rate), 0.0f);
            const int32_t starts[2] = {rate / 10, rate / 10 + int32_t(c.gap * rate)};
            addHit(x, starts[0], c.first, rate);
            addHit(x, starts[1], c.second, rate);
            sAnalysis a;
            a.run(x, rate, 16, 0.5f, 0.5f, c.spacing);
            const auto& records = a.state.getRecords();
            ASSERT_EQ(records.size(), c.kept.size()) << rate << " " << c.gap << " " << c.first << " " << c.second;
            for (size_t k = 0; k < c.kept.size(); ++k)
            {
                EXPECT_NEAR(records[k].samplePos, starts[c.kept[k]], 0.001 * rate) << rate << " " << k;
                EXPECT_EQ(records[k].peakVal, c.kept[k] == 0 ? c.first : c.second) << rate << " " << k;
            }
        }
}

TEST(TransientAnalysisTest, HalfAsLoudIsSixDecibelsDownAndAsStrong)
{
    // The same click at two levels, far apart: the fingerprint energy follows the level in dB,
    // the envelope ratio does not depend on it.
    std::vector<float> x(44100, 0.0f);
    addHit(x, 4410, 0.8f, 44100.0);
    addHit(x, 22050, 0.4f, 44100.0);
    sAnalysis a;
    a.run(x, 44100);
    const auto& records = a.state.getRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].fpEnergy, 0.0f);
    EXPECT_NEAR(records[1].fpEnergy, 20.0 * std::log10(0.5), 0.05);
    EXPECT_EQ(records[0].transVal, 1.0f);
    EXPECT_NEAR(records[1].transVal, 1.0f, 0.02f); // the 0.00001 floor of the envelopes weighs a little more
    for (int b = 0; b < 9; ++b)
        EXPECT_NEAR(records[1].fingerPrint[b], records[0].fingerPrint[b], 1e-3f) << b;
    EXPECT_NEAR(records[1].spectralCentroid, records[0].spectralCentroid, 1e-3f);
}

TEST(TransientAnalysisTest, HitsTooCloseToTheEndForAFingerprintAreNotRecorded)
{
    // A fingerprint takes 1024 x the decimation factor samples from the onset: 2048 at 44.1 kHz,
    // 1024 at 32 kHz (no decimation); and no detection counts within 1024 samples of the end.
    // One early hit is always recorded.
    struct sCase
    {
        int32_t rate;
        int32_t beforeEnd; // where the late hit starts, in samples before the end
        size_t records;
    };
    const sCase cases[] = {
        {44100, 1500, 1}, {44100, 2048, 1}, {44100, 2049, 2},
        {32000, 1000, 1}, {32000, 1024, 1}, {32000, 1025, 2},
    };
    for (const sCase& c : cases)
    {
        std::vector<float> x(size_t(c.rate), 0.0f);
        addHit(x, c.rate / 10, 0.8f, c.rate);
        addHit(x, c.rate - c.beforeEnd, 0.8f, c.rate);
        sAnalysis a;
        a.run(x, c.rate);
        EXPECT_EQ(a.state.getRecords().size(), c.records) << c.rate << " " << c.beforeEnd;
    }
}

TEST(TransientAnalysisTest, ARecordReadsBackFromItsBytes)
{
    std::vector<float> x(44100, 0.0f);
    addHit(x, 5000, 0.7f, 44100.0);
    sAnalysis a;
    a.run(x, 44100);
    ASSERT_EQ(a.state.getRecords().size(), 1u);
    const cTransientRecord& r = a.state.getRecords()[0];
    uint8_t bytes[72];
    static_assert(sizeof(cTransientRecord) == sizeof(bytes));
    std::memcpy(bytes, &r, sizeof(bytes));
    const auto at = [&](size_t offset, auto value)
    {
        std::memcpy(&value, bytes + offset, sizeof(value));
        return value;
    };
    const int32_t samplePos = at(0, int32_t{});
    EXPECT_NEAR(samplePos, 5000, 44);
    EXPECT_NEAR(at(8, double{}), double(samplePos) / 44100.0, 44.0 / 44100.0);
    double squares = 0.0;
    for (int b = 0; b < 9; ++b)
    {
        const float v = at(16 + 4 * size_t(b), float{});
        EXPECT_EQ(v, r.fingerPrint[b]);
        squares += double(v) * v;
    }
    EXPECT_NEAR(squares, 1.0, 1e-4); // a valid fingerprint has unit length
    const float centroid = at(52, float{});
    EXPECT_GT(centroid, 0.0f);
    EXPECT_LT(centroid, 1.0f);
    EXPECT_EQ(at(56, float{}), 0.0f); // the only transient is the loudest
    EXPECT_EQ(at(60, float{}), 1.0f); // and the strongest
    // The largest absolute sample of the 20 ms (882 samples) from the onset.
    float peak = 0.0f;
    for (int32_t i = samplePos; i < samplePos + 882; ++i)
        peak = std::max(peak, std::fabs(x[size_t(i)]));
    EXPECT_EQ(at(64, float{}), peak);
    for (const size_t padding : {4u, 5u, 6u, 7u, 68u, 69u, 70u, 71u})
        EXPECT_EQ(bytes[padding], 0u) << padding;
}

TEST(TransientAnalysisTest, CentroidOfATonePlacesItsOctaveBand)
{
    // A tone in the middle of band k (1.5 x 2^k bins of 1024 at 22050 Hz, the 44.1 kHz rate
    // decimated once) puts nearly all of the fingerprint into that band: centroid k / 8.
    for (int band = 2; band <= 7; ++band)
    {
        const double frequency = 1.5 * std::pow(2.0, band) * 22050.0 / 1024.0;
        std::vector<float> x(44100, 0.0f);
        for (size_t i = 4410; i < x.size(); ++i)
            x[i] = float(0.8 * std::cos(2.0 * kPi * frequency * double(i - 4410) / 44100.0));
        sAnalysis a;
        a.run(x, 44100);
        ASSERT_FALSE(a.state.getRecords().empty()) << band;
        const cTransientRecord& r = a.state.getRecords()[0];
        EXPECT_NEAR(r.samplePos, 4410, 44) << band;
        EXPECT_NEAR(r.spectralCentroid, band / 8.0f, 0.03f) << band;
        EXPECT_GT(r.fingerPrint[band], 0.95f) << band;
    }
}

TEST(TransientAnalysisTest, ASoftAttackIsPlacedWhereItStartsRising)
{
    // A 1 kHz tone swelling in over 25 ms out of a quiet hiss: the detection fires partway up
    // (at sensitivity 0 the envelope ratio must reach 0.8), and the onset goes back to where
    // the rise began.
    std::vector<float> x(44100, 0.0f);
    const int32_t start = 8820;
    const int32_t attack = int32_t(0.025 * 44100);
    for (int32_t i = 0; i < int32_t(x.size()); ++i)
    {
        x[size_t(i)] = 0.02f * DrumLoopTest::noiseAt(i, 5);
        if (i >= start)
        {
            const double gain = std::min(1.0, double(i - start) / attack);
            x[size_t(i)] += float(0.8 * gain * std::sin(2.0 * kPi * 1000.0 * (i - start) / 44100.0));
        }
    }
    sAnalysis a;
    a.run(x, 44100, 16, 0.5f, 0.0f);
    std::vector<int32_t> onsets = a.onsets();
    std::erase_if(onsets, [](int32_t o) { return o < 4410; }); // the hiss starting at sample 0 is a hit too
    ASSERT_EQ(onsets.size(), 1u);
    EXPECT_NEAR(onsets[0], start, 0.002 * 44100);
}

TEST(TransientAnalysisTest, SensitivitySetsTheRiseAHitNeeds)
{
    // A hiss that steps up by a factor of 3 (9.5 dB): the envelope ratio reaches about
    // sqrt(3) - 1 = 0.73, between the thresholds of sensitivity 0.5 (0.4) and 0 (0.8).
    std::vector<float> x(44100, 0.0f);
    for (size_t i = 0; i < x.size(); ++i)
    {
        const float level = i < 22050 ? 0.1f : 0.3f;
        x[i] = level * DrumLoopTest::noiseAt(int64_t(i), 11);
    }
    const auto onsetsNear = [&](float sensitivity)
    {
        sAnalysis a;
        a.run(x, 44100, 16, 1.0f, sensitivity, 0.0f);
        return std::count_if(a.state.getRecords().begin(), a.state.getRecords().end(),
                             [](const cTransientRecord& r) { return std::abs(r.samplePos - 22050) < 441; });
    };
    EXPECT_EQ(onsetsNear(0.5f), 1);
    EXPECT_EQ(onsetsNear(0.0f), 0);
}

void expectDrumLoopFound(const std::vector<cTransientRecord>& records, const std::vector<int32_t>& hits, double rate,
                         const char* what)
{
    ASSERT_EQ(records.size(), hits.size()) << what;
    for (size_t k = 0; k < hits.size(); ++k)
        EXPECT_NEAR(records[k].samplePos, hits[k], 0.001 * rate) << what << " hit " << k;
}

TEST(TransientAnalysisTest, FindsEveryHitOfADrumLoop)
{
    for (const int32_t rate : {44100, 48000, 96000})
    {
        const DrumLoopTest::sDrumLoop loop = DrumLoopTest::makeDrumLoop(rate, 2);
        sAnalysis mono;
        mono.run(loop.left, rate);
        expectDrumLoopFound(mono.state.getRecords(), loop.hits, rate, "mono");
        sAnalysis stereo;
        stereo.run(loop.left, loop.right, rate);
        expectDrumLoopFound(stereo.state.getRecords(), loop.hits, rate, "stereo");

        // Relative figures: the strongest and the loudest transient are the reference.
        float strongest = 0.0f, loudest = -1000.0f;
        for (const cTransientRecord& r : mono.state.getRecords())
        {
            strongest = std::max(strongest, r.transVal);
            loudest = std::max(loudest, r.fpEnergy);
            EXPECT_LE(r.fpEnergy, 0.0f);
        }
        EXPECT_EQ(strongest, 1.0f) << rate;
        EXPECT_EQ(loudest, 0.0f) << rate;

        // Hats are brighter than kicks: hit 1 is a hat, hit 0 a kick. (At 96 kHz the test hats
        // sound mostly above the 12 kHz the decimated fingerprint covers.)
        const auto& records = mono.state.getRecords();
        if (records.size() == loop.hits.size() && rate < 72000)
        {
            EXPECT_GT(records[1].spectralCentroid, records[0].spectralCentroid + 0.2f) << rate;
        }
    }
}

/** A hit of the drum fixtures (mono 16-bit WAV files of real kit pieces) as floats. */
std::vector<float> drumHit(const std::string& name)
{
    std::ifstream in(std::string(TAMBER_TEST_DATA_DIR) + "/drumhits/" + name, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WAVTest::cMemoryByteReader source(bytes);
    OrboAudioFiles::WAVReader reader(&source);
    std::vector<float> values(size_t(reader.getLengthInFrames()));
    reader.readInterleaved(0, reader.getLengthInFrames(), values.data());
    return values;
}

TEST(TransientAnalysisTest, ALoopOfRealHitsIsFoundTheSameAtAnyLevel)
{
    // Two bars of eighth notes at 120 BPM from a real kick, snare and hi-hat (kick and snare over a hat on every
    // eighth), mixed to peak at full scale, then played 20 and 40 dB down: each level gives the hits of full scale,
    // each within 1 ms, and those are the hits placed.
    const std::vector<float> kick = drumHit("kick.wav"), snare = drumHit("snare.wav"), hat = drumHit("hat.wav");
    const int32_t rate = 44100, eighth = rate / 4;
    std::vector<float> loop(size_t(17 * eighth), 0.0f);
    std::vector<int32_t> placed;
    for (int32_t n = 0; n < 16; ++n)
    {
        const int32_t start = rate / 10 + n * eighth;
        const std::vector<float>& piece = n % 4 == 0 ? kick : n % 4 == 2 ? snare : hat;
        for (size_t i = 0; i < piece.size(); ++i)
            loop[size_t(start) + i] += piece[i] * (n % 2 == 0 ? 0.8f : 0.4f);
        placed.push_back(start);
    }
    float peak = 0.0f;
    for (const float v : loop)
        peak = std::max(peak, std::fabs(v));
    for (float& v : loop)
        v /= peak;

    std::vector<std::vector<int32_t>> found;
    for (const double db : {0.0, -20.0, -40.0})
    {
        std::vector<float> played(loop);
        const float gain = float(std::pow(10.0, db / 20.0));
        for (float& v : played)
            v *= gain;
        sAnalysis a;
        a.run(played, rate);
        found.push_back(a.onsets());
    }
    ASSERT_EQ(found[0].size(), placed.size());
    for (size_t k = 0; k < placed.size(); ++k)
        EXPECT_NEAR(found[0][k], placed[k], 0.005 * rate) << "hit " << k << " (the files start a little before it)";
    for (const size_t level : {1u, 2u})
    {
        ASSERT_EQ(found[level].size(), found[0].size()) << (level == 1 ? "-20 dBFS" : "-40 dBFS");
        for (size_t k = 0; k < found[0].size(); ++k)
            EXPECT_NEAR(found[level][k], found[0][k], 0.001 * rate) << "hit " << k << " at level " << level;
    }
}

TEST(TransientAnalysisTest, EachCallStartsAfreshWhateverTheCallBefore)
{
    const DrumLoopTest::sDrumLoop loop = DrumLoopTest::makeDrumLoop(44100, 1);
    sAnalysis a;
    a.run(loop.left, 44100, 16, 0.5f);
    const std::vector<cTransientRecord> first = a.state.getRecords();
    const std::vector<float> firstPeaks = a.state.getSlicePeaks();
    a.run(loop.left, 44100, 16, 1.0f); // another cutoff
    a.run(loop.left, 44100, 16, 0.5f);
    ASSERT_EQ(a.state.getRecords().size(), first.size());
    EXPECT_EQ(std::memcmp(a.state.getRecords().data(), first.data(), first.size() * sizeof(cTransientRecord)), 0);
    EXPECT_EQ(a.state.getSlicePeaks(), firstPeaks);

    // A NaN amount counts as 0.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    a.run(loop.left, 44100, 16, 0.0f, 0.0f, 0.0f);
    const std::vector<int32_t> atZero = a.onsets();
    a.run(loop.left, 44100, 16, nan, nan, nan);
    EXPECT_EQ(a.onsets(), atZero);
    EXPECT_THROW(a.run(loop.left, 0), xRZException);
    const float* missingRight[2] = {loop.left.data(), nullptr};
    EXPECT_THROW(analyzeTransients(a.state, missingRight, 2, 44100, 1000, 16, 0.5f, 0.5f, 0.5f), xRZException);
    analyzeTransients(a.state, nullptr, 1, 44100, 0, 16, 0.5f, 0.5f, 0.5f); // nothing to read
    EXPECT_TRUE(a.state.getRecords().empty());
}

TEST(TransientAnalysisTest, HalfAmplitudePositionWalksTheSlicePeaks)
{
    // Ten slices of 100 samples; records at the onsets given.
    struct sCase
    {
        const char* name;
        std::vector<int32_t> onsets;
        std::vector<float> peaks;
        int32_t index;
        float expected;
    };
    const std::vector<sCase> cases = {
        {"falls below half at slice 3", {0}, {1.0f, 0.8f, 0.6f, 0.4f, 0.3f, 0.2f, 0.1f, 0, 0, 0}, 0, 300.0f},
        {"a later, larger peak raises half", {0}, {0.5f, 1.0f, 0.9f, 0.4f, 0.3f, 0.2f, 0, 0, 0, 0}, 0, 300.0f},
        {"the next slice rises again", {0}, {1.0f, 0.4f, 0.6f, 0.3f, 0.2f, 0.1f, 0, 0, 0, 0}, 0, 300.0f},
        {"the slice after next rises again", {0}, {1.0f, 0.4f, 0.3f, 0.7f, 0.2f, 0.1f, 0, 0, 0, 0}, 0, 400.0f},
        {"starts at the onset's slice", {310}, {0, 0, 0, 1.0f, 0.9f, 0.2f, 0.1f, 0.1f, 0, 0}, 0, 200.0f},
        {"the last slice needs no followers", {0}, {1.0f, 0.9f, 0.8f, 0.7f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.4f}, 0,
         900.0f},
        {"the next record ends the walk, extended linearly", {0, 500},
         {1.0f, 0.9f, 0.8f, 0.7f, 0.6f, 0.1f, 0, 0, 0, 0}, 0, 625.0f},
        {"no extension without a decay", {0, 500}, {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.1f, 0, 0, 0, 0}, 0, 500.0f},
        {"a next record in the same slice does not end it", {0, 30},
         {1.0f, 0.9f, 0.8f, 0.7f, 0.6f, 0.1f, 0, 0, 0, 0}, 0, 500.0f},
        {"a next record past the last slice does not end it", {0, 990},
         {1.0f, 0.9f, 0.8f, 0.7f, 0.6f, 0.1f, 0, 0, 0, 0}, 0, 500.0f},
        {"the last record runs to the end", {0, 500}, {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.9f, 0.8f, 0.7f, 0.6f},
         1, 625.0f},
        {"never falling to half, extended", {0}, {1.0f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f}, 0,
         5000.0f},
        {"an onset rounding past the last slice", {960}, std::vector<float>(10, 1.0f), 0, 0.0f},
        {"no slices", {0}, {}, 0, 0.0f},
        {"no such record", {0}, std::vector<float>(10, 1.0f), 1, 0.0f},
        {"a negative index", {0}, std::vector<float>(10, 1.0f), -1, 0.0f},
    };
    for (const sCase& c : cases)
    {
        cTransientAnalysis state;
        cTransientAnalysisTestAccess::setResults(state, 1000, 1000, c.onsets, c.peaks);
        EXPECT_NEAR(state.halfAmplitudePosition(c.index), c.expected, 1e-3f + c.expected * 1e-5f) << c.name;
        EXPECT_NEAR(state.transientLength(c.index), std::log(c.expected / 1000.0 + 0.000001), 1e-5) << c.name;
    }
}

TEST(TransientAnalysisTest, TransientLengthOfAnAnalysedHitWithoutSlices)
{
    std::vector<float> x(44100, 0.0f);
    addHit(x, 4410, 0.7f, 44100.0);
    sAnalysis a;
    a.run(x, 44100, 0);
    ASSERT_EQ(a.state.getRecords().size(), 1u);
    EXPECT_EQ(a.state.halfAmplitudePosition(0), 0.0f);
    EXPECT_NEAR(a.state.transientLength(0), -13.8155, 1e-4);

    // With slices, a 5 ms burst falls to half within its own slice of 441 samples, then to 0.
    a.run(x, 44100, 100);
    ASSERT_EQ(a.state.getRecords().size(), 1u);
    EXPECT_NEAR(a.state.halfAmplitudePosition(0), 441.0f, 1.0f);
}

} // namespace
