#pragma once
// Small helpers for building and reading bitmaps in the imaging tests.

#include <cstdint>
#include <functional>
#include <vector>

#include "imaging/Bitmap.h"

namespace imagingtest
{
/** A width × height bitmap whose pixel (x, y) is fill(x, y). */
inline void makeBitmap(sdBitmap& bitmap, int32_t width, int32_t height,
                       const std::function<uint32_t(int32_t, int32_t)>& fill, float scale = 1.0f)
{
    bitmap.create(uint32_t(width), uint32_t(height), 0, nullptr, -1, 0);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            bitmap.getPixels()[size_t(y) * size_t(width) + size_t(x)] = fill(x, y);
    bitmap.setScale(scale);
}

/** A pixel that tells its coordinates: alpha 255, x in green, y in blue, a tag in red. */
inline uint32_t coordinatePixel(int32_t x, int32_t y, uint32_t tag = 0)
{
    return 0xFF000000u | (tag & 0xFF) << 16 | (uint32_t(x) & 0xFF) << 8 | (uint32_t(y) & 0xFF);
}

inline uint32_t pixelAt(const sdBitmap& bitmap, int32_t x, int32_t y)
{
    return bitmap.getPixels()[size_t(y) * size_t(bitmap.getWidth()) + size_t(x)];
}

inline std::vector<uint32_t> pixelsOf(const sdBitmap& bitmap)
{
    return std::vector<uint32_t>(bitmap.getPixels(),
                                 bitmap.getPixels() + size_t(bitmap.getWidth()) * size_t(bitmap.getHeight()));
}

inline void setClip(sdBitmap& bitmap, int32_t x, int32_t y, int32_t w, int32_t h)
{
    const int32_t rect[4] = {x, y, w, h};
    bitmap.setClipRect(rect);
}

constexpr uint32_t kSentinel = 0x5A5A5A5A;
} // namespace imagingtest
