#pragma once
// Two measurements of a sound held in memory as float samples: its K-weighted
// loudness (a low cut and a treble shelf, then the highest value of a leaky
// running sum of the channels' energy), and its drum hits, each described by
// onset, strength, peak and spectral fingerprint, with a fixed number of
// per-slice summaries (largest peak and transient strength of each slice).
//
// The transient steps run in single precision, one operation at a time, never
// fused (this layer builds with -ffp-contract=off): the tiny-value clearing of
// the filter depends on it.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tamber/samples/TransientRecord.h"

/**
 * The K-weighted loudness of channelCount channels of sampleCount samples in dB:
 * a 50 Hz high-pass and a 1500 Hz high shelf of shelfGain dB, then the highest
 * value of a leaky sum of the channels' energy with integrationTime seconds.
 * Gives -300 for no samples and at least -300 (also in place of a NaN).
 * Throws xRZException when channelCount is outside 1 to 8 or a channel is missing.
 */
float computeKWeightedLoudness(const float* const* channels, int32_t channelCount, int32_t sampleCount,
                               float sampleRate, float integrationTime, float shelfGain);

class cTransientAnalysis;

/**
 * Finds the transients of a sample and summarises it in sliceCount slices, into
 * state (replacing its last results). channels holds the left and the right
 * channel; the right one is read only when channelCount is 2. The amounts (0 to
 * 1) choose the detection filter's cutoff (200 to 1200 Hz), the sensitivity and
 * the shortest spacing of two transients (20 to 100 ms). The detector hears
 * the sound scaled to peak at full scale, so the hits found do not depend on
 * the level it is played at; peaks and fingerprints are of the samples as
 * given. A negative length or slice count counts as 0; a NaN amount as 0. Throws xRZException for a sample
 * rate below 1 Hz or a missing channel (none is read for length 0).
 */
void analyzeTransients(cTransientAnalysis& state, const float* const* channels, int32_t channelCount,
                       int32_t sampleRate, int32_t length, int32_t sliceCount, float cutoffAmount, float sensitivity,
                       float spacingAmount);

/**
 * The transient analysis' state and the results of its last call: the records
 * and the per-slice peaks and strengths. The detection filter's coefficients
 * persist between calls and are recomputed only when the cutoff changes.
 * One thread at a time.
 */
class cTransientAnalysis
{
public:
    /** Sets the fixed parameter ranges; no results yet. */
    cTransientAnalysis();

    /** The transients of the last analysis, in onset order. */
    const std::vector<cTransientRecord>& getRecords() const noexcept { return records; }
    /** The largest absolute sample of each slice of the last analysis. */
    const std::vector<float>& getSlicePeaks() const noexcept { return slicePeaks; }
    /** The transient strength of each slice of the last analysis. */
    const std::vector<float>& getSliceStrengths() const noexcept { return sliceStrengths; }
    /** Length in samples of the last analysed sample. */
    int32_t getLength() const noexcept { return length; }
    /** Sample rate in Hz of the last analysed sample. */
    int32_t getSampleRate() const noexcept { return sampleRate; }

    /** Samples from record index's onset until its slice peaks fall to half their maximum; 0 for no such record. */
    float halfAmplitudePosition(int32_t index) const noexcept;
    /** ln(halfAmplitudePosition(index) / sample rate + 0.000001): the transient's log length in seconds. */
    float transientLength(int32_t index) const noexcept;

private:
    friend void analyzeTransients(cTransientAnalysis&, const float* const*, int32_t, int32_t, int32_t, int32_t, float,
                                  float, float);
    struct sRun; ///< one analysis call's constants and running values, as named steps
    friend struct cTransientAnalysisTestAccess; ///< the tests write results by hand

    /** One channel of the state-variable filter whose high-pass output the detector follows. */
    struct sFilterChannel
    {
        float low = 0.0f;
        float band = 0.0f;
        float high = 0.0f;
        float inMinusDampedBand = 0.0f;
    };

    std::vector<cTransientRecord> records;
    int32_t length = 0;
    int32_t sampleRate = 0;
    std::vector<float> slicePeaks;
    std::vector<float> sliceStrengths;
    int32_t sliceCount = 0;

    float fastOneMinusA = 0.0f;
    float fastA = 0.0f;
    float slowOneMinusA = 0.0f;
    float slowA = 0.0f;
    float fastEnvelope = 0.0f;
    float slowEnvelope = 0.0f;

    sFilterChannel left;
    sFilterChannel right;

    float normalisedCutoff = -1.0f; ///< -1 until the first call sets the coefficients
    float maxNormalisedCutoff = 0.45f;
    float maxDamping = 1.0f;
    float twoMinusF = 1.0f;
    float f = 1.0f;
    float q = 1.0f;

    float minCutoff = 200.0f;
    float maxCutoff = 1200.0f;

    std::unique_ptr<float[]> scratch; ///< 128 floats; one 64-sample block at a time uses the first 64

    float minSensitivity = 0.8f;
    float maxSensitivity = 1.0f;
    float minSpacing = 0.02f; ///< seconds
    float maxSpacing = 0.1f;  ///< seconds
    float fastRate = 1250.0f; ///< 1/s
    float slowRate = 30.0f;   ///< 1/s
};
