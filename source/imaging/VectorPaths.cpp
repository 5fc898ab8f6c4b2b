/*
 * Builds knobs, dials, strokes and value curves as outlines in a bitmap's rasteriser and fills
 * them in one colour. Arcs and filled curves add points through lineTo, while strokes turn each
 * segment into a rectangle and hand its corners to the rasteriser directly. The rasteriser carries
 * the state between calls: the outline, the pen, the half width and the flags for a pending move
 * and a drawn segment. A stroke therefore starts with setStrokeWidth or beginStroke, continues
 * with strokeLineTo and ends with strokePath.
 */
#include "imaging/VectorPaths.h"

#include <algorithm>
#include <cmath>

#include "imaging/Bitmap.h"
#include "imaging/Rasterizer.h"

namespace
{
bool allFinite(std::initializer_list<float> values)
{
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

/** Renders the rasteriser's outline in colour 0x00RRGGBB at the low 8 bits of alpha. */
void renderOutline(sdRasterizer& r, uint32_t colour, int32_t alpha)
{
    // The bytes run blue, green, red, alpha, so colour 0xFF8000 becomes 00, 80, FF. An alpha of
    // 256 would wrap to 0.
    const uint8_t bytes[4] = {uint8_t(colour), uint8_t(colour >> 8), uint8_t(colour >> 16), uint8_t(alpha)};
    r.render(r.window, bytes, 0, 0);
}
} // namespace

void sdBitmap::beginPath(float x, float y)
{
    resetPath();
    lineTo(x, y);
}

void sdBitmap::fillPath(uint32_t colour, int32_t /*mode*/, int32_t alpha)
{
    if (fImage && fRasterizer)
        renderOutline(*fRasterizer, colour, alpha);
}

// Appends the arc to the current path, walking from t0 to t1, so swapping the two reverses its
// direction. Values that are not finite add no points.
void sdBitmap::addArc(float cx, float cy, float radius, float t0, float t1, float detail)
{
    sdForEachArcPoint(cx, cy, radius, t0, t1, detail, [this](float x, float y) { lineTo(x, y); });
}

void sdBitmap::drawVectorKnob(uint32_t colour, int32_t mode, int32_t alpha, float cx, float cy, float radius,
                              float angleDegrees, float ringWidth, float pointerPosition, float pointerWidth,
                              float detail)
{
    // Parameters are checked before resetPath, so a call with a bad value leaves the current path
    // alone.
    if (!fImage
        || !allFinite({cx, cy, radius, angleDegrees, ringWidth, pointerPosition, pointerWidth, detail}))
        return;
    // Dividing by −360 makes angles run clockwise from the top: 0° gives the point (cx, cy −
    // radius), and 90° gives t = −0.25 and the point (cx + radius, cy).
    const float t = angleDegrees / -360.0f;
    resetPath();
    const bool ring = ringWidth > 0.0f;
    if (ring)
    {
        addArc(cx, cy, radius, t, t + 1.0f, detail);
        fRasterizer->needsMove = 1; // the pointer is a second sub-path
    }
    const float r2 = radius - ringWidth;
    // A ring at least as wide as the radius leaves no inner circle, so only the full disc is
    // drawn, and the division below never sees a zero radius.
    if (r2 > 0.0f)
    {
        // Half the pointer's width as a turn fraction of the inner circle.
        const float g = (pointerWidth * 0.5f) / (2.0f * r2 * kShapePi);
        // With a ring the inner circle is walked backwards, the long way round, and leaves a gap
        // of 2g where the pointer joins the ring. Without a ring only the short arc across the
        // pointer's base is needed.
        addArc(cx, cy, r2, ring ? t + 1.0f - g : t - g, t + g, detail);
        const float px = cx + radius * sdFastSine(t);
        const float py = cy + radius * sdFastSine(t + 0.25f);
        // Position 0 leaves the tip on the outer circle and 1 puts it at the centre. With radius
        // 20 and 0.5 it lies 10 from the centre.
        const float ex = px + (cx - px) * pointerPosition;
        const float ey = py + (cy - py) * pointerPosition;
        // This half circle rounds the tip towards the centre. It starts on the side where the
        // previous arc ended, so the pointer's edges do not cross.
        addArc(ex, ey, pointerWidth * 0.5f, t + 0.25f, t + 0.75f, detail);
    }
    fillPath(colour, mode, alpha);
}

void sdBitmap::drawVectorDial(uint32_t colour, int32_t mode, int32_t alpha, float cx, float cy, float radius,
                              float startDegrees, float endDegrees, float bandWidth, float detail)
{
    if (!fImage || !allFinite({cx, cy, radius, startDegrees, endDegrees, bandWidth, detail}))
        return;
    const float t0 = startDegrees / -360.0f;
    const float t1 = endDegrees / -360.0f;
    resetPath();
    addArc(cx, cy, radius, t0, t1, detail);
    // The inner arc runs back from t1 to t0, so both arcs form one band outline. From −135° to
    // 135° the outer arc goes from turn 0.375 to −0.375 and the inner one returns.
    addArc(cx, cy, radius - bandWidth, t1, t0, detail);
    fillPath(colour, mode, alpha);
}

void sdBitmap::setStrokeWidth(float width)
{
    resetPath();
    if (!fRasterizer)
        return;
    sdRasterizer& r = *fRasterizer;
    // The width is halved and scaled to pixels once here: 1.6 at scale 2 gives a half width of
    // 1.6.
    r.strokeHalfWidth = width * 0.5f * fImage->fScale;
    // With a move pending, the first strokeLineTo only sets the pen, unless strokeMoveTo has set
    // it before.
    r.needsMove = 1;
    r.strokeHasSegment = 0;
}

void sdBitmap::beginStroke(float x, float y, float width)
{
    setStrokeWidth(width);
    strokeMoveTo(x, y);
}

void sdBitmap::strokeMoveTo(float x, float y)
{
    if (!fImage || !fRasterizer)
        return;
    sdRasterizer& r = *fRasterizer;
    r.penX = x * fImage->fScale;
    r.penY = y * fImage->fScale;
    r.needsMove = 0;
}

void sdBitmap::strokeLineTo(float x, float y)
{
    if (!fImage || !fRasterizer)
        return;
    sdRasterizer& r = *fRasterizer;
    const float scale = fImage->fScale;
    const float px = x * scale, py = y * scale;
    if (!std::isfinite(px) || !std::isfinite(py))
        return; // the point is left out; the pen stays
    if (r.needsMove)
    {
        r.needsMove = 0;
        r.penX = px;
        r.penY = py;
        return;
    }
    const float dx = px - r.penX, dy = py - r.penY;
    // A step this short gives no usable direction, so it moves the pen without adding a rectangle.
    if (std::fabs(dx) < 0.001f && std::fabs(dy) < 0.001f)
    {
        r.penX = px;
        r.penY = py;
        return;
    }
    // (ox, oy) is the step turned by 90° and scaled to the half width. For a step of (3, 4) and
    // half width 1, k is about 0.2 and the offset about (−0.8, 0.6).
    const float k = r.strokeHalfWidth * sdFastInverseSqrt(dx * dx + dy * dy);
    const float ox = -dy * k, oy = dx * k;
    const float corners[4][2] = {
        {r.penX + ox, r.penY + oy}, {px + ox, py + oy}, {px - ox, py - oy}, {r.penX - ox, r.penY - oy}};
    // All four corners are converted before the first is added, so a failed conversion cannot
    // leave part of a rectangle in the outline.
    int32_t raster[4][2];
    bool drawable = true;
    for (int i = 0; i < 4; ++i)
        drawable = drawable && std::isfinite(corners[i][0]) && std::isfinite(corners[i][1])
                && sdPixelToRaster(*fImage, corners[i][0], corners[i][1], raster[i][0], raster[i][1]);
    // The pen moves even when the segment is dropped, so one bad pen position costs one segment
    // and not the rest of the stroke.
    r.penX = px;
    r.penY = py;
    if (!drawable)
        return; // a pen or width that is not finite draws no segment
    r.moveTo(raster[0][0], raster[0][1]);
    for (int i = 1; i < 4; ++i)
        r.edgeTo(raster[i][0], raster[i][1]);
    r.strokeHasSegment = 1;
}

void sdBitmap::strokePath(uint32_t colour, int32_t mode, int32_t alpha)
{
    if (fRasterizer && fRasterizer->strokeHasSegment)
        fillPath(colour, mode, alpha);
}

void sdBitmap::drawCurve(bool filled, const int32_t rect[4], std::span<const float> values, uint32_t colour,
                         int32_t mode, float /*unused1*/, float divisor, float /*unused2*/, float yOffset,
                         uint8_t alpha)
{
    if (!fImage || values.empty() || rect[2] < 0)
        return;
    // One value per column and one more: never more columns than values less one.
    const int64_t width = std::min<int64_t>(rect[2], int64_t(values.size()) - 1);
    const float x0 = float(rect[0]);
    const float xEnd = float(int64_t(rect[0]) + width);
    const float yBase = float(rect[1]) + yOffset;
    auto valueY = [&](int64_t i) { return values[size_t(i)] / divisor + yBase; };
    if (!std::isfinite(yBase))
        return;
    // All values are checked before the path is reset. A divisor of 0 is caught here too, since
    // its quotients are not finite.
    for (int64_t i = 0; i <= width; ++i)
        if (!std::isfinite(valueY(i)))
            return;

    if (filled)
    {
        resetPath();
        lineTo(xEnd, yBase);
        lineTo(x0, yBase);
        for (int64_t i = 0; i <= width; ++i)
            lineTo(x0 + float(i), valueY(i));
        // The last value is carried one column further, so that its own column is covered as well.
        lineTo(xEnd + 1.0f, valueY(width));
    }
    else
    {
        setStrokeWidth(1.6f);
        strokeMoveTo(x0, valueY(0));
        // Column 0 repeats the pen position and adds no segment.
        for (int64_t i = 0; i <= width; ++i)
            strokeLineTo(x0 + float(i), valueY(i));
        strokeLineTo(xEnd + 1.0f, valueY(width));
    }
    fillPath(colour, mode, alpha);
}
