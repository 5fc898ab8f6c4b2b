#include "tamber/gui/StatePointGrid.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "imaging/Bitmap.h"
#include "utilities/Trace.h"

namespace
{
/** A map coordinate limited to [0, 0.999], so every position falls into a cell; NaN counts as 0. */
float clampToMap(float v)
{
    if (!(v > 0.0f))
        return 0.0f;
    return std::min(v, 0.999f);
}

/** The low 8 bits of the opacity times 255, truncated (values far outside 0..1 saturate first). */
int32_t alphaOf(float value)
{
    const double a = double(value) * 255.0;
    if (!(a > -2147483648.0 && a < 2147483648.0))
        return a > 0.0 ? 0xFF : 0;
    return int32_t(a) & 0xFF;
}
} // namespace

int32_t cStatePointGrid::gridIndex(float v) const
{
    return int32_t(clampToMap(v) * float(fGridSteps));
}

uint32_t cStatePointGrid::cellOf(float x, float y) const
{
    return uint32_t(gridIndex(x)) * fGridSteps + uint32_t(gridIndex(y));
}

void cStatePointGrid::setGridSettings(uint32_t steps, uint32_t maxPerCell)
{
    fGridSteps = std::min(steps, kMaxGridSteps);
    fMaxPerCell = maxPerCell;
    // The points' cells and the tables follow the new step count now, so no draw or hit test ever indexes the
    // tables with cells of another count.
    for (StatePoint& p : points)
        p.cell = cellOf(p.x, p.y);
    sortIntoCells();
}

void cStatePointGrid::clear()
{
    points.clear();
    // Tables of the old points would index past the new ones.
    sortIntoCells();
}

void cStatePointGrid::addStatePoint(uint32_t colour, uint32_t id, float x, float y, float value)
{
    if (std::isnan(value))
        value = 0.0f;
    points.push_back(StatePoint{x, y, value, colour, cellOf(x, y), id});
}

void cStatePointGrid::sortIntoCells()
{
    // Cell order, and inside a cell falling opacity (equal ones keep their order): the ordering of the key
    // cell − value / 2 for opacities from 0 to 1, without the float rounding that key has in large grids.
    std::stable_sort(points.begin(), points.end(), [](const StatePoint& a, const StatePoint& b) {
        return a.cell != b.cell ? a.cell < b.cell : a.value > b.value;
    });
    const size_t cells = size_t(fGridSteps) * fGridSteps;
    fCellStart.assign(cells + 1, 0);
    fCellDrawCount.assign(cells, 0);
    size_t j = 0;
    for (size_t c = 0; c < cells; ++c)
    {
        fCellStart[c] = uint32_t(j);
        while (j < points.size() && points[j].cell <= c)
            ++j;
    }
    fCellStart[cells] = uint32_t(points.size());
}

void cStatePointGrid::setSpaceRect(int32_t x, int32_t y, int32_t width, int32_t height)
{
    fSpaceRect = std::array<int32_t, 4>{x, y, width, height};
}

void cStatePointGrid::drawPoints(sdBitmap& bitmap, int32_t clipX, int32_t clipY, int32_t clipWidth,
                                 int32_t clipHeight, float offsetX, float offsetY, float scaleX, float scaleY,
                                 float radius, float referenceWidth, float referenceHeight)
{
    if (points.empty() || fGridSteps == 0)
        return;
    const std::array<int32_t, 4>& space = fSpaceRect.value();

    const float steps = float(fGridSteps);
    const int32_t gx0 = int32_t(clampToMap((float(clipX) - offsetX) / scaleX) * steps);
    const int32_t gx1 = int32_t(clampToMap((float(int64_t(clipX) + clipWidth) - offsetX) / scaleX) * steps);
    const float sx = float(space[0]), sy = float(space[1]), sw = float(space[2]), sh = float(space[3]);
    fDrawCoordRect = {(sx - offsetX) / scaleX, (sy - offsetY) / scaleY, (sx + sw - offsetX) / scaleX,
                      (sy + sh - offsetY) / scaleY};
    fDrawScaleX = scaleX;
    fDrawScaleY = scaleY;
    fDrawRadius = radius;
    if (gx0 > gx1)
        return;
    const int32_t gy0 = int32_t(clampToMap((float(clipY) - offsetY) / scaleY) * steps);
    const int32_t gy1 = int32_t(clampToMap((float(int64_t(clipY) + clipHeight) - offsetY) / scaleY) * steps);
    if (gy0 > gy1)
        return;

    // Zooming in past the reference size shows more dots per cell. fmax keeps a NaN ratio at 1.
    const float limit = float(fMaxPerCell) * std::fmax(scaleX / referenceWidth, 1.0f) *
                        std::fmax(scaleY / referenceHeight, 1.0f);
    for (int32_t cx = gx0; cx <= gx1; ++cx)
        for (int32_t cy = gy0; cy <= gy1; ++cy)
        {
            const size_t cell = size_t(cx) * fGridSteps + size_t(cy);
            const uint32_t first = fCellStart[cell];
            uint32_t n = fCellStart[cell + 1] - first;
            // Above the limit the count grows only with the square root of the excess.
            if (float(n) > limit)
                n = std::min(n, uint32_t(std::sqrt(float(n) - limit + 1.0f) + limit - 1.0f));
            fCellDrawCount[cell] = int32_t(n);
            for (uint32_t k = first; k < first + n; ++k)
            {
                const StatePoint& p = points[k];
                bitmap.fillCircle(p.colour, 4, alphaOf(p.value), p.x * scaleX + offsetX, p.y * scaleY + offsetY,
                                  radius);
            }
        }
}

int32_t cStatePointGrid::findNearest(float x, float y, float minOpacity) const
{
    if (!fSpaceRect)
        return -1;
    const int64_t gx = gridIndex(x);
    const int64_t gy = gridIndex(y);
    if (gTraceFlag)
    {
        trace("gridX: %d", int32_t(gx));
        trace("gridY: %d", int32_t(gy));
        trace("fGridSteps: %d", int32_t(fGridSteps));
        trace("fDrawCoordRect(%f, %f, %f, %f)", double(fDrawCoordRect[0]), double(fDrawCoordRect[1]),
              double(fDrawCoordRect[2]), double(fDrawCoordRect[3]));
    }
    // A dot is under the pointer when the pointer lies inside the circle the last draw gave it, measured in pixels
    // on screen (a map need not be square). Its centre is then at most the radius away, so the cells to search are
    // those that reach within a radius of the pointer on each axis, however small the cells are next to the dots.
    const double scaleX = std::fabs(double(fDrawScaleX));
    const double scaleY = std::fabs(double(fDrawScaleY));
    const double radius = std::isfinite(fDrawRadius) ? std::fabs(double(fDrawRadius)) : 0.0;
    const auto reach = [radius](double scale) {
        return scale > 0.0 && std::isfinite(scale) ? radius / scale : std::numeric_limits<double>::infinity();
    };
    const double reachX = reach(scaleX);
    const double reachY = reach(scaleY);
    const int64_t cx0 = gridIndex(float(double(x) - reachX));
    const int64_t cx1 = gridIndex(float(double(x) + reachX));
    const int64_t cy0 = gridIndex(float(double(y) - reachY));
    const int64_t cy1 = gridIndex(float(double(y) + reachY));
    const double radius2 = radius * radius;

    double best = std::numeric_limits<double>::infinity();
    int32_t winner = -1;
    int32_t considered = 0, insideRect = 0, opacityFail = 0, hits = 0;
    const int64_t last = int64_t(fGridSteps) - 1;
    for (int64_t cx = std::max<int64_t>(cx0, 0); cx <= std::min(cx1, last); ++cx)
        for (int64_t cy = std::max<int64_t>(cy0, 0); cy <= std::min(cy1, last); ++cy)
        {
            const size_t cell = size_t(cx * int64_t(fGridSteps) + cy);
            const uint32_t first = fCellStart[cell];
            for (uint32_t k = first; k < first + uint32_t(fCellDrawCount[cell]); ++k)
            {
                const StatePoint& p = points[k];
                ++considered;
                if (minOpacity >= p.value)
                {
                    // The rest of the cell is no more opaque.
                    ++opacityFail;
                    break;
                }
                if (fDrawCoordRect[0] <= p.x && p.x <= fDrawCoordRect[2] && fDrawCoordRect[1] <= p.y &&
                    p.y <= fDrawCoordRect[3])
                {
                    ++insideRect;
                    const double dx = (double(p.x) - double(x)) * scaleX;
                    const double dy = (double(p.y) - double(y)) * scaleY;
                    const double d2 = dx * dx + dy * dy;
                    if (d2 <= radius2 && d2 < best)
                    {
                        best = d2;
                        ++hits;
                        winner = int32_t(p.id);
                    }
                }
            }
        }
    if (gTraceFlag)
        trace("Counters: [considered %d] [insideRect: %d] [opacityFail: %d] [hits: %d]", considered, insideRect,
              opacityFail, hits);
    return winner;
}
