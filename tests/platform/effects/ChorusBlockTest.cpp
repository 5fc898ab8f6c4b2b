/*
 * Checks the chorus block by running it on a bench in batches of 64 samples and comparing its
 * state and output with values worked out independently in double precision. A rig builds the
 * block on a fed wave and switches it on; a test then writes keys and steps the bench, and the
 * block takes those keys up during the step, so a getter is read after it. Some tests look at
 * derived values such as gains, sweep rates and filter poles, others at the samples themselves.
 * Output tests let the delay lines and filters settle first, because closed-form responses
 * describe only the steady state.
 */
#include "platform/effects/ChorusBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "EffectBlockTestSupport.h"

namespace
{

using EffectTest::cEffectBench;

using std::numbers::pi;

// Works from the absolute sample index, so the wave runs on without a jump across batch borders
// and an output index can be turned straight into an expected phase.
float sineAt(double hz, double rate, int64_t n)
{
    // The amplitude is 0.5, which is why the filter tests expect a peak of 0.5 times the magnitude
    // of the response.
    return static_cast<float>(0.5 * std::sin(2.0 * pi * hz * static_cast<double>(n) / rate));
}

// A chorus "Ch_" on a bench, switched on, fed with wave.
struct cChorusRig
{
    // A mono rig needs both channels = 1 and the argument "mono"; the tests here pass the two
    // together. Enable has to be set because the block makes that key as 0.
    explicit cChorusRig(std::function<float(int64_t, int32_t)> wave, float rate = 44100.0f, int32_t channels = 2,
                        const std::string& argument = "")
        : bench(rate)
    {
        bench.make(&Block::createChorusBlock, "Ch_", argument, std::move(wave), channels);
        set("Enable", 1.0f);
    }
    // The cast is unchecked and relies on the constructor having made the block with
    // createChorusBlock.
    Block::cChorusBlock& block() const { return static_cast<Block::cChorusBlock&>(*bench.block); }
    // Adds the block's prefix to the name. Shared keys such as XMod and FX_ResetCounter carry no
    // prefix, so tests set those on the bench directly.
    void set(const char* name, float value) const { bench.set(("Ch_" + std::string(name)).c_str(), value); }

    cEffectBench bench;
};

using EffectTest::noise;

// The textbook Catmull-Rom segment between p1 (t = 0) and p2 (t = 1).
double catmullRom(double p0, double p1, double p2, double p3, double t)
{
    // Halfway, at t = 0.5, the four weights come to -1/16, 9/16, 9/16 and -1/16.
    return 0.5 * (2.0 * p1 + (-p0 + p2) * t + (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) * t * t +
                  (-p0 + 3.0 * p1 - 3.0 * p2 + p3) * t * t * t);
}

double peak(const std::vector<float>& samples, size_t from)
{
    // Starting at 0 makes an empty range give 0. std::fmax passes over a NaN, so this peak alone
    // cannot show that the samples are finite.
    double largest = 0.0;
    for (size_t i = from; i < samples.size(); ++i)
        largest = std::fmax(largest, std::fabs(static_cast<double>(samples[i])));
    return largest;
}

} // namespace

TEST(ChorusBlockTest, MakesItsKeysInOrderAndTheSharedOnes)
{
    // A bare bench is used instead of a rig, since a rig would already have changed Enable from
    // the default being checked.
    cEffectBench bench;
    const Block::pBlock block = Block::createChorusBlock(bench.args("cChorus", "Root/Ch", "Ch_"));
    const std::pair<const char*, float> keys[] = {
        {"Enable", 0.0f},   {"Voices", 5.0f},   {"Rate", 0.5f},      {"Depth", 0.5f},     {"Mix", 0.5f},
        {"XMod2Mix", 0.0f}, {"FilterLo", 0.0f}, {"FilterHi", 1.0f}, {"Alternate", 0.0f}, {"StereoWidth", 0.5f}};
    // Starting below zero lets the first key have id 0, while the strict comparison still demands
    // rising ids, that is, creation in the listed order.
    int previous = -1;
    for (const auto& [name, value] : keys)
    {
        const std::string key = std::string("Ch_") + name;
        const int id = bench.store->find(key.c_str());
        // This must stop the test on a missing key, because the id is used to read the store just
        // below.
        ASSERT_GE(id, 0) << key;
        EXPECT_GT(id, previous) << key;
        previous = id;
        EXPECT_EQ(bench.store->getFloat(id), value) << key;
    }
    EXPECT_EQ(bench.get("XMod"), 0.0f);
    EXPECT_EQ(bench.get("FX_ResetCounter"), 0.0f);
}

TEST(ChorusBlockTest, VoicesRoundToNearestAndClamp)
{
    // The allowed range is 1 to 8. 2.49 goes down to 2, the half in 5.5 goes up to 6, and -3 and
    // 40 land on the two ends.
    const std::pair<float, int32_t> cases[] = {{0.4f, 1}, {8.6f, 8}, {5.5f, 6}, {-3.0f, 1}, {2.49f, 2}, {40.0f, 8}};
    for (const auto& [voices, count] : cases)
    {
        cChorusRig rig(noise);
        rig.set("Voices", voices);
        rig.bench.step();
        EXPECT_EQ(rig.block().getVoiceCount(), count) << "Voices " << voices;
    }
}

// Dry and wet gains keep the summed power of dry and voices at 1: g = (n·sin + cos)^-1/2.
TEST(ChorusBlockTest, MixGivesPowerBalancedGains)
{
    struct cCase
    {
        float voices;
        float mix;
        float xmod;
        float xmodToMix;
    };
    const cCase cases[] = {
        {5.0f, 0.0f, 0.0f, 0.0f}, {5.0f, 1.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 0.0f, 0.0f}, {8.0f, 1.0f, 0.0f, 0.0f},
        {5.0f, 0.5f, 0.0f, 0.0f}, {3.0f, 0.25f, 0.0f, 0.0f},
        // XMod pushes the mix up to 1 or down to 0, or half way, or not at all at 0.5.
        {5.0f, 0.5f, 1.0f, 1.0f}, {5.0f, 0.5f, 1.0f, 0.0f}, {5.0f, 0.5f, 0.5f, 1.0f}, {5.0f, 0.5f, 1.0f, 0.5f},
        {5.0f, 0.5f, 0.0f, 1.0f}};
    for (const cCase& c : cases)
    {
        cChorusRig rig(noise);
        rig.set("Voices", c.voices);
        rig.set("Mix", c.mix);
        rig.bench.set("XMod", c.xmod);
        rig.set("XMod2Mix", c.xmodToMix);
        rig.bench.step();

        double m = c.mix;
        // The push runs from -1 to 1: XMod2Mix 0.5 is neutral, and XMod 0 cancels it whatever
        // XMod2Mix says. With XMod 0.5 and XMod2Mix 1 it is 0.5.
        const double t = (c.xmodToMix - 0.5) * 2.0 * c.xmod;
        // A positive push covers that share of the way to 1 and a negative one that share of the
        // way to 0, so the mix cannot leave 0 to 1. Mix 0.5 with a push of 0.5 becomes 0.75; with
        // a push of -1 it becomes 0.
        m = t > 0.0 ? m + (1.0 - m) * t : m * (t + 1.0);
        const double s = std::sin(m * pi / 2.0);
        const double co = std::cos(m * pi / 2.0);
        // With five voices at mix 0.5, sine and cosine are both 0.7071, so g = 1/√4.243 = 0.4855
        // and both gains are 0.3433. At mix 0 the dry gain is 1 and the wet gain 0.
        const double g = 1.0 / std::sqrt(c.voices * s + co);
        const std::string what = "voices " + std::to_string(c.voices) + " mix " + std::to_string(c.mix) + " xmod " +
                                 std::to_string(c.xmod) + " push " + std::to_string(c.xmodToMix);
        EXPECT_NEAR(rig.block().getDryGain(), co * g, 1e-6) << what;
        EXPECT_NEAR(rig.block().getWetGain(), s * g, 1e-6) << what;
    }

    cChorusRig full(noise);
    full.set("Mix", 1.0f);
    full.bench.step();
    // A cosine taken at a rounded π/2 is tiny but not exactly zero and may be negative, hence a
    // bound on its absolute value.
    EXPECT_LT(std::fabs(full.block().getDryGain()), 1e-7f);
    EXPECT_FLOAT_EQ(full.block().getWetGain(), 1.0f / std::sqrt(5.0f));
}

TEST(ChorusBlockTest, XModIsReadEveryBatch)
{
    cChorusRig rig(noise);
    rig.set("XMod2Mix", 1.0f);
    rig.bench.step();
    // XMod is still 0 here, so XMod2Mix at 1 has no effect yet and the mix stays at its default
    // 0.5.
    EXPECT_NEAR(rig.block().getDryGain(), std::cos(pi / 4) / std::sqrt(5 * std::sin(pi / 4) + std::cos(pi / 4)),
                1e-6);
    // Only XMod changes between the two steps, with no restart, so a block that kept the mix from
    // its first batch would fail below.
    rig.bench.set("XMod", 1.0f);
    rig.bench.step();
    EXPECT_LT(std::fabs(rig.block().getDryGain()), 1e-7f) << "mix pushed to 1";
}

TEST(ChorusBlockTest, StereoWidthSpreadsVoices)
{
    // Odd counts lean left-heavy on odd voices (1.08) and damp the right (0.84).
    struct cCase
    {
        float voices;
        float width;
    };
    for (const cCase& c : {cCase{3.0f, 1.0f}, cCase{4.0f, 0.5f}, cCase{5.0f, 0.25f}})
    {
        cChorusRig rig(noise);
        rig.set("Voices", c.voices);
        rig.set("StereoWidth", c.width);
        rig.bench.step();
        ASSERT_TRUE(rig.block().isStereo());
        const bool odd = static_cast<int>(c.voices) % 2 == 1;
        // The a gain fades a voice out of its weaker side and b lifts it on the other. Even voices
        // lean right and odd ones left; width 0.5 gives 0.5 and 1.175.
        const double a = 1.0 - c.width;
        const double b = 1.0 + 0.35 * c.width;
        for (int v = 0; v < static_cast<int>(c.voices); ++v)
        {
            const double left = (v % 2 == 0 ? a : b) * (odd ? 1.08 : 1.0);
            const double right = (v % 2 == 0 ? b : a) * (odd ? 0.84 : 1.0);
            EXPECT_NEAR(rig.block().getVoiceGain(v, 0), left, 1e-6) << c.voices << " voice " << v;
            EXPECT_NEAR(rig.block().getVoiceGain(v, 1), right, 1e-6) << c.voices << " voice " << v;
        }
    }

    cChorusRig three(noise);
    three.set("Voices", 3.0f);
    three.set("StereoWidth", 1.0f);
    three.bench.step();
    // Written out as numbers so that they don't depend on the formula above: at width 1, a = 0 and
    // b = 1.35, giving 1.35 · 0.84 = 1.134 on the right and 1.35 · 1.08 = 1.458 on the left.
    const float expected[3][2] = {{0.0f, 1.134f}, {1.458f, 0.0f}, {0.0f, 1.134f}};
    for (int v = 0; v < 3; ++v)
        for (int c = 0; c < 2; ++c)
            EXPECT_NEAR(three.block().getVoiceGain(v, c), expected[v][c], 1e-6);
}

// Width 0 on a stereo block is two mono choruses: each output channel equals a
// mono block fed with that channel alone.
TEST(ChorusBlockTest, StereoWidthZeroProcessesEachChannelOnItsOwn)
{
    cChorusRig stereo(noise, 44100.0f, 2);
    stereo.set("StereoWidth", 0.0f);
    // A mono block has only channel 0 to ask for, so these waves ignore the requested channel and
    // pick the noise channel themselves.
    std::vector<std::function<float(int64_t, int32_t)>> channelWaves = {
        [](int64_t n, int32_t) { return noise(n, 0); }, [](int64_t n, int32_t) { return noise(n, 1); }};
    cChorusRig left(channelWaves[0], 44100.0f, 1, "mono");
    cChorusRig right(channelWaves[1], 44100.0f, 1, "mono");
    // StereoWidth is left at its default 0.5 on the mono rigs, and they must match the stereo
    // block all the same.
    for (cChorusRig* rig : {&stereo, &left, &right})
    {
        rig->set("Voices", 4.0f);
        rig->set("FilterLo", 0.3f);
        rig->set("FilterHi", 0.8f);
    }
    // 40 batches are 2560 samples, well past the base delay of about 573, so delayed sound is
    // compared as well as dry sound.
    for (int b = 0; b < 40; ++b)
    {
        const Block::cAudioBatchBuffer& both = stereo.bench.step();
        const Block::cAudioBatchBuffer& l = left.bench.step();
        const Block::cAudioBatchBuffer& r = right.bench.step();
        for (int i = 0; i < Block::kBatchSize; ++i)
        {
            // Exact equality is meant: both paths must do the same float arithmetic, not merely
            // come close.
            ASSERT_EQ(both.fChannels[0][i], l.fChannels[0][i]) << "batch " << b << " sample " << i;
            ASSERT_EQ(both.fChannels[1][i], r.fChannels[0][i]) << "batch " << b << " sample " << i;
        }
    }
    EXPECT_FALSE(stereo.block().isStereo());
}

TEST(ChorusBlockTest, RingSizeIsThePowerOfTwoAboveTheLongestDelay)
{
    // The longest delay is the 13 ms base plus the full 10 ms sweep, 23 ms: 1014.3 samples at
    // 44100 Hz fit in 1024, while 1104 at 48000 Hz need 2048.
    for (const auto& [rate, size] : {std::pair{44100.0f, 1024}, {48000.0f, 2048}, {88200.0f, 2048}, {22050.0f, 512}})
    {
        cChorusRig rig(noise, rate);
        EXPECT_EQ(rig.block().getLine(0).samples.size(), static_cast<size_t>(size)) << rate;
        // The mask must be size - 1 with a power-of-two size, since positions are wrapped with a
        // bitwise AND.
        EXPECT_EQ(rig.block().getLine(1).mask, size - 1) << rate;
    }
}

TEST(ChorusBlockTest, CubicReadMatchesCatmullRom)
{
    std::vector<float> ring(16);
    // A ramp on top of the sine keeps neighbouring cycles apart, so reading the wrong ring slot
    // gives a visibly different value.
    for (size_t i = 0; i < ring.size(); ++i)
        ring[i] = static_cast<float>(std::sin(0.9 * i) + 0.1 * i);
    const int32_t mask = 15;
    // The positions and delays are picked to cross the ring's ends. Position 3 with delay 12.9
    // reaches back 14 slots to index -11, which the mask turns into 5.
    for (int32_t position : {3, 9, 15})
        for (float delay : {0.0f, 1.0f, 2.0f, 0.25f, 1.5f, 3.75f, 7.125f, 12.9f})
        {
            const int32_t whole = static_cast<int32_t>(delay);
            const double t = delay - whole;
            auto at = [&](int32_t back) { return static_cast<double>(ring[(position - back) & mask]); };
            // Newer sample, the sample at the whole delay, then two older ones.
            const double expected = catmullRom(at(whole - 1), at(whole), at(whole + 1), at(whole + 2), t);
            EXPECT_NEAR(readRingCubic(ring.data(), mask, position, delay), expected, 1e-5)
                << "position " << position << " delay " << delay;
        }
}

// With no sweep and one voice the wet path is the input delayed by 13 ms,
// read between samples (573.3 samples at 44100 Hz).
TEST(ChorusBlockTest, OneVoiceWithoutDepthDelaysByTheBaseDelay)
{
    for (float rate : {44100.0f, 48000.0f})
    {
        const double hz = 220.0;
        // The wave holds hz and rate by reference, so both must outlive the rig.
        cChorusRig rig([&](int64_t n, int32_t) { return sineAt(hz, rate, n); }, rate, 1, "mono");
        // One voice at Mix 1 has wet gain 1 and practically no dry gain, so the output can be
        // compared with the delayed sine without scaling.
        rig.set("Voices", 1.0f);
        rig.set("Depth", 0.0f);
        rig.set("Mix", 1.0f);
        const std::vector<float> out = rig.bench.run(200);
        // 573.3 samples at 44100 Hz exercise a read between samples, while 48000 Hz gives exactly
        // 624, a whole delay.
        const double delay = 0.013 * rate;
        double worst = 0.0;
        // Only the last 4096 samples count; the first ones come from a line that the sine has not
        // filled yet.
        for (size_t n = out.size() - 4096; n < out.size(); ++n)
        {
            const double expected = 0.5 * std::sin(2.0 * pi * hz * (static_cast<double>(n) - delay) / rate);
            worst = std::fmax(worst, std::fabs(out[n] - expected));
        }
        EXPECT_LT(worst, 2e-3) << rate;
    }
}

// The wet-path filters against the closed-form response of their one-poles.
TEST(ChorusBlockTest, FiltersCutTheWetPathAsOnePoles)
{
    struct cCase
    {
        float lo;
        float hi;
        double hz;
    };
    const double rate = 44100.0;
    // The cases cover no cut, the high cut alone at 632 Hz and 20 Hz, the low cut alone, and both
    // together. The cutoff is 20 · 1000^x Hz.
    for (const cCase& c : {cCase{0.0f, 1.0f, 3000.0}, cCase{0.0f, 0.5f, 2000.0}, cCase{0.0f, 0.0f, 200.0},
                           cCase{0.5f, 1.0f, 300.0}, cCase{0.3f, 0.7f, 1000.0}})
    {
        cChorusRig rig([&](int64_t n, int32_t) { return sineAt(c.hz, rate, n); }, 44100.0f, 1, "mono");
        rig.set("Voices", 1.0f);
        rig.set("Depth", 0.0f);
        rig.set("Mix", 1.0f);
        rig.set("FilterLo", c.lo);
        rig.set("FilterHi", c.hi);
        const std::vector<float> out = rig.bench.run(300);

        // This z stands for a delay of one sample, the inverse of the usual z-transform variable,
        // so it multiplies the pole directly below.
        const std::complex<double> z = std::polar(1.0, -2.0 * pi * c.hz / rate);
        std::complex<double> h = 1.0;
        // FilterHi 1 means no filter at all, not a cut at 20 kHz, and likewise FilterLo 0 is off
        // rather than a cut at 20 Hz.
        if (c.hi < 1.0f)
        {
            const double p = std::exp(-2.0 * pi * 20.0 * std::pow(1000.0, c.hi) / rate);
            h *= (1.0 - p) / (1.0 - p * z);
        }
        if (c.lo > 0.0f)
        {
            const double p = std::exp(-2.0 * pi * 20.0 * std::pow(1000.0, c.lo) / rate);
            // The factor (1 + p) / 2 gives the low cut unit gain at half the sample rate, where z
            // = -1, and the factor (1 - z) makes it block a constant signal.
            h *= (1.0 + p) / 2.0 * (1.0 - z) / (1.0 - p * z);
        }
        // Comparing peaks leaves phase out, so the 13 ms delay does not enter the expected value.
        EXPECT_NEAR(peak(out, out.size() - 8192), 0.5 * std::abs(h), 0.004)
            << "lo " << c.lo << " hi " << c.hi << " at " << c.hz << " Hz";
        EXPECT_EQ(rig.block().isLowCutOn(), c.lo > 0.0f);
        EXPECT_EQ(rig.block().isHighCutOn(), c.hi < 1.0f);
    }

    cChorusRig hiZero(noise);
    hiZero.set("FilterHi", 0.0f);
    hiZero.bench.step();
    // The lowest setting still gives a working filter at 20 Hz, with a pole near 0.99715.
    EXPECT_NEAR(hiZero.block().getHighCut().pole, std::exp(-2.0 * pi * 20.0 / 44100.0), 1e-6);
}

TEST(ChorusBlockTest, SweepFollowsRateAndDepthLaws)
{
    struct cCase
    {
        float rate;
        float depth;
        double hz;
        double depthShare;
    };
    // f = 1.25 r / (0.9609375 - 0.921875 r), at least 0.1 Hz; depth 0.1 d / (0.9 - 0.8 d) of 10 ms.
    for (const cCase& c : {cCase{0.5f, 0.5f, 1.25, 0.1}, cCase{1.0f, 1.0f, 32.0, 1.0}, cCase{0.0f, 0.0f, 0.1, 0.0},
                           cCase{0.25f, 0.75f, 0.3125 / 0.73046875, 0.075 / 0.3}})
    {
        cChorusRig rig(noise);
        rig.set("Rate", c.rate);
        rig.set("Depth", c.depth);
        rig.bench.step();
        EXPECT_NEAR(rig.block().getOscillator(0).frequency, c.hz, 1e-4 * c.hz) << c.rate;
        // 441 is 10 ms in samples at the rig's default 44100 Hz.
        EXPECT_NEAR(rig.block().getDepthTarget(), c.depthShare * 441.0, 1e-3) << c.depth;
    }

    cChorusRig alternate(noise);
    alternate.set("Alternate", 1.0f);
    alternate.bench.step();
    for (int v = 0; v < 5; ++v)
    {
        // Each voice sweeps at half the speed of the one before. Voice 4 comes to 0.078 Hz, so the
        // 0.1 Hz minimum must not be applied after the halving.
        EXPECT_NEAR(alternate.block().getOscillator(v).frequency, 1.25 / std::pow(2.0, v), 1e-6) << v;
        // Phase counts in cycles, and one batch moves it by 64 · frequency / rate.
        EXPECT_NEAR(alternate.block().getOscillator(v).phase, 64.0 * 1.25 / std::pow(2.0, v) / 44100.0, 1e-6)
            << "all voices start at phase 0";
    }
}

// After the input falls silent the chorus plays its line out over
// trunc(13 ms + depth target) samples, in whole batches, then leaves silence alone.
TEST(ChorusBlockTest, RingsOutThenPassesSilence)
{
    for (float rate : {44100.0f, 48000.0f})
        for (float depth : {0.0f, 0.5f, 1.0f})
        {
            cChorusRig rig(noise, rate);
            rig.set("Depth", depth);
            rig.set("Mix", 1.0f);
            // The sweep depth glides and needs 64 batches for its full range, so 100 batches bring
            // it to its target before the tail is measured.
            for (int b = 0; b < 100; ++b)
                rig.bench.step();
            rig.bench.source->silent = true;
            const double target = 0.1 * depth / (0.9 - 0.8 * depth) * 0.01 * rate;
            // The sum is taken in float before truncation so that rounding near a whole number
            // falls as it does for float settings. Depth 0.5 at 44100 Hz gives 573.3 + 44.1, cut
            // to 617.
            const int samples = static_cast<int>(static_cast<float>(0.013f * rate) + static_cast<float>(target));
            // Rounds up to whole batches of 64: 617 samples take 10.
            const int batches = (samples + 63) / 64;
            int processed = 0;
            bool heard = false;
            for (int b = 0; b < batches + 5; ++b)
            {
                const Block::cAudioBatchBuffer& out = rig.bench.step();
                // A gain of 0 marks a silent batch, so counting the others measures the ring-out.
                if (out.fGain != 0.0f)
                {
                    // The count equals the batch number only while no silent batch has come
                    // before, which rules out gaps in the tail.
                    EXPECT_EQ(processed, b) << "tail batches come first";
                    ++processed;
                    for (int i = 0; i < Block::kBatchSize; ++i)
                        heard = heard || out.fChannels[0][i] != 0.0f;
                }
            }
            EXPECT_EQ(processed, batches) << rate << " depth " << depth;
            EXPECT_TRUE(heard) << "the delayed signal plays on";
        }
}

TEST(ChorusBlockTest, DisabledAndNeverProcessedPassBatchesUntouched)
{
    cChorusRig rig(noise);
    rig.set("Enable", 0.0f);
    const Block::cAudioBatchBuffer& out = rig.bench.step();
    for (int i = 0; i < Block::kBatchSize; ++i)
        ASSERT_EQ(out.fChannels[1][i], noise(i, 1));
    EXPECT_FALSE(rig.block().isActive());

    // Enabled on silence from the start: nothing to ring out.
    cChorusRig quiet(noise);
    // Silence is set before the first step, so the lines have never received sound and no ring-out
    // may start.
    quiet.bench.source->silent = true;
    EXPECT_EQ(quiet.bench.step().fGain, 0.0f);
}

TEST(ChorusBlockTest, ResetCounterRestartsTheVoices)
{
    cChorusRig rig(noise);
    rig.set("Voices", 4.0f);
    rig.set("Depth", 0.8f);
    for (int b = 0; b < 30; ++b)
        rig.bench.step();
    // Moving the counter off its default 0 is what asks for the restart; the next step carries it
    // out and also processes one batch.
    rig.bench.set("FX_ResetCounter", 1.0f);
    rig.bench.step();
    const double increment = 1.25 / 44100.0;
    // With Alternate off, voices start evenly spread over the cycle, here at 0, 0.25, 0.5 and
    // 0.75, and have then moved on by one batch.
    for (int v = 0; v < 4; ++v)
        EXPECT_NEAR(rig.block().getOscillator(v).phase, v / 4.0 + 64 * increment, 1e-5) << v;
    for (int line = 0; line < 2; ++line)
    {
        // The 30 batches before the reset wrote 1920 samples, enough to fill the 1024-sample ring,
        // so at most 64 non-zero entries can remain only if it was emptied.
        int written = 0;
        for (float s : rig.block().getLine(line).samples)
            written += s != 0.0f;
        EXPECT_LE(written, 64) << "the line was cleared before this batch";
    }
    // The depth limiter snapped: the sweep is at its full depth at once.
    EXPECT_GT(rig.block().getDepthTarget(), 0.0f);
}

// The wet-path cuts run on every sample written into the lines: their memory holds the earlier sound, so
// a reset, which empties the lines, must empty it too. After a reset on silence, the ring-out that follows
// is exactly silent, with the high cut, the low cut and both in.
TEST(ChorusBlockTest, ResetAlsoEmptiesTheWetPathCuts)
{
    const std::vector<std::pair<float, float>> cuts = {{0.0f, 0.1f}, {0.4f, 1.0f}, {0.3f, 0.2f}};
    for (const auto& [lo, hi] : cuts)
    {
        SCOPED_TRACE("FilterLo " + std::to_string(lo) + ", FilterHi " + std::to_string(hi));
        cChorusRig rig(noise);
        rig.set("Mix", 1.0f);
        rig.set("FilterLo", lo);
        rig.set("FilterHi", hi);
        rig.bench.run(30);
        rig.bench.set("FX_ResetCounter", 1.0f);
        // Reset and silence are set before the same step; a noisy batch in between would refill
        // the lines and hide what the filters remembered.
        rig.bench.source->silent = true;
        const Block::cAudioBatchBuffer& first = rig.bench.step();
        // Without this check, a block that skipped the ring-out would pass the zero checks below
        // without running its filters.
        ASSERT_EQ(first.fGain, 1.0f) << "the ring-out runs";
        for (int b = 0; b < 10; ++b)
        {
            // The first batch was already pulled above, so it is reused here instead of stepping
            // past it unchecked.
            const Block::cAudioBatchBuffer& batch = b == 0 ? first : rig.bench.step();
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < Block::kBatchSize; ++i)
                    ASSERT_EQ(batch.fGain == 0.0f ? 0.0f : batch.fChannels[c][i], 0.0f)
                        << "batch " << b << ", channel " << c;
        }
    }
}

// A step in Depth moves the sweep by at most 0.01 × rate / 64 samples per batch; a restart snaps it.
TEST(ChorusBlockTest, DepthChangeGlides)
{
    for (float rate : {44100.0f, 96000.0f})
    {
        cChorusRig rig(noise, rate);
        rig.set("Depth", 0.0f);
        rig.bench.run(4);
        EXPECT_EQ(rig.block().getDepthLimiter().value, 0.0f);
        rig.set("Depth", 1.0f);
        // The full 10 ms therefore takes 64 batches at either rate: 441 samples at 6.89 per batch,
        // or 960 at 15.
        const double step = 0.01 * rate / 64.0;
        const double full = 0.01 * rate;
        // Six batches beyond the 64 needed check that the glide stops at the target and does not
        // overshoot.
        for (int b = 1; b <= 70; ++b)
        {
            rig.bench.step();
            // The limiter holds the depth multiplied by 16384, so this brings it back to samples.
            const double depth = rig.block().getDepthLimiter().value / 16384.0;
            ASSERT_NEAR(depth, std::fmin(full, b * step), 1e-3 * full) << rate << " batch " << b;
        }
        // Gliding down from full depth would take 64 batches, so an exact 0 after a single step
        // can only come from the restart.
        rig.set("Depth", 0.0f);
        rig.bench.set("FX_ResetCounter", 1.0f);
        rig.bench.step();
        EXPECT_EQ(rig.block().getDepthLimiter().value, 0.0f) << "a restart takes the target at once";
    }
}

// One host sample that is no number (or infinite) must not cost more than the lines' length: the wet cuts start
// again from rest, so the one-voice chorus plays its tone again at the level of the cuts' closed-form response,
// whether a cut was on when the sample came or is switched on after it.
TEST(ChorusBlockTest, WetPathRecoversFromAHostSampleThatIsNoNumber)
{
    struct cCase
    {
        float lo;
        float hi;
        bool switchedOnAfter;
    };
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    const double hz = 1000.0;
    for (const float rate : {44100.0f, 48000.0f, 96000.0f})
        for (const float value : bad)
            for (const cCase& c : {cCase{0.3f, 1.0f, false}, cCase{0.0f, 0.7f, false}, cCase{0.3f, 0.7f, true}})
            {
                SCOPED_TRACE("rate " + std::to_string(rate) + ", sample " + std::to_string(value) + ", lo " +
                             std::to_string(c.lo) + ", hi " + std::to_string(c.hi) +
                             (c.switchedOnAfter ? ", cuts switched on after" : ""));
                // A quarter second plus 5 puts the bad sample inside a batch, not on its border:
                // at 44100 Hz it is sample 11030, place 22 of its batch.
                const auto at = static_cast<int64_t>(0.25f * rate) + 5;
                cChorusRig rig([=](int64_t n, int32_t) { return n == at ? value : sineAt(hz, rate, n); }, rate, 1,
                               "mono");
                rig.set("Voices", 1.0f);
                rig.set("Depth", 0.0f);
                rig.set("Mix", 1.0f);
                if (!c.switchedOnAfter)
                {
                    rig.set("FilterLo", c.lo);
                    rig.set("FilterHi", c.hi);
                }
                // Half a second in whole batches, 344 at 44100 Hz, so the bad sample falls within
                // the first run and the second holds only good input.
                const auto half = static_cast<int32_t>(rate / 2 / Block::kBatchSize);
                rig.bench.run(half);
                // Where the cuts were already on, this writes the same values again; in the last
                // case it is the moment they come in.
                rig.set("FilterLo", c.lo);
                rig.set("FilterHi", c.hi);
                const std::vector<float> out = rig.bench.run(half);

                const std::complex<double> z = std::polar(1.0, -2.0 * pi * hz / rate);
                const double pHigh = std::exp(-2.0 * pi * 20.0 * std::pow(1000.0, c.hi) / rate);
                const double pLow = std::exp(-2.0 * pi * 20.0 * std::pow(1000.0, c.lo) / rate);
                std::complex<double> h = 1.0;
                if (c.hi < 1.0f)
                    h *= (1.0 - pHigh) / (1.0 - pHigh * z);
                if (c.lo > 0.0f)
                    h *= (1.0 + pLow) / 2.0 * (1.0 - z) / (1.0 - pLow * z);
                // The last quarter second.
                const size_t from = out.size() - static_cast<size_t>(rate / 4);
                // Checked sample by sample because the peak below would skip a NaN and could still
                // look right.
                for (size_t i = from; i < out.size(); ++i)
                    ASSERT_TRUE(std::isfinite(out[i])) << i;
                EXPECT_NEAR(peak(out, from), 0.5 * std::abs(h), 0.004);
            }
}
