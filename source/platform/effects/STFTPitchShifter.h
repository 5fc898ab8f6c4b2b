#pragma once
// The per-channel engine of the pitch shifter: a short-time Fourier transform
// shifter of the phase-vocoder kind. Input is buffered in a FIFO; every hop
// one windowed frame is transformed, its bins are moved by the pitch ratio,
// and the frame is transformed back and overlap-added into the output.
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
    /**
     * Sets the sizes: frameSize becomes the largest power of two from 2 to 8192 not above it,
     * oversampling is limited to 1 … frame size. latency = hop / 2 + frameSize + 1. The FIFOs
     * keep their contents; a FIFO position the new sizes do not allow restarts at inFifoLatency.
     */
    void prepare(float sampleRate, int64_t frameSize, int64_t oversampling, int32_t& latency) noexcept;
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
    /** The last frame's synthesis magnitude of destination bin k. */
    float getSynthesisMagnitude(int64_t k) const noexcept { return synthesisMagnitude[k]; }

private:
    template <bool Tracked>
    void shift(float ratio, float phase, int64_t count, const float* in, float* out) noexcept;
    template <bool Tracked>
    void processHop(float ratio, float phaseOffset) noexcept;

    float inFifo[kMaxFrameSize];
    float outFifo[kMaxFrameSize];
    float work[2 * kMaxFrameSize];
    float lastPhase[kMaxFrameSize / 2 + 1];
    float sumPhase[kMaxFrameSize / 2 + 1];
    float shiftPhase[kMaxFrameSize / 2 + 1];
    float accumulator[2 * kMaxFrameSize];
    float analysisFrequency[kMaxFrameSize];
    float analysisMagnitude[kMaxFrameSize];
    float synthesisFrequency[kMaxFrameSize];
    float synthesisMagnitude[kMaxFrameSize];
    float synthesisPhase[kMaxFrameSize];
    int64_t rover = 0;
    bool prepared = false;
    double frequencyPerBin = 0.0;
    double expectedAdvance = 0.0;
    int64_t inFifoLatency = 0;
    int64_t hop = 0;
    int64_t halfFrame = 0;
    int64_t frameSize = 0;
    int64_t oversampling = 0;
};
