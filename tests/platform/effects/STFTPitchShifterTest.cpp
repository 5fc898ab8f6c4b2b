#include "platform/effects/STFTPitchShifter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "platform/effects/PitchShifterBlock.h"

namespace
{

using std::numbers::pi;

// The engine is too large for a test's stack.
std::unique_ptr<cSTFTPitchShifter> makeEngine(int64_t frame = 1024, int64_t oversampling = 8)
{
    auto engine = std::make_unique<cSTFTPitchShifter>();
    engine->reset();
    int32_t latency = 0;
    engine->prepare(44100.0f, frame, oversampling, latency);
    return engine;
}

std::vector<float> sine(double hz, size_t length, double amplitude = 0.5)
{
    std::vector<float> out(length);
    for (size_t n = 0; n < length; ++n)
        out[n] = static_cast<float>(amplitude * std::sin(2.0 * pi * hz * static_cast<double>(n) / 44100.0));
    return out;
}

std::vector<float> stftNoise(size_t length, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> out(length);
    for (float& x : out)
        x = uniform(generator);
    return out;
}

// Runs input through the engine in batches of chunk samples.
std::vector<float> shift(cSTFTPitchShifter& engine, const std::vector<float>& input, bool tracked, float ratio,
                         size_t chunk = 64, float phase = 0.0f)
{
    std::vector<float> out(input.size());
    for (size_t at = 0; at < input.size(); at += chunk)
    {
        const size_t count = std::min(chunk, input.size() - at);
        if (tracked)
            engine.shiftTracked(ratio, static_cast<int64_t>(count), input.data() + at, out.data() + at);
        else
            engine.shiftPhaseOffset(ratio, phase, static_cast<int64_t>(count), input.data() + at, out.data() + at);
    }
    return out;
}

int stftZeroCrossings(const std::vector<float>& x, size_t from, size_t to)
{
    int count = 0;
    for (size_t n = from + 1; n < to; ++n)
        if ((x[n - 1] < 0.0f) != (x[n] < 0.0f))
            ++count;
    return count;
}

// Normalised correlation of out[n] with in[n − lag] over [from, to).
double stftCorrelation(const std::vector<float>& out, const std::vector<float>& in, int64_t lag, size_t from, size_t to)
{
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (size_t n = from; n < to; ++n)
    {
        const double x = out[n];
        const double y = in[static_cast<size_t>(static_cast<int64_t>(n) - lag)];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    return xy / std::sqrt(xx * yy);
}

double rms(const std::vector<float>& x)
{
    double sum = 0.0;
    for (float v : x)
        sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(x.size()));
}

double cents(double measured, double expected)
{
    return 1200.0 * std::log2(measured / expected);
}

// Magnitude of the Blackman-windowed signal's spectrum at hz.
double windowedMagnitude(const std::vector<float>& x, double hz, double rate)
{
    const auto n = static_cast<double>(x.size());
    std::complex<double> sum = 0.0;
    const std::complex<double> turn = std::polar(1.0, -2.0 * pi * hz / rate);
    std::complex<double> rotor = 1.0;
    for (size_t t = 0; t < x.size(); ++t)
    {
        const double w = 0.42 - 0.5 * std::cos(2.0 * pi * static_cast<double>(t) / n) +
                         0.08 * std::cos(4.0 * pi * static_cast<double>(t) / n);
        sum += rotor * (w * x[t]);
        rotor *= turn;
        if ((t & 1023) == 1023)
            rotor /= std::abs(rotor);
    }
    return std::abs(sum);
}

// Frequency of the strongest partial of x (a power-of-two length): the largest bin of a plain radix-2
// transform, then a golden-section search of the windowed spectrum within a bin either side.
double strongestPartial(const std::vector<float>& x, double rate)
{
    const size_t n = x.size();
    std::vector<std::complex<double>> bins(n);
    for (size_t t = 0; t < n; ++t)
    {
        const double w = 0.42 - 0.5 * std::cos(2.0 * pi * static_cast<double>(t) / static_cast<double>(n)) +
                         0.08 * std::cos(4.0 * pi * static_cast<double>(t) / static_cast<double>(n));
        bins[t] = w * x[t];
    }
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(bins[i], bins[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1)
    {
        const std::complex<double> root = std::polar(1.0, -2.0 * pi / static_cast<double>(len));
        for (size_t i = 0; i < n; i += len)
        {
            std::complex<double> w = 1.0;
            for (size_t k = 0; k < len / 2; ++k)
            {
                const std::complex<double> a = bins[i + k];
                const std::complex<double> b = bins[i + k + len / 2] * w;
                bins[i + k] = a + b;
                bins[i + k + len / 2] = a - b;
                w *= root;
            }
        }
    }
    size_t best = 1;
    for (size_t k = 1; k < n / 2; ++k)
        if (std::abs(bins[k]) > std::abs(bins[best]))
            best = k;
    const double binHz = rate / static_cast<double>(n);
    double lo = (static_cast<double>(best) - 1.0) * binHz;
    double hi = (static_cast<double>(best) + 1.0) * binHz;
    const double golden = 0.5 * (std::sqrt(5.0) - 1.0);
    double a = hi - golden * (hi - lo);
    double b = lo + golden * (hi - lo);
    double fa = windowedMagnitude(x, a, rate);
    double fb = windowedMagnitude(x, b, rate);
    while (hi - lo > 1e-4 * binHz)
    {
        if (fa > fb)
        {
            hi = b;
            b = a;
            fb = fa;
            a = hi - golden * (hi - lo);
            fa = windowedMagnitude(x, a, rate);
        }
        else
        {
            lo = a;
            a = b;
            fa = fb;
            b = lo + golden * (hi - lo);
            fb = windowedMagnitude(x, b, rate);
        }
    }
    return 0.5 * (lo + hi);
}

} // namespace

TEST(STFTPitchShifterTest, FftMatchesTheDefinition)
{
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (int64_t n : {8, 64, 1024})
        for (int64_t sign : {-1, 1})
        {
            std::vector<float> buffer(static_cast<size_t>(2 * n));
            for (float& x : buffer)
                x = uniform(generator);
            const std::vector<float> input = buffer;
            cSTFTPitchShifter::fft(buffer.data(), n, sign);
            for (int64_t k = 0; k < n; ++k)
            {
                std::complex<double> sum = 0.0;
                for (int64_t t = 0; t < n; ++t)
                {
                    const double angle = static_cast<double>(sign) * 2.0 * pi * static_cast<double>(k * t % n) /
                                         static_cast<double>(n);
                    sum += std::complex<double>(input[2 * t], input[2 * t + 1]) *
                           std::complex<double>(std::cos(angle), std::sin(angle));
                }
                const double tolerance = 2e-5 * static_cast<double>(n);
                ASSERT_NEAR(buffer[2 * k], sum.real(), tolerance) << "n " << n << " sign " << sign << " bin " << k;
                ASSERT_NEAR(buffer[2 * k + 1], sum.imag(), tolerance) << "n " << n << " sign " << sign << " bin " << k;
            }
        }
}

TEST(STFTPitchShifterTest, PrepareSetsAndLimitsTheSizes)
{
    auto engine = std::make_unique<cSTFTPitchShifter>();
    engine->reset();
    EXPECT_FALSE(engine->isPrepared());
    int32_t latency = 0;
    engine->prepare(44100.0f, 1024, 8, latency);
    EXPECT_TRUE(engine->isPrepared());
    EXPECT_EQ(latency, 1089);
    EXPECT_EQ(engine->getHop(), 128);
    EXPECT_EQ(engine->getInFifoLatency(), 896);
    EXPECT_EQ(engine->getRover(), 896);

    struct cCase
    {
        int64_t frame;
        int64_t oversampling;
        int64_t expectedFrame;
        int64_t expectedOversampling;
    };
    const cCase cases[] = {{16384, 8, 8192, 8}, {1000, 8, 512, 8}, {1, 1, 2, 1},     {-5, 4, 2, 2},
                           {8192, 0, 8192, 1},  {64, 128, 64, 64},  {4096, 4, 4096, 4}};
    for (const cCase& c : cases)
    {
        auto e = std::make_unique<cSTFTPitchShifter>();
        e->reset();
        e->prepare(44100.0f, c.frame, c.oversampling, latency);
        EXPECT_EQ(e->getFrameSize(), c.expectedFrame) << c.frame;
        EXPECT_EQ(e->getOversampling(), c.expectedOversampling) << c.frame;
        EXPECT_EQ(latency, c.expectedFrame / c.expectedOversampling / 2 + c.expectedFrame + 1) << c.frame;
        // It runs at the limited sizes without touching memory beyond its arrays.
        const std::vector<float> in = stftNoise(20000, 3);
        const std::vector<float> out = shift(*e, in, true, 1.5f);
        for (float x : out)
            ASSERT_TRUE(std::isfinite(x));
    }

    // A position the new sizes do not allow restarts at the new inFifoLatency; one they allow stays.
    std::vector<float> in(100, 0.25f), out(100);
    engine->shiftTracked(1.0f, 100, in.data(), out.data());
    EXPECT_EQ(engine->getRover(), 996);
    engine->prepare(44100.0f, 512, 4, latency);
    EXPECT_EQ(engine->getRover(), 384);
    engine->shiftTracked(1.0f, 100, in.data(), out.data());
    engine->prepare(44100.0f, 1024, 8, latency);
    EXPECT_EQ(engine->getRover(), 896) << "484 is below the new inFifoLatency";
}

// Ratio 1, tracked: the same frequency, delayed by one frame (inFifoLatency of buffering, then the
// hop the output FIFO holds).
TEST(STFTPitchShifterTest, TrackedRatioOneKeepsASineDelayedByOneFrame)
{
    auto engine = makeEngine();
    const double hz = 1000.0;
    const std::vector<float> in = sine(hz, 30000);
    const std::vector<float> out = shift(*engine, in, true, 1.0f);
    EXPECT_EQ(engine->getDelay(), 1024);
    for (size_t n = 0; n < 128; ++n)
        ASSERT_EQ(out[n], 0.0f) << "nothing before the first hop";
    EXPECT_NEAR(stftZeroCrossings(out, 5000, 30000), stftZeroCrossings(in, 5000, 30000), 2);
    double best = -2.0;
    int64_t bestLag = 0;
    for (int64_t lag = 1004; lag <= 1044; ++lag)
    {
        const double c = stftCorrelation(out, in, lag, 5000, 30000);
        if (c > best)
        {
            best = c;
            bestLag = lag;
        }
    }
    EXPECT_NEAR(bestLag, 1024, 1);
    EXPECT_GT(best, 0.99);
}

// Ratio 0.5: each peak goes to half its bin with the bins around it, so of noise next to nothing is
// synthesised above a quarter of the rate; a sine comes out an octave lower.
TEST(STFTPitchShifterTest, RatioHalfLeavesNothingAboveAQuarterOfTheRate)
{
    auto engine = makeEngine();
    double above = 0.0;
    double below = 0.0;
    const std::vector<float> noiseIn = stftNoise(20000, 5);
    for (size_t at = 0; at + 128 <= noiseIn.size(); at += 128)
    {
        std::vector<float> out(128);
        engine->shiftTracked(0.5f, 128, noiseIn.data() + at, out.data());
        if (at < 4096)
            continue;
        for (int64_t j = 0; j <= 512; ++j)
            (j > 256 ? above : below) += engine->getSynthesisMagnitude(j) * engine->getSynthesisMagnitude(j);
    }
    EXPECT_GT(below, 1.0);
    EXPECT_LT(above, 0.02 * below);

    auto octave = makeEngine();
    const std::vector<float> in = sine(4000.0, 30000);
    const std::vector<float> low = shift(*octave, in, true, 0.5f);
    EXPECT_NEAR(stftZeroCrossings(low, 5000, 30000), stftZeroCrossings(in, 5000, 30000) / 2.0, 6);
}

// Ratio 2: a sine's peak at bin 100 lands on bin 200 with the bins around it, magnitudes unchanged;
// sources above a quarter frame fall past the spectrum.
TEST(STFTPitchShifterTest, RatioTwoDropsTheUpperSourceBins)
{
    auto engine = makeEngine();
    shift(*engine, sine(100.2 * 44100.0 / 1024.0, 10000), true, 2.0f);
    for (int64_t k = 97; k <= 103; ++k)
        ASSERT_EQ(engine->getSynthesisMagnitude(k + 100), engine->getAnalysisMagnitude(k)) << "bin " << k;
    EXPECT_EQ(engine->getSynthesisMagnitude(100), 0.0f);

    // A sine at bin 300 (above a quarter frame) has nowhere to go.
    auto high = makeEngine();
    const std::vector<float> in = sine(300.0 * 44100.0 / 1024.0, 20000);
    const std::vector<float> out = shift(*high, in, true, 2.0f);
    double inEnergy = 0.0, outEnergy = 0.0;
    for (size_t n = 5000; n < 20000; ++n)
    {
        inEnergy += in[n] * in[n];
        outEnergy += out[n] * out[n];
    }
    EXPECT_LT(outEnergy, 1e-6 * inEnergy);
}

// Phase-offset at ratio 1 and phase 0 rebuilds each frame from its own spectrum: the input at unity gain,
// delayed by one frame.
TEST(STFTPitchShifterTest, PhaseOffsetAtRatioOneRebuildsTheInput)
{
    auto engine = makeEngine();
    const std::vector<float> in = stftNoise(30000, 11);
    const std::vector<float> out = shift(*engine, in, false, 1.0f);
    EXPECT_GT(stftCorrelation(out, in, 1024, 3000, 30000), 0.995);
    double xy = 0.0, yy = 0.0;
    for (size_t n = 3000; n < 30000; ++n)
    {
        xy += static_cast<double>(out[n]) * in[n - 1024];
        yy += static_cast<double>(in[n - 1024]) * in[n - 1024];
    }
    EXPECT_NEAR(xy / yy, 1.0, 0.01);

    // A phase offset of half a cycle inverts every bin.
    auto inverted = makeEngine();
    const std::vector<float> flipped = shift(*inverted, in, false, 1.0f, 64, 0.5f);
    EXPECT_LT(stftCorrelation(flipped, in, 1024, 3000, 30000), -0.995);
}

// Both methods move a sine to input × ratio (the strongest partial of the output, found by a transform
// of its own and refined on the windowed spectrum) and keep its level within 1 dB of the input's, for
// tones from 110 Hz to 5 kHz, ratios from an octave down to an octave up, at 44.1, 48 and 96 kHz with the
// block's frames at oversampling 8. Each rate is a case of its own: the grid is long, and so it spreads
// over the processes and cores a run has.
class STFTPitchShifterTest : public ::testing::TestWithParam<double>
{
};

TEST_P(STFTPitchShifterTest, BothMethodsShiftASineByTheRatio)
{
    const size_t settle = 8192;
    const size_t length = settle + 32768;
    const double rate = GetParam();
    for (bool tracked : {false, true})
        for (double hz : {110.0, 220.0, 440.0, 1000.0, 2500.0, 5000.0})
        {
            std::vector<float> in(length);
            for (size_t n = 0; n < length; ++n)
                in[n] = static_cast<float>(0.5 * std::sin(2.0 * pi * hz * static_cast<double>(n) / rate));
            for (double ratio : {0.5, 2.0 / 3.0, 0.75, 0.890899, 1.0, 1.122462, 1.334840, 1.5, 2.0})
            {
                auto engine = std::make_unique<cSTFTPitchShifter>();
                engine->reset();
                int32_t latency = 0;
                engine->prepare(static_cast<float>(rate),
                                Block::cPitchShifterBlock::frameSizeFor(static_cast<float>(rate)), 8, latency);
                const std::vector<float> out = shift(*engine, in, tracked, static_cast<float>(ratio));
                const std::vector<float> tail(out.begin() + static_cast<std::ptrdiff_t>(settle), out.end());
                const char* method = tracked ? "tracked " : "phase-offset ";
                const double measured = strongestPartial(tail, rate);
                EXPECT_NEAR(cents(measured, hz * ratio), 0.0, 5.0)
                    << method << hz << " Hz × " << ratio << " at " << rate << ": " << measured;
                EXPECT_NEAR(20.0 * std::log10(rms(tail) / rms(in)), 0.0, 1.0)
                    << method << hz << " Hz × " << ratio << " at " << rate;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Rates, STFTPitchShifterTest, ::testing::Values(44100.0, 48000.0, 96000.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                             return "Hz" + std::to_string(static_cast<int>(info.param));
                         });

// The tracked method's synthesis phases stay within one turn. A float sum that keeps growing adds each
// hop's advance rounded to its own spacing, which widens with the number of hops: a steady 40 kHz sine
// at 192 kHz through frames of 256 (2^17 hops, as many as 6 minutes of 1024-frames at 44.1 kHz) must
// keep its pitch and level from the first window to the last. The 20-minute 5 kHz render is in the bench.
TEST(STFTPitchShifterTest, TrackedPitchDoesNotDriftOverALongRender)
{
    const double rate = 192000.0;
    const double hz = 40000.0;
    auto engine = std::make_unique<cSTFTPitchShifter>();
    engine->reset();
    int32_t latency = 0;
    engine->prepare(static_cast<float>(rate), 256, 8, latency);
    const size_t window = 32768;
    const size_t total = (size_t{1} << 17) * 32;
    std::vector<float> in(4096), out(4096), early, late;
    double phase = 0.0;
    const double step = 2.0 * pi * hz / rate;
    for (size_t at = 0; at < total; at += in.size())
    {
        for (float& x : in)
        {
            x = static_cast<float>(0.5 * std::sin(phase));
            phase = std::remainder(phase + step, 2.0 * pi);
        }
        engine->shiftTracked(1.0f, static_cast<int64_t>(in.size()), in.data(), out.data());
        if (at >= 4096 && early.size() < window)
            early.insert(early.end(), out.begin(), out.end());
        if (at + window >= total)
            late.insert(late.end(), out.begin(), out.end());
    }
    early.resize(window);
    late.resize(window);
    EXPECT_NEAR(cents(strongestPartial(early, rate), hz), 0.0, 2.0);
    EXPECT_NEAR(cents(strongestPartial(late, rate), hz), 0.0, 2.0);
    EXPECT_NEAR(20.0 * std::log10(rms(late) / rms(early)), 0.0, 0.5);
}

// The FIFO carries over between calls: any chunking gives the same output.
TEST(STFTPitchShifterTest, ChunkSizesDoNotMatter)
{
    const std::vector<float> in = stftNoise(10000, 13);
    for (bool tracked : {true, false})
    {
        auto a = makeEngine();
        auto b = makeEngine();
        const std::vector<float> byBatch = shift(*a, in, tracked, 1.3f, 64);
        const std::vector<float> byOdd = shift(*b, in, tracked, 1.3f, 37);
        for (size_t n = 0; n < in.size(); ++n)
            ASSERT_EQ(byBatch[n], byOdd[n]) << "sample " << n;
    }
}

// A negative or non-finite ratio must not index outside the spectrum.
TEST(STFTPitchShifterTest, StrayRatiosStayInsideTheSpectrum)
{
    for (float ratio : {-1.0f, std::nanf(""), INFINITY, 1e30f, 0.0f})
    {
        auto engine = makeEngine();
        const std::vector<float> out = shift(*engine, stftNoise(5000, 17), true, ratio);
        for (float x : out)
            ASSERT_FALSE(std::isinf(x)) << ratio;
    }
}

// DC and the top bin are real: a constant and a signal alternating at half the rate come out at their own
// level (their one-sided magnitude counts once, not twice, nor a quarter), with both methods.
TEST(STFTPitchShifterTest, ConstantAndTopFrequencyKeepTheirLevel)
{
    for (bool tracked : {false, true})
    {
        auto constant = makeEngine();
        const std::vector<float> in(20000, 0.25f);
        const std::vector<float> out = shift(*constant, in, tracked, 1.0f);
        for (size_t n = 4000; n < in.size(); n += 97)
            ASSERT_NEAR(out[n], 0.25f, 0.005f) << (tracked ? "tracked" : "phase-offset") << " sample " << n;

        auto top = makeEngine();
        std::vector<float> alternating(20000);
        for (size_t n = 0; n < alternating.size(); ++n)
            alternating[n] = n % 2 == 0 ? 0.25f : -0.25f;
        const std::vector<float> high = shift(*top, alternating, tracked, 1.0f);
        const std::vector<float> tail(high.begin() + 4000, high.end());
        const std::vector<float> reference(alternating.begin() + 4000, alternating.end());
        EXPECT_NEAR(rms(tail), rms(reference), 0.005) << (tracked ? "tracked" : "phase-offset");
    }
}

// After silence a hit is shifted as a fresh engine shifts it: with the phase-offset method each partial
// that rises from near silence starts again from its own analysis phase, so what played before leaves no
// phase behind and the hit stays where it is.
TEST(STFTPitchShifterTest, AHitAfterSilenceIsShiftedAsByAFreshEngine)
{
    const size_t hop = 128;
    std::vector<float> before = sine(330.0, 80 * hop);
    before.resize(before.size() + 100 * hop, 0.0f);
    std::vector<float> hit(40 * hop, 0.0f);
    for (size_t n = 0; n < 600; ++n)
        hit[n + 300] = static_cast<float>(std::exp(-static_cast<double>(n) / 120.0) *
                                          std::sin(2.0 * pi * 180.0 * static_cast<double>(n) / 44100.0));
    std::vector<float> both = before;
    both.insert(both.end(), hit.begin(), hit.end());

    auto used = makeEngine();
    const std::vector<float> afterSound = shift(*used, both, false, 1.5f);
    auto fresh = makeEngine();
    const std::vector<float> alone = shift(*fresh, hit, false, 1.5f);
    double difference = 0.0;
    double energy = 0.0;
    for (size_t n = 0; n < hit.size(); ++n)
    {
        const double d = static_cast<double>(afterSound[before.size() + n]) - alone[n];
        difference += d * d;
        energy += static_cast<double>(alone[n]) * alone[n];
    }
    ASSERT_GT(energy, 1.0);
    EXPECT_LT(difference, 1e-6 * energy);
}
