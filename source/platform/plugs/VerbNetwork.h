#pragma once
// What the reverb plug hands its networks (the state they share with the
// shell), the all-pass filter bank, and the table of networks by algorithm.

#include <cstdint>

#include "platform/plugs/VerbDelayMemory.h"

/** One second-order all-pass in direct form I, designed at the internal rate. */
struct cVerbAllPass
{
    /** Filter type; 0 is the only one, the all-pass. */
    int32_t type = 0;
    float rate = 44100.0f;
    float frequency = 1000.0f;
    float q = 0.5f;
    float gain = 0.0f;
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;

    /** Designs the coefficients for frequency and q at sampleRate and clears the states. */
    void design(float sampleRate) noexcept;
    float process(float x) noexcept
    {
        const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

/** The shell's state that a network's setup and kernel work on. */
struct cVerbContext
{
    static constexpr int32_t kNumFilters = 10;
    static constexpr int32_t kNumLineStates = 100;
    static constexpr int32_t kMaxPiece = 64;

    /** The internal rate the line lengths are made for. */
    float rate = 44100.0f;
    /** Feedback gain g, damping coefficient c and diffusion coefficient D (room, hall, plate). */
    float feedback = 0.0f;
    float damping = 1.0f;
    float diffusion = 0.0f;
    /** Ambience: damping gains of paths 0 to 11 and the output gains of generations 0 to 5. */
    float dampingGains[12] = {};
    float tapGains[6] = {};
    /** Per-line filter states, cleared by every setup. */
    float lineStates[kNumLineStates] = {};
    cVerbAllPass filters[kNumFilters];
    cVerbDelayMemory memory;
    /** Longest run a kernel may be given: at most 64 and no longer than the network's shortest line. */
    int32_t pieceLimit = kMaxPiece;
    /** Counts input samples for the dither pattern. */
    uint32_t ditherPhase = 0;

    cVerbContext();

    /** The dither of the next input sample, ±1e-12: alternating, the pattern flipping every four samples. */
    float nextDither() noexcept
    {
        const uint32_t n = ditherPhase++;
        return ((n & 1u) != 0) == ((n & 4u) != 0) ? 1e-12f : -1e-12f;
    }
    /** Sets the piece limit from the network's shortest line. */
    void limitPieces(int32_t shortestLine) noexcept;
};

/**
 * One network: a setup that fills the line table for context.rate (the memory
 * and the line states are already clear), and a kernel that turns frames
 * (at most context.pieceLimit) of a stereo input into the two outputs. The
 * kernel reads left and right before it writes the outputs of a sample, so it
 * may run in place, also on one buffer for both sides.
 *
 * longestPath, read from the line table after setup, is the longest time in
 * internal samples that the input takes along any one path to its first
 * arrival at an output: every line on the path counted whole (an all-pass as
 * its line, as with no diffusion), no loop gone round. Until then a sound that
 * went in may not have been heard yet.
 */
struct cVerbNetwork
{
    void (*setup)(cVerbContext& context) noexcept;
    void (*kernel)(cVerbContext& context, const float* left, const float* right, float* outLeft, float* outRight,
                   int32_t frames) noexcept;
    int32_t (*longestPath)(const cVerbContext& context) noexcept;
};

/** The network of an algorithm (0 ambience, 1 room, 2 hall, 3 plate), or null when there is none. */
const cVerbNetwork* findVerbNetwork(int32_t algorithm) noexcept;

extern const cVerbNetwork kAmbienceVerbNetwork;
extern const cVerbNetwork kRoomVerbNetwork;
extern const cVerbNetwork kHallVerbNetwork;
extern const cVerbNetwork kPlateVerbNetwork;
