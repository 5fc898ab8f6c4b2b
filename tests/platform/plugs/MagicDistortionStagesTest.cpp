#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "platform/plugs/MagicDistortionStages.h"

namespace
{

constexpr double kTwoPi = 6.283185307179586;

/** The frequency whose pole at that rate is p. */
double frequencyOfPole(double p, double rate)
{
    return -std::log(p) * rate / kTwoPi;
}

double pole(double frequency, double rate)
{
    return std::exp(-kTwoPi * std::min(0.499 * rate, frequency) / rate);
}

std::vector<float> stagesNoise(size_t length, unsigned seed, float amplitude)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    std::vector<float> samples(length);
    for (float& s : samples)
        s = uniform(generator);
    return samples;
}

TEST(MagicDistortionStagesTest, TargetsAtAmountZero)
{
    cMagicSlewStage slew;
    slew.configure(44100.0f, 0.0f, false);
    EXPECT_NEAR(slew.getDriveTarget(), 3.0f, 1e-6f);
    EXPECT_NEAR(slew.getGainTarget(), 0.5f, 1e-7f);
    EXPECT_NEAR(slew.getLeakTarget(), std::pow(2.0, -1.0 / 44100.0), 1e-7);

    cMagicShaperStage shaper;
    shaper.configure(44100.0f, 0.0f);
    EXPECT_NEAR(shaper.getDriveTarget(), 0.3f, 1e-7f);
    EXPECT_NEAR(shaper.getMakeupTarget(), 1.0f / 0.3f, 1e-6f);

    for (const bool legacy : {true, false})
    {
        cMagicIntegratorStage integrator;
        integrator.configure(44100.0f, 0.0f, legacy);
        EXPECT_NEAR(integrator.getDriveTarget(), 0.03f, 1e-8f) << legacy;
        EXPECT_NEAR(integrator.getMakeupTarget(), 40.0f, 1e-4f) << legacy;
        EXPECT_NEAR(integrator.getLeakTarget(), std::pow(2.0, -1.0 / 44100.0), 1e-7) << legacy;
        // Flat shelf: the zero (-c / b) sits on the pole, both at 5 Hz.
        const double p = integrator.getShelfPole();
        const double z = -integrator.getShelfC() / integrator.getShelfB();
        EXPECT_NEAR(frequencyOfPole(p, 44100.0), 5.0, 1e-3) << legacy;
        EXPECT_NEAR(z, p, 1e-7) << legacy;
        EXPECT_NEAR(integrator.getShelfB(), 1.0, 1e-6) << legacy;
    }
}

TEST(MagicDistortionStagesTest, FiltersAndShelfAtFullAmount)
{
    const double rate = 44100.0;
    cMagicIntegratorStage integrator;
    integrator.configure(44100.0f, 1.0f, true);
    const double p = integrator.getShelfPole();
    const double b = integrator.getShelfB();
    const double c = integrator.getShelfC();
    EXPECT_NEAR(frequencyOfPole(p, rate), 355.0, 0.01);
    // Zero at corner / 10^(-9/20), about 1000 Hz.
    EXPECT_NEAR(frequencyOfPole(-c / b, rate), 355.0 / std::pow(10.0, -0.45), 0.05);
    EXPECT_NEAR(frequencyOfPole(-c / b, rate), 1000.0, 1.0);
    // 9 dB at DC, about 0 dB at the top.
    EXPECT_NEAR(20.0 * std::log10((b + c) / (1.0 - p)), 9.0, 1e-3);
    EXPECT_NEAR(std::fabs((b - c) / (1.0 + p)), 1.0, 0.02);
    EXPECT_NEAR(frequencyOfPole(integrator.getLowPass().p, rate), 8000.0, 0.5);
    // Make-up and drive at h = 0.5.
    EXPECT_NEAR(integrator.getDriveTarget(), 0.03 * std::exp(2.0), 1e-6);
    EXPECT_NEAR(integrator.getMakeupTarget(), 1.7 / (0.03 * std::exp(2.0)), 1e-4);
    EXPECT_NEAR(integrator.getLeakTarget(), std::pow(2.0, -26.0 / rate), 1e-7);

    cMagicShaperStage shaper;
    shaper.configure(44100.0f, 1.0f);
    EXPECT_NEAR(frequencyOfPole(shaper.getFirstHighPass().p, rate), 25.0, 1e-2);
    EXPECT_NEAR(frequencyOfPole(shaper.getSecondHighPass().p, rate), 57.0, 1e-2);
    EXPECT_NEAR(frequencyOfPole(shaper.getLowPass().p, rate), 4000.0, 0.5);
    EXPECT_NEAR(shaper.getDriveTarget(), 0.3 * std::exp(3.0), 1e-5);
    EXPECT_NEAR(shaper.getMakeupTarget(), 2.0 / (0.3 * std::exp(3.0)), 1e-7);

    // The slew stage's targets at a = 1, and its leak at a = 0.33 (shape 3 carries 0.33 twice).
    cMagicSlewStage slew;
    slew.configure(44100.0f, 1.0f, false);
    const double s = 0.3 * std::exp(5.0);
    EXPECT_NEAR(slew.getDriveTarget(), std::pow(10.0, 1.5) * s, 1e-2);
    EXPECT_NEAR(slew.getGainTarget(), std::pow(10.0, -0.5) * (6.2 * 0.125 / s), 1e-8);
    slew.configure(44100.0f, 0.33f, false);
    EXPECT_NEAR(slew.getLeakTarget(), std::pow(2.0, -(0.33 * 4050.0 * 0.33 + 1.0) / rate), 1e-7);
}

TEST(MagicDistortionStagesTest, TwoTapLowPassAndHighPassForms)
{
    cMagicLowPass low;
    low.design(48000.0f, 1000.0f);
    const double p = pole(1000.0, 48000.0);
    EXPECT_NEAR(low.p, p, 1e-7);
    EXPECT_NEAR(low.b, (1.0 - p) / 1.12, 1e-7);
    EXPECT_NEAR(low.c, 0.12 * (1.0 - p) / 1.12, 1e-8);
    // A frequency above 0.499 of the rate is held there.
    low.design(48000.0f, 40000.0f);
    EXPECT_NEAR(low.p, pole(0.499 * 48000.0, 48000.0), 1e-7);

    cMagicHighPass high;
    high.design(44100.0f, 20.0f);
    const double hp = pole(20.0, 44100.0);
    EXPECT_NEAR(high.b, (hp + 1.0) * 0.5, 1e-7);
    // A step: b first, then decaying by p; DC is removed.
    for (int n = 0; n < 5; ++n)
        EXPECT_NEAR(high.step(1, 1.0f), high.b * std::pow(hp, n), 1e-6) << n;
    float y = 0.0f;
    for (int n = 0; n < 200000; ++n)
        y = high.step(1, 1.0f);
    EXPECT_LT(std::fabs(y), 2e-5f);
    // An impulse's tail stops on the flush's grid near 0 and never turns denormal.
    high.clear();
    high.step(1, 1.0f);
    for (int n = 0; n < 200000; ++n)
    {
        y = high.step(1, 0.0f);
        ASSERT_TRUE(y == 0.0f || std::fabs(y) > 1e-30f) << n;
    }
    EXPECT_LT(std::fabs(y), 2e-9f);
    EXPECT_EQ(high.y[0], 0.0f) << "channel 0 untouched";
}

// At 44.1 kHz the interpolating stage reads exactly one sample back: the
// same output as the legacy difference.
TEST(MagicDistortionStagesTest, InterpolatingSlewAt44100MatchesLegacy)
{
    cMagicSlewStage interpolating;
    cMagicSlewStage legacy;
    interpolating.configure(44100.0f, 0.6f, false);
    legacy.configure(44100.0f, 0.6f, true);
    EXPECT_TRUE(interpolating.isInterpolating());
    EXPECT_FALSE(legacy.isInterpolating());
    EXPECT_EQ(interpolating.getDelay(), 1.0f);
    EXPECT_EQ(interpolating.getInverseDelay(), 1.0f);
    const std::vector<float> input = stagesNoise(4000, 3, 0.8f);
    for (size_t i = 0; i < input.size(); ++i)
        for (int32_t ch = 0; ch < 2; ++ch)
        {
            const float x = ch == 0 ? input[i] : -0.5f * input[i];
            ASSERT_EQ(interpolating.process(ch, x), legacy.process(ch, x)) << i << " " << ch;
        }
}

/**
 * The slew stage from its description, in double, with the textbook
 * Catmull-Rom form; the targets (checked on their own above) come from the stage.
 */
struct cSlewReference
{
    double rate;
    double drive;
    double gain;
    double leak;
    double delay;
    std::vector<double> history;
    double driveY = 0, driveX = 0, gainY = 0, gainX = 0, leakY = 0, leakX = 0, integrator = 0, hpY = 0, hpX = 0;

    static double smooth(double& y, double& previous, double target, double rate)
    {
        // The smoothers' coefficients as the description computes them, in single precision: near a
        // leak of 0.99994 their rounding decides the integrator's time constant.
        const float p = std::exp(static_cast<float>(-6.2831852 * 50.0 / rate));
        const float b = (1.0f - p) / 1.12f, c = 0.12f * b;
        y = p * y + b * target + c * previous;
        previous = target;
        return y;
    }

    double process(double x)
    {
        const double u = smooth(driveY, driveX, drive, rate) * x;
        history.push_back(u);
        // u(n - t) between whole samples: points at n - i + 1 .. n - i - 2, t the fraction.
        const auto at = [this](size_t back) {
            return back < history.size() ? history[history.size() - 1 - back] : 0.0;
        };
        const size_t i = static_cast<size_t>(delay);
        const double t = delay - static_cast<double>(i);
        const double pm1 = at(i - 1), p0 = at(i), p1 = at(i + 1), p2 = at(i + 2);
        const double back = 0.5 * (2.0 * p0 + (-pm1 + p1) * t + (2.0 * pm1 - 5.0 * p0 + 4.0 * p1 - p2) * t * t +
                                   (-pm1 + 3.0 * p0 - 3.0 * p1 + p2) * t * t * t);
        const double v = std::atan(u - back) / delay;
        integrator = smooth(leakY, leakX, leak, rate) * (integrator + v);
        const double w = smooth(gainY, gainX, gain, rate) * integrator;
        const double hp = pole(20.0, rate), hb = (hp + 1.0) * 0.5;
        hpY = hp * hpY + hb * w - hb * hpX;
        hpX = w;
        return hpY;
    }
};

// At 96 kHz the stage reads 2.17687 samples back, between 2 and 3.
TEST(MagicDistortionStagesTest, InterpolatingSlewAt96000ReadsBetweenTwoAndThreeBack)
{
    cMagicSlewStage slew;
    slew.configure(96000.0f, 0.4f, false);
    EXPECT_NEAR(slew.getDelay(), 2.17687, 1e-5);
    EXPECT_NEAR(slew.getInverseDelay(), 1.0 / 2.17687, 1e-6);
    const auto worstAgainst = [&slew](double delay, double& peak) {
        cMagicSlewStage stage = slew;
        stage.clear();
        cSlewReference reference{96000.0, stage.getDriveTarget(), stage.getGainTarget(), stage.getLeakTarget(), delay,
                                 {}};
        const std::vector<float> input = stagesNoise(6000, 5, 0.5f);
        double worst = 0.0;
        peak = 0.0;
        for (size_t n = 0; n < input.size(); ++n)
        {
            const double expected = reference.process(input[n]);
            worst = std::max(worst, std::fabs(stage.process(0, input[n]) - expected));
            peak = std::max(peak, std::fabs(expected));
        }
        return worst;
    };
    double peak = 0.0;
    const double worst = worstAgainst(slew.getDelay(), peak);
    EXPECT_GT(peak, 0.1);
    // The float recursions (a leak within 1e-4 of 1) leave about 1e-3 of the peak between the two.
    EXPECT_LT(worst, 5e-3 * peak);
    // The check tells reads apart: two samples back, or the fraction taken from the other side, miss by far more.
    for (const double wrong : {2.0, 3.0 - 0.17687, 3.17687})
        EXPECT_GT(worstAgainst(wrong, peak), 0.1 * peak) << wrong;

    // Legacy mode keeps the previous D and its inverse.
    slew.configure(44100.0f, 0.4f, true);
    EXPECT_NEAR(slew.getDelay(), 2.17687, 1e-5);
}

// With settled smoothers the first half-wave step turns 0.1 into -0.1 and
// -0.1 into atan(0.03) / 0.3; the rest of the stage follows from zeroed filters.
TEST(MagicDistortionStagesTest, ShaperHalfWaveStepsAtAmountZero)
{
    const double rate = 44100.0;
    const double b1 = (pole(25.0, rate) + 1.0) * 0.5;
    const double b2 = (pole(7.0, rate) + 1.0) * 0.5;
    const double lb = (1.0 - pole(9000.0, rate)) / 1.12;
    // Settled smoothers hold 0.3 and 1 / 0.3 to within their single-precision rounding (about 1e-5).
    const double d = 0.3, m = 1.0 / 0.3;
    struct cCase
    {
        float x;
        double firstStep;
    };
    for (const cCase& c : std::vector<cCase>{{0.1f, -0.1 * d * m}, {-0.1f, std::atan(0.1 * d) * m}})
    {
        cMagicShaperStage shaper;
        shaper.configure(44100.0f, 0.0f);
        shaper.clear();
        for (int n = 0; n < 44100; ++n)
            ASSERT_EQ(shaper.process(0, 0.0f), 0.0f);
        const double y1 = b1 * c.firstStep;
        const double u2 = d * y1;
        const double secondStep = (u2 > 0.0 ? -u2 : std::atan(-u2)) * m;
        // A linear first step for -0.1 (or an arc tangent for 0.1) would miss by 3e-4 of the value.
        const double expected = lb * b2 * secondStep;
        EXPECT_NEAR(shaper.process(0, c.x), expected, 5e-5 * std::fabs(expected)) << c.x;
    }
    EXPECT_NEAR(std::atan(0.03) / 0.3, 0.09997, 1e-5);
}

// Non-legacy integrator at 88.2 kHz: drive halved, make-up doubled.
TEST(MagicDistortionStagesTest, IntegratorScalesWithTheRate)
{
    cMagicIntegratorStage integrator;
    integrator.configure(88200.0f, 0.5f, false);
    const double h = 0.25;
    EXPECT_NEAR(integrator.getDriveTarget(), 0.03 * std::exp(4.0 * h) / 2.0, 1e-7);
    EXPECT_NEAR(integrator.getMakeupTarget(), 2.0 * (h + 1.2) / (0.03 * std::exp(4.0 * h)), 1e-4);
    integrator.configure(88200.0f, 0.5f, true);
    EXPECT_NEAR(integrator.getDriveTarget(), 0.03 * std::exp(4.0 * h), 1e-7);
}

// Seconds the integral of one impulse takes to fall to 1/e, measured on the running stage.
double integratorTimeConstant(float rate, float amount, bool legacy)
{
    cMagicIntegratorStage integrator;
    integrator.configure(rate, amount, legacy);
    integrator.clear();
    // Let the gains glide to their targets first.
    for (int n = 0; n < static_cast<int>(rate * 0.2f); ++n)
        integrator.process(0, 0.0f);
    integrator.process(0, 1.0f);
    const double start = integrator.getAccumulator(0);
    const double threshold = start / std::exp(1.0);
    const auto limit = static_cast<int64_t>(rate) * 20;
    double previous = start;
    for (int64_t n = 1; n < limit; ++n)
    {
        integrator.process(0, 0.0f);
        const double now = integrator.getAccumulator(0);
        if (now <= threshold)
        {
            // Linear between the two samples around the crossing.
            const double fraction = (previous - threshold) / (previous - now);
            return (static_cast<double>(n - 1) + fraction) / static_cast<double>(rate);
        }
        previous = now;
    }
    return 20.0;
}

// The integral loses as much per second at every rate as at 44.1 kHz, where it keeps 2^-(50h + 1)
// of itself per second (h = amount / 2).
TEST(MagicDistortionStagesTest, IntegratorLeakTakesTheSameTimeAtEveryRate)
{
    for (const bool legacy : {false, true})
        for (const float amount : {0.0f, 0.5f, 1.0f})
        {
            const double reference = integratorTimeConstant(44100.0f, amount, legacy);
            const double h = amount * 0.5;
            EXPECT_NEAR(reference, 1.0 / ((50.0 * h + 1.0) * std::log(2.0)), 0.05 * reference)
                << "amount " << amount << " legacy " << legacy;
            for (const float rate : {48000.0f, 96000.0f})
            {
                const double tau = integratorTimeConstant(rate, amount, legacy);
                EXPECT_NEAR(tau, reference, 0.05 * reference)
                    << "amount " << amount << " at " << rate << " legacy " << legacy;
            }
        }
}

// Small signals come back through the integrator nearly unchanged (the
// difference of the saturated integral); channels keep their own memories.
TEST(MagicDistortionStagesTest, StagesKeepChannelsApartAndClear)
{
    cMagicIntegratorStage integrator;
    cMagicSlewStage slew;
    cMagicShaperStage shaper;
    integrator.configure(44100.0f, 0.5f, false);
    slew.configure(96000.0f, 0.5f, false);
    shaper.configure(44100.0f, 0.5f);
    const std::vector<float> input = stagesNoise(2000, 9, 0.9f);
    for (float x : input)
    {
        integrator.process(0, x);
        slew.process(0, x);
        shaper.process(0, x);
        ASSERT_EQ(integrator.process(1, 0.0f), 0.0f);
        ASSERT_EQ(slew.process(1, 0.0f), 0.0f);
        ASSERT_EQ(shaper.process(1, 0.0f), 0.0f);
    }
    // After clear the memories are zero: zeros in give exact zeros out on channel 0 too.
    integrator.clear();
    slew.clear();
    shaper.clear();
    for (int n = 0; n < 32; ++n)
    {
        ASSERT_EQ(integrator.process(0, 0.0f), 0.0f);
        ASSERT_EQ(slew.process(0, 0.0f), 0.0f);
        ASSERT_EQ(shaper.process(0, 0.0f), 0.0f);
    }
}

} // namespace
