#pragma once
// The per-channel engine of the pitch shifter: a short-time Fourier transform
// shifter of the phase-vocoder kind. Input is buffered in a FIFO; every hop
// one windowed frame is transformed, its bins are moved by the pitch ratio,
// and the frame is transformed back and overlap-added into the output.
//
// The bins move peak by peak: each spectral peak takes the bins around it (up
// to the lowest bin between it and the next peak) along to the bin nearest
// its new frequency, keeping their magnitudes and the phase relations between
// them, and the whole region turns by the partial's accumulated extra phase,
// so a shifted tone keeps the level and waveform of the input at any ratio.
// A frame's work is done in two halves (analysis, then synthesis); when a hop
// ends with a call, the synthesis waits for the start of the next call, so
// with hops of two 64-sample batches each batch carries one half.
//
// A plain value type with fixed arrays for frames up to 8192 samples (about
// 410 KB): keep it inside a heap object, never on a thread's stack. Nothing
// is allocated after construction; everything runs on the audio thread.

#include <cstdint>

class cSTFTPitchShifter
{
public:
    static constexpr int64_t kMaxFrameSize = 8192;

    /** Zeroes the buffers, phases and accumulator, the FIFO position and the prepared flag. */
    void reset() noexcept;
    /** Forgets the signal of the prepared sizes (FIFOs, accumulator, spectra, phases), keeping sizes and
        position: the next output starts from silence. A few frames' worth of work. */
    void clearSignal() noexcept;
    /**
     * Sets the sizes: frameSize becomes the largest power of two from 2 to 8192 not above it,
     * oversampling is limited to 1 … frame size. latency = hop / 2 + frameSize + 1. The FIFOs
     * keep their contents; a FIFO position the new sizes do not allow restarts at inFifoLatency.
     */
    void prepare(float sampleRate, int64_t frameSize, int64_t oversampling, int32_t& latency) noexcept;
    /** Moves the FIFO position on by samples (within a hop) from where a hop leaves it: an engine per channel
        started half a hop apart does its frame work in other batches than its neighbour. Call after prepare. */
    void staggerHop(int64_t samples) noexcept;
    /** Shifts count samples by ratio, estimating each bin's true frequency from its phase advance (phases kept within one turn). */
    void shiftTracked(float ratio, int64_t count, const float* in, float* out) noexcept;
    /**
     * Shifts count samples by ratio, each destination bin taking its source bin's analysis phase plus phase
     * cycles plus the source's phase advance so far scaled by ratio − 1 (at ratio 1 each frame is rebuilt
     * from its own spectrum).
     */
    void shiftPhaseOffset(float ratio, float phase, int64_t count, const float* in, float* out) noexcept;

    /** In-place complex FFT of n interleaved values (n a power of two); sign −1 forward, +1 inverse, not normalised. */
    static void fft(float* buffer, int64_t n, int64_t sign) noexcept;

    int64_t getFrameSize() const noexcept { return frameSize; }
    int64_t getOversampling() const noexcept { return oversampling; }
    int64_t getHop() const noexcept { return hop; }
    int64_t getInFifoLatency() const noexcept { return inFifoLatency; }
    /** Samples from input to output: inFifoLatency of buffering plus the hop the output FIFO holds, one frame. */
    int64_t getDelay() const noexcept { return frameSize; }
    int64_t getRover() const noexcept { return rover; }
    bool isPrepared() const noexcept { return prepared; }
    /** The last frame's analysis magnitude of bin k (both methods). */
    float getAnalysisMagnitude(int64_t k) const noexcept { return analysisMagnitude[k]; }
    /** The last frame's synthesis magnitude of destination bin k (the magnitudes moved onto it, summed). */
    float getSynthesisMagnitude(int64_t k) const noexcept { return synthesisMagnitude[k]; }

private:
    template <bool Tracked>
    void shift(float ratio, float phase, int64_t count, const float* in, float* out) noexcept;
    /** The first half of a hop: windows and transforms the frame, measures each bin's magnitude, phase and
        true phase advance, and moves the input FIFO on. */
    void analyse() noexcept;
    /** The second half: moves the peaks' regions by the pending ratio, transforms back and overlap-adds. */
    void synthesise() noexcept;
    /** fft of work at the prepared frame size, the permutation from a table. */
    void transform(int64_t sign) noexcept;
    /** Bin k's phase advance over the last hop in radians, its own expected advance included. */
    double peakAdvance(int64_t k) const noexcept;

    float inFifo[kMaxFrameSize];
    float outFifo[kMaxFrameSize];
    float work[2 * kMaxFrameSize];
    /** This frame's and the last frame's spectrum (the bins up to the top one). */
    float spectrumReal[kMaxFrameSize / 2 + 1];
    float spectrumImaginary[kMaxFrameSize / 2 + 1];
    float lastReal[kMaxFrameSize / 2 + 1];
    float lastImaginary[kMaxFrameSize / 2 + 1];
    int32_t bitReversed[kMaxFrameSize];
    float sumPhase[kMaxFrameSize / 2 + 1];
    float shiftPhase[kMaxFrameSize / 2 + 1];
    float accumulator[2 * kMaxFrameSize];
    float analysisMagnitude[kMaxFrameSize / 2 + 1];
    /** Whether the bin rose from near silence (20 dB within a hop) in the last frame. */
    bool analysisOnset[kMaxFrameSize / 2 + 1];
    float synthesisMagnitude[kMaxFrameSize];
    float synthesisReal[kMaxFrameSize / 2 + 1];
    float synthesisImaginary[kMaxFrameSize / 2 + 1];
    float analysisWindow[kMaxFrameSize];
    float synthesisWindow[kMaxFrameSize];
    float synthesisGain = 0.0f;
    int64_t quarterFrame = 0;
    int64_t rover = 0;
    bool prepared = false;
    /** An analysed frame waits for its synthesis, with the ratio, phase offset and method of its hop. */
    bool synthesisPending = false;
    bool pendingTracked = false;
    float pendingRatio = 1.0f;
    float pendingPhaseOffset = 0.0f;
    double frequencyPerBin = 0.0;
    double expectedAdvance = 0.0;
    int64_t inFifoLatency = 0;
    int64_t hop = 0;
    int64_t halfFrame = 0;
    int64_t frameSize = 0;
    int64_t oversampling = 0;
};
