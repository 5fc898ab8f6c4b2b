#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/Rasterizer.h"
#include "CappedChild.h"
#include "VectorTestSupport.h"
#include "../utilities/AllocationCounter.h"

using namespace imagingtest;

namespace
{
Polygon rotatedSquare(double cx, double cy, double half, double angle)
{
    Polygon p;
    for (int i = 0; i < 4; ++i)
    {
        const double a = angle + i * M_PI / 2;
        p.push_back({cx + half * std::sqrt(2.0) * std::cos(a), cy + half * std::sqrt(2.0) * std::sin(a)});
    }
    return p;
}

/** The five points of a pentagram in drawing order (crossing itself) and its outline without crossings. */
std::pair<Polygon, Polygon> pentagram(double cx, double cy, double r)
{
    Polygon tips;
    for (int i = 0; i < 5; ++i)
    {
        const double a = -M_PI / 2 + i * 2 * M_PI / 5;
        tips.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    Polygon star;
    for (int i = 0; i < 5; ++i)
        star.push_back(tips[size_t((i * 2) % 5)]);
    // The outline's inner corners lie on the circle of radius r·cos(72°)/cos(36°).
    const double inner = r * std::cos(2 * M_PI / 5) / std::cos(M_PI / 5);
    Polygon outline;
    for (int i = 0; i < 10; ++i)
    {
        const double a = -M_PI / 2 + i * M_PI / 5;
        const double rr = (i % 2) ? inner : r;
        outline.push_back({cx + rr * std::cos(a), cy + rr * std::sin(a)});
    }
    return {star, outline};
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRasterSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kRasterSanitized = true;
#else
constexpr bool kRasterSanitized = false;
#endif
#else
constexpr bool kRasterSanitized = false;
#endif

/** Runs draw() in a child whose address space is capped at its present size plus `headroom` bytes: 0 when it
 *  returned, 2 when an allocation failed, 3 when the child died. */
template <typename Draw>
int drawCapped(size_t headroom, Draw draw)
{
    return imagingtest::runCapped(headroom, [&] {
        draw();
        return 0;
    });
}
} // namespace

TEST(RasterizerTest, AxisAlignedShapesArePixelExactInEitherDirection)
{
    struct Case
    {
        const char* name;
        Polygon polygon;
        int32_t column10;
    };
    const Case cases[] = {
        {"square", rectangle(10, 10, 20, 20), 253},
        {"square reversed", reversed(rectangle(10, 10, 20, 20)), 253},
        {"half column", rectangle(10.5, 10, 20, 20), 127},
        {"half column reversed", reversed(rectangle(10.5, 10, 20, 20)), 127},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        sdBitmap bitmap;
        bitmap.create(32, 32, 0, nullptr, -1, 0);
        fill(bitmap, {c.polygon});
        std::vector<uint32_t> expected = expectedBlock(32, 32, 10, 10, 20, 20, 0xFDFDFDFDu);
        for (int32_t y = 10; y < 20; ++y)
            expected[size_t(y) * 32 + 10] = uint32_t(c.column10) * 0x01010101u;
        EXPECT_EQ(pixelsOf(bitmap), expected);
    }
}

TEST(RasterizerTest, OverlappingSubPathsOfOneWindingFillTheOverlapOnce)
{
    sdBitmap bitmap;
    bitmap.create(32, 32, 0, nullptr, -1, 0);
    fill(bitmap, {rectangle(4, 4, 14, 14), rectangle(8, 8, 20, 20)});
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x)
        {
            const bool in = (x >= 4 && x < 14 && y >= 4 && y < 14) || (x >= 8 && x < 20 && y >= 8 && y < 20);
            ASSERT_EQ(pixelAt(bitmap, x, y), in ? 0xFDFDFDFDu : 0u) << x << "," << y;
        }

    // Opposite windings cancel: the non-zero rule leaves a hole.
    sdBitmap ring;
    ring.create(32, 32, 0, nullptr, -1, 0);
    fill(ring, {rectangle(4, 4, 20, 20), reversed(rectangle(8, 8, 16, 16))});
    EXPECT_EQ(pixelAt(ring, 5, 5), 0xFDFDFDFDu);
    EXPECT_EQ(pixelAt(ring, 10, 10), 0u);
}

TEST(RasterizerTest, VerticalEdgeMakesOneCellPerRowWithItsCoverAndArea)
{
    sdBitmap bitmap;
    bitmap.create(32, 32, 0, nullptr, -1, 0);
    bitmap.resetPath();
    sdRasterizer& r = *bitmap.getRasterizer();
    const int32_t x = int32_t(10.25 * 256);
    r.moveTo(x, 0);
    r.line(x, 0, x, 2 * 256);
    const sdCell* const* cells = r.finish();
    ASSERT_NE(cells, nullptr);
    ASSERT_EQ(r.cellCount(), 2u);
    for (int row = 0; row < 2; ++row)
    {
        SCOPED_TRACE(row);
        ASSERT_NE(cells[row], nullptr);
        EXPECT_EQ(cells[row]->x, 10);
        EXPECT_EQ(cells[row]->y, row);
        EXPECT_EQ(cells[row]->key, row * 65536 + 10);
        EXPECT_EQ(cells[row]->cover, 256);
        EXPECT_EQ(cells[row]->area, 2 * 64 * 256);
    }
    EXPECT_EQ(cells[2], nullptr);
}

TEST(RasterizerTest, SlopedEdgeCellsSumToTheRowsItCrosses)
{
    // An edge from (1.5, 0.25) to (5.75, 3.5): its covers add up to its height, and
    // in each row the covers add up to the part of the row it crosses.
    sdBitmap bitmap;
    bitmap.create(16, 16, 0, nullptr, -1, 0);
    bitmap.resetPath();
    sdRasterizer& r = *bitmap.getRasterizer();
    r.moveTo(384, 64);
    r.line(384, 64, 1472, 896);
    const sdCell* const* cells = r.finish();
    ASSERT_NE(cells, nullptr);
    int32_t rowCover[4] = {};
    int32_t previousKey = std::numeric_limits<int32_t>::min();
    for (; *cells; ++cells)
    {
        ASSERT_GE((*cells)->key, previousKey);
        previousKey = (*cells)->key;
        ASSERT_GE((*cells)->y, 0);
        ASSERT_LT((*cells)->y, 4);
        rowCover[(*cells)->y] += (*cells)->cover;
        EXPECT_GE((*cells)->x, 1);
        EXPECT_LE((*cells)->x, 5);
    }
    EXPECT_EQ(rowCover[0], 192);
    EXPECT_EQ(rowCover[1], 256);
    EXPECT_EQ(rowCover[2], 256);
    EXPECT_EQ(rowCover[3], 128);
}

TEST(RasterizerTest, CoverageMatchesTheExactAreaInsideEachPixel)
{
    const struct
    {
        const char* name;
        Polygon polygon;
    } cases[] = {
        {"rotated square", rotatedSquare(19.6, 20.2, 11.0, 0.3)},
        {"thin triangle", {{3.3, 5.1}, {37.8, 9.45}, {3.6, 6.2}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        sdBitmap bitmap;
        bitmap.create(40, 40, 0, nullptr, -1, 0);
        fill(bitmap, {c.polygon});
        EXPECT_LE(worstCoverageError(bitmap, c.polygon), 2);
    }
}

TEST(RasterizerTest, SelfCrossingStarIsFilledByTheNonZeroRule)
{
    const auto [star, outline] = pentagram(20.3, 19.7, 17.0);
    sdBitmap bitmap;
    bitmap.create(40, 40, 0, nullptr, -1, 0);
    fill(bitmap, {star});
    // The centre has winding 2 and is covered once.
    EXPECT_EQ(pixelAt(bitmap, 20, 20), 0xFDFDFDFDu);
    // Every pixel gets |∫ winding| over it, at most 1: the exact area inside the
    // star's outline except where winding 0 and winding 2 share a pixel, which
    // only the five pixels holding a crossing point do.
    EXPECT_LE(worstCoverageError(bitmap, star), 2);
    Polygon crossings;
    for (size_t i = 1; i < outline.size(); i += 2)
        crossings.push_back(outline[i]);
    EXPECT_LE(worstCoverageError(bitmap, outline, crossings), 2);
}

TEST(RasterizerTest, ShapesAreScaledAndClippedToTheClipRectangle)
{
    // Scale 2: the logical square 10..20 covers pixels 20..39.
    {
        sdBitmap bitmap;
        bitmap.create(64, 64, 0, nullptr, -1, 0);
        bitmap.setScale(2.0f);
        fill(bitmap, {rectangle(10, 10, 20, 20)});
        EXPECT_EQ(pixelsOf(bitmap), expectedBlock(64, 64, 20, 20, 40, 40, 0xFDFDFDFDu));
    }
    // A clip at (15, 15, 10, 10): inside it the pixels of the unclipped render, outside 0.
    {
        const Polygon triangle = {{8.3, 12.7}, {29.1, 9.4}, {17.6, 31.2}};
        sdBitmap whole, clipped;
        whole.create(40, 40, 0, nullptr, -1, 0);
        clipped.create(40, 40, 0, nullptr, -1, 0);
        fill(whole, {triangle});
        setClip(clipped, 15, 15, 10, 10);
        fill(clipped, {triangle});
        for (int32_t y = 0; y < 40; ++y)
            for (int32_t x = 0; x < 40; ++x)
            {
                const bool in = x >= 15 && x < 25 && y >= 15 && y < 25;
                ASSERT_EQ(pixelAt(clipped, x, y), in ? pixelAt(whole, x, y) : 0u) << x << "," << y;
            }
        EXPECT_NE(pixelAt(clipped, 20, 20), 0u);
    }
}

TEST(RasterizerTest, PathsThatCannotShowLeaveThePixels)
{
    // Entirely left of the clip.
    sdBitmap left;
    makeBitmap(left, 32, 32, [](int32_t x, int32_t y) { return coordinatePixel(x, y); });
    setClip(left, 10, 0, 22, 32);
    const std::vector<uint32_t> before = pixelsOf(left);
    fill(left, {rectangle(1, 4, 9, 20)});
    EXPECT_EQ(pixelsOf(left), before);

    // A clip of zero width or height.
    for (const auto& clip : {std::vector<int32_t>{5, 5, 0, 20}, std::vector<int32_t>{5, 5, 20, 0}})
    {
        sdBitmap bitmap;
        bitmap.create(32, 32, 0, nullptr, -1, 0);
        setClip(bitmap, clip[0], clip[1], clip[2], clip[3]);
        fill(bitmap, {rectangle(0, 0, 30, 30)});
        EXPECT_EQ(pixelsOf(bitmap), std::vector<uint32_t>(32 * 32, 0u));
    }

    // No image, no rasteriser: nothing happens.
    sdBitmap empty;
    empty.resetPath();
    empty.lineTo(1, 1);
    EXPECT_EQ(empty.getRasterizer(), nullptr);
}

TEST(RasterizerTest, RenderingAgainBlendsAgainAndPointsAfterARenderAddNothing)
{
    sdBitmap bitmap;
    bitmap.create(32, 32, 0, nullptr, -1, 0);
    fill(bitmap, {rectangle(10, 10, 20, 20)});
    sdRasterizer& r = *bitmap.getRasterizer();
    // Points after the render, before the next path, are ignored.
    bitmap.lineTo(30, 30);
    bitmap.lineTo(0, 30);
    r.render(r.window, kWhite, 0, 0);
    // Twice 253/256 of the way to white: 253 + ⌊(255 − 253) × 65025 / 65536⌋ = 254.
    EXPECT_EQ(pixelsOf(bitmap), expectedBlock(32, 32, 10, 10, 20, 20, 0xFEFEFEFEu));
}

TEST(RasterizerTest, ColourAndAlphaBlendEveryByteTowardsTheColour)
{
    // Each byte p becomes (p × 65536 + (k − p) × alpha × 255) >> 16 at full coverage.
    sdBitmap bitmap;
    makeBitmap(bitmap, 8, 8, [](int32_t, int32_t) { return 0x80402010u; });
    const uint8_t colour[4] = {0x10, 0xF0, 0x00, 100}; // blue, green, red, alpha
    fill(bitmap, {rectangle(0, 0, 8, 8)}, colour);
    constexpr int32_t w = 100 * 255;
    auto mix = [](int32_t p, int32_t k) { return uint32_t((p * 65536 + (k - p) * w) >> 16); };
    const uint32_t expected = mix(0x80, 100) << 24 | mix(0x40, 0x00) << 16 | mix(0x20, 0xF0) << 8 | mix(0x10, 0x10);
    EXPECT_EQ(pixelAt(bitmap, 3, 3), expected);
}

TEST(RasterizerTest, HugeAndNaNCoordinatesAreClampedOrLeftOut)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Corners far beyond the clamp: the triangle still covers the whole clip.
    for (const double far : {1e9, double(inf)})
    {
        sdBitmap bitmap;
        bitmap.create(64, 64, 0, nullptr, -1, 0);
        fill(bitmap, {{{-10, -10}, {far, -10}, {-10, far}}});
        EXPECT_EQ(pixelsOf(bitmap), std::vector<uint32_t>(64 * 64, 0xFDFDFDFDu)) << far;
    }
    // A point that is not a number is left out, first or in between.
    sdBitmap reference;
    reference.create(32, 32, 0, nullptr, -1, 0);
    fill(reference, {rectangle(3.5, 4.25, 20.75, 17)});
    for (size_t at : {size_t(0), size_t(2), size_t(4)})
    {
        Polygon withNaN = rectangle(3.5, 4.25, 20.75, 17);
        withNaN.insert(withNaN.begin() + std::ptrdiff_t(at), Point{double(nan), 3.0});
        withNaN.insert(withNaN.begin() + std::ptrdiff_t(at), Point{5.0, double(nan)});
        sdBitmap bitmap;
        bitmap.create(32, 32, 0, nullptr, -1, 0);
        fill(bitmap, {withNaN});
        EXPECT_EQ(pixelsOf(bitmap), pixelsOf(reference)) << at;
    }
}

// A script's path may run far outside the bitmap (up to the ±31250-pixel clamp): each edge used to be walked
// cell by cell over its whole length, and a few hundred such edges stalled the editor's paint. An edge now costs
// the cells the clip shows, and the pixels inside the clip are still those of the whole shape.
TEST(RasterizerTest, EdgesFarOutsideTheClipCostOnlyTheCellsTheClipShows)
{
    constexpr int32_t kWidth = 64, kHeight = 48;
    Polygon ring; // 200 edges on a circle of radius 30000 round the bitmap: every pixel inside, no edge near
    for (int i = 0; i < 200; ++i)
    {
        const double a = i * 2 * M_PI / 200;
        ring.push_back({32.3 + 30000 * std::cos(a), 24.1 + 30000 * std::sin(a)});
    }
    const struct
    {
        const char* name;
        Polygon polygon;
    } cases[] = {
        {"a thin diagonal band", {{-30000, -29990.3}, {30000.5, 30010.7}, {30010.25, 29999.5}, {-29989.75, -30000}}},
        {"a band along the rows", {{-30000, 10.25}, {30000, 20.75}, {30000, 30.5}, {-30000, 20.0}}},
        {"a band down the columns", {{20.25, -30000}, {30.75, 30000}, {40.5, 30000}, {30.0, -30000}}},
        {"a band leaving from inside", {{10.5, 12.25}, {30000, 29000.5}, {29990, 29010}, {12.75, 9.5}}},
        {"a triangle with two corners far left", {{-29000, -20000}, {50.5, 20.3}, {-29500, 25000}}},
        {"a triangle with two corners far right", {{30000, -20000}, {10.7, 30.9}, {29500, 25000}}},
        {"a ring far round the bitmap", ring},
        {"the ring, reversed", reversed(ring)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        sdBitmap bitmap;
        bitmap.create(kWidth, kHeight, 0, nullptr, -1, 0);
        fill(bitmap, {c.polygon});
        EXPECT_LE(worstCoverageError(bitmap, c.polygon), 2);
        // The rows an edge crosses inside the clip, its cells there, a cell on either side per row and a few
        // above and below: a far edge that walked its length made tens of thousands.
        const size_t perEdge = size_t(kWidth + 3 * kHeight + 8);
        EXPECT_LE(bitmap.getRasterizer()->cellCount(), c.polygon.size() * perEdge);
    }
    // The same band through a clip inside the bitmap: inside it the pixels of the unclipped render, outside 0.
    sdBitmap whole, clipped;
    whole.create(kWidth, kHeight, 0, nullptr, -1, 0);
    clipped.create(kWidth, kHeight, 0, nullptr, -1, 0);
    const Polygon band = {{-30000, -29990.3}, {30000.5, 30010.7}, {30010.25, 29999.5}, {-29989.75, -30000}};
    fill(whole, {band});
    setClip(clipped, 13, 9, 30, 20);
    fill(clipped, {band});
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
        {
            const bool in = x >= 13 && x < 43 && y >= 9 && y < 29;
            ASSERT_EQ(pixelAt(clipped, x, y), in ? pixelAt(whole, x, y) : 0u) << x << "," << y;
        }
    EXPECT_NE(pixelAt(clipped, 20, 20), 0u);
}

TEST(RasterizerTest, CellsBeyondTheStoreAreDroppedAndTheBlocksAreReused)
{
    // 2200 full-height vertical edges over 2000 rows ask for 4.4 million cells,
    // more than the 1024 blocks of 4096 hold.
    constexpr int32_t kWidth = 2200, kHeight = 2000;
    sdBitmap bitmap;
    bitmap.create(kWidth, kHeight, 0, nullptr, -1, 0);
    bitmap.resetPath();
    for (int32_t i = 0; i < kWidth; ++i)
    {
        const float x = float(i) + 0.5f;
        const float y0 = (i % 2) ? float(kHeight) : 0.0f;
        bitmap.lineTo(x, y0);
        bitmap.lineTo(x, float(kHeight) - y0);
    }
    const auto started = std::chrono::steady_clock::now();
    sdRasterizer& r = *bitmap.getRasterizer();
    r.render(r.window, kWhite, 0, 0);
    EXPECT_EQ(r.cellCount(), kMaxCellBlocks * kCellsPerBlock);
    EXPECT_EQ(r.blocksAllocated(), kMaxCellBlocks);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));

    // The next path starts from an empty store in the same blocks.
    const int32_t clip[4] = {0, 0, 32, 32};
    bitmap.setClipRect(clip);
    const int32_t clear[4] = {0, 0, 32, 32};
    bitmap.clearRect(clear, 0);
    fill(bitmap, {rectangle(10, 10, 20, 20)});
    EXPECT_EQ(r.blocksAllocated(), kMaxCellBlocks);
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x)
        {
            const bool in = x >= 10 && x < 20 && y >= 10 && y < 20;
            ASSERT_EQ(pixelAt(bitmap, x, y), in ? 0xFDFDFDFDu : 0u) << x << "," << y;
        }
}

TEST(RasterizerTest, PathsAfterTheFirstAllocateNothing)
{
    if (!cAllocationCountScope::available())
        GTEST_SKIP() << "sanitizer builds keep their own operator new";
    const auto [star, outline] = pentagram(40.3, 39.7, 35.0);
    sdBitmap bitmap;
    bitmap.create(80, 80, 0, nullptr, -1, 0);
    fill(bitmap, {star, rectangle(2, 2, 78, 78)}); // sizes the store and the arrays
    const std::vector<std::vector<Polygon>> paths = {
        {star},
        {rectangle(10.5, 10.25, 70, 60.75), reversed(rectangle(20, 20, 30, 30))},
        {{{5, 5}, {75, 8}, {12, 77}}},
    };
    cAllocationCountScope scope;
    for (const auto& path : paths)
        fill(bitmap, path);
    EXPECT_EQ(scope.count(), 0);
}

TEST(RasterizerTest, BitmapsOfNoWidthOrOneColumnCostNoMemoryByTheirHeight)
{
    // One column of 8 Mi rows (32 MiB of pixels): a path drawn into it costs its own cells, nothing per row.
    constexpr uint32_t kRows = 8u << 20;
    sdBitmap column;
    column.create(1, kRows, 0, nullptr, -1, 0);
    ASSERT_NE(column.getPixels(), nullptr);
    {
        const bool counted = cAllocationCountScope::available();
        cAllocationCountScope scope;
        fill(column, {rectangle(0, 100, 1, 200)});
        if (counted)
            EXPECT_LT(scope.peakBytes(), 1 << 20) << "a fill of 100 rows of one pixel";
    }
    EXPECT_EQ(pixelAt(column, 0, 99), 0u);
    EXPECT_EQ(pixelAt(column, 0, 100), 0xFDFDFDFDu);
    EXPECT_EQ(pixelAt(column, 0, 199), 0xFDFDFDFDu);
    EXPECT_EQ(pixelAt(column, 0, 200), 0u);
    EXPECT_EQ(pixelAt(column, 0, int32_t(kRows) - 1), 0u);

    // No width and 2^31 − 1 rows: a bitmap a script may make, with no pixels at all. Every path operation
    // on it draws nothing and stays within a few MiB.
    if (kRasterSanitized)
        GTEST_SKIP() << "an address-space cap does not work beside a sanitizer's shadow memory";
    const int result = drawCapped(size_t(64) << 20, [] {
        sdBitmap empty;
        empty.create(0, uint32_t(INT32_MAX), 0, nullptr, -1, 0);
        if (empty.getHeight() != INT32_MAX)
            _exit(4);
        fill(empty, {rectangle(-5, 10, 5, 1e6)});
        empty.drawEllipse(0xFFFFFF, 0, 255, -1, 0.0f, 50.0f, 30.0f, 40.0f, -1.0f);
        empty.fillCircle(0xFFFFFF, 0, 255, 0.0f, 50.0f, 200.0f);
        empty.beginStroke(-10.0f, 0.0f, 3.0f);
        empty.strokeLineTo(10.0f, 1e5f);
        empty.strokePath(0xFFFFFF, 0, 255);
    });
    EXPECT_EQ(result, 0) << "2: an allocation failed, 3: the drawing crashed";
}

TEST(RasterizerTest, CellsTheFullStoreDroppedCostOnlyTheirOwnRows)
{
    // Rectangles one pixel wide at every even column, each running from far above the clip to the 31250th
    // row, as far as the clamp lets a path reach into it: each asks for two edges of 31251 cells (one per
    // row and one above the clip), so the store, full after 134 such edges, keeps the first 67 whole, the top
    // 6669 rows of the right edge of the 68th and nothing of the rest. The top 16 rows are checked.
    constexpr int32_t kColumns = 80;
    sdBitmap bitmap;
    bitmap.create(2 * kColumns, 31250, 0, nullptr, -1, 0);
    std::vector<Polygon> columns;
    for (int32_t i = 0; i < kColumns; ++i)
        columns.push_back(rectangle(2 * i, -1e9, 2 * i + 1, 1e9));
    fill(bitmap, columns);
    ASSERT_EQ(bitmap.getRasterizer()->cellCount(), kMaxCellBlocks * kCellsPerBlock);
    // The kept rectangles show whole; the lone edge of the 68th leaves every other pixel alone (it used
    // to carry its cover into every later row, filling the gaps between the columns).
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 2 * kColumns; ++x)
        {
            const bool kept = x % 2 == 0 && x < 134;
            ASSERT_EQ(pixelAt(bitmap, x, y), kept ? 0xFDFDFDFDu : 0u) << x << "," << y;
        }
}
