/*
 * Exercises a stereo compressor plug: its parameter table, its gain curve, the envelope, the
 * make-up gain, idling, and the sharing of one curve table between threads. Settings are applied
 * by index, the plug is prepared, and signals then run through process in place. In the model
 * behind the expected values, the level relative to the threshold drives an envelope that moves
 * once per group of four samples; the envelope picks a gain from the curve row of the ratio, and a
 * smoothed output gain follows. Expected numbers are recomputed in double precision.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../utilities/CommaLocale.h"
#include "platform/plugs/AEPlugRegistry.h"
#include "platform/plugs/ModernCompPlugIn.h"

namespace
{

// A parameter by its index in the name list of ParametersAndTexts: 0 is Threshold, 1 Ratio, 2
// Attack, 3 Release, 4 Output and 5 Make-up. A change in that order changes the meaning of the
// settings in all tests here.
struct cCompSetting
{
    int32_t index;
    float value;
};

// Sets the values before prepare, so the curve row and the output gain target can be read straight
// away, without a process call. Settings not listed keep their defaults.
std::shared_ptr<ModernCompPlugIn> makeComp(const std::vector<cCompSetting>& settings, float rate = 44100.0f)
{
    auto plug = std::make_shared<ModernCompPlugIn>();
    for (const cCompSetting& s : settings)
        plug->setParam(s.index, s.value);
    plug->prepare(64, true, rate);
    return plug;
}

// The same seed gives the same samples again, and no sample exceeds the amplitude, a bound that
// HalfTheThresholdIsNeverReduced depends on.
std::vector<float> compNoise(size_t length, unsigned seed, float amplitude)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    std::vector<float> samples(length);
    for (float& s : samples)
        s = uniform(generator);
    return samples;
}

// Handles whole 64-frame calls and leaves any remainder unprocessed. An empty right channel means
// mono, where both arguments point at the same samples.
void compRunThrough(ModernCompPlugIn& plug, std::vector<float>& left, std::vector<float>& right)
{
    for (size_t at = 0; at + 64 <= left.size(); at += 64)
    {
        bool silent = false;
        float* l = left.data() + at;
        plug.process(64, false, silent, l, right.empty() ? l : right.data() + at);
        ASSERT_FALSE(silent);
    }
}

/** The soft-knee curve of the row serving ratio 8^(row/31), from its description, in double. */
double kneeCurve(int row, double x)
{
    // The exponent is one over the ratio of the row. Row 0 gives 1, which leaves levels unchanged,
    // and row 20 gives about 0.261, a ratio of about 3.83.
    const double s = std::pow(8.0, -row / 31.0);
    // x is the level divided by the threshold and the result is the level wanted, so the gain is
    // the result divided by x. Up to half the threshold that is 1.
    if (x < 0.5)
        return x;
    if (x >= 1.5)
        return std::pow(x, s);
    // Catmull-Rom through (-0.5, -0.5), (0.5, 0.5), (1.5, 1.5^s), (2.5, 2.5^s), t in 0..1 from 0.5.
    const double p0 = -0.5, p1 = 0.5, p2 = std::pow(1.5, s), p3 = std::pow(2.5, s), t = x - 0.5;
    // The cubic yields p1 at t = 0 and p2 at t = 1, so it meets the straight part at 0.5 and the
    // power curve at 1.5 without a jump.
    return 0.5 * (2.0 * p1 + (-p0 + p2) * t + (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) * t * t +
                  (-p0 + 3.0 * p1 - 3.0 * p2 + p3) * t * t * t);
}

TEST(ModernCompPlugInTest, ParametersAndTexts)
{
    ModernCompPlugIn plug;
    EXPECT_TRUE(plug.supportsStereo());
    EXPECT_EQ(plug.getNumParams(), 10);
    EXPECT_EQ(plug.getNumMeters(), 1);
    const char* names[] = {"Threshold", "Ratio",       "Attack",     "Release",       "Output",
                           "Make-up",   "Make-upMult", "Make-upRef", "Make-upAttack", "Make-upRelease"};
    for (int32_t i = 0; i < 10; ++i)
        EXPECT_EQ(plug.getParamIndex(names[i]), i);
    EXPECT_EQ(plug.getParamIndex("ratio"), -1);
    EXPECT_EQ(plug.getParamIndex("Make-up "), -1);

    struct cRange
    {
        int32_t index;
        float min;
        float max;
    };
    // The rows with 7 and 9 repeat the start values of the loop: for parameters 5, 6, 8 and 9, and
    // for index 10 outside the table, the call must leave both outputs alone.
    for (const cRange& r : std::vector<cRange>{{0, -96, 96}, {1, 1, 8}, {2, 0.01f, 10000}, {3, 0.01f, 10000},
                                               {4, -96, 96}, {7, -96, 96}, {5, 7, 9}, {6, 7, 9}, {8, 7, 9},
                                               {9, 7, 9}, {10, 7, 9}})
    {
        float min = 7.0f, max = 9.0f;
        plug.getParamRange(r.index, min, max);
        EXPECT_EQ(min, r.min) << r.index;
        EXPECT_EQ(max, r.max) << r.index;
    }

    // The ratio text must keep its decimal point even when the locale writes a comma.
    cCommaLocale comma;
    ASSERT_COMMA_LOCALE(comma);
    std::string text;
    EXPECT_TRUE(plug.paramToText(1, text, 2.5f));
    EXPECT_EQ(text, "2.50 : 1");
    EXPECT_TRUE(plug.paramToText(1, text, 4.0f));
    EXPECT_EQ(text, "4.00 : 1");
    // The switch turns over at 0.5, and that value itself already counts as "In".
    EXPECT_TRUE(plug.paramToText(5, text, 0.4f));
    EXPECT_EQ(text, "Out");
    EXPECT_TRUE(plug.paramToText(5, text, 0.5f));
    EXPECT_EQ(text, "In");
    text = "kept";
    EXPECT_FALSE(plug.paramToText(0, text, 1.0f));
    EXPECT_EQ(text, "kept");
}

TEST(ModernCompPlugInTest, CurveRowsAndTable)
{
    struct cCase
    {
        float ratio;
        int32_t row;
    };
    // The row is 31 * log8(ratio) rounded down and held to 0..31. Ratio 4 gives 20.67 and so row
    // 20; ratio 2 gives 10.33 and so row 10. A ratio just short of that for row 21 stays in row
    // 20, and NaN ends in row 0.
    for (const cCase& c : std::vector<cCase>{{1.0f, 0}, {0.5f, 0}, {4.0f, 20}, {8.0f, 31}, {100.0f, 31},
                                             {2.0f, 10}, {std::pow(8.0f, 21.0f / 31.0f) * 0.999f, 20},
                                             {std::nanf(""), 0}})
        EXPECT_EQ(ModernCompPlugIn::curveRowOf(c.ratio), c.row) << c.ratio;
    const float* table = ModernCompPlugIn::curveTable();
    // Each row has 1024 entries in steps of 0.25, so entry 4 stands for a level equal to the
    // threshold. The knee lies between entries 2 and 6, which is why the low entries are tested
    // closely.
    for (const int row : {0, 7, 20, 31})
        for (const int i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 100, 1023})
            EXPECT_NEAR(table[row * 1024 + i], kneeCurve(row, i * 0.25), 2e-5 * std::max(1.0, i * 0.25))
                << row << " " << i;
}

TEST(ModernCompPlugInTest, RatioOneOnlyAppliesOutput)
{
    // The threshold lies far below the noise, so any reduction would show. Row 0 is a straight
    // line, which leaves the Output of -6 dB, a factor of about 0.501.
    auto plug = makeComp({{0, -40.0f}, {1, 1.0f}, {4, -6.0f}});
    std::vector<float> left = compNoise(4096, 1, 1.0f), right = compNoise(4096, 2, 1.0f);
    const std::vector<float> inLeft = left, inRight = right;
    compRunThrough(*plug, left, right);
    const double gain = std::pow(10.0, -6.0 / 20.0);
    for (size_t i = 0; i < left.size(); ++i)
    {
        ASSERT_NEAR(left[i], inLeft[i] * gain, 2e-6) << i;
        ASSERT_NEAR(right[i], inRight[i] * gain, 2e-6) << i;
    }
}

// Threshold -20 and Ratio 4: row 20; a level of 0.1 settles the envelope at
// 1.0, where the gain is the knee polynomial's f(1.0).
TEST(ModernCompPlugInTest, SettledEnvelopeOnTheKnee)
{
    auto plug = makeComp({{0, -20.0f}, {1, 4.0f}});
    EXPECT_EQ(plug->getCurveRow(), 20);
    // 400 calls of a constant level give the envelope time to settle.
    std::vector<float> mono(64 * 400, 0.1f), none;
    compRunThrough(*plug, mono, none);
    EXPECT_NEAR(plug->getEnvelope(), 1.0, 1e-5);
    const double f = kneeCurve(20, 1.0);
    // Makes sure there is a reduction to measure: f is about 0.858 here, which the meter shows as
    // about -1.33 dB.
    EXPECT_LT(f, 1.0);
    EXPECT_NEAR(mono.back(), 0.1 * f, 2e-6);
    EXPECT_NEAR(plug->getMeter(0), 20.0 * std::log10(f), 1e-3);
}

TEST(ModernCompPlugInTest, HalfTheThresholdIsNeverReduced)
{
    // -20 dB is a level of 0.1, so noise of up to 0.05 reaches at most half of it. There the curve
    // is the identity, and the samples must come back bit for bit.
    auto plug = makeComp({{0, -20.0f}, {1, 8.0f}});
    std::vector<float> left = compNoise(8192, 3, 0.05f), right = compNoise(8192, 4, 0.05f);
    const std::vector<float> inLeft = left, inRight = right;
    compRunThrough(*plug, left, right);
    EXPECT_EQ(left, inLeft);
    EXPECT_EQ(right, inRight);
}

TEST(ModernCompPlugInTest, MakeUpGain)
{
    // No make-up while the threshold is 0 dB or above.
    for (const float threshold : {0.0f, 12.0f})
    {
        auto plug = makeComp({{0, threshold}, {1, 4.0f}, {5, 1.0f}});
        EXPECT_EQ(plug->getOutputGainTarget(), 1.0f) << threshold;
    }
    struct cCase
    {
        float threshold;
        double k;
    };
    // The expected k follows 0.9 * (1 - ((T + 48) / 48)^2): it peaks at -48 dB, is 0 at -96 dB,
    // and is 0.675 at -24 dB.
    for (const cCase& c : std::vector<cCase>{{-48.0f, 0.9}, {-96.0f, 0.0}, {-24.0f, 0.9 - 0.25 * 0.9}})
    {
        auto plug = makeComp({{0, c.threshold}, {1, 4.0f}, {5, 1.0f}});
        EXPECT_NEAR(plug->getMakeupMult(), c.k, 1e-6) << c.threshold;
        // Both make-up exponents 0: (base^((R - 1) / R))^k.
        const double base = std::pow(10.0, -c.threshold / 20.0);
        EXPECT_NEAR(plug->getOutputGainTarget(), std::pow(std::pow(base, 0.75), c.k),
                    1e-4 * std::pow(std::pow(base, 0.75), c.k))
            << c.threshold;
    }
    // "Make-upAttack" raises the release factor and "Make-upRelease" the attack factor.
    const double attack = 5.0, release = 40.0, base = std::pow(10.0, 30.0 / 20.0), k = 0.9 - 0.375 * 0.375 * 0.9;
    const double attackFactor = 1.4546691 * std::pow(attack, 0.16276422);
    const double releaseFactor = 8.0 * std::pow(release, -0.30103);
    struct cExponents
    {
        float makeupAttack;
        float makeupRelease;
        double f;
    };
    // The two settings act as exponents on the opposite factors: 0 removes a factor, 0.5 takes its
    // square root and 2 squares it.
    for (const cExponents& e : std::vector<cExponents>{{1.0f, 0.0f, base / releaseFactor},
                                                       {0.0f, 1.0f, base / attackFactor},
                                                       {0.5f, 2.0f, base / std::sqrt(releaseFactor) /
                                                                        (attackFactor * attackFactor)}})
    {
        auto plug = makeComp({{0, -30.0f}, {1, 3.0f}, {2, static_cast<float>(attack)},
                              {3, static_cast<float>(release)}, {5, 1.0f}, {8, e.makeupAttack},
                              {9, e.makeupRelease}, {4, 2.0f}});
        // 10^0.1 is the Output of 2 dB, and 2/3 is (R - 1) / R for ratio 3.
        const double expected = std::pow(10.0, 0.1) * std::pow(std::pow(e.f, 2.0 / 3.0), k);
        EXPECT_NEAR(plug->getOutputGainTarget(), expected, 1e-4 * expected) << e.makeupAttack << " " << e.makeupRelease;
    }
}

TEST(ModernCompPlugInTest, MakeUpMultChangesNothing)
{
    // Make-up is switched in on both plugs, so a multiplier would have a gain to act on if it were
    // used.
    auto plain = makeComp({{0, -30.0f}, {1, 3.0f}, {5, 1.0f}});
    auto multiplied = makeComp({{0, -30.0f}, {1, 3.0f}, {5, 1.0f}, {6, 5.0f}});
    std::vector<float> a = compNoise(4096, 5, 0.9f), b = a, none;
    compRunThrough(*plain, a, none);
    compRunThrough(*multiplied, b, none);
    EXPECT_EQ(a, b);
}

// Attack and release: 95 % of a step in Attack ms, and in 2.5 x Release ms.
TEST(ModernCompPlugInTest, EnvelopeAttackAndRelease)
{
    const float rate = 48000.0f;
    auto plug = makeComp({{0, 0.0f}, {1, 2.0f}, {2, 10.0f}, {3, 20.0f}}, rate);
    // The factor 4 is there because the envelope moves once per four samples. An attack of 10 ms
    // is 480 samples or 120 steps, after which 5 % of the way is left; the release of 20 ms takes
    // 600 steps.
    const double attack = 1.0 - std::exp(std::log(0.05) * 4.0 / (0.001 * rate * 10.0));
    const double release = 1.0 - std::exp(std::log(0.05) * 4.0 / (rate * 0.0025 * 20.0));
    // Four frames are exactly one group, so each process call moves the envelope by one step and
    // can be compared on its own.
    std::vector<float> block(4, 0.8f);
    bool silent = false;
    double envelope = 1e-9;
    for (int group = 0; group < 50; ++group)
    {
        // process writes its output over the block, so the input has to be filled in again before
        // each call.
        std::fill(block.begin(), block.end(), 0.8f);
        plug->process(4, false, silent, block.data(), block.data());
        envelope += (0.8 + 1e-9 - envelope) * attack;
        ASSERT_NEAR(plug->getEnvelope(), envelope, 1e-5) << group;
    }
    for (int group = 0; group < 50; ++group)
    {
        std::fill(block.begin(), block.end(), 0.1f);
        plug->process(4, false, silent, block.data(), block.data());
        // After 50 attack steps the envelope stands at about 0.57 and is still above 0.1 after 50
        // release steps, so the release coefficient applies throughout.
        envelope += (0.1 + 1e-9 - envelope) * release;
        ASSERT_NEAR(plug->getEnvelope(), envelope, 1e-5) << group;
    }
}

TEST(ModernCompPlugInTest, IdlesOnceTheEnvelopeHasFallen)
{
    // The short release of 1 ms lets the envelope fall quickly once the input stops.
    auto plug = makeComp({{0, -20.0f}, {1, 4.0f}, {3, 1.0f}});
    std::vector<float> left = compNoise(4096, 6, 1.0f), right = compNoise(4096, 7, 1.0f);
    compRunThrough(*plug, left, right);
    EXPECT_LT(plug->getMeter(0), -1.0f);
    int worked = 0;
    bool silent = false;
    for (int call = 0; call < 100000 && !silent; ++call)
    {
        std::vector<float> l(64, 0.0f), r(64, 0.0f);
        // The flag goes in as true for silent input and comes back false while the plug is still
        // working, so it is set again for every call.
        silent = true;
        plug->process(64, false, silent, l.data(), r.data());
        if (!silent)
            ++worked;
    }
    ASSERT_TRUE(silent);
    EXPECT_GT(worked, 1);
    EXPECT_LT(plug->getEnvelope(), 1e-6f);
    EXPECT_EQ(plug->getMeter(0), 0.0f);
    // Once idle, a call marked silent returns without touching its buffers, so even these non-zero
    // samples must survive.
    std::vector<float> junk(64, 3.0f);
    silent = true;
    plug->process(64, false, silent, junk.data(), junk.data());
    EXPECT_TRUE(silent);
    EXPECT_EQ(junk, std::vector<float>(64, 3.0f));
}

// A linked pair: the loud left channel sets the gain of both.
TEST(ModernCompPlugInTest, StereoChannelsShareOneGain)
{
    auto plug = makeComp({{0, -20.0f}, {1, 6.0f}});
    std::vector<float> left(8192), right(8192, 0.01f);
    // The offset keeps the left samples between 0.1 and 1.9, so they can be divided by below to
    // recover the gain.
    for (size_t i = 0; i < left.size(); ++i)
        left[i] = 0.9f * std::sin(0.05f * static_cast<float>(i)) + 1.0f;
    const std::vector<float> inLeft = left;
    compRunThrough(*plug, left, right);
    for (size_t i = 64; i < left.size(); ++i)
        ASSERT_NEAR(right[i] / 0.01f, left[i] / inLeft[i], 1e-4) << i;
    // The right channel alone is far below the threshold. Ending at less than half its input shows
    // that the left channel has turned it down.
    EXPECT_LT(right.back(), 0.005f);
}

// 66 frames: sixteen groups of four and a short group of two, nothing past the end.
TEST(ModernCompPlugInTest, ShortLastGroupStaysInside)
{
    auto plug = makeComp({{0, -20.0f}, {1, 4.0f}, {4, -6.0f}});
    std::vector<float> left(72, 0.5f), right(72, 0.25f);
    bool silent = false;
    plug->process(66, false, silent, left.data(), right.data());
    EXPECT_FALSE(silent);
    // The last six frames must keep their input values, which a full group in place of the short
    // one would have changed.
    for (size_t i = 66; i < 72; ++i)
    {
        EXPECT_EQ(left[i], 0.5f) << i;
        EXPECT_EQ(right[i], 0.25f) << i;
    }
    for (size_t i = 0; i < 66; ++i)
    {
        // Output alone brings 0.5 down to about 0.251, so a frame that was skipped, including the
        // last two, would exceed this limit.
        EXPECT_LT(left[i], 0.26f) << i;
        EXPECT_NEAR(right[i] / left[i], 0.5f, 1e-6) << i;
    }
}

TEST(ModernCompPlugInTest, InstancesSitAt16ByteAddresses)
{
    EXPECT_EQ(alignof(ModernCompPlugIn), 16u);
    std::vector<pAEPlug> plugs;
    for (int i = 0; i < 16; ++i)
    {
        // The plugs stay in the vector, so each round gets a new address instead of the one just
        // freed. The registry, make_shared and make_unique are all checked because each allocates
        // in its own way.
        plugs.push_back(createAEPlug("modernSoftComp"));
        auto* comp = dynamic_cast<ModernCompPlugIn*>(plugs.back().get());
        ASSERT_NE(comp, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(comp) % 16u, 0u);
        auto direct = std::make_shared<ModernCompPlugIn>();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(direct.get()) % 16u, 0u);
        auto owned = std::make_unique<ModernCompPlugIn>();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(owned.get()) % 16u, 0u);
    }
}

// A new Output while the signal plays glides at 160 Hz per group from the old gain to the new one.
TEST(ModernCompPlugInTest, OutputChangeGlidesWhilePlaying)
{
    for (const float rate : {44100.0f, 96000.0f})
    {
        // Ratio 1 with a threshold of 0 dB leaves the curve out of play, so the glide seen below
        // comes from the Output change alone.
        auto plug = makeComp({{0, 0.0f}, {1, 1.0f}}, rate);
        std::vector<float> before(64 * 20, 0.25f), none;
        compRunThrough(*plug, before, none);
        EXPECT_EQ(before.back(), 0.25f);
        plug->setParam(4, -12.0f);
        const size_t length = static_cast<size_t>(rate * 0.1f) / 64 * 64;
        std::vector<float> after(length, 0.25f);
        compRunThrough(*plug, after, none);
        const double target = 0.25 * std::pow(10.0, -12.0 / 20.0);
        const double step = 1.0 - std::exp(-2.0 * M_PI * 160.0 / rate);
        // The first group moves by one smoothing step, no more.
        EXPECT_NEAR(after[3], 0.25 + (target - 0.25) * step, 1e-5) << rate;
        // The gain may only fall on its way down; the small margin allows for rounding.
        for (size_t i = 1; i < after.size(); ++i)
            ASSERT_LE(after[i], after[i - 1] + 1e-7f) << rate << " " << i;
        EXPECT_NEAR(after.back(), target, 1e-4) << rate;
    }
}

// The first users on several threads at once share one table.
TEST(ModernCompPlugInTest, ConcurrentFirstUsersShareOneTable)
{
    std::vector<const float*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes to its own element and the vector is not resized, so the results need no
    // lock. They are read after all threads have been joined.
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] {
            ModernCompPlugIn plug;
            seen[i] = ModernCompPlugIn::curveTable();
        });
    for (auto& thread : threads)
        thread.join();
    for (const float* table : seen)
        EXPECT_EQ(table, seen[0]);
    // Row 20, entry 4 is the level equal to the threshold. Checking its value shows that the
    // shared table was filled in, and not merely that the pointers agree.
    EXPECT_NEAR(seen[0][20 * 1024 + 4], kneeCurve(20, 1.0), 1e-6);
}

} // namespace
