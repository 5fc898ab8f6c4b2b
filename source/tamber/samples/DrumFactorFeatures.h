#pragma once
// How drum-like one sound is, measured: whether it stays tonal after its hit
// (salience) and at which pitch, how long it rings, how long its attack takes,
// whether a second strong onset follows, where it becomes audible and where its
// transient starts. The first five values feed the drum-factor network.
//
// The stages run in single precision, one operation at a time, never fused
// (this layer builds with -ffp-contract=off).

#include <cstdint>

class cDrumFactorEstimator;

/** The drum-factor features of one sound: seven 32-bit floats in this order; records passed together lie one after another. */
struct cDrumFactorFeatures
{
    static constexpr int kValueCount = 7;

    float salience = 0.0f;      ///< tangent-mapped height of the strongest periodicity peak after the transient, about -12.7 to 12.7
    float decay = 0.0f;         ///< square root of the temporal centroid of the band energy from the transient on (sqrt of seconds)
    float pitch = 0.0f;         ///< log2 of the periodicity frequency over 55 Hz, divided by 5
    float attack = 0.0f;        ///< square root of the time from the transient start to the envelope peak (sqrt of seconds)
    float lateTransient = 0.0f; ///< strength of a later strong onset, weighted by its delay, 0 to 1
    float onsetTime = 0.0f;     ///< time of the first audible sample, seconds
    float transientTime = 0.0f; ///< time where the transient starts, seconds

    /** Value index (0 to 6) in the order above; 0 for another index. */
    float valueAt(int index) const noexcept;
};

/** The frame and block sizes the features use at one sample rate. */
struct sDrumFactorFrames
{
    int32_t N = 0;   ///< long frame (its transform is 2N long)
    int32_t M = 0;   ///< short frame
    int32_t hop = 0; ///< hop of the long frames: 2N / 3
    float B = 0.0f;  ///< duration of a 32-sample block, seconds
    int32_t K = 0;   ///< blocks over which the steepest rise is measured (0.1 s)
    int32_t W = 0;   ///< masked blocks that mark a transient's start (silenceLength)
    int32_t h = 0;   ///< hop of the short frames: M / 2
    int32_t R = 0;   ///< short frames summed per band (0.07 s)
};

/**
 * The sizes at sampleRate for a silence length in seconds (a silence length that is not a
 * number or below 0 counts as one block). Throws std::invalid_argument for a rate that is not
 * a positive number, std::length_error for one whose frame lengths the FFT cannot take.
 */
sDrumFactorFrames drumFactorFrames(float sampleRate, float silenceLength);

/**
 * Measures the count mono samples of rate sampleRate into features, using and filling the
 * estimator's frame caches (rebuilt when the rate changes the frame lengths). Writes all
 * seven values or none. Throws std::runtime_error with "Too quiet audio", "Temporal masking
 * error", "Salience out of reasonable range", "Late transient out of bounds", "late transient
 * normalization error" or "DrumFactor feature out of bounds"; std::invalid_argument for a
 * sample rate that is not a positive number or missing samples; std::length_error for a rate
 * whose frame lengths the FFT cannot take.
 */
void computeDrumFactorFeatures(cDrumFactorFeatures& features, cDrumFactorEstimator& estimator, const float* samples,
                               int32_t count, float sampleRate);
