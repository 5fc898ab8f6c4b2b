#include "imaging/Blit.h"

#include <algorithm>

#include "imaging/Bitmap.h"
#include "imaging/Fills.h"
#include "imaging/SpanChoosers.h"

namespace
{
struct PixelRect
{
    int64_t x, y, w, h;
};

PixelRect toPixels(const int32_t rect[4], int32_t scale1024)
{
    return {sdToPixels(rect[0], scale1024), sdToPixels(rect[1], scale1024), sdToPixels(rect[2], scale1024),
            sdToPixels(rect[3], scale1024)};
}

/** An origin clamped into [0, size] and the extent from it that stays inside. */
void cutToSource(int64_t& origin, int64_t& extent, int64_t size)
{
    origin = std::clamp<int64_t>(origin, 0, size);
    if (origin + extent >= size)
        extent = size - origin;
}

/**
 * Tiles [from, to) with copies `cell` pixels long (the last one cut at `to`), calling tile(position, length).
 * Tiles wholly before `visibleFrom` or from `visibleTo` on draw nothing, so they are skipped: a script's
 * rectangle of any size costs no more than the tiles that can show.
 */
template <typename Tile>
void tileRange(int64_t from, int64_t to, int64_t cell, int64_t visibleFrom, int64_t visibleTo, Tile tile)
{
    if (cell <= 0)
        return;
    int64_t position = from;
    if (visibleFrom > from)
        position += (visibleFrom - from) / cell * cell;
    for (const int64_t end = std::min(to, visibleTo); position < end; position += cell)
        tile(position, std::min(cell, to - position));
}
} // namespace

void sdBlitUnscaled(sdImage& dst, int64_t x, int64_t y, const sdImage& src, int64_t sx, int64_t sy, int64_t w,
                    int64_t h, sdRowSpan span)
{
    if (w <= 0 || h <= 0)
        return;
    cutToSource(sx, w, src.fWidth);
    cutToSource(sy, h, src.fHeight);
    if (w <= 0 || h <= 0)
        return; // the origin lies on or beyond the source's far edge
    const sdPixelRange range = sdClipToImage(dst, x, y, w, h);
    if (range.empty())
        return;
    sx += range.x1 - x;
    sy += range.y1 - y;
    for (int32_t row = range.y1; row < range.y2; ++row)
        span(dst, dst.row(row) + range.x1, src.row(sy + (row - range.y1)) + sx, range.x2 - range.x1);
}

void sdBitmap::blit(const sdBitmap& src, const int32_t dstRect[4], const int32_t srcRect[4], int32_t mode,
                    int32_t alpha, uint32_t tint)
{
    if ((alpha & 0xFF) == 0 || !fImage || !src.fImage)
        return;
    sdImage& target = *fImage;
    const sdImage& source = *src.fImage;
    const PixelRect d = toPixels(dstRect, target.fScale1024);
    PixelRect s = toPixels(srcRect, source.fScale1024);

    if (d.w == s.w && d.h == s.h)
    {
        sdBlitUnscaled(target, d.x, d.y, source, s.x, s.y, s.w, s.h,
                       sdChooseBlitSpan(target, source, mode, alpha, tint));
        return;
    }

    const sdScaledSpan span = sdChooseScaledBlitSpan(target, source, mode, alpha, tint);
    // Below one source pixel (before the shift) or without destination pixels nothing is drawn.
    if (int64_t(srcRect[2]) * source.fScale1024 < 1024 || int64_t(srcRect[3]) * source.fScale1024 < 1024
        || d.w <= 0 || d.h <= 0)
        return;
    cutToSource(s.x, s.w, source.fWidth);
    cutToSource(s.y, s.h, source.fHeight);
    if (s.w <= 0 || s.h <= 0)
        return; // the origin lies on or beyond the source's far edge: nothing left to read
    // 16.16 steps and positions in 64 bits: (width << 16) passes 2^31 from 32768 pixels on.
    const int64_t stepX = (s.w << 16) / d.w;
    const int64_t stepY = (s.h << 16) / d.h;
    const sdPixelRange range = sdClipToImage(target, d.x, d.y, d.w, d.h);
    if (range.empty())
        return;
    // Nearest pixel without a half-pixel offset: destination pixel i of the rectangle
    // reads source column sx + ⌊i · stepX / 65536⌋, also where the clip cuts the rectangle.
    const int64_t startX = (s.x << 16) + (range.x1 - d.x) * stepX;
    int64_t rowPosition = (s.y << 16) + (range.y1 - d.y) * stepY;
    for (int32_t row = range.y1; row < range.y2; ++row, rowPosition += stepY)
        span(target, target.row(row) + range.x1, source.row(rowPosition >> 16), range.x2 - range.x1, startX, stepX);
}

void sdBitmap::drawBitmap(const sdBitmap& src, int32_t x, int32_t y, int32_t mode, int32_t alpha, uint32_t tint)
{
    if (!src.fImage)
        return;
    const int32_t w = src.getScaledWidth(), h = src.getScaledHeight();
    const int32_t dstRect[4] = {x, y, w, h};
    const int32_t srcRect[4] = {0, 0, w, h};
    blit(src, dstRect, srcRect, mode, alpha, tint);
}

void sdBitmap::drawBitmapPart(const sdBitmap& src, int32_t x, int32_t y, const int32_t srcRect[4], int32_t mode,
                              int32_t alpha, uint32_t tint)
{
    const int32_t dstRect[4] = {x, y, srcRect[2], srcRect[3]};
    blit(src, dstRect, srcRect, mode, alpha, tint);
}

void sdBitmap::blitNineSlice(const sdBitmap& src, const int32_t dstRect[4], const int32_t srcRect[4], int32_t mode,
                             int32_t alpha, uint32_t tint)
{
    if ((alpha & 0xFF) == 0 || !fImage || !src.fImage)
        return;
    sdImage& target = *fImage;
    const sdImage& source = *src.fImage;
    const sdRowSpan span = sdChooseBlitSpan(target, source, mode, alpha, tint);
    const PixelRect d = toPixels(dstRect, target.fScale1024), s = toPixels(srcRect, source.fScale1024);
    const int64_t X = d.x, Y = d.y, W = d.w, H = d.h, SX = s.x, SY = s.y, SW = s.w, SH = s.h;

    // Cells of a third of the source; a destination narrower than two cells
    // shrinks the corners, the right (bottom) one losing the larger half.
    const int64_t cw = SW / 3, ch = SH / 3;
    int64_t Lw = cw, Rw = cw, Mw = W - 2 * cw, h2 = 0;
    if (Mw < 0)
    {
        const int64_t o = 2 * cw - W, h1 = o / 2;
        h2 = o - h1;
        Lw = cw - h1;
        Rw = cw - h2;
        Mw = 0;
    }
    int64_t Th = ch, Bh = ch, Mh = H - 2 * ch, v2 = 0;
    if (Mh < 0)
    {
        const int64_t o = 2 * ch - H, v1 = o / 2;
        v2 = o - v1;
        Th = ch - v1;
        Bh = ch - v2;
        Mh = 0;
    }
    const int64_t xR = X + W - Rw, yB = Y + H - Bh;
    const int64_t rightSX = SX + 2 * cw + h2, bottomSY = SY + 2 * ch + v2;

    sdBlitUnscaled(target, X, Y, source, SX, SY, Lw, Th, span);
    sdBlitUnscaled(target, xR, Y, source, rightSX, SY, Rw, Th, span);
    sdBlitUnscaled(target, X, yB, source, SX, bottomSY, Lw, Bh, span);
    sdBlitUnscaled(target, xR, yB, source, rightSX, bottomSY, Rw, Bh, span);

    const int64_t clipX1 = target.fClipX1, clipX2 = target.fClipX2, clipY1 = target.fClipY1, clipY2 = target.fClipY2;
    tileRange(X + Lw, xR, cw, clipX1, clipX2, [&](int64_t x, int64_t length) {
        sdBlitUnscaled(target, x, Y, source, SX + cw, SY, length, Th, span);
    });
    tileRange(Y + Th, yB, ch, clipY1, clipY2, [&](int64_t y, int64_t length) {
        sdBlitUnscaled(target, X, y, source, SX, SY + ch, Lw, length, span);
    });
    tileRange(X + Lw, xR, cw, clipX1, clipX2, [&](int64_t x, int64_t length) {
        sdBlitUnscaled(target, x, yB, source, SX + cw, bottomSY, length, Bh, span);
    });
    tileRange(Y + Th, yB, ch, clipY1, clipY2, [&](int64_t y, int64_t length) {
        sdBlitUnscaled(target, xR, y, source, rightSX, SY + ch, Rw, length, span);
    });

    // The centre is one flat fill in the (tinted) colour of the source's centre cell's first pixel.
    const int64_t px = SX + cw, py = SY + ch;
    if (Mw <= 0 || Mh <= 0 || px < 0 || py < 0 || px >= int64_t(source.fWidth) || py >= int64_t(source.fHeight))
        return;
    const uint32_t p = source.row(py)[px];
    const uint32_t a = uint32_t(alpha) & 0xFFu;
    const uint32_t e = a == 255 ? p >> 24 : a * (p >> 24) / 256;
    if (e == 0)
        return;
    uint32_t colour = 0;
    for (int shift = 0; shift < 24; shift += 8)
        colour |= std::min<uint32_t>(255, ((tint >> shift) & 0xFF) * ((p >> shift) & 0xFF) / 128) << shift;
    sdFillPixelRect(target, X + cw, Y + ch, W - 2 * cw, H - 2 * ch, sdChooseFillSpan(target, mode, int32_t(e), colour));
}
