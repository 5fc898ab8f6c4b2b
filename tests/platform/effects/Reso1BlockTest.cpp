#include "platform/effects/Reso1Block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "EffectBlockTestSupport.h"
#include "ResonatorReference.h"

namespace
{

using EffectTest::cEffectBench;
using namespace ResonatorTest;

float reso1Noise(int64_t n, int32_t c)
{
    std::minstd_rand generator(static_cast<uint32_t>(n * 2 + c + 1));
    return std::uniform_real_distribution<float>(-0.5f, 0.5f)(generator);
}

float reso1Impulse(int64_t n, int32_t)
{
    return n == 0 ? 1.0f : 0.0f;
}

// A "cReso1" with prefix "R1_" on a bench, switched on.
struct cReso1Rig
{
    explicit cReso1Rig(std::function<float(int64_t, int32_t)> wave, int32_t channels = 2, float rate = 44100.0f)
        : bench(rate)
    {
        bench.make(&Block::createReso1Block, "R1_", channels == 1 ? "mono" : "", std::move(wave), channels);
        set("Enable", 1.0f);
    }
    Block::cReso1Block& block() const { return static_cast<Block::cReso1Block&>(*bench.block); }
    void set(const char* name, float value) const { bench.set(("R1_" + std::string(name)).c_str(), value); }
    float get(const char* name) const { return bench.get(("R1_" + std::string(name)).c_str()); }
    // The source gives signal again; its sleeping connection is woken as a real source would.
    void resume()
    {
        bench.source->silent = false;
        bench.source->wake(0, bench.timeStamp);
    }
    // Runs batches; returns each channel's output with the batch gains applied.
    std::vector<std::vector<float>> run(int32_t batches, int32_t channels = 2)
    {
        std::vector<std::vector<float>> out(static_cast<size_t>(channels));
        for (int32_t b = 0; b < batches; ++b)
        {
            const Block::cAudioBatchBuffer& batch = bench.step();
            for (int32_t c = 0; c < channels; ++c)
                for (int32_t i = 0; i < Block::kBatchSize; ++i)
                    out[c].push_back(batch.fGain == 0.0f ? 0.0f : batch.fChannels[c][i] * batch.fGain);
        }
        return out;
    }

    cEffectBench bench;
};

// The pass k of an impulse response wet[] of a comb of period p: sum and first moment over the
// samples nearest to k × p.
struct cPass
{
    double sum = 0.0;
    double centre = 0.0;
};
cPass pass(const std::vector<double>& wet, double p, int k)
{
    cPass result;
    double moment = 0.0;
    const auto from = static_cast<size_t>(k * p - p / 2);
    const auto to = static_cast<size_t>(k * p + p / 2);
    for (size_t n = from; n < to && n < wet.size(); ++n)
    {
        result.sum += wet[n];
        moment += wet[n] * static_cast<double>(n);
    }
    result.centre = moment / result.sum;
    return result;
}

double dryGain(double level)
{
    return std::cos(level * M_PI / 2.0);
}

} // namespace

TEST(Reso1BlockTest, MakesItsKeysWithDefaults)
{
    cEffectBench bench;
    bench.make(&Block::createReso1Block, "R1_", "", reso1Impulse);
    const std::pair<const char*, float> defaults[] = {{"R1_Enable", 0.0f}, {"R1_Decay", 0.8f},  {"R1_Dampen", 0.3f},
                                                      {"R1_Soften", 0.75f}, {"R1_Level", 0.15f}, {"R1_Tuning", 0.5f},
                                                      {"R1_StereoDetune", 0.5f}, {"R1_GR", 0.0f}, {"R1_GR.AudioToGui", 1.0f}};
    for (const auto& [key, value] : defaults)
        EXPECT_FLOAT_EQ(bench.get(key), value) << key;
}

TEST(Reso1BlockTest, TunesEachChannelsCombToItsNote)
{
    struct cCase
    {
        int32_t channels;
        float tuning;
        float detune;
        double note0;
        double note1;
    };
    const cCase cases[] = {
        {2, 0.5f, 0.5f, 33, 33},  {2, 0.5f, 1.0f, 27, 39}, {2, 0.5f, 0.0f, 39, 27},
        {1, 0.5f, 1.0f, 33, -1},  {2, 0.0f, 0.5f, -3, -3}, {2, 1.0f, 0.75f, 66, 72},
    };
    for (const cCase& c : cases)
    {
        cReso1Rig rig(reso1Noise, c.channels);
        rig.set("Tuning", c.tuning);
        rig.set("StereoDetune", c.detune);
        rig.run(1, c.channels);
        for (int32_t ch = 0; ch < c.channels; ++ch)
        {
            const Block::cResonatorComb& comb = rig.block().getComb(ch);
            const double expected = period(ch == 0 ? c.note0 : c.note1, 44100.0);
            const double actual = comb.line.getSize() + static_cast<double>(comb.line.getFraction());
            EXPECT_NEAR(actual, expected, 2e-3)
                << "tuning " << c.tuning << " detune " << c.detune << " channel " << ch;
        }
    }
    // The middle note at 44.1 kHz: 801.818 samples, 801 in the line and 0.818 in the all-pass.
    cReso1Rig rig(reso1Noise);
    rig.run(1);
    EXPECT_EQ(rig.block().getComb(0).line.getSize(), 801);
    EXPECT_NEAR(rig.block().getComb(0).line.getFraction(), 0.81818, 1e-4);

    // Retuning while the signal plays also gives each comb the loop gain of its new length.
    for (float rate : {44100.0f, 96000.0f})
    {
        cReso1Rig playing(reso1Noise, 2, rate);
        playing.run(20);
        playing.set("Tuning", 0.8f);
        playing.set("StereoDetune", 0.7f);
        playing.run(1);
        for (int32_t ch = 0; ch < 2; ++ch)
        {
            const double p = period(54.6 + (ch == 0 ? -2.4 : 2.4), rate);
            EXPECT_NEAR(playing.block().getComb(ch).feedback, feedback(0.8, rate, p), 1e-6) << "channel " << ch;
        }
    }
}

TEST(Reso1BlockTest, ImpulsePassesRecurEveryPeriodWithTheClosedFormFeedback)
{
    struct cCase
    {
        int32_t channels;
        float detune;
        double note0;
        double note1;
    };
    for (const cCase& c : {cCase{2, 0.5f, 33, 33}, cCase{2, 1.0f, 27, 39}, cCase{1, 1.0f, 33, -1}})
    {
        cReso1Rig rig(reso1Impulse, c.channels);
        rig.set("Decay", 0.8f);
        rig.set("Dampen", 0.0f);
        rig.set("Soften", 0.0f);
        rig.set("StereoDetune", c.detune);
        const auto out = rig.run(450, c.channels);
        const double dry = dryGain(0.15);
        for (int32_t ch = 0; ch < c.channels; ++ch)
        {
            const double p = period(ch == 0 ? c.note0 : c.note1, 44100.0);
            const double g = feedback(0.8, 44100.0, p);
            std::vector<double> wet(out[ch].size());
            size_t first = wet.size();
            for (size_t n = 0; n < wet.size(); ++n)
            {
                wet[n] = out[ch][n] - dry * reso1Impulse(static_cast<int64_t>(n), ch);
                if (std::fabs(wet[n]) > 1e-6 && first == wet.size())
                    first = n;
            }
            EXPECT_EQ(first, static_cast<size_t>(p)) << "channel " << ch;
            cPass previous = pass(wet, p, 1);
            EXPECT_GT(previous.sum, 0.0);
            for (int k = 1; k <= 12; ++k)
            {
                const cPass current = pass(wet, p, k);
                EXPECT_NEAR(current.centre, k * p, 0.02) << "pass " << k << " channel " << ch;
                if (k > 1)
                {
                    EXPECT_NEAR(current.sum / previous.sum, -g, 1e-4) << "pass " << k << " channel " << ch;
                }
                previous = current;
            }
        }
    }
}

// The block against the reference resonator on noise, with "Level" moved mid-signal.
TEST(Reso1BlockTest, MatchesTheReferenceResonator)
{
    struct cCase
    {
        float decay, dampen, soften, tuning, detune, rate;
    };
    const cCase cases[] = {
        {0.8f, 0.3f, 0.75f, 0.5f, 0.5f, 44100.0f},
        {0.95f, 0.0f, 0.0f, 0.3f, 0.8f, 44100.0f},
        {0.5f, 0.6f, 0.2f, 0.9f, 0.5f, 48000.0f},
        {1.0f, 0.3f, 1.0f, 0.7f, 0.4f, 96000.0f},
    };
    const int batches = 300;
    const int change = 150;
    for (const cCase& c : cases)
    {
        cReso1Rig rig(reso1Noise, 2, c.rate);
        rig.set("Decay", c.decay);
        rig.set("Dampen", c.dampen);
        rig.set("Soften", c.soften);
        rig.set("Tuning", c.tuning);
        rig.set("StereoDetune", c.detune);
        auto out = rig.run(change);
        rig.set("Level", 0.9f);
        const auto rest = rig.run(batches - change);
        for (int ch = 0; ch < 2; ++ch)
            out[ch].insert(out[ch].end(), rest[ch].begin(), rest[ch].end());

        const double note = (c.tuning - 0.5) * 72.0 + 33.0;
        const double detune = (c.detune - 0.5) * 12.0;
        for (int ch = 0; ch < 2; ++ch)
        {
            const double p = period(ch == 0 ? note - detune : note + detune, c.rate);
            cReferenceComb comb;
            comb.tune(p, feedback(c.decay, c.rate, p));
            const float dampenPole = c.dampen > 0.0f ? pole(dampenCycles(c.dampen, c.rate)) : -1.0f;
            cReferenceSoften soften{pole(softenCycles(c.soften, c.rate))};
            double worst = 0.0;
            for (int n = 0; n < batches * 64; ++n)
            {
                const float x = reso1Noise(n, ch);
                const float y = comb.tick(x, 1.0f, dampenPole);
                const float s = c.soften > 0.0f ? soften.run(y) : y;
                double dry = dryGain(0.15);
                double wet = std::sin(0.15 * M_PI / 2.0);
                if (n >= change * 64)
                {
                    const double t = n >= change * 64 + 64 ? 1.0 : (n - change * 64 + 1) / 64.0;
                    dry += (dryGain(0.9) - dry) * t;
                    wet += (std::sin(0.9 * M_PI / 2.0) - wet) * t;
                }
                const double expected = s * wet + x * dry;
                worst = std::fmax(worst, std::fabs(expected - out[ch][n]) / (1.0 + std::fabs(expected)));
            }
            EXPECT_LT(worst, 2e-4) << "decay " << c.decay << " dampen " << c.dampen << " soften " << c.soften
                                   << " rate " << c.rate << " channel " << ch;
        }
    }
}

TEST(Reso1BlockTest, RingsForTheDecaysTimeAfterTheInputFallsSilent)
{
    struct cCase
    {
        float rate;
        float decay;
    };
    for (const cCase& c : {cCase{44100.0f, 0.8f}, cCase{48000.0f, 0.8f}, cCase{44100.0f, 0.3f}})
    {
        cReso1Rig rig(reso1Noise, 2, c.rate);
        rig.set("Decay", c.decay);
        rig.run(4);
        rig.bench.source->silent = true;
        // The count of the ring: 2.5 / (1 − Decay) seconds, in samples as single precision gives it.
        const auto samples = static_cast<int>(c.rate * 0.41666666f * -6.0f / (c.decay - 1.0f));
        const int expected = (samples + 63) / 64;
        int processed = 0;
        while (rig.bench.step().fGain != 0.0f)
            ASSERT_LE(++processed, expected) << "rate " << c.rate << " decay " << c.decay;
        EXPECT_EQ(processed, expected) << "rate " << c.rate << " decay " << c.decay;
        for (int b = 0; b < 20; ++b)
            EXPECT_EQ(rig.bench.step().fGain, 0.0f) << "silent batches pass with gain 0 after the ring";
        // Signal again restarts the whole cycle.
        rig.resume();
        rig.run(1);
        rig.bench.source->silent = true;
        EXPECT_EQ(rig.bench.step().fGain, 1.0f);
    }
}

TEST(Reso1BlockTest, RingsOnWithoutEndAtDecayOneOrWhenTheCountWouldNotFit)
{
    for (float decay : {1.0f, 0.9999999f, 1.5f})
    {
        cReso1Rig rig(reso1Noise);
        rig.set("Decay", decay);
        rig.set("Level", 0.0f);
        rig.run(2);
        rig.bench.source->silent = true;
        int processed = 0;
        for (int b = 0; b < 20000; ++b)
            processed += rig.bench.step().fGain == 1.0f ? 1 : 0;
        EXPECT_EQ(processed, 20000) << "decay " << decay;
        EXPECT_EQ(rig.block().getSilenceCountdown(), -1) << "decay " << decay;
    }
}

TEST(Reso1BlockTest, SilenceWithoutAnAppliedDecayPassesUntouched)
{
    // Before any batch with signal after prepare.
    {
        cReso1Rig rig(reso1Noise);
        rig.bench.source->silent = true;
        for (int b = 0; b < 3; ++b)
            EXPECT_EQ(rig.bench.step().fGain, 0.0f);
        rig.resume();
        rig.run(1);
        rig.bench.source->silent = true;
        EXPECT_EQ(rig.bench.step().fGain, 1.0f) << "the ring starts once a decay was applied";
    }
    // A negative decay gives no ring to count; one that is no number counts as the default, which rings.
    for (float decay : {-0.5f, std::numeric_limits<float>::quiet_NaN()})
    {
        cReso1Rig rig(reso1Noise);
        rig.set("Decay", decay);
        rig.run(2);
        rig.bench.source->silent = true;
        EXPECT_EQ(rig.bench.step().fGain, std::isnan(decay) ? 1.0f : 0.0f) << "decay " << decay;
    }
}

TEST(Reso1BlockTest, EnableOfOneHalfLeavesBatchAndMeterUntouched)
{
    cReso1Rig rig(reso1Noise);
    rig.set("Enable", 0.5f);
    rig.set("GR", 0.25f);
    const auto out = rig.run(24);
    for (size_t n = 0; n < out[0].size(); ++n)
        for (int32_t c = 0; c < 2; ++c)
            ASSERT_EQ(out[c][n], reso1Noise(static_cast<int64_t>(n), c));
    EXPECT_EQ(rig.get("GR"), 0.25f);
}

TEST(Reso1BlockTest, LevelSetsEqualPowerGainsAndRampsThemOverOneBatch)
{
    struct cCase
    {
        float level;
        float dry;
        float wet;
    };
    for (const cCase& c : {cCase{0.0f, 1.0f, 0.0f}, cCase{1.0f, -4.371139e-8f, 1.0f}, cCase{0.5f, 0.70710677f, 0.70710677f}})
    {
        cReso1Rig rig(reso1Noise);
        rig.set("Level", c.level);
        rig.run(1);
        EXPECT_NEAR(rig.block().getMix().dry, c.dry, 1e-7) << c.level;
        EXPECT_NEAR(rig.block().getMix().wet, c.wet, 1e-7) << c.level;
    }

    // The comb is silent for its first 801 samples, so the output is the input times the dry gain.
    cReso1Rig rig(reso1Noise);
    rig.set("Level", 0.0f);
    auto out = rig.run(1)[0];
    for (int n = 0; n < 64; ++n)
        ASSERT_EQ(out[n], reso1Noise(n, 0));
    rig.set("Level", 1.0f);
    out = rig.run(2)[0];
    const double endDry = std::cos(1.5707964f);
    for (int k = 0; k < 128; ++k)
    {
        const double dry = k < 64 ? 1.0 + (endDry - 1.0) * (k + 1) / 64.0 : endDry;
        EXPECT_NEAR(out[k], reso1Noise(64 + k, 0) * dry, 1e-7) << "sample " << k;
    }
}

TEST(Reso1BlockTest, FirstBatchAfterASilentPassUsesTheNewGainsAtOnce)
{
    // Zeros with signal leave the comb empty; a negative decay lets the silent batch pass at once.
    bool quiet = true;
    cReso1Rig rig([&](int64_t, int32_t) { return quiet ? 0.0f : 1.0f; });
    rig.set("Level", 0.5f);
    rig.set("Decay", -1.0f);
    rig.run(1);
    rig.bench.source->silent = true;
    EXPECT_EQ(rig.bench.step().fGain, 0.0f);
    rig.resume();
    quiet = false;
    rig.set("Level", 1.0f);
    const auto out = rig.run(1)[0];
    for (int k = 0; k < 64; ++k)
        EXPECT_NEAR(out[k], -4.371139e-8f, 1e-12) << "sample " << k;
}

TEST(Reso1BlockTest, MeterIsWrittenEveryEighthBatchAndSettlesAtTheOutputLevel)
{
    struct cCase
    {
        float amplitude;
        bool alternating;
    };
    // The meter reads the combs' output before "Soften": at the top of the band, where the output
    // low-pass takes the level down by 29 dB, it still shows the full level.
    for (const cCase& c : {cCase{1.0f, false}, cCase{0.1f, false}, cCase{0.0081f, false}, cCase{0.5f, true}})
    {
        const float amplitude = c.amplitude;
        // A short ring (tiny loop gain) and no in-loop high-pass: the comb passes its input.
        cReso1Rig rig([c](int64_t n, int32_t) { return c.alternating && (n & 1) ? -c.amplitude : c.amplitude; });
        rig.set("Decay", -100.0f);
        rig.set("Dampen", 0.0f);
        for (int b = 1; b <= 64; ++b)
        {
            rig.set("GR", -1.0f);
            rig.run(1);
            if (b % 8 == 0)
                EXPECT_NE(rig.get("GR"), -1.0f) << "batch " << b;
            else
                EXPECT_EQ(rig.get("GR"), -1.0f) << "batch " << b;
        }
        rig.run(600);
        const double g = feedback(-100.0, 44100.0, period(33, 44100.0));
        const double y = amplitude / (1.0 + g);
        const double level = (10.0 * std::log10(y * y) + 42.0) / 54.0;
        // Readings below 0.01 show as 0.
        const double expected = level < 0.01 ? 0.0 : level;
        EXPECT_NEAR(rig.get("GR"), expected, 1e-3) << "amplitude " << amplitude;
    }
}

// At Decay 1 a comb tuned beyond any audible note (a far Tuning or StereoDetune) still has a loop gain that is
// a number: neither the comb nor its dampen memory becomes NaN, so once the key is back the resonator rings on
// as loud as one that was given the end of the key's range instead.
TEST(Reso1BlockTest, DecayOneWithAFarTuningStaysFinite)
{
    struct cCase
    {
        const char* key;
        float far, end;
    };
    for (const cCase c : {cCase{"Tuning", -3e38f, 0.0f}, cCase{"StereoDetune", 3e38f, 1.0f},
                          cCase{"StereoDetune", -3e38f, 0.0f}})
    {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.far));
        cReso1Rig rig(reso1Noise);
        cReso1Rig reference(reso1Noise);
        for (cReso1Rig* r : {&rig, &reference})
        {
            r->set("Decay", 1.0f);
            r->set("Level", 0.8f);
            r->run(20);
        }
        rig.set(c.key, c.far);
        reference.set(c.key, c.end);
        // Half a second: longer than the longest comb, so what the loop wrote there comes round again.
        for (const std::vector<float>& channel : rig.run(345))
            for (size_t n = 0; n < channel.size(); ++n)
                ASSERT_TRUE(std::isfinite(channel[n])) << "at the far value, sample " << n;
        reference.run(345);
        // Back on the middle note: both combs restart from silence.
        rig.set(c.key, 0.5f);
        reference.set(c.key, 0.5f);
        const std::vector<std::vector<float>> out = rig.run(200);
        const std::vector<std::vector<float>> expected = reference.run(200);
        for (int32_t ch = 0; ch < 2; ++ch)
        {
            const Block::cResonatorComb& comb = rig.block().getComb(ch);
            EXPECT_TRUE(std::isfinite(comb.dampenInput) && std::isfinite(comb.dampenOutput)) << "channel " << ch;
            double energy = 0.0, expectedEnergy = 0.0;
            for (size_t n = 0; n < out[ch].size(); ++n)
            {
                ASSERT_TRUE(std::isfinite(out[ch][n])) << "back in range, channel " << ch << " sample " << n;
                energy += double(out[ch][n]) * out[ch][n];
                expectedEnergy += double(expected[ch][n]) * expected[ch][n];
            }
            // Within 3 dB: at Decay 1 nothing fades, so what the filters held before the restart rings on in both.
            EXPECT_GT(energy, 0.5 * expectedEnergy) << "channel " << ch;
            EXPECT_LT(energy, 2.0 * expectedEnergy) << "channel " << ch;
        }
    }
}

// A noise burst left ringing, then a touch of Tuning or StereoDetune: the ring fades out within a batch instead of
// stopping dead between two samples, and the emptied combs start clean on the new note.
TEST(Reso1BlockTest, RetuningARingingCombFadesItOutInsteadOfCuttingIt)
{
    struct cCase
    {
        const char* name;
        float value;
        double note0;
        double note1;
    };
    const cCase cases[] = {{"Tuning", 0.502f, 33.144, 33.144}, {"StereoDetune", 0.52f, 32.76, 33.24}};
    for (float rate : {44100.0f, 96000.0f})
        for (const cCase& c : cases)
        {
            const auto burst = static_cast<int64_t>(rate * 0.05f);
            cReso1Rig rig([burst](int64_t n, int32_t ch) { return n < burst ? reso1Noise(n, ch) : 0.0f; }, 2, rate);
            rig.set("Level", 1.0f);
            rig.set("Decay", 0.95f);
            rig.set("Soften", 0.0f);
            const int32_t ringing = static_cast<int32_t>(rate * 0.2f) / Block::kBatchSize;
            const std::vector<std::vector<float>> before = rig.run(ringing);
            rig.set(c.name, c.value);
            const std::vector<std::vector<float>> after = rig.run(4);
            for (int32_t ch = 0; ch < 2; ++ch)
            {
                // The steady ring's largest step over its last 100 ms, and the largest from there on.
                const size_t from = before[ch].size() - static_cast<size_t>(rate * 0.1f);
                float steady = 0.0f;
                float level = 0.0f;
                for (size_t n = from + 1; n < before[ch].size(); ++n)
                {
                    steady = std::max(steady, std::fabs(before[ch][n] - before[ch][n - 1]));
                    level = std::max(level, std::fabs(before[ch][n]));
                }
                ASSERT_GT(level, 0.1f) << "the comb rings";
                float change = std::fabs(after[ch][0] - before[ch].back());
                for (size_t n = 1; n < after[ch].size(); ++n)
                    change = std::max(change, std::fabs(after[ch][n] - after[ch][n - 1]));
                EXPECT_LT(change, 1.5f * steady) << c.name << " rate " << rate << " channel " << ch;
                // The batch after the fade holds nothing of the old note: the new one starts from silence.
                for (size_t n = Block::kBatchSize; n < after[ch].size(); ++n)
                    ASSERT_EQ(after[ch][n], 0.0f) << c.name << " rate " << rate << " channel " << ch;
                const Block::cResonatorComb& comb = rig.block().getComb(ch);
                EXPECT_NEAR(comb.line.getSize() + static_cast<double>(comb.line.getFraction()),
                            period(ch == 0 ? c.note0 : c.note1, rate), 2e-3)
                    << c.name << " rate " << rate << " channel " << ch;
            }
        }

    // A move within the all-pass's fraction keeps the comb's contents: the ring goes on at once, undipped.
    cReso1Rig rig([](int64_t n, int32_t ch) { return n < 2205 ? reso1Noise(n, ch) : 0.0f; });
    rig.set("Level", 1.0f);
    rig.set("Decay", 0.95f);
    rig.set("Soften", 0.0f);
    const std::vector<float> before = rig.run(140)[0];
    rig.set("Tuning", 0.500065f);
    const std::vector<float> after = rig.run(14)[0];
    ASSERT_EQ(rig.block().getComb(0).line.getSize(), 801);
    EXPECT_NEAR(rig.block().getComb(0).line.getFraction(), 0.6, 0.01);
    // Over a period and more, before and after.
    float levelBefore = 0.0f;
    float levelAfter = 0.0f;
    for (size_t n = before.size() - after.size(); n < before.size(); ++n)
        levelBefore = std::max(levelBefore, std::fabs(before[n]));
    for (const float x : after)
        levelAfter = std::max(levelAfter, std::fabs(x));
    EXPECT_GT(levelAfter, 0.8f * levelBefore);
}

// Switched off while it rings and on again once the fade-out has finished, the resonator starts from empty
// combs: over a silent input it stays silent instead of ringing the old note again. Switched back on while
// the fade-out still runs, the ring goes on.
TEST(Reso1BlockTest, SwitchedBackOnAfterItsFadeOutStartsFromEmptyCombs)
{
    for (float rate : {44100.0f, 96000.0f})
        for (const bool fadeFinished : {true, false})
        {
            SCOPED_TRACE(testing::Message() << rate << " Hz, fade-out finished " << fadeFinished);
            const auto playing = std::make_shared<bool>(true);
            cReso1Rig rig([playing](int64_t n, int32_t ch) { return *playing ? reso1Noise(n, ch) : 0.0f; }, 2, rate);
            rig.set("Level", 1.0f);
            rig.set("Decay", 0.98f);
            const auto batches = [rate](float seconds) {
                return static_cast<int32_t>(rate * seconds) / Block::kBatchSize;
            };
            rig.run(batches(0.1f));
            *playing = false;
            rig.set("Enable", 0.0f);
            // The switch fades over 10 ms.
            rig.run(fadeFinished ? batches(0.05f) : 1);
            rig.set("Enable", 1.0f);
            const std::vector<std::vector<float>> back = rig.run(batches(0.5f));
            for (int32_t ch = 0; ch < 2; ++ch)
            {
                float level = 0.0f;
                for (const float x : back[ch])
                    level = std::max(level, std::fabs(x));
                if (fadeFinished)
                    EXPECT_EQ(level, 0.0f) << "channel " << ch;
                else
                    EXPECT_GT(level, 0.05f) << "channel " << ch;
            }
        }
}
