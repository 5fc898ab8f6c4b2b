/*
 * Checks a distortion plug that splits off one frequency band, shapes it, smooths it and mixes it
 * back with the rest of the signal. Shapes 0 to 2 are compared with a double-precision model of
 * that path, while shape 3, the quantiser, is checked point by point through shapeSample. Most
 * audio tests build a prepared plug from a settings struct and feed it blocks of 64 frames. The
 * filter states live on between process calls, so the tests on silence, mono to stereo and split
 * blocks depend on call order. The rest cover the parameter table, rejected values and gliding
 * changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../../utilities/CommaLocale.h"
#include "platform/plugs/SingleBandDistortion.h"

namespace
{

// A fixed seed makes the noise repeatable, so a failing comparison can be run again with the same
// samples.
std::vector<float> singleBandNoise(size_t length, unsigned seed, float amplitude)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    std::vector<float> samples(length);
    for (float& s : samples)
        s = uniform(generator);
    return samples;
}

// The defaults are fully wet with 0 dB gains and the band at its widest, so a test sets only what
// it is about.
struct cSettings
{
    float shape = 0.0f;
    float amount = 0.0f;
    float distDB = 0.0f;
    float passDB = 0.0f;
    float mix = 100.0f;
    float refLevel = 0.0f;
    float lowFreq = 20.0f;
    float highFreq = 20000.0f;
    float distLP = 20000.0f;
};

// Looks each parameter up by name, so the tests don't depend on index order here, and sets them
// all before prepare. Tests that need a later change call setParam on the returned plug.
cAESingleBandDistortion makeSingleBandPlug(const cSettings& s, float rate = 44100.0f)
{
    cAESingleBandDistortion plug;
    plug.setParam(plug.getParamIndex("shape"), s.shape);
    plug.setParam(plug.getParamIndex("amount"), s.amount);
    plug.setParam(plug.getParamIndex("distDB"), s.distDB);
    plug.setParam(plug.getParamIndex("passDB"), s.passDB);
    plug.setParam(plug.getParamIndex("mix"), s.mix);
    plug.setParam(plug.getParamIndex("refLevel"), s.refLevel);
    plug.setParam(plug.getParamIndex("lowFreq"), s.lowFreq);
    plug.setParam(plug.getParamIndex("highFreq"), s.highFreq);
    plug.setParam(plug.getParamIndex("distLP"), s.distLP);
    plug.prepare(64, true, rate);
    return plug;
}

// Processes in place, in whole blocks of 64; a shorter remainder at the end would stay
// unprocessed. An empty right vector means mono, done by passing the left pointer twice. The
// blocks are not flagged silent, and the plug must not flag them either.
void singleBandRunThrough(cAESingleBandDistortion& plug, std::vector<float>& left, std::vector<float>& right)
{
    for (size_t at = 0; at + 64 <= left.size(); at += 64)
    {
        bool silent = false;
        float* l = left.data() + at;
        plug.process(64, false, silent, l, right.empty() ? l : right.data() + at);
        ASSERT_FALSE(silent);
    }
}

/** The plug as described, in double, for shapes 0 to 2 on one channel. */
std::vector<double> singleBandReference(const std::vector<float>& x, const cSettings& s, double rate)
{
    // Coefficient of a one-pole low-pass, with the frequency capped just under half the rate. For
    // 20000 Hz at 44100 Hz it is 1 - exp(-2.85), about 0.942.
    const auto onePole = [rate](double f) { return 1.0 - std::exp(-2.0 * M_PI * std::min(f / rate, 0.49999)); };
    // mix crossfades the untouched input against both wet parts: at 80 the input keeps 0.2, and
    // the shaped band and the remainder get 0.8 times their own gains.
    const double wet = s.mix / 100.0;
    const double dry = 1.0 - wet;
    const double wetGain = std::pow(10.0, s.distDB / 20.0) * wet;
    const double passGain = std::pow(10.0, s.passDB / 20.0) * wet;
    // The drive lifts the band relative to the reference level before shaping, and each scale
    // below divides by it again. A refLevel of -6 gives a drive of about 1.995.
    const double drive = std::pow(10.0, -s.refLevel / 20.0);
    // The upper edge never drops below the lower one: with lowFreq 2000 and highFreq 300 both
    // filters run at 2000 Hz.
    const double lc = onePole(s.lowFreq), bc = onePole(std::max(s.lowFreq, s.highFreq)), sc = onePole(s.distLP);
    double k = 0.0, b = 0.0, scale = 0.0, offset = 0.0;
    if (s.shape == 0.0f)
    {
        // k runs from 0.5 at amount 0 to 25 at amount 100.
        k = 0.5 * std::pow(50.0, s.amount / 100.0);
        // The root applies from k = 1, where it equals 1 and so joins the constant without a jump.
        // Smaller k must not reach it, because 3k - 2 is zero at k = 2/3. At k = 25 it gives about
        // 0.585.
        scale = (k >= 1.0 ? std::sqrt(k / (3.0 * k - 2.0)) : 1.0) / drive;
    }
    else if (s.shape == 1.0f)
    {
        // k falls from 1 at amount 0 to about 0.0025 at amount 100, and a smaller k makes the
        // curve bend harder.
        k = std::pow(100.0, -0.013 * s.amount);
        b = k / 3.0;
        scale = std::sqrt(3.0) * (1.0 + k) * (1.0 + k) / (3.0 + k) / drive;
        // The curve's value at band 0, subtracted later so that silence maps to zero despite the
        // bias b. With b = k / 3 it is a quarter of scale.
        offset = scale * b / (b + k);
    }
    else
    {
        // The drive is already part of k for this shape, so the fold below multiplies the band by
        // k alone.
        k = 0.2 * std::pow(12.0, s.amount / 100.0) * drive;
        scale = 0.707 / drive;
    }
    double low = 0.0, band = 0.0, smooth = 0.0;
    std::vector<double> out(x.size());
    for (size_t i = 0; i < x.size(); ++i)
    {
        // The order matters: low takes in the new sample first, and the band filter then smooths
        // what low leaves over. That makes a high-pass at lowFreq followed by a low-pass at
        // highFreq.
        low += (x[i] - low) * lc;
        band += ((x[i] - low) - band) * bc;
        double shaped;
        if (s.shape == 0.0f)
        {
            const double u = band * drive;
            shaped = std::min(std::max((1.0 + k * (1.0 - std::fabs(u)) * (1.0 - std::fabs(u))) * u, -1.0), 1.0) * scale;
        }
        else if (s.shape == 1.0f)
        {
            const double u = band * drive + b;
            shaped = scale * u / (std::fabs(u) + k) - offset;
        }
        else
        {
            // The fold approximates a sine; the test holds the cubic itself.
            const double u = band * k + 0.25;
            // Position within the cycle, measured from its peak. The quarter added to u puts band
            // 0 at p = -0.25, where the cubic gives (8 - 24) x 0.0625 + 1 = 0. At p = 0 it gives
            // 1, at p = -0.5 it gives -1.
            const double p = std::fabs(u - std::trunc(u)) - 0.5;
            shaped = ((std::fabs(32.0 * p) - 24.0) * p * p + 1.0) * scale;
        }
        smooth += (shaped - smooth) * sc;
        // The part outside the band is what the input has left after subtracting it, and it
        // bypasses both the shaping and the distLP smoothing.
        out[i] = dry * x[i] + wetGain * smooth + passGain * (x[i] - band);
    }
    return out;
}

TEST(AESingleBandDistortionTest, ParameterTable)
{
    cAESingleBandDistortion plug;
    EXPECT_TRUE(plug.supportsStereo());
    EXPECT_EQ(plug.getNumParams(), 10);
    EXPECT_EQ(plug.getNumMeters(), 0);
    const char* names[] = {"amount", "distDB", "distLP", "highFreq", "lowFreq",
                           "mix",    "passDB", "refLevel", "shape",  "useLegacyBehaviour"};
    for (int32_t i = 0; i < 10; ++i)
        EXPECT_EQ(plug.getParamIndex(names[i]), i) << names[i];
    // Lookup is exact and case-sensitive. The names are in ASCII order, so these probes also fall
    // before the first name ("" and "A") and after the last ("{").
    for (const char* other : {"", "Shape", "shap", "shapes", "{", "A"})
        EXPECT_EQ(plug.getParamIndex(other), -1) << other;

    float min = 5.0f, max = 6.0f;
    plug.getParamRange(8, min, max);
    EXPECT_EQ(min, 0.0f);
    EXPECT_EQ(max, 3.0f);
    plug.getParamRange(7, min, max);
    EXPECT_EQ(min, -100.0f);
    EXPECT_EQ(max, 100.0f);
    plug.getParamRange(2, min, max);
    EXPECT_EQ(min, 20.0f);
    EXPECT_EQ(max, 20000.0f);
    // The earlier calls overwrote both variables, so they get fresh marker values to show that
    // index 9 leaves them alone.
    min = 5.0f;
    max = 6.0f;
    plug.getParamRange(9, min, max);
    EXPECT_EQ(min, 5.0f);
    EXPECT_EQ(max, 6.0f);

    cCommaLocale comma;
    ASSERT_COMMA_LOCALE(comma);
    std::string text;
    EXPECT_TRUE(plug.paramToText(0, text, 49.5f));
    EXPECT_EQ(text, "50");
    // -0.125 is exact in binary, so this is a true tie, and the expected text takes the even
    // digit.
    EXPECT_TRUE(plug.paramToText(7, text, -0.125f));
    EXPECT_EQ(text, "-0.12");
    EXPECT_TRUE(plug.paramToText(1, text, 2.5f));
    EXPECT_EQ(text, "2.50");
    for (const int32_t index : {8, 9, 10})
    {
        text = "kept";
        EXPECT_FALSE(plug.paramToText(index, text, 1.0f));
        EXPECT_EQ(text, "kept");
    }
}

TEST(AESingleBandDistortionTest, MixZeroIsIdentity)
{
    for (const float shape : {0.0f, 1.0f, 2.0f, 3.0f})
    {
        cSettings s;
        s.shape = shape;
        s.mix = 0.0f;
        s.amount = 70.0f;
        cAESingleBandDistortion plug = makeSingleBandPlug(s);
        const std::vector<float> input = singleBandNoise(2048, 1, 1.2f);
        std::vector<float> left = input, right = singleBandNoise(2048, 2, 1.2f);
        const std::vector<float> inRight = right;
        singleBandRunThrough(plug, left, right);
        // Exact equality: with mix 0 both wet gains are 0 and the input gain is 1, so no rounding
        // may creep in.
        EXPECT_EQ(left, input) << shape;
        EXPECT_EQ(right, inRight) << shape;
    }
}

// Shapes 0 to 2 against the description in double, over a table of settings.
TEST(AESingleBandDistortionTest, MatchesTheReference)
{
    std::vector<cSettings> cases;
    for (const float shape : {0.0f, 1.0f, 2.0f})
    {
        for (const float amount : {0.0f, 50.0f, 100.0f})
        {
            cSettings s;
            s.shape = shape;
            s.amount = amount;
            s.distDB = -3.0f;
            s.passDB = 2.0f;
            s.mix = 80.0f;
            s.refLevel = -6.0f;
            s.lowFreq = 150.0f;
            s.highFreq = 4000.0f;
            s.distLP = 6000.0f;
            cases.push_back(s);
        }
    }
    // The lower edge lies above the upper one, which exercises the rule that raises highFreq to
    // lowFreq.
    cSettings crossed;
    crossed.shape = 1.0f;
    crossed.amount = 30.0f;
    crossed.lowFreq = 2000.0f;
    crossed.highFreq = 300.0f;
    cases.push_back(crossed);
    // mix 100 with passDB -100: the shaped band and the rest 100 dB down.
    cSettings quietRest;
    quietRest.shape = 0.0f;
    quietRest.amount = 40.0f;
    quietRest.passDB = -100.0f;
    quietRest.lowFreq = 300.0f;
    quietRest.highFreq = 3000.0f;
    cases.push_back(quietRest);

    for (const float rate : {44100.0f, 96000.0f})
        for (const cSettings& s : cases)
        {
            cAESingleBandDistortion plug = makeSingleBandPlug(s, rate);
            const std::vector<float> input = singleBandNoise(4096, 3, 0.6f);
            // The empty vector selects the mono path of the run helper, matching the reference,
            // which models one channel.
            std::vector<float> mono = input, none;
            singleBandRunThrough(plug, mono, none);
            const std::vector<double> expected = singleBandReference(input, s, rate);
            double worst = 0.0;
            for (size_t i = 0; i < input.size(); ++i)
                worst = std::max(worst, std::fabs(mono[i] - expected[i]));
            EXPECT_LT(worst, 2e-4) << "shape " << s.shape << " amount " << s.amount << " rate " << rate
                                   << " low " << s.lowFreq;
        }
}

// The quantiser: 64 steps per unit at amount 0, one at amount 100, rounding away from zero.
TEST(AESingleBandDistortionTest, QuantiserSteps)
{
    struct cCase
    {
        float amount;
        float refLevel;
        double steps;
    };
    // The step counts follow 64^(1 - amount / 100): 64, 8 and 1. The last case repeats amount 0
    // with a drive of about 2, which narrows the steps without changing their count.
    for (const cCase& c : std::vector<cCase>{{0.0f, 0.0f, 64.0}, {100.0f, 0.0f, 1.0}, {50.0f, 0.0f, 8.0},
                                             {0.0f, -6.0f, 64.0}})
    {
        cSettings s;
        s.shape = 3.0f;
        s.amount = c.amount;
        s.refLevel = c.refLevel;
        cAESingleBandDistortion plug = makeSingleBandPlug(s);
        std::vector<float> one(64, 0.0f), none;
        // One block goes through first, so the values read below come from a plug that has already
        // processed with these settings.
        singleBandRunThrough(plug, one, none);
        const double drive = std::pow(10.0, -c.refLevel / 20.0);
        const double v = c.steps;
        // Multiplied by the RMS of the levels 1 to v, this gives 1 / sqrt(3) divided by the drive,
        // whatever v is. For v = 1 and drive 1 the scale is sqrt(2 / 6), about 0.577.
        const double scale = std::sqrt(2.0 * v * v / ((2.0 * v + 1.0) * (v + 1.0))) / v / drive;
        EXPECT_NEAR(plug.getK(), v * drive, 1e-4 * v) << c.amount;
        EXPECT_NEAR(plug.getScale(), scale, 1e-6) << c.amount;
        const double step = 1.0 / (v * drive);
        struct cPoint
        {
            double band;
            double level;
        };
        // Levels count whole steps, signed. Half a step already gives level 1 and -2.01 steps give
        // -3. Just above a boundary there is a small tolerance: 0.0005 of a step still counts as
        // 0, while 0.002 goes up to 1.
        for (const cPoint& p : std::vector<cPoint>{{0.0, 0.0}, {0.5 * step, 1.0}, {-0.5 * step, -1.0},
                                                   {1.5 * step, 2.0}, {-2.01 * step, -3.0}, {0.0005 * step, 0.0},
                                                   {0.002 * step, 1.0}})
            EXPECT_NEAR(plug.shapeSample(static_cast<float>(p.band)), p.level * scale, 1e-6)
                << c.amount << " " << p.band / step;
    }
}

TEST(AESingleBandDistortionTest, SineFoldZeroAndPeak)
{
    cSettings s;
    s.shape = 2.0f;
    s.amount = 60.0f;
    s.refLevel = 3.0f;
    cAESingleBandDistortion plug = makeSingleBandPlug(s);
    std::vector<float> one(64, 0.0f), none;
    singleBandRunThrough(plug, one, none);
    // 0.2 x 4.441 x 0.708 is about 0.629 cycles per unit, so the peak a quarter cycle away sits at
    // a band value of about 0.398.
    const double k = 0.2 * std::pow(12.0, 0.6) * std::pow(10.0, -3.0 / 20.0);
    EXPECT_NEAR(plug.getK(), k, 1e-6);
    EXPECT_EQ(plug.shapeSample(0.0f), 0.0f);
    EXPECT_NEAR(plug.shapeSample(static_cast<float>(0.25 / k)), plug.getScale(), 1e-6);
    EXPECT_NEAR(plug.getScale(), 0.707 / std::pow(10.0, -3.0 / 20.0), 1e-6);
    EXPECT_NEAR(plug.shapeSample(static_cast<float>(-0.25 / k)), -plug.getScale(), 1e-6);
    // At an eighth of a cycle the cubic gives 0.6875 where a sine gives 0.7071, hence the wide
    // tolerance.
    EXPECT_NEAR(plug.shapeSample(static_cast<float>(0.125 / k)), std::sin(M_PI / 4.0) * plug.getScale(), 0.025);
}

TEST(AESingleBandDistortionTest, ShapeTruncatesAndLegacyChangesNothing)
{
    cSettings s;
    s.shape = 3.7f;
    s.amount = 20.0f;
    cAESingleBandDistortion fraction = makeSingleBandPlug(s);
    EXPECT_EQ(fraction.getShape(), 3);
    s.shape = 3.0f;
    cAESingleBandDistortion whole = makeSingleBandPlug(s);
    cAESingleBandDistortion legacy = makeSingleBandPlug(s);
    legacy.setParam(9, 1.0f);
    std::vector<float> a = singleBandNoise(2048, 4, 0.9f), b = a, c = a, none;
    singleBandRunThrough(fraction, a, none);
    singleBandRunThrough(whole, b, none);
    singleBandRunThrough(legacy, c, none);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b, c);

    // A shape outside 0..3 leaves the audio and the flag alone.
    for (const float outside : {4.0f, -0.5f - 1.0f, std::numeric_limits<float>::quiet_NaN()})
    {
        cAESingleBandDistortion plug = makeSingleBandPlug(s);
        // Set after prepare. 4 lies just past the last shape, and -1.5 stays below 0 whether it is
        // truncated or rounded down.
        plug.setParam(8, outside);
        const std::vector<float> input = singleBandNoise(64, 5, 0.9f);
        std::vector<float> buffer = input;
        bool silent = false;
        plug.process(64, false, silent, buffer.data(), buffer.data());
        EXPECT_EQ(buffer, input) << outside;
    }
}

// A value that is no finite number leaves the parameter as it was: no change, and the output stays finite.
TEST(AESingleBandDistortionTest, NonFiniteValuesChangeNothing)
{
    cSettings s;
    cAESingleBandDistortion plug = makeSingleBandPlug(s);
    std::vector<float> block(64, 0.1f), none;
    singleBandRunThrough(plug, block, none);
    EXPECT_FALSE(plug.isDirty());
    plug.setParam(0, 0.0f);
    EXPECT_FALSE(plug.isDirty()) << "the same value is no change";
    // 0.4 truncates to shape 0, which is already set, so the comparison has to be made on the
    // truncated value.
    plug.setParam(8, 0.4f);
    EXPECT_FALSE(plug.isDirty()) << "the same shape is no change";
    for (const float stray : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()})
    {
        plug.setParam(0, stray);
        EXPECT_FALSE(plug.isDirty()) << stray;
    }
    bool silent = false;
    plug.process(64, false, silent, block.data(), block.data());
    for (const float x : block)
        ASSERT_TRUE(std::isfinite(x));
}

TEST(AESingleBandDistortionTest, LeftOnlyInputLeavesRightSilent)
{
    for (const float shape : {0.0f, 1.0f, 2.0f, 3.0f})
    {
        cSettings s;
        s.shape = shape;
        s.amount = 80.0f;
        cAESingleBandDistortion plug = makeSingleBandPlug(s);
        std::vector<float> left = singleBandNoise(2048, 6, 1.0f), right(2048, 0.0f);
        singleBandRunThrough(plug, left, right);
        // Exact zeros show that the channels keep separate states and that each shape maps 0 to
        // exactly 0, including shape 1 with its bias and shape 2 with its quarter-cycle shift.
        EXPECT_EQ(right, std::vector<float>(2048, 0.0f)) << shape;
    }
}

// After a mono block the right channel continues from the left channel's states.
TEST(AESingleBandDistortionTest, MonoBlockStatesCarryToTheRight)
{
    cSettings s;
    s.shape = 1.0f;
    s.amount = 50.0f;
    s.lowFreq = 100.0f;
    s.highFreq = 2000.0f;
    cAESingleBandDistortion plug = makeSingleBandPlug(s);
    std::vector<float> first = singleBandNoise(64, 7, 0.8f);
    bool silent = false;
    plug.process(64, false, silent, first.data(), first.data());
    std::vector<float> left = singleBandNoise(64, 8, 0.8f), right = left;
    // Both channels now get identical input, so a right channel starting from its own old states
    // instead of the left's would produce different samples.
    plug.process(64, false, silent, left.data(), right.data());
    EXPECT_EQ(left, right);
}

TEST(AESingleBandDistortionTest, SilenceReportedOnceStatesDecay)
{
    cSettings s;
    s.amount = 50.0f;
    s.lowFreq = 40.0f;
    // The low corner frequencies make the filters decay slowly, so there is a tail to observe
    // after the input stops.
    s.distLP = 100.0f;
    cAESingleBandDistortion plug = makeSingleBandPlug(s);
    std::vector<float> left = singleBandNoise(2048, 9, 2.0f), right = singleBandNoise(2048, 10, 2.0f);
    singleBandRunThrough(plug, left, right);
    int processed = 0;
    bool silent = false;
    for (int call = 0; call < 20000 && !silent; ++call)
    {
        std::vector<float> l(64, 0.0f), r(64, 0.0f);
        // On the way in the flag says that the input is silent. The plug clears it while its
        // states still sound and leaves it set once they have died away. The loop limit stops a
        // tail that never ends.
        silent = true;
        plug.process(64, false, silent, l.data(), r.data());
        if (!silent)
            ++processed;
    }
    ASSERT_TRUE(silent);
    EXPECT_GT(processed, 1);

    // Bypass leaves the audio and clears the states: the next silent call is reported at once.
    std::vector<float> loud = singleBandNoise(64, 11, 2.0f);
    const std::vector<float> kept = loud;
    bool flag = false;
    plug.process(64, false, flag, loud.data(), loud.data());
    // The first call overwrote the buffer, so it is refilled before checking that bypass leaves it
    // unchanged.
    loud = kept;
    plug.process(64, true, flag, loud.data(), loud.data());
    EXPECT_EQ(loud, kept);
    std::vector<float> zeros(64, 0.0f);
    flag = true;
    plug.process(64, false, flag, zeros.data(), zeros.data());
    EXPECT_TRUE(flag);
}

// A change of level, mix or shape while a 110 Hz tone plays: the output glides to the new sound instead of
// stepping to it within one sample. The largest step from the change on stays near the larger of the steady
// sounds' largest steps before and after it.
TEST(AESingleBandDistortionTest, ChangesGlideInsteadOfStepping)
{
    struct cCase
    {
        const char* name;
        float from;
        float to;
    };
    for (const cCase c : {cCase{"distDB", 0.0f, 24.0f}, cCase{"distDB", 24.0f, 0.0f}, cCase{"mix", 0.0f, 100.0f},
                          cCase{"passDB", 0.0f, -24.0f}, cCase{"shape", 0.0f, 2.0f}, cCase{"shape", 2.0f, 1.0f}})
        for (const float rate : {44100.0f, 96000.0f})
        {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.from) + " to " + std::to_string(c.to) + " at " +
                         std::to_string(rate));
            cSettings s;
            s.amount = 50.0f;
            s.lowFreq = 60.0f;
            s.highFreq = 5000.0f;
            cAESingleBandDistortion plug = makeSingleBandPlug(s, rate);
            const int32_t index = plug.getParamIndex(c.name);
            plug.setParam(index, c.from);
            // Half a second rounded down to a whole block, 344 x 64 = 22016 frames at 44100 Hz, so
            // that the change falls exactly between two process calls.
            const size_t change = static_cast<size_t>(0.5f * rate) / 64 * 64;
            const size_t length = 2 * change;
            std::vector<float> left(length);
            // At its peak at the change, where the shapes differ most.
            for (size_t i = 0; i < length; ++i)
                left[i] = static_cast<float>(
                    0.5 * std::cos(2.0 * M_PI * 110.0 * (static_cast<double>(i) - static_cast<double>(change)) / rate));
            std::vector<float> right = left;
            for (size_t at = 0; at < length; at += 64)
            {
                if (at == change)
                    plug.setParam(index, c.to);
                bool silent = false;
                plug.process(64, false, silent, left.data() + at, right.data() + at);
            }
            // Largest jump between neighbouring samples whose indices both lie in the range
            // from..to, with to excluded.
            const auto largestStep = [&left](size_t from, size_t to) {
                float step = 0.0f;
                for (size_t i = from + 1; i < to; ++i)
                    step = std::max(step, std::fabs(left[i] - left[i - 1]));
                return step;
            };
            const size_t span = static_cast<size_t>(0.2f * rate);
            // Takes the last 0.2 s before the change and the last 0.2 s of the run, by which time
            // the glide should be over. The larger one counts, because the louder sound makes
            // larger steps by itself.
            const float steady = std::max(largestStep(change - span, change), largestStep(length - span, length));
            // Starts one sample early so that the jump from the last old sample to the first new
            // one is included.
            const float across = largestStep(change - 1, change + span);
            EXPECT_LT(across, 1.5f * steady);
            EXPECT_EQ(left, right);
        }
}

// A call of 66 frames processes all 66 and nothing beyond.
TEST(AESingleBandDistortionTest, FrameCountNotAMultipleOfFour)
{
    cSettings s;
    s.amount = 60.0f;
    s.shape = 1.0f;
    const std::vector<float> input = singleBandNoise(66, 12, 0.9f);
    cAESingleBandDistortion whole = makeSingleBandPlug(s), pieces = makeSingleBandPlug(s);
    std::vector<float> a(input), b(input);
    // Four marker samples behind the 66 real ones reveal any write past the requested count.
    a.resize(70, 9.0f);
    bool silent = false;
    whole.process(66, false, silent, a.data(), a.data());
    pieces.process(64, false, silent, b.data(), b.data());
    // The remaining two frames continue from the states the first call left, so the split run must
    // match the single call bit for bit.
    pieces.process(2, false, silent, b.data() + 64, b.data() + 64);
    for (size_t i = 66; i < 70; ++i)
        EXPECT_EQ(a[i], 9.0f);
    a.resize(66);
    EXPECT_EQ(a, b);
}

} // namespace
