#pragma once
// Blits: moving pixels from one image into another through a row span (unscaled)
// or a scaled span (nearest pixel, 16.16 steps), clipped to the destination's
// clip and cut to the source, which is never read beyond its edges. The
// sdBitmap operations in logical units (blit, drawBitmap, drawBitmapPart,
// blitNineSlice) are declared in Bitmap.h.

#include <cstdint>

#include "imaging/Image.h"
#include "imaging/Spans.h"

/**
 * Copies a w × h pixel rectangle from (sx, sy) of src to (x, y) of dst through a row span, one call per
 * destination row. The source origin is clamped into the source and the rectangle cut to it; the destination
 * range is cut to the clip, the source start moving with a clipped left or top edge. All values in pixels.
 */
void sdBlitUnscaled(sdImage& dst, int64_t x, int64_t y, const sdImage& src, int64_t sx, int64_t sy, int64_t w,
                    int64_t h, sdRowSpan span);
