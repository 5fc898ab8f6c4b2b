/*
 * Measures the K-weighted loudness of a sound and, separately, finds its transients. Loudness
 * sends the channels through a high-pass and a treble shelf and turns the peak of a leaky energy
 * sum into decibels. The transient analysis fills a caller's cTransientAnalysis through one
 * short-lived sRun: block by block it filters the sound into the scratch buffer, then runs
 * envelopes and detection over that buffer. The collected records are thinned and normalised
 * afterwards, in the order analyzeTransients sets. The query methods at the end read the stored
 * records and slice peaks, so they answer for the last analysis run on that object.
 */
#include "tamber/samples/TransientAnalysis.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/dsp/SpectralFingerprint.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"

namespace
{

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kMaxLoudnessChannels = 8;
constexpr float kLoudnessFloor = -300.0f;

/** Normalised second-order coefficients (a0 = 1). */
struct sBiquad
{
    // The feedback terms a1 and a2 are subtracted by filterDirectFormII, so they keep the sign
    // they have in the denominator. The defaults pass a signal through unchanged.
    float b0 = 1.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
};

/** The low cut: a second-order high-pass at 50 Hz with Q 0.7071. */
sBiquad lowCut(double sampleRate)
{
    // The corner is held at half the sample rate or below, so w does not pass pi at very low
    // rates.
    const double w = 2.0 * kPi * std::min(50.0 / sampleRate, 0.5);
    const double alpha = std::sin(w) / std::sqrt(2.0);
    const double cosW = std::cos(w);
    const double a0 = 1.0 + alpha;
    sBiquad q;
    q.b0 = float((1.0 + cosW) / 2.0 / a0);
    q.b1 = float(-(1.0 + cosW) / a0);
    q.b2 = q.b0;
    q.a1 = float(-2.0 * cosW / a0);
    q.a2 = float((1.0 - alpha) / a0);
    return q;
}

/** The treble shelf: a high shelf at 1500 Hz of gainDb with slope 1. */
sBiquad trebleShelf(double sampleRate, double gainDb)
{
    // This is the square root of the shelf's linear gain, because the formulas apply it twice: 4
    // dB gives a = 1.259, and the treble is raised by a * a = 1.585. At 0 dB a is 1, numerator and
    // denominator become equal and the filter changes nothing.
    const double a = std::pow(10.0, gainDb / 40.0);
    const double w = 2.0 * kPi * std::min(1500.0 / sampleRate, 0.5);
    const double alpha = std::sin(w) / std::sqrt(2.0);
    const double cosW = std::cos(w);
    const double twoSqrtAAlpha = 2.0 * std::sqrt(a) * alpha;
    const double a0 = (a + 1.0) - (a - 1.0) * cosW + twoSqrtAAlpha;
    sBiquad q;
    q.b0 = float(a * ((a + 1.0) + (a - 1.0) * cosW + twoSqrtAAlpha) / a0);
    q.b1 = float(-2.0 * a * ((a - 1.0) + (a + 1.0) * cosW) / a0);
    q.b2 = float(a * ((a + 1.0) + (a - 1.0) * cosW - twoSqrtAAlpha) / a0);
    q.a1 = float(2.0 * ((a - 1.0) - (a + 1.0) * cosW) / a0);
    q.a2 = float(((a + 1.0) - (a - 1.0) * cosW - twoSqrtAAlpha) / a0);
    return q;
}

/** Runs count samples through the filter in direct form II from zeroed states; in and out may be the same. */
void filterDirectFormII(const sBiquad& q, const float* in, float* out, size_t count) noexcept
{
    float u1 = 0.0f;
    float u2 = 0.0f;
    for (size_t i = 0; i < count; ++i)
    {
        // The input is read before the output is written, which is what lets in and out be the
        // same buffer.
        const float u = in[i] - q.a1 * u1 - q.a2 * u2;
        out[i] = q.b0 * u + q.b1 * u1 + q.b2 * u2;
        u2 = u1;
        u1 = u;
    }
}

} // namespace

// The channel count is checked even for an empty sound, which otherwise gives the floor without
// its channel pointers being looked at. shelfGain is in decibels and integrationTime in seconds.
float computeKWeightedLoudness(const float* const* channels, int32_t channelCount, int32_t sampleCount,
                               float sampleRate, float integrationTime, float shelfGain)
{
    if (channelCount < 1 || channelCount > kMaxLoudnessChannels)
        throw xRZException("K-weighted loudness: a channel count of " + std::to_string(channelCount) +
                           " cannot be measured (1 to 8 channels)");
    if (sampleCount <= 0)
        return kLoudnessFloor;
    for (int32_t c = 0; c < channelCount; ++c)
        if (channels == nullptr || channels[c] == nullptr)
            throw xRZException("K-weighted loudness: channel " + std::to_string(c) + " has no samples");

    const size_t count = size_t(sampleCount);
    const sBiquad highPass = lowCut(sampleRate);
    const sBiquad shelf = trebleShelf(sampleRate, shelfGain);
    // One planar buffer holds the filtered channels one after another, so channel c starts at c *
    // count and the caller's samples stay untouched.
    std::vector<float> work(size_t(channelCount) * count);
    for (int32_t c = 0; c < channelCount; ++c)
    {
        float* y = work.data() + size_t(c) * count;
        filterDirectFormII(highPass, channels[c], y, count);
        // The shelf runs in place on the high-pass output, with its own zeroed state.
        filterDirectFormII(shelf, y, y, count);
    }

    // The integration time in samples, for example 0.4 s at 48000 Hz gives 19200. Below one sample
    // it is raised to 1, which keeps the divisions by tc sound.
    double tc = double(sampleRate) * double(integrationTime);
    if (!(tc >= 1.0)) // also for a NaN
        tc = 1.0;
    const double decay = std::exp(-1.0 / tc);
    // The tiny start value keeps the logarithm finite for digital silence: one channel with tc =
    // 19200 comes out near -290.5, just above the floor.
    double energy = 1e-25;
    double peak = 0.0;
    for (size_t i = 0; i < count; ++i)
    {
        double sum = 0.0;
        for (int32_t c = 0; c < channelCount; ++c)
        {
            const double y = work[size_t(c) * count + i];
            sum += y * y;
        }
        // A leaky sum: a steady input settles near tc times its per-sample energy, which the final
        // division by tc undoes.
        energy = energy * decay + sum;
        peak = std::max(peak, energy);
    }
    // A steady full-scale sine has a mean square of 0.5, so the factor 2 brings it to 0 dB before
    // the fixed offset. Dividing by the channel count makes the same signal in two channels
    // measure like one.
    const double loudness = 10.0 * std::log10(2.0 * peak / (tc * channelCount)) - 0.691;
    // Written so that a NaN or minus infinity fails the comparison and returns the floor.
    return loudness >= kLoudnessFloor ? float(loudness) : kLoudnessFloor;
}

// ---------------------------------------------------------------------------------------------

/** One call of the transient analysis: its constants and running values, and its steps. */
struct cTransientAnalysis::sRun
{
    // A block is written to st.scratch by filterBlock and read back by envelopeBlock, so this must
    // not exceed the 128 floats the constructor allocates.
    static constexpr int32_t kBlock = 64;

    cTransientAnalysis& st;
    const float* left;
    // Set for exactly two channels; with more, the analysis reads the first one alone.
    const float* right; ///< null for one channel
    int32_t length;
    int32_t sliceCount;
    float fs;

    float threshold = 0.0f;
    float detectionGain = 1.0f;     ///< brings the sound's peak to full scale on the way into the detector
    int32_t holdSamples = 0;        ///< H20: the peak's window after an onset
    int32_t holdOffSamples = 0;     ///< H20 rounded: no new detection for this long after one
    int32_t crossingSearch = 0;     ///< Z10: how far back the zero-crossing search looks
    float riseWindow = 0.0f;        ///< W30: a rise this recent is where the onset search starts
    float sliceLength = 0.0f;

    cSpectralFingerprintAnalyzer analyzer;
    // Input samples one fingerprint needs: the analyser's frame times its decimation factor, set
    // in start().
    int32_t fingerprintLength = cSpectralFingerprintAnalyzer::kFrame;

    // Samples left in the current slice, kept as fractions so that slice boundaries do not drift
    // when the length is not a multiple of the slice count.
    float peakCountdown = 0.0f;
    float strengthCountdown = 0.0f;
    int32_t pos = 0;
    // Samples left in which no new detection may start. It is non-zero only after a record was
    // added, and envelopeBlock relies on that when it takes records.back().
    int32_t holdOff = 0;
    int32_t lastRise = 0;
    float previousGated = 0.0f;
    float previousHold = 0.0f;
    float slicePeak = 0.0f;
    float sliceStrength = 0.0f;

    sRun(cTransientAnalysis& state, const float* const* channels, int32_t channelCount, int32_t rate,
         int32_t sampleLength, int32_t slices)
        : st(state), left(channels != nullptr ? channels[0] : nullptr),
          right(channels != nullptr && channelCount == 2 ? channels[1] : nullptr), length(sampleLength),
          sliceCount(slices), fs(float(rate))
    {
    }

    void start()
    {
        st.records.clear();
        st.slicePeaks.clear();
        st.sliceStrengths.clear();
        st.length = length;
        st.sampleRate = int32_t(fs);
        st.sliceCount = sliceCount;
        // The slice loops add at most one entry per sample and run() at most one more, so a huge
        // slice count with a short sound does not reserve more than length + 1.
        const size_t expected = size_t(std::min<int64_t>(sliceCount, int64_t(length) + 1));
        st.slicePeaks.reserve(expected);
        st.sliceStrengths.reserve(expected);
        analyzer.prepare(1, fs);
        fingerprintLength = cSpectralFingerprintAnalyzer::kFrame * analyzer.getDecimationFactor();
    }

    void setParameters(float cutoffAmount, float sensitivity)
    {
        const float cutoff = st.minCutoff + (st.maxCutoff - st.minCutoff) * cutoffAmount;
        // Higher sensitivity lowers the threshold: a mapped value of 0.75 gives 1.0, and 1 gives
        // 0. The factor 4 matches the 0.25 that scales slice strengths.
        threshold = 4.0f * (1.0f - (st.minSensitivity + (st.maxSensitivity - st.minSensitivity) * sensitivity));
        // The rates are per second, so dividing by fs keeps the envelopes' time behaviour the same
        // at different sample rates.
        st.fastA = std::exp(-st.fastRate / fs);
        st.fastOneMinusA = 1.0f - st.fastA;
        st.slowA = std::exp(-st.slowRate / fs);
        st.slowOneMinusA = 1.0f - st.slowA;

        float normalised = cutoff / fs;
        // The coefficients stay in the state between runs and are recomputed only when the cutoff
        // changes. The second comparison is needed because clamping can bring the value back to
        // the stored one.
        if (normalised != st.normalisedCutoff)
        {
            normalised = std::max(std::min(normalised, st.maxNormalisedCutoff), 0.0f);
            if (normalised != st.normalisedCutoff)
            {
                st.normalisedCutoff = normalised;
                st.f = 2.0f * std::sin(float(kPi) * normalised);
                st.twoMinusF = 2.0f - st.f;
                st.q = std::min(st.maxDamping, st.twoMinusF);
            }
        }
    }

    /**
     * The detector's gates (the hold level, the envelopes' floor, the rise gate) sit at fixed levels, so the sound
     * is scaled to peak at full scale on its way into the detection filter: a loop is found the same at any
     * playing level. Peaks and fingerprints still read the samples as they are.
     */
    void setDetectionGain() noexcept
    {
        float peak = 0.0f;
        for (int32_t i = 0; i < length; ++i)
        {
            peak = std::max(peak, std::fabs(left[i]));
            if (right != nullptr)
                peak = std::max(peak, std::fabs(right[i]));
        }
        // Silence, an infinite peak, or a peak so small that its inverse overflows leaves the gain
        // at 1. A peak of 0.25 gives a gain of 4.
        detectionGain = peak > 0.0f && std::isfinite(peak) && std::isfinite(1.0f / peak) ? 1.0f / peak : 1.0f;
    }

    // Clears what an earlier run left in the shared state, so a result does not depend on the
    // sound analysed before.
    void resetRunningValues()
    {
        st.fastEnvelope = 0.0f;
        st.slowEnvelope = 0.0f;
        st.left = sFilterChannel{};
        st.right = sFilterChannel{};
        // Truncated here but rounded on the next line, so the two can differ by one: at 11025 Hz
        // they are 220 and 221.
        holdSamples = int32_t(0.02f * fs);
        holdOffSamples = int32_t(0.02f * fs + 0.5f);
        crossingSearch = int32_t(0.01f * fs);
        riseWindow = 0.03f * fs;
        // With no slices requested this is infinite for a non-empty sound, so the countdowns never
        // run out and no slice is stored.
        sliceLength = float(length) / float(sliceCount);
        peakCountdown = sliceLength;
        strengthCountdown = sliceLength;
    }

    /** One step of the state-variable filter; returns its high-pass output. */
    float highPass(sFilterChannel& ch, float in) const noexcept
    {
        // The order matters: low takes the band value of the previous sample, high takes the new
        // low, and band is updated last from the new high.
        ch.low = ch.low + st.f * ch.band;
        ch.inMinusDampedBand = in - st.q * ch.band;
        ch.high = ch.inMinusDampedBand - ch.low;
        // Adding and removing 0.0001 in single precision clears values too small to matter.
        ch.band = (st.f * ch.high + ch.band + 0.0001f) - 0.0001f;
        return ch.high;
    }

    /** Slice peaks and the filtered magnitude of count samples from first into the scratch buffer. */
    void filterBlock(int32_t first, int32_t count)
    {
        float* scratch = st.scratch.get();
        for (int32_t i = 0; i < count; ++i)
        {
            const float x = left[first + i];
            float magnitude = std::fabs(x);
            float highRight = 0.0f;
            if (right != nullptr)
            {
                const float r = right[first + i];
                magnitude = std::max(magnitude, std::fabs(r));
                highRight = highPass(st.right, r * detectionGain);
            }
            slicePeak = std::max(slicePeak, magnitude);
            const float highLeft = highPass(st.left, x * detectionGain);
            scratch[i] = std::max(std::fabs(highLeft), std::fabs(highRight));

            peakCountdown -= 1.0f;
            // Length 10 in 4 slices gives 2.5 samples each: the countdown falls below zero after
            // samples 3, 6 and 8, and run() adds the fourth slice from the remainder.
            if (peakCountdown < 0.0f)
            {
                st.slicePeaks.push_back(slicePeak);
                peakCountdown += sliceLength;
                slicePeak = 0.0f;
            }
        }
    }

    /** Envelopes, slice strengths, detection, hold-off and rise tracking over the scratch buffer's count values. */
    void envelopeBlock(int32_t count)
    {
        const float* scratch = st.scratch.get();
        for (int32_t i = 0; i < count; ++i)
        {
            // The small offset keeps the slow envelope above zero, so the ratio below is defined
            // in silence too.
            const float e = scratch[i] + 0.00001f;
            st.fastEnvelope = st.fastA * st.fastEnvelope + st.fastOneMinusA * e;
            st.slowEnvelope = st.slowA * st.slowEnvelope + st.slowOneMinusA * e;
            // Zero when both envelopes agree, positive when the fast one stands above the slow
            // one, as at an attack: four times the energy level gives 1.
            const float ratio = std::sqrt(st.fastEnvelope / st.slowEnvelope) - 1.0f;

            // A peak hold that jumps up at once and decays by 0.2 percent per sample, taking about
            // 2300 samples from 1.0 to 0.01. Tiny values snap to zero.
            float hold = e;
            if (!(e > previousHold))
            {
                hold = previousHold * 0.998f;
                if (hold < 0.00001f)
                    hold = 0.0f;
            }
            previousHold = hold;

            sliceStrength = std::max(sliceStrength, std::max(ratio, 0.0f));
            strengthCountdown -= 1.0f;
            if (strengthCountdown < 0.0f)
            {
                st.sliceStrengths.push_back(std::min(sliceStrength * 0.25f, 1.0f));
                strengthCountdown += sliceLength;
                sliceStrength = 0.0f;
            }

            if (hold > 0.01f && holdOff == 0 && ratio > threshold)
                detect(ratio);
            // Also runs on the sample of the detection itself, so that sample counts towards the
            // hold-off. The newest record keeps the largest ratio seen while it lasts.
            if (holdOff != 0)
            {
                cTransientRecord& last = st.records.back();
                last.transVal = std::max(last.transVal, ratio);
                --holdOff;
            }
            // Comes after detection, so detect() sees the last rise as it stood before this
            // sample.
            trackRise(hold, ratio);
            ++pos;
        }
    }

    static bool opposite(const float* channel, int32_t k) noexcept
    {
        // Exact zeros do not count, so a step from positive through 0 to negative is no crossing.
        const float a = channel[k - 1];
        const float b = channel[k];
        return (a > 0.0f && b < 0.0f) || (a < 0.0f && b > 0.0f);
    }

    /** The onset: the latest zero crossing at or just after the candidate, looking back up to Z10 samples. */
    int32_t onsetNear(int32_t candidate) const noexcept
    {
        // Limits the search near the start: candidate 100 gives at most 101 steps, so k stops at 2
        // and k - 1 stays inside. The read at candidate + 2 relies on detect() having turned away
        // positions near the end.
        const int32_t n = std::min(candidate + 1, crossingSearch);
        for (int32_t k = candidate + 2; k >= candidate + 3 - n; --k)
            if (opposite(left, k) || (right != nullptr && opposite(right, k)))
                return k;
        return candidate;
    }

    void detect(float ratio)
    {
        if (int64_t(pos) + cSpectralFingerprintAnalyzer::kFrame >= int64_t(length))
            return;
        // A recent rise marks the attack's start better than the later moment the threshold was
        // passed. lastRise starts at 0, so early in the sound the candidate can be the first
        // sample.
        const int32_t candidate = riseWindow > float(pos - lastRise) ? lastRise : pos;
        const int32_t onset = onsetNear(candidate);
        // Too few samples remain for a whole fingerprint, so no record is made and no hold-off
        // starts.
        if (int64_t(length) - onset <= fingerprintLength)
        {
            holdOff = 0;
            return;
        }

        cSpectralFingerprint fingerprint;
        analyzer.reset(uint32_t(onset));
        // The fingerprint is taken from the left channel alone and from the unscaled samples,
        // while the peak below looks at both channels.
        analyzer.push(left + onset, nullptr, fingerprintLength);
        analyzer.analyze(fingerprint);

        const int32_t peakEnd = onset + std::min(holdSamples, length - onset);
        float peak = 0.0f;
        for (int32_t k = onset; k < peakEnd; ++k)
        {
            peak = std::max(peak, std::fabs(left[k]));
            if (right != nullptr)
                peak = std::max(peak, std::fabs(right[k]));
        }

        cTransientRecord record;
        record.samplePos = onset;
        // Taken from the candidate before the zero-crossing search, so it can differ slightly from
        // samplePos / length.
        record.samplePosFrac = double(candidate) / double(length);
        std::copy(fingerprint.values, fingerprint.values + cTransientRecord::kFingerprintValues, record.fingerPrint);
        record.fpEnergy = 20.0f * std::log10(fingerprint.energy);
        record.transVal = std::fabs(ratio);
        record.peakVal = peak;
        st.records.push_back(record);
        holdOff = holdOffSamples;
    }

    /** Marks where the gated envelope ratio last rose through 0.005623: the start of the next onset search. */
    void trackRise(float hold, float ratio) noexcept
    {
        const float level = 20.0f * std::log10(hold);
        // Rises from 0 at -50 dB to 1 at 0 dB and stops at 1.2 from +10 dB on; -25 dB gives 0.5. A
        // hold of zero has a level of minus infinity and closes the gate.
        const float gate = level < -50.0f ? 0.0f : (std::min(level, 10.0f) + 50.0f) / 50.0f;
        const float gated = 0.25f * std::max(ratio, 0.0f) * gate;
        if (previousGated <= 0.005623f && gated > 0.005623f)
            lastRise = pos;
        previousGated = gated;
    }

    void run()
    {
        for (int32_t first = 0; first < length; first += kBlock)
        {
            const int32_t count = std::min(kBlock, length - first);
            filterBlock(first, count);
            envelopeBlock(count);
        }
        // Stores the last slice, whose countdown normally has not run out at the end. Only one
        // entry is added, so a very short sound can have fewer slices than requested.
        if (int64_t(st.slicePeaks.size()) < sliceCount)
            st.slicePeaks.push_back(slicePeak);
        if (int64_t(st.sliceStrengths.size()) < sliceCount)
            st.sliceStrengths.push_back(sliceStrength); // the running value, neither scaled nor clamped
    }

    /** Drops a record whose onset repeats the one kept before it. */
    void removeRepeatedOnsets()
    {
        // Two detections can share an onset because the hold-off lasts 20 ms while a rise counts
        // for 30 ms. This runs before the spacing, which at zero would let both through.
        auto& records = st.records;
        records.erase(std::unique(records.begin(), records.end(),
                                  [](const cTransientRecord& a, const cTransientRecord& b)
                                  { return a.samplePos == b.samplePos; }),
                      records.end());
    }

    /** Of the records closer than the spacing to record i (measured from i), only the largest peak stays. */
    void applySpacing(float spacingAmount)
    {
        auto& records = st.records;
        const int64_t spacing =
            truncatedInt32((st.minSpacing + (st.maxSpacing - st.minSpacing) * spacingAmount) * fs);
        const size_t n = records.size();
        for (size_t i = 0; i + 1 < n; ++i)
        {
            // A peak of zero marks a record as dropped until the erase at the end, so indices stay
            // valid during the loop.
            if (records[i].peakVal == 0.0f)
                continue;
            size_t survivor = i;
            for (size_t k = i + 1; k < n && int64_t(records[k].samplePos) - records[i].samplePos < spacing; ++k)
            {
                // With spacing 100, positions 0, 60 and 120 and peaks 0.5, 0.8 and 0.9, the second
                // beats the first, then the third beats the second, and one record is left. On
                // equal peaks the earlier record stays.
                if (records[k].peakVal > records[survivor].peakVal)
                {
                    records[survivor].peakVal = 0.0f;
                    survivor = k;
                }
                else
                    records[k].peakVal = 0.0f;
            }
        }
        records.erase(std::remove_if(records.begin(), records.end(),
                                     [](const cTransientRecord& r) { return r.peakVal == 0.0f; }),
                      records.end());
    }

    /** Strength relative to the strongest, centroid of the fingerprint, energy relative to the loudest. */
    void normalise()
    {
        // Works on the records left by the spacing, so a dropped one cannot set the reference for
        // strength or energy.
        auto& records = st.records;
        float largestStrength = 0.0f;
        for (const cTransientRecord& r : records)
            largestStrength = std::max(largestStrength, r.transVal);
        if (largestStrength > 0.0f)
            for (cTransientRecord& r : records)
                r.transVal = r.transVal / largestStrength;

        static constexpr float kWeights[cTransientRecord::kFingerprintValues] = {
            1.0f / 9.0f, 2.0f / 9.0f, 3.0f / 9.0f, 4.0f / 9.0f, 5.0f / 9.0f, 6.0f / 9.0f, 7.0f / 9.0f, 8.0f / 9.0f, 1.0f};
        for (cTransientRecord& r : records)
        {
            float sum = 0.0f;
            float weighted = 0.0f;
            for (int b = 0; b < cTransientRecord::kFingerprintValues; ++b)
            {
                sum += r.fingerPrint[b];
                weighted += kWeights[b] * r.fingerPrint[b];
            }
            // The weights run from 1/9 to 1, and this maps their mean onto 0 to 1: everything in
            // the first value gives 0, in the fifth 0.5, in the last 1. An empty fingerprint gives
            // 0.
            r.spectralCentroid = sum == 0.0f ? 0.0f : (weighted / sum - 0.11111111f) / 0.8888889f;
        }

        float loudest = -1000.0f;
        for (const cTransientRecord& r : records)
            loudest = std::max(loudest, r.fpEnergy);
        for (cTransientRecord& r : records)
            r.fpEnergy = r.fpEnergy - loudest;
    }
};

void analyzeTransients(cTransientAnalysis& state, const float* const* channels, int32_t channelCount,
                       int32_t sampleRate, int32_t length, int32_t sliceCount, float cutoffAmount, float sensitivity,
                       float spacingAmount)
{
    if (sampleRate < 1)
        throw xRZException("Transient analysis: a sample rate of " + std::to_string(sampleRate) +
                           " Hz cannot be analysed");
    if (length > 0 && (channels == nullptr || channels[0] == nullptr || (channelCount == 2 && channels[1] == nullptr)))
        throw xRZException("Transient analysis: a channel of " + std::to_string(length) + " samples has no samples");
    // Replaces a NaN amount with 0, the lower end of its parameter's range.
    const auto finiteAmount = [](float amount) { return std::isnan(amount) ? 0.0f : amount; };

    cTransientAnalysis::sRun run(state, channels, channelCount, sampleRate, std::max(length, 0),
                                 std::max(sliceCount, 0));
    // start() clears the old results and fixes the fingerprint length, and the gain, filter and
    // countdowns must be set before run() reads them. Negative lengths and slice counts were
    // already turned into 0.
    run.start();
    run.setParameters(finiteAmount(cutoffAmount), finiteAmount(sensitivity));
    run.resetRunningValues();
    run.setDetectionGain();
    run.run();
    run.removeRepeatedOnsets();
    run.applySpacing(finiteAmount(spacingAmount));
    run.normalise();
}

// ---------------------------------------------------------------------------------------------

cTransientAnalysis::cTransientAnalysis() : scratch(std::make_unique<float[]>(128)) {}

// Distance in samples from the record's slice to where the slice peaks have fallen to half their
// maximum, searched up to the next onset. It is 0 for a bad index or when nothing was analysed.
float cTransientAnalysis::halfAmplitudePosition(int32_t index) const noexcept
{
    const int32_t recordCount = int32_t(records.size());
    const int32_t n = int32_t(slicePeaks.size());
    if (index < 0 || index >= recordCount || n == 0 || length <= 0)
        return 0.0f;

    // Rounds to the nearest slice, so an onset near the end can give n, one past the last; the
    // check on end below then returns 0.
    const auto sliceOf = [&](int32_t samplePos)
    { return int32_t(float(samplePos) * float(n) / float(length) + 0.5f); };
    const int32_t s0 = sliceOf(records[size_t(index)].samplePos);
    int32_t end = n - 1;
    if (index + 1 < recordCount)
    {
        const int32_t s1 = sliceOf(records[size_t(index) + 1].samplePos);
        if (s1 > s0)
            end = s1 < n ? s1 - 1 : n - 1;
    }
    if (end < s0 || s0 < 0)
        return 0.0f;

    const auto peak = [&](int32_t k) { return slicePeaks[size_t(k)]; };
    float maximum = peak(s0);
    float half = maximum * 0.5f;
    float last = maximum;
    int32_t k = s0;
    for (; k <= end; ++k)
    {
        last = peak(k);
        if (last > maximum)
        {
            maximum = last;
            half = last * 0.5f;
        }
        // The fall must last three slices, so a short dip does not end the search; slices past the
        // end count as fallen. Peaks 1.0, 0.8, 0.4, 0.3, 0.2 stop at the third, giving a distance
        // of 2 slices.
        if (last <= half && (k + 1 >= n || peak(k + 1) <= half) && (k + 2 >= n || peak(k + 2) <= half))
            break;
    }

    float d = float(k - s0);
    // The search ended before half was reached, so the fall so far is extended in a straight line:
    // from 1.0 to 0.75 over 4 slices is half the way, which gives 8. Without any fall the distance
    // stays as searched.
    if (last > half && maximum > last)
        d = d / ((maximum - last) / (maximum - half));
    return d * float(length) / float(n);
}

// Natural logarithm of the decay time in seconds. The added microsecond keeps it finite: a length
// of 0 gives about -13.8, and half a second about -0.69.
float cTransientAnalysis::transientLength(int32_t index) const noexcept
{
    const float seconds = sampleRate > 0 ? halfAmplitudePosition(index) / float(sampleRate) : 0.0f;
    return std::log(seconds + 0.000001f);
}
