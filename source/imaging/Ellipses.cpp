#include "imaging/Ellipses.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "imaging/Bitmap.h"
#include "imaging/Rasterizer.h"
#include "imaging/Spans.h"
#include "imaging/VectorPaths.h"

/** The cached coverage masks of small circles, one slot per quarter-pixel radius. */
struct sdCircleMasks
{
    std::unique_ptr<uint8_t[]> slots[kCircleMaskSlots];
};

namespace
{
void destroyMasks(sdCircleMasks* masks) noexcept
{
    delete masks;
}

/** Whether a pixel position lies within the rasteriser's reach of the clip: far beyond it nothing can show,
 *  and fixed-point positions could not hold it. */
bool nearClip(const sdImage& image, float px, float py)
{
    const float reach = float(kRasterLimit / 256);
    return px >= float(image.fClipX1) - reach && px <= float(image.fClipX2) + reach
        && py >= float(image.fClipY1) - reach && py <= float(image.fClipY2) + reach;
}

/** One pixel of the dot with weight w (0 to 254) in the mode's blend. */
uint32_t blendDotPixel(uint32_t d, uint32_t colour, uint32_t w, int32_t mode)
{
    sdImage reg;
    uint32_t out = d;
    switch (mode)
    {
    case 4:
        reg.fColour = (w << 24) | (colour & 0xFFFFFF);
        sdScalar::sdFillScreen(reg, &out, 1);
        return out;
    case 3:
        reg.fColour = (w << 24) | (colour & 0xFFFFFF);
        sdScalar::sdFillMultiply(reg, &out, 1);
        return out;
    case 2:
    {
        reg.fColour = colour & 0xFFFFFF;
        const uint8_t m = uint8_t(w);
        sdScalar::sdMaskAdd(reg, &out, &m, 1);
        return out;
    }
    default:
    {
        out = 0;
        for (int shift = 0; shift < 24; shift += 8)
        {
            const int32_t c = int32_t((colour >> shift) & 0xFF);
            const int32_t dc = int32_t((d >> shift) & 0xFF);
            out |= uint32_t(dc + (((c - dc) * int32_t(w)) >> 8)) << shift;
        }
        const uint32_t dA = d >> 24;
        return out | (255 - ((255 - w) * (255 - dA)) / 256) << 24;
    }
    }
}

/** A circle of at most one pixel radius as a 2 × 2 bilinear splat in 16.16 fixed point. */
void drawDot(sdImage& image, uint32_t colour, int32_t mode, uint32_t alpha, float cx, float cy, float rp)
{
    const float scale = image.fScale;
    if (!nearClip(image, cx * scale, cy * scale))
        return;
    const float scale65536 = scale * 65536.0f;
    // Shifted up-left by just under half a pixel: a centre in the middle of a pixel lands on it alone.
    const int64_t x = int64_t(cx * scale65536) - 0x7FFF;
    const int64_t y = int64_t(scale65536 * cy) - 0x7FFF;
    const uint32_t a = (uint32_t(int32_t(rp * 256.0f)) * alpha) >> 8;
    const int64_t px = x >> 16, py = y >> 16;
    const uint32_t fx = uint32_t(x >> 8) & 255;
    const uint32_t fy = uint32_t(y) & 0xFFFF;
    if (px + 1 < image.fClipX1 || px >= image.fClipX2 || py + 1 < image.fClipY1 || py >= image.fClipY2)
        return;
    const uint32_t wTop = ((0xFFFF - fy) * a) >> 8;
    const uint32_t wBottom = fy * a;
    const uint32_t weights[4] = {((255 - fx) * wTop) >> 16, (fx * wTop) >> 16, ((255 - fx) * wBottom) >> 24,
                                 (fx * wBottom) >> 24};
    for (int i = 0; i < 4; ++i)
    {
        const int64_t qx = px + (i & 1), qy = py + (i >> 1);
        if (qx < image.fClipX1 || qx >= image.fClipX2 || qy < image.fClipY1 || qy >= image.fClipY2)
            continue;
        uint32_t& pixel = image.row(qy)[qx];
        pixel = blendDotPixel(pixel, colour, weights[i], mode);
    }
}

/** The 16 masks of slot n: a circle of radius n / 4 at each quarter-pixel phase, stacked top to bottom. */
std::unique_ptr<uint8_t[]> makeMasks(int32_t n)
{
    const float radius = float(n) * 0.25f;
    const int32_t ir = int32_t(radius + 1.0f);
    const int32_t size = 2 * ir + 1;
    sdBitmap temp;
    temp.create(uint32_t(size), uint32_t(16 * size), 0, nullptr, -1, 0);
    for (int32_t k = 0; k < 16; ++k)
        temp.drawEllipse(0xFFFFFF, 5, 255, -1, float(ir) + float(k & 3) * 0.25f,
                         float(k * size + ir) + float(k >> 2) * 0.25f, radius, radius, -1.0f);
    const size_t count = size_t(size) * size_t(size) * 16;
    std::unique_ptr<uint8_t[]> masks(new uint8_t[count]);
    const uint32_t* pixels = temp.getPixels();
    for (size_t i = 0; i < count; ++i)
        masks[i] = uint8_t(pixels[i] >> 8); // green: 253 at full coverage
    return masks;
}

/** Blends mask slot n centred on the logical point (cx, cy), quantised to a quarter pixel. */
void drawMask(sdImage& image, const uint8_t* masks, int32_t n, uint32_t colour, int32_t mode, uint32_t alpha,
              float cx, float cy)
{
    const int32_t ir = int32_t(float(n) * 0.25f + 1.0f);
    const int32_t size = 2 * ir + 1;
    const float x = cx * image.fScale, y = cy * image.fScale;
    if (!nearClip(image, x, y))
        return;
    const double fx = std::floor(double(x)), fy = std::floor(double(y));
    const auto ix = int64_t(fx), iy = int64_t(fy);

    sdMaskSpan span;
    switch (mode)
    {
    case 4: span = sdMaskScreen; break;
    case 3: span = sdMaskMultiply; break;
    case 2: span = sdMaskAdd; break;
    default: span = sdMaskBlend; break;
    }
    if (mode == 2)
    {
        uint32_t reg = 0;
        for (int shift = 0; shift < 24; shift += 8)
            reg |= ((((colour >> shift) & 0xFF) * alpha) / 256) << shift;
        image.fColour = reg;
    }
    else
        image.fColour = alpha * 0x1000000u + colour;
    image.fAlpha = alpha;

    const int64_t left = ix - ir, top = iy - ir;
    const sdPixelRange range = sdClipToImage(image, left, top, size, size);
    if (range.empty())
        return;
    // The phase within the pixel, 0 to 3 in each direction.
    const int32_t kx = std::clamp(int32_t((double(x) - fx) * 4.0), 0, 3);
    const int32_t ky = std::clamp(int32_t((double(y) - fy) * 4.0), 0, 3);
    const uint8_t* mask = masks + size_t(kx + 4 * ky) * size_t(size) * size_t(size);
    for (int32_t row = range.y1; row < range.y2; ++row)
        span(image, image.row(row) + range.x1, mask + size_t(row - top) * size_t(size) + size_t(range.x1 - left),
             range.x2 - range.x1);
}
} // namespace

void sdBitmap::drawEllipse(uint32_t colour, int32_t /*mode*/, int32_t alpha, int32_t segments, float cx, float cy,
                           float rx, float ry, float thickness)
{
    if (!fImage || !std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(rx) || !std::isfinite(ry))
        return;
    int32_t n = segments;
    if (segments == -1)
    {
        // Clamped before the conversion: a huge radius only reaches the cap.
        const float edges = rx + ry + (rx + ry);
        n = edges >= float(kMaxShapePoints) ? kMaxShapePoints : edges > 0.0f ? int32_t(edges) : 0;
    }
    n = std::min(n, kMaxShapePoints);
    if (n <= 0)
        return;

    resetPath();
    lineTo(cx, cy - ry);
    for (int32_t i = 1; i <= n; ++i)
    {
        float x, y;
        sdEllipsePoint(float(i) / float(n), cx, cy, rx, ry, x, y);
        lineTo(x, y);
    }
    const float innerX = rx - thickness, innerY = ry - thickness;
    sdRasterizer& r = *fRasterizer;
    int32_t startX, startY;
    const float scale = fImage->fScale;
    if (thickness >= 0.0f && innerX > 0.0f && innerY > 0.0f
        && sdPixelToRaster(*fImage, cx * scale, (cy - innerY) * scale, startX, startY))
    {
        // The inner contour runs the other way round: the non-zero rule leaves the hole empty.
        r.needsMove = 0;
        r.moveTo(startX, startY);
        for (int32_t i = n; i >= 1; --i)
        {
            float x, y;
            sdEllipsePoint(float(i) / float(n), cx, cy, innerX, innerY, x, y);
            lineTo(x, y);
        }
    }
    const uint8_t bytes[4] = {uint8_t(colour), uint8_t(colour >> 8), uint8_t(colour >> 16), uint8_t(alpha)};
    r.render(r.window, bytes, 0, 0);
}

void sdBitmap::fillCircle(uint32_t colour, int32_t mode, int32_t alpha, float cx, float cy, float r)
{
    if (!fImage)
        return;
    const float rp = r * fImage->fScale;
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(rp))
        return;
    const auto a = uint32_t(alpha) & 0xFF;
    if (rp <= 1.0f)
    {
        if (rp >= 0.0f) // a negative radius has no dot
            drawDot(*fImage, colour, mode, a, cx, cy, rp);
        return;
    }
    if (rp * 4.0f >= float(kCircleMaskSlots))
    {
        drawEllipse(colour, mode, int32_t(a), -1, cx, cy, r, r, -1.0f);
        return;
    }
    const auto n = int32_t(rp * 4.0f);
    if (!fCircleMasks)
        fCircleMasks = sdOwned<sdCircleMasks>(new sdCircleMasks, sdDestroyer<sdCircleMasks>{&destroyMasks});
    std::unique_ptr<uint8_t[]>& slot = fCircleMasks->slots[n];
    if (!slot)
        slot = makeMasks(n);
    drawMask(*fImage, slot.get(), n, colour, mode, a, cx, cy);
}

const uint8_t* sdBitmap::getCircleMask(int32_t n) const
{
    if (!fCircleMasks || n < 0 || n >= kCircleMaskSlots)
        return nullptr;
    return fCircleMasks->slots[n].get();
}
