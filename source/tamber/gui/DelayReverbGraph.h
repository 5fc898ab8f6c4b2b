#pragma once
// The response graph of a delay-and-reverb effect as the window draws it from a
// draw list: a row of decaying echo taps, each followed by a noise-textured
// reverb tail, filled and outlined inside a rectangle. One object per window;
// its noise tables are made on the first draw and kept.
//
// The noise comes from a generator of its own, seeded the same way every time,
// so the picture is the same in every window and every run, and the C library's
// generator (which the sampler blocks draw from) is never reseeded.
//
// Every value of the draw is outside input: a value that is not finite, or a
// position or size beyond kMaxGraphCoordinate, draws nothing; the fractions
// (balance, feedback, size) are clamped into 0..1; every read and write stays
// inside the tables.

#include <cstdint>
#include <vector>

class sdBitmap;

class cDelayReverbGraph
{
public:
    /** Values in the noise table: six blocks of kBlock values. */
    static constexpr int32_t kNoiseSize = 3000;
    /** Values of one noise block, of the tail and of the graph. */
    static constexpr int32_t kBlock = 500;
    /** Most points a graph is drawn with. */
    static constexpr int32_t kMaxPoints = 499;
    /** Most echo taps a graph is made of. */
    static constexpr int32_t kMaxTaps = 100;
    /** Positions and sizes (logical units) beyond this magnitude are refused. */
    static constexpr float kMaxGraphCoordinate = 16777216.0f;
    /** The noise generator's seed. */
    static constexpr uint32_t kNoiseSeed = 666;

    /**
     * Draws the graph into the rectangle (x, y, w, h), in logical units: first filled in fillColour
     * (0xRRGGBB) at fillAlpha (0..255), then outlined in lineColour at lineAlpha. The bitmap's clip is
     * narrowed to the graph's rectangle for the draw and restored after it.
     */
    void draw(sdBitmap& bitmap, float x, float y, float w, float h, float balance, float spacing, float feedback,
              float oddShift, float preDelay, float size, float damping, int32_t variant, uint32_t fillColour,
              int32_t fillAlpha, uint32_t lineColour, int32_t lineAlpha);

    /** Sizes and zeroes the three tables, fills block 0 of the noise from the seeded generator and smooths
     *  it into blocks 1 to 5. */
    void initTables();

    /** Builds the reverb tail curve of n points (at most kBlock) into tail. */
    void buildTail(int32_t n, int32_t variant, float preDelaySquared, float size, float damping);

    /** One output of the noise generator as a raw noise value, −0.5..0.5. */
    static float noiseValue(uint32_t generatorOutput) { return float(generatorOutput % 20001u) / 20000.0f - 0.5f; }

    bool initialised = false;
    std::vector<float> noise; ///< kNoiseSize values: block 0 raw noise, blocks 1 to 5 smoother and smoother
    std::vector<float> tail;  ///< kBlock values: the reverb tail of the current draw
    std::vector<float> graph; ///< kBlock values: the response of the current draw, 0 bottom to 1 top
};
