/*
 * These tests check rectangle clears, fills, gradients and outlines pixel by pixel. Each one
 * builds a small bitmap with known contents, draws on it, and compares the result with an
 * expectation worked out separately by the helpers below. Checking the pixels outside the shape as
 * well catches drawing that ignores the clip, the scale or the rectangle's edges.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/Fills.h"
#include "ImagingTestSupport.h"

using namespace imagingtest;

namespace
{
// The extreme coordinates place rectangles so far out that edge arithmetic in 32 bits would
// overflow.
constexpr int32_t kFillMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kFillMax = std::numeric_limits<int32_t>::max();

// Blends one channel at weight 0 to 255, dividing by 255 without a division. White over black at
// 100 gives t = 25500, then (25500 + 99 + 1) >> 8 = 100. At weight 255 the result is the colour
// itself.
uint32_t blendLaw(uint32_t x, uint32_t d, uint32_t w)
{
    const uint32_t t = x * w + d * (255 - w);
    return (t + (t >> 8) + 1) >> 8;
}

// Applies the law to blue, green and red. The loop stops before shift 24, so the alpha byte of the
// result is 0, as the blended cases expect.
uint32_t blendPixel(uint32_t colour, uint32_t d, uint32_t w)
{
    uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8)
        out |= blendLaw((colour >> shift) & 0xFF, (d >> shift) & 0xFF, w) << shift;
    return out;
}

// The fixed seed gives the same pixels on each run, so a failure can be repeated.
std::vector<uint32_t> randomPixels(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<uint32_t> pixels(n);
    for (auto& p : pixels)
        p = random();
    return pixels;
}

// Right and bottom edges are exclusive, and a width or height of 0 contains nothing. The sums are
// plain 32-bit, so the tests with huge rectangles use direct comparisons instead.
bool inside(int32_t x, int32_t y, int32_t rx, int32_t ry, int32_t rw, int32_t rh)
{
    return x >= rx && x < rx + rw && y >= ry && y < ry + rh;
}
} // namespace

TEST(FillsTest, ClearRectStoresTheWordWhateverTheBlendState)
{
    const std::vector<uint32_t> pixels = randomPixels(100, 4);
    struct
    {
        uint32_t colour;
        float scale;
        bool clipped;
    } const cases[] = {{0, 1.0f, false}, {0x80FF0000, 1.0f, false}, {0, 2.0f, false}, {0x01020304, 1.0f, true}};
    for (const auto& c : cases)
    {
        sdBitmap bitmap;
        makeBitmap(bitmap, 10, 10, [&](int32_t x, int32_t y) { return pixels[size_t(y * 10 + x)]; }, c.scale);
        const int32_t any[4] = {0, 0, 1, 1};
        // This must come before the snapshot, because it changes pixels at the top-left corner
        // that the comparison then takes as background.
        bitmap.fillRect(any, 0xFFFFFFFF, 1, 128); // leaves a blend in the registers
        const std::vector<uint32_t> before = pixelsOf(bitmap);
        // The clip is set after the earlier fill, so it limits the clear alone: columns 2 and 3 of
        // rows 1 to 3 remain of the rectangle.
        if (c.clipped)
            setClip(bitmap, 0, 0, 4, 4);
        const int32_t rect[4] = {2, 1, 3, 4};
        bitmap.clearRect(rect, c.colour);
        // At scale 2 the rectangle (2, 1, 3, 4) covers pixels 4 to 9 across and 2 to 9 down.
        const int32_t s = c.scale == 2.0f ? 2 : 1;
        for (int32_t y = 0; y < 10; ++y)
            for (int32_t x = 0; x < 10; ++x)
            {
                const bool hit = inside(x, y, 2 * s, 1 * s, 3 * s, 4 * s) && (!c.clipped || inside(x, y, 0, 0, 4, 4));
                ASSERT_EQ(hit ? c.colour : before[size_t(y * 10 + x)], pixelAt(bitmap, x, y))
                    << std::hex << c.colour << " at " << std::dec << x << ", " << y;
            }
        // The clear also records its colour in the image, even when the clip cut the rectangle.
        EXPECT_EQ(c.colour, bitmap.getImage()->fColour);
    }
}

TEST(FillsTest, FillRectStoresAtFullAlphaAndBlendsBelow)
{
    // The alpha byte 0xC0 differs from those of the fill colours and from 0, so the result shows
    // whether it was kept, replaced or zeroed.
    constexpr uint32_t kBackground = 0xC0405060;
    // Alpha 256 has low bits 0 and so draws nothing, like alpha 0. In mode 3 the channel 0x40
    // becomes 64 * 255 / 256 = 63, or 0x3F. In mode 2 it becomes 0x40 + 0x20 = 0x60.
    struct
    {
        int32_t fillMode, alpha;
        uint32_t colour, expected;
    } const cases[] = {
        {1, 255, 0x7F102030, 0x7F102030},                                // the word, alpha byte included
        {1, 254, 0x7F102030, blendPixel(0x102030, kBackground, 254)},     // alpha byte 0
        {0, 0x1FE, 0x7F102030, blendPixel(0x102030, kBackground, 254)},   // low 8 bits of alpha
        {1, 0, 0x7F102030, kBackground},
        {1, 256, 0x7F102030, kBackground},
        {3, 255, 0x80FFFFFF, 0x803F4F5F},                   // d * 255 / 256, the word's alpha byte
        {2, 255, 0x00202020, 0x00607080},                                // saturating add, alpha byte 0
    };
    for (const auto& c : cases)
    {
        sdBitmap bitmap;
        makeBitmap(bitmap, 6, 6, [](int32_t, int32_t) { return kBackground; });
        const int32_t rect[4] = {1, 1, 4, 3};
        bitmap.fillRect(rect, c.colour, c.fillMode, c.alpha);
        for (int32_t y = 0; y < 6; ++y)
            for (int32_t x = 0; x < 6; ++x)
                ASSERT_EQ(inside(x, y, 1, 1, 4, 3) ? c.expected : kBackground, pixelAt(bitmap, x, y))
                    << std::hex << "mode " << c.fillMode << " alpha " << c.alpha << " at " << std::dec << x << ", "
                    << y;
    }
}

TEST(FillsTest, GradientRampsTheAlphaOverTheVisibleRows)
{
    // Fill mode 3 with white over white writes the row's alpha into the alpha byte,
    // so each row shows the ramp directly; -1 marks a row left alone.
    struct
    {
        // A row's alpha is the top value plus the difference times its distance from the
        // rectangle's top, divided by the rows down to the last visible one. From 0 to 255 over 4
        // rows, row 1 gets 255 / 4 = 63 and row 3 gets 191, so the bottom value itself is not
        // reached. Clipping the top keeps the ramp in place, while clipping the bottom to 2 rows
        // steepens it to 0, 127.
        const char* what;
        int32_t y, h, clipTop, clipRows, top, bottom;
        std::vector<int> rows;
    } const cases[] = {
        {"0 to 255 over 4 rows", 0, 4, 0, 6, 0, 255, {0, 63, 127, 191, -1, -1}},
        {"clip from the third row", 0, 4, 2, 4, 0, 255, {-1, -1, 127, 191, -1, -1}},
        {"200 down to 100, floored", 1, 3, 0, 6, 200, 100, {-1, 200, 166, 133, -1, -1}},
        {"clipped bottom: the ramp spans the visible rows", 0, 4, 0, 2, 0, 255, {0, 127, -1, -1, -1, -1}},
        {"256 to 0 wraps modulo 256", 0, 4, 0, 6, 256, 0, {0, 192, 128, 64, -1, -1}},
        {"both 0", 0, 4, 0, 6, 0, 0, {-1, -1, -1, -1, -1, -1}},
        {"height 0 with the clip below", 0, 0, 2, 4, 0, 255, {-1, -1, -1, -1, -1, -1}},
        {"negative height with the clip below", 1, -3, 2, 4, 0, 255, {-1, -1, -1, -1, -1, -1}},
        {"wholly above the clip", 0, 2, 3, 3, 0, 255, {-1, -1, -1, -1, -1, -1}},
    };
    for (const auto& c : cases)
    {
        sdBitmap bitmap;
        makeBitmap(bitmap, 3, 6, [](int32_t, int32_t) { return 0x11FFFFFFu; });
        setClip(bitmap, 0, c.clipTop, 3, c.clipRows);
        const int32_t rect[4] = {0, c.y, 3, c.h};
        bitmap.fillRectGradient(rect, 0x00FFFFFF, 3, c.top, c.bottom);
        for (int32_t y = 0; y < 6; ++y)
        {
            // White drops to 0xFE because 255 * 255 / 256 = 254. This tells a row drawn with alpha
            // 0 from one left alone.
            const uint32_t expected = c.rows[size_t(y)] < 0 ? 0x11FFFFFFu : uint32_t(c.rows[size_t(y)]) << 24 | 0xFEFEFE;
            for (int32_t x = 0; x < 3; ++x)
                ASSERT_EQ(expected, pixelAt(bitmap, x, y)) << std::hex << c.what << ", row " << std::dec << y;
        }
    }

    // The other fill modes: blend by the row's alpha (alpha byte 0); add with the colour halved on every row.
    sdBitmap blended;
    makeBitmap(blended, 2, 4, [](int32_t, int32_t) { return 0xFF000000u; });
    const int32_t rect[4] = {0, 0, 2, 4};
    blended.fillRectGradient(rect, 0x00FFFFFF, 1, 0, 255);
    const uint32_t ramp[4] = {0, 63, 127, 191};
    for (int32_t y = 0; y < 4; ++y)
        EXPECT_EQ(blendPixel(0xFFFFFF, 0, ramp[y]), pixelAt(blended, 1, y)) << y;

    // Half of 0xFE is 0x7F, and 0x10 + 0x7F = 0x8F. Row 0 shows it too, although its ramp value is
    // 0.
    sdBitmap added;
    makeBitmap(added, 2, 4, [](int32_t, int32_t) { return 0xFF101010u; });
    added.fillRectGradient(rect, 0x00FEFEFE, 2, 0, 255);
    for (int32_t y = 0; y < 4; ++y)
        EXPECT_EQ(0x008F8F8Fu, pixelAt(added, 0, y)) << y;
}

TEST(FillsTest, DrawRectDrawsBandsThatNeverOverlap)
{
    // Fill mode 2 adds 1 per channel, so a pixel painted twice would show 2.
    struct
    {
        int32_t lineWidth;
        // The value -1 means that nothing is drawn at all. Line width 3 leaves 10 - 2 * 3 = 4
        // pixels, while 5 and 6 fill the square.
        int32_t inner; // the untouched square inside, from 3 + lineWidth, or 0 for none
    } const cases[] = {{5, 0}, {3, 4}, {1, 8}, {6, 0}, {0, -1}, {-2, -1}};
    for (const auto& c : cases)
    {
        sdBitmap bitmap;
        makeBitmap(bitmap, 16, 16, [](int32_t, int32_t) { return 0u; });
        const int32_t rect[4] = {3, 3, 10, 10};
        bitmap.drawRect(rect, c.lineWidth, 0x010101, 2, 255);
        for (int32_t y = 0; y < 16; ++y)
            for (int32_t x = 0; x < 16; ++x)
            {
                const bool outline = c.inner >= 0 && inside(x, y, 3, 3, 10, 10)
                                     && !(c.inner > 0 && inside(x, y, 3 + c.lineWidth, 3 + c.lineWidth, c.inner, c.inner));
                ASSERT_EQ(outline ? 0x00010101u : 0u, pixelAt(bitmap, x, y))
                    << "line width " << c.lineWidth << " at " << x << ", " << y;
            }
    }
}

TEST(FillsTest, DrawRectStoresOrBlendsAndUsesPixelLineWidthsAtAnyScale)
{
    // At scale 2 a 10-unit square is 20 pixels with lines of 1 pixel.
    sdBitmap retina;
    makeBitmap(retina, 40, 40, [](int32_t, int32_t) { return kSentinel; }, 2.0f);
    const int32_t square[4] = {5, 5, 10, 10};
    retina.drawRect(square, 1, 0x80FF0000, 1, 255);
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 40; ++x)
        {
            const bool line = inside(x, y, 10, 10, 20, 20) && !inside(x, y, 11, 11, 18, 18);
            ASSERT_EQ(line ? 0x80FF0000u : kSentinel, pixelAt(retina, x, y)) << x << ", " << y;
        }

    // Below full alpha: a blend with alpha byte 0; at 0 nothing.
    sdBitmap soft;
    makeBitmap(soft, 8, 8, [](int32_t, int32_t) { return 0xFF204060u; });
    const int32_t rect[4] = {0, 0, 8, 8};
    // A line as wide as the square covers all of it, so the pixel at (4, 4) shows the blend.
    soft.drawRect(rect, 8, 0x00FF0000, 0, 100);
    EXPECT_EQ(blendPixel(0xFF0000, 0x204060, 100), pixelAt(soft, 4, 4));
    soft.drawRect(rect, 8, 0xFFFFFFFF, 0, 0);
    EXPECT_EQ(blendPixel(0xFF0000, 0x204060, 100), pixelAt(soft, 4, 4));

    // Huge rectangles: (-10, -10) pixels from the corner, 2^32 pixels wide at scale 2.
    // Only the top and left bands (12 pixels from -10) reach the image.
    for (const float scale : {1.0f, 2.0f})
    {
        sdBitmap bitmap;
        makeBitmap(bitmap, 8, 8, [](int32_t, int32_t) { return 0u; }, scale);
        // Dividing the corner by the scale keeps it at pixel -10 in both passes. Twelve pixels
        // from there end at pixel 1, which is why columns and rows 0 and 1 are painted.
        const int32_t s = scale == 2.0f ? 2 : 1;
        const int32_t huge[4] = {-10 / s, -10 / s, kFillMax, kFillMax};
        bitmap.drawRect(huge, 12, 0x00FFFFFF, 1, 255);
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 8; ++x)
                ASSERT_EQ(x < 2 || y < 2 ? 0x00FFFFFFu : 0u, pixelAt(bitmap, x, y)) << scale << ": " << x << ", " << y;
        // This rectangle ends at -1, just before the image, so neither call may paint. A wrapped
        // edge would bring its distinct colour into view.
        const int32_t farAway[4] = {kFillMin, kFillMin, kFillMax, kFillMax};
        bitmap.drawRect(farAway, 1, 0x00ABCDEF, 1, 255);
        bitmap.fillRect(farAway, 0x00ABCDEF, 1, 255);
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 8; ++x)
                ASSERT_NE(0x00ABCDEFu, pixelAt(bitmap, x, y)) << scale << ": " << x << ", " << y;
    }
}
