#pragma once
// Band split of the crossover: a low band and a high band from one stereo
// signal, either through one to four cascaded one-pole low-passes (high = input
// - low) or through a Linkwitz-Riley section (low + high is an all-pass). One
// 64-sample batch at a time, single precision, allocation-free; the block
// around it only pulls, reads parameters and hands out the two bands.

#include <array>
#include <span>

#include "platform/dsp/FilterDesign.h"

/** Crossover frequency in hertz for a normalised "Freq": 20 * 1000^Freq (0.5 -> 632.5 Hz). */
float crossoverFreqHz(float freq) noexcept;

/** The crossover's filters and their memory for two channels. */
class cCrossoverSplitter
{
public:
    static constexpr int kBatchSize = 64;
    static constexpr int kChannels = 2;
    static constexpr int kMaxStages = 4;

    /** Stores the rate, forces the coefficients to be recomputed at the next split and clears
        the steep-mode memory; the one-pole memory and cutoff are kept. */
    void prepare(float sampleRate) noexcept;
    /** Zeroes the steep-mode memory of both channels (the split switched on). */
    void clearSteepMemory() noexcept;
    /** Zeroes every filter memory of both channels, the one-pole stages' and the steep section's (a silent
        input batch: the bands of what played before it were dropped, so nothing of it may sound after it). */
    void clearMemory() noexcept;
    /** Whether every filter memory holds a finite number (a few values: cheap enough once per batch). */
    bool memoryIsFinite() const noexcept;

    /** Splits 64 samples of each of the first two channels of in into lo and hi.
        freq is the normalised "Freq", steepness the "Steepness" (0 to 0.8 one-pole stages,
        above 0.8 the Linkwitz-Riley section). Inputs and outputs must not overlap. */
    void split(float freq, float steepness, std::span<const float* const> in, std::span<float* const> lo,
               std::span<float* const> hi) noexcept;

    /** The current normalised one-pole cutoff (-1 before the first split). */
    float getCutoff() const noexcept { return fc; }
    /** The one-pole pole a = exp(-2 pi fc). */
    float getPole() const noexcept { return a; }
    /** The section coefficients of the steep mode. */
    const cCrossoverSectionCoeffs& getSection() const noexcept { return section; }

private:
    void updateCoefficients(float freq) noexcept;
    /** Stages to run (j + 1) and the blend between the outputs of stages j and j + 1. */
    struct cOnePoleSlope
    {
        int j;
        float frac;
    };
    static cOnePoleSlope onePoleSlope(float steepness) noexcept;
    void splitOnePole(float steepness, const float* x, float* lo, float* hi, int ch) noexcept;
    void splitOnePoleStereo(float steepness, std::span<const float* const> in, std::span<float* const> lo,
                            std::span<float* const> hi) noexcept;
    void splitSteep(const float* x, float* lo, float* hi, int ch) noexcept;
    /** The split of the first channels of in by one of the two structures. */
    void splitBy(bool steepMode, float steepness, size_t channels, std::span<const float* const> in,
                 std::span<float* const> lo, std::span<float* const> hi) noexcept;

    float sampleRate = 44100.0f;
    float lastFreq = -1.0f;

    // One-pole cascade: cutoff, its upper limit, gains, memory per stage and channel.
    float fc = -1.0f;
    float fcLimit = 0.5f;
    float b = 1.0f;
    float a = 0.0f;
    std::array<std::array<float, kMaxStages>, kChannels> stageMemory{};

    // Linkwitz-Riley section and its memory per channel.
    struct cSteepMemory
    {
        float x1 = 0.0f, x2 = 0.0f;
        float low1 = 0.0f, low2 = 0.0f;
        float high1 = 0.0f, high2 = 0.0f;
    };
    std::array<cSteepMemory, kChannels> steep{};
    cCrossoverSectionCoeffs section;

    // A switch between the one-pole and the steep split while the signal plays cross-fades the bands of
    // the structure left to those of the one taken (which starts from rest) over a few milliseconds; a
    // hard switch would step both bands.
    int lastMode = -1; // 1 steep, 0 one-pole, -1 none since prepare or a cleared memory
    float lastSteepness = 0.0f;
    float fadeSteepness = 0.0f;
    int modeFadeLength = 1;
    int modeFadeDone = 1; // samples of the fade played; at modeFadeLength or beyond, none runs
    std::array<std::array<float, kBatchSize>, kChannels> fadeLo{};
    std::array<std::array<float, kBatchSize>, kChannels> fadeHi{};
};
