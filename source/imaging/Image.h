#pragma once
// The image record every drawing operation of the imaging library works on:
// one 32-bit word 0xAARRGGBB per pixel (blue in the low byte, straight alpha),
// rows top first without padding, a clip rectangle in pixels, two scratch
// registers for the span functions and the logical-to-pixel scale.
//
// Public operations take logical units; a logical value v is the pixel value
// (v * scale1024) >> 10 (an arithmetic shift: negative values round towards
// minus infinity), and a pixel value p the logical value (p << 10) / scale1024
// (truncating), p itself at scale1024 1024. Both are computed in 64 bits so
// that rectangles of any int32 size cannot overflow before they are clamped.

#include <cstdint>

/** Bits of sdImage::fFlags (and of the flags argument of sdBitmap::create). */
enum : uint32_t
{
    kImageAlphaAware = 1,     ///< the alpha channel carries meaning: blend mode 0 blends by it
    kImageWrapRequest = 2,    ///< argument of sdBitmap::create only: wrap the caller's pixels; never stored
    kImageRecordOwned = 2048, ///< the handle frees the record on release
    kImagePixelsOwned = 4096, ///< the record's pixel array is freed on release
};

/** The one size limit of every pixel array the library, its decoders and its users make: 256 MiB (64 Mpixel). */
constexpr uint64_t kMaxImageBytes = uint64_t(1) << 28;

/** Whether a width × height image may be made: both below 2^31 and its pixel array within kMaxImageBytes. */
constexpr bool sdImageSizeAllowed(int64_t width, int64_t height)
{
    return width >= 0 && height >= 0 && width <= INT32_MAX && height <= INT32_MAX
        && uint64_t(width) * uint64_t(height) * 4u <= kMaxImageBytes;
}

/** One image: pixels, clip rectangle, span registers and scale. */
struct sdImage
{
    uint32_t fWidth = 0;         ///< pixels (compared as signed)
    uint32_t fHeight = 0;        ///< pixels (compared as signed)
    uint32_t* fPixels = nullptr; ///< fWidth × fHeight words, or null
    uint32_t fFlags = 0;         ///< kImage… bits
    int32_t fClipX1 = 0;         ///< clip left, inclusive (pixels)
    int32_t fClipY1 = 0;         ///< clip top, inclusive
    int32_t fClipX2 = 0;         ///< clip right, exclusive
    int32_t fClipY2 = 0;         ///< clip bottom, exclusive
    uint32_t fColour = 0;        ///< colour register: written by the span choosers, read by the spans
    uint32_t fAlpha = 0;         ///< alpha register (0 to 255): written by the span choosers, read by the spans
    int32_t fScale1024 = 1024;   ///< scale factor × 1024, truncated
    float fScale = 1.0f;         ///< always fScale1024 / 1024

    int32_t width() const { return int32_t(fWidth); }
    int32_t height() const { return int32_t(fHeight); }
    /** The first pixel of row y. */
    uint32_t* row(int64_t y) const { return fPixels + y * int64_t(fWidth); }
};

/** A pixel rectangle [x1, x2) × [y1, y2) inside an image's clip. */
struct sdPixelRange
{
    int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    bool empty() const { return x1 >= x2 || y1 >= y2; }
};

/** The part of the pixel rectangle (x, y, w, h) inside the image's clip; every edge is computed in 64 bits. */
inline sdPixelRange sdClipToImage(const sdImage& image, int64_t x, int64_t y, int64_t w, int64_t h)
{
    auto clamp = [](int64_t v, int32_t lo, int32_t hi) { return int32_t(v < lo ? lo : v > hi ? hi : v); };
    return {clamp(x, image.fClipX1, image.fClipX2), clamp(y, image.fClipY1, image.fClipY2),
            clamp(x + w, image.fClipX1, image.fClipX2), clamp(y + h, image.fClipY1, image.fClipY2)};
}

/** Logical to pixel units at the given scale, in 64 bits. */
constexpr int64_t sdToPixels(int64_t logical, int32_t scale1024)
{
    return (logical * scale1024) >> 10;
}

/** Pixel to logical units at the given scale (truncating), in 64 bits. */
constexpr int64_t sdToLogical(int64_t pixels, int32_t scale1024)
{
    return scale1024 == 1024 ? pixels : (pixels * 1024) / scale1024;
}
