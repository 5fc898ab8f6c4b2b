/*
 * Saturates audio one frame at a time. A parameter change recomputes gains, corners and filter
 * coefficients in deriveAll, while process glides three smoothed copies of those gains towards
 * their new targets. A frame takes one dither value, passes the silence gate and goes through
 * saturate once per channel; saturate hands back both the clipped sample and the value before
 * clipping, from which process works out the gain reduction. The active flag tells whether the
 * smoothed values may be carried on: bypass and prepare drop it, and the next running call starts
 * them at their targets.
 */
#include "platform/plugs/TapeSatPlugIn.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{

constexpr double kTapePi = 3.14159265358979323846;

/** Entry j of row r: (j / 64)^(0.5946^(r / 15)), in double precision. */
std::vector<float> buildTapeCurves()
{
    std::vector<float> table(static_cast<size_t>(TapeSatPlugIn::kCurveRows) * TapeSatPlugIn::kCurveLength);
    for (int32_t r = 0; r < TapeSatPlugIn::kCurveRows; ++r)
    {
        // Row 0 has exponent 1, a straight line. Row 15 has 0.5946, so its entry 256, which stands
        // for 4, holds about 2.28.
        const double exponent = std::pow(0.5946, static_cast<double>(r) / 15.0);
        for (int32_t j = 0; j < TapeSatPlugIn::kCurveLength; ++j)
            table[static_cast<size_t>(r) * TapeSatPlugIn::kCurveLength + static_cast<size_t>(j)] =
                static_cast<float>(std::pow(static_cast<double>(j) * 0.015625, exponent));
    }
    return table;
}

/** 0..1, and NaN to 0. */
inline float tapeClamp(float value) noexcept
{
    // The negated test also catches NaN, which a plain value <= 0 would let through.
    if (!(value > 0.0f))
        return 0.0f;
    return std::min(value, 1.0f);
}

inline float tapeLowPass(float a, float b, float& x1, float& y1, float x) noexcept
{
    // With the a and b from designFilters a constant input passes at gain 1.
    const float y = (x + x1) * a - y1 * b;
    x1 = x;
    y1 = y;
    return y;
}

inline float tapeHighPass(float a, float b, float& x1, float& y1, float x) noexcept
{
    // A constant input gives a zero difference, so only the decaying y1 term is left.
    const float y = (x - x1) * a + y1 * b;
    x1 = x;
    y1 = y;
    return y;
}

} // namespace

const float* TapeSatPlugIn::curveTable() noexcept
{
    // Built by the first caller; the initialisation of a local static is thread-safe.
    static const std::vector<float> table = buildTapeCurves();
    return table.data();
}

TapeSatPlugIn::TapeSatPlugIn()
    : names{{"Drive", 0},      {"LowStatus", 1}, {"LowFreq", 2},  {"LowWarmth", 3}, {"HighStatus", 4},
            {"HighFreq", 5},   {"HighComp", 6},  {"Bias", 7},     {"G.R.", 8}}
{
    deriveAll();
    initialiseFilters();
}

int32_t TapeSatPlugIn::getParamIndex(const std::string& name)
{
    const auto found = names.find(name);
    return found == names.end() ? -1 : found->second;
}

void TapeSatPlugIn::getParamRange(int32_t, float&, float&)
{
}

bool TapeSatPlugIn::paramToText(int32_t, std::string&, float)
{
    return false;
}

float TapeSatPlugIn::getParam(int32_t index) const noexcept
{
    // Index 8 has no slot in params and reads as 0, as an index out of range does.
    return index >= 0 && index < 8 ? params[index] : 0.0f;
}

void TapeSatPlugIn::deriveAll() noexcept
{
    const float drive = params[0];
    const float lowFreq = params[2];
    const float warmth = params[3];
    const float highFreq = params[5];
    const float highComp = params[6];
    const float biasParam = params[7];

    // Doubles with each eighth of the range: 0.5 at 0, 8 at 0.5, 128 at 1.
    driveGain = 0.5f * std::pow(2.0f, 8.0f * drive);
    highCorner = highFreq * highFreq * 2500.0f + 2500.0f;
    highGain = std::pow(0.595f, highComp);
    bias = 0.25f * std::pow(2.0f, 4.0f * biasParam);
    inverseBias = 1.0f / bias;
    const float lowShape = 0.167f * lowFreq + 0.167f;
    // About 62.5 Hz at 0, 78.2 at 0.5 and 100.2 at 1.
    lowCorner = lowShape * lowShape * 450.0f + 50.0f;
    warmthGain = std::pow(10.0f, -0.3f * warmth);
    warmthBase = (warmth * warmth * 36.9f + 0.1f) * 0.65f;
    warmthNorm = 10.0f / (std::pow(warmthBase, 0.65f) * 4.466835921509632f);
    // The share of the gap the low envelope closes per sample while falling: 0.5 without warmth,
    // 0.07 at full warmth.
    lowFall = (1.0f - warmth) * (1.0f - warmth) * 0.43f + 0.07f;
    // Truncation gives rows 0 to 15, so 0.5 picks row 7. This relies on params staying within
    // 0..1, as saturate indexes the table with the row unchecked.
    curveRow = static_cast<int32_t>(15.0f * highComp);
    designFilters();
}

void TapeSatPlugIn::designFilters() noexcept
{
    const double t = period;
    // Bilinear one-pole design. The tangent needs a corner below half the sample rate; the highest
    // corner, 5000 Hz, meets that even at the lowest accepted rate of 20000.
    const auto lowPass = [t](float frequency, cSection& section) {
        const double c = 1.0 / std::tan(kTapePi * static_cast<double>(frequency) * t);
        const double a = 1.0 / (c + 1.0);
        section.a = static_cast<float>(a);
        section.b = static_cast<float>(a * (1.0 - c));
    };
    const auto highPass = [t](float frequency, cSection& section) {
        const double k = std::tan(kTapePi * static_cast<double>(frequency) * t);
        const double a = 1.0 / (k + 1.0);
        section.a = static_cast<float>(a);
        section.b = static_cast<float>(a * (1.0 - k));
    };
    // Only a and b are replaced. The states x1 and y1 stay, so a parameter change does not
    // interrupt the running sound.
    for (cChannel& ch : channels)
    {
        lowPass(lowCorner, ch.f1);
        lowPass(1.9f * lowCorner, ch.f2);
        lowPass(lowCorner, ch.f3);
        highPass(highCorner, ch.f4);
        highPass(highCorner, ch.f5);
    }
    const float cornerPeriod = highCorner * period;
    // After 1/highCorner seconds 0.2929 of the gap to a louder level is left; falling takes 50
    // times as long. At 3125 Hz and a rate of 44100 the rise factor is about 0.083.
    highRise = 1.0 - std::pow(0.2929, static_cast<double>(cornerPeriod));
    highFall = 1.0 - std::pow(0.2929, static_cast<double>(0.02f * cornerPeriod));
    // Closes 0.0001 of the gap per sample at 44100; the exponent keeps the recovery time equal at
    // other rates.
    followerRise = 1.0 - std::pow(0.9999, static_cast<double>(44100.0f * period));
}

// Leaves the smoothed values alone, which is why bypass and prepare clear active after calling it.
void TapeSatPlugIn::initialiseFilters() noexcept
{
    meter = 1.0f;
    follower = 1.0f;
    designFilters();
    for (cChannel& ch : channels)
    {
        for (cSection* s : {&ch.f1, &ch.f2, &ch.f3, &ch.f4, &ch.f5})
            s->x1 = s->y1 = 1e-6f;
        ch.lowEnvelope = 0.0f;
        ch.highEnvelope = 0.0f;
    }
}

void TapeSatPlugIn::prepare(int32_t, bool, float sampleRate)
{
    // NaN fails both comparisons and so falls back to 44100 too.
    const bool usable = sampleRate >= 20000.0f && sampleRate <= 200000.0f;
    period = 1.0f / (usable ? sampleRate : 44100.0f);
    if (!holdSetByCaller)
        holdLength = static_cast<int32_t>(kDefaultHoldSeconds / period);
    // An inactive plug needs no work here: the next running process call redesigns the filters for
    // the new period through deriveAll.
    if (active)
    {
        initialiseFilters();
        active = false;
    }
}

void TapeSatPlugIn::reset()
{
    meter = 1.0f;
    follower = 1.0f;
    for (cChannel& ch : channels)
    {
        for (cSection* s : {&ch.f1, &ch.f2, &ch.f3, &ch.f4, &ch.f5})
            s->x1 = s->y1 = 1e-6f;
        ch.lowEnvelope = 0.0f;
        ch.highEnvelope = 0.0f;
    }
    // active keeps its value here, so a running plug would otherwise go on gliding from the old
    // gains.
    smoothedDrive = driveGain;
    smoothedWarmthLevel = warmthGain * warmthNorm;
    smoothedWarmthAmount = warmthBase * 6.0f;
}

void TapeSatPlugIn::setParam(int32_t index, float value) noexcept
{
    if (!finiteAEPlugParam(value))
        return;
    if (index < 0 || index >= 8)
        return;
    // Taken before the store, so that only a change from off to on rests a section; sending "on"
    // again leaves its filters running.
    const bool wasOn = params[index] >= 0.5f;
    params[index] = tapeClamp(value);
    // A section that is off is not run: its filters still hold the sound of the moment it stopped. Back on,
    // it starts from rest and grows in, instead of putting that old sound into the output at once.
    if (!wasOn && params[index] >= 0.5f)
    {
        if (index == 1)
            restLowSection();
        else if (index == 4)
            restHighSection();
    }
    deriveAll();
}

void TapeSatPlugIn::restLowSection() noexcept
{
    for (cChannel& ch : channels)
    {
        for (cSection* s : {&ch.f1, &ch.f2, &ch.f3})
            s->x1 = s->y1 = 1e-6f;
        ch.lowEnvelope = 0.0f;
    }
}

void TapeSatPlugIn::restHighSection() noexcept
{
    for (cChannel& ch : channels)
    {
        for (cSection* s : {&ch.f4, &ch.f5})
            s->x1 = s->y1 = 1e-6f;
        ch.highEnvelope = 0.0f;
    }
}

void TapeSatPlugIn::setSilenceHold(int32_t samples) noexcept
{
    // A length of 0 or below keeps the gate shut, because process reloads the countdown from it
    // and then finds it spent.
    holdLength = samples;
    holdCountdown = samples;
    holdSetByCaller = true;
}

float TapeSatPlugIn::getMeter(int32_t) noexcept
{
    // A ratio of 1 reads 0 dB, 0.5 about -6 dB.
    return 20.0f * std::log10(meter);
}

float TapeSatPlugIn::nextDither() noexcept
{
    uint32_t& s1 = dither[0];
    uint32_t& s2 = dither[1];
    uint32_t& s3 = dither[2];
    // The right shift leaves as many low bits as the left shift frees, 13 here, so the two parts
    // join without overlap. The same holds for the 20 and 17 bits below.
    s1 = (((s1 << 4) ^ (s1 << 13)) >> 19) | (s1 << 13);
    s2 = (((s2 << 3) ^ (s2 << 5)) >> 12) | (s2 << 20);
    s3 = (((s3 << 1) ^ (s3 << 7)) >> 15) | (s3 << 17);
    const uint32_t u = s1 ^ s2 ^ s3;
    // Noise far below hearing that keeps the recursions away from denormal numbers.
    return static_cast<float>((static_cast<double>(u) * 2.3283064365e-10 * 2.0 - 1.0) * 9.99999983775159e-18);
}

float TapeSatPlugIn::compressHigh(const float* row, float c, float envelope, float bias,
                                  float inverseBias) noexcept
{
    // A silent high band has no envelope to divide by: its compressed copy is silence too.
    if (!(envelope > 0.0f))
        return 0.0f;
    const float z = bias * envelope * 0.5f;
    // Maps an envelope from 0 to infinity onto positions 0 to 4094. An infinite envelope gives
    // NaN, which the next test turns into 0.
    float p = z / (z + 1.0f) * 4094.0f;
    if (!(p >= 0.0f))
        p = 0.0f;
    p = std::min(p, 4094.0f);
    // The cap keeps i + 1 inside the row, even at p = 4094.
    const int32_t i = std::min(static_cast<int32_t>(p), kCurveLength - 2);
    const float value = row[i] + (p - static_cast<float>(i)) * (row[i + 1] - row[i]);
    // In row 0 with bias 1 and envelope 2, z is 1, p is 2047 and value about 31.98, so the result
    // is about half of c.
    return value * (inverseBias * c * 0.03125f / envelope);
}

float TapeSatPlugIn::saturate(cChannel& ch, float x, float d, float& driven) noexcept
{
    float v = x * smoothedDrive;
    if (params[1] >= 0.5f)
    {
        const float l1 = tapeLowPass(ch.f1.a, ch.f1.b, ch.f1.x1, ch.f1.y1, v) + d;
        const float l2 = tapeLowPass(ch.f3.a, ch.f3.b, ch.f3.x1, ch.f3.y1, l1);
        // Follows the signed low band, not its magnitude: up at once, down by lowFall.
        float& e = ch.lowEnvelope;
        if (e < l2)
            e = l2;
        else
            e += (l2 - e) * lowFall;
        // The quotient stays below smoothedWarmthAmount in magnitude however large the envelope
        // gets.
        const float w = static_cast<float>(static_cast<double>(e) * static_cast<double>(smoothedWarmthAmount) /
                                           (std::fabs(static_cast<double>(e)) + 5.0));
        const float s = tapeLowPass(ch.f2.a, ch.f2.b, ch.f2.x1, ch.f2.y1, w) + d;
        // Taking out exactly the l2 that fed the envelope leaves the rest of the spectrum in v
        // untouched.
        v = v - l2 + s * smoothedWarmthLevel;
    }
    if (params[4] >= 0.5f)
    {
        const float h1 = tapeHighPass(ch.f4.a, ch.f4.b, ch.f4.x1, ch.f4.y1, v) + d;
        const float g = tapeHighPass(ch.f5.a, ch.f5.b, ch.f5.x1, ch.f5.y1, h1);
        const float c = g * highGain;
        float& e = ch.highEnvelope;
        // The envelope is updated before compressHigh divides by it, so a sudden peak already
        // counts in its own sample.
        const float level = std::fabs(c);
        e = static_cast<float>(static_cast<double>(e) +
                               (static_cast<double>(level) - e) * (level > e ? highRise : highFall));
        const float* row = curves + static_cast<size_t>(curveRow) * kCurveLength;
        const float compressed = compressHigh(row, c, e, bias, inverseBias);
        v = v - g + compressed;
    }
    driven = v;
    const double vd = v;
    // The cubic's slope reaches zero at the threshold, where its value is 0.993808, so the flat
    // part joins without a step. An input of 1 gives 0.85, an input of 3 gives 0.993808.
    const double o = std::fabs(vd) < 1.4907119751 ? vd - 0.15 * vd * vd * vd : std::copysign(0.993808, vd);
    return static_cast<float>(o);
}

void TapeSatPlugIn::process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept
{
    if (bypass)
    {
        // Runs once on entering bypass; further bypassed calls find active already false.
        if (active)
        {
            initialiseFilters();
            active = false;
        }
        return;
    }
    if (!active)
    {
        for (float& p : params)
            p = tapeClamp(p);
        deriveAll();
        smoothedDrive = driveGain;
        smoothedWarmthLevel = warmthGain * warmthNorm;
        smoothedWarmthAmount = warmthBase * 6.0f;
        active = true;
    }
    // Placed after the start-up above, so even a silent first call leaves the gains at their
    // targets.
    if (silent)
        return;
    if (frames == 0)
    {
        meter = follower;
        return;
    }
    // One buffer passed for both sides counts as mono; handling it as stereo would saturate it
    // twice.
    const bool stereo = left != right;
    for (uint32_t i = 0; i < frames; ++i)
    {
        const float d = nextDither();
        const double dd = d;
        // Closes 1/64 of the gap per sample, and the drive below 1/32. This runs once per frame,
        // before either channel, so both get the same gains.
        smoothedWarmthLevel = static_cast<float>(
            smoothedWarmthLevel + (static_cast<double>(warmthGain * warmthNorm) - smoothedWarmthLevel) / 64.0 + dd);
        smoothedWarmthAmount = static_cast<float>(
            smoothedWarmthAmount + (static_cast<double>(warmthBase * 6.0f) - smoothedWarmthAmount) / 64.0 + dd);
        smoothedDrive =
            static_cast<float>(smoothedDrive + (static_cast<double>(driveGain) - smoothedDrive) / 32.0 + dd);

        const float xl = left[i] + d;
        const float xr = stereo ? right[i] + d : 0.0f;
        const float level = stereo ? std::fabs(xl) + std::fabs(xr) : std::fabs(xl);
        if (level > 1e-6f)
            holdCountdown = holdLength;
        // The countdown starts at 0, so output is zero until an input exceeds 1e-6. While shut,
        // the filters, envelopes and follower stand still.
        if (holdCountdown <= 0)
        {
            left[i] = 0.0f;
            if (stereo)
                right[i] = 0.0f;
            continue;
        }

        float vl = 0.0f;
        const float ol = saturate(channels[0], xl, d, vl);
        // The small offsets make silence read 1 instead of dividing 0 by 0. A driven value of 3
        // gives about 0.33.
        float reduction = (std::fabs(ol) + 0.0001f) / (std::fabs(vl) + 0.0001f);
        float outLevel = std::fabs(ol);
        if (stereo)
        {
            float vr = 0.0f;
            const float orr = saturate(channels[1], xr, d, vr);
            reduction = std::min(reduction, (std::fabs(orr) + 0.0001f) / (std::fabs(vr) + 0.0001f));
            outLevel += std::fabs(orr);
            right[i] = orr;
        }
        left[i] = ol;
        // Drops to a stronger reduction at once and recovers slowly, so short peaks remain visible
        // on the meter.
        if (reduction < follower)
            follower = reduction;
        else
            follower = static_cast<float>(follower + (static_cast<double>(reduction) - follower) * followerRise);
        // Output above the threshold also reloads the hold, so decaying filters can ring out
        // before the gate shuts.
        if (outLevel >= 1e-6f)
            holdCountdown = holdLength;
        else
            --holdCountdown;
    }
    meter = follower;
    silent = false;
}
