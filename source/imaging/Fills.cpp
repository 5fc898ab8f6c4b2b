/*
 * Turns rectangles in logical units into pixel rows and hands each row to a fill span. The
 * sdBitmap methods convert the rectangle at the image's scale, pick a span and end in
 * sdFillPixelRect, directly or through sdOutlineRect; the gradient runs its own row loop because
 * its colour changes from row to row. A span gets no colour argument, so the image's fColour has
 * to be set before the span runs.
 */
#include "imaging/Fills.h"

#include <algorithm>

#include "imaging/Bitmap.h"
#include "imaging/SpanChoosers.h"

namespace
{
struct FillRect
{
    int64_t x, y, w, h;
};

// Width and height are converted on their own, not as the difference of two converted edges, so
// the pixel size does not depend on the position.
FillRect pixelsOf(const int32_t rect[4], int32_t scale1024)
{
    return {sdToPixels(rect[0], scale1024), sdToPixels(rect[1], scale1024), sdToPixels(rect[2], scale1024),
            sdToPixels(rect[3], scale1024)};
}
} // namespace

void sdFillPixelRect(sdImage& dst, int64_t x, int64_t y, int64_t w, int64_t h, sdFillSpan span)
{
    const sdPixelRange range = sdClipToImage(dst, x, y, w, h);
    if (range.empty())
        return;
    for (int32_t row = range.y1; row < range.y2; ++row)
        span(dst, dst.row(row) + range.x1, range.x2 - range.x1);
}

void sdOutlineRect(sdImage& dst, int64_t x, int64_t y, int64_t w, int64_t h, int64_t lineWidth, sdFillSpan span)
{
    const int64_t t = lineWidth;
    // With t = 3 a 10 × 6 rectangle still takes the bands, the left and right ones then 0 rows
    // high; t = 4 gives 8 > 6 and one solid fill. Bands that overlapped would blend the corner
    // pixels twice.
    if (2 * t > w || 2 * t > h)
    {
        sdFillPixelRect(dst, x, y, w, h, span);
        return;
    }
    sdFillPixelRect(dst, x, y, w, t, span);                 // top
    sdFillPixelRect(dst, x, y + t, t, h - 2 * t, span);     // left
    sdFillPixelRect(dst, x + w - t, y + t, t, h - 2 * t, span); // right
    sdFillPixelRect(dst, x, y + h - t, w, t, span);         // bottom
}

void sdBitmap::clearRect(const int32_t rect[4], uint32_t colour)
{
    if (!fImage)
        return;
    sdImage& image = *fImage;
    image.fColour = colour;
    const FillRect r = pixelsOf(rect, image.fScale1024);
    sdFillPixelRect(image, r.x, r.y, r.w, r.h, sdFillStore);
}

void sdBitmap::fillRect(const int32_t rect[4], uint32_t colour, int32_t fillMode, int32_t alpha)
{
    if ((alpha & 0xFF) == 0 || !fImage)
        return;
    sdImage& image = *fImage;
    const sdFillSpan span = sdChooseFillSpan(image, fillMode, alpha, colour);
    const FillRect r = pixelsOf(rect, image.fScale1024);
    sdFillPixelRect(image, r.x, r.y, r.w, r.h, span);
}

void sdBitmap::fillRectGradient(const int32_t rect[4], uint32_t colour, int32_t fillMode, int32_t alphaTop,
                                int32_t alphaBottom)
{
    if ((alphaTop == 0 && alphaBottom == 0) || !fImage)
        return;
    sdImage& image = *fImage;
    const FillRect r = pixelsOf(rect, image.fScale1024);
    if (r.h <= 0)
        return; // nothing to ramp over, and the clipped start below would divide by it

    sdFillSpan span = sdFillBlend;
    uint32_t rgb = colour & 0x00FFFFFF;
    switch (fillMode)
    {
    case 4: span = sdFillScreen; break;
    case 3: span = sdFillMultiply; break;
    // Halves each channel; the mask drops the bit that the shift carries in from the channel
    // above.
    case 2: span = sdFillAdd, rgb = (colour >> 1) & 0x7F7F7F; break;
    default: break;
    }

    int64_t top = alphaTop;
    const int64_t bottom = alphaBottom;
    const sdPixelRange range = sdClipToImage(image, r.x, r.y, r.w, r.h);
    const int64_t rows = range.y2 - range.y1;
    // rows divides the ramp below, so an empty range has to leave first.
    if (rows <= 0 || range.x2 <= range.x1)
        return;
    // A clipped top starts from the value the whole ramp has at the first visible row.
    // The product may pass 64 bits for rectangles far outside the image.
    if (image.fClipY1 > r.y)
        top += int64_t(static_cast<__int128>(image.fClipY1 - r.y) * (bottom - top) / r.h);
    // Alpha 0 to 200 over 100 rows with 25 clipped at the top: top becomes 50 and step 150 × 65536
    // / 75 = 131072, which is 2 per row.
    const int64_t step = (bottom - top) * 65536 / rows;
    for (int64_t i = 0; i < rows; ++i)
    {
        // ⌊i · step / 65536⌋ by an arithmetic shift (floors for falling ramps too), modulo 256.
        const uint32_t alpha = uint32_t(top + ((i * step) >> 16)) & 0xFFu;
        image.fColour = alpha << 24 | rgb;
        span(image, image.row(range.y1 + i) + range.x1, range.x2 - range.x1);
    }
}

void sdBitmap::drawRect(const int32_t rect[4], int32_t lineWidth, uint32_t colour, int32_t fillMode, int32_t alpha)
{
    if ((alpha & 0xFF) == 0 || !fImage)
        return;
    sdImage& image = *fImage;
    const uint32_t a = uint32_t(alpha) & 0xFFu;
    sdFillSpan span = sdFillStore;
    image.fColour = colour;
    switch (fillMode)
    {
    case 2: span = sdFillAdd; break;
    case 3: span = sdFillMultiply; break;
    case 4: span = sdFillScreen; break;
    // Full alpha stores the colour as given; a smaller one needs blending, with alpha placed in
    // the top byte.
    default:
        if (a < 255)
        {
            span = sdFillBlend;
            image.fColour = colour | a << 24;
        }
        break;
    }
    const FillRect r = pixelsOf(rect, image.fScale1024);
    sdOutlineRect(image, r.x, r.y, r.w, r.h, lineWidth, span);
}
