#pragma once
// Geometry for the vector drawing tests: polygons, their exact coverage of each
// pixel (by clipping against the pixel square), and filling them through the
// rasteriser.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/Rasterizer.h"
#include "ImagingTestSupport.h"

namespace imagingtest
{
using Point = std::pair<double, double>;
using Polygon = std::vector<Point>;

inline const uint8_t kWhite[4] = {255, 255, 255, 255};

/** Fills a polygon (logical points, one sub-path per list) in white at alpha 255. */
inline void fill(sdBitmap& bitmap, const std::vector<Polygon>& subPaths, const uint8_t colour[4] = kWhite)
{
    bitmap.resetPath();
    for (const Polygon& sub : subPaths)
    {
        bitmap.getRasterizer()->needsMove = 1;
        for (const Point& p : sub)
            bitmap.lineTo(float(p.first), float(p.second));
    }
    sdRasterizer& r = *bitmap.getRasterizer();
    r.render(r.window, colour, 0, 0);
}

inline Polygon rectangle(double x1, double y1, double x2, double y2)
{
    return {{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}};
}

inline Polygon reversed(Polygon p)
{
    return Polygon(p.rbegin(), p.rend());
}

/** Pixels of a blank bitmap whose rectangle [x1, x2) × [y1, y2) is `inside` and the rest 0. */
inline std::vector<uint32_t> expectedBlock(int32_t width, int32_t height, int32_t x1, int32_t y1, int32_t x2,
                                           int32_t y2, uint32_t inside)
{
    std::vector<uint32_t> out(size_t(width) * size_t(height), 0u);
    for (int32_t y = y1; y < y2; ++y)
        for (int32_t x = x1; x < x2; ++x)
            out[size_t(y) * size_t(width) + size_t(x)] = inside;
    return out;
}

/** Area of a polygon (shoelace, signed). */
inline double signedArea(const Polygon& p)
{
    double a = 0;
    for (size_t i = 0; i < p.size(); ++i)
    {
        const Point& u = p[i];
        const Point& v = p[(i + 1) % p.size()];
        a += u.first * v.second - v.first * u.second;
    }
    return a / 2;
}

/** The part of a simple polygon inside the half-plane inside(p) ≥ 0 of one square edge. */
template <typename Inside, typename Cut>
Polygon clipEdge(const Polygon& in, Inside inside, Cut cut)
{
    Polygon out;
    for (size_t i = 0; i < in.size(); ++i)
    {
        const Point& a = in[i];
        const Point& b = in[(i + 1) % in.size()];
        const bool ina = inside(a), inb = inside(b);
        if (ina)
            out.push_back(a);
        if (ina != inb)
            out.push_back(cut(a, b));
    }
    return out;
}

/**
 * Fraction of pixel (px, py) inside a simple polygon, by clipping it against the pixel square. For a polygon
 * that crosses itself it is |∫ winding| over the pixel, which can exceed 1.
 */
inline double coveredFraction(const Polygon& polygon, int px, int py)
{
    Polygon p = polygon;
    const double edges[4] = {double(px), double(px + 1), double(py), double(py + 1)};
    for (int e = 0; e < 4 && !p.empty(); ++e)
    {
        const bool vertical = e < 2;
        const bool keepAbove = (e % 2) == 0;
        const double at = edges[e];
        auto coord = [vertical](const Point& q) { return vertical ? q.first : q.second; };
        p = clipEdge(
            p, [&](const Point& q) { return keepAbove ? coord(q) >= at : coord(q) <= at; },
            [&](const Point& a, const Point& b) {
                const double t = (at - coord(a)) / (coord(b) - coord(a));
                return Point{a.first + t * (b.first - a.first), a.second + t * (b.second - a.second)};
            });
    }
    return p.size() < 3 ? 0.0 : std::fabs(signedArea(p));
}

/** The byte a white fill at alpha 255 leaves over 0 for a coverage fraction. */
inline int expectedByte(double fraction)
{
    const int coverage = std::min(255, int(std::lround(fraction * 256)));
    return (255 * 255 * coverage) >> 16;
}

/** Largest difference between the drawn green bytes and the polygon's exact coverage, leaving out the
 *  pixels that hold one of the given points. */
inline int worstCoverageError(const sdBitmap& bitmap, const Polygon& outline, const Polygon& skipped = {})
{
    int worst = 0;
    for (int y = 0; y < bitmap.getHeight(); ++y)
        for (int x = 0; x < bitmap.getWidth(); ++x)
        {
            if (std::any_of(skipped.begin(), skipped.end(), [x, y](const Point& q) {
                    return int(std::floor(q.first)) == x && int(std::floor(q.second)) == y;
                }))
                continue;
            const int drawn = int((pixelAt(bitmap, x, y) >> 8) & 0xFF);
            worst = std::max(worst, std::abs(drawn - expectedByte(coveredFraction(outline, x, y))));
        }
    return worst;
}

} // namespace imagingtest
