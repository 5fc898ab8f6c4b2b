/*
 * Exercises a stereo distortion plug from outside and compares its output with exact copies of the
 * input, with a second instance, or with reference models computed in double precision. The usual
 * path is to set parameters by name, prepare the plug at a sample rate, then feed it 64-frame
 * calls that overwrite the buffers in place. The silent flag travels both ways: it tells the plug
 * that the input is silent and comes back false while there is still output. Filter memories and
 * smoothers carry over from call to call, so two instances compare equal only when their settings
 * and their whole input history match.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../../utilities/CommaLocale.h"
#include "platform/plugs/AEPlugRegistry.h"
#include "platform/plugs/MagicDistortion.h"
#include "platform/plugs/SingleBandDistortion.h"

namespace
{

// The fixed seed makes the sequence repeatable: the same three arguments give the same samples
// again, which the comparisons between two plugs rely on. Left and right get different seeds in
// the stereo tests, so a mix-up of the channels would show.
std::vector<float> noise(size_t length, unsigned seed, float amplitude)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    std::vector<float> samples(length);
    for (float& s : samples)
        s = uniform(generator);
    return samples;
}

// One parameter by its public name. makePlug turns the name into an index, so the tests don't
// depend on the order of the parameter table, apart from those that pass an index directly.
struct cSetting
{
    const char* name;
    float value;
};

/** A prepared plug with the named parameters set. */
cAEMagicDistortion makePlug(const std::vector<cSetting>& settings, float rate = 44100.0f)
{
    cAEMagicDistortion plug;
    for (const cSetting& s : settings)
    {
        const int32_t index = plug.getParamIndex(s.name);
        // An ASSERT can't be used here because it returns without a value, and this function
        // returns a plug. A misspelt name is therefore reported and the loop goes on.
        EXPECT_GE(index, 0) << s.name;
        plug.setParam(index, s.value);
    }
    // The values are set before prepare, so the plug starts out on them instead of changing to
    // them while it plays. The 64 matches the call size used by runThrough.
    plug.prepare(64, true, rate);
    return plug;
}

/** Runs left and right (stereo, or mono when right is empty) through in 64-frame calls. */
void runThrough(cAEMagicDistortion& plug, std::vector<float>& left, std::vector<float>& right)
{
    // Frames after the last full 64 stay unprocessed, so callers pass lengths that are multiples
    // of 64. Otherwise the end of the buffer would still hold the input.
    for (size_t at = 0; at + 64 <= left.size(); at += 64)
    {
        bool silent = false;
        float* l = left.data() + at;
        // For mono, both channel arguments point at the same samples.
        plug.process(64, false, silent, l, right.empty() ? l : right.data() + at);
        // A failed ASSERT leaves this helper and not the calling test, which goes on with a partly
        // processed buffer.
        ASSERT_FALSE(silent);
    }
}

TEST(AEMagicDistortionTest, ParameterTable)
{
    cAEMagicDistortion plug;
    EXPECT_TRUE(plug.supportsStereo());
    EXPECT_EQ(plug.getNumParams(), 10);
    EXPECT_EQ(plug.getNumMeters(), 0);
    // The index of a parameter is its place in this alphabetical list, and the tests that call
    // setParam with a bare number depend on it: 0 is "amount" and 7 is "refLevel".
    const char* names[] = {"amount", "distDB", "distLP", "highFreq", "lowFreq",
                           "mix",    "passDB", "refLevel", "shape",  "useLegacyBehaviour"};
    for (int32_t i = 0; i < 10; ++i)
        EXPECT_EQ(plug.getParamIndex(names[i]), i) << names[i];
    // Near misses: a wrong capital, a name cut short, a name with something added, and the empty
    // string. The lookup has to match the whole name exactly and answers -1 otherwise.
    for (const char* other : {"", "Amount", "amoun", "amountx", "zzz", "a", "mix ", "useLegacyBehaviourX"})
        EXPECT_EQ(plug.getParamIndex(other), -1) << other;

    struct cRange
    {
        int32_t index;
        float min;
        float max;
    };
    for (const cRange& r : std::vector<cRange>{{0, 0, 100}, {1, -100, 100}, {2, 20, 20000}, {3, 20, 20000},
                                               {4, 20, 20000}, {5, 0, 100}, {6, -100, 100}, {7, -100, 100},
                                               {8, 0, 3}, {9, 0, 1}})
    {
        // -1 is none of the expected bounds, so a range that was never written fails the
        // comparison.
        float min = -1.0f, max = -1.0f;
        plug.getParamRange(r.index, min, max);
        EXPECT_EQ(min, r.min) << r.index;
        EXPECT_EQ(max, r.max) << r.index;
    }
    // An index outside the table must leave both outputs as they were, hence two start values that
    // can be recognised afterwards.
    float min = 7.0f, max = 8.0f;
    plug.getParamRange(10, min, max);
    plug.getParamRange(-1, min, max);
    EXPECT_EQ(min, 7.0f);
    EXPECT_EQ(max, 8.0f);

    // With a locale that writes decimals with a comma, the texts below must still come out with a
    // point.
    cCommaLocale comma;
    ASSERT_COMMA_LOCALE(comma);
    struct cText
    {
        int32_t index;
        float value;
        const char* text;
    };
    // Percentages and frequencies round to whole numbers, so 12.6 reads "13", while the level
    // parameters keep two decimals, so -3.456 reads "-3.46".
    for (const cText& t : std::vector<cText>{{0, 12.6f, "13"}, {1, -3.456f, "-3.46"}, {2, 1234.4f, "1234"},
                                             {5, 99.5f, "100"}, {6, 0.5f, "0.50"}, {7, 6.0f, "6.00"}})
    {
        std::string text;
        EXPECT_TRUE(plug.paramToText(t.index, text, t.value)) << t.index;
        EXPECT_EQ(text, t.text) << t.index;
    }
    // Shape and the legacy switch have no text of their own, and 10 and -1 are no parameters. In
    // each case the call returns false and must not touch the string.
    for (const int32_t index : {8, 9, 10, -1})
    {
        std::string text = "kept";
        EXPECT_FALSE(plug.paramToText(index, text, 1.0f)) << index;
        EXPECT_EQ(text, "kept");
    }
}

// Mix 0: the mix weight starts at 0 after prepare and stays there.
TEST(AEMagicDistortionTest, MixZeroIsIdentityFromPrepareOn)
{
    for (const float shape : {0.0f, 1.0f, 2.0f, 3.0f})
    {
        // The high amount makes the distorted signal differ clearly from the input. The output can
        // then equal the input bit for bit only if the weight is 0 from the first sample.
        cAEMagicDistortion plug = makePlug({{"mix", 0.0f}, {"amount", 80.0f}, {"shape", shape}});
        const std::vector<float> inLeft = noise(4096, 1, 1.5f), inRight = noise(4096, 2, 1.5f);
        std::vector<float> left = inLeft, right = inRight;
        runThrough(plug, left, right);
        EXPECT_EQ(left, inLeft) << shape;
        EXPECT_EQ(right, inRight) << shape;
    }
}

/** The two splits, as described, in double: returns x - band per sample of a mono signal. */
std::vector<double> lowAndHigh(const std::vector<float>& x, double lowFreq, double highFreq, double rate)
{
    // A one-pole coefficient: 200 Hz at 44100 Hz gives 1 - exp(-0.0285), about 0.028. The
    // frequency is capped just below half the sample rate.
    const double lc = 1.0 - std::exp(-2.0 * M_PI * std::min(lowFreq / rate, 0.49999));
    // The upper corner is raised to the lower one when the two are crossed, the same rule that
    // HighCornerBelowLowActsAsLow checks.
    const double bc = 1.0 - std::exp(-2.0 * M_PI * std::min(std::max(lowFreq, highFreq) / rate, 0.49999));
    double low = 0.0, band = 0.0;
    std::vector<double> rest(x.size());
    for (size_t i = 0; i < x.size(); ++i)
    {
        // The order matters: the low part is updated first, and the band is then a low-pass of
        // what remains after subtracting the new value. Using the previous low value would shift
        // the result by a sample and miss the tolerance-based comparison.
        low += (x[i] - low) * lc;
        band += ((x[i] - low) - band) * bc;
        // Subtracting the band from the input leaves everything below and above it, so band and
        // rest always add up to the input again.
        rest[i] = x[i] - band;
    }
    return rest;
}

// distDB -100 with passDB 0 and mix 100: the low and high parts only.
TEST(AEMagicDistortionTest, DistortedBandMutedLeavesLowAndHighParts)
{
    for (const float rate : {44100.0f, 96000.0f})
    {
        // A level of -100 dB is a factor of 0.00001, so even a distorted band of amplitude 1 stays
        // well below the tolerance of 1e-4 used further down.
        cAEMagicDistortion plug =
            makePlug({{"distDB", -100.0f}, {"lowFreq", 200.0f}, {"highFreq", 3000.0f}, {"amount", 50.0f}}, rate);
        const std::vector<float> input = noise(16384, 4, 0.5f);
        std::vector<float> mono = input, none;
        runThrough(plug, mono, none);
        const std::vector<double> expected = lowAndHigh(input, 200.0, 3000.0, rate);
        // Once the mix weight has risen to 1 (50 Hz smoothing: well within 8192 samples).
        for (size_t i = 8192; i < input.size(); ++i)
            ASSERT_NEAR(mono[i], expected[i], 1e-4) << rate << " " << i;
    }
}

TEST(AEMagicDistortionTest, HighCornerBelowLowActsAsLow)
{
    // The first plug has its high corner at 100 Hz, below the low corner of 1000 Hz. It must
    // behave exactly like the second one, where both are 1000 Hz.
    cAEMagicDistortion crossed = makePlug({{"highFreq", 100.0f}, {"lowFreq", 1000.0f}});
    cAEMagicDistortion equal = makePlug({{"highFreq", 1000.0f}, {"lowFreq", 1000.0f}});
    std::vector<float> a = noise(1024, 6, 0.7f), b = a, none;
    runThrough(crossed, a, none);
    runThrough(equal, b, none);
    // For 1000 Hz at 44100 Hz this is 1 - exp(-0.1425), about 0.133, and both splits must arrive
    // at it.
    const double expected = 1.0 - std::exp(-2.0 * M_PI * 1000.0 / 44100.0);
    EXPECT_NEAR(crossed.getLowCoefficient(), expected, 1e-6);
    EXPECT_NEAR(crossed.getBandCoefficient(), expected, 1e-6);
    EXPECT_EQ(a, b);
}

// "shape" truncates; a shape outside 0..3 leaves the audio untouched.
TEST(AEMagicDistortionTest, ShapeIsTruncatedAndOutsideShapesPassAudio)
{
    cAEMagicDistortion fraction = makePlug({{"shape", 2.7f}, {"amount", 60.0f}});
    cAEMagicDistortion whole = makePlug({{"shape", 2.0f}, {"amount", 60.0f}});
    EXPECT_EQ(fraction.getShape(), 2);
    std::vector<float> a = noise(2048, 7, 0.9f), b = a, none;
    const std::vector<float> input = a;
    runThrough(fraction, a, none);
    runThrough(whole, b, none);
    EXPECT_EQ(a, b);
    // Guards the comparison above: two plugs that passed the audio through untouched would also
    // agree with each other.
    EXPECT_NE(a, input);

    // NaN and 1e20 have no defined result when cast to an integer, so these values test the
    // handling before the conversion as well as the range check.
    for (const float outside : {5.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), 1e20f})
    {
        cAEMagicDistortion plug = makePlug({{"shape", outside}, {"amount", 60.0f}});
        std::vector<float> left = input, right = input;
        runThrough(plug, left, right);
        EXPECT_EQ(left, input) << outside;
        EXPECT_EQ(right, input) << outside;
    }
}

// Only exactly 1 selects the legacy forms: at 96 kHz the slew stage differs.
TEST(AEMagicDistortionTest, LegacyOnlyAtExactlyOne)
{
    const std::vector<float> input = noise(4096, 8, 0.8f);
    std::vector<std::vector<float>> outputs;
    // 0.9 shows that the switch is neither rounded nor compared with one half: its output has to
    // equal that of 0 sample for sample.
    for (const float legacy : {0.0f, 0.9f, 1.0f})
    {
        cAEMagicDistortion plug =
            makePlug({{"shape", 1.0f}, {"amount", 70.0f}, {"useLegacyBehaviour", legacy}}, 96000.0f);
        std::vector<float> mono = input, none;
        runThrough(plug, mono, none);
        EXPECT_EQ(plug.getSlewStage(0).isInterpolating(), legacy != 1.0f) << legacy;
        outputs.push_back(mono);
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_NE(outputs[0], outputs[2]);
}

TEST(AEMagicDistortionTest, RefLevelChangesTextNotSound)
{
    cAEMagicDistortion plain = makePlug({{"amount", 40.0f}});
    cAEMagicDistortion referenced = makePlug({{"amount", 40.0f}});
    std::vector<float> a = noise(512, 10, 0.9f), b = a, none;
    runThrough(plain, a, none);
    runThrough(referenced, b, none);
    // The calls before this have taken up all pending settings, so the flag seen after setParam
    // comes from that one change.
    ASSERT_FALSE(referenced.isDirty());
    referenced.setParam(7, -12.0f);
    EXPECT_TRUE(referenced.isDirty());
    std::string text;
    ASSERT_TRUE(referenced.paramToText(7, text, -12.0f));
    EXPECT_EQ(text, "-12.00");
    // Both plugs have processed the same samples up to here and differ in the reference level
    // alone, so any difference between c and d would come from it.
    std::vector<float> c = noise(4096, 11, 0.9f), d = c;
    runThrough(plain, c, none);
    runThrough(referenced, d, none);
    EXPECT_EQ(c, d);
}

// Only the current shape's stages are configured; shape 3 gives its slew stage a x 0.33.
TEST(AEMagicDistortionTest, UpdateConfiguresTheCurrentShapeOnly)
{
    cAEMagicDistortion plug = makePlug({{"amount", 100.0f}});
    std::vector<float> mono = noise(64, 12, 0.5f), none;
    // The stages take their settings during process, so one call has to run before the targets can
    // be read.
    runThrough(plug, mono, none);
    EXPECT_EQ(plug.getShaperStage(0).getDriveTarget(), 0.0f) << "shape 0's stage stays unconfigured";
    // Amount 100 is a = 1, which gives 0.3 * e^3, about 6.03.
    EXPECT_NEAR(plug.getShaperStage(1).getDriveTarget(), 0.3 * std::exp(3.0), 1e-5);
    EXPECT_NEAR(plug.getIntegratorStage(1).getDriveTarget(), 0.03 * std::exp(2.0), 1e-6);
    // The slew stage receives 0.33 in place of a. That makes s about 1.56 and the drive 10^1.165 *
    // 1.56, about 22.84.
    const double s = 0.3 * std::exp(5.0 * 0.33);
    EXPECT_NEAR(plug.getSlewStage(1).getDriveTarget(), std::pow(10.0, 0.33 / 2.0 + 1.0) * s, 1e-4);

    // A change of amount alone reconfigures at the start of the next call, not before.
    plug.setParam(0, 0.0f);
    // setParam has only stored the new amount, so the stage still reports the target that belongs
    // to a = 1.
    EXPECT_NEAR(plug.getShaperStage(1).getDriveTarget(), 0.3 * std::exp(3.0), 1e-5);
    runThrough(plug, mono, none);
    EXPECT_NEAR(plug.getShaperStage(1).getDriveTarget(), 0.3, 1e-7);
}

// After loud input, silent calls are processed until the memories fall to
// 1e-6; then the plug returns at once with silent set.
TEST(AEMagicDistortionTest, SilenceAfterLoudInputEndsTheTail)
{
    // The low corner of 50 Hz makes for a long tail. That split alone loses about 0.7 % per sample
    // and needs some 1940 samples, about 30 calls, to fall by a factor of a million.
    cAEMagicDistortion plug = makePlug({{"amount", 50.0f}, {"lowFreq", 50.0f}});
    std::vector<float> left = noise(4096, 13, 2.0f), right = noise(4096, 14, 2.0f);
    runThrough(plug, left, right);
    int processed = 0;
    bool silent = false;
    // The bound keeps the test from hanging if the memories never fall far enough; the assertion
    // after the loop reports that case.
    for (int call = 0; call < 20000 && !silent; ++call)
    {
        std::vector<float> l(64, 0.0f), r(64, 0.0f);
        // Set to true before each call because the input is silent. The plug turns it to false for
        // as long as its tail still sounds, so the flag has to be set anew every time.
        silent = true;
        plug.process(64, false, silent, l.data(), r.data());
        if (!silent)
            ++processed;
    }
    ASSERT_TRUE(silent) << "the tail never ended";
    EXPECT_GT(processed, 1) << "the tail was played";
    // From now on a silent call touches nothing.
    std::vector<float> marked(64, 0.0f);
    for (int call = 0; call < 3; ++call)
    {
        bool flag = true;
        plug.process(64, false, flag, marked.data(), marked.data());
        EXPECT_TRUE(flag);
    }
    EXPECT_EQ(marked, std::vector<float>(64, 0.0f));
}

// reset returns shape 3 to a fresh plug's state, its stages included.
TEST(AEMagicDistortionTest, ResetGivesAFreshPlugsOutput)
{
    for (const float shape : {0.0f, 1.0f, 2.0f, 3.0f})
    {
        cAEMagicDistortion used = makePlug({{"amount", 75.0f}, {"shape", shape}}, 96000.0f);
        std::vector<float> loudLeft = noise(4096, 15, 1.5f), loudRight = noise(4096, 16, 1.5f);
        runThrough(used, loudLeft, loudRight);
        // There is no second prepare here: reset alone must clear the filters, smoothers and
        // stages that the loud noise has filled. The comparison is exact, so even a small
        // remainder would show.
        used.reset();
        cAEMagicDistortion fresh = makePlug({{"amount", 75.0f}, {"shape", shape}}, 96000.0f);
        std::vector<float> a = noise(2048, 17, 0.7f), b = a, c = noise(2048, 18, 0.7f), d = c;
        runThrough(used, a, c);
        runThrough(fresh, b, d);
        EXPECT_EQ(a, b) << shape;
        EXPECT_EQ(c, d) << shape;
    }
}

// Each channel keeps its own memories: a silent right channel stays exactly silent.
TEST(AEMagicDistortionTest, LeftOnlyInputLeavesRightSilent)
{
    for (const float shape : {0.0f, 1.0f, 2.0f, 3.0f})
    {
        cAEMagicDistortion plug = makePlug({{"amount", 90.0f}, {"shape", shape}});
        std::vector<float> left = noise(4096, 19, 1.0f), right(4096, 0.0f);
        runThrough(plug, left, right);
        EXPECT_EQ(right, std::vector<float>(4096, 0.0f)) << shape;
    }
}

// A call of 66 frames processes all 66 and nothing beyond: the same as 64 then 2.
TEST(AEMagicDistortionTest, FrameCountNotAMultipleOfFour)
{
    const std::vector<float> input = noise(66, 20, 0.9f);
    cAEMagicDistortion whole = makePlug({{"amount", 50.0f}});
    cAEMagicDistortion pieces = makePlug({{"amount", 50.0f}});
    std::vector<float> a(input), b(input);
    // The six extra samples hold a marker value. 66 is sixteen groups of four plus two, so a loop
    // that rounded up to 68 would overwrite the first two markers.
    a.resize(72, 9.0f);
    bool silent = false;
    whole.process(66, false, silent, a.data(), a.data());
    silent = false;
    pieces.process(64, false, silent, b.data(), b.data());
    // The second call continues from the memories the first one left, so cutting the signal in two
    // must not change a single sample.
    pieces.process(2, false, silent, b.data() + 64, b.data() + 64);
    for (size_t i = 66; i < 72; ++i)
        EXPECT_EQ(a[i], 9.0f) << i;
    a.resize(66);
    EXPECT_EQ(a, b);
    // The last frame must really have been processed, and not just have been left alone in both
    // plugs.
    EXPECT_NE(a[65], input[65]);
}

TEST(AEMagicDistortionTest, BypassLeavesAudioAndClearsSplits)
{
    cAEMagicDistortion plug = makePlug({{"amount", 50.0f}});
    std::vector<float> loud = noise(1024, 21, 2.0f), none;
    runThrough(plug, loud, none);
    const std::vector<float> input = noise(64, 22, 1.0f);
    std::vector<float> buffer = input;
    bool silent = false;
    // With bypass on, the samples must come back unchanged although the plug still holds memories
    // from the loud noise.
    plug.process(64, true, silent, buffer.data(), buffer.data());
    EXPECT_EQ(buffer, input);
    // The splits were cleared: a silent call right after returns at once.
    std::vector<float> zeros(64, 0.0f);
    // If the memories had survived the bypass, this call would play their tail and return with the
    // flag false.
    silent = true;
    plug.process(64, false, silent, zeros.data(), zeros.data());
    EXPECT_TRUE(silent);
}

// A change of level or shape while a 110 Hz tone plays: the output glides to the new sound instead of
// stepping to it within one sample, and a shape picked again does not start from what its stages held when
// last used. The largest step from the change on stays near the larger of the steady sounds' largest steps
// before and after it.
TEST(AEMagicDistortionTest, ChangesGlideInsteadOfStepping)
{
    struct cCase
    {
        const char* name;
        float from;
        float to;
    };
    for (const cCase c : {cCase{"distDB", 0.0f, 24.0f}, cCase{"distDB", 24.0f, 0.0f}, cCase{"passDB", 0.0f, -24.0f},
                          cCase{"shape", 3.0f, 0.0f}, cCase{"shape", 0.0f, 2.0f}, cCase{"shape", 2.0f, 3.0f}})
        for (const float rate : {44100.0f, 96000.0f})
        {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.from) + " to " + std::to_string(c.to) + " at " +
                         std::to_string(rate));
            cAEMagicDistortion plug = makePlug({{"amount", 50.0f}, {"lowFreq", 60.0f}, {"highFreq", 5000.0f}}, rate);
            const int32_t index = plug.getParamIndex(c.name);
            const int32_t shape = plug.getParamIndex("shape");
            // Rounded down to a whole number of calls, since the change is made between two calls:
            // 22050 becomes 22016 at 44100 Hz, and 48000 stays as it is at 96000 Hz.
            const size_t change = static_cast<size_t>(0.5f * rate) / 64 * 64;
            const size_t length = 2 * change;
            // At its peak at the change, where the shapes differ most.
            std::vector<float> left(length);
            // The cosine is centred on the change, so its phase there is 0 and the sample is at
            // its maximum of 0.5.
            for (size_t i = 0; i < length; ++i)
                left[i] = static_cast<float>(
                    0.5 * std::cos(2.0 * M_PI * 110.0 * (static_cast<double>(i) - static_cast<double>(change)) / rate));
            std::vector<float> right = left;
            // Every shape's stages have played a while before the tone settles on the first value.
            const size_t warm = change / 2;
            for (size_t at = 0; at < length; at += 64)
            {
                // In the shape cases, each call of the warm-up plays the next shape in turn, so
                // every stage holds old memories by the time it is picked again. The level cases
                // keep their shape throughout.
                if (at < warm && index == shape)
                    plug.setParam(shape, static_cast<float>(at / 64 % 4));
                if (at == warm)
                    plug.setParam(index, c.from);
                if (at == change)
                    plug.setParam(index, c.to);
                bool silent = false;
                plug.process(64, false, silent, left.data() + at, right.data() + at);
            }
            // Returns the largest difference between neighbouring samples from one position up to,
            // but not including, the other. This is a measure of how abrupt the signal is.
            const auto largestStep = [&left](size_t from, size_t to) {
                float step = 0.0f;
                for (size_t i = from + 1; i < to; ++i)
                    step = std::max(step, std::fabs(left[i] - left[i - 1]));
                return step;
            };
            // 0.2 seconds hold 22 periods of the 110 Hz tone, so the steepest part of the waveform
            // is sure to be included.
            const size_t span = static_cast<size_t>(0.2f * rate);
            // Measured just before the change and at the very end of the run, when the glide is
            // long over.
            const float steady = std::max(largestStep(change - span, change), largestStep(length - span, length));
            // Starts one sample early so that the step from the last old sample to the first new
            // one is counted, which is where a jump would sit.
            const float across = largestStep(change - 1, change + span);
            EXPECT_LT(across, 1.5f * steady);
            EXPECT_EQ(left, right);
        }
}

/** Shape 0 of the plug, mono, from the descriptions, in double. */
std::vector<double> shaperShapeReference(const std::vector<float>& x, double a, double distDB, double passDB,
                                         double mix, double lowFreq, double highFreq, double distLP, double rate)
{
    // The two helpers return different things: onePole gives the share of the input taken in per
    // sample, pole gives the share of the memory that is kept. Their caps below half the sample
    // rate differ too, and neither can stand in for the other.
    const auto onePole = [rate](double f) { return 1.0 - std::exp(-2.0 * M_PI * std::min(f / rate, 0.49999)); };
    const auto pole = [rate](double f) { return std::exp(-2.0 * M_PI * std::min(0.499 * rate, f) / rate); };
    // A one-pole low-pass that also takes in a little of the previous input. Its memories start at
    // 0, so a constant input fades in instead of being there at once.
    struct cTwoTap
    {
        double p, b, c, y = 0.0, previous = 0.0;
        double step(double in)
        {
            y = p * y + b * in + c * previous;
            previous = in;
            return y;
        }
    };
    // Takes the difference between neighbouring inputs, so a constant input dies away to 0.
    struct cHighPass
    {
        double p, b, y = 0.0, previous = 0.0;
        double step(double in)
        {
            y = p * y + b * in - b * previous;
            previous = in;
            return y;
        }
    };
    const auto twoTap = [&](double f) {
        // Dividing by 1.12 makes up for the extra tap of 0.12, so the gain for a constant input is
        // exactly 1. The smoothers need this to settle on their target itself.
        const double p = pole(f), b = (1.0 - p) / 1.12;
        return cTwoTap{p, b, 0.12 * b};
    };
    // The factor (p + 1) / 2 gives the high-pass a gain of 1 at half the sample rate.
    const auto highPass = [&](double f) { return cHighPass{pole(f), (pole(f) + 1.0) * 0.5}; };
    cTwoTap driveSmoother = twoTap(50.0), makeupSmoother = twoTap(50.0), mixSmoother = twoTap(50.0);
    // The second corner moves with the amount, from 7 Hz at a = 0 to 57 Hz at a = 1, while the
    // low-pass after it falls from 9000 to 4000 Hz.
    cHighPass first = highPass(25.0), second = highPass(50.0 * a + 7.0);
    cTwoTap lowPass = twoTap(9000.0 - 5000.0 * a);
    // The make-up falls as the drive rises. With a = 0.4 the drive is about 0.996 and the make-up
    // about 1.41; with a = 1 they are about 6.03 and 0.33.
    const double drive = 0.3 * std::exp(3.0 * a), makeup = (a + 1.0) / drive;
    const double lc = onePole(lowFreq), bc = onePole(std::max(lowFreq, highFreq)), dc = onePole(distLP);
    const double distGain = std::pow(10.0, distDB / 20.0), passGain = std::pow(10.0, passDB / 20.0);
    // Both branches invert, but only negative input is bent by the arctangent: 1 becomes -1, while
    // -1 becomes about 0.785. Since the first pass turns the signal over, the second one bends the
    // other half.
    const auto halfWave = [](double u) { return u > 0.0 ? -u : std::atan(-u); };
    double low = 0.0, band = 0.0, lp = 0.0;
    std::vector<double> out(x.size());
    for (size_t i = 0; i < x.size(); ++i)
    {
        low += (x[i] - low) * lc;
        band += ((x[i] - low) - band) * bc;
        // The smoothers advance once per sample and both passes share the result. Stepping them
        // inside each pass would make them run at double speed.
        const double d = driveSmoother.step(drive), m = makeupSmoother.step(makeup);
        const double y1 = first.step(halfWave(d * band) * m);
        const double y2 = second.step(halfWave(d * y1) * m);
        lp += (lowPass.step(y2) - lp) * dc;
        const double w = mixSmoother.step(mix / 100.0);
        // The weight fades between the untouched input and the processed sum. It starts near 0 and
        // settles at 0.7 for a mix of 70, so the first samples are almost dry.
        out[i] = (1.0 - w) * x[i] + w * (distGain * lp + passGain * (x[i] - band));
    }
    return out;
}

// Shape 0 end to end: splits, shaper stage, band low-pass, gains and the mix smoother.
TEST(AEMagicDistortionTest, ShaperShapeMatchesTheReference)
{
    for (const float rate : {44100.0f, 96000.0f})
        for (const float amount : {0.0f, 40.0f, 100.0f})
        {
            // The two gains differ on purpose, about 2.0 for 6 dB and 0.63 for -4 dB, so swapping
            // them would be noticed.
            cAEMagicDistortion plug = makePlug({{"shape", 0.0f}, {"amount", amount}, {"distDB", 6.0f},
                                                {"passDB", -4.0f}, {"mix", 70.0f}, {"lowFreq", 120.0f},
                                                {"highFreq", 5000.0f}, {"distLP", 3000.0f}},
                                               rate);
            const std::vector<float> input = noise(8192, 23, 0.8f);
            std::vector<float> mono = input, none;
            runThrough(plug, mono, none);
            const std::vector<double> expected =
                shaperShapeReference(input, amount / 100.0, 6.0, -4.0, 70.0, 120.0, 5000.0, 3000.0, rate);
            double worst = 0.0;
            // The comparison begins at the first sample, so the fade-in of the three smoothers has
            // to match the reference as well as the settled sound.
            for (size_t i = 0; i < input.size(); ++i)
                worst = std::max(worst, std::fabs(mono[i] - expected[i]));
            EXPECT_LT(worst, 1e-4) << rate << " " << amount;
        }
}

// The two names differ by a prefix and lead to different classes, so the concrete type is checked
// with a cast. Names are case-sensitive, and an unknown one gives a null pointer.
TEST(AEMagicDistortionTest, RegistryNamesBothDistortions)
{
    const pAEPlug magic = createAEPlug("magicDistort");
    const pAEPlug single = createAEPlug("distort");
    EXPECT_NE(dynamic_cast<cAEMagicDistortion*>(magic.get()), nullptr);
    EXPECT_NE(dynamic_cast<cAESingleBandDistortion*>(single.get()), nullptr);
    EXPECT_EQ(createAEPlug("Distort"), nullptr);
}

} // namespace
