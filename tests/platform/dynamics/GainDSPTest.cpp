/*
 * Checks the gain code without a block graph: parsing of the argument text, the product of the
 * terms, the channel count taken from the input, and the ramp that moves the applied gain.
 * process() takes the target gain, the incoming signal flag, two channel spans and whether a drive
 * step keeps the chain pulled, and returns the outgoing flag. The ramp carries its gain and
 * whether the last batch was silent from call to call, so what a batch does depends on the one
 * before. Tests therefore start from a new ramp or from rampAtUnity().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "platform/dynamics/GainDSP.h"
#include "utilities/Exceptions.h"

namespace
{
constexpr int kRampBatch = cGainRamp::kBatchSize;
using std::numbers::pi;

// A flat copy of a parsed term, so that expected terms can be written as short brace lists and
// compared.
struct Term
{
    std::string key;
    bool inverted;
    bool isSwitch;
};

std::vector<Term> terms(const cGainArguments& args)
{
    std::vector<Term> out;
    for (const cGainTermSpec& spec : args.terms)
        out.push_back({spec.key, spec.kind.inverted, spec.kind.isSwitch});
    return out;
}

// Has to share the namespace of Term, because comparing two vectors looks up the element operator
// by argument type.
bool operator==(const Term& a, const Term& b)
{
    return a.key == b.key && a.inverted == b.inverted && a.isSwitch == b.isSwitch;
}

std::vector<float> noiseBatch(unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> out(kRampBatch);
    for (float& v : out)
        v = dist(rng);
    return out;
}

// Two channels of one batch, with spans for the ramp over both.
struct Batch
{
    std::vector<float> left, right;
    // These point into left and right, so a copied Batch would still work on the samples of the
    // original.
    float* pointers[2];

    // The second seed gives the right channel other noise, which exposes a channel processed twice
    // or mixed up with the other.
    explicit Batch(unsigned seed) : left(noiseBatch(seed)), right(noiseBatch(seed + 100))
    {
        pointers[0] = left.data();
        pointers[1] = right.data();
    }
    std::span<float* const> channels() { return {pointers, 2}; }
};
// A ramp prepared at 44.1 kHz that has passed one batch at unity gain.
cGainRamp rampAtUnity(unsigned seed)
{
    cGainRamp ramp;
    ramp.prepare(44100.0f);
    Batch start(seed);
    // A new ramp takes its first target at once, so this single call leaves the gain at exactly 1
    // and the next different target has to ramp.
    ramp.process(1.0f, 1.0f, start.channels(), start.channels(), true);
    return ramp;
}
} // namespace

TEST(GainDSPTest, ParseArguments)
{
    struct Row
    {
        const char* text;
        int channels;
        bool fromInput;
        std::vector<Term> terms;
    };
    // The colon after the count is optional, and all digits belong to the count: "#16Gain" is 16
    // channels and the key "Gain". Markers may stand anywhere in a term and are removed, so
    // "A!b$c!" is the key "Abc", inverted and a switch.
    const Row rows[] = {
        {"OutGain", 2, false, {{"OutGain", false, false}}},
        {"#1:OutGain", 1, false, {{"OutGain", false, false}}},
        {"#1OutGain", 1, false, {{"OutGain", false, false}}},
        {"#i:OutGain", 2, true, {{"OutGain", false, false}}},
        {"#iOutGain", 2, true, {{"OutGain", false, false}}},
        {":OutGain", 2, false, {{"OutGain", false, false}}},
        {"LoShaperGain*!Mute", 2, false, {{"LoShaperGain", false, false}, {"Mute", true, false}}},
        {"Level*$Flip", 2, false, {{"Level", false, false}, {"Flip", false, true}}},
        {"A!b$c!", 2, false, {{"Abc", true, true}}},
        {"#12:Gain", 12, false, {{"Gain", false, false}}},
        {"#16Gain*!X", 16, false, {{"Gain", false, false}, {"X", true, false}}},
        {"#0:Gain", 0, false, {{"Gain", false, false}}},
        {"#2", 2, false, {}},
        {"#2:", 2, false, {}},
        {":", 2, false, {}},
    };
    for (const Row& row : rows)
    {
        const cGainArguments args = parseGainArguments(row.text);
        // Text without any term, such as ":" or "#2", still does not count as empty. The
        // difference matters because a block with an empty argument makes its own gain parameter.
        EXPECT_FALSE(args.empty) << row.text;
        EXPECT_EQ(args.channelCount, row.channels) << row.text;
        EXPECT_EQ(args.channelsFromInput, row.fromInput) << row.text;
        EXPECT_EQ(terms(args), row.terms) << row.text;
    }
    EXPECT_TRUE(parseGainArguments("").empty);
}

TEST(GainDSPTest, ParseArgumentsRefusesBadChannelCounts)
{
    // Refused are a missing number, a letter other than "i", a sign, a leading space and a number
    // too large for an int. The largest int itself still parses.
    for (const char* text : {"#", "#:Gain", "#x:Gain", "#-1:Gain", "# 2:Gain", "#99999999999:Gain"})
        EXPECT_THROW(parseGainArguments(text), xRZFormatException) << text;
    EXPECT_EQ(parseGainArguments("#2147483647:G").channelCount, 2147483647);
}

TEST(GainDSPTest, ProductOfTerms)
{
    const cGainTermKind plain{false, false}, inverted{true, false}, flip{false, true}, invertedFlip{true, true};
    struct Row
    {
        std::vector<cGainTermKind> kinds;
        std::vector<float> values;
        float product;
    };
    // Kinds and values pair up by index, and no terms give the neutral 1. Two switches at 1 cancel
    // each other: 0.8 * -1 * -1 = 0.8. An inverted switch at 0.2 becomes 0.8, which is at least
    // 0.5 and flips the sign; at 0.6 it becomes 0.4 and does not.
    const Row rows[] = {
        {{}, {}, 1.0f},
        {{plain}, {0.3f}, 0.3f},
        {{inverted}, {0.25f}, 0.75f},
        {{plain, inverted}, {0.5f, 0.25f}, 0.375f},
        {{plain, flip}, {0.8f, 0.5f}, -0.8f},
        {{plain, flip}, {0.8f, 0.4999f}, 0.8f},
        {{plain, flip, flip}, {0.8f, 1.0f, 1.0f}, 0.8f},
        {{plain, invertedFlip}, {0.8f, 0.2f}, -0.8f},
        {{plain, invertedFlip}, {0.8f, 0.6f}, 0.8f},
    };
    for (const Row& row : rows)
        EXPECT_EQ(gainProduct(row.kinds, row.values), row.product);
}

TEST(GainDSPTest, ChannelsFromInputCount)
{
    struct Row
    {
        float value;
        int channels;
    };
    // Fractions are cut off, negative values and NaN give 0, and large values stop at 2. The
    // limits have to apply before the conversion, because casting NaN or 1e30 to an int is
    // undefined in C++.
    for (const Row& row : {Row{1.0f, 1}, Row{2.0f, 2}, Row{1.9f, 1}, Row{6.0f, 2}, Row{0.0f, 0}, Row{-1.0f, 0},
                           Row{std::nanf(""), 0}, Row{1e30f, 2}})
        EXPECT_EQ(gainChannelsFromInputCount(row.value), row.channels) << row.value;
}

TEST(GainDSPTest, RampCoefficient)
{
    for (float rate : {22050.0f, 44100.0f, 96000.0f})
    {
        cGainRamp ramp;
        ramp.prepare(rate);
        EXPECT_NEAR(ramp.getCoefficient(), 1.0 - std::exp(-2.0 * pi * 20.0 / rate), 1e-7) << rate;
    }
    cGainRamp tiny;
    tiny.prepare(10.0f);
    // At a rate of 10 the ratio 20 / rate would be 2, so it is held at 0.49999. That gives a
    // coefficient of about 0.957 where the plain formula would give almost 1.
    EXPECT_NEAR(tiny.getCoefficient(), 1.0 - std::exp(-2.0 * pi * 0.49999), 1e-6);
}

TEST(GainDSPTest, SteadyGains)
{
    cGainRamp ramp;
    ramp.prepare(44100.0f);
    // Unity: bit-identical.
    Batch unity(1);
    const std::vector<float> original = unity.left;
    EXPECT_EQ(ramp.process(1.0f, 1.0f, unity.channels(), unity.channels(), true), 1.0f);
    EXPECT_EQ(unity.left, original);
    // A steady gain multiplies every sample of every channel once.
    Batch half(2);
    const std::vector<float> left = half.left, right = half.right;
    // A fresh ramp is needed here: the old one rests at 1 and would glide to 0.5 instead of
    // applying it from the first sample.
    ramp = cGainRamp();
    ramp.prepare(44100.0f);
    ramp.process(0.5f, 1.0f, half.channels(), half.channels(), true);
    for (int n = 0; n < kRampBatch; ++n)
    {
        ASSERT_EQ(half.left[n], left[n] * 0.5f);
        ASSERT_EQ(half.right[n], right[n] * 0.5f);
    }
    // The batch's signal flag is a gain that joins the product.
    Batch scaled(3);
    const std::vector<float> in = scaled.left;
    ramp = cGainRamp();
    ramp.prepare(44100.0f);
    // Target and incoming flag multiply to 0.5 * 0.5 = 0.25. That goes into the samples, and the
    // flag returned is 1, so the gain is not applied again further on.
    EXPECT_EQ(ramp.process(0.5f, 0.5f, scaled.channels(), scaled.channels(), true), 1.0f);
    EXPECT_EQ(scaled.left[5], in[5] * 0.25f);
}

TEST(GainDSPTest, RampFromOneToHalfTakesAbout136Milliseconds)
{
    const double rate = 44100.0;
    cGainRamp ramp;
    ramp.prepare(static_cast<float>(rate));
    Batch first(4);
    ramp.process(1.0f, 1.0f, first.channels(), first.channels(), true);

    // Reference in double: each step moves the gain c of the way, one step per two samples.
    const double c = 1.0 - std::exp(-2.0 * pi * 20.0 / rate);
    double g = 1.0;
    int rampBatches = 0;
    for (int b = 0; b < 400; ++b)
    {
        Batch batch(10 + b);
        const std::vector<float> left = batch.left, right = batch.right;
        // Read before process(), since the gain left by the previous batch decides whether this
        // batch ramps or snaps.
        const float before = ramp.getGain();
        ASSERT_EQ(ramp.process(0.5f, 1.0f, batch.channels(), batch.channels(), true), 1.0f);
        if (std::fabs(double(before) - 0.5) <= 0.0001)
        {
            // Snapped: exactly half from here on.
            for (int n = 0; n < kRampBatch; ++n)
                ASSERT_EQ(batch.left[n], left[n] * 0.5f);
            EXPECT_EQ(ramp.getGain(), 0.5f);
            break;
        }
        ++rampBatches;
        for (int step = 0; step < cGainRamp::kRampSteps; ++step)
        {
            g += (0.5 - g) * c;
            // Checking the even sample on the left and the odd one on the right shows that both
            // samples of a pair, in both channels, share one gain step.
            ASSERT_NEAR(batch.left[2 * step], left[2 * step] * g, 1e-5);
            ASSERT_NEAR(batch.right[2 * step + 1], right[2 * step + 1] * g, 1e-5);
        }
    }
    // 0.5 * (1 - c)^n <= 0.0001 after n steps; 32 steps per batch.
    const double steps = std::ceil(std::log(0.0001 / 0.5) / std::log(1.0 - c));
    const double expectedBatches = std::ceil(steps / cGainRamp::kRampSteps);
    EXPECT_NEAR(rampBatches, expectedBatches, 1.0);
    EXPECT_NEAR(rampBatches * kRampBatch / rate, 0.136, 0.003);
}

TEST(GainDSPTest, MuteRampsDownThenGoesSilent)
{
    // Two equal ramps get the same calls and differ only in the last argument, so the flag and the
    // samples can be compared at the same point of the fade.
    cGainRamp registered = rampAtUnity(5), unregistered = rampAtUnity(5);
    int batches = 0;
    float flag = 1.0f;
    while (flag != 0.0f && batches < 1000)
    {
        Batch batch(6);
        flag = registered.process(0.0f, 1.0f, batch.channels(), batch.channels(), true);
        ++batches;
    }
    EXPECT_EQ(flag, 0.0f);
    EXPECT_GT(batches, 10); // ramped down first
    EXPECT_EQ(registered.getGain(), 0.0f);

    // Without the drive step to keep the chain pulled, a zero gain zero-fills and stays signal.
    for (int b = 0; b < batches - 1; ++b)
    {
        Batch batch(6);
        unregistered.process(0.0f, 1.0f, batch.channels(), batch.channels(), false);
    }
    Batch last(7);
    EXPECT_EQ(unregistered.process(0.0f, 1.0f, last.channels(), last.channels(), false), 1.0f);
    EXPECT_EQ(last.left, std::vector<float>(kRampBatch, 0.0f));
    EXPECT_EQ(last.right, std::vector<float>(kRampBatch, 0.0f));
}

TEST(GainDSPTest, SilentInputResetsTheGain)
{
    cGainRamp ramp = rampAtUnity(8);
    Batch silent(9);
    const std::vector<float> untouched = silent.left;
    EXPECT_EQ(ramp.process(0.3f, 0.0f, silent.channels(), silent.channels(), true), 0.0f);
    // Silence is told by the flag alone: the noise in the buffer is neither read as signal nor
    // cleared.
    EXPECT_EQ(silent.left, untouched);
    EXPECT_EQ(ramp.getGain(), 0.0f);
    // A finished mute also leaves a gain of 0, but the next batch then ramps up. After a silent
    // input it must not, so the gain alone cannot tell the two cases apart.
    EXPECT_TRUE(ramp.wasLastBatchSilent());
    // The next sounding batch takes the full target at once.
    Batch next(10);
    const std::vector<float> in = next.left;
    ramp.process(0.3f, 1.0f, next.channels(), next.channels(), true);
    for (int n = 0; n < kRampBatch; ++n)
        ASSERT_EQ(next.left[n], in[n] * 0.3f);
}

TEST(GainDSPTest, RampOnlyOverTheStagesChannels)
{
    cGainRamp ramp = rampAtUnity(11);
    // A channel count below 1: only the gain advances.
    Batch batch(12);
    const std::vector<float> left = batch.left;
    // With no channels to work on, the gain still takes its 32 steps and ends near 0.5 + 0.5 *
    // 0.913 = 0.956, which lies between the bounds below.
    ramp.process(0.5f, 1.0f, batch.channels(), std::span<float* const>(), true);
    EXPECT_EQ(batch.left, left);
    EXPECT_LT(ramp.getGain(), 1.0f);
    EXPECT_GT(ramp.getGain(), 0.5f);
}

TEST(GainDSPTest, UnorderedGainDoesNotStickInTheRamp)
{
    cGainRamp ramp = rampAtUnity(13);
    Batch bad(14);
    // A NaN taken into the running gain would stay there, since each later step adds to the old
    // value and NaN plus anything is NaN. The 200 batches that follow are more than a full ramp
    // from 0 to 1 needs.
    ramp.process(std::numeric_limits<float>::quiet_NaN(), 1.0f, bad.channels(), bad.channels(), true);
    for (int b = 0; b < 200; ++b)
    {
        Batch batch(15);
        ramp.process(1.0f, 1.0f, batch.channels(), batch.channels(), true);
    }
    EXPECT_EQ(ramp.getGain(), 1.0f);
}
