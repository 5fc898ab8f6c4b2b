#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "platform/dynamics/CrossoverDSP.h"

namespace
{
using std::numbers::pi;
constexpr int kSplitterBatch = cCrossoverSplitter::kBatchSize;

// Runs the splitter over whole signals (one per channel) batch by batch.
struct SplitRig
{
    cCrossoverSplitter splitter;
    std::vector<std::vector<float>> lo, hi;

    explicit SplitRig(float rate) { splitter.prepare(rate); }

    void run(const std::vector<std::vector<float>>& in, float freq, float steepness)
    {
        const size_t length = in[0].size();
        lo.assign(in.size(), std::vector<float>(length));
        hi.assign(in.size(), std::vector<float>(length));
        for (size_t start = 0; start + kSplitterBatch <= length; start += kSplitterBatch)
        {
            std::vector<const float*> x;
            std::vector<float*> l, h;
            for (size_t ch = 0; ch < in.size(); ++ch)
            {
                x.push_back(in[ch].data() + start);
                l.push_back(lo[ch].data() + start);
                h.push_back(hi[ch].data() + start);
            }
            splitter.split(freq, steepness, x, l, h);
        }
    }
};

std::vector<float> noise(size_t length, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> out(length);
    for (float& v : out)
        v = dist(rng);
    return out;
}

std::vector<float> splitterSine(size_t length, double hz, double rate)
{
    std::vector<float> out(length);
    for (size_t n = 0; n < length; ++n)
        out[n] = static_cast<float>(std::sin(2.0 * pi * hz * double(n) / rate));
    return out;
}

std::vector<float> impulse(size_t length)
{
    std::vector<float> out(length, 0.0f);
    out[0] = 1.0f;
    return out;
}

double peakAfter(const std::vector<float>& v, size_t from)
{
    double peak = 0.0;
    for (size_t n = from; n < v.size(); ++n)
        peak = std::max(peak, std::fabs(double(v[n])));
    return peak;
}
} // namespace

TEST(CrossoverDSPTest, FrequencyMap)
{
    struct Row
    {
        float freq;
        double hertz; // as rounded in the product's documentation
        double tolerance;
    };
    for (const Row& row : {Row{0.0f, 20.0, 1e-3}, Row{0.5f, 632.5, 0.05}, Row{0.37f, 257.6, 0.05},
                           Row{0.66f, 1910.0, 0.5}, Row{0.68f, 2193.0, 0.5}, Row{1.0f, 20000.0, 0.1}})
    {
        const float hz = crossoverFreqHz(row.freq);
        EXPECT_NEAR(hz, row.hertz, row.tolerance) << row.freq;
        EXPECT_NEAR(hz, 20.0 * std::pow(1000.0, double(row.freq)), 2e-6 * hz) << row.freq;
    }
}

TEST(CrossoverDSPTest, OnePoleBandsAddUpToTheInput)
{
    // In single precision high = x - low, so low + high is x to within an ulp of the larger band.
    const std::vector<std::vector<float>> in = {noise(64 * 40, 1), noise(64 * 40, 2)};
    for (float steepness : {0.0f, 0.125f, 0.3f, 0.5f, 0.75f, 0.8f})
        for (float freq : {0.0f, 0.37f, 0.5f, 0.68f, 1.0f})
        {
            SplitRig rig(44100.0f);
            rig.run(in, freq, steepness);
            for (size_t ch = 0; ch < 2; ++ch)
                for (size_t n = 0; n < in[ch].size(); ++n)
                {
                    const float l = rig.lo[ch][n], h = rig.hi[ch][n];
                    const float larger = std::max(std::fabs(l), std::fabs(h));
                    const float ulp = std::nextafter(larger, INFINITY) - larger;
                    ASSERT_LE(std::fabs((l + h) - in[ch][n]), ulp)
                        << "steepness " << steepness << " freq " << freq << " n " << n;
                }
        }
}

TEST(CrossoverDSPTest, OnePoleImpulseResponses)
{
    // k stages in cascade: b^k C(n + k - 1, k - 1) a^n (one stage b a^n, two b^2 (n + 1) a^n). Steepness
    // s blends linearly from 4s + 1 stages, truncated, to one more; from 0.75 on it holds four.
    const double rate = 44100.0;
    const float freq = 0.5f;
    const double a = std::exp(-2.0 * pi * (20.0 * std::pow(1000.0, 0.5)) / rate);
    const double b = 1.0 - a;
    auto stages = [&](int k, size_t n) {
        double binomial = 1.0; // C(n + k - 1, k - 1)
        for (int i = 1; i < k; ++i)
            binomial = binomial * double(n + static_cast<size_t>(i)) / double(i);
        return std::pow(b, k) * binomial * std::pow(a, double(n));
    };
    struct
    {
        float steepness;
        int lower;    // stages of the lower response
        double blend; // share of the response with one stage more
    } const cases[] = {{0.0f, 1, 0.0},  {0.125f, 1, 0.5}, {0.25f, 2, 0.0}, {0.5f, 3, 0.0},
                       {0.625f, 3, 0.5}, {0.75f, 4, 0.0}, {0.8f, 4, 0.0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "steepness " << c.steepness);
        SplitRig rig(static_cast<float>(rate));
        rig.run({impulse(64 * 4), impulse(64 * 4)}, freq, c.steepness);
        for (size_t n = 0; n < 64 * 4; ++n)
        {
            const double lower = stages(c.lower, n);
            const double expected = lower + (stages(c.lower + 1, n) - lower) * c.blend;
            ASSERT_NEAR(rig.lo[0][n], expected, 2e-6) << "n " << n;
            ASSERT_NEAR(rig.hi[1][n], (n == 0 ? 1.0 : 0.0) - expected, 2e-6) << "n " << n;
        }
    }
}

TEST(CrossoverDSPTest, SteepnessRangesSelectStagesAndSection)
{
    const std::vector<std::vector<float>> in = {noise(64 * 8, 3), noise(64 * 8, 4)};
    SplitRig at075(44100.0f), at08(44100.0f), above(44100.0f);
    at075.run(in, 0.5f, 0.75f);
    at08.run(in, 0.5f, 0.8f);
    above.run(in, 0.5f, std::nextafter(0.8f, 1.0f));
    EXPECT_EQ(at075.lo, at08.lo);
    EXPECT_EQ(at075.hi, at08.hi);
    EXPECT_NE(at08.lo, above.lo);
    // Below the range, or unordered, the slope stays at one stage.
    SplitRig zero(44100.0f), negative(44100.0f), unordered(44100.0f);
    zero.run(in, 0.5f, 0.0f);
    negative.run(in, 0.5f, -3.0f);
    unordered.run(in, 0.5f, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(zero.lo, negative.lo);
    EXPECT_EQ(zero.lo, unordered.lo);
}

TEST(CrossoverDSPTest, SteepSectionSumIsAllPassAndSplitsAtHalfAmplitude)
{
    // A second-order Linkwitz-Riley pair: each band at -6 dB at the crossover, their sum of unit magnitude.
    const double rate = 44100.0;
    const float freq = 0.5f;
    const double fc = 20.0 * std::pow(1000.0, 0.5);
    const size_t length = 64 * 400;
    for (double hz : {60.0, 300.0, fc, 2000.0, 9000.0})
    {
        SplitRig rig(static_cast<float>(rate));
        const std::vector<float> x = splitterSine(length, hz, rate);
        rig.run({x, x}, freq, 1.0f);
        std::vector<float> sum(length);
        for (size_t n = 0; n < length; ++n)
            sum[n] = rig.lo[0][n] + rig.hi[0][n];
        EXPECT_NEAR(peakAfter(sum, length / 2), 1.0, 2e-3) << hz;
        // Bilinear-transformed LR2 low band: 1 / (1 + (tan(pi f / R) / tan(pi fc / R))^2).
        const double ratio = std::tan(pi * hz / rate) / std::tan(pi * fc / rate);
        EXPECT_NEAR(peakAfter(rig.lo[1], length / 2), 1.0 / (1.0 + ratio * ratio), 2e-3) << hz;
        EXPECT_NEAR(peakAfter(rig.hi[1], length / 2), ratio * ratio / (1.0 + ratio * ratio), 2e-3) << hz;
    }
}

TEST(CrossoverDSPTest, CutoffIsLimitedToHalfTheRate)
{
    cCrossoverSplitter at44;
    at44.prepare(44100.0f);
    float l[kSplitterBatch], h[kSplitterBatch];
    const std::vector<float> x = noise(kSplitterBatch, 5);
    const float* in[] = {x.data()};
    float* lo[] = {l};
    float* hi[] = {h};
    at44.split(1.0f, 0.0f, in, lo, hi);
    EXPECT_NEAR(at44.getCutoff(), 20000.0 / 44100.0, 1e-5);
    EXPECT_NEAR(at44.getCutoff(), 0.4535, 1e-4);

    cCrossoverSplitter at32;
    at32.prepare(32000.0f);
    at32.split(1.0f, 0.0f, in, lo, hi);
    EXPECT_EQ(at32.getCutoff(), 0.5f);
    EXPECT_NEAR(at32.getPole(), std::exp(-pi), 1e-6);
    // The steep section at a frequency above half the rate stays finite.
    for (int i = 0; i < 20; ++i)
    {
        at32.split(1.0f, 1.0f, in, lo, hi);
        for (int n = 0; n < kSplitterBatch; ++n)
            ASSERT_TRUE(std::isfinite(l[n]) && std::isfinite(h[n]));
    }
}

TEST(CrossoverDSPTest, MemoryAcrossPrepareAndClear)
{
    const std::vector<float> x = noise(kSplitterBatch, 6);
    const std::vector<float> silence(kSplitterBatch, 0.0f);
    float l[kSplitterBatch], h[kSplitterBatch];
    float* lo[] = {l};
    float* hi[] = {h};
    const float* in[] = {x.data()};
    const float* quiet[] = {silence.data()};

    // Steep mode: after clearing, silence in gives exact silence out.
    cCrossoverSplitter steep;
    steep.prepare(44100.0f);
    steep.split(0.5f, 1.0f, in, lo, hi);
    steep.clearSteepMemory();
    steep.split(0.5f, 1.0f, quiet, lo, hi);
    for (int n = 0; n < kSplitterBatch; ++n)
        ASSERT_TRUE(l[n] == 0.0f && h[n] == 0.0f);

    // One-pole mode: prepare keeps the memory, so the tail continues.
    cCrossoverSplitter onePole;
    onePole.prepare(44100.0f);
    onePole.split(0.5f, 0.0f, in, lo, hi);
    const float last = l[kSplitterBatch - 1];
    onePole.prepare(44100.0f);
    onePole.split(0.5f, 0.0f, quiet, lo, hi);
    EXPECT_NEAR(l[0], onePole.getPole() * last, 1e-6);
    EXPECT_NE(l[0], 0.0f);
}

// Clearing every memory (a silent batch) leaves nothing of what was split before in any mode: silence in
// gives exact silence on both bands of both channels, and a signal after it splits bit for bit as on a new
// splitter, through one to four one-pole stages and through the steep section.
TEST(CrossoverDSPTest, ClearMemoryStartsEveryModeFromRest)
{
    const size_t length = 8 * kSplitterBatch;
    const std::vector<std::vector<float>> before = {noise(length, 8), noise(length, 9)};
    const std::vector<std::vector<float>> silence(2, std::vector<float>(kSplitterBatch, 0.0f));
    const std::vector<std::vector<float>> after = {noise(length, 10), noise(length, 11)};
    for (const float steepness : {0.0f, 0.3f, 0.8f, 1.0f})
    {
        SCOPED_TRACE(testing::Message() << "Steepness " << steepness);
        SplitRig used(44100.0f);
        used.run(before, 0.5f, steepness);
        used.splitter.clearMemory();
        used.run(silence, 0.5f, steepness);
        for (size_t ch = 0; ch < 2; ++ch)
            for (int n = 0; n < kSplitterBatch; ++n)
                ASSERT_TRUE(used.lo[ch][n] == 0.0f && used.hi[ch][n] == 0.0f) << "channel " << ch << ", sample " << n;
        used.run(after, 0.5f, steepness);
        SplitRig fresh(44100.0f);
        fresh.run(after, 0.5f, steepness);
        EXPECT_EQ(used.lo, fresh.lo);
        EXPECT_EQ(used.hi, fresh.hi);
    }
}

TEST(CrossoverDSPTest, UnorderedFrequencyKeepsTheDesign)
{
    cCrossoverSplitter splitter;
    splitter.prepare(44100.0f);
    const std::vector<float> x = noise(kSplitterBatch, 7);
    float l[kSplitterBatch], h[kSplitterBatch];
    const float* in[] = {x.data()};
    float* lo[] = {l};
    float* hi[] = {h};
    splitter.split(0.5f, 1.0f, in, lo, hi);
    const float cutoff = splitter.getCutoff();
    const float a1 = splitter.getSection().a1;
    for (float steepness : {0.0f, 1.0f})
    {
        splitter.split(std::numeric_limits<float>::quiet_NaN(), steepness, in, lo, hi);
        EXPECT_EQ(splitter.getCutoff(), cutoff);
        EXPECT_EQ(splitter.getSection().a1, a1);
        for (int n = 0; n < kSplitterBatch; ++n)
            ASSERT_TRUE(std::isfinite(l[n]) && std::isfinite(h[n]));
    }
    splitter.split(0.37f, 0.0f, in, lo, hi);
    EXPECT_NEAR(splitter.getCutoff(), 20.0 * std::pow(1000.0, 0.37) / 44100.0, 1e-6);
}

TEST(CrossoverDSPTest, StereoSplitGivesEachChannelsOwnBandsBitForBit)
{
    // Both channels are filtered side by side; each must come out exactly as it does alone, for every
    // number of one-pole stages and the fractions between them.
    const std::vector<float> left = noise(kSplitterBatch * 40, 21);
    const std::vector<float> right = noise(kSplitterBatch * 40, 22);
    for (const float steepness : {0.0f, 0.1f, 0.3f, 0.45f, 0.6f, 0.72f, 0.8f})
        for (const float freq : {0.2f, 0.5f, 0.9f})
        {
            SCOPED_TRACE(testing::Message() << "steepness " << steepness << " freq " << freq);
            SplitRig stereo(44100.0f), alone0(44100.0f), alone1(44100.0f);
            stereo.run({left, right}, freq, steepness);
            alone0.run({left}, freq, steepness);
            alone1.run({right}, freq, steepness);
            EXPECT_EQ(0, std::memcmp(stereo.lo[0].data(), alone0.lo[0].data(), left.size() * sizeof(float)));
            EXPECT_EQ(0, std::memcmp(stereo.hi[0].data(), alone0.hi[0].data(), left.size() * sizeof(float)));
            EXPECT_EQ(0, std::memcmp(stereo.lo[1].data(), alone1.lo[0].data(), right.size() * sizeof(float)));
            EXPECT_EQ(0, std::memcmp(stereo.hi[1].data(), alone1.hi[0].data(), right.size() * sizeof(float)));
        }
}

TEST(CrossoverDSPTest, StereoSplitKeepsEveryStagesMemoryWhenTheSlopeChanges)
{
    // The slope changes every few batches (two stages, then three, one, four, two...): each stage's memory
    // carries on from the batches that ran it, in both channels exactly as in each channel alone.
    const std::vector<float> left = noise(kSplitterBatch * 48, 31);
    const std::vector<float> right = noise(kSplitterBatch * 48, 32);
    const float slopes[] = {0.1f, 0.3f, 0.0f, 0.2f, 0.9f, 0.05f, 0.72f, 0.24f, 0.5f, 0.0f, 0.15f, 0.8f};
    cCrossoverSplitter stereo, alone0, alone1;
    for (cCrossoverSplitter* splitter : {&stereo, &alone0, &alone1})
        splitter->prepare(44100.0f);
    std::vector<float> lo0(kSplitterBatch), lo1(kSplitterBatch), hi0(kSplitterBatch), hi1(kSplitterBatch), aloneLo(kSplitterBatch), aloneHi(kSplitterBatch);
    for (size_t b = 0; b < 48; ++b)
    {
        SCOPED_TRACE(testing::Message() << "batch " << b);
        const float steepness = slopes[(b / 4) % 12];
        const float* x0 = left.data() + b * kSplitterBatch;
        const float* x1 = right.data() + b * kSplitterBatch;
        stereo.split(0.66f, steepness, std::vector<const float*>{x0, x1}, std::vector<float*>{lo0.data(), lo1.data()},
                     std::vector<float*>{hi0.data(), hi1.data()});
        alone0.split(0.66f, steepness, std::vector<const float*>{x0}, std::vector<float*>{aloneLo.data()},
                     std::vector<float*>{aloneHi.data()});
        EXPECT_EQ(0, std::memcmp(lo0.data(), aloneLo.data(), kSplitterBatch * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(hi0.data(), aloneHi.data(), kSplitterBatch * sizeof(float)));
        alone1.split(0.66f, steepness, std::vector<const float*>{x1}, std::vector<float*>{aloneLo.data()},
                     std::vector<float*>{aloneHi.data()});
        EXPECT_EQ(0, std::memcmp(lo1.data(), aloneLo.data(), kSplitterBatch * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(hi1.data(), aloneHi.data(), kSplitterBatch * sizeof(float)));
    }
}

// Steepness moved across 0.8 while two sines play (220 Hz below the 632 Hz split, 1370 Hz above it), in
// stereo and in mono: neither band steps more in the 20 ms after the switch than it does with the
// steepness held at either setting, at 44.1 and 96 kHz. The structure taken starts from rest and fades
// in; a hard switch stepped each band by several times its own largest step. Moved back two batches
// later, inside the fade, the structure taken back has run all along and the fade turns round.
TEST(CrossoverDSPTest, SteepnessSwitchedWhilePlayingFadesBetweenTheStructures)
{
    for (const double rate : {44100.0, 96000.0})
        for (const size_t channels : {size_t{2}, size_t{1}})
            for (const auto& [from, to] : {std::pair{0.0f, 1.0f}, std::pair{1.0f, 0.0f}, std::pair{0.5f, 0.9f}})
                for (const size_t back : {size_t{0}, size_t{2}})
            {
                const size_t settle = static_cast<size_t>(0.1 * rate) / kSplitterBatch * kSplitterBatch;
                const size_t length = settle + static_cast<size_t>(0.05 * rate) / kSplitterBatch * kSplitterBatch;
                std::vector<std::vector<float>> in(channels, std::vector<float>(length));
                for (size_t ch = 0; ch < channels; ++ch)
                    for (size_t n = 0; n < length; ++n)
                        in[ch][n] = static_cast<float>(0.25 * std::sin(2.0 * pi * 220.0 * double(n) / rate + ch) +
                                                       0.25 * std::sin(2.0 * pi * 1370.0 * double(n) / rate));
                // The bands with steepness at a before settle and at b from there on (back to a after
                // returnAfter batches, unless 0).
                const auto render = [&](float a, float b, size_t returnAfter) {
                    SplitRig rig(static_cast<float>(rate));
                    rig.lo.assign(channels, std::vector<float>(length));
                    rig.hi.assign(channels, std::vector<float>(length));
                    for (size_t start = 0; start < length; start += kSplitterBatch)
                    {
                        std::vector<const float*> x;
                        std::vector<float*> l, h;
                        for (size_t ch = 0; ch < channels; ++ch)
                        {
                            x.push_back(in[ch].data() + start);
                            l.push_back(rig.lo[ch].data() + start);
                            h.push_back(rig.hi[ch].data() + start);
                        }
                        const bool moved =
                            start >= settle && (returnAfter == 0 || start < settle + returnAfter * kSplitterBatch);
                        rig.splitter.split(0.5f, moved ? b : a, x, l, h);
                    }
                    return std::pair{rig.lo, rig.hi};
                };
                const auto largestStep = [&](const std::vector<std::vector<float>>& band) {
                    double largest = 0.0;
                    for (const std::vector<float>& x : band)
                        for (size_t n = settle; n < settle + static_cast<size_t>(0.02 * rate); ++n)
                            largest = std::max(largest, std::fabs(double(x[n]) - x[n - 1]));
                    return largest;
                };
                const auto [heldLo, heldHi] = render(from, from, 0);
                const auto [newLo, newHi] = render(to, to, 0);
                const auto [movedLo, movedHi] = render(from, to, back);
                EXPECT_LE(largestStep(movedLo), 1.5 * std::max(largestStep(heldLo), largestStep(newLo)))
                    << "low band, " << from << " -> " << to << (back ? " and back" : "") << ", " << channels
                    << " channels at " << rate;
                EXPECT_LE(largestStep(movedHi), 1.5 * std::max(largestStep(heldHi), largestStep(newHi)))
                    << "high band, " << from << " -> " << to << (back ? " and back" : "") << ", " << channels
                    << " channels at " << rate;
            }
}
