#pragma once
// The waveform display of a sample or a recording as the window draws it from a
// draw list: an envelope outline with a dot per sample when zoomed in far enough,
// or a row of bars. A record holds the samples, a min/max pyramid over them and
// the drawing style; the window keeps one per id in its wave-point cache.
//
// Vertical placement: a sample value v lands at y + (v × 0.5 + 0.5) × h, so with a
// positive h, −1 is the top edge and +1 the bottom edge; a negative h flips it.
// start and end are fractions of the sample's length (0 the first frame, 1 the end
// of the last). Every fill and stroke goes through blend mode 5.
//
// The samples, the lengths and the draw list's values are outside input: start and
// end are clamped into 0..1, a value that is not finite draws nothing, and every
// read stays inside the samples and the pyramid's levels. Only the columns, bars
// and dots that can reach the bitmap's clip are drawn, so a huge rectangle costs no
// more than the visible part of it.
//
// Each record holds a whole copy of its samples and a pyramid about twice their
// size, so the cache is kept within a count and a byte budget: past either, the
// records used least recently (filled or drawn) go first, the one just filled
// never (trimWaveformCache).

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

class sdBitmap;

struct cWaveFormDrawer
{
    /** One level of the pyramid: the minimum and maximum of each pair of the level below. */
    struct Level
    {
        std::vector<float> mins;
        std::vector<float> maxs;
    };

    /** Draws the envelope outline over the columns of (x, y, w, h): one interpolated line per channel
     *  when a column holds less than one sample, else one min/max envelope of all channels. */
    void drawPath(sdBitmap& bitmap, int32_t x, int32_t y, int32_t w, int32_t h, float start, float end) const;
    /** Draws one dot per sample and channel, fully opaque, when a column holds at most dotThreshold samples. */
    void drawDots(sdBitmap& bitmap, int32_t x, int32_t y, int32_t w, int32_t h, float start, float end) const;
    /** Draws a row of bars of barWidth with barGap between them (at most one per pixel of width), each
     *  spanning the min/max of its part of the sample; mirrored makes them symmetric about 0, and expand
     *  (0..1) pulls their ends towards full height. Colours come from the ramp by position in the sample. */
    void drawBars(sdBitmap& bitmap, int32_t x, int32_t y, int32_t w, int32_t h, bool mirrored, float start,
                  float end, float expand) const;

    float dotThreshold = 0.33f;  ///< dots only at this many samples per pixel or fewer
    float dotRadius = 3.5f;      ///< logical pixels
    float barWidth = 3.0f;       ///< logical pixels
    float barGap = 3.0f;         ///< logical pixels
    float alpha = 1.0f;          ///< 0..1, of the outline and the bars
    uint32_t dotColour = 0xFFFFFF;
    std::vector<uint32_t> colours; ///< colour ramp 0xRRGGBB: bars pick by position, the outline takes the first
    int32_t channels = 0;
    uint64_t frames = 0;           ///< frames per channel
    std::vector<float> samples;    ///< channel-major: channel c, frame i at c × frames + i; nominally −1..1
    std::vector<Level> levels;     ///< the pyramid, made by buildWaveformLevels
    uint64_t lastUse = 0;          ///< when it was last filled or drawn (a stampWaveformUse value)
};

/**
 * Rebuilds the record's pyramid from its channels, frames and samples: ceil(log2(frames)) levels; level 0 holds
 * the min and max over the channels at each frame, each higher level the min and max of each pair of the level
 * below plus its last entry once more. Nothing happens with fewer than 2 frames; a record whose samples are
 * fewer than its channels and frames say is left without levels, so it draws nothing.
 */
void buildWaveformLevels(cWaveFormDrawer& record);

/** A new use stamp, larger than every one before it in the process (any thread). */
uint64_t stampWaveformUse() noexcept;

/** The bytes a record's samples and pyramid take. */
uint64_t waveformBytes(const cWaveFormDrawer& record) noexcept;

/**
 * Lets go of the least recently used records of cache until it holds at most maxEntries records and at most
 * maxBytes bytes (waveformBytes), never the record of keep, which stays even when it alone passes maxBytes.
 * Returns how many records went.
 */
size_t trimWaveformCache(std::unordered_map<int32_t, cWaveFormDrawer>& cache, int32_t keep, size_t maxEntries,
                         uint64_t maxBytes);
