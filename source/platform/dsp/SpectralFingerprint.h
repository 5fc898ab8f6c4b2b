#pragma once
// Compact spectral descriptions of 1024 samples of audio: the nine-band
// fingerprint that transient triggers compare and the sample analysis keeps,
// the band spectrum of a time slice, and the analyser that makes both. Input
// at any rate is decimated by half-band stages to below 36000 Hz first, so the
// transform covers a similar stretch of time and the same octaves at every rate.

#include <cstdint>
#include <memory>

#include "platform/dsp/RealFFT.h"

/**
 * Nine octave-band magnitudes of one stretch of audio.
 *
 * A plain record: standard layout, trivially destructible, and all-zero bytes
 * are the empty record (invalid, energy 0, tag 0), so delay lines may hold it
 * in malloc'ed storage cleared with memset.
 */
class cSpectralFingerprint
{
public:
    static constexpr int kBands = 9;

    cSpectralFingerprint() noexcept = default;
    /** Copies every field. */
    cSpectralFingerprint(const cSpectralFingerprint& other) noexcept = default;
    /** Copies valid, energy and tag; the nine values only from a valid source (an invalid one leaves them as they were). */
    cSpectralFingerprint& operator=(const cSpectralFingerprint& other) noexcept;

    /** 0 when either fingerprint is invalid, else 1 - the Euclidean distance of the two band vectors. */
    float similarity(const cSpectralFingerprint& other) const noexcept;

    float values[kBands] = {}; ///< band magnitudes, unit Euclidean length when valid
    bool valid = false;        ///< the summed band power was greater than 0
    float energy = 0.0f;       ///< square root of the summed band power, divided by 512
    uint32_t tag = 0;          ///< the analyser's tag when the fingerprint was made
};

/** Band spectrum of one stretch of audio, into arrays the caller owns. */
class cSpectralBands
{
public:
    /** Where the band magnitudes are: 0 (first band) to 1 (last band); 0 for no bands or no power. */
    float centroid() const noexcept;

    float* values = nullptr;          ///< count band magnitudes, written by the analysis
    const double* widths = nullptr;   ///< count band widths in FFT bins, read only when count is not 9
    float autocorrelationLevel = 0.0f; ///< mean absolute circular autocorrelation of the frame, times 1024
    bool valid = false;               ///< the summed band power was greater than 0
    int32_t count = 0;                ///< number of bands
};

/**
 * Half-band low-pass that halves the rate: the 11-tap filter [c3 0 c2 0 c1 c0 c1 0 c2 0 c3]
 * evaluated at every second input sample, gain 1 at DC, delay 5 input samples.
 */
class cHalfBandDecimator
{
public:
    static constexpr float kC0 = 0.5f;
    static constexpr float kC1 = 0.300578028f;
    static constexpr float kC2 = -0.0635838136f;
    static constexpr float kC3 = 0.0130057801f;

    /** Clears the state. */
    void clear() noexcept
    {
        for (float& s : state)
            s = 0.0f;
    }

    /** Takes the input pair (a at the even index, b at the odd one) and returns one output sample. */
    float process(float a, float b) noexcept
    {
        const float y = state[4] + kC3 * a;
        state[4] = state[3] + kC2 * a;
        state[3] = state[2] + kC1 * a;
        state[2] = state[1] + kC1 * a + kC0 * b;
        state[1] = state[0] + kC2 * a;
        state[0] = kC3 * a;
        return y;
    }

private:
    float state[5] = {};
};

/**
 * Makes fingerprints and band spectra of 1024 decimated samples.
 *
 * Use: `prepare` once for a stream's channel count and rate; then per analysis
 * `reset` with a tag, `push` 1024 x the decimation factor input samples, and
 * `analyze` or `analyzeBands`. The analysis windows the buffer in place, so it
 * must be refilled before the next one. The decimators' state runs on across
 * analyses until the next `prepare`.
 *
 * Everything after construction is allocation-free, lock-free and noexcept
 * (the trigger block runs it on the audio thread). One thread at a time.
 */
class cSpectralFingerprintAnalyzer
{
public:
    static constexpr int32_t kFrame = 1024;

    /** Allocates the buffers and fills the window; the input stage is mono without decimation until `prepare`. */
    cSpectralFingerprintAnalyzer();
    ~cSpectralFingerprintAnalyzer();
    cSpectralFingerprintAnalyzer(const cSpectralFingerprintAnalyzer&) = delete;
    cSpectralFingerprintAnalyzer& operator=(const cSpectralFingerprintAnalyzer&) = delete;

    /** Chooses the input stage for channels (1 mono, any other count stereo) and the decimation for sampleRate; clears the stages it uses. */
    void prepare(int32_t channels, float sampleRate) noexcept;

    /** Rewinds the input buffer and sets the tag of the next results; the decimators keep their state. */
    void reset(uint32_t tag) noexcept;

    /**
     * Decimates count input samples (left, plus right for stereo) into the buffer.
     * Writes count / factor values at most, and never more than fit into the
     * 1024 after `reset`: the rest is dropped (the decimators still run over it).
     * count mod factor trailing samples are dropped, not carried into the next call.
     */
    void push(const float* left, const float* right, int32_t count) noexcept;

    /** Windows and transforms the buffer and fills the nine-band fingerprint. */
    void analyze(cSpectralFingerprint& out) noexcept;

    /** Windows and transforms the buffer and fills out's values, autocorrelation level and valid flag; a count below 1 only clears valid. */
    void analyzeBands(cSpectralBands& out) noexcept;

    /** Input samples per buffered value: 1, 2, 4 or 8 (set by `prepare`). */
    int32_t getDecimationFactor() const noexcept { return factor; }

private:
    using tPushStage = void (cSpectralFingerprintAnalyzer::*)(const float*, const float*, int32_t) noexcept;

    void pushMonoDiv1(const float* left, const float* right, int32_t count) noexcept;
    void pushStereoDiv1(const float* left, const float* right, int32_t count) noexcept;
    void pushMonoDiv2(const float* left, const float* right, int32_t count) noexcept;
    void pushStereoDiv2(const float* left, const float* right, int32_t count) noexcept;
    void pushMonoDiv4(const float* left, const float* right, int32_t count) noexcept;
    void pushStereoDiv4(const float* left, const float* right, int32_t count) noexcept;
    void pushMonoDiv8(const float* left, const float* right, int32_t count) noexcept;
    void pushStereoDiv8(const float* left, const float* right, int32_t count) noexcept;

    /** Runs count input samples through Stages cascaded half-band stages into the buffer, as far as it has room. */
    template <int Stages>
    void decimate(const float* input, int32_t count) noexcept;
    /** Sums left and right into the scratch area 1024 samples at a time and decimates each piece. */
    template <int Stages>
    void decimateStereo(const float* left, const float* right, int32_t count) noexcept;

    /** Windows the input buffer in place, transforms it into the spectrum area and turns bins 1..511 into powers there. */
    void transformToPowers() noexcept;

    std::unique_ptr<float[]> work; ///< input buffer, spectrum area (also stereo scratch), window table: 1024 each
    float* input = nullptr;
    float* spectrum = nullptr;
    float* window = nullptr;
    int32_t position = 0;
    uint32_t tag = 0;
    cRealFFT fft;
    tPushStage pushStage = &cSpectralFingerprintAnalyzer::pushMonoDiv1;
    cHalfBandDecimator halfBands[3];
    int32_t factor = 1;
};
