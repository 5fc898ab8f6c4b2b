#pragma once
// Rectangle fills in pixel units, through the fill spans. The sdBitmap
// operations in logical units (clearRect, fillRect, fillRectGradient, drawRect)
// are declared in Bitmap.h.

#include <cstdint>

#include "imaging/Image.h"
#include "imaging/Spans.h"

/** Fills the pixel rectangle (x, y, w, h), cut to the clip, row by row through a fill span. */
void sdFillPixelRect(sdImage& dst, int64_t x, int64_t y, int64_t w, int64_t h, sdFillSpan span);

/**
 * The outline of lineWidth pixels inside the pixel rectangle (x, y, w, h): when 2 × lineWidth fits in w and
 * in h, four bands that never overlap (top, left, right, bottom), each cut to the clip; otherwise the whole
 * rectangle.
 */
void sdOutlineRect(sdImage& dst, int64_t x, int64_t y, int64_t w, int64_t h, int64_t lineWidth, sdFillSpan span);
