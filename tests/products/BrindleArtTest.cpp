// Brindle's art and font as the build draws them (tools/brindleart): read back
// with libpng and checked against the geometry the window script's layout
// relies on, and the font scanned by the library's own glyph scan.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "../imaging/PngTestSupport.h"
#include "BrindleProductFiles.h"
#include "imaging/Font.h"

namespace
{

/** A generated PNG as libpng reads it. */
struct Picture
{
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;

    uint32_t at(int64_t x, int64_t y) const { return pixels[size_t(y) * width + size_t(x)]; }
};

pngtest::Bytes fileBytes(const std::string& name)
{
    std::ifstream in(brindleArtPath(name), std::ios::binary);
    return pngtest::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Picture picture(const std::string& name)
{
    Picture p;
    p.pixels = pngtest::referencePixels(fileBytes(name), p.width, p.height);
    return p;
}

uint32_t channel(uint32_t pixel, int shift)
{
    return (pixel >> shift) & 0xFF;
}

/** Opaque and light in every channel: the pointer. */
bool bright(uint32_t pixel)
{
    return channel(pixel, 24) == 255 && channel(pixel, 16) > 200 && channel(pixel, 8) > 200 && channel(pixel, 0) > 200;
}

/** Opaque and dark in every channel: the knob's body. */
bool dark(uint32_t pixel)
{
    return channel(pixel, 24) == 255 && channel(pixel, 16) < 80 && channel(pixel, 8) < 80 && channel(pixel, 0) < 80;
}

/** Opaque, red well above blue: the value arc. */
bool amber(uint32_t pixel)
{
    return channel(pixel, 24) == 255 && channel(pixel, 16) > 180 && channel(pixel, 0) < 100;
}

// The knob's geometry in window units, as "BrindleLayout.lua" states it for the script and the window tests.
constexpr double kFrame = 64.0;
constexpr double kTipRadius = 16.0;
constexpr double kArcMiddleRadius = 29.0; // inside the value arc's band (27 to 31)
using std::numbers::pi;

/** The pixel at radius r and angle degrees (clockwise from 12 o'clock) of knob frame i, at scale s. */
uint32_t knobPixel(const Picture& strip, int frame, double degrees, double r, int s)
{
    const double a = degrees * pi / 180.0;
    const double cx = kFrame / 2 + r * std::sin(a);
    const double cy = frame * kFrame + kFrame / 2 - r * std::cos(a);
    return strip.at(int64_t(std::floor(cx * s)), int64_t(std::floor(cy * s)));
}

} // namespace

TEST(BrindleArtTest, KnobFramesPointAtTheirValueAndLightTheArcUpToIt)
{
    for (const int s : {1, 2})
    {
        SCOPED_TRACE(s);
        const Picture strip = picture(s == 1 ? "knob__fc64.png" : "knob__fc64_2x.png");
        ASSERT_EQ(strip.width, 64u * s);
        ASSERT_EQ(strip.height, 64u * 64u * s);
        for (const int frame : {0, 1, 16, 31, 32, 47, 62, 63})
        {
            SCOPED_TRACE(frame);
            const double angle = -135.0 + 270.0 * frame / 63.0;
            EXPECT_TRUE(bright(knobPixel(strip, frame, angle, kTipRadius, s)));
            EXPECT_TRUE(dark(knobPixel(strip, frame, angle + 180.0, kTipRadius, s)));
            // The arc is lit from the start to a little before the pointer, and dark a little after it.
            if (frame > 2)
            {
                EXPECT_TRUE(amber(knobPixel(strip, frame, angle - 6.0, kArcMiddleRadius, s)));
            }
            if (frame < 61)
            {
                EXPECT_FALSE(amber(knobPixel(strip, frame, angle + 6.0, kArcMiddleRadius, s)));
            }
            // Around the knob the frame is transparent.
            EXPECT_EQ(channel(strip.at(0, int64_t(frame * 64 * s)), 24), 0u);
        }
    }
}

TEST(BrindleArtTest, KnobRingIsOneDevicePixelAtEitherDensity)
{
    // The ring's top, straight above the centre of frame 0: one pixel row of ring colour between the body and the
    // transparent gap inside the arc's track.
    for (const int s : {1, 2})
    {
        SCOPED_TRACE(s);
        const Picture strip = picture(s == 1 ? "knob__fc64.png" : "knob__fc64_2x.png");
        const int64_t x = 32 * s, ringRow = 8 * s; // body radius 24 below the centre row 32
        const uint32_t ring = strip.at(x, ringRow);
        EXPECT_EQ(channel(ring, 24), 255u);
        EXPECT_GT(channel(ring, 8), 100u) << std::hex << ring;
        EXPECT_LT(channel(strip.at(x, ringRow - 1), 24), 64u) << "outside the ring";
        EXPECT_TRUE(dark(strip.at(x, ringRow + 1))) << "the body inside it";
    }
}

TEST(BrindleArtTest, SwitchStripShowsOffThenOn)
{
    for (const int s : {1, 2})
    {
        SCOPED_TRACE(s);
        const Picture strip = picture(s == 1 ? "switch__fc2.png" : "switch__fc2_2x.png");
        ASSERT_EQ(strip.width, 48u * s);
        ASSERT_EQ(strip.height, 48u * s);
        // The light thumb sits left when off, right when on; the track of "on" is amber.
        EXPECT_TRUE(bright(strip.at(12 * s, 12 * s)));
        EXPECT_FALSE(bright(strip.at(36 * s, 12 * s)));
        EXPECT_TRUE(bright(strip.at(36 * s, 36 * s)));
        EXPECT_TRUE(amber(strip.at(14 * s, 30 * s)));
        EXPECT_FALSE(amber(strip.at(24 * s, 12 * s)));
    }
}

TEST(BrindleArtTest, PanelIsOpaqueAtTheWindowSize)
{
    for (const int s : {1, 2})
    {
        SCOPED_TRACE(s);
        const Picture panel = picture(s == 1 ? "brindle_panel.png" : "brindle_panel_2x.png");
        ASSERT_EQ(panel.width, 800u * s);
        ASSERT_EQ(panel.height, 480u * s);
        size_t translucent = 0;
        for (const uint32_t p : panel.pixels)
            translucent += channel(p, 24) != 255;
        EXPECT_EQ(translucent, 0u);
        // A quiet gradient: lighter at the top than at the bottom, dark throughout.
        const uint32_t top = panel.at(400 * s, 60 * s), bottom = panel.at(400 * s, 470 * s);
        EXPECT_GT(channel(top, 8), channel(bottom, 8));
        EXPECT_TRUE(dark(top));
    }
}

TEST(BrindleArtTest, FontScansToTheWholeCharacterListAtBothScales)
{
    const std::vector<uint8_t> list = sdFont::buildCharList(2047);
    for (const int s : {1, 2})
    {
        SCOPED_TRACE(s);
        const pngtest::Bytes bytes = fileBytes(s == 1 ? "gen_font9.png" : "gen_font9_2x.png");
        sdFont font;
        ASSERT_TRUE(font.loadPNG(int32_t(bytes.size()), bytes.data(), kLetterSpacingFromImage, float(s)));
        const sdGlyphTable& table = *font.getGlyphTable();
        ASSERT_EQ(table.glyphs.size(), 192u);
        // 16 units high, the baseline three quarters down: 12 units (24 pixels at 2×, already even).
        EXPECT_EQ(table.imageHeight, 16 * s);
        EXPECT_EQ(table.ascent, 12 * s);
        EXPECT_EQ(font.getHeight(), 16);
        EXPECT_EQ(font.getAscent(), 12);
        // The band spans the accents of the capitals down to the descenders and ends above the last row.
        EXPECT_LE(table.bandTop, 2 * s);
        EXPECT_GE(table.bandTop + table.bandHeight, 14 * s);
        EXPECT_LE(table.bandTop + table.bandHeight, 16 * s);

        // Every code its own glyph, left to right, the first at the margin plus the letter spacing (1 unit).
        EXPECT_EQ(table.glyphs[0].x, 33 * s);
        for (size_t i = 1; i < table.glyphs.size(); ++i)
        {
            EXPECT_GT(table.glyphs[i].x, table.glyphs[i - 1].x + table.glyphs[i - 1].width) << "code " << int(list[i]);
            EXPECT_GT(table.glyphs[i].width, 0) << "code " << int(list[i]);
        }
        const sdGlyph& a = table.glyphFor('A');
        EXPECT_EQ(a.advance, a.width + s);
        EXPECT_EQ(a.y + a.height, table.ascent) << "capitals stand on the baseline";
        // The two strokes of '"' are one glyph, and the space advances by its bar alone.
        const sdGlyph& quote = table.glyphFor('"');
        EXPECT_GE(quote.width, 3 * s);
        EXPECT_LT(table.glyphFor('#').x - quote.x, 12 * s) << "no glyph between them";
        const sdGlyph& space = table.glyphFor(' ');
        EXPECT_EQ(space.advance, space.width);
        EXPECT_GE(space.width, 2 * s);
    }
}

TEST(BrindleArtTest, FontHidesItsBridgesAndBarsFromTheGlyphBlend)
{
    // Pixels that only join a glyph's columns or mark a space have alpha 1: the glyph blend paints them with
    // weight 0. Everything else of the space's and the quote's boxes is either that or background.
    const Picture font = picture("gen_font9.png");
    sdFont scanned;
    const pngtest::Bytes bytes = fileBytes("gen_font9.png");
    ASSERT_TRUE(scanned.loadPNG(int32_t(bytes.size()), bytes.data(), kLetterSpacingFromImage, 1.0f));
    const sdGlyph& space = scanned.getGlyphTable()->glyphFor(' ');
    for (int32_t x = space.x; x < space.x + space.width; ++x)
        for (int32_t y = 0; y < 16; ++y)
            EXPECT_LE(channel(font.at(x, y), 24), 1u) << x << ", " << y;
    EXPECT_EQ(font.at(0, 0), 0u) << "a transparent background";
}
