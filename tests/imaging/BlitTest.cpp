#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/Blit.h"
#include "imaging/SpanChoosers.h"
#include "ImagingTestSupport.h"

using namespace imagingtest;

namespace
{
constexpr int32_t kBlitMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kBlitMax = std::numeric_limits<int32_t>::max();

/** An expected picture, built region by region from the drawing rules. */
struct Picture
{
    int32_t width, height;
    std::vector<uint32_t> pixels;

    Picture(int32_t w, int32_t h, uint32_t background = kSentinel) : width(w), height(h), pixels(size_t(w * h), background) {}
    uint32_t& at(int32_t x, int32_t y) { return pixels[size_t(y * width + x)]; }

    /** Copies a w × h block of source pixels from (sx, sy) to (x, y). */
    void copy(const sdBitmap& src, int32_t x, int32_t y, int32_t w, int32_t h, int32_t sx, int32_t sy)
    {
        for (int32_t j = 0; j < h; ++j)
            for (int32_t i = 0; i < w; ++i)
                at(x + i, y + j) = pixelAt(src, sx + i, sy + j);
    }
    void fill(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour)
    {
        for (int32_t j = 0; j < h; ++j)
            for (int32_t i = 0; i < w; ++i)
                at(x + i, y + j) = colour;
    }
};

/** Reports the first differing pixel rather than thousands. */
void expectPicture(const Picture& expected, const sdBitmap& bitmap, const std::string& what)
{
    ASSERT_EQ(expected.width, bitmap.getWidth()) << what;
    ASSERT_EQ(expected.height, bitmap.getHeight()) << what;
    for (int32_t y = 0; y < expected.height; ++y)
        for (int32_t x = 0; x < expected.width; ++x)
            if (expected.pixels[size_t(y * expected.width + x)] != pixelAt(bitmap, x, y))
            {
                ADD_FAILURE() << what << std::hex << ": pixel (" << std::dec << x << ", " << y << ") is "
                              << std::hex << pixelAt(bitmap, x, y) << ", expected "
                              << expected.pixels[size_t(y * expected.width + x)];
                return;
            }
}

void blit(sdBitmap& dst, const sdBitmap& src, std::initializer_list<int32_t> d, std::initializer_list<int32_t> s,
          int32_t mode = 1, int32_t alpha = 255, uint32_t tint = kNoTint)
{
    const std::vector<int32_t> dv(d), sv(s);
    dst.blit(src, dv.data(), sv.data(), mode, alpha, tint);
}

uint32_t fillSentinel(int32_t, int32_t)
{
    return kSentinel;
}
} // namespace

TEST(BlitTest, DoubleDensitySourceScalesOnASingleDensityTargetAndCopiesOnADoubleOne)
{
    sdBitmap src;
    makeBitmap(src, 100, 100, [](int32_t x, int32_t y) { return coordinatePixel(x, y, 7); }, 2.0f);

    // 50 × 50 logical units on a 1× target: 50 × 50 pixels, each the source pixel
    // (2i, 2j), that is stepX 0x20000 from column 0.
    sdBitmap single;
    makeBitmap(single, 120, 120, fillSentinel);
    single.drawBitmap(src, 5, 7, 1, 255, kNoTint);
    Picture scaled(120, 120);
    for (int32_t j = 0; j < 50; ++j)
        for (int32_t i = 0; i < 50; ++i)
            scaled.at(5 + i, 7 + j) = pixelAt(src, 2 * i, 2 * j);
    expectPicture(scaled, single, "2x on 1x");

    // On a 2× target the same call is a pixel-for-pixel copy at (10, 14).
    sdBitmap twice;
    makeBitmap(twice, 240, 240, fillSentinel, 2.0f);
    twice.drawBitmap(src, 5, 7, 1, 255, kNoTint);
    Picture copied(240, 240);
    copied.copy(src, 10, 14, 100, 100, 0, 0);
    expectPicture(copied, twice, "2x on 2x");
}

TEST(BlitTest, BothRoadsDrawThroughTheModesSpans)
{
    // Add at alpha 255: 0x10 + 0x20 per channel, alpha byte 0; the same on the unscaled and the scaled road.
    sdBitmap src;
    makeBitmap(src, 8, 8, [](int32_t, int32_t) { return 0xFF202020u; });
    for (const bool scaled : {false, true})
    {
        sdBitmap dst;
        makeBitmap(dst, 16, 16, [](int32_t, int32_t) { return 0x80101010u; });
        blit(dst, src, {0, 0, scaled ? 16 : 8, 8}, {0, 0, 8, 8}, 2, 255);
        for (int32_t x = 0; x < (scaled ? 16 : 8); ++x)
            EXPECT_EQ(0x00303030u, pixelAt(dst, x, 3)) << (scaled ? "scaled " : "unscaled ") << x;
        EXPECT_EQ(0x80101010u, pixelAt(dst, 3, 8));
    }
    // Mode 0 with a tint takes the tint into the colour register on the scaled road too.
    sdBitmap dst;
    makeBitmap(dst, 16, 16, fillSentinel);
    blit(dst, src, {0, 0, 16, 16}, {0, 0, 8, 8}, 0, 255, 0x102030);
    EXPECT_EQ(0x102030u, dst.getImage()->fColour);
    EXPECT_EQ(255u, dst.getImage()->fAlpha);
}

TEST(BlitTest, ClippedScaledBlitReadsTheColumnsAndRowsOfTheUnclippedOne)
{
    sdBitmap src;
    makeBitmap(src, 30, 20, [](int32_t x, int32_t y) { return coordinatePixel(x, y); });
    // 30 → 45 columns and 20 → 50 rows: steps 43690 and 26214, not whole pixels.
    const int64_t stepX = (int64_t(30) << 16) / 45, stepY = (int64_t(20) << 16) / 50;
    Picture whole(60, 60);
    for (int32_t j = 0; j < 50; ++j)
        for (int32_t i = 0; i < 45; ++i)
            whole.at(3 + i, 4 + j) = pixelAt(src, int32_t(i * stepX >> 16), int32_t(j * stepY >> 16));

    sdBitmap unclipped;
    makeBitmap(unclipped, 60, 60, fillSentinel);
    blit(unclipped, src, {3, 4, 45, 50}, {0, 0, 30, 20});
    expectPicture(whole, unclipped, "unclipped");

    // Left and top edges cut by the clip: the pixels that remain are those of the unclipped blit.
    sdBitmap clipped;
    makeBitmap(clipped, 60, 60, fillSentinel);
    setClip(clipped, 10, 12, 30, 25);
    blit(clipped, src, {3, 4, 45, 50}, {0, 0, 30, 20});
    Picture cut(60, 60);
    for (int32_t y = 12; y < 37; ++y)
        for (int32_t x = 10; x < 40; ++x)
            cut.at(x, y) = whole.at(x, y);
    expectPicture(cut, clipped, "clipped");
}

TEST(BlitTest, BlitsThatCannotShowChangeNothing)
{
    sdBitmap src, empty;
    makeBitmap(src, 30, 30, [](int32_t x, int32_t y) { return coordinatePixel(x, y); });
    struct
    {
        const char* what;
        std::vector<int32_t> dst, source;
        int32_t alpha;
        bool clipped, emptySource;
    } const cases[] = {
        {"origin beyond the source, unscaled", {0, 0, 10, 10}, {30, 0, 10, 10}, 255, false, false},
        {"origin beyond the source, scaled", {0, 0, 20, 20}, {30, 0, 10, 10}, 255, false, false},
        {"origin below the source, scaled", {0, 0, 20, 20}, {0, 35, 5, 5}, 255, false, false},
        {"wholly outside the clip, unscaled", {20, 20, 10, 10}, {0, 0, 10, 10}, 255, true, false},
        {"wholly outside the clip, scaled", {20, 20, 15, 15}, {0, 0, 10, 10}, 255, true, false},
        {"alpha 0", {0, 0, 10, 10}, {0, 0, 10, 10}, 0, false, false},
        {"alpha 256 (low byte 0)", {0, 0, 20, 20}, {0, 0, 10, 10}, 256, false, false},
        {"zero destination width", {0, 0, 0, 10}, {0, 0, 10, 10}, 255, false, false},
        {"negative destination width", {10, 0, -5, 10}, {0, 0, 10, 10}, 255, false, false},
        {"source under one pixel", {0, 0, 10, 10}, {0, 0, 0, 10}, 255, false, false},
        {"negative source size", {0, 0, 10, 10}, {0, 0, -4, -4}, 255, false, false},
        {"empty source", {0, 0, 10, 10}, {0, 0, 10, 10}, 255, false, true},
        {"destination far left at any size", {kBlitMin, kBlitMin, kBlitMax, kBlitMax}, {0, 0, 30, 30}, 255, false, false},
    };
    for (const auto& c : cases)
    {
        sdBitmap dst;
        makeBitmap(dst, 40, 40, fillSentinel);
        if (c.clipped)
            setClip(dst, 0, 0, 10, 10);
        const std::vector<uint32_t> before = pixelsOf(dst);
        dst.blit(c.emptySource ? empty : src, c.dst.data(), c.source.data(), 1, c.alpha, kNoTint);
        EXPECT_EQ(before, pixelsOf(dst)) << c.what;
    }
}

TEST(BlitTest, SourceRectanglesAreCutToTheSourceAndHugeRectanglesDoNotOverflow)
{
    sdBitmap src; // exactly 30 × 30 pixels: a read beyond them is caught under ASan
    makeBitmap(src, 30, 30, [](int32_t x, int32_t y) { return coordinatePixel(x, y); });

    {
        // Unscaled: a 50 × 50 request from (20, 25) has 10 × 5 source pixels.
        sdBitmap dst;
        makeBitmap(dst, 60, 60, fillSentinel);
        blit(dst, src, {0, 0, 50, 50}, {20, 25, 50, 50});
        Picture expected(60, 60);
        expected.copy(src, 0, 0, 10, 5, 20, 25);
        expectPicture(expected, dst, "unscaled, cut");
    }
    {
        // Scaled: 40 × 30 from (20, 0) has 10 × 30 source pixels, spread over 20 × 60: steps 0x8000.
        sdBitmap dst;
        makeBitmap(dst, 60, 60, fillSentinel);
        blit(dst, src, {0, 0, 20, 60}, {20, 0, 40, 30});
        Picture expected(60, 60);
        for (int32_t j = 0; j < 60; ++j)
            for (int32_t i = 0; i < 20; ++i)
                expected.at(i, j) = pixelAt(src, 20 + i / 2, j / 2);
        expectPicture(expected, dst, "scaled, cut");
    }
    {
        // A negative origin is clamped to 0; the size stays.
        sdBitmap dst;
        makeBitmap(dst, 60, 60, fillSentinel);
        blit(dst, src, {0, 0, 10, 10}, {-5, -5, 10, 10});
        Picture expected(60, 60);
        expected.copy(src, 0, 0, 10, 10, 0, 0);
        expectPicture(expected, dst, "negative origin");
    }
    {
        // The whole source onto a destination of 2^31 - 1 units from (-10, -10): the step
        // (30 << 16) / (2^31 - 1) is 0, so every pixel shows source pixel (0, 0).
        sdBitmap dst;
        makeBitmap(dst, 40, 40, fillSentinel);
        blit(dst, src, {-10, -10, kBlitMax, kBlitMax}, {0, 0, 30, 30});
        Picture expected(40, 40, pixelAt(src, 0, 0));
        expectPicture(expected, dst, "huge destination");
    }
    {
        // At double density the same request spans 2^32 pixels (past int32) and ends at -2.
        sdBitmap dst;
        makeBitmap(dst, 40, 40, fillSentinel, 2.0f);
        blit(dst, src, {kBlitMin, kBlitMin, kBlitMax, kBlitMax}, {0, 0, kBlitMax, kBlitMax});
        EXPECT_EQ(Picture(40, 40).pixels, pixelsOf(dst));
    }
}

TEST(BlitTest, SourcesOfMoreThan32767ColumnsScaleWithoutOverflow)
{
    // 40000 columns: (40000 << 16) passes 2^31. Drawn into 100 columns, step 400 columns.
    sdBitmap src;
    makeBitmap(src, 40000, 2, [](int32_t x, int32_t y) { return uint32_t(x) | uint32_t(y) << 24; });
    sdBitmap dst;
    makeBitmap(dst, 100, 1, fillSentinel);
    blit(dst, src, {0, 0, 100, 1}, {0, 0, 40000, 2});
    for (int32_t i = 0; i < 100; ++i)
        ASSERT_EQ(uint32_t(i * 400), pixelAt(dst, i, 0)) << i;
}

TEST(BlitTest, DrawBitmapPartDrawsOneFrameOfAStrip)
{
    sdBitmap strip;
    makeBitmap(strip, 10, 40, [](int32_t x, int32_t y) { return coordinatePixel(x, y, 1); });
    sdBitmap dst;
    makeBitmap(dst, 20, 20, fillSentinel);
    const int32_t frame[4] = {0, 20, 10, 10};
    dst.drawBitmapPart(strip, 4, 6, frame, 1, 255, kNoTint);
    Picture expected(20, 20);
    expected.copy(strip, 4, 6, 10, 10, 0, 20);
    expectPicture(expected, dst, "frame 2");

    sdBitmap empty;
    dst.drawBitmap(empty, 0, 0, 1, 255, kNoTint);
    dst.drawBitmapPart(empty, 0, 0, frame, 1, 255, kNoTint);
    expectPicture(expected, dst, "empty sources draw nothing");
}

// --- nine-slice ---------------------------------------------------------------------

namespace
{
/** A 30 × 30 panel whose every pixel tells its place; cells are 10 × 10. */
void makePanel(sdBitmap& panel)
{
    makeBitmap(panel, 30, 30, [](int32_t x, int32_t y) { return coordinatePixel(x, y, 0x99); });
}

void nineSlice(sdBitmap& dst, const sdBitmap& src, std::initializer_list<int32_t> d,
               std::initializer_list<int32_t> s = {0, 0, 30, 30}, int32_t mode = 1, int32_t alpha = 255,
               uint32_t tint = kNoTint)
{
    const std::vector<int32_t> dv(d), sv(s);
    dst.blitNineSlice(src, dv.data(), sv.data(), mode, alpha, tint);
}
} // namespace

TEST(BlitTest, NineSliceIntoTwoCellsShowsTheFourCornersOnly)
{
    sdBitmap panel, dst;
    makePanel(panel);
    makeBitmap(dst, 26, 26, fillSentinel);
    nineSlice(dst, panel, {3, 3, 20, 20});
    Picture expected(26, 26);
    expected.copy(panel, 3, 3, 10, 10, 0, 0);
    expected.copy(panel, 13, 3, 10, 10, 20, 0);
    expected.copy(panel, 3, 13, 10, 10, 0, 20);
    expected.copy(panel, 13, 13, 10, 10, 20, 20);
    expectPicture(expected, dst, "20 x 20");
}

TEST(BlitTest, NineSliceNarrowerThanTwoCellsShrinksTheCorners)
{
    // 15 × 15: o = 5, h1 = 2, h2 = 3: left and top 8, right and bottom 7 from columns and rows 23 to 29.
    sdBitmap panel, dst;
    makePanel(panel);
    makeBitmap(dst, 20, 20, fillSentinel);
    nineSlice(dst, panel, {2, 2, 15, 15});
    Picture expected(20, 20);
    expected.copy(panel, 2, 2, 8, 8, 0, 0);
    expected.copy(panel, 10, 2, 7, 8, 23, 0);
    expected.copy(panel, 2, 10, 8, 7, 0, 23);
    expected.copy(panel, 10, 10, 7, 7, 23, 23);
    expectPicture(expected, dst, "15 x 15");
}

TEST(BlitTest, NineSliceTilesTheEdgesAndFillsTheCentreWithOneColour)
{
    sdBitmap panel, dst;
    makePanel(panel);
    makeBitmap(dst, 50, 36, fillSentinel);
    nineSlice(dst, panel, {2, 3, 45, 30});
    Picture expected(50, 36);
    const int32_t X = 2, Y = 3;
    expected.copy(panel, X, Y, 10, 10, 0, 0);
    expected.copy(panel, X + 35, Y, 10, 10, 20, 0);
    expected.copy(panel, X, Y + 20, 10, 10, 0, 20);
    expected.copy(panel, X + 35, Y + 20, 10, 10, 20, 20);
    // Top and bottom: two 10-pixel tiles and one of 5; left and right one tile each.
    for (const int32_t x : {10, 20})
    {
        expected.copy(panel, X + x, Y, 10, 10, 10, 0);
        expected.copy(panel, X + x, Y + 20, 10, 10, 10, 20);
    }
    expected.copy(panel, X + 30, Y, 5, 10, 10, 0);
    expected.copy(panel, X + 30, Y + 20, 5, 10, 10, 20);
    expected.copy(panel, X, Y + 10, 10, 10, 0, 10);
    expected.copy(panel, X + 35, Y + 10, 10, 10, 20, 10);
    // The 25 × 10 centre: the colour of source pixel (10, 10), stored with alpha byte 0.
    expected.fill(X + 10, Y + 10, 25, 10, pixelAt(panel, 10, 10) & 0x00FFFFFF);
    expectPicture(expected, dst, "45 x 30");

    // A tint scales the centre colour by channel / 128, saturating: the centre pixel is
    // red 0x99, green 10, blue 10; tint red 0x40, green 0xFF, blue 0x80.
    sdBitmap tinted;
    makeBitmap(tinted, 50, 36, [](int32_t, int32_t) { return 0u; });
    nineSlice(tinted, panel, {2, 3, 45, 30}, {0, 0, 30, 30}, 1, 255, 0x40FF80);
    EXPECT_EQ(uint32_t(0x99 * 0x40 / 128) << 16 | uint32_t(10 * 0xFF / 128) << 8 | 10u, pixelAt(tinted, 20, 16));
}

TEST(BlitTest, NineSliceCentreFollowsTheCentrePixelsAlpha)
{
    // Alpha 0 at the centre pixel: no centre; the frame is drawn as before.
    sdBitmap panel, dst;
    makePanel(panel);
    panel.getPixels()[10 * 30 + 10] = 0x00123456;
    makeBitmap(dst, 50, 36, fillSentinel);
    nineSlice(dst, panel, {2, 3, 45, 30});
    for (int32_t y = 13; y < 23; ++y)
        for (int32_t x = 12; x < 37; ++x)
            ASSERT_EQ(kSentinel, pixelAt(dst, x, y)) << x << ", " << y;
    EXPECT_EQ(pixelAt(panel, 0, 0), pixelAt(dst, 2, 3));

    // Alpha below 255 weighs the centre pixel's alpha: 128 × 255 / 256 = 127, a blend
    // of red 0x99, green 10 and blue 10 over black.
    sdBitmap fresh, black;
    makePanel(fresh);
    makeBitmap(black, 50, 36, [](int32_t, int32_t) { return 0u; });
    nineSlice(black, fresh, {2, 3, 45, 30}, {0, 0, 30, 30}, 1, 128);
    auto blendOverBlack = [](uint32_t x) {
        const uint32_t t = x * 127;
        return (t + (t >> 8) + 1) >> 8;
    };
    EXPECT_EQ(blendOverBlack(0x99) << 16 | blendOverBlack(10) << 8 | blendOverBlack(10), pixelAt(black, 20, 16));
}

TEST(BlitTest, NineSliceOfAHugeRectangleCostsOnlyTheTilesThatShow)
{
    // Two billion pixels wide and two cells high: only the top and bottom edges, of
    // which 40 columns show. Each shows the middle cell's column x mod 10.
    sdBitmap panel, dst;
    makePanel(panel);
    makeBitmap(dst, 40, 20, fillSentinel);
    nineSlice(dst, panel, {-1000000000, 0, 2000000000, 20});
    Picture expected(40, 20);
    for (int32_t y = 0; y < 20; ++y)
        for (int32_t x = 0; x < 40; ++x)
            expected.at(x, y) = pixelAt(panel, 10 + x % 10, y < 10 ? y : 20 + (y - 10));
    expectPicture(expected, dst, "huge");
}

TEST(BlitTest, NineSliceOfATooSmallSourceEndsAndReadsNothingOutside)
{
    // Under three pixels a side the cells are empty: no tiles (their loop would never
    // advance), only the centre from source pixel (0, 0).
    sdBitmap tiny, dst;
    makeBitmap(tiny, 2, 2, [](int32_t x, int32_t y) { return coordinatePixel(x, y, 0x42); });
    makeBitmap(dst, 12, 12, fillSentinel);
    nineSlice(dst, tiny, {1, 1, 10, 10}, {0, 0, 2, 2});
    Picture expected(12, 12);
    expected.fill(1, 1, 10, 10, pixelAt(tiny, 0, 0) & 0x00FFFFFF);
    expectPicture(expected, dst, "2 x 2 source");

    // Negative source sizes: the centre pixel would lie left of the source; nothing is drawn.
    sdBitmap untouched;
    makeBitmap(untouched, 12, 12, fillSentinel);
    nineSlice(untouched, tiny, {1, 1, 10, 10}, {0, 0, -3, -3});
    expectPicture(Picture(12, 12), untouched, "negative source");

    // Alpha 0 and empty sources draw nothing.
    sdBitmap empty;
    nineSlice(untouched, tiny, {1, 1, 10, 10}, {0, 0, 2, 2}, 1, 0);
    nineSlice(untouched, empty, {1, 1, 10, 10});
    expectPicture(Picture(12, 12), untouched, "alpha 0, empty source");
}
