#pragma once
// A tiny allocation-free source of shaped random control values: a 32-bit
// integer generator, a bias curve (denser or sparser noise), a peak follower
// with decay, two one-pole low-pass stages and an output gain.

#include <cstdint>

/** State of one filtered noise source; seed it with noiseSeed, set it up with filteredNoiseInit. */
struct cFilteredNoiseState
{
    float follower = 0.0f;      ///< last value of the peak follower
    float lowPass1 = 0.0f;      ///< first low-pass stage
    float lowPass2 = 0.0f;      ///< second low-pass stage
    uint32_t wordA = 0x67452301u; ///< generator word a
    uint32_t wordB = 0;         ///< generator word b (the seeded word)
    bool bipolar = false;       ///< values in [-1, 1] when set, else [0, 1]
    float decayCoefficient = 0.0f;     ///< how fast the peak follower falls
    float smoothingCoefficient = 0.0f; ///< coefficient of both low-pass stages
    float bias = 0.0f;          ///< bias-curve parameter (0.5 = uniform noise)
    float gain = 0.0f;          ///< output gain
};

/** Resets the filter values and generator words from seed; returns word b. */
uint32_t noiseSeed(cFilteredNoiseState& state, uint32_t seed) noexcept;
/** Sets the mode and the decay, smoothing, bias and gain coefficients; leaves words and filters alone. */
void filteredNoiseInit(cFilteredNoiseState& state, bool bipolar, float level, float sparseness, float smoothing,
                       float decay, float sampleRate) noexcept;
/** One new value in [-1, 1] (bipolar) or [0, 1] (unipolar). */
float filteredNoiseNext(cFilteredNoiseState& state) noexcept;
