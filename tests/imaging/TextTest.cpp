/*
 * Checks how text is drawn into a bitmap and how its size is measured. The drawing tests work out
 * the expected pixels from the font's own glyph table and image, so they don't depend on the
 * drawing call, and the measuring tests compare sizes with sums of glyph advances. Each test sets
 * up its own font, built in or loaded from a small image, before drawing or measuring with it.
 * With the built-in font a line is 14 pixels high and its baseline lies 9 below its top, which is
 * where the recurring 14 and 9 come from.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FontTestSupport.h"
#include "ImagingTestSupport.h"
#include "imaging/Bitmap.h"
#include "imaging/SpanChoosers.h"
#include "imaging/Font.h"
#include "imaging/Text.h"

using namespace fonttest;
using imagingtest::pixelAt;

namespace
{
/** The pixel-by-pixel copy of a text's glyphs (built-in font, letter spacing 0) drawn on line tops from top,
 *  each line centred on cx: its left end at cx − ⌊width / 2⌋. */
std::vector<uint32_t> expectedCentred(const sdFont& font, const std::vector<std::string>& lines, int32_t cx,
                                      int32_t top, int32_t width, int32_t height)
{
    const sdGlyphTable& t = *font.getGlyphTable();
    const sdImage& image = *font.getImage();
    // Pixels that no glyph box touches stay 0, so the comparison also catches stray drawing
    // between and around the glyphs.
    std::vector<uint32_t> out(size_t(width) * size_t(height), 0);
    for (size_t line = 0; line < lines.size(); ++line)
    {
        int32_t lineWidth = 0;
        // The cast keeps bytes above 0x7F positive: where char is signed, 0xC5 would otherwise
        // arrive as -59 instead of 197.
        for (char c : lines[line])
            lineWidth += t.glyphFor(uint8_t(c)).advance;
        int32_t pen = cx - lineWidth / 2;
        for (char c : lines[line])
        {
            const sdGlyph& g = t.glyphFor(uint8_t(c));
            if (c == ' ')
            {
                pen += g.advance; // a separator: its bar is not drawn
                continue;
            }
            for (int32_t y = 0; y < g.height; ++y)
                for (int32_t x = 0; x < g.width; ++x)
                {
                    // g.y serves twice, as the glyph's row in the font image and as its offset
                    // below the line top, because the image is one line high.
                    const int32_t dx = pen + x, dy = top + int32_t(line) * 14 + g.y + y;
                    // Glyph parts beyond the bitmap are dropped, which also keeps the index into
                    // out in range.
                    if (dx >= 0 && dx < width && dy >= 0 && dy < height)
                        out[size_t(dy) * size_t(width) + size_t(dx)] = image.row(g.y + y)[g.x + x];
                }
            pen += g.advance;
        }
    }
    return out;
}
} // namespace

TEST(BitmapTest, DrawTextCentresEachLineOnXWithTheBaselineAtY)
{
    sdFont font;
    font.createBuiltIn();
    sdBitmap target;
    target.create(120, 40, 0, nullptr, -1, 0);
    // The last byte, 0xC5, takes a glyph from the upper half of the byte range through drawing as
    // well.
    target.drawText("Hi there!\nAb\xC5", font, 60, 20, kNoTint, kTextCentre, 0, 12, 255);
    // Baseline 20 gives a first line top of 11 and a second of 25, so the second line ends at row
    // 38 and both fit in the 40 rows.
    const auto expected = expectedCentred(font, {"Hi there!", "Ab\xC5"}, 60, 20 - 9, 120, 40);
    const auto drawn = imagingtest::pixelsOf(target);
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(drawn[i], expected[i]) << "x " << i % 120 << " y " << i / 120;

    // Right anchoring ends the line at x.
    sdBitmap right;
    right.create(120, 40, 0, nullptr, -1, 0);
    right.drawText("Ab", font, 100, 20, kNoTint, kTextRight, 0, 12, 255);
    const sdGlyphTable& t = *font.getGlyphTable();
    const int32_t width = t.glyphFor('A').advance + t.glyphFor('b').advance;
    const sdGlyph& a = t.glyphFor('A');
    // Right anchoring puts A's left edge at 100 minus both advances. The line top is 11 again, and
    // row 6 of the glyph is read at the same offset in the font image.
    EXPECT_EQ(pixelAt(right, 100 - width, 11 + a.y + 6), font.getImage()->row(a.y + 6)[a.x]) << "A's bottom-left";
}

TEST(BitmapTest, ALongTextIsDrawnCompletely)
{
    sdFont font;
    font.createBuiltIn();
    const std::string text(600, 'x');
    const int32_t advance = font.getGlyphTable()->glyphFor('x').advance;
    sdBitmap target;
    target.create(uint32_t(600 * advance + 10), 14, 0, nullptr, -1, 0);
    target.drawText(text.c_str(), font, 0, 9, kNoTint, 0, 0, 12, 255);
    // Centring on advance / 2 subtracts the same halved width again, so the pen starts at column 0
    // for odd advances too.
    const std::vector<uint32_t> one = expectedCentred(font, {"x"}, advance / 2, 0, advance, 14);
    // The 600th glyph is where the first one would be, 599 advances on.
    for (int32_t y = 0; y < 14; ++y)
        for (int32_t x = 0; x < advance; ++x)
            ASSERT_EQ(pixelAt(target, 599 * advance + x, y), one[size_t(y) * size_t(advance) + size_t(x)]) << x << "," << y;
}

TEST(BitmapTest, DrawTextInRectClipsToTheBoxAndPutsTheClipBack)
{
    sdFont font;
    font.createBuiltIn();
    sdBitmap target;
    imagingtest::makeBitmap(target, 80, 30, [](int32_t, int32_t) { return imagingtest::kSentinel; });
    // The clip differs from the full bitmap, so a call that merely reset it to the bitmap's bounds
    // would fail the comparison below.
    imagingtest::setClip(target, 2, 3, 70, 25);
    int32_t before[4];
    target.getClipRect(before);
    // The box is left, top, width and height: columns 10 to 29 and rows 5 to 13. The text starts
    // at (4, 2), outside it, so glyphs have to be cut at its edges.
    const int32_t box[4] = {10, 5, 20, 9};
    target.drawTextInRect("WWWWWWWW", font, 4, 2, box, kNoTint, kTextClipToBox, 0, 12, 255);
    int32_t after[4];
    target.getClipRect(after);
    // The vectors compare the four values; comparing the arrays themselves would compare their
    // addresses.
    EXPECT_EQ(std::vector<int32_t>(after, after + 4), std::vector<int32_t>(before, before + 4));
    // Counting changed pixels inside the box keeps the test from passing when nothing is drawn at
    // all.
    int32_t changedInside = 0;
    for (int32_t y = 0; y < 30; ++y)
        for (int32_t x = 0; x < 80; ++x)
        {
            const bool inside = x >= 10 && x < 30 && y >= 5 && y < 14;
            if (!inside)
                EXPECT_EQ(pixelAt(target, x, y), imagingtest::kSentinel) << x << "," << y;
            else
                changedInside += pixelAt(target, x, y) != imagingtest::kSentinel;
        }
    EXPECT_GT(changedInside, 0);

    // The box replaces the clip rather than narrowing it: a box outside the clip still draws.
    imagingtest::setClip(target, 0, 0, 5, 5);
    const int32_t outside[4] = {40, 0, 40, 30};
    target.drawTextInRect("W", font, 40, 0, outside, kNoTint, kTextClipToBox, 0, 12, 255);
    const sdGlyph& w = font.getGlyphTable()->glyphFor('W');
    // Here y is the line top and not the baseline, so with y 0 the first row of W's box is row
    // w.y.
    EXPECT_NE(pixelAt(target, 40, w.y), imagingtest::kSentinel);
}

TEST(BitmapTest, ModeFivePaintsTheTintThroughTheGlyphsAlpha)
{
    sdFont font;
    font.createBuiltIn();
    sdBitmap target;
    imagingtest::makeBitmap(target, 20, 14, [](int32_t, int32_t) { return 0xFF102030u; });
    // Baseline 9 puts the line top at row 0, so a bitmap row and its font image row have the same
    // number below.
    target.drawText("H", font, 0, 9, 0x00F08040, 0, 0, 5, 200);
    const sdGlyph& h = font.getGlyphTable()->glyphFor('H');
    // blend(c, d, w) per channel with w = glyph alpha × 200 / 256; the alpha byte becomes 0.
    auto blend = [](uint32_t c, uint32_t d, uint32_t w) {
        const uint32_t t = c * w + d * (255 - w);
        // Divides by 255 using shifts. For alpha 255, w is 255 × 200 / 256 = 199, and blending
        // 0xF0 over 0x10 gives t = 48656 and a result of 190.
        return (t + (t >> 8) + 1) >> 8;
    };
    for (int32_t y = 0; y < 14; ++y)
        for (int32_t x = 0; x < 20; ++x)
        {
            // The whole glyph box counts, even where the glyph is transparent: there w is 0 and
            // the colour stays 0x102030, but the alpha byte still drops from 0xFF to 0.
            const bool box = x < h.width && y >= h.y && y < h.y + h.height;
            uint32_t expected = 0xFF102030u;
            if (box)
            {
                const uint32_t glyphAlpha = font.getImage()->row(y)[h.x + x] >> 24;
                const uint32_t w = glyphAlpha * 200 / 256;
                expected = blend(0xF0, 0x10, w) << 16 | blend(0x80, 0x20, w) << 8 | blend(0x40, 0x30, w);
            }
            EXPECT_EQ(pixelAt(target, x, y), expected) << x << "," << y;
        }
}

TEST(BitmapTest, DrawTextAtScaleTwoConvertsToPixelsAndNudgesCentredText)
{
    // A 2× font image: one glyph box 4 × 8 at column 2 (glyph 0), so any byte draws it.
    FontImage image(10, 12);
    image.glyph(2, 4, 0, 8);
    sdFont font;
    ASSERT_TRUE(image.load(font, 2.0f, 0));
    sdBitmap target;
    target.create(40, 24, 0, nullptr, -1, 0);
    target.setScale(2.0f);
    // Logical (10, 10) is pixel (20, 20); the baseline there puts image row 0 at 20 − 8 (ascent 9 made even).
    target.drawText("\x7F", font, 10, 10, kNoTint, 0, 0, 12, 255);
    // The box fills columns 20 to 23 and rows 12 to 19. The probes take two opposite corners and
    // the pixels just past the left and top edges.
    EXPECT_EQ(pixelAt(target, 20, 12), kInk);
    EXPECT_EQ(pixelAt(target, 19, 12), 0u);
    EXPECT_EQ(pixelAt(target, 23, 19), kInk);
    EXPECT_EQ(pixelAt(target, 20, 11), 0u);

    // Centred at a scale other than 1 the origin moves one pixel right, 21 − 200002 / 2, and even centring
    // of the 4-pixel line in the 200002-pixel box ((200002 − 4) / 2 = 99999, made 99998) moves it back:
    // columns 18 to 21, centred on pixel 20.
    sdBitmap centred;
    centred.create(40, 24, 0, nullptr, -1, 0);
    centred.setScale(2.0f);
    centred.drawText("\x7F", font, 10, 10, kNoTint, kTextCentre, 0, 12, 255);
    EXPECT_EQ(pixelAt(centred, 18, 12), kInk);
    EXPECT_EQ(pixelAt(centred, 21, 12), kInk);
    EXPECT_EQ(pixelAt(centred, 17, 12), 0u);
    EXPECT_EQ(pixelAt(centred, 22, 12), 0u);
}

// --- measuring ----------------------------------------------------------------------------

TEST(TextExtentTest, UnboundedWidthMeasuresTheWidestLine)
{
    sdFont font;
    font.createBuiltIn();
    const sdGlyphTable& t = *font.getGlyphTable();
    auto width = [&](const std::string& s) {
        int32_t w = 0;
        for (char c : s)
            w += advanceOf(t, c);
        return w;
    };
    sdTextExtent extent;
    extent.measure("ab\nabcd\nc", font, -1, -1, 0, 0);
    EXPECT_EQ(extent.getWidth(), width("abcd"));
    EXPECT_EQ(extent.getHeight(), 3 * 14);

    // Empty and null texts still count as one line, so the height is 14 and not 0.
    extent.measure("", font, -1, -1, 0, 0);
    EXPECT_EQ(extent.getWidth(), 0);
    EXPECT_EQ(extent.getHeight(), 14);
    extent.measure(nullptr, font, -1, -1, 0, 0);
    EXPECT_EQ(extent.getHeight(), 14);

    extent.measure("abcd", font, 50, 30, 0, 0);
    EXPECT_EQ(extent.getWidth(), 50) << "a requested size is reported as it is";
    EXPECT_EQ(extent.getHeight(), 30);
}

TEST(TextExtentTest, SizesAreReportedInLogicalUnitsOfTheFontsScale)
{
    FontImage image(30, 24);
    image.glyph(2, 20, 0, 24);
    sdFont font;
    ASSERT_TRUE(image.load(font, 2.0f, 0));
    sdTextExtent extent;
    extent.measure("x", font, 200, -1, 0, 0);
    // The requested width is in pixels while the getters answer in logical units, so 200 at scale
    // 2 comes back as 100.
    EXPECT_EQ(extent.getWidth(), 100);
    // The line height is cut to whole pixels before it is halved: 24 × 1.2 = 28.8 becomes 28, then
    // 14.
    EXPECT_EQ(extent.getHeight(), int32_t(24 * 1.2f) / 2);
    extent.measure("\x7F\x7F", font, -1, -1, 0, 0);
    EXPECT_EQ(extent.getWidth(), 20) << "two 20-pixel glyphs";
}

TEST(TextExtentTest, LayingOutAgainReusesTheBuffersAndMeasuresAnew)
{
    sdFont font;
    font.createBuiltIn();
    sdTextExtent extent;
    extent.measure("abcdef", font, -1, -1, 0, 0);
    const int32_t width = extent.getWidth();
    // The pointer is kept only to be compared, since a later layout may replace the buffer it
    // points to.
    const sdPlacedGlyph* buffer = extent.getLayout()->glyphs;
    // A null text keeps the one laid out before and changes only the letter spacing, here to 2.
    extent.layout(nullptr, 2);
    EXPECT_EQ(extent.getLayout()->glyphs, buffer);
    EXPECT_EQ(extent.getWidth(), width + 6 * 2) << "a new spacing after each of six glyphs";
    extent.layout("abc");
    EXPECT_EQ(extent.getLayout()->glyphs, buffer) << "a shorter text fits the buffers";
    EXPECT_EQ(extent.getLayout()->placedCount, 3);
    extent.layout("abcdefghijkl");
    // Twelve glyphs may outgrow buffers made for six, so only the count is checked and not the
    // address.
    EXPECT_EQ(extent.getLayout()->placedCount, 12);
    extent.release();
    EXPECT_EQ(extent.getWidth(), 0);
}
