#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "platform/dynamics/TransientShaperDSP.h"

namespace
{
using std::numbers::pi;
constexpr int kDetectorBatch = cTransientShaperFXDetector::kBatchSize;

// The middle-value curve, in double.
double dspCurve(double x, double m, double c)
{
    return m * x / (1.0 - c * x - m);
}

double coef(double f, double rate)
{
    return 1.0 - std::exp(-2.0 * pi * f / rate);
}

// Runs the detector over mono or stereo signals batch by batch, as the block does once enabled.
struct ShaperRig
{
    cTransientShaperFXDetector detector;
    std::vector<cFixedDelayLineBase<float>> lines;
    std::vector<std::vector<float>> gains; // per batch

    ShaperRig(float rate, int latency, size_t channels) : lines(channels)
    {
        detector.prepare(rate);
        for (auto& line : lines)
        {
            line.setMaxSize(latency);
            line.setSize(latency);
        }
    }

    // Processes whole batches of the signals in place; settings may change per batch through update.
    template <typename Update>
    void run(std::vector<std::vector<float>>& signals, cTransientShaperFXSettings settings, Update update)
    {
        const size_t batches = signals[0].size() / kDetectorBatch;
        std::vector<float*> channels(signals.size());
        for (size_t b = 0; b < batches; ++b)
        {
            update(b, settings);
            for (size_t c = 0; c < signals.size(); ++c)
                channels[c] = signals[c].data() + b * kDetectorBatch;
            detector.process(settings, channels, lines);
            gains.emplace_back(detector.getGains().begin(), detector.getGains().end());
        }
    }

    void run(std::vector<std::vector<float>>& signals, const cTransientShaperFXSettings& settings)
    {
        run(signals, settings, [](size_t, cTransientShaperFXSettings&) {});
    }
};

// A synthetic drum hit: a low sine with a click, decaying exponentially, repeated every period.
std::vector<float> drumHits(float rate, int samples, float period, float decaySeconds)
{
    std::vector<float> x(samples);
    const int every = static_cast<int>(period * rate);
    for (int n = 0; n < samples; ++n)
    {
        const int t = n % every;
        const double env = std::exp(-t / (decaySeconds * rate));
        x[n] = static_cast<float>(0.8 * env * std::sin(2.0 * pi * 120.0 * t / rate));
    }
    return x;
}

// Peak of |x| over the first 15 ms of each hit against the peak of |x| 150..200 ms into it, averaged over hits.
double peakToSustain(const std::vector<float>& x, float rate, float period, int delay, int firstHit)
{
    const int every = static_cast<int>(period * rate);
    double sum = 0.0;
    int hits = 0;
    for (int start = firstHit * every + delay; start + every <= static_cast<int>(x.size()); start += every)
    {
        float attack = 0.0f, sustain = 0.0f;
        for (int i = 0; i < static_cast<int>(0.015f * rate); ++i)
            attack = std::max(attack, std::fabs(x[start + i]));
        for (int i = static_cast<int>(0.15f * rate); i < static_cast<int>(0.2f * rate); ++i)
            sustain = std::max(sustain, std::fabs(x[start + i]));
        sum += attack / sustain;
        ++hits;
    }
    return sum / hits;
}

// The gain law written out in double from its description: the side chain (80 Hz one-pole
// high-pass, 3 kHz peaking lift), then the plain or natural envelope followers.
struct ReferenceShaper
{
    double rate;
    bool natural;
    // side chain
    double hpP, pk[5];
    double hx1 = 0, hy1 = 0, px1 = 0, px2 = 0, py1 = 0, py2 = 0;
    // plain
    double cAttA, cAttB, cRel, cSusAtt, cS1, cS2, sign, makeUp;
    double A1 = 1e-5, A2 = 1e-5, B1 = 1e-5, B2 = 1e-5, S1 = 1e-5, S2 = 1e-5, T1 = 1e-5, T2 = 1e-5;
    double hold = 0, holdFactor = 1, held = 1; // "AttackDecayEnvTime" and the held attack factor
    // natural
    double cF1, cD1, cF2, cAtt, cSus, sm, xA, xS, gP;
    double e1 = 0, e2 = 0, e3 = 0, e4 = 0, u = 0.001, v = 0.001, L1 = 1, L2 = 1;

    ReferenceShaper(double R, bool isNatural, double a, double s, double attackTime, double sustainTime,
                    double f1 = 1, double f2 = 0.15, double f3 = 1, double d1 = 0.5, double smN = 0.5)
        : rate(R), natural(isNatural)
    {
        hpP = std::exp(-2.0 * pi * 80.0 / R);
        const double w0 = 2.0 * pi * 3000.0 / R, c = std::cos(w0), alpha = std::sin(w0) / (2 * 0.2);
        const double A = std::pow(10.0, 12.3 / 40.0), a0 = 1 + alpha / A;
        pk[0] = (1 + alpha * A) / a0, pk[1] = -2 * c / a0, pk[2] = (1 - alpha * A) / a0;
        pk[3] = -2 * c / a0, pk[4] = (1 - alpha / A) / a0;

        const double r = a < 0.5 ? 0.0125 + 0.9875 * dspCurve(2 * a, 0.22845088, 1 - 2 * 0.22845088)
                                 : 1 + 39 * dspCurve(2 * (a - 0.5), 1.0 / 13, 1 - 2.0 / 13);
        const double at2 = 4 * attackTime * attackTime;
        const double fA = at2 * (a <= 0.5 ? 10 : 5), fR = at2 * (a <= 0.5 ? 2.5 : 1.5);
        cAttA = coef(std::max(1.0, 1 / r) * fA, R);
        cAttB = coef(std::max(1.0, r) * fA, R);
        cRel = coef(fR, R);
        sign = a >= 0.5 ? 1 : -1;
        const double q = s < 0.5 ? 1.0 / 3 + 2.0 / 3 * dspCurve(2 * s, 0.6111111, 1 - 2 * 0.6111111)
                                 : 1 + 2.4 * dspCurve(2 * (s - 0.5), 1.0 / 3, 1.0 / 3);
        const double sf = (3 - 0.18 * std::pow(2 * std::fabs(0.5 - s), 2.5)) * sustainTime * 1.24;
        cSusAtt = coef(142.80498, R);
        cS1 = coef(std::max(1.0, q) * sf, R);
        cS2 = coef(std::max(1.0, 1 / q) * sf, R);
        setMakeUp(a, 0.0);

        xA = 1 - 2 * a;
        xS = 2 * (0.25 + 0.6 * dspCurve(s, 5.0 / 12, 1.0 / 6)) - 1;
        const double tAtt = 1e-5 + 0.99999 * dspCurve(attackTime, 0.045445003, 1 - 2 * 0.045445003);
        const double tSus = 1e-5 + 100000 * dspCurve(sustainTime, 0.0000199999, 1 - 2 * 0.0000199999);
        cAtt = coef(1 / tAtt, R);
        cSus = coef(1 / tSus, R);
        cF1 = coef(4 + 19996 * dspCurve(f1, 0.014802961, 1 - 2 * 0.014802961), R);
        cF2 = coef(4 + 19996 * dspCurve(f2, 0.014802961, 1 - 2 * 0.014802961), R);
        cD1 = coef(1 + 19999 * dspCurve(d1, 0.00045002249, 1 - 2 * 0.00045002249), R);
        sm = 1 + 6 * dspCurve(smN, 1.0 / 15, 1 - 2.0 / 15);
        const double f3n = std::min(0.5, (4 + 19996 * dspCurve(f3, 0.099819966, 1 - 2 * 0.099819966)) / R);
        gP = std::exp(-2 * pi * f3n);
    }

    // The make-up factor for attack a and hold time T: evaluated at w = a + sign * 0.12 * T.
    void setMakeUp(double a, double holdTime)
    {
        const double w = a + sign * 0.12 * holdTime;
        makeUp = w < 0.5 ? 1.92 - 0.92 * dspCurve(2 * w, 0.6086956, 1 - 2 * 0.6086956)
                         : 1 - 0.68 * dspCurve(2 * (w - 0.5), 0.6617647, 1 - 2 * 0.6617647);
    }

    // Plain only: the attack factor is held for holdTime seconds (e-folding T / 2) and released toward 1.
    ReferenceShaper& withHold(double a, double holdTime)
    {
        hold = holdTime;
        holdFactor = std::exp(-2.0 / (holdTime * rate) * sign);
        setMakeUp(a, holdTime);
        return *this;
    }

    void clearSideChain() { hx1 = hy1 = px1 = px2 = py1 = py2 = 0; }

    double sideChain(double x)
    {
        const double h = hpP * hy1 + (x - hx1) * (1 + hpP) / 2;
        hx1 = x, hy1 = h;
        const double y = pk[0] * h + pk[1] * px1 + pk[2] * px2 - pk[3] * py1 - pk[4] * py2;
        px2 = px1, px1 = h, py2 = py1, py1 = y;
        return y;
    }

    // Gain for one sample of side-chain input (the delayed signal for plain, the input for natural).
    double gain(double in)
    {
        const double x = std::fabs(sideChain(in)) + 1e-5;
        if (!natural)
        {
            A1 += (x - A1) * (A1 < x ? cAttA : cRel);
            A2 += (A1 - A2) * (A2 < A1 ? 1 : cRel);
            B1 += (x - B1) * (B1 < x ? cAttB : cRel);
            B2 += (B1 - B2) * (B2 < B1 ? 1 : cRel);
            double g = B2 / A2 * makeUp;
            if (hold > 0)
            {
                if (sign * (g - held) >= 0)
                    held = g;
                g = held;
                held *= holdFactor;
            }
            else if (sign * (g - 1) < 0)
            {
                g = 1;
            }
            S1 += ((x < S1 ? 1.4 * x : x) - S1) * (S1 > x ? cS1 : cSusAtt);
            S2 = S2 > S1 ? S2 + (1.4 * S1 - S2) * cS1 : S1;
            T1 += ((T1 > x ? 1.4 * x : x) - T1) * (x < T1 ? cS2 : cSusAtt);
            T2 = T2 > T1 ? T2 + (1.4 * T1 - T2) * cS2 : T1;
            return g * T2 / S2;
        }
        e1 += x >= e1 ? (x - e1) * cF1 : (x * sm - e1) * cD1;
        e2 = e1 >= e2 ? e1 : e2 + (e1 * sm - e2) * cD1;
        e3 += (e2 - e3) * cF2;
        e4 += (e3 - e4) * cF2;
        v = e4 >= v ? e4 : v + (e4 - v) * cSus;
        u = u >= e4 ? e4 : u + (e4 - u) * cAtt;
        L1 = gP * L1 + std::pow(v / e4, xS) * std::pow(u / e4, xA) * (1 - gP);
        L2 = gP * L2 + L1 * (1 - gP);
        return L2;
    }
};

// Single-precision one-pole coefficients near 0 carry the rounding of 1 - exp(x) (about 6e-8).
void expectCoefNear(double expected, float actual, double relative = 1e-4)
{
    EXPECT_NEAR(actual, expected, relative * expected + 1.2e-7);
}

// Prepares the detector and runs one silent mono batch, which computes the coefficients.
void prepareAndRunOneBatch(cTransientShaperFXDetector& d, float rate, const cTransientShaperFXSettings& s)
{
    d.prepare(rate);
    std::vector<cFixedDelayLineBase<float>> lines(1);
    lines[0].setMaxSize(8);
    std::vector<float> x(kDetectorBatch, 0.0f);
    float* ch[] = {x.data()};
    d.process(s, ch, lines);
}

cTransientShaperFXSettings settingsFor(bool natural, float attack, float sustain)
{
    cTransientShaperFXSettings s;
    s.natural = natural ? 1.0f : 0.0f;
    s.attack = attack;
    s.sustain = sustain;
    return s;
}
} // namespace

TEST(TransientShaperDSPTest, MiddleValueCurvePlacesItsMiddle)
{
    // Each mapped parameter at 0, 0.5 and 1: the ends of its range and its documented middle value.
    struct
    {
        float m, c, lo, hi, middle;
    } const cases[] = {
        {0.045445003f, 0.90911f, 0.00001f, 0.99999f, 0.04545f},  // attack time, s
        {0.0000199999f, 0.99996f, 0.00001f, 100000.0f, 2.0f},    // sustain time, s
        {0.014802961f, 0.9703941f, 4.0f, 19996.0f, 300.0f},      // envelope frequencies, Hz
        {0.099819966f, 0.8003601f, 4.0f, 19996.0f, 2000.0f},     // gain smoothing, Hz
        {0.00045002249f, 0.9991f, 1.0f, 19999.0f, 10.0f},        // fall frequency, Hz
        {0.06666666f, 0.8666667f, 1.0f, 6.0f, 1.4f},             // fall factor
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.lo, c.lo + c.hi * middleValueCurve(0.0f, c.m, c.c));
        // 1 - c - m cancels down to about m, so a tiny m keeps only a few digits at the top end.
        EXPECT_NEAR(c.lo + c.hi, c.lo + c.hi * middleValueCurve(1.0f, c.m, c.c), 5e-4 * (c.lo + c.hi));
        EXPECT_NEAR(c.middle, c.lo + c.hi * middleValueCurve(0.5f, c.m, c.c), 2e-3 * c.middle);
    }
}

TEST(TransientShaperDSPTest, PlainCoefficientsFollowTheGainLaw)
{
    const float rate = 44100.0f;
    for (float attack : {0.0f, 0.2f, 0.5f, 0.75f, 1.0f})
    {
        for (float sustain : {0.1f, 0.5f, 0.9f})
        {
            SCOPED_TRACE(testing::Message() << "attack " << attack << " sustain " << sustain);
            cTransientShaperFXDetector d;
            const cTransientShaperFXSettings s = settingsFor(false, attack, sustain);
            prepareAndRunOneBatch(d, rate, s);
            const ReferenceShaper ref(rate, false, attack, sustain, s.attackTime, s.sustainTime);
            const cTransientShaperPlainCoeffs& k = d.getPlainCoeffs();
            expectCoefNear(ref.cAttA, k.cAttA);
            expectCoefNear(ref.cAttB, k.cAttB);
            expectCoefNear(ref.cRel, k.cRel);
            expectCoefNear(ref.cSusAtt, k.cSusAtt);
            expectCoefNear(ref.cS1, k.cS1);
            expectCoefNear(ref.cS2, k.cS2);
            EXPECT_EQ(k.sign, ref.sign);
            EXPECT_NEAR(k.makeUp, ref.makeUp, 1e-5);
        }
    }
}

TEST(TransientShaperDSPTest, NaturalCoefficientsFollowTheGainLaw)
{
    struct
    {
        float rate, attack, sustain, attackTime, sustainTime, f1, f2, f3, d1, sm;
    } const cases[] = {
        {44100.0f, 0.5f, 0.5f, 0.66f, 0.49f, 1.0f, 0.15f, 1.0f, 0.5f, 0.5f},
        {48000.0f, 0.9f, 0.2f, 0.3f, 0.7f, 0.5f, 0.5f, 0.5f, 0.2f, 0.8f},
        {96000.0f, 0.0f, 1.0f, 0.5f, 0.5f, 0.2f, 0.9f, 0.3f, 0.7f, 0.1f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " attack " << c.attack);
        cTransientShaperFXDetector d;
        cTransientShaperFXSettings s = settingsFor(true, c.attack, c.sustain);
        s.attackTime = c.attackTime, s.sustainTime = c.sustainTime;
        s.natF1 = c.f1, s.natF2 = c.f2, s.natF3 = c.f3, s.natD1 = c.d1, s.natSm = c.sm;
        prepareAndRunOneBatch(d, c.rate, s);
        const ReferenceShaper ref(c.rate, true, c.attack, c.sustain, c.attackTime, c.sustainTime, c.f1, c.f2,
                                  c.f3, c.d1, c.sm);
        const cTransientShaperNaturalCoeffs& k = d.getNaturalCoeffs();
        EXPECT_NEAR(k.xA, ref.xA, 1e-6);
        EXPECT_NEAR(k.xS, ref.xS, 1e-5);
        expectCoefNear(ref.cAtt, k.cAtt, 1e-3);
        expectCoefNear(ref.cSus, k.cSus, 1e-3);
        expectCoefNear(ref.cF1, k.cF1);
        expectCoefNear(ref.cF2, k.cF2);
        expectCoefNear(ref.cD1, k.cD1, 1e-3);
        EXPECT_NEAR(k.sm, ref.sm, 1e-5);
        EXPECT_NEAR(k.gainSmoother.pole, ref.gP, 1e-5);
    }
}

TEST(TransientShaperDSPTest, GainSmootherFrequencyIsLimitedToHalfTheRate)
{
    struct
    {
        float rate, expected;
    } const cases[] = {{44100.0f, 20000.0f / 44100.0f}, {32000.0f, 0.5f}};
    for (const auto& c : cases)
    {
        cTransientShaperFXDetector d;
        prepareAndRunOneBatch(d, c.rate, settingsFor(true, 0.7f, 0.5f));
        EXPECT_NEAR(c.expected, d.getNaturalCoeffs().gainSmoother.frequency, 1e-5) << c.rate;
    }
}

TEST(TransientShaperDSPTest, NeutralAmountsDelayBitExactly)
{
    // 0.004 s at 44100 Hz is 176 samples; neutral amounts apply no gain at all.
    for (bool natural : {false, true})
    {
        SCOPED_TRACE(natural ? "natural" : "plain");
        const int latency = 176;
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        std::vector<std::vector<float>> signals(2, std::vector<float>(kDetectorBatch * 40));
        for (auto& ch : signals)
            for (float& x : ch)
                x = dist(rng);
        const auto input = signals;
        ShaperRig rig(44100.0f, latency, 2);
        rig.run(signals, settingsFor(natural, 0.5f, 0.5f));
        for (size_t c = 0; c < 2; ++c)
            for (size_t i = 0; i < signals[c].size(); ++i)
                ASSERT_EQ(i >= latency ? input[c][i - latency] : 0.0f, signals[c][i]) << c << " " << i;
        EXPECT_EQ(1.0f, rig.detector.getLastGain());
    }
}

TEST(TransientShaperDSPTest, BatchReportsSilenceAndSignalPeak)
{
    ShaperRig rig(44100.0f, 64, 2);
    std::vector<float> left(kDetectorBatch, 0.0f), right(kDetectorBatch, 0.0f);
    left[10] = 0.5f;
    right[10] = -0.1f;
    left[20] = -0.3f;
    right[20] = -0.4f;
    float* ch[] = {left.data(), right.data()};
    const cTransientShaperFXSettings s = settingsFor(false, 0.5f, 0.5f);
    cTransientShaperFXBatchResult r = rig.detector.process(s, ch, rig.lines);
    EXPECT_TRUE(r.allZero); // what came out was the silent line
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    r = rig.detector.process(s, ch, rig.lines);
    EXPECT_FALSE(r.allZero);
    EXPECT_FLOAT_EQ(-0.35f, r.signalPeak); // the channel mean of largest magnitude, signed
    EXPECT_EQ(0.5f, left[10]);
    EXPECT_EQ(-0.4f, right[20]);
}

TEST(TransientShaperDSPTest, PlainFullAttackNeverLowersTheSignal)
{
    const float rate = 44100.0f;
    std::vector<std::vector<float>> signals{drumHits(rate, kDetectorBatch * 2000, 0.3f, 0.08f)};
    const std::vector<float> input = signals[0];
    ShaperRig rig(rate, 176, 1);
    rig.run(signals, settingsFor(false, 1.0f, 0.5f));
    for (size_t i = 176; i < input.size(); ++i)
        ASSERT_GE(std::fabs(signals[0][i]), std::fabs(input[i - 176])) << i;
    // And it really boosts somewhere.
    float most = 0.0f;
    for (const auto& batch : rig.gains)
        most = std::max(most, *std::max_element(batch.begin(), batch.end()));
    EXPECT_GT(most, 1.5f);
}

TEST(TransientShaperDSPTest, NaturalNeutralAmountsSettleToUnityGain)
{
    const float rate = 44100.0f;
    std::vector<std::vector<float>> signals(2, drumHits(rate, kDetectorBatch * 3000, 0.25f, 0.06f));
    const auto input = signals;
    ShaperRig rig(rate, 176, 2);
    // Shaped for a while, then back to neutral: the smoothed gain comes back to exactly 1 and the
    // output is again exactly the delayed input.
    rig.run(signals, settingsFor(true, 0.9f, 0.7f), [](size_t b, cTransientShaperFXSettings& s) {
        if (b == 1000)
            s.attack = s.sustain = 0.5f;
    });
    EXPECT_EQ(1.0f, rig.detector.getLastGain());
    for (size_t i = 2900 * kDetectorBatch; i < input[0].size(); ++i)
        ASSERT_EQ(input[0][i - 176], signals[0][i]) << i;
}

TEST(TransientShaperDSPTest, AttackAmountMovesPeakToSustainAsTheGainLawPredicts)
{
    const float rate = 44100.0f;
    const float period = 0.4f;
    const int latency = 176;
    const std::vector<float> hits = drumHits(rate, kDetectorBatch * 2500, period, 0.1f);
    const double dry = peakToSustain(hits, rate, period, 0, 1);

    for (bool natural : {false, true})
    {
        for (float attack : {0.1f, 0.3f, 0.7f, 0.9f})
        {
            SCOPED_TRACE(testing::Message() << (natural ? "natural" : "plain") << " attack " << attack);
            std::vector<std::vector<float>> signals{hits};
            ShaperRig rig(rate, latency, 1);
            const cTransientShaperFXSettings s = settingsFor(natural, attack, 0.5f);
            rig.run(signals, s);
            const double shaped = peakToSustain(signals[0], rate, period, latency, 1);
            if (attack > 0.5f)
                EXPECT_GT(shaped, dry * 1.1);
            else
                EXPECT_LT(shaped, dry / 1.1);

            // The same law in double precision gives the same ratio.
            ReferenceShaper ref(rate, natural, attack, 0.5, s.attackTime, s.sustainTime);
            std::vector<float> expected(hits.size());
            for (size_t i = 0; i < hits.size(); ++i)
            {
                const double delayed = i >= latency ? hits[i - latency] : 0.0;
                expected[i] = static_cast<float>(delayed * ref.gain(natural ? hits[i] : delayed));
            }
            const double modelled = peakToSustain(expected, rate, period, latency, 1);
            EXPECT_NEAR(shaped, modelled, 0.01 * modelled);
            double worst = 0.0;
            for (size_t i = 0; i < hits.size(); ++i)
                worst = std::max(worst, double(std::fabs(signals[0][i] - expected[i])));
            EXPECT_LT(worst, 1e-3);
        }
    }
}

// Lowering the plain sustain never gives a hit more body (its level 60 ... 160 ms in): each step from neutral
// down to 0 cuts it further, and a sustain below 0 (the kick band's tightness writes down to -0.5) cuts no less
// than 0 does, with the detector times the kick band runs with, at 44.1 and 96 kHz.
TEST(TransientShaperDSPTest, LoweringThePlainSustainNeverRaisesTheBody)
{
    for (const float rate : {44100.0f, 96000.0f})
    {
        SCOPED_TRACE(rate);
        const float period = 0.25f;
        const int latency = static_cast<int>(rate * 0.004f + 0.5f);
        const int batches = static_cast<int>(rate * 2.0f) / kDetectorBatch;
        const std::vector<float> hits = drumHits(rate, batches * kDetectorBatch, period, 0.08f);
        const auto body = [&](const std::vector<float>& x) {
            const auto every = static_cast<size_t>(period * rate);
            double sum = 0.0;
            for (size_t start = every + static_cast<size_t>(latency); start + every <= x.size(); start += every)
                for (size_t i = start + static_cast<size_t>(0.06f * rate); i < start + static_cast<size_t>(0.16f * rate); ++i)
                    sum += std::fabs(x[i]);
            return sum;
        };
        double previous = 0.0, neutral = 0.0;
        for (const float sustain : {0.5f, 0.4f, 0.3f, 0.2f, 0.1f, 0.05f, 0.0f, -0.05f, -0.1f, -0.13f, -0.14f, -0.2f,
                                    -0.3f, -0.5f, -1.0f})
        {
            SCOPED_TRACE(testing::Message() << "sustain " << sustain);
            std::vector<std::vector<float>> signals{hits};
            ShaperRig rig(rate, latency, 1);
            cTransientShaperFXSettings s = settingsFor(false, 0.5f, sustain);
            s.attackTime = 0.7f;
            s.sustainTime = 0.81f;
            rig.run(signals, s);
            const double level = body(signals[0]);
            if (sustain == 0.5f)
                neutral = level;
            else
                EXPECT_LE(level, previous * (1.0 + 1e-6)) << 20.0 * std::log10(level / previous) << " dB more";
            if (sustain == 0.0f)
                EXPECT_LT(level, 0.8 * neutral) << "sustain 0 cuts the body";
            previous = level;
        }
    }
}

TEST(TransientShaperDSPTest, HeldCutRecoversWithHalfTheHoldTime)
{
    // Lowered attack with a 0.1 s hold: after a hit the cut recovers by exp(20 / 44100) per sample.
    const float rate = 44100.0f;
    std::vector<std::vector<float>> signals{drumHits(rate, kDetectorBatch * 400, 0.5f, 0.05f)};
    ShaperRig rig(rate, 64, 1);
    cTransientShaperFXSettings s = settingsFor(false, 0.0f, 0.5f);
    s.attackDecayEnvTime = 0.1f;
    rig.run(signals, s);
    std::vector<float> g;
    for (const auto& batch : rig.gains)
        g.insert(g.end(), batch.begin(), batch.end());
    const double k = std::exp(20.0 / 44100.0);
    // Find the deepest cut of the first hit and check the recovery that follows it.
    const auto deepest = std::min_element(g.begin() + 64, g.begin() + 10000);
    const size_t at = deepest - g.begin();
    int recovering = 0;
    for (size_t i = at; i < at + 2000; ++i)
        if (std::fabs(g[i + 1] / g[i] - k) < 1e-6)
            ++recovering;
    EXPECT_GT(recovering, 1000);
    EXPECT_LT(*deepest, 0.9f);
}

TEST(TransientShaperDSPTest, SilenceDrainsTheLatencyTailThenSleeps)
{
    struct
    {
        int latency, drained;
    } const cases[] = {{176, 3}, {64, 1}, {65, 2}, {0, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "latency " << c.latency);
        cTransientShaperFXSilenceState state;
        EXPECT_TRUE(state.isSleeping());
        EXPECT_FALSE(state.silentBatch(c.latency)); // asleep from the start
        EXPECT_TRUE(state.signalBatch());           // wakes: envelopes restart
        EXPECT_FALSE(state.signalBatch());
        int processed = 0;
        while (state.silentBatch(c.latency))
            ++processed;
        EXPECT_EQ(c.drained, processed);
        EXPECT_TRUE(state.isSleeping());
        EXPECT_FALSE(state.silentBatch(c.latency));

        // Signal in mid-drain starts the tail again from scratch.
        state.signalBatch();
        state.silentBatch(c.latency);
        state.signalBatch();
        EXPECT_EQ(0, state.getCountdown());
        EXPECT_FALSE(state.isSleeping());
    }
}

namespace
{
// Runs the detector on a mono signal with constant settings and returns the largest relative
// difference between its gains and the reference's, sample by sample.
double worstGainDeviation(float rate, const cTransientShaperFXSettings& s, ReferenceShaper ref,
                          const std::vector<float>& signal, int latency)
{
    std::vector<std::vector<float>> signals{signal};
    ShaperRig rig(rate, latency, 1);
    rig.run(signals, s);
    double worst = 0.0;
    for (size_t b = 0; b < rig.gains.size(); ++b)
        for (int i = 0; i < kDetectorBatch; ++i)
        {
            const size_t n = b * kDetectorBatch + static_cast<size_t>(i);
            const double delayed = n >= static_cast<size_t>(latency) ? signal[n - latency] : 0.0;
            const double expected = ref.gain(s.natural > 0.5f ? signal[n] : delayed);
            worst = std::max(worst, std::fabs(rig.gains[b][static_cast<size_t>(i)] / expected - 1.0));
        }
    return worst;
}
} // namespace

TEST(TransientShaperDSPTest, SustainHalfFollowsTheGainLawSampleBySample)
{
    struct
    {
        bool natural;
        float attack, sustain, rate;
    } const cases[] = {
        {false, 0.5f, 0.0f, 44100.0f}, {false, 0.5f, 1.0f, 44100.0f}, {false, 0.8f, 0.0f, 96000.0f},
        {false, 0.2f, 1.0f, 96000.0f}, {true, 0.5f, 0.0f, 44100.0f},  {true, 0.5f, 1.0f, 44100.0f},
        {true, 0.2f, 0.0f, 96000.0f},  {true, 0.8f, 1.0f, 96000.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.natural ? "natural" : "plain") << " attack " << c.attack << " sustain "
                                        << c.sustain << " at " << c.rate);
        const std::vector<float> hits = drumHits(c.rate, kDetectorBatch * static_cast<int>(c.rate * 1.5f / kDetectorBatch), 0.3f, 0.08f);
        const cTransientShaperFXSettings s = settingsFor(c.natural, c.attack, c.sustain);
        const ReferenceShaper ref(c.rate, c.natural, c.attack, c.sustain, s.attackTime, s.sustainTime);
        const double worst = worstGainDeviation(c.rate, s, ref, hits, 176);
        EXPECT_LT(worst, 1e-3);
    }
}

TEST(TransientShaperDSPTest, HeldAttackFactorFollowsTheGainLawSampleBySample)
{
    // Raised and lowered attack with a held attack factor: the boost (or cut) of a hit is held and
    // released toward 1 by exp(-2 / (T R)) per sample, its make-up taken at attack +- 0.12 T.
    struct
    {
        float attack, hold, rate;
    } const cases[] = {{1.0f, 0.1f, 44100.0f}, {0.8f, 0.3f, 48000.0f}, {0.0f, 0.1f, 44100.0f}, {0.3f, 0.05f, 96000.0f}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "attack " << c.attack << " hold " << c.hold << " at " << c.rate);
        const std::vector<float> hits = drumHits(c.rate, kDetectorBatch * static_cast<int>(c.rate * 1.5f / kDetectorBatch), 0.3f, 0.08f);
        cTransientShaperFXSettings s = settingsFor(false, c.attack, 0.5f);
        s.attackDecayEnvTime = c.hold;
        ReferenceShaper ref(c.rate, false, c.attack, 0.5, s.attackTime, s.sustainTime);
        ref.withHold(c.attack, c.hold);
        const double worst = worstGainDeviation(c.rate, s, ref, hits, 64);
        EXPECT_LT(worst, 1e-3);
    }
}

// A change of "Nat_D1" recomputes the natural coefficients, as a change of the amounts or the
// detector times does; "Nat_F1", "Nat_F2", "Nat_F3" and "Nat_Sm" alone wait for the next such change.
TEST(TransientShaperDSPTest, WhatRecomputesTheNaturalCoefficients)
{
    const float rate = 48000.0f;
    struct
    {
        const char* change;
        void (*apply)(cTransientShaperFXSettings&);
        bool recomputed;
    } const cases[] = {
        {"Nat_D1", [](cTransientShaperFXSettings& s) { s.natD1 = 0.23f; }, true},
        {"AttackTime", [](cTransientShaperFXSettings& s) { s.attackTime = 0.3f; }, true},
        {"SustainTime", [](cTransientShaperFXSettings& s) { s.sustainTime = 0.7f; }, true},
        {"Attack", [](cTransientShaperFXSettings& s) { s.attack = 0.9f; }, true},
        {"Nat_F2", [](cTransientShaperFXSettings& s) { s.natF2 = 0.6f; }, false},
        {"Nat_Sm", [](cTransientShaperFXSettings& s) { s.natSm = 0.9f; }, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.change);
        std::vector<std::vector<float>> signals{drumHits(rate, kDetectorBatch * 20, 0.1f, 0.05f)};
        ShaperRig rig(rate, 64, 1);
        const cTransientShaperFXSettings before = settingsFor(true, 0.8f, 0.6f);
        cTransientShaperFXSettings after = before;
        c.apply(after);
        rig.run(signals, before, [&](size_t b, cTransientShaperFXSettings& s) {
            if (b == 10)
                s = after;
        });
        // Expected coefficients of the settings the detector last computed for.
        const cTransientShaperFXSettings& used = c.recomputed ? after : before;
        const ReferenceShaper ref(rate, true, used.attack, used.sustain, used.attackTime, used.sustainTime, used.natF1,
                                  used.natF2, used.natF3, used.natD1, used.natSm);
        const cTransientShaperNaturalCoeffs& k = rig.detector.getNaturalCoeffs();
        expectCoefNear(ref.cD1, k.cD1, 1e-3);
        expectCoefNear(ref.cAtt, k.cAtt, 1e-3);
        expectCoefNear(ref.cSus, k.cSus, 1e-3);
        expectCoefNear(ref.cF2, k.cF2);
        EXPECT_NEAR(k.sm, ref.sm, 1e-5);
    }
}

// The side chain restarts from rest at the first batch after prepare and after a disabled batch
// (whose audio the detector never sees), while the envelopes carry on.
TEST(TransientShaperDSPTest, SideChainRestartsFromRestAfterPrepareAndAfterADisabledBatch)
{
    const float rate = 44100.0f;
    const int latency = 64;
    const std::vector<float> hits = drumHits(rate, kDetectorBatch * 600, 0.25f, 0.08f);
    for (bool natural : {false, true})
    {
        SCOPED_TRACE(natural ? "natural" : "plain");
        const cTransientShaperFXSettings s = settingsFor(natural, 0.9f, 0.2f);

        // Prepared again in mid-signal, the detector plays the signal exactly as a new one does.
        std::vector<std::vector<float>> first{hits}, again{hits}, fresh{hits};
        first[0].resize(kDetectorBatch * 290); // ends inside a hit
        ShaperRig used(rate, latency, 1);
        used.run(first, s);
        used.detector.prepare(rate);
        used.lines[0].clear(); // the block's next prepare starts its lines empty too
        used.run(again, s);
        ShaperRig newOne(rate, latency, 1);
        newOne.run(fresh, s);
        EXPECT_EQ(again[0], fresh[0]);

        // A disabled batch in mid-hit: the next batch runs the side chain from rest.
        const size_t skipped = 77;
        std::vector<float> seen(hits);
        seen.erase(seen.begin() + skipped * kDetectorBatch, seen.begin() + (skipped + 1) * kDetectorBatch);
        std::vector<std::vector<float>> signals{seen};
        ShaperRig rig(rate, latency, 1);
        rig.run(signals, s, [&](size_t b, cTransientShaperFXSettings&) {
            if (b == skipped)
                rig.detector.markDisabled();
        });
        ReferenceShaper ref(rate, natural, s.attack, s.sustain, s.attackTime, s.sustainTime);
        double worst = 0.0;
        for (size_t n = 0; n < (skipped + 40) * kDetectorBatch; ++n)
        {
            if (n == skipped * kDetectorBatch)
                ref.clearSideChain();
            const double delayed = n >= latency ? seen[n - latency] : 0.0;
            const double expected = ref.gain(natural ? seen[n] : delayed);
            worst = std::max(worst, std::fabs(rig.gains[n / kDetectorBatch][n % kDetectorBatch] / expected - 1.0));
        }
        EXPECT_LT(worst, 1e-3);
    }
}

namespace
{
std::vector<float> tone(float rate, double hz, double amplitude, int batches)
{
    std::vector<float> x(static_cast<size_t>(batches) * kDetectorBatch);
    for (size_t n = 0; n < x.size(); ++n)
        x[n] = static_cast<float>(amplitude * std::sin(2.0 * pi * hz * double(n) / rate));
    return x;
}

// Half a second of kick, snare and hi-hat, repeated: a 50 Hz kick with a falling pitch on each
// beat, a snare (180 Hz and noise) on the off-beat and a hi-hat every eighth.
std::vector<float> drumLoop(float rate, int batches)
{
    std::vector<float> x(static_cast<size_t>(batches) * kDetectorBatch);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (size_t n = 0; n < x.size(); ++n)
    {
        const double t = double(n) / rate;
        const double tk = std::fmod(t, 0.5), ts = std::fmod(t + 0.25, 0.5), th = std::fmod(t, 0.125);
        const double noise = dist(rng);
        const double kick = 0.6 * std::exp(-tk * 12) * std::sin(2 * pi * (50 * tk + 2 * (1 - std::exp(-tk * 30))));
        const double snare = 0.3 * std::exp(-ts * 25) * (0.5 * std::sin(2 * pi * 180 * ts) + noise);
        const double hat = 0.08 * std::exp(-th * 60) * dist(rng);
        x[n] = static_cast<float>(kick + snare + hat);
    }
    return x;
}

// Peak of |x| over [from, to).
double peakOf(const std::vector<float>& x, size_t from, size_t to)
{
    double peak = 0.0;
    for (size_t n = from; n < to; ++n)
        peak = std::max(peak, double(std::fabs(x[n])));
    return peak;
}
} // namespace

// The detector's envelopes run only in the batches of their own algorithm that shape. When an
// algorithm starts (from neutral amounts or from the other algorithm) or its settings change while
// audio plays, the half second that follows must peak within 1 dB of the larger of the two steady
// states, old and new; and settings that never change must never be primed, so steady states stay.
TEST(TransientShaperDSPTest, ChangesWhileAudioPlaysStayWithinTheirSteadyStates)
{
    struct cSetting
    {
        bool natural;
        float attack, sustain, attackTime, sustainTime, natD1;
    };
    struct
    {
        const char* name;
        cSetting before, after;
    } const cases[] = {
        {"natural attack starts", {true, 0.5f, 0.5f, 0.65f, 0.6f, 0.5f}, {true, 1.0f, 0.5f, 0.65f, 0.6f, 0.5f}},
        {"natural sustain starts", {true, 0.5f, 0.5f, 0.65f, 0.6f, 0.5f}, {true, 0.5f, 1.0f, 0.65f, 0.69f, 0.5f}},
        {"plain attack starts", {false, 0.5f, 0.5f, 0.55f, 0.51f, 0.5f}, {false, 1.0f, 0.5f, 0.55f, 0.51f, 0.5f}},
        {"plain sustain starts", {false, 0.5f, 0.5f, 0.55f, 0.51f, 0.5f}, {false, 0.5f, 0.0f, 0.55f, 0.49f, 0.5f}},
        {"plain to natural", {false, 1.0f, 0.5f, 0.55f, 0.51f, 0.5f}, {true, 1.0f, 0.5f, 0.65f, 0.69f, 0.5f}},
        {"natural to plain", {true, 1.0f, 0.0f, 0.65f, 0.41f, 0.5f}, {false, 1.0f, 0.0f, 0.55f, 0.49f, 0.5f}},
        {"plain attack 0 to 1", {false, 0.0f, 0.5f, 0.8f, 0.51f, 0.5f}, {false, 1.0f, 0.5f, 0.55f, 0.51f, 0.5f}},
        {"natural sustain 0 to 1", {true, 0.7f, 0.0f, 0.65f, 0.41f, 0.5f}, {true, 0.7f, 1.0f, 0.65f, 0.69f, 0.5f}},
        {"natural slower fall", {true, 1.0f, 0.5f, 0.65f, 0.69f, 0.5f}, {true, 1.0f, 0.5f, 0.65f, 0.69f, 0.23f}},
    };
    auto settingsOf = [](const cSetting& c) {
        cTransientShaperFXSettings s = settingsFor(c.natural, c.attack, c.sustain);
        s.attackTime = c.attackTime;
        s.sustainTime = c.sustainTime;
        s.natD1 = c.natD1;
        return s;
    };
    for (const float rate : {44100.0f, 48000.0f, 96000.0f})
    {
        const int latency = static_cast<int>(rate * 0.004f + 0.5f);
        const int batches = static_cast<int>(rate * 2.5f) / kDetectorBatch;
        const size_t changeBatch = static_cast<size_t>(rate * 1.5f) / kDetectorBatch;
        const size_t from = changeBatch * kDetectorBatch;
        const size_t to = from + static_cast<size_t>(rate * 0.5f);
        const std::vector<std::vector<float>> inputs = {
            tone(rate, 55.0, 0.4, batches), tone(rate, 220.0, 0.3, batches), drumLoop(rate, batches)};
        struct cSteady
        {
            cSetting setting;
            size_t signal;
            double peak;
            int primings;
        };
        std::vector<cSteady> steadies;
        for (const auto& c : cases)
            for (size_t k = 0; k < inputs.size(); ++k)
            {
                SCOPED_TRACE(testing::Message() << c.name << ", signal " << k << " at " << rate);
                auto render = [&](const cSetting& first, const cSetting& second, int& primings) {
                    std::vector<std::vector<float>> signals{inputs[k]};
                    ShaperRig rig(rate, latency, 1);
                    const cTransientShaperFXSettings a = settingsOf(first), b = settingsOf(second);
                    rig.run(signals, a, [&](size_t batch, cTransientShaperFXSettings& s) {
                        if (batch == changeBatch)
                            s = b;
                    });
                    primings = rig.detector.getPrimingCount();
                    return peakOf(signals[0], from, to);
                };
                // A setting held throughout renders the same in every case that holds it: once per signal.
                auto steady = [&](const cSetting& held, int& primings) {
                    for (const cSteady& known : steadies)
                        if (known.signal == k && known.setting.natural == held.natural &&
                            known.setting.attack == held.attack && known.setting.sustain == held.sustain &&
                            known.setting.attackTime == held.attackTime &&
                            known.setting.sustainTime == held.sustainTime && known.setting.natD1 == held.natD1)
                        {
                            primings = known.primings;
                            return known.peak;
                        }
                    cSteady rendered{held, k, 0.0, 0};
                    rendered.peak = render(held, held, rendered.primings);
                    steadies.push_back(rendered);
                    primings = rendered.primings;
                    return rendered.peak;
                };
                int primings = 0;
                const double before = steady(c.before, primings);
                EXPECT_EQ(primings, 0);
                const double after = steady(c.after, primings);
                EXPECT_EQ(primings, 0);
                const double changed = render(c.before, c.after, primings);
                EXPECT_LE(20.0 * std::log10(changed / std::max(before, after)), 1.0)
                    << "before " << before << ", after " << after << ", changed " << changed;
            }
    }
}

namespace
{
// The largest step between neighbouring samples of x over [from, to): a click.
double largestStep(const std::vector<float>& x, size_t from, size_t to)
{
    double largest = 0.0;
    for (size_t n = from + 1; n < to; ++n)
        largest = std::max(largest, double(std::fabs(x[n] - x[n - 1])));
    return largest;
}

// Settings before and after a change, named for a table of cases.
struct cSettingsChange
{
    const char* name;
    cTransientShaperFXSettings before, after;
};

// A mono signal through a fresh detector, the settings changing at the start of batch `change`.
std::vector<float> renderChange(float rate, int latency, const std::vector<float>& input,
                                const cTransientShaperFXSettings& before, const cTransientShaperFXSettings& after,
                                size_t change)
{
    std::vector<std::vector<float>> signals{input};
    ShaperRig rig(rate, latency, 1);
    rig.run(signals, before, [&](size_t b, cTransientShaperFXSettings& s) {
        if (b == change)
            s = after;
    });
    return signals[0];
}
} // namespace

// When the gain law switches while a hit plays (an algorithm, an amount, neutral to shaping), the
// output goes over to the new sound gradually: wherever in a hit the switch lands, no sample across it
// steps further than 1.1 times the largest step of the steady renders (old or new settings from the
// start) over the same 60 ms. A switch in one sample steps 2 to 60 times further, one in 0.5 ms up to
// 1.8 times.
TEST(TransientShaperDSPTest, LawSwitchesStepNoFurtherThanTheSteadyRenders)
{
    const cSettingsChange cases[] = {
        {"plain to natural, attack 0.9", settingsFor(false, 0.9f, 0.5f), settingsFor(true, 0.9f, 0.5f)},
        {"natural sustain 0.2 to plain sustain 0.9", settingsFor(true, 0.5f, 0.2f), settingsFor(false, 0.5f, 0.9f)},
        {"neutral to plain sustain 0", settingsFor(false, 0.5f, 0.5f), settingsFor(false, 0.5f, 0.0f)},
        {"neutral to natural sustain 1", settingsFor(true, 0.5f, 0.5f), settingsFor(true, 0.5f, 1.0f)},
        {"plain attack 1 to 0", settingsFor(false, 1.0f, 0.5f), settingsFor(false, 0.0f, 0.5f)},
        {"natural sustain 0 to 1", settingsFor(true, 0.5f, 0.0f), settingsFor(true, 0.5f, 1.0f)},
    };
    for (const float rate : {44100.0f, 96000.0f})
    {
        const int latency = static_cast<int>(rate * 0.004f + 0.5f);
        // A hit every half second; the switch lands around the third, 5 ms before it to 150 ms into it.
        const std::vector<float> input = drumHits(rate, static_cast<int>(rate * 2.0f) / kDetectorBatch * kDetectorBatch,
                                                  0.5f, 0.12f);
        const auto window = static_cast<size_t>(rate * 0.06f);
        for (const auto& c : cases)
        {
            const std::vector<float> before = renderChange(rate, latency, input, c.before, c.before, 0);
            const std::vector<float> after = renderChange(rate, latency, input, c.after, c.after, 0);
            for (const double ms : {-5.0, 0.0, 2.0, 5.0, 10.0, 20.0, 40.0, 80.0, 150.0})
            {
                SCOPED_TRACE(testing::Message() << c.name << " at " << rate << ", " << ms << " ms into the hit");
                const size_t change = static_cast<size_t>((1.0 + ms / 1000.0) * rate) / kDetectorBatch;
                const size_t from = change * kDetectorBatch;
                const std::vector<float> changed = renderChange(rate, latency, input, c.before, c.after, change);
                const double steady = std::max(largestStep(before, from, from + window),
                                               largestStep(after, from, from + window));
                EXPECT_LE(largestStep(changed, from, from + window), 1.1 * steady);
            }
        }
    }
}

// Back to neutral amounts the new sound is exactly the delayed input, so how far the output has gone
// from the old sound to the new one, (y - old) / (delayed - old), can be read sample by sample. It
// leaves 0 at the switch, passes from a tenth to nine tenths in 8 ms (an even 10 ms fade), and 10 ms
// after the switch the output is the delayed input exactly, in both algorithms at every rate.
TEST(TransientShaperDSPTest, ReturnToNeutralFadesOverTenMilliseconds)
{
    for (const float rate : {44100.0f, 48000.0f, 96000.0f})
        for (const bool natural : {false, true})
        {
            SCOPED_TRACE(testing::Message() << (natural ? "natural" : "plain") << " at " << rate);
            const int latency = static_cast<int>(rate * 0.004f + 0.5f);
            const int length = static_cast<int>(rate * 1.5f) / kDetectorBatch * kDetectorBatch;
            const std::vector<float> input = drumHits(rate, length, 0.5f, 0.12f);
            const cTransientShaperFXSettings shaping = settingsFor(natural, 0.9f, 0.2f);
            // 30 ms into the third hit, where the shaped gain is far from 1.
            const size_t change = static_cast<size_t>(rate * 1.03f) / kDetectorBatch;
            const size_t from = change * kDetectorBatch;
            const std::vector<float> old = renderChange(rate, latency, input, shaping, shaping, 0);
            const std::vector<float> changed =
                renderChange(rate, latency, input, shaping, settingsFor(natural, 0.5f, 0.5f), change);
            for (size_t n = 0; n < from; ++n)
                ASSERT_EQ(changed[n], old[n]) << n;

            const double fadeSamples = 0.01 * rate;
            size_t tenth = 0, nineTenths = 0, lastNotNeutral = 0;
            for (size_t n = from; n < from + static_cast<size_t>(2.0 * fadeSamples); ++n)
            {
                const float delayed = input[n - static_cast<size_t>(latency)];
                if (changed[n] != delayed)
                    lastNotNeutral = n;
                const double span = double(delayed) - double(old[n]);
                if (std::fabs(span) < 0.02 * std::fabs(double(delayed)) || std::fabs(span) < 1e-4)
                    continue; // the two sounds too close here to tell how far the output has gone
                const double share = (double(changed[n]) - double(old[n])) / span;
                if (!tenth && share >= 0.1)
                    tenth = n;
                if (!nineTenths && share >= 0.9)
                    nineTenths = n;
            }
            ASSERT_GT(tenth, 0u);
            ASSERT_GT(nineTenths, 0u);
            EXPECT_NEAR(double(nineTenths - tenth), 0.8 * fadeSamples, 0.05 * fadeSamples);
            EXPECT_NEAR(double(lastNotNeutral + 1 - from), fadeSamples, 2.0);
        }
}

// A change that arrives while another is under way (its priming or its fade) waits: the law runs with
// the first change's amounts until that change has faded in, and the next batch takes the waiting one,
// which then primes in turn, whichever of the two stages it arrived in.
TEST(TransientShaperDSPTest, AChangeArrivingWhileAnotherIsUnderWayWaitsForIt)
{
    for (const float rate : {44100.0f, 96000.0f})
    {
        const std::vector<float> loop = drumLoop(rate, static_cast<int>(rate * 2.0f) / kDetectorBatch);
        const int latency = static_cast<int>(rate * 0.004f + 0.5f);
        const size_t first = static_cast<size_t>(rate * 1.0f) / kDetectorBatch;
        const cTransientShaperFXSettings start = settingsFor(false, 0.8f, 0.5f);
        const cTransientShaperFXSettings firstChange = settingsFor(false, 0.8f, 0.2f);
        const cTransientShaperFXSettings waiting = settingsFor(true, 0.3f, 0.2f);
        // Plays the loop with the first change at batch `first` and the second `delay` batches later;
        // returns the batch that took the second (0 when none did), checking each batch up to it, and
        // notes the batches after the first change's last replay and after its fade.
        auto play = [&](size_t delay, size_t& primingEnd, size_t& fadeEnd) {
            cTransientShaperFXDetector d;
            d.prepare(rate);
            std::vector<cFixedDelayLineBase<float>> lines(1);
            lines[0].setMaxSize(latency);
            lines[0].setSize(latency);
            std::vector<float> x = loop;
            for (size_t b = 0; b * kDetectorBatch < x.size(); ++b)
            {
                const cTransientShaperFXSettings& s = b < first ? start : b < first + delay ? firstChange : waiting;
                float* ch[] = {x.data() + b * kDetectorBatch};
                const bool wasChanging = d.isChanging();
                const size_t replayed = d.getReplayedSamples();
                d.process(s, ch, lines);
                if (b < first)
                    continue;
                if (d.getReplayedSamples() > replayed)
                    primingEnd = b + 1;
                if (b > first && !wasChanging)
                {
                    if (b < first + delay)
                        return size_t{0}; // the first change ended before the second arrived
                    EXPECT_EQ(d.getAppliedAttack(), waiting.attack);
                    EXPECT_TRUE(d.isChanging()) << "the waiting change primes in turn";
                    EXPECT_EQ(d.getPrimingCount(), 2);
                    return b;
                }
                fadeEnd = b + 1;
                EXPECT_EQ(d.getAppliedAttack(), firstChange.attack) << "batch " << b - first;
                EXPECT_EQ(d.getAppliedSustain(), firstChange.sustain) << "batch " << b - first;
            }
            return size_t{0};
        };
        // Where the first change primes and fades when nothing else arrives.
        size_t primingEnd = 0, fadeEnd = 0;
        EXPECT_EQ(play(loop.size(), primingEnd, fadeEnd), 0u);
        ASSERT_GT(primingEnd, first + 2);
        ASSERT_GT(fadeEnd, primingEnd + 2);
        for (const size_t delay : {size_t{1}, (primingEnd - first) / 2, primingEnd - first + 1, fadeEnd - first - 1})
        {
            SCOPED_TRACE(testing::Message() << "second change " << delay << " batches after the first at " << rate);
            size_t ignored = 0;
            EXPECT_EQ(play(delay, ignored, ignored), fadeEnd);
        }
    }
}

// Priming replays the kept input a share per batch (the gain in use plays on meanwhile), so no batch
// carries the whole replay: after 0.3 s of kept input, no batch replays more than 16 batches' worth
// (1024 samples), the replay covers everything kept, and until it ends the batches play exactly what
// the settings in use would have played alone. Undone, one batch replays 0.3 s of input (13,230
// samples at 44.1 kHz, 28,800 at 96 kHz) and spikes the audio thread.
TEST(TransientShaperDSPTest, PrimingReplaysAtMostItsShareOfTheKeptInputPerBatch)
{
    const cSettingsChange cases[] = {
        {"plain starts from neutral", settingsFor(false, 0.5f, 0.5f), settingsFor(false, 0.9f, 0.5f)},
        {"plain to natural", settingsFor(false, 0.9f, 0.5f), settingsFor(true, 0.9f, 0.5f)},
        {"natural amounts change", settingsFor(true, 0.2f, 0.7f), settingsFor(true, 0.8f, 0.3f)},
    };
    for (const float rate : {44100.0f, 96000.0f})
    {
        const int latency = static_cast<int>(rate * 0.004f + 0.5f);
        const int batches = static_cast<int>(rate * 1.5f) / kDetectorBatch;
        const std::vector<float> loop = drumLoop(rate, batches);
        const size_t change = static_cast<size_t>(rate * 1.0f) / kDetectorBatch;
        const auto kept = static_cast<size_t>(rate * cTransientShaperFXDetector::kPrimingSeconds);
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.name << " at " << rate);
            std::vector<std::vector<float>> inUse{loop};
            ShaperRig alone(rate, latency, 1);
            alone.run(inUse, c.before);

            // The samples replayed before each batch, and after the last.
            std::vector<std::vector<float>> signals{loop};
            ShaperRig rig(rate, latency, 1);
            std::vector<size_t> replayed;
            rig.run(signals, c.before, [&](size_t b, cTransientShaperFXSettings& s) {
                replayed.push_back(rig.detector.getReplayedSamples());
                if (b == change)
                    s = c.after;
            });
            replayed.push_back(rig.detector.getReplayedSamples());
            size_t largestShare = 0, primingBatches = 0;
            for (size_t b = change; b + 1 < replayed.size(); ++b)
            {
                largestShare = std::max(largestShare, replayed[b + 1] - replayed[b]);
                // Replaying on in the next batch, so this one still played the settings in use.
                if (b + 2 < replayed.size() && replayed[b + 2] > replayed[b + 1])
                {
                    ++primingBatches;
                    EXPECT_EQ(rig.gains[b], alone.gains[b]) << "batch " << b - change;
                }
            }
            EXPECT_LE(largestShare, 16u * kDetectorBatch);
            EXPECT_GE(replayed.back() - replayed[change], kept);
            EXPECT_GT(primingBatches, 0u);
            EXPECT_EQ(rig.detector.getPrimingCount(), 1);
        }
    }
}

// When the input starts to carry another part of the signal (a band split switched on while audio
// plays), what was kept of the earlier input describes a different signal. A shaper starting then
// passes the audio at unit gain until it has kept enough of the new input, primes from that, and
// stays within 1 dB of its steady state; primed from the old input it would take the change of
// level for a decay and lift it. A wake after a real silence still shapes from the first sample.
TEST(TransientShaperDSPTest, AStartAfterTheInputChangedPrimesFromTheNewInputOnly)
{
    for (const float rate : {44100.0f, 96000.0f})
    {
        SCOPED_TRACE(rate);
        const int latency = static_cast<int>(rate * 0.004f + 0.5f);
        const int batches = static_cast<int>(rate * 2.0f) / kDetectorBatch;
        const size_t changeBatch = static_cast<size_t>(rate * 1.0f) / kDetectorBatch;
        const size_t from = changeBatch * kDetectorBatch;
        const size_t to = from + static_cast<size_t>(rate * 0.5f);
        // The whole loop before the change, a quieter part of it after.
        const std::vector<float> loop = drumLoop(rate, batches);
        std::vector<float> input = loop;
        for (size_t n = from; n < input.size(); ++n)
            input[n] *= 0.3f;
        cTransientShaperFXSettings neutral = settingsFor(false, 0.5f, 0.5f);
        cTransientShaperFXSettings shaping = settingsFor(false, 0.5f, 0.96f);
        shaping.attackTime = neutral.attackTime = 0.4f;
        shaping.sustainTime = neutral.sustainTime = 0.35f;

        enum class eAtChange { kForget, kForgetAndWake, kNothing };
        auto render = [&](eAtChange what, std::vector<std::vector<float>>& gains) {
            std::vector<std::vector<float>> signals{input};
            ShaperRig rig(rate, latency, 1);
            rig.run(signals, neutral, [&](size_t batch, cTransientShaperFXSettings& s) {
                if (batch != changeBatch)
                    return;
                s = shaping;
                if (what != eAtChange::kNothing)
                    rig.detector.forgetKeptInput();
                if (what == eAtChange::kForgetAndWake)
                    rig.detector.resetEnvelopes();
            });
            gains = rig.gains;
            return peakOf(signals[0], from, to);
        };
        std::vector<std::vector<float>> gains;
        std::vector<std::vector<float>> steadyInput{std::vector<float>(loop)};
        for (float& x : steadyInput[0])
            x *= 0.3f;
        ShaperRig steadyRig(rate, latency, 1);
        steadyRig.run(steadyInput, shaping);
        const double steady = std::max(peakOf(steadyInput[0], from, to), peakOf(input, from - latency, to - latency));

        // Waits while 30 ms of the new input are kept (10 ms for the side chain, 20 ms tied), then shapes
        // once it has replayed them (a share per batch) and begun to fade in.
        const size_t waitBatches = (static_cast<size_t>(rate * 0.01f) + static_cast<size_t>(rate * 0.02f) + 63) / 64;
        for (const eAtChange what : {eAtChange::kForget, eAtChange::kForgetAndWake})
        {
            const double changed = render(what, gains);
            for (size_t b = changeBatch; b < changeBatch + waitBatches; ++b)
                for (const float g : gains[b])
                    ASSERT_EQ(g, 1.0f) << "batch " << b - changeBatch << " after the change";
            const size_t perBatch = cTransientShaperFXDetector::kPrimingSamplesPerBatch - kDetectorBatch;
            const size_t primingBatches = (waitBatches * kDetectorBatch + perBatch - 1) / perBatch;
            EXPECT_NE(gains[changeBatch + waitBatches + primingBatches], std::vector<float>(kDetectorBatch, 1.0f));
            EXPECT_LE(20.0 * std::log10(changed / steady), 1.0) << "steady " << steady << ", changed " << changed;
        }
        const double primedFromTheOldInput = render(eAtChange::kNothing, gains);
        EXPECT_GT(20.0 * std::log10(primedFromTheOldInput / steady), 1.0);

        // A real onset: woken after silence without a change of source, the shaper shapes at once.
        std::vector<std::vector<float>> hits{drumHits(rate, 20 * kDetectorBatch, 1.0f, 0.1f)};
        ShaperRig onset(rate, latency, 1);
        onset.detector.resetEnvelopes();
        onset.run(hits, settingsFor(false, 1.0f, 0.5f));
        const size_t firstHeard = static_cast<size_t>(latency) / kDetectorBatch + 1;
        EXPECT_GT(*std::max_element(onset.gains[firstHeard].begin(), onset.gains[firstHeard].end()), 1.5f);
    }
}

// A stereo pair takes its own road (both channels and both delay rings in one pass); with a silent third
// channel the general road sums and delays the same samples. Both must give the same gains and the same
// two channels bit for bit, for delays that are not whole vectors and rings that wrap inside a batch,
// through neutral batches (the delay and the kept input only) and shaped ones primed from that input.
TEST(TransientShaperDSPTest, StereoPairRoadMatchesTheGeneralRoadForEveryDelay)
{
    const float rate = 44100.0f;
    const std::vector<float> hits = drumHits(rate, kDetectorBatch * 400, 0.25f, 0.06f);
    std::vector<float> right(hits.size());
    for (size_t i = 0; i < hits.size(); ++i)
        right[i] = -0.7f * hits[(i + 29) % hits.size()];
    for (const int latency : {1, 3, 5, 63, 64, 65, 130, 177})
        for (const bool natural : {false, true})
        {
            SCOPED_TRACE(testing::Message() << "latency " << latency << (natural ? " natural" : " plain"));
            std::vector<std::vector<float>> pair{hits, right};
            std::vector<std::vector<float>> three{hits, right, std::vector<float>(hits.size(), 0.0f)};
            ShaperRig pairRig(rate, latency, 2), threeRig(rate, latency, 3);
            // Neutral for a while, shaped, neutral again, then shaped with other amounts.
            const auto update = [natural](size_t b, cTransientShaperFXSettings& s) {
                const bool shaped = (b >= 100 && b < 200) || b >= 300;
                s = settingsFor(natural, shaped ? (b < 300 ? 0.8f : 0.2f) : 0.5f, shaped ? 0.35f : 0.5f);
            };
            pairRig.run(pair, settingsFor(natural, 0.5f, 0.5f), update);
            threeRig.run(three, settingsFor(natural, 0.5f, 0.5f), update);
            for (size_t c = 0; c < 2; ++c)
                ASSERT_EQ(0, std::memcmp(pair[c].data(), three[c].data(), hits.size() * sizeof(float))) << "channel " << c;
            ASSERT_EQ(pairRig.gains, threeRig.gains);
            EXPECT_NE(pair[0][kDetectorBatch * 150], hits[kDetectorBatch * 150 - latency]); // shaped batches did change samples
        }
}

// A batch reports its output finite exactly when every sample it gave is: an infinity or NaN at any
// place of any channel is seen in the batch where it leaves the delay (neutral amounts: the delay's
// own pass) and in the batch whose gains it poisons (shaped: the gains' pass), on the stereo road and
// on the general one, with lines whose runs end inside groups of four.
TEST(TransientShaperDSPTest, BatchesReportNonFiniteOutputWhereverItIs)
{
    const float rate = 44100.0f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const size_t channelCount : {2u, 3u})
        for (const int latency : {64, 177})
            for (const bool shaped : {false, true})
                for (size_t channel = 0; channel < channelCount; ++channel)
                    for (size_t place = 0; place < kDetectorBatch; ++place)
                    {
                        SCOPED_TRACE(testing::Message() << channelCount << " channels, latency " << latency
                                                        << (shaped ? ", shaped" : ", neutral") << ", channel "
                                                        << channel << ", sample " << place);
                        ShaperRig rig(rate, latency, channelCount);
                        const cTransientShaperFXSettings settings = settingsFor(true, shaped ? 0.8f : 0.5f, 0.5f);
                        std::vector<std::vector<float>> signals(channelCount, std::vector<float>(kDetectorBatch, 0.25f));
                        std::vector<float*> pointers(channelCount);
                        std::vector<bool> finite;
                        for (size_t b = 0; b < 8; ++b)
                        {
                            for (size_t c = 0; c < channelCount; ++c)
                            {
                                std::fill(signals[c].begin(), signals[c].end(), c == 1 ? -0.25f : 0.25f);
                                pointers[c] = signals[c].data();
                            }
                            if (b == 2)
                                signals[channel][place] = (place % 2 == 0) ? nan : -inf;
                            finite.push_back(rig.detector.process(settings, pointers, rig.lines).finite);
                            bool allFinite = true;
                            for (size_t c = 0; c < channelCount; ++c)
                                for (const float v : signals[c])
                                    allFinite = allFinite && std::isfinite(v);
                            ASSERT_EQ(finite.back(), allFinite) << "batch " << b;
                        }
                        // The poison did come out, once its delay had passed.
                        const size_t out = (2 * kDetectorBatch + place + static_cast<size_t>(latency)) / kDetectorBatch;
                        EXPECT_FALSE(finite[out]);
                    }
}
