#include "imaging/Rasterizer.h"

#include <algorithm>
#include <cmath>

#include "imaging/Bitmap.h"

namespace
{
constexpr int32_t kEmptyCell = 0x7FFF;
constexpr int32_t kEmptyKey = 0x7FFF7FFF;

/** Floor division with a non-negative remainder (divisor > 0). */
inline int64_t floorDiv(int64_t p, int64_t d, int64_t& rem)
{
    int64_t q = p / d;
    rem = p % d;
    if (rem < 0)
    {
        --q;
        rem += d;
    }
    return q;
}

/** Adds to a cell sum with two's-complement wrap: a pathological path may loop in one pixel far more than
 *  2^31 / 131072 times, and a wrong coverage there is better than undefined behaviour. */
inline void accumulate(int32_t& sum, int64_t delta)
{
    sum = int32_t(uint32_t(sum) + uint32_t(uint64_t(delta)));
}

inline int32_t clampRaster(int32_t v)
{
    return std::clamp(v, -kRasterLimit, kRasterLimit);
}

void destroyRasterizer(sdRasterizer* rasterizer) noexcept
{
    delete rasterizer;
}
} // namespace

bool sdPixelToRaster(const sdImage& image, float pixelX, float pixelY, int32_t& x, int32_t& y)
{
    const double fx = double(pixelX - float(image.fClipX1)) * 256.0;
    const double fy = double(pixelY - float(image.fClipY1)) * 256.0;
    if (std::isnan(fx) || std::isnan(fy))
        return false;
    // Clamp before converting: a huge or infinite value has no int32 to become.
    x = int32_t(std::clamp(fx, double(-kRasterLimit), double(kRasterLimit)));
    y = int32_t(std::clamp(fy, double(-kRasterLimit), double(kRasterLimit)));
    return true;
}

// --- rendering window ------------------------------------------------------------

void sdRenderWindow::aim(uint32_t* newOrigin, int32_t newWidth, int32_t newHeight, int32_t newStride)
{
    origin = newOrigin;
    width = newWidth;
    height = newHeight;
    stride = newStride;
}

// --- scanline ----------------------------------------------------------------------

void sdScanline::reset(int32_t newMinX, int32_t maxX)
{
    minX = newMinX;
    const auto size = size_t(int64_t(maxX) - int64_t(newMinX) + 2);
    if (covers.size() < size)
    {
        covers.resize(size);
        // A span has at least one pixel and spans of one row do not touch, so there
        // are never more spans than pixels.
        spanStarts.resize(size);
        spanLengths.resize(size);
    }
    capacity = uint32_t(size);
    spanCount = 0;
    lastX = 0x7FFF;
    y = 0x7FFF;
}

void sdScanline::addPixels(const sdRenderWindow& window, const uint8_t colour[4], int32_t x, int32_t row,
                           int32_t count, uint8_t m)
{
    if (spanCount != 0 && row != y)
    {
        blend(window, colour);
        spanCount = 0;
    }
    // Cells lie within the column bounds the covers were sized for; the check
    // keeps a write inside the array whatever the path.
    int64_t index = int64_t(x) - minX;
    int64_t end = index + count;
    index = std::max<int64_t>(index, 0);
    end = std::min<int64_t>(end, capacity);
    if (index >= end)
        return;
    std::fill(covers.begin() + index, covers.begin() + end, m);
    if (spanCount != 0 && index == int64_t(lastX) + 1)
        spanLengths[spanCount - 1] = uint16_t(spanLengths[spanCount - 1] + (end - index));
    else if (spanCount < spanStarts.size())
    {
        spanStarts[spanCount] = int32_t(index);
        spanLengths[spanCount] = uint16_t(end - index);
        ++spanCount;
    }
    lastX = int32_t(end - 1);
    y = row;
}

void sdScanline::blend(const sdRenderWindow& window, const uint8_t colour[4]) const
{
    const int64_t r = int64_t(y) + yOffset;
    if (r < 0 || r >= window.height || window.width <= 0)
        return;
    uint32_t* rowPixels = window.row(r);
    const int32_t alpha = colour[3];
    for (uint32_t s = 0; s < spanCount; ++s)
    {
        int64_t index = spanStarts[s];
        int64_t px = index + minX + xOffset;
        int64_t end = px + spanLengths[s];
        if (px < 0)
        {
            index -= px;
            px = 0;
        }
        end = std::min<int64_t>(end, window.width);
        for (; px < end; ++px, ++index)
        {
            const int32_t w = alpha * covers[size_t(index)];
            const uint32_t p = rowPixels[px];
            uint32_t out = 0;
            for (int b = 0; b < 4; ++b)
            {
                const int32_t d = int32_t((p >> (8 * b)) & 0xFF);
                const int32_t v = (d * 65536 + (int32_t(colour[b]) - d) * w) >> 16;
                out |= uint32_t(v) << (8 * b);
            }
            rowPixels[px] = out;
        }
    }
}

// --- rasteriser ----------------------------------------------------------------------

sdRasterizer::sdRasterizer(const sdRenderWindow& initialWindow) : window(initialWindow)
{
    fCurrent = {kEmptyCell, kEmptyCell, kEmptyKey, 0, 0};
    fMinX = fMinY = 0x7FFFFFFF;
    fMaxX = fMaxY = -0x7FFFFFFF;
    for (int i = 0; i < 256; ++i)
        fCoverage[i] = uint8_t(i);
}

sdRasterizer::~sdRasterizer() = default;

void sdRasterizer::resetOutline()
{
    fBlocksInUse = 0;
    fCellCount = 0;
    fNextFree = nullptr;
    fFreeInBlock = 0;
    fCurrent = {kEmptyCell, kEmptyCell, kEmptyKey, 0, 0};
    fStatus = kStatusOpen;
    fMinX = fMinY = 0x7FFFFFFF;
    fMaxX = fMaxY = -0x7FFFFFFF;
}

void sdRasterizer::addCurrentCell()
{
    if (fCurrent.cover == 0 && fCurrent.area == 0)
        return;
    if (fFreeInBlock == 0)
    {
        if (fBlocksInUse >= kMaxCellBlocks)
            return; // the store is full: the path renders without this cell
        if (fBlocksInUse == fBlocks.size())
        {
            if (fBlocks.size() == fBlocks.capacity())
                fBlocks.reserve(fBlocks.capacity() + kCellBlockGrowth);
            fBlocks.emplace_back(new sdCell[kCellsPerBlock]);
        }
        fNextFree = fBlocks[fBlocksInUse].get();
        fFreeInBlock = kCellsPerBlock;
        ++fBlocksInUse;
    }
    *fNextFree++ = fCurrent;
    --fFreeInBlock;
    ++fCellCount;
}

void sdRasterizer::setCell(int32_t cx, int32_t cy)
{
    // Outside the window one cell stands for many. Left of it only the sum of the covers reaches the pixels
    // inside (through the running sum), right of it a cell only ends the last run inside, and no render draws
    // a row above or below it: so every column left of the window is column −1, every one right of it column
    // width, and every row above or below it row −1 or height.
    cx = std::clamp(cx, -1, std::max(window.width, 0));
    cy = std::clamp(cy, -1, std::max(window.height, 0));
    const int32_t key = int32_t(int64_t(cy) * 65536 + cx);
    if (key == fCurrent.key)
        return;
    addCurrentCell();
    fCurrent = {int16_t(cx), int16_t(cy), key, 0, 0};
}

void sdRasterizer::widenColumns(int32_t x)
{
    const int32_t column = x >> 8;
    fMinX = std::min(fMinX, column);
    fMaxX = std::max(fMaxX, column + 1);
}

void sdRasterizer::moveTo(int32_t x, int32_t y)
{
    x = clampRaster(x);
    y = clampRaster(y);
    if (!(fStatus & kStatusOpen))
        resetOutline();
    if (fStatus & kStatusHasEdges)
        closeSubPath();
    setCell(x >> 8, y >> 8);
    fCurX = fStartX = x;
    fCurY = fStartY = y;
}

void sdRasterizer::closeSubPath()
{
    if (!(fStatus & kStatusHasEdges))
        return;
    if (fCurX != fStartX || fCurY != fStartY)
    {
        widenColumns(fCurX);
        widenColumns(fStartX);
        line(fCurX, fCurY, fStartX, fStartY);
        fCurX = fStartX;
        fCurY = fStartY;
    }
    fStatus &= ~uint32_t(kStatusHasEdges);
}

void sdRasterizer::edgeTo(int32_t x, int32_t y)
{
    x = clampRaster(x);
    y = clampRaster(y);
    if (!(fStatus & kStatusOpen) || (x == fCurX && y == fCurY))
        return;
    widenColumns(fCurX);
    widenColumns(x);
    line(fCurX, fCurY, x, y);
    fCurX = x;
    fCurY = y;
    fStatus |= kStatusHasEdges;
}

bool sdRasterizer::columnHidden(int32_t column) const
{
    return column < 0 || column >= window.width;
}

bool sdRasterizer::rowHidden(int32_t row) const
{
    return row < 0 || row >= window.height;
}

int32_t sdRasterizer::hiddenRunEnd(int32_t from, int32_t to, int32_t step, int32_t size)
{
    // Moving right (down) from left of (above) the window, the run ends where the window starts; moving left
    // (up) from right of (below) it, where the window ends; otherwise the edge never comes back in.
    if (step > 0 && from < 0)
        return std::min(to, 0);
    if (step < 0 && from >= size)
        return std::max(to, size - 1);
    return to;
}

void sdRasterizer::renderRow(int32_t ey, int32_t x1, int32_t fy1, int32_t x2, int32_t fy2)
{
    int32_t ex1 = x1 >> 8;
    const int32_t ex2 = x2 >> 8;
    const int32_t fx1 = x1 & 255;
    const int32_t fx2 = x2 & 255;

    if (fy1 == fy2)
    {
        setCell(ex2, ey);
        return;
    }
    if (ex1 == ex2)
    {
        const int32_t delta = fy2 - fy1;
        accumulate(fCurrent.cover, delta);
        accumulate(fCurrent.area, int64_t(fx1 + fx2) * delta);
        return;
    }

    // The height reached at the k-th column boundary is fy1 + ⌊(entry + 256 (k − 1)) · rise / dx⌋; the walk
    // below steps it boundary by boundary with a remainder, and jumps it where cells lie outside the window.
    const int64_t rise = int64_t(fy2) - fy1;
    int64_t entry, first, dx = int64_t(x2) - x1;
    int32_t step;
    if (dx > 0)
    {
        entry = 256 - fx1;
        first = 256;
        step = 1;
    }
    else
    {
        entry = fx1;
        first = 0;
        step = -1;
        dx = -dx;
    }
    int64_t mod;
    int64_t delta = floorDiv(entry * rise, dx, mod);
    accumulate(fCurrent.cover, delta);
    accumulate(fCurrent.area, (fx1 + first) * delta);
    ex1 += step;
    setCell(ex1, ey);
    int64_t y = fy1 + delta;

    if (ex1 != ex2)
    {
        int64_t rem;
        const int64_t lift = floorDiv(int64_t(256) * rise, dx, rem);
        mod -= dx;
        int64_t crossed = 1; // column boundaries passed
        while (ex1 != ex2)
        {
            if (columnHidden(ex1))
            {
                // The cells up to where the edge enters the window (or up to its last cell) all land in one:
                // their covers and areas go in at once, and the walk goes on from the height and remainder
                // it would have reached cell by cell.
                const int32_t to = hiddenRunEnd(ex1, ex2, step, window.width);
                crossed += std::abs(int64_t(to) - ex1);
                int64_t r;
                const int64_t reached = fy1 + floorDiv((entry + 256 * (crossed - 1)) * rise, dx, r);
                accumulate(fCurrent.cover, reached - y);
                accumulate(fCurrent.area, 256 * (reached - y));
                y = reached;
                mod = r - dx;
                ex1 = to;
                setCell(ex1, ey);
                continue;
            }
            delta = lift;
            mod += rem;
            if (mod >= 0)
            {
                mod -= dx;
                ++delta;
            }
            accumulate(fCurrent.cover, delta);
            accumulate(fCurrent.area, 256 * delta);
            y += delta;
            ex1 += step;
            ++crossed;
            setCell(ex1, ey);
        }
    }
    delta = fy2 - y;
    accumulate(fCurrent.cover, delta);
    accumulate(fCurrent.area, (fx2 + 256 - first) * delta);
}

void sdRasterizer::line(int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    int32_t ey1 = y1 >> 8;
    const int32_t ey2 = y2 >> 8;
    const int32_t fy1 = y1 & 255;
    const int32_t fy2 = y2 & 255;
    fMinY = std::min({fMinY, ey1, ey2});
    fMaxY = std::max({fMaxY, ey1 + 1, ey2 + 1});

    // Rows outside the window are not walked: nothing there is drawn, and a script's path may reach ±31250
    // pixels. The current cell still follows the edge, so the next edge starts in the right one.
    if (ey1 == ey2)
    {
        if (rowHidden(ey1))
            setCell(x2 >> 8, ey1);
        else
            renderRow(ey1, x1, fy1, x2, fy2);
        return;
    }

    const int64_t dx = int64_t(x2) - x1;
    int64_t dy = int64_t(y2) - y1;
    int32_t first = 256, step = 1;
    if (dy < 0)
    {
        first = 0;
        step = -1;
    }

    if (dx == 0)
    {
        // Vertical: one cell per row, all in one column.
        const int32_t ex = x1 >> 8;
        const int64_t twoFx = int64_t(x1 & 255) * 2;
        int32_t delta = first - fy1;
        accumulate(fCurrent.cover, delta);
        accumulate(fCurrent.area, twoFx * delta);
        ey1 += step;
        setCell(ex, ey1);
        delta = first + first - 256;
        while (ey1 != ey2)
        {
            if (rowHidden(ey1))
            {
                ey1 = hiddenRunEnd(ey1, ey2, step, window.height);
                setCell(ex, ey1);
                continue;
            }
            accumulate(fCurrent.cover, delta);
            accumulate(fCurrent.area, twoFx * delta);
            ey1 += step;
            setCell(ex, ey1);
        }
        delta = fy2 - 256 + first;
        accumulate(fCurrent.cover, delta);
        accumulate(fCurrent.area, twoFx * delta);
        return;
    }

    // The x reached at the k-th row boundary is x1 + ⌊(entry + 256 (k − 1)) · dx / |dy|⌋, stepped as in a row.
    const int64_t entry = dy > 0 ? int64_t(256 - fy1) : int64_t(fy1);
    if (dy < 0)
        dy = -dy;
    int64_t mod;
    int64_t xFrom = x1 + floorDiv(entry * dx, dy, mod);
    if (!rowHidden(ey1))
        renderRow(ey1, x1, fy1, int32_t(xFrom), first);
    ey1 += step;
    setCell(int32_t(xFrom >> 8), ey1);

    if (ey1 != ey2)
    {
        int64_t rem;
        const int64_t lift = floorDiv(int64_t(256) * dx, dy, rem);
        mod -= dy;
        int64_t crossed = 1; // row boundaries passed
        while (ey1 != ey2)
        {
            if (rowHidden(ey1))
            {
                const int32_t to = hiddenRunEnd(ey1, ey2, step, window.height);
                crossed += std::abs(int64_t(to) - ey1);
                int64_t r;
                xFrom = x1 + floorDiv((entry + 256 * (crossed - 1)) * dx, dy, r);
                mod = r - dy;
                ey1 = to;
                setCell(int32_t(xFrom >> 8), ey1);
                continue;
            }
            int64_t delta = lift;
            mod += rem;
            if (mod >= 0)
            {
                mod -= dy;
                ++delta;
            }
            const int64_t xTo = xFrom + delta;
            renderRow(ey1, int32_t(xFrom), 256 - first, int32_t(xTo), first);
            xFrom = xTo;
            ey1 += step;
            ++crossed;
            setCell(int32_t(xFrom >> 8), ey1);
        }
    }
    if (rowHidden(ey1))
        setCell(x2 >> 8, ey1);
    else
        renderRow(ey1, int32_t(xFrom), 256 - first, x2, fy2);
}

const sdCell* const* sdRasterizer::finish()
{
    closeSubPath();
    if (fStatus & kStatusOpen)
    {
        addCurrentCell();
        // Stored: a second finish before the next path must not store it again.
        fCurrent.cover = fCurrent.area = 0;
        if (fCellCount == 0)
            return nullptr;
        if (fSorted.size() < size_t(fCellCount) + 1)
            fSorted.resize(size_t(fCellCount) + 1);
        auto forEachCell = [this](auto&& visit) {
            for (uint32_t b = 0; b < fBlocksInUse; ++b)
            {
                const sdCell* block = fBlocks[b].get();
                const uint32_t inBlock = b + 1 < fBlocksInUse ? kCellsPerBlock : kCellsPerBlock - fFreeInBlock;
                for (uint32_t i = 0; i < inBlock; ++i)
                    visit(block + i);
            }
        };
        // Bucketed by row first, then each row sorted by key: rows are short, so this
        // is much cheaper than one sort of every cell, and gives the same order.
        int32_t minY = INT32_MAX, maxY = INT32_MIN;
        forEachCell([&](const sdCell* c) {
            minY = std::min<int32_t>(minY, c->y);
            maxY = std::max<int32_t>(maxY, c->y);
        });
        const auto rows = size_t(int64_t(maxY) - minY + 1);
        if (fRowStarts.size() < rows + 1)
            fRowStarts.resize(rows + 1);
        std::fill(fRowStarts.begin(), fRowStarts.begin() + std::ptrdiff_t(rows + 1), 0u);
        forEachCell([&](const sdCell* c) { ++fRowStarts[size_t(c->y - minY) + 1]; });
        for (size_t r = 1; r <= rows; ++r)
            fRowStarts[r] += fRowStarts[r - 1];
        forEachCell([&](const sdCell* c) { fSorted[fRowStarts[size_t(c->y - minY)]++] = c; });
        // fRowStarts[r] is now the end of row r.
        uint32_t start = 0;
        for (size_t r = 0; r < rows; ++r)
        {
            const uint32_t end = fRowStarts[r];
            if (end - start > 1)
                std::sort(fSorted.begin() + start, fSorted.begin() + end,
                          [](const sdCell* a, const sdCell* b) { return a->key < b->key; });
            start = end;
        }
        fSorted[fCellCount] = nullptr;
        fStatus &= ~uint32_t(kStatusOpen);
    }
    return fCellCount == 0 ? nullptr : fSorted.data();
}

void sdRasterizer::render(const sdRenderWindow& renderer, const uint8_t colour[4], int32_t xOffset,
                          int32_t yOffset)
{
    const sdCell* const* cells = finish();
    if (!cells || fMinX > fMaxX)
        return;
    fScanline.reset(fMinX, fMaxX);
    fScanline.xOffset = xOffset;
    fScanline.yOffset = yOffset;

    // The running cover sum of a row. A closed outline brings it back to 0 at the end of every row, but one
    // whose cells the full store dropped need not: each row starts from 0 and no span passes its last cell,
    // so a lost cell costs its own row, not every row below it.
    int64_t c = 0;
    const sdCell* cell = *cells;
    int32_t rowY = cell ? cell->y : 0;
    while (cell)
    {
        int32_t x = cell->x;
        const int32_t y = cell->y;
        const int32_t key = cell->key;
        if (y != rowY)
        {
            c = 0;
            rowY = y;
        }
        int64_t area = 0;
        do
        {
            c += cell->cover;
            area += cell->area;
            cell = *++cells;
        } while (cell && cell->key == key);

        if (area != 0)
        {
            const int64_t v = (c * 512) - area;
            const int64_t alpha = std::min<int64_t>(std::abs(v >> 9), 255);
            if (alpha != 0)
                fScanline.addPixels(renderer, colour, x, y, 1, fCoverage[alpha]);
            ++x;
        }
        if (cell && cell->y == y && cell->x > x)
        {
            const int64_t alpha = std::min<int64_t>(std::abs(c), 255);
            if (alpha != 0)
                fScanline.addPixels(renderer, colour, x, y, cell->x - x, fCoverage[alpha]);
        }
    }
    if (fScanline.spanCount != 0)
    {
        fScanline.blend(renderer, colour);
        fScanline.spanCount = 0;
    }
}

// --- the bitmap's path entry points ----------------------------------------------------

void sdBitmap::resetPath()
{
    if (!fImage)
        return;
    sdImage& image = *fImage;
    uint32_t* origin = image.row(image.fClipY1) + image.fClipX1;
    const int32_t width = image.fClipX2 - image.fClipX1;
    const int32_t height = image.fClipY2 - image.fClipY1;
    // In 64 bits: a bitmap of no rows may be 2^31 − 1 pixels wide (its stride is then never used).
    const auto stride = int32_t(std::min<int64_t>(int64_t(image.width()) * 4, INT32_MAX));
    if (!fRasterizer)
    {
        sdRenderWindow window;
        window.aim(origin, width, height, stride);
        fRasterizer = sdOwned<sdRasterizer>(new sdRasterizer(window), sdDestroyer<sdRasterizer>{&destroyRasterizer});
    }
    else
        fRasterizer->window.aim(origin, width, height, stride);
    fRasterizer->needsMove = 1;
}

void sdBitmap::lineTo(float x, float y)
{
    if (!fImage || !fRasterizer)
        return;
    const float scale = fImage->fScale;
    int32_t rx, ry;
    if (!sdPixelToRaster(*fImage, x * scale, y * scale, rx, ry))
        return; // a point that is not a number is left out
    sdRasterizer& r = *fRasterizer;
    if (r.needsMove)
    {
        r.needsMove = 0;
        r.moveTo(rx, ry);
        return;
    }
    r.edgeTo(rx, ry);
}
