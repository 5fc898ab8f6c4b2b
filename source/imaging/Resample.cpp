#include "imaging/Resample.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "imaging/Bitmap.h"
#include "imaging/Blit.h"
#include "imaging/SpanChoosers.h"
#include "utilities/SaturatingCast.h"

namespace
{
/** ⌊(b − a) · f / 65536⌋ added to a, for one byte of two pixels (f a 16-bit fraction). */
int64_t lerpFraction(int64_t a, int64_t b, int64_t f)
{
    return a + (((b - a) * f) >> 16);
}

/** Bilinear resampling of the whole source into the whole target, byte by byte, fractions floored. */
void resampleBilinear(sdImage& target, const sdImage& source)
{
    const int64_t sw = source.fWidth, sh = source.fHeight, tw = target.fWidth, th = target.fHeight;
    const int64_t stepX = (sw << 16) / tw, stepY = (sh << 16) / th;
    for (int64_t j = 0; j < th; ++j)
    {
        const int64_t sy = j * stepY, fy = sy & 0xFFFF, row0 = sy >> 16;
        const int64_t row1 = (fy == 0 || row0 == sh - 1) ? row0 : row0 + 1;
        const uint32_t* top = source.row(row0);
        const uint32_t* bottom = source.row(row1);
        uint32_t* out = target.row(j);
        for (int64_t i = 0; i < tw; ++i)
        {
            const int64_t sx = i * stepX, fx = sx & 0xFFFF, col0 = sx >> 16;
            const int64_t col1 = std::min(col0 + 1, sw - 1);
            uint32_t pixel = 0;
            for (int shift = 0; shift < 32; shift += 8)
            {
                auto byteAt = [shift](const uint32_t* row, int64_t col) { return int64_t((row[col] >> shift) & 0xFF); };
                const int64_t upper = lerpFraction(byteAt(top, col0), byteAt(top, col1), fx);
                const int64_t lower = lerpFraction(byteAt(bottom, col0), byteAt(bottom, col1), fx);
                pixel |= uint32_t(lerpFraction(upper, lower, fy)) << shift;
            }
            out[i] = pixel;
        }
    }
}
} // namespace

void sdHalveBox(uint32_t* dst, int32_t dstStride, int32_t w, int32_t h, const uint32_t* src, int32_t srcStride)
{
    // Blue and red, then green and alpha, summed in 16-bit lanes of one word (at most 4 × 255 each).
    constexpr uint32_t kLanes = 0x00FF00FF;
    for (int64_t y = 0; y < h; ++y)
    {
        const uint32_t* a = src + 2 * y * srcStride;
        const uint32_t* b = a + srcStride;
        uint32_t* out = dst + y * dstStride;
        for (int64_t x = 0; x < w; ++x)
        {
            const uint32_t p0 = a[2 * x], p1 = a[2 * x + 1], p2 = b[2 * x], p3 = b[2 * x + 1];
            const uint32_t even = (p0 & kLanes) + (p1 & kLanes) + (p2 & kLanes) + (p3 & kLanes);
            const uint32_t odd = ((p0 >> 8) & kLanes) + ((p1 >> 8) & kLanes) + ((p2 >> 8) & kLanes) + ((p3 >> 8) & kLanes);
            out[x] = ((even >> 2) & kLanes) | (((odd >> 2) & kLanes) << 8);
        }
    }
}

void sdBitmap::createCopy(const sdBitmap& src, int32_t width, int32_t height)
{
    const sdImage* source = src.fImage.get();
    if (!source && width == -1 && height == -1)
    {
        release();
        return;
    }
    const int64_t w = width == -1 ? src.getWidth() : width;
    const int64_t h = height == -1 ? src.getHeight() : height;
    ImagePtr image = makeRecord(w, h, source ? source->fFlags & kImageAlphaAware : 0);
    if (image && source)
    {
        image->fScale1024 = source->fScale1024;
        image->fScale = source->fScale;
        // Every source pixel, also the last column and row of an odd-sized image at
        // scale 2, which a copy of the logical size would leave out.
        sdBlitUnscaled(*image, 0, 0, *source, 0, 0, source->fWidth, source->fHeight, sdSpanCopy);
    }
    release(); // after the copy: the source may be this bitmap
    fImage = std::move(image);
}

void sdBitmap::halveSize()
{
    if (!fImage)
        return;
    const sdImage& old = *fImage;
    ImagePtr image = makeRecord(old.fWidth / 2, old.fHeight / 2, old.fFlags & kImageAlphaAware);
    image->fScale1024 = old.fScale1024;
    image->fScale = old.fScale;
    sdHalveBox(image->fPixels, image->width(), image->width(), image->height(), old.fPixels, old.width());
    fImage = std::move(image);
    fRasterizer.reset(); // the circle masks depend on the radius only and stay
}

void sdBitmap::resize(int32_t width, int32_t height, bool halveFirst)
{
    bool halved = false;
    if (halveFirst)
    {
        // A 0 × 0 image halves to itself: stop there rather than loop forever on a 0 × 0 target.
        while (fImage && (fImage->fWidth > 0 || fImage->fHeight > 0)
               && int64_t(fImage->fWidth / 2) >= width && int64_t(fImage->fHeight / 2) >= height)
        {
            halveSize();
            halved = true;
        }
    }
    if (fImage ? (int64_t(fImage->fWidth) == width && int64_t(fImage->fHeight) == height)
               : (width == 0 && height == 0))
    {
        // Already the target size: untouched, unless halving made it so; a resized image has scale 1.
        if (halved)
        {
            fImage->fScale1024 = 1024;
            fImage->fScale = 1.0f;
        }
        return;
    }

    sdBitmap copy;
    copy.createCopy(*this);
    release();
    fImage = makeRecord(width, height, copy.fImage ? copy.fImage->fFlags & kImageAlphaAware : 0);
    if (!fImage || !copy.fImage)
        return;
    const sdImage& source = *copy.fImage;
    if (halveFirst)
    {
        if (source.fWidth >= 1 && source.fHeight >= 1 && width >= 1 && height >= 1)
            resampleBilinear(*fImage, source);
        return;
    }
    const int32_t dstRect[4] = {0, 0, width, height};
    const int32_t srcRect[4] = {0, 0, copy.getScaledWidth(), copy.getScaledHeight()};
    blit(copy, dstRect, srcRect, 1, 255, kNoTint);
}

void sdBitmap::adjustColours(float saturation, float gain, float offset, float gainRed, float gainGreen,
                             float gainBlue, float offsetRed, float offsetGreen, float offsetBlue)
{
    if (saturation == 0.0f && gain == 1.0f && offset == 0.0f && gainRed == 1.0f && gainGreen == 1.0f
        && gainBlue == 1.0f && offsetRed == 0.0f && offsetGreen == 0.0f && offsetBlue == 0.0f)
        return;
    if (!fImage)
        return;
    // 8.8 fixed point, in 64-bit arithmetic so that no factor can overflow a product.
    const int64_t k[3] = {truncatedInt32Exact(gainBlue * gain * 256.0f), truncatedInt32Exact(gainGreen * gain * 256.0f),
                          truncatedInt32Exact(gainRed * gain * 256.0f)};
    const int64_t o[3] = {truncatedInt32Exact((offsetBlue + offset) * 256.0f),
                          truncatedInt32Exact((offsetGreen + offset) * 256.0f),
                          truncatedInt32Exact((offsetRed + offset) * 256.0f)};
    const int64_t sat = truncatedInt32Exact(saturation * -256.0f);
    const bool toGrey = saturation != 0.0f;
    sdImage& image = *fImage;
    const int64_t count = int64_t(image.fWidth) * image.fHeight;
    for (int64_t i = 0; i < count; ++i)
    {
        const uint32_t p = image.fPixels[i];
        const int64_t c[3] = {p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF};
        const int64_t grey = (c[1] * 184 + c[2] * 72) >> 8; // blue does not enter it
        uint32_t out = p & 0xFF000000u;
        for (int n = 0; n < 3; ++n)
        {
            const int64_t moved = toGrey ? (((grey - c[n]) * sat) >> 8) + c[n] : c[n];
            out |= uint32_t(std::clamp<int64_t>(((moved * k[n]) >> 8) + o[n], 0, 255)) << (8 * n);
        }
        image.fPixels[i] = out;
    }
}
