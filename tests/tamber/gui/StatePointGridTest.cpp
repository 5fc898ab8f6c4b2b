#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional/bad_optional_access.hpp>

#include "../../utilities/TraceCapture.h"
#include "imaging/Bitmap.h"
#include "tamber/gui/StatePointGrid.h"
#include "utilities/Trace.h"

namespace
{
/** A black square canvas of size pixels, the map drawn at scale = size, no offset. */
struct MapCanvas
{
    explicit MapCanvas(int32_t size) : size(size) { bitmap.create(uint32_t(size), uint32_t(size), 0, nullptr, -1, 0); }
    uint32_t at(float px, float py) const
    {
        return bitmap.getPixels()[size_t(int32_t(py)) * size_t(size) + size_t(int32_t(px))];
    }
    /** Whether the dot of map position (x, y) left ink at its centre. */
    bool inkAt(float x, float y) const { return at(x * float(size), y * float(size)) != 0u; }
    void draw(cStatePointGrid& grid, float reference, float radius = 1.0f)
    {
        grid.drawPoints(bitmap, 0, 0, size, size, 0.0f, 0.0f, float(size), float(size), radius, reference,
                        reference);
    }
    int32_t size;
    sdBitmap bitmap;
};

/** A grid of steps cells with maxPerCell, and its space rectangle over the whole canvas of size pixels. */
void setUpGrid(cStatePointGrid& grid, uint32_t steps, uint32_t maxPerCell, int32_t size)
{
    grid.setGridSettings(steps, maxPerCell);
    grid.setSpaceRect(0, 0, size, size);
}

/** The map position of dot k of a cell-0 cluster: 8 pixels apart on a canvas of size, pixel centres. */
std::pair<float, float> clusterPosition(int32_t k, int32_t size)
{
    return {(4.5f + 8.0f * float(k % 11)) / float(size), (4.5f + 8.0f * float(k / 11)) / float(size)};
}

class StatePointGridTest : public TraceFixture
{
};
} // namespace

TEST_F(StatePointGridTest, DenseCellsDrawTheirMostOpaqueDotsUpToTheZoomedLimit)
{
    struct Case
    {
        int32_t points;
        int32_t zoom; // scale as a multiple of the reference size
        int32_t drawn;
    };
    // Limit 10 at the reference scale, 40 at twice it on both axes; above it trunc(sqrt(n - limit + 1) + limit - 1).
    const Case cases[] = {{110, 1, 19}, {10, 1, 10}, {5, 1, 5}, {11, 1, 10}, {41, 2, 40}, {110, 2, 47}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE("points " + std::to_string(c.points) + " zoom " + std::to_string(c.zoom));
        const int32_t reference = 400;
        const int32_t size = reference * c.zoom;
        cStatePointGrid grid;
        setUpGrid(grid, 4, 10, size);
        // Added dimmest first, so the draw must reorder them; every dot stays inside cell 0 (a quarter of the map).
        for (int32_t k = 0; k < c.points; ++k)
        {
            const auto [x, y] = clusterPosition(k, reference);
            grid.addStatePoint(0xFFFFFF, uint32_t(k), x, y, 0.3f + 0.005f * float(k));
        }
        grid.sortIntoCells();
        MapCanvas canvas(size);
        canvas.draw(grid, float(reference));
        int32_t inked = 0;
        for (int32_t k = 0; k < c.points; ++k)
        {
            const auto [x, y] = clusterPosition(k, reference);
            const bool ink = canvas.inkAt(x, y);
            inked += ink ? 1 : 0;
            // The drawn dots are the most opaque: the last ones added.
            EXPECT_EQ(ink, k >= c.points - c.drawn) << "dot " << k;
        }
        EXPECT_EQ(inked, c.drawn);
        EXPECT_EQ(grid.getCellDrawCounts()[0], c.drawn);
    }
}

TEST_F(StatePointGridTest, DotsTakeColourAndOpacityAndOnlyVisibleCellsAreDrawn)
{
    cStatePointGrid grid;
    setUpGrid(grid, 4, 10, 200);
    grid.addStatePoint(0x0000FF, 0, 0.1f, 0.1f, 1.0f);
    grid.addStatePoint(0x0000FF, 1, 0.9f, 0.9f, 1.0f);
    grid.addStatePoint(0x0000FF, 2, 0.1f, 0.9f, 0.1f);
    grid.sortIntoCells();
    MapCanvas canvas(200);
    // Only the left half is under the clip.
    grid.drawPoints(canvas.bitmap, 0, 0, 100, 200, 0.0f, 0.0f, 200.0f, 200.0f, 3.0f, 200.0f, 200.0f);
    const uint32_t opaque = canvas.at(20.5f, 20.5f);
    const uint32_t dim = canvas.at(20.5f, 180.5f);
    EXPECT_EQ(opaque & 0xFFFF00u, 0u) << std::hex << opaque; // blue only
    EXPECT_GT(opaque & 0xFFu, 0xF0u);
    EXPECT_GT(dim & 0xFFu, 0u);
    EXPECT_LT(dim & 0xFFu, 0x30u); // about a tenth
    EXPECT_EQ(canvas.at(180.5f, 180.5f), 0u);
    // The cells right of the clip keep no draw count.
    EXPECT_EQ(grid.getCellDrawCounts()[3 * 4 + 3], 0);
}

TEST_F(StatePointGridTest, PositionsOutsideTheMapFallIntoTheBorderCells)
{
    cStatePointGrid grid;
    grid.setGridSettings(8, 1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    grid.addStatePoint(0, 0, 1.0f, 0.0f, 1.0f);
    grid.addStatePoint(0, 1, -0.5f, 1.5f, 1.0f);
    grid.addStatePoint(0, 2, nan, 0.999f, 1.0f);
    EXPECT_EQ(grid.getPoints()[0].cell, 7u * 8u + 0u);
    EXPECT_EQ(grid.getPoints()[1].cell, 0u * 8u + 7u);
    EXPECT_EQ(grid.getPoints()[2].cell, 0u * 8u + 7u);
}

TEST_F(StatePointGridTest, EmptyGridsDrawNothingButDotsNeedTheSpaceRectangle)
{
    MapCanvas canvas(64);
    cStatePointGrid noPoints;
    noPoints.setGridSettings(4, 10);
    EXPECT_NO_THROW(canvas.draw(noPoints, 64.0f));
    cStatePointGrid noSteps;
    noSteps.addStatePoint(0xFFFFFF, 0, 0.5f, 0.5f, 1.0f);
    noSteps.sortIntoCells();
    EXPECT_NO_THROW(canvas.draw(noSteps, 64.0f));
    EXPECT_EQ(noSteps.findNearest(0.5f, 0.5f, 0.0f), -1);
    EXPECT_EQ(std::vector<uint32_t>(canvas.bitmap.getPixels(), canvas.bitmap.getPixels() + 64 * 64),
              std::vector<uint32_t>(64 * 64, 0u));

    cStatePointGrid noSpace;
    noSpace.setGridSettings(4, 10);
    noSpace.addStatePoint(0xFFFFFF, 0, 0.5f, 0.5f, 1.0f);
    noSpace.sortIntoCells();
    try
    {
        canvas.draw(noSpace, 64.0f);
        ADD_FAILURE() << "drew without a space rectangle";
    }
    catch (const boost::bad_optional_access& e)
    {
        EXPECT_STREQ(e.what(), "Attempted to access the value of an uninitialized optional object.");
    }
    EXPECT_EQ(noSpace.findNearest(0.5f, 0.5f, 0.0f), -1);
}

TEST_F(StatePointGridTest, HitTestFindsOnlyDrawnOpaqueDotsInsideTheSpaceRectangle)
{
    cStatePointGrid grid;
    setUpGrid(grid, 10, 10, 100);
    grid.addStatePoint(0xFFFFFF, 7, 0.52f, 0.52f, 0.1f); // dim, right under the pointer
    grid.addStatePoint(0xFFFFFF, 8, 0.58f, 0.55f, 1.0f); // opaque, 6.7 pixels from the pointer
    grid.sortIntoCells();
    // Right after a refill nothing is drawn, so nothing is hit.
    EXPECT_EQ(grid.findNearest(0.52f, 0.52f, 0.0f), -1);
    MapCanvas canvas(100);
    canvas.draw(grid, 100.0f, 8.0f);
    EXPECT_EQ(grid.findNearest(0.52f, 0.52f, 0.5f), 8);
    EXPECT_EQ(grid.findNearest(0.52f, 0.52f, 0.05f), 7);
    // A neighbouring cell's dot within the radius counts; one just beyond the radius does not.
    EXPECT_EQ(grid.findNearest(0.58f, 0.62f, 0.5f), 8) << "7 pixels below, in the next row of cells";
    EXPECT_EQ(grid.findNearest(0.58f, 0.631f, 0.5f), -1) << "8.1 pixels below";

    // A space rectangle over the left half: the drawn dots right of it are never hit.
    grid.setSpaceRect(0, 0, 50, 100);
    canvas.draw(grid, 100.0f, 8.0f);
    EXPECT_TRUE(canvas.inkAt(0.58f, 0.55f));
    const std::array<float, 4> left{0.0f, 0.0f, 0.5f, 1.0f};
    EXPECT_EQ(grid.getDrawCoordRect(), left);
    EXPECT_EQ(grid.findNearest(0.52f, 0.52f, 0.0f), -1);
}

TEST_F(StatePointGridTest, HitTestSearchesAsManyCellsAsTheRadiusCoversAndLogsItsCounters)
{
    // Cells of 10 pixels on an 80-pixel map: a dot in column c is found from the pointer at the left edge exactly
    // when its centre lies within the radius, whether that is one column away or three, and never beyond it.
    const uint32_t steps = 8;
    const float cellWidth = 1.0f / float(steps);
    struct Case
    {
        float pointerX;
        int32_t dotColumn;
        float radius;
        int32_t expected;
    };
    const Case cases[] = {{0.01f, 1, 14.5f, 1}, {0.01f, 1, 13.5f, -1}, {0.01f, 3, 35.0f, 1}, {0.01f, 3, 33.0f, -1},
                          {0.99f, 6, 14.5f, 1}, {0.99f, 5, 24.5f, 1},  {0.99f, 5, 23.5f, -1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.pointerX) + " column " + std::to_string(c.dotColumn) + " radius " +
                     std::to_string(c.radius));
        cStatePointGrid grid;
        setUpGrid(grid, steps, 10, 80);
        grid.addStatePoint(0xFFFFFF, 1, (float(c.dotColumn) + 0.5f) * cellWidth, 0.5f, 1.0f);
        grid.sortIntoCells();
        MapCanvas canvas(80);
        canvas.draw(grid, 80.0f, c.radius);
        EXPECT_EQ(grid.findNearest(c.pointerX, 0.5f, 0.0f), c.expected);
    }

    // In verbose mode the search names its cell and counts what it looked at.
    cStatePointGrid grid;
    setUpGrid(grid, steps, 10, 80);
    grid.addStatePoint(0xFFFFFF, 3, 0.06f, 0.5f, 1.0f);
    grid.addStatePoint(0xFFFFFF, 4, 0.16f, 0.5f, 0.1f);
    grid.sortIntoCells();
    MapCanvas canvas(80);
    canvas.draw(grid, 80.0f, 5.0f);
    setTraceFlag(true);
    EXPECT_EQ(grid.findNearest(0.01f, 0.5f, 0.5f), 3);
    setTraceFlag(false);
    EXPECT_TRUE(capture.anyContains("gridX: 0"));
    EXPECT_TRUE(capture.anyContains("gridY: 4"));
    EXPECT_TRUE(capture.anyContains("fGridSteps: 8"));
    EXPECT_TRUE(capture.anyContains("fDrawCoordRect(0.000000, 0.000000, 1.000000, 1.000000)"));
    EXPECT_TRUE(capture.anyContains("Counters: [considered 1] [insideRect: 1] [opacityFail: 0] [hits: 1]"));
}

// What a user hovering the map must get, on square and wide maps with coarse and fine grids: the drawn dot whose
// circle holds the pointer (the nearest centre where circles overlap), or none. The reference looks at every dot
// the draw counted, without cells.
TEST_F(StatePointGridTest, TheDotUnderThePointerIsFoundOnAnyMapAndGrid)
{
    struct Case
    {
        int32_t width, height;
        uint32_t steps;
        float radius;
    };
    const Case cases[] = {{600, 600, 8, 4.0f}, {600, 600, 512, 4.0f}, {1200, 300, 8, 4.0f}, {1200, 300, 512, 4.0f},
                          {1200, 300, 64, 12.0f}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " + std::to_string(c.steps) +
                     " steps, radius " + std::to_string(c.radius));
        cStatePointGrid grid;
        grid.setGridSettings(c.steps, 1000000);
        grid.setSpaceRect(0, 0, c.width, c.height);
        uint32_t seed = 12345;
        const auto uniform = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return float(seed >> 8) / 16777216.0f;
        };
        for (uint32_t id = 0; id < 400; ++id)
            grid.addStatePoint(0xFFFFFF, id, uniform(), uniform(), 1.0f);
        grid.sortIntoCells();
        sdBitmap bitmap;
        bitmap.create(uint32_t(c.width), uint32_t(c.height), 0, nullptr, -1, 0);
        grid.drawPoints(bitmap, 0, 0, c.width, c.height, 0.0f, 0.0f, float(c.width), float(c.height), c.radius,
                        float(c.width), float(c.height));

        const auto under = [&](float x, float y) {
            int32_t found = -1;
            double best = std::numeric_limits<double>::infinity();
            for (const cStatePointGrid::StatePoint& p : grid.getPoints())
            {
                const double dx = (double(p.x) - x) * c.width, dy = (double(p.y) - y) * c.height;
                const double d2 = dx * dx + dy * dy;
                if (d2 <= double(c.radius) * c.radius && d2 < best)
                    best = d2, found = int32_t(p.id);
            }
            return found;
        };
        int32_t onDots = 0, wrong = 0, offDots = 0;
        for (int32_t n = 0; n < 20000; ++n)
        {
            float x = 0.0f, y = 0.0f;
            if (n % 2 == 0)
            {
                // A pointer on a drawn dot: within 0.95 of its radius of its centre, in pixels.
                const cStatePointGrid::StatePoint& p = grid.getPoints()[size_t(uniform() * 399.99f)];
                const float angle = uniform() * 6.2831853f, distance = std::sqrt(uniform()) * 0.95f * c.radius;
                x = p.x + distance * std::cos(angle) / float(c.width);
                y = p.y + distance * std::sin(angle) / float(c.height);
                ++onDots;
            }
            else
                x = uniform(), y = uniform();
            const int32_t expected = under(x, y);
            offDots += expected == -1;
            wrong += grid.findNearest(x, y, 0.0f) != expected;
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(offDots, 5000) << "the random pointers mostly miss every dot";
        EXPECT_EQ(onDots, 10000);
    }
}

TEST_F(StatePointGridTest, ChangingTheStepCountRebucketsThePointsAtOnce)
{
    cStatePointGrid grid;
    setUpGrid(grid, 2, 10, 128);
    const std::vector<std::pair<float, float>> spots = {{0.1f, 0.1f}, {0.3f, 0.8f}, {0.7f, 0.2f}, {0.95f, 0.95f}};
    for (size_t k = 0; k < spots.size(); ++k)
        grid.addStatePoint(0xFFFFFF, uint32_t(k), spots[k].first, spots[k].second, 1.0f);
    grid.sortIntoCells();
    for (const uint32_t steps : {16u, 1u, 3u})
    {
        SCOPED_TRACE(steps);
        grid.setGridSettings(steps, 10);
        for (const cStatePointGrid::StatePoint& p : grid.getPoints())
            EXPECT_EQ(p.cell, uint32_t(std::min(p.x, 0.999f) * float(steps)) * steps +
                                  uint32_t(std::min(p.y, 0.999f) * float(steps)));
        EXPECT_EQ(grid.findNearest(0.1f, 0.1f, 0.0f), -1); // draw counts start again
        MapCanvas canvas(128);
        canvas.draw(grid, 128.0f);
        for (size_t k = 0; k < spots.size(); ++k)
        {
            EXPECT_TRUE(canvas.inkAt(spots[k].first, spots[k].second)) << k;
            EXPECT_EQ(grid.findNearest(spots[k].first, spots[k].second, 0.0f), int32_t(k));
        }
    }
    // A clear leaves tables that index no removed point.
    grid.clear();
    MapCanvas canvas(128);
    canvas.draw(grid, 128.0f);
    EXPECT_EQ(grid.findNearest(0.1f, 0.1f, 0.0f), -1);
}

// The largest grid's tables are the costliest thing here (two of 4096² entries), so one case makes them.
TEST_F(StatePointGridTest, StepCountsWhoseSquareWouldNotFitAreCapped)
{
    cStatePointGrid grid;
    grid.setSpaceRect(0, 0, 64, 64);
    grid.addStatePoint(0xFFFFFF, 9, 0.999f, 0.999f, 1.0f);
    grid.setGridSettings(std::numeric_limits<uint32_t>::max(), 10);
    EXPECT_EQ(grid.getGridSteps(), cStatePointGrid::kMaxGridSteps);
    EXPECT_EQ(grid.getCellDrawCounts().size(), size_t(cStatePointGrid::kMaxGridSteps) * cStatePointGrid::kMaxGridSteps);
    EXPECT_EQ(grid.getPoints()[0].cell, 4091u * 4096u + 4091u);
}

TEST_F(StatePointGridTest, RecordsOfNonFiniteNumbersDrawSafely)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    cStatePointGrid grid;
    setUpGrid(grid, 4, 10, 64);
    for (int32_t k = 0; k < 30; ++k)
        grid.addStatePoint(0xFFFFFF, uint32_t(k), 0.1f, 0.1f, k == 0 ? nan : 1e9f);
    grid.sortIntoCells();
    MapCanvas canvas(64);
    for (const float v : {nan, inf, -inf, 0.0f, -1.0f, 1e9f})
    {
        SCOPED_TRACE(v);
        grid.drawPoints(canvas.bitmap, 0, 0, 64, 64, v, v, v, v, v, v, v);
        grid.drawPoints(canvas.bitmap, 0, 0, 64, 64, 0.0f, 0.0f, 64.0f, 64.0f, 2.0f, v, v);
        EXPECT_GE(grid.findNearest(v, v, v), -1);
    }
}
