/*
 * Checks a transient shaper block against a double-precision model of the same algorithm, and
 * checks its parameters, indication, reset and coefficients separately. The input is a looped
 * pattern of decaying noise hits that can be recomputed from the sample position. Tests set
 * parameters through env, build a block with makeShaper and call run with rising timestamps; run
 * delivers the parameters before it pulls. The model keeps state from sample to sample, so it has
 * to be fed every sample once and in order, alongside the block.
 */
#include "platform/dynamics/TransientShaperBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "ChainBlockTestSupport.h"
#include "platform/dynamics/TransientShaperDSP.h"

using namespace ChainTest;

namespace
{

// Glide lengths and indication windows are counted in batches, so their expected values depend on
// this size.
constexpr int32_t kShaperBatch = Block::kBatchSize;
constexpr double kShaperRate = 44100.0;

// A synthetic drum hit every 8192 samples: a noise burst decaying with a 30 ms time constant,
// different noise on the right channel.
std::vector<float> makeHits(size_t length, uint32_t seed)
{
    // A fixed seed repeats the same noise within a run, and the expected values are derived from
    // that same noise.
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> out(length);
    // The time constant is 0.03 * 44100 = 1323 samples. The envelope falls from 0.5 to about 0.18
    // there and to about 0.001 just before the next hit.
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<float>(0.5 * std::exp(-double(i % 8192) / (0.03 * kShaperRate))) * noise(generator);
    return out;
}

float hits(int64_t n, int32_t c)
{
    // Made on first use: the test program starts once per case, and a global would be made at every start.
    static const std::vector<float> left = makeHits(8192 * 4, 1);
    static const std::vector<float> right = makeHits(8192 * 4, 2);
    const auto& v = c == 0 ? left : right;
    // The table holds four hits, 32768 samples, and then repeats without a break in the 8192
    // spacing.
    return v[static_cast<size_t>(n) % v.size()];
}

// The coefficient of a one-pole follower at f hertz, in double.
double onePole(double f) { return 1.0 - std::exp(-2.0 * M_PI * f / kShaperRate); }

// The middle-value curve, in double.
double curve(double x, double m, double c) { return m * x / (1.0 - c * x - m); }

// The zero-latency shaper written out in double from its description: side chain, envelopes, gains.
class cReferenceShaper
{
public:
    // Amounts are fixed for the object's life: coefficients are worked out once, here, and gain
    // only advances the state.
    cReferenceShaper(double a, double s, double envTime) : envTime(envTime)
    {
        // The attack ratio r is 0.0125 at a = 0, 1 at 0.5, 4 at 0.75 and 40 at 1.
        const double r = a < 0.5 ? 0.0125 + 0.9875 * curve(2 * a, 0.22845088, 0.5430982)
                                 : 1 + 39 * curve(2 * (a - 0.5), 0.07692308, 0.84615386);
        const double fA = 4 * 0.66 * 0.66 * (a <= 0.5 ? 10 : 5);
        const double fR = 4 * 0.66 * 0.66 * (a <= 0.5 ? 2.5 : 1.5);
        // Only one of the pair is sped up. A raised attack (r > 1) quickens B, so B2 / A2 rises
        // above 1 on an onset; a lowered one quickens A, so the ratio drops below 1.
        cAttA = onePole(std::max(1.0, 1 / r) * fA);
        cAttB = onePole(std::max(1.0, r) * fA);
        cRel = onePole(fR);
        sign = a >= 0.5 ? 1 : -1;
        // The sustain ratio q is 1/3 at s = 0, 1 at 0.5 and 3.4 at 1. Above 0.5 it speeds up the
        // release of S, so T2 / S2 grows in the tail; below 0.5 it speeds up T instead.
        const double q = s < 0.5 ? 1.0 / 3 + 2.0 / 3 * curve(2 * s, 0.6111111, -0.22222221)
                                 : 1 + 2.4 * curve(2 * (s - 0.5), 0.3333333, 0.33333337);
        const double sf = (3 - 0.18 * std::pow(2 * std::fabs(0.5 - s), 2.5)) * 0.49 * 1.24;
        cSusAtt = onePole(142.80498);
        cS1 = onePole(std::max(1.0, q) * sf);
        cS2 = onePole(std::max(1.0, 1 / q) * sf);
        // A hold time pushes w further from neutral in the direction of the attack, by at most
        // 0.12 at envTime 1.
        const double w = a + sign * 0.12 * envTime;
        // The make-up runs from 1.92 at w = 0 through 1 at 0.5 down to 0.32 at 1, countering the
        // gain that the attack adds or removes.
        makeUp = w < 0.5 ? 1.92 - 0.92 * curve(2 * w, 0.6086956, -0.21739125)
                         : 1 - 0.68 * curve(2 * (w - 0.5), 0.6617647, -0.32352936);
        p = std::exp(-2 * M_PI * 80 / kShaperRate);
        // Peaking lift at 3 kHz, Q 0.2, 12.3 dB.
        const double w0 = 2 * M_PI * 3000 / kShaperRate, alpha = std::sin(w0) / (2 * 0.2), A = std::pow(10.0, 12.3 / 40);
        const double a0 = 1 + alpha / A;
        b0 = (1 + alpha * A) / a0;
        b1 = -2 * std::cos(w0) / a0;
        b2 = (1 - alpha * A) / a0;
        a1 = -2 * std::cos(w0) / a0;
        a2 = (1 - alpha / A) / a0;
        // The held gain changes by this factor per sample, with a time constant of half of
        // envTime: at 0.05 s that is 25 ms. With a raised attack the factor is below 1 and with a
        // lowered one above 1, so the held gain gives way in either case.
        k = envTime > 0 ? std::exp((1 / kShaperRate) / (envTime * -0.5) * sign) : 1;
    }

    // Takes the sum of the channels and returns the gain for that one sample. Each call advances
    // every filter and envelope, so a skipped or repeated sample would shift all later results.
    double gain(double in)
    {
        // A one-pole high-pass at 80 Hz, which comes before the peaking filter.
        const double h = p * hy + (in - hx) * (1 + p) / 2;
        hx = in;
        hy = h;
        const double y = b0 * h + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = h;
        y2 = y1;
        y1 = y;
        // The small offset keeps every envelope above zero, so the divisions by A2 and S2 stay
        // defined in silence.
        const double x = std::fabs(y) + 0.00001;
        A1 += (x - A1) * (A1 < x ? cAttA : cRel);
        // The second stage follows a rise at once and smooths only the fall.
        A2 += (A1 - A2) * (A2 < A1 ? 1 : cRel);
        B1 += (x - B1) * (B1 < x ? cAttB : cRel);
        B2 += (B1 - B2) * (B2 < B1 ? 1 : cRel);
        double g = B2 / A2;
        if (envTime > 0)
        {
            // Takes the new ratio when it is at least as strong as the held one in the direction
            // of sign; otherwise the held value stands and keeps drifting by k.
            if (!(sign * (g - held) < 0))
                held = g;
            g = held;
            held *= k;
        }
        else if (sign * (makeUp * g - 1) < 0)
            g = 1 / makeUp;
        // The release aims at 1.4 times the input, so the envelope slows its fall sooner than with
        // a plain follower. T1 below follows the same rule with cS2 in place of cS1.
        S1 += ((x < S1 ? 1.4 * x : x) - S1) * (S1 > x ? cS1 : cSusAtt);
        S2 = S2 > S1 ? S2 + (1.4 * S1 - S2) * cS1 : S1;
        T1 += ((T1 > x ? 1.4 * x : x) - T1) * (x < T1 ? cS2 : cSusAtt);
        T2 = T2 > T1 ? T2 + (1.4 * T1 - T2) * cS2 : T1;
        return g * makeUp * T2 / S2;
    }

    double makeUp = 1;

private:
    double envTime;
    double cAttA, cAttB, cRel, cSusAtt, cS1, cS2, sign, p, k;
    double b0, b1, b2, a1, a2;
    double hx = 0, hy = 0, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    // All envelopes start at the same floor that gain adds to its input, so both ratios begin at
    // 1.
    double A1 = 1e-5, A2 = 1e-5, B1 = 1e-5, B2 = 1e-5, S1 = 1e-5, S2 = 1e-5, T1 = 1e-5, T2 = 1e-5;
    double held = 1;
};

// Several blocks can share the one source and environment, told apart by their parameter prefix.
class TransientShaperBlockTest : public ::testing::Test
{
protected:
    // Prepares at kShaperRate, the rate the model is built on. A test that needs another rate has
    // to prepare the block again.
    Block::pBlock makeShaper(const std::string& prefix = "TS_", const std::string& argument = "")
    {
        Block::pBlock block =
            Block::createTransientShaperBlock(env.args("cTransientShaper", "Root/" + prefix, prefix, argument));
        BlockTest::connect(source, "out", block, "in");
        block->prepare(static_cast<float>(kShaperRate));
        return block;
    }

    static Block::cTransientShaperBlock& shaper(const Block::pBlock& block)
    {
        return static_cast<Block::cTransientShaperBlock&>(*block);
    }

    // Unlike a running counter, the timestamp is the caller's, so two blocks can be pulled over
    // the same stretch of input.
    void run(const Block::pBlock& block, int32_t timeStamp, Block::cAudioBatchBuffer& batch)
    {
        env.deliver();
        pullBatch(block, "out", batch, timeStamp);
    }

    cChainEnvironment env;
    std::shared_ptr<cFunctionSource> source =
        std::make_shared<cFunctionSource>(env.args("cSource", "Root/Source"), hits);
    Block::cAudioBatchBuffer out{2};
};

} // namespace

TEST_F(TransientShaperBlockTest, KeysAreMadeInOrderWithTheirDefaults)
{
    const Block::pBlock block = makeShaper();
    // Two keys carry no prefix: every block made in the same environment uses the same reset
    // counter and window flag.
    const char* order[] = {"TS_Enable", "FX_ResetCounter", "TS_Attack", "TS_AttackDecayEnvTime",
                           "TS_Decay",  "TS_GuiFeedback",  "GuiWindowIsOpen"};
    const float defaults[] = {0.0f, 0.0f, 0.5f, 0.0f, 0.5f, 0.5f, 0.0f};
    int previous = -1;
    for (size_t i = 0; i < std::size(order); ++i)
    {
        SCOPED_TRACE(order[i]);
        const int id = env.store->find(order[i]);
        // Starting from -1 makes this fail for a missing key too, since find gives -1 for one.
        ASSERT_GT(id, previous);
        previous = id;
        EXPECT_EQ(env.store->getFloat(id), defaults[i]);
    }
    EXPECT_EQ(env.get("TS_GuiFeedback.AudioToGui"), 1.0f);
    EXPECT_NE(env.store->find("TS_Attack.meta"), -1);
}

TEST_F(TransientShaperBlockTest, DisabledPassesTheInputAndSendsTheNeutralIndication)
{
    const Block::pBlock block = makeShaper();
    env.set("TS_Enable", 1.0f);
    env.set("TS_Attack", 1.0f);
    env.set("GuiWindowIsOpen", 1.0f);
    float highest = 0.0f;
    for (int32_t b = 0; b < 64; ++b)
    {
        run(block, b * kShaperBatch, out);
        highest = std::max(highest, env.get("TS_GuiFeedback"));
    }
    EXPECT_GT(highest, 0.55f) << "a raised attack shows a gain above unity";
    // Makes sure the indication has really left neutral, so that the 0.5 at the end proves it was
    // sent again.
    EXPECT_NE(env.get("TS_GuiFeedback"), 0.5f);

    env.set("TS_Enable", 0.49f);
    // Sixteen batches are one full indication period, enough for a new value to go out after the
    // switch.
    for (int32_t b = 64; b < 80; ++b)
    {
        run(block, b * kShaperBatch, out);
        for (int32_t c = 0; c < 2; ++c)
            for (int32_t i = 0; i < kShaperBatch; ++i)
                ASSERT_EQ(out.fChannels[c][i], hits(b * kShaperBatch + i, c));
    }
    EXPECT_EQ(env.get("TS_GuiFeedback"), 0.5f);
}

TEST_F(TransientShaperBlockTest, NeutralAmountsLeaveTheBatchUntouched)
{
    const Block::pBlock block = makeShaper();
    env.set("TS_Enable", 1.0f);
    env.set("GuiWindowIsOpen", 1.0f);
    // 200 batches are 12800 samples, long enough to cover the attack of a second hit at 8192.
    for (int32_t b = 0; b < 200; ++b)
    {
        run(block, b * kShaperBatch, out);
        for (int32_t c = 0; c < 2; ++c)
            for (int32_t i = 0; i < kShaperBatch; ++i)
                ASSERT_EQ(out.fChannels[c][i], hits(b * kShaperBatch + i, c)) << b;
    }
    EXPECT_EQ(shaper(block).getCoeffs().makeUp, 1.0f);
    EXPECT_EQ(env.get("TS_GuiFeedback"), 0.5f);
}

// The block against the shaper written out in double, for amounts and hold times on both sides of
// neutral: pins every coefficient, the side-chain filters, the hold and the make-up.
TEST_F(TransientShaperBlockTest, OutputFollowsTheReferenceShaper)
{
    struct Case
    {
        float attack, decay, envTime;
    };
    for (const Case& c : {Case{0.8f, 0.3f, 0.0f}, Case{0.2f, 0.7f, 0.0f}, Case{1.0f, 0.5f, 0.05f},
                          Case{0.1f, 0.9f, 0.1f}, Case{0.5f, 0.0f, 0.0f}})
    {
        SCOPED_TRACE(::testing::Message() << c.attack << " " << c.decay << " " << c.envTime);
        env.set("TS_Enable", 1.0f);
        env.set("TS_Attack", c.attack);
        env.set("TS_Decay", c.decay);
        env.set("TS_AttackDecayEnvTime", c.envTime);
        // A new block for each case starts with fresh envelopes, as the model on the next line
        // does.
        const Block::pBlock block = makeShaper();
        cReferenceShaper reference(c.attack, c.decay, c.envTime);
        double worst = 0.0;
        double strongest = 0.0;
        for (int32_t b = 0; b < 8192 * 2 / kShaperBatch; ++b)
        {
            run(block, b * kShaperBatch, out);
            for (int32_t i = 0; i < kShaperBatch; ++i)
            {
                const int64_t n = int64_t(b) * kShaperBatch + i;
                const double g = reference.gain(double(hits(n, 0)) + double(hits(n, 1)));
                // The logarithm treats a boost and a cut alike. The limit of 0.1 below stands for
                // a gain above about 1.105 or below 0.905 at some sample.
                strongest = std::max(strongest, std::fabs(std::log(g)));
                for (int32_t ch = 0; ch < 2; ++ch)
                    worst = std::max(worst, std::fabs(out.fChannels[ch][i] - hits(n, ch) * g));
            }
        }
        EXPECT_LT(worst, 2e-4);
        EXPECT_GT(strongest, 0.1) << "the case must shape";
    }
}

// With neutral amounts the gain is the make-up alone; a hold time moves its target, and the make-up
// glides there in (int)(R * 0.04 / 64) + 1 equal steps.
TEST_F(TransientShaperBlockTest, MakeUpGlidesToItsNewValue)
{
    for (const double rate : {44100.0, 96000.0})
    {
        SCOPED_TRACE(rate);
        env.set("TS_Enable", 1.0f);
        env.set("TS_AttackDecayEnvTime", 0.0f);
        const Block::pBlock block = makeShaper();
        block->prepare(static_cast<float>(rate));
        int32_t stamp = 0;
        // Settles at make-up 1 first, so that the hold time arrives as a change and not as a
        // starting value.
        for (int32_t b = 0; b < 4; ++b, stamp += kShaperBatch)
            run(block, stamp, out);
        env.set("TS_AttackDecayEnvTime", 1.0f);
        // w = 0.5 + 0.12 = 0.62: 1 - 0.68 C(0.24; 0.6617647, -0.32352936).
        const double target = 1.0 - 0.68 * curve(2 * 0.12, 0.6617647, -0.32352936);
        // 44100 * 0.04 / 64 is 27.6, cut to 27, so the glide takes 28 steps; at 96000 it takes 61.
        const int length = static_cast<int>(rate * 0.04 / 64);
        for (int k = 1; k <= length + 3; ++k, stamp += kShaperBatch)
        {
            run(block, stamp, out);
            // The loop runs two batches past the glide, which would catch an overshoot.
            const double expected = k <= length + 1 ? 1.0 + (target - 1.0) * k / (length + 1) : target;
            for (const float g : shaper(block).getGains())
                ASSERT_NEAR(g, expected, 1e-5) << k;
        }
    }
}

TEST_F(TransientShaperBlockTest, RaisedAttackWithoutHoldNeverCuts)
{
    env.set("TS_Enable", 1.0f);
    env.set("TS_Attack", 1.0f);
    const Block::pBlock block = makeShaper();
    float largest = 0.0f;
    for (int32_t b = 0; b < 8192 * 3 / kShaperBatch; ++b)
    {
        run(block, b * kShaperBatch, out);
        for (const float g : shaper(block).getGains())
        {
            // The tolerance is for rounding: 1 / makeUp times makeUp can land just under 1.
            ASSERT_GE(g, 1.0f - 1e-6f) << b;
            largest = std::max(largest, g);
        }
    }
    EXPECT_GT(largest, 1.5f);
}

TEST_F(TransientShaperBlockTest, MonoBlockDetectsAndShapesChannelZeroOnly)
{
    env.set("TS_Enable", 1.0f);
    env.set("TS_Attack", 0.9f);
    env.set("M_Enable", 1.0f);
    // Both blocks need equal amounts, since their outputs are compared sample by sample for
    // equality.
    env.set("M_Attack", 0.9f);
    // A stereo block fed the left channel alone sees the same side chain as the mono block.
    source->wave = [](int64_t n, int32_t c) { return c == 0 ? hits(n, 0) : 0.0f; };
    const Block::pBlock stereo = makeShaper("TS_");
    const Block::pBlock mono = makeShaper("M_", "mono");
    Block::cAudioBatchBuffer monoOut{1};
    bool shaped = false;
    for (int32_t b = 0; b < 200; ++b)
    {
        run(stereo, b * kShaperBatch, out);
        run(mono, b * kShaperBatch, monoOut);
        ASSERT_EQ(monoOut.fNumChannels, 1);
        for (int32_t i = 0; i < kShaperBatch; ++i)
        {
            ASSERT_EQ(monoOut.fChannels[0][i], out.fChannels[0][i]);
            // Guards against an empty success, as two blocks that merely pass the input would also
            // agree.
            shaped = shaped || monoOut.fChannels[0][i] != hits(b * kShaperBatch + i, 0);
        }
    }
    EXPECT_TRUE(shaped);
}

TEST_F(TransientShaperBlockTest, ResetCounterResetsEveryShaperOfTheGraph)
{
    env.set("A_Enable", 1.0f);
    env.set("A_Attack", 0.8f);
    env.set("B_Enable", 1.0f);
    env.set("B_Decay", 0.2f);
    const Block::pBlock a = makeShaper("A_");
    const Block::pBlock b = makeShaper("B_");
    Block::cAudioBatchBuffer other{2};
    for (int32_t n = 0; n < 40; ++n)
    {
        run(a, n * kShaperBatch, out);
        run(b, n * kShaperBatch, other);
    }
    // Shows that the envelopes have risen, without which the reset below would prove nothing.
    for (const auto& block : {a, b})
        EXPECT_GT(shaper(block).getEnvelopes()[0], 0.001f);

    env.set("FX_ResetCounter", 3.0f);
    // No batch is pulled after this, so the reset has to happen on delivery and not in the next
    // processing call.
    env.deliver();
    for (const auto& block : {a, b})
        for (const float e : shaper(block).getEnvelopes())
            EXPECT_EQ(e, 0.00001f);
}

TEST_F(TransientShaperBlockTest, IndicationIsTheStrongestLogGainOfSixteenBatches)
{
    struct Case
    {
        float smallest, largest, expected;
    };
    // The indication is 0.5 + 0.2 * ln(gain), limited to 0..1: e gives 0.7, exp(2.5) gives 1, and
    // exp(-3) would give -0.1 and so stops at 0.
    const float e = std::exp(1.0f);
    // In the case of 1 / e and 1.2 the logarithms are -1 and 0.18; the cut is larger in size, so
    // the result is 0.3.
    for (const Case& c : {Case{1.0f, 1.0f, 0.5f}, Case{1.0f, e, 0.7f}, Case{1.0f, std::exp(2.5f), 1.0f},
                          Case{1.0f, std::exp(4.0f), 1.0f}, Case{1.0f / e, 1.2f, 0.3f},
                          Case{std::exp(-3.0f), 1.0f, 0.0f}})
    {
        SCOPED_TRACE(c.largest);
        Block::cShaperGainIndication indication;
        float value = -1.0f;
        for (int i = 0; i < 15; ++i)
        {
            // The extreme sits in the middle of the period, so an indication that looked only at
            // the last batch would fail.
            indication.addBatch(i == 7 ? c.smallest : 1.0f, i == 7 ? c.largest : 1.0f);
            ASSERT_FALSE(indication.tick(true, value));
        }
        indication.addBatch(1.0f, 1.0f);
        ASSERT_TRUE(indication.tick(true, value));
        EXPECT_NEAR(value, c.expected, 1e-6f);
        // Sending clears the kept value, so a strong batch does not show again in the next period.
        EXPECT_EQ(indication.getKept(), 0.0f);
    }

    // With the window closed the strongest gain is kept until it opens.
    Block::cShaperGainIndication indication;
    float value = -1.0f;
    indication.addBatch(1.0f, e);
    // The batch count goes on while the window is closed: 40 closed ticks, 7 open ones and the
    // last make 48, three full periods, so the final tick is the one that sends.
    for (int i = 0; i < 40; ++i)
        EXPECT_FALSE(indication.tick(false, value));
    for (int i = 0; i < 7; ++i)
        indication.tick(true, value);
    indication.addBatch(1.0f, 1.0f);
    EXPECT_TRUE(indication.tick(true, value));
    EXPECT_NEAR(value, 0.7f, 1e-6f);
}

TEST_F(TransientShaperBlockTest, CoefficientsComeFromTheSharedPlainStep)
{
    const float inv = 1.0f / static_cast<float>(kShaperRate);
    // Attack at or below 0.5: fA = 17.424002, fR = 4.3560004; above: 8.712001 and 2.6136003.
    const cTransientShaperPlainCoeffs neutral = plainShaperCoeffs(0.5f, 0.5f, 0.66f, 0.49f, 0.0f, inv);
    EXPECT_NEAR(neutral.cAttA, onePole(17.424002), 1e-6);
    EXPECT_NEAR(neutral.cAttB, onePole(17.424002), 1e-6);
    EXPECT_NEAR(neutral.cRel, onePole(4.3560004), 1e-7);
    const cTransientShaperPlainCoeffs raised = plainShaperCoeffs(0.75f, 0.5f, 0.66f, 0.49f, 0.0f, inv);
    EXPECT_NEAR(raised.cAttA, onePole(8.712001), 1e-6);
    EXPECT_NEAR(raised.cAttB, onePole(4.0 * 8.712001), 1e-5); // the attack ratio is 4 at 0.75
    EXPECT_NEAR(raised.cRel, onePole(2.6136003), 1e-7);

    // The block and the FX shaper's detector hold exactly what the shared step gives.
    env.set("TS_Enable", 1.0f);
    env.set("TS_Attack", 0.8f);
    env.set("TS_Decay", 0.3f);
    env.set("TS_AttackDecayEnvTime", 0.02f);
    const Block::pBlock block = makeShaper();
    // One batch has to run so that the amounts are delivered and the block is in use before its
    // coefficients are read.
    run(block, 0, out);
    const cTransientShaperPlainCoeffs expected = plainShaperCoeffs(0.8f, 0.3f, 0.66f, 0.49f, 0.02f, inv);
    const cTransientShaperPlainCoeffs& got = shaper(block).getCoeffs();
    EXPECT_EQ(got.cAttA, expected.cAttA);
    EXPECT_EQ(got.cAttB, expected.cAttB);
    EXPECT_EQ(got.cRel, expected.cRel);
    EXPECT_EQ(got.cS1, expected.cS1);
    EXPECT_EQ(got.cS2, expected.cS2);
    EXPECT_EQ(got.sign, expected.sign);
    EXPECT_EQ(got.makeUp, expected.makeUp);

    cTransientShaperFXDetector detector;
    detector.prepare(static_cast<float>(kShaperRate));
    std::array<float, kShaperBatch> left{}, right{};
    left[3] = 0.5f;
    float* channels[] = {left.data(), right.data()};
    // One delay line per channel, each given its size before the detector receives it.
    std::vector<cFixedDelayLineBase<float>> lines(2);
    for (auto& line : lines)
    {
        line.setMaxSize(8);
        line.setSize(8);
    }
    cTransientShaperFXSettings settings;
    settings.attack = 0.8f;
    settings.sustain = 0.3f;
    settings.attackDecayEnvTime = 0.02f;
    detector.process(settings, channels, lines);
    // Uses the amounts the detector reports as applied, so the comparison does not depend on their
    // having reached the settings.
    const cTransientShaperPlainCoeffs fx = plainShaperCoeffs(detector.getAppliedAttack(), detector.getAppliedSustain(),
                                                             0.66f, 0.49f, 0.02f, inv);
    EXPECT_EQ(detector.getPlainCoeffs().cAttA, fx.cAttA);
    EXPECT_EQ(detector.getPlainCoeffs().makeUp, fx.makeUp);
}
