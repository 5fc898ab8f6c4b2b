#pragma once
// Whole-image rebuilding: the 2 × 2 box filter behind sdBitmap::halveSize. The
// sdBitmap operations (createCopy, halveSize, resize, adjustColours) are
// declared in Bitmap.h.

#include <cstdint>

/**
 * Fills a w × h image: pixel (x, y) takes, byte by byte, the sum over the source pixels (2x, 2y), (2x + 1, 2y),
 * (2x, 2y + 1) and (2x + 1, 2y + 1) divided by 4, rounded down. Strides in pixels.
 */
void sdHalveBox(uint32_t* dst, int32_t dstStride, int32_t w, int32_t h, const uint32_t* src, int32_t srcStride);
