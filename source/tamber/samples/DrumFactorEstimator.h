#pragma once
// The druminess of sounds from their drum-factor features: the estimator owns
// the drum-factor network, the three analysis settings of the features and the
// frame caches the features keep between sounds. Given labels, it first trains
// a new network on the records.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/dsp/RealFFT.h"
#include "tamber/samples/DrumFactorFeatures.h"
#include "tamber/samples/DrumFactorNetwork.h"

/**
 * Forward transform of the n = fft.getLength() values of input into output, then
 * output[k] = |X[k]|^2 for k = 0..n/2. Entries from n/2 + 1 on keep the transform's
 * imaginary parts. Returns n/2 + 1.
 */
int32_t powerSpectrum(cRealFFT& fft, const float* input, float* output) noexcept;

/** The druminess estimator of one analysis run; one thread at a time. */
class cDrumFactorEstimator
{
public:
    /** Default settings and the network read from its text form; throws std::runtime_error when the text is refused. */
    explicit cDrumFactorEstimator(std::string_view modelText);
    ~cDrumFactorEstimator();

    cDrumFactorEstimator(const cDrumFactorEstimator&) = delete;
    cDrumFactorEstimator& operator=(const cDrumFactorEstimator&) = delete;

    /**
     * The druminess (the network's second output) of count records into druminess (may be null).
     * With labels (class 0 or 1 per record) it first trains a new network on the records, then
     * estimates them. A count of 0 or less writes nothing. Verbose prints timing and training
     * progress to standard output. Throws std::invalid_argument for missing records, a label
     * other than 0 or 1, or a network of fewer than 2 outputs when druminess is asked for.
     */
    void estimate(const cDrumFactorFeatures* records, int32_t count, bool verbose, float* druminess,
                  const int32_t* labels);

    /** The network estimate uses. */
    const cDrumFactorNetwork& getNetwork() const noexcept { return *network; }

    /** The frame caches of the features for one pair of frame lengths (views into the estimator). */
    struct sCaches
    {
        cRealFFT* longFFT = nullptr;          ///< length 2N
        const float* longWindow = nullptr;    ///< N values: 0.5 - 0.42 cos, not a Hann window
        const float* correction = nullptr;    ///< N values: the lag weighting against the long window's own autocorrelation
        cRealFFT* shortFFT = nullptr;         ///< length M
        const float* shortWindow = nullptr;   ///< M values, Hann
    };

    float envelopeThresholdDb = 15.0f; ///< how far below the smoothed envelope a block counts as masked (dB)
    float peakThresholdDb = 30.0f;     ///< how far below the loudest block a block counts as silent (dB)
    float silenceLength = 0.07f;       ///< masked time before the transient that marks its start (seconds)

private:
    friend void computeDrumFactorFeatures(cDrumFactorFeatures&, cDrumFactorEstimator&, const float*, int32_t, float);

    /** The caches for long frames of N and short frames of M samples, rebuilt when either length changes. */
    sCaches prepareCaches(int32_t N, int32_t M);

    /** Trains a new 5-16-16-2 network on the labelled records; replaces the current one. */
    void train(const cDrumFactorFeatures* records, int32_t count, bool verbose, const int32_t* labels);

    std::unique_ptr<cDrumFactorNetwork> network;
    std::unique_ptr<cRealFFT> longFFT;  ///< length 2N; none until the features first need it
    std::unique_ptr<cRealFFT> shortFFT; ///< length M
    std::vector<float> longWindow;                ///< N values
    std::vector<float> autocorrelationCorrection; ///< N values
    std::vector<float> shortWindow;               ///< M values
};
