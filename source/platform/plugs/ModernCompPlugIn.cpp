/*
 * Turns the peak level of each group of four samples into one gain and ramps the audio toward it.
 * setParam only stores values and marks the coefficients stale; the next prepare or process calls
 * update before using them. process then either idles, which snaps the smoothed values to their
 * targets, or calls run, where the level feeds an envelope, the envelope a table lookup, and the
 * result the gain ramp. The ratio is smoothed once per call and selects the table row, while the
 * detector and output gains glide per group.
 */
#include "platform/plugs/ModernCompPlugIn.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/dsp/ScalarDsp.h"
#include "utilities/StringUtils.h"

namespace
{

constexpr float kCompLinearRamp[4] = {0.25f, 0.5f, 0.75f, 1.0f};

/** y^z as the compressor computes every power: e^(ln(y) z). */
inline float compPower(float y, float z) noexcept
{
    return std::exp(std::log(y) * z);
}

const char* const kCompNames[10] = {"Threshold", "Ratio",       "Attack",     "Release",       "Output",
                                    "Make-up",   "Make-upMult", "Make-upRef", "Make-upAttack", "Make-upRelease"};

/**
 * Row r serves the ratio 8^(r/31): the identity below 0.5 (1.0 is the
 * threshold), x^s from 1.5 with s = 8^(-r/31), and between them the
 * Catmull-Rom segment through (-0.5, -0.5), (0.5, 0.5), (1.5, 1.5^s), (2.5, 2.5^s).
 */
std::vector<float> buildCompCurves()
{
    std::vector<float> table(static_cast<size_t>(ModernCompPlugIn::kCurveRows) * ModernCompPlugIn::kCurveLength);
    for (int32_t r = 0; r < ModernCompPlugIn::kCurveRows; ++r)
    {
        // The constants are 1/31, ln 8, ln 1.5 and ln 2.5, so p = 1.5^s and q = 2.5^s. In row 0, s
        // = 1 gives a = 1 and b = c = 0: the knee becomes a straight line and nothing is
        // compressed.
        const float s = std::exp(-(static_cast<float>(r) * 0.032258064f) * 2.0794415f);
        const float p = std::exp(s * 0.4054651f);
        const float q = std::exp(s * 0.91629076f);
        const float a = 0.5f * p + 0.25f;
        const float b = 2.0f * p - 1.75f - 0.5f * q;
        const float c = 0.5f * q + 1.0f - 1.5f * p;
        float* row = table.data() + static_cast<size_t>(r) * ModernCompPlugIn::kCurveLength;
        for (int32_t i = 0; i < ModernCompPlugIn::kCurveLength; ++i)
        {
            // Entries lie a quarter apart, which run relies on when it multiplies the envelope by
            // 4; a row ends at 255.75.
            const float x = static_cast<float>(i) * 0.25f;
            if (x < 0.5f)
                row[i] = x;
            else if (x >= 1.5f)
                row[i] = compPower(x, s);
            else
            {
                const float t = x - 0.5f;
                row[i] = 0.5f + a * t + b * t * t + c * t * t * t;
            }
        }
    }
    return table;
}

} // namespace

const float* ModernCompPlugIn::curveTable() noexcept
{
    // Built by the first caller; the initialisation of a local static is thread-safe.
    static const std::vector<float> table = buildCompCurves();
    return table.data();
}

int32_t ModernCompPlugIn::curveRowOf(float ratio) noexcept
{
    // Ratio 2 gives 10.33 and so row 10, whose own ratio is about 1.96. The negated test below
    // also sends NaN to row 0.
    const float position = std::log(ratio) * 14.907848f;
    if (!(position > 0.0f))
        return 0;
    return static_cast<int32_t>(std::min(position, 31.0f));
}

// Fetching the table here builds it before the first audio call and leaves curve on row 0.
ModernCompPlugIn::ModernCompPlugIn() : curve(curveTable())
{
}

int32_t ModernCompPlugIn::getParamIndex(const std::string& name)
{
    for (int32_t i = 0; i < 10; ++i)
        if (name == kCompNames[i])
            return i;
    return -1;
}

void ModernCompPlugIn::getParamRange(int32_t index, float& min, float& max)
{
    switch (index)
    {
    case 0:
    case 4:
    case 7:
        min = -96.0f;
        max = 96.0f;
        break;
    case 1:
        min = 1.0f;
        max = 8.0f;
        break;
    case 2:
    case 3:
        min = 0.01f;
        max = 10000.0f;
        break;
    default:
        break;
    }
}

bool ModernCompPlugIn::paramToText(int32_t index, std::string& text, float value)
{
    if (index == 1)
    {
        text = formatDoubleC("%.2f : 1", value);
        return true;
    }
    if (index == 5)
    {
        text = value < 0.5f ? "Out" : "In";
        return true;
    }
    return false;
}

void ModernCompPlugIn::setParam(int32_t index, float value) noexcept
{
    if (!finiteAEPlugParam(value))
        return;
    // Listed by parameter index, which is not the order in which the members are declared.
    float* const fields[10] = {&threshold, &ratio,      &attack,     &release,      &output,
                               &makeup,    &makeupMult, &makeupRef,  &makeupAttack, &makeupRelease};
    if (index == 5)
        makeup = value >= 0.5f ? 1.0f : 0.0f;
    else if (index == 0 || index == 4 || index == 7)
        *fields[index] = clampedAEPlugParam(*this, index, value); // decibels
    else if (index >= 0 && index < 10)
        *fields[index] = value;
    dirty = true;
}

float ModernCompPlugIn::getMeter(int32_t) noexcept
{
    return 20.0f * std::log10(meter);
}

void ModernCompPlugIn::update() noexcept
{
    dirty = false;
    // The gain that brings the threshold to 1.0, the scale of the curve table: -24 dB gives about
    // 15.85.
    const float base = std::exp(-0.05f * threshold * 2.3025851f);
    float makeupGain = 1.0f;
    if (makeup != 0.0f && base > 1.0f)
    {
        // The factors are about 1 at an attack of 0.1 and a release of 1000, and the release
        // factor halves with each tenfold release. An exponent of 0 takes its factor out of f.
        const float attackFactor = 1.4546691f * compPower(attack, 0.16276422f);
        const float releaseFactor = 8.0f * compPower(release, -0.30103f);
        const float f = base * compPower(attackFactor, -makeupRelease) * compPower(releaseFactor, -makeupAttack);
        // k is 0 at a threshold of 0 dB, 0.675 at -24, peaks at 0.9 at -48 and falls again below
        // that.
        const float share = threshold / 48.0f + 1.0f;
        const float k = 0.9f - share * share * 0.9f;
        makeupMult = k;
        // With both make-up exponents 0, threshold -24 and ratio 4 give 24 * 0.75 * 0.675, about
        // 12.15 dB.
        makeupGain = compPower(compPower(f, (ratio - 1.0f) / ratio), k);
    }
    detectorGainTarget = base * std::exp(-0.05f * makeupRef * 2.3025851f);
    outputGainTarget = std::exp(output * kDbToExponent) * makeupGain;
    gainSmoothingCoefficient = onePoleCoefficient(160.0f / sampleRate);
    // The ratio moves once per call, so its step depends on the call length; a new length
    // therefore makes the coefficients stale.
    ratioSmoothingCoefficient = onePoleCoefficient(160.0f * static_cast<float>(blockLength) / sampleRate);
    // ln 0.05 over the time in groups of four samples: 95 % of a step in that time.
    attackCoefficient = 1.0f - std::exp(-2.9957323f * 4.0f / (0.001f * sampleRate * attack));
    releaseCoefficient = 1.0f - std::exp(-2.9957323f * 4.0f / (sampleRate * 0.0025f * release));
    // Applied once per group of four, this gives the meter a recovery time constant of about 0.23
    // s at every rate.
    meterReleaseCoefficient = 1.0f - std::exp(176400.0f / sampleRate * -0.00010002159f);
    const float a = attackCoefficient;
    // An attack coefficient of 0.5 gives the ramp 0.5, 1, 1, 1; at exactly 0.25 the formula would
    // equal the linear ramp.
    if (a > 0.25f)
    {
        for (int32_t j = 0; j < 4; ++j)
            attackRamp[j] = std::min(static_cast<float>(j + 1) * a, 1.0f);
    }
    else
    {
        std::copy(std::begin(kCompLinearRamp), std::end(kCompLinearRamp), attackRamp);
    }
}

void ModernCompPlugIn::chooseRow(float newRatio) noexcept
{
    curveRow = curveRowOf(newRatio);
    curve = curveTable() + static_cast<size_t>(curveRow) * kCurveLength;
}

void ModernCompPlugIn::idle() noexcept
{
    // With the gains already settled, the first group after idling does not glide from old values.
    detectorGainCurrent = detectorGainTarget;
    outputGainCurrent = outputGainTarget;
    std::fill(std::begin(previousGains), std::end(previousGains), outputGainTarget);
    if (smoothedRatio != ratio)
    {
        smoothedRatio = ratio;
        chooseRow(smoothedRatio);
    }
    envelope = 1e-9f;
    meter = 1.0f;
}

void ModernCompPlugIn::reset()
{
    idle();
}

void ModernCompPlugIn::prepare(int32_t maxFrames, bool, float rate)
{
    if (rate != sampleRate)
    {
        sampleRate = rate;
        dirty = true;
    }
    if (maxFrames != blockLength)
    {
        blockLength = std::max(maxFrames, 1);
        dirty = true;
    }
    // This has to come before idle, which copies the targets worked out here.
    if (dirty)
        update();
    idle();
}

// Without kGliding the current gains must already equal their targets, which process sees to
// before the call.
template <bool kStereo, bool kGliding>
void ModernCompPlugIn::run(uint32_t frames, float* left, float* right) noexcept
{
    const float* const table = curve;
    float env = envelope;
    for (uint32_t at = 0; at < frames; at += 4)
    {
        // The last group may be short: it never reaches past frames.
        const uint32_t count = std::min<uint32_t>(4u, frames - at);
        if (kGliding)
            detectorGainCurrent += (detectorGainTarget - detectorGainCurrent) * gainSmoothingCoefficient;
        float peak = 0.0f;
        for (uint32_t j = 0; j < count; ++j)
        {
            const float level = kStereo ? (std::fabs(left[at + j]) + std::fabs(right[at + j])) * 0.5f
                                        : std::fabs(left[at + j]);
            peak = std::max(peak, detectorGainCurrent * level + 1e-9f);
        }
        const float delta = peak - env;
        // True when the peak is more than twice the envelope; the gain then moves at the attack's
        // pace within the group.
        const float* const ramp = delta - env > 0.0f ? attackRamp : kCompLinearRamp;
        env += delta * (delta > 0.0f ? attackCoefficient : releaseCoefficient);

        // Up to 0.5 the curve is the identity, so the gain stays 1. In row 31 an envelope of 2
        // reads 2^(1/8), about 1.09, for a gain of about 0.545.
        float g = 1.0f;
        if (env > 0.5f)
        {
            const float scaled = 4.0f * env;
            // The cap keeps i + 1 inside the row; a higher envelope extends the last segment in a
            // straight line.
            const int32_t i = static_cast<int32_t>(std::min(std::floor(scaled), 1022.0f));
            g = (table[i] + (scaled - static_cast<float>(i)) * (table[i + 1] - table[i])) / env;
        }
        // The meter drops at once to a lower gain and recovers slowly; the output gain is not part
        // of it.
        if (meter > g)
            meter = g;
        else
            meter += (g - meter) * meterReleaseCoefficient;
        if (kGliding)
            outputGainCurrent += (outputGainTarget - outputGainCurrent) * gainSmoothingCoefficient;

        const float applied = g * outputGainCurrent;
        for (uint32_t j = 0; j < count; ++j)
        {
            // Both ramps end at 1, so a full group finishes on applied, where the next one begins.
            const float gain = previousGains[j] + ramp[j] * (applied - previousGains[j]);
            left[at + j] *= gain;
            if (kStereo)
                right[at + j] *= gain;
        }
        std::fill(std::begin(previousGains), std::end(previousGains), applied);
    }
    envelope = env;
}

void ModernCompPlugIn::process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept
{
    if (static_cast<int32_t>(frames) != blockLength)
    {
        blockLength = static_cast<int32_t>(frames);
        dirty = true;
    }
    if (dirty)
        update();
    // Silent input is still processed until the envelope has fallen below 1e-6, so the release
    // plays out; the detector's floor of 1e-9 lets it get there.
    if (bypass || (silent && envelope < 1e-6f))
    {
        idle();
        return;
    }
    // Equal pointers mean a single buffer, and the stereo path would apply the gain to it twice.
    const bool stereo = left != right;
    const bool gliding = std::fabs(detectorGainCurrent - detectorGainTarget) >= 0.0001f ||
                         std::fabs(outputGainCurrent - outputGainTarget) >= 0.0001f;
    if (!gliding)
    {
        detectorGainCurrent = detectorGainTarget;
        outputGainCurrent = outputGainTarget;
    }
    const float previousRatio = smoothedRatio;
    if (std::fabs(ratio - smoothedRatio) >= 0.0001f)
        smoothedRatio += (ratio - smoothedRatio) * ratioSmoothingCoefficient;
    else
        smoothedRatio = ratio;
    if (smoothedRatio != previousRatio)
        chooseRow(smoothedRatio);
    if (frames >= 1)
    {
        if (stereo)
            gliding ? run<true, true>(frames, left, right) : run<true, false>(frames, left, right);
        else
            gliding ? run<false, true>(frames, left, left) : run<false, false>(frames, left, left);
    }
    silent = false;
}
