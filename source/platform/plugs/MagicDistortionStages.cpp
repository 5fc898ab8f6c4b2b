/*
 * Works out the coefficients and the per-sample arithmetic of three saturating stages and the
 * small filters they share. A stage's configure sets gain targets and filter coefficients but
 * leaves the memories alone; process then moves each smoother one step and takes one sample of one
 * channel through. Because the smoothers step inside process, a channel has to be fed once per
 * sample for its glides to keep time. After clear the glides start over, unless restGains, called
 * after configure, puts them on the new targets.
 */
#include "platform/plugs/MagicDistortionStages.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "platform/dsp/ScalarDsp.h"


float magicPole(float sampleRate, float frequency) noexcept
{
    const double rate = sampleRate;
    // The cap holds the frequency just under half the rate, where the exponent is about -3.135 and
    // the pole about 0.0435.
    const double exponent = -6.2831852 * std::min(0.499 * rate, static_cast<double>(frequency)) / rate;
    return std::exp(static_cast<float>(exponent));
}

void cMagicLowPass::design(float sampleRate, float frequency) noexcept
{
    p = magicPole(sampleRate, frequency);
    // The gain at 0 Hz is (b + c) / (1 - p) = 1, so a constant input settles on itself; the
    // smoothers need this to reach their targets.
    b = (1.0f - p) / 1.12f;
    c = 0.12f * b;
}

float cMagicLowPass::step(int32_t channel, float x) noexcept
{
    const float out = p * y[channel] + b * x + c * previous[channel];
    y[channel] = out;
    previous[channel] = x;
    return out;
}

void cMagicLowPass::clear() noexcept
{
    y[0] = y[1] = 0.0f;
    previous[0] = previous[1] = 0.0f;
}

void cMagicHighPass::design(float sampleRate, float frequency) noexcept
{
    p = magicPole(sampleRate, frequency);
    // This b gives a gain of 1 at half the sample rate, while a constant input cancels to 0.
    b = (p + 1.0f) * 0.5f;
}

float cMagicHighPass::step(int32_t channel, float x) noexcept
{
    const float out = p * y[channel] + b * x - b * previous[channel];
    y[channel] = flushTiny(out);
    previous[channel] = x;
    return y[channel];
}

void cMagicHighPass::clear() noexcept
{
    y[0] = y[1] = 0.0f;
    previous[0] = previous[1] = 0.0f;
}

void cMagicSlewStage::configure(float sampleRate, float a, bool legacy) noexcept
{
    interpolating = !legacy;
    const double ad = a;
    // s runs from 0.3 at a = 0 to about 44.5 at a = 1; it multiplies the drive and is divided out
    // of the gain again.
    const float s = static_cast<float>(0.3 * std::exp(5.0 * ad));
    driveTarget = std::exp((10.0f * a + 20.0f) * kDbToExponent) * s;
    gainTarget = std::exp((4.0f * a * a - 14.0f * a) * kDbToExponent) *
                 static_cast<float>((4.0 * ad * ad + ad + 1.2) * 0.125 / static_cast<double>(s));
    if (interpolating)
    {
        // One sample at 44.1 kHz: the slope is measured over the same time at every rate.
        delay = 2.2675737e-5f * sampleRate;
        inverseDelay = 1.0f / delay;
    }
    // At a = 0 the integral halves each second, and it fades far faster as a rises; dividing by
    // the rate keeps that decay the same in seconds.
    leakTarget = std::pow(2.0f, -(a * 4050.0f * 0.33f + 1.0f) / sampleRate);
    highPass.design(sampleRate, 20.0f);
    driveSmoother.design(sampleRate);
    gainSmoother.design(sampleRate);
    leakSmoother.design(sampleRate);
}

float cMagicSlewStage::process(int32_t channel, float x) noexcept
{
    const float u = driveSmoother.step(channel, driveTarget) * x;
    float v;
    if (interpolating)
    {
        const int32_t w = (writeIndex[channel] + 1) & kRingMask;
        writeIndex[channel] = w;
        float* r = ring[channel];
        r[w] = u;
        // At 96 kHz the delay is about 2.177, so i = 2 and f = 0.177: the value lies between the
        // samples 2 and 3 back.
        const int32_t i = static_cast<int32_t>(delay);
        const float f = delay - static_cast<float>(i);
        const float p1 = r[(w - i + 1) & kRingMask];
        const float p0 = r[(w - i) & kRingMask];
        const float q1 = r[(w - i - 1) & kRingMask];
        const float q2 = r[(w - i - 2) & kRingMask];
        // Catmull-Rom through the four neighbours: the driven input D samples back.
        const float cubic = 3.0f * p0 - 3.0f * q1 + q2 - p1;
        const float square = 2.0f * p1 - 5.0f * p0 + 4.0f * q1 - q2;
        const float back = p0 + 0.5f * f * ((q1 - p1) + f * (square + f * cubic));
        // The difference spans D samples but is taken at every sample, so without the division the
        // integrator would count each step about D times.
        v = std::atan(u - back) * inverseDelay;
    }
    else
    {
        v = std::atan(u - previousDriven[channel]);
        previousDriven[channel] = u;
    }
    // For gentle slopes the arc tangent is nearly the identity, so summing the differences
    // rebuilds the driven input; steep ones are held below pi/2.
    integrator[channel] = leakSmoother.step(channel, leakTarget) * (integrator[channel] + v);
    const float w = gainSmoother.step(channel, gainTarget) * integrator[channel];
    return highPass.step(channel, w);
}

void cMagicSlewStage::clear() noexcept
{
    for (int32_t c = 0; c < 2; ++c)
    {
        integrator[c] = 0.0f;
        previousDriven[c] = 0.0f;
        writeIndex[c] = 0;
        std::fill(std::begin(ring[c]), std::end(ring[c]), 0.0f);
    }
    highPass.clear();
    driveSmoother.clear();
    gainSmoother.clear();
    leakSmoother.clear();
}

void cMagicShaperStage::configure(float sampleRate, float a) noexcept
{
    // The drive goes from 0.3 at a = 0 to about 6.03 at a = 1 and the make-up from about 3.33 to
    // 0.33, so a quiet signal gains about a + 1 in each half-wave step.
    driveTarget = static_cast<float>(0.3 * std::exp(3.0 * static_cast<double>(a)));
    makeupTarget = (a + 1.0f) / driveTarget;
    firstHighPass.design(sampleRate, 25.0f);
    secondHighPass.design(sampleRate, 50.0f * a + 7.0f);
    lowPass.design(sampleRate, 9000.0f - 5000.0f * a);
    driveSmoother.design(sampleRate);
    makeupSmoother.design(sampleRate);
}

namespace
{

/** Inverts u and compresses what was its negative half with an arc tangent. */
inline float magicHalfWave(float u) noexcept
{
    // An input of 2 becomes -2, while -2 becomes atan(2), about 1.107; the branches meet at 0 with
    // the same slope.
    return u > 0.0f ? -u : std::atan(-u);
}

} // namespace

float cMagicShaperStage::process(int32_t channel, float x) noexcept
{
    const float d = driveSmoother.step(channel, driveTarget);
    const float m = makeupSmoother.step(channel, makeupTarget);
    const float y1 = firstHighPass.step(channel, magicHalfWave(d * x) * m);
    // The second inversion restores the polarity, and the half that passed the first step
    // uncompressed is the one compressed here.
    const float y2 = secondHighPass.step(channel, magicHalfWave(d * y1) * m);
    return lowPass.step(channel, y2);
}

void cMagicShaperStage::clear() noexcept
{
    firstHighPass.clear();
    secondHighPass.clear();
    lowPass.clear();
    driveSmoother.clear();
    makeupSmoother.clear();
}

void cMagicIntegratorStage::configure(float sampleRate, float a, bool legacy) noexcept
{
    const float h = a * 0.5f;
    lowPass.design(sampleRate, 20000.0f - 12000.0f * a);

    const float corner = 350.0f * a + 5.0f;
    const float boost = 9.0f * a;
    const float r = static_cast<float>(std::pow(10.0, static_cast<double>(boost) / -20.0));
    // At a = 1, r is about 0.355, which puts the pole at 355 Hz and the zero near 1000 Hz; at a =
    // 0 they coincide and the shelf passes its input unchanged.
    const float zeroFrequency = boost >= 0.0f ? corner / r : corner;
    const float poleFrequency = boost >= 0.0f ? corner : corner * r;
    const float z = magicPole(sampleRate, zeroFrequency);
    const float p = magicPole(sampleRate, poleFrequency);
    const double gain = (1.0 - static_cast<double>(p)) /
                        (static_cast<double>(r) * std::fabs(static_cast<double>(z) - 1.0));
    shelfPole = p;
    shelfB = static_cast<float>(gain);
    shelfC = static_cast<float>(-static_cast<double>(z) * gain);

    driveSmoother.design(sampleRate);
    makeupSmoother.design(sampleRate);
    lossSmoother.design(sampleRate);

    const double drive = 0.03 * std::exp(4.0 * static_cast<double>(h));
    driveTarget = static_cast<float>(drive);
    makeupTarget = static_cast<float>((static_cast<double>(h) + 1.2) / drive);
    // The integral keeps 2^-(50h + 1) of itself per second at every rate: the loss per sample is
    // 1 - 2^(-(50h + 1) / rate), worked out in double and smoothed as a loss, because a retention
    // within a few millionths of 1 cannot be told apart from 1 in single precision.
    lossTarget = static_cast<float>(
        -std::expm1(-(50.0 * static_cast<double>(h) + 1.0) * 0.6931471805599453 / static_cast<double>(sampleRate)));
    leakTarget = 1.0f - lossTarget;
    if (!legacy)
    {
        // At 88.2 kHz q is 2: twice as many samples enter the integral per second, so the drive
        // halves, and the make-up doubles to restore the level.
        const float q = sampleRate / 44100.0f;
        driveTarget = driveTarget / q;
        makeupTarget = q * makeupTarget;
    }
}

float cMagicIntegratorStage::process(int32_t channel, float x) noexcept
{
    const float s = driveSmoother.step(channel, driveTarget) * x + accumulator[channel];
    // The loss is subtracted rather than folded into a factor near 1, because it can be tiny:
    // about 1.44e-5 at a = 0 and 48 kHz.
    accumulator[channel] = s - lossSmoother.step(channel, lossTarget) * s;
    const float t = std::atan(accumulator[channel]);
    const float dt = t - previousAtan[channel];
    previousAtan[channel] = t;
    const float u = makeupSmoother.step(channel, makeupTarget) * dt;
    const float l = lowPass.step(channel, u);
    const float y = shelfPole * shelfY[channel] + shelfB * l + shelfC * shelfPrevious[channel];
    shelfY[channel] = y;
    shelfPrevious[channel] = l;
    return y;
}

void cMagicIntegratorStage::clear() noexcept
{
    for (int32_t c = 0; c < 2; ++c)
    {
        accumulator[c] = 0.0f;
        previousAtan[c] = 0.0f;
        shelfY[c] = 0.0f;
        shelfPrevious[c] = 0.0f;
    }
    lowPass.clear();
    driveSmoother.clear();
    makeupSmoother.clear();
    // The retention glides up from 0 after a clear, as the stage's other gains do.
    lossSmoother.clear();
    // The clear above leaves the loss at 0, which would keep the whole integral; a loss of 1 keeps
    // none of it.
    lossSmoother.hold(1.0f);
}
