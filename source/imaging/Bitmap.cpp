/*
 * Makes, frees and describes the image record behind a bitmap handle: a pixel array with its size,
 * scale and clip. A caller's pixels are either wrapped in place or converted to 32-bit words in a
 * new array, and the ownership bits set at that moment later tell the deleter what to free. A
 * refused size or format leaves the handle empty, and the getters then answer 0, null or scale
 * 1.0. Rectangles come and go in logical units but the clip is kept in pixels, so the clip methods
 * convert through the record's current scale.
 */
#include "imaging/Bitmap.h"

#include <algorithm>
#include <cstring>

namespace
{
/** Fills a fresh record's pixels from a source in format 0 to 3 whose rows are stride pixels apart. */
void convertPixels(sdImage& image, const void* pixels, int64_t stride, int32_t sourceFormat)
{
    const int64_t width = image.fWidth;
    const auto* bytes = static_cast<const uint8_t*>(pixels);
    for (int64_t y = 0; y < int64_t(image.fHeight); ++y)
    {
        uint32_t* out = image.row(y);
        switch (sourceFormat)
        {
        case 0:
            std::memcpy(out, static_cast<const uint32_t*>(pixels) + y * stride, size_t(width) * 4);
            break;
        case 1:
        {
            const uint8_t* in = bytes + y * stride * 3;
            // Bytes 0x12, 0x34, 0x56 become the word 0x00123456.
            for (int64_t x = 0; x < width; ++x, in += 3)
                out[x] = uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2];
            break;
        }
        case 2:
        {
            // Little-endian 16-bit samples: the high byte of each is its second.
            const uint8_t* in = bytes + y * stride * 6;
            for (int64_t x = 0; x < width; ++x, in += 6)
                out[x] = uint32_t(in[1]) << 16 | uint32_t(in[3]) << 8 | in[5];
            break;
        }
        default:
        {
            const uint8_t* in = bytes + y * stride;
            // The product repeats the grey byte in all three colour bytes: 0x80 gives 0x808080.
            for (int64_t x = 0; x < width; ++x)
                out[x] = in[x] * 0x010101u;
            break;
        }
        }
    }
}
} // namespace

void sdBitmap::ImageRelease::operator()(sdImage* image) const noexcept
{
    // The pixels go before the record, which holds the only pointer to them here.
    if ((image->fFlags & kImagePixelsOwned) && image->fPixels)
    {
        delete[] image->fPixels;
        image->fPixels = nullptr;
    }
    if (image->fFlags & kImageRecordOwned)
        delete image;
    else
        image->fFlags = 0; // its owner frees it
}

sdBitmap::~sdBitmap()
{
    release();
}

void sdBitmap::release()
{
    fImage.reset();
    // A companion that was never made is a null pointer, for which unique_ptr skips the deleter,
    // so its null destroy function is not called.
    fRasterizer.reset();
    fCircleMasks.reset();
}

sdBitmap::ImagePtr sdBitmap::makeRecord(int64_t width, int64_t height, uint32_t flags)
{
    if (!sdImageSizeAllowed(width, height))
        return nullptr;
    ImagePtr image(new sdImage);
    image->fWidth = uint32_t(width);
    image->fHeight = uint32_t(height);
    image->fFlags = flags | kImageRecordOwned;
    image->fClipX2 = int32_t(width);
    image->fClipY2 = int32_t(height);
    image->fPixels = new uint32_t[size_t(width * height)]();
    // Set only once the array exists, so the bit added here never describes a failed allocation.
    image->fFlags |= kImagePixelsOwned;
    return image;
}

void sdBitmap::create(uint32_t width, uint32_t height, uint32_t flags, const void* pixels, int32_t stride,
                      int32_t sourceFormat)
{
    // Releasing first makes every early return below leave an empty handle. It also means pixels
    // must not point into this bitmap's own array.
    release();
    if (!sdImageSizeAllowed(width, height))
        return;
    if (pixels && (flags & kImageWrapRequest))
    {
        // Drawing into a wrapped record writes to the caller's memory, so that array must be
        // writable and outlive the record. The words are taken as they are, whatever sourceFormat
        // says.
        ImagePtr image(new sdImage);
        image->fWidth = width;
        image->fHeight = height;
        image->fPixels = const_cast<uint32_t*>(static_cast<const uint32_t*>(pixels));
        image->fFlags = (flags & ~kImageWrapRequest) | kImageRecordOwned;
        image->fClipX2 = int32_t(width);
        image->fClipY2 = int32_t(height);
        fImage = std::move(image);
        return;
    }
    if (!pixels)
    {
        fImage = makeRecord(width, height, flags & ~kImageWrapRequest);
        return;
    }
    // Checked before converting because convertPixels treats any value outside 0 to 2 as grey.
    if (sourceFormat < 0 || sourceFormat > 3)
        return;
    ImagePtr image = makeRecord(width, height, 0);
    convertPixels(*image, pixels, stride == -1 ? int64_t(width) : int64_t(stride), sourceFormat);
    fImage = std::move(image);
}

int32_t sdBitmap::getWidth() const
{
    return fImage ? fImage->width() : 0;
}

int32_t sdBitmap::getHeight() const
{
    return fImage ? fImage->height() : 0;
}

uint32_t* sdBitmap::getPixels() const
{
    return fImage ? fImage->fPixels : nullptr;
}

int32_t sdBitmap::getScaledWidth() const
{
    return fImage ? int32_t(sdToLogical(fImage->fWidth, fImage->fScale1024)) : 0;
}

int32_t sdBitmap::getScaledHeight() const
{
    return fImage ? int32_t(sdToLogical(fImage->fHeight, fImage->fScale1024)) : 0;
}

void sdBitmap::setScale(float s)
{
    if (!fImage)
        return;
    // Below one 1024th every logical conversion would divide by zero; a NaN or a
    // factor past int32 has no integer scale at all.
    const float scale1024 = s * 1024.0f;
    // The range test is negated so that a NaN, which fails both comparisons, is refused too.
    if (!(scale1024 >= 1.0f && scale1024 < 2147483648.0f))
        return;
    fImage->fScale1024 = int32_t(scale1024);
    // Derived from the truncated integer so both scales agree: 1.3 gives 1331, then about 1.2998.
    fImage->fScale = float(fImage->fScale1024) / 1024.0f;
}

float sdBitmap::getScale() const
{
    return fImage ? fImage->fScale : 1.0f;
}

// Needs a record; the callers test for one. The size counts from the clamped corner: x −10 and w
// 50 in a 100 pixel wide image give columns 0 to 50.
void sdBitmap::setPixelClip(int64_t x, int64_t y, int64_t w, int64_t h)
{
    sdImage& image = *fImage;
    const int64_t width = image.fWidth, height = image.fHeight;
    w = std::max<int64_t>(w, 0);
    h = std::max<int64_t>(h, 0);
    const int64_t x1 = std::clamp<int64_t>(x, 0, width);
    const int64_t y1 = std::clamp<int64_t>(y, 0, height);
    image.fClipX1 = int32_t(x1);
    image.fClipY1 = int32_t(y1);
    image.fClipX2 = int32_t(x1 + w < width ? x1 + w : width);
    image.fClipY2 = int32_t(y1 + h < height ? y1 + h : height);
}

void sdBitmap::setClipRect(const int32_t rect[4])
{
    // The clip lives in the record, so one set on an empty handle is not remembered.
    if (!fImage)
        return;
    const int32_t s = fImage->fScale1024;
    setPixelClip(sdToPixels(rect[0], s), sdToPixels(rect[1], s), sdToPixels(rect[2], s), sdToPixels(rect[3], s));
}

void sdBitmap::intersectClipRect(const int32_t rect[4])
{
    if (!fImage)
        return;
    const sdImage& image = *fImage;
    const int32_t s = image.fScale1024;
    const int64_t x = sdToPixels(rect[0], s), y = sdToPixels(rect[1], s);
    // Works on edges, so a part cut off on the left shortens the result: x −10 and w 50 against a
    // clip of 0 to 100 give 0 to 40.
    const int64_t left = std::max<int64_t>(x, image.fClipX1);
    const int64_t top = std::max<int64_t>(y, image.fClipY1);
    const int64_t right = std::min<int64_t>(x + sdToPixels(rect[2], s), image.fClipX2);
    const int64_t bottom = std::min<int64_t>(y + sdToPixels(rect[3], s), image.fClipY2);
    // Disjoint rectangles put right before left; the negative size becomes 0.
    setPixelClip(left, top, std::max<int64_t>(right - left, 0), std::max<int64_t>(bottom - top, 0));
}

void sdBitmap::getClipRect(int32_t rect[4]) const
{
    if (!fImage)
    {
        rect[0] = rect[1] = rect[2] = rect[3] = 0;
        return;
    }
    const sdImage& image = *fImage;
    const int32_t s = image.fScale1024;
    const int64_t x1 = sdToLogical(image.fClipX1, s), y1 = sdToLogical(image.fClipY1, s);
    rect[0] = int32_t(x1);
    rect[1] = int32_t(y1);
    // Subtracting converted edges keeps x + w equal to the converted right edge, which converting
    // the pixel width by itself might miss through rounding.
    rect[2] = int32_t(sdToLogical(image.fClipX2, s) - x1);
    rect[3] = int32_t(sdToLogical(image.fClipY2, s) - y1);
}
