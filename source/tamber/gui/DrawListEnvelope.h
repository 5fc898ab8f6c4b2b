#pragma once
// The drawing pieces that the level displays of the draw list share: the bend
// curve that maps 0..1 onto 0..1 with a bias, the decibel shaping of a level,
// and the column routine that draws one pixel column of a mirrored envelope
// with soft steps between neighbouring columns.

#include <cstdint>

class sdBitmap;

/** The bend curve k·u / (u(2k − 1) + 1 − k): the identity at k = 0.5, towards 0 below it, towards 1 above. */
float drawListBend(float u, float k) noexcept;

/**
 * A level v on a decibel scale with floor floorDb, then bent with k: 20·log10 v held in floorDb … +10 dB,
 * mapped so that the floor gives 0 and 0 dB gives 1 (+10 dB gives 1 + 10 / |floorDb|). 0, negative and NaN
 * levels give the floor.
 */
float drawListDbShape(float v, float floorDb, float k) noexcept;

/**
 * Draws one column of an envelope of amplitude a about the centre line yc at column x: a single pixel when a is 0
 * or beyond ±limit; otherwise a body of 2·min(prev, a) pixels with fading steps up to max(prev, a) above and
 * below it. prev is the previous column's amplitude and becomes a.
 */
void drawEnvelopeColumn(sdBitmap& bitmap, int32_t x, int32_t yc, int32_t a, int32_t& prev, int32_t limit,
                        uint32_t colour, int32_t alpha, int32_t mode);
