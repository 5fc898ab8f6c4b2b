/*
 * These tests follow a font from its character list through the glyph scan to the layout of text.
 * The list fixes the order in which glyphs are matched to the ink found in the image, and the
 * resulting table supplies the widths, advances and offsets that layout uses. Font images are
 * drawn in memory, so each expected position can be worked out from the columns inked. The layout
 * tests take their expectations from the built-in font's own advances.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../tools/builtinfont/BuiltInFontPacker.h"
#include "FontTestSupport.h"
#include "imaging/Bitmap.h"
#include "imaging/Font.h"
#include "imaging/Text.h"

using namespace fonttest;

TEST(FontTest, CharListGroupsFollowTheMask)
{
    const auto all = sdFont::buildCharList(2047);
    // The count is 127, the space, 94 characters from 0x21 to 0x7E, 96 from 0xA0 to 0xFF, and the
    // ending 0.
    ASSERT_EQ(all.size(), 193u);
    EXPECT_EQ(all[0], 127);
    EXPECT_EQ(all[1], 32);
    EXPECT_EQ(all[2], 0x21);
    EXPECT_EQ(all[95], 0x7E);
    EXPECT_EQ(all[96], 0xA0);
    EXPECT_EQ(all[191], 0xFF);
    EXPECT_EQ(all[192], 0);

    EXPECT_EQ(sdFont::buildCharList(2 | 8), (std::vector<uint8_t>{32, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0}));
    // After 127 come the six Swedish letters in Latin-1, each lower-case letter before its
    // capital.
    EXPECT_EQ(sdFont::buildCharList(2048 | 1), (std::vector<uint8_t>{127, 0xE5, 0xC5, 0xE4, 0xC4, 0xF6, 0xD6, 0}));
    // That is 95 characters and the ending 0, so the letters of 2048 are not appended.
    EXPECT_EQ(sdFont::buildCharList(1024 | 2048).size(), 0xFF - 0xA1 + 2u) << "1024 ends the list";
}

TEST(FontTest, BuiltInFontHas192GlyphsWhereTheyBelong)
{
    sdFont font;
    font.createBuiltIn();
    const sdGlyphTable& t = *font.getGlyphTable();
    ASSERT_EQ(t.glyphs.size(), 192u);
    EXPECT_EQ(t.highestChar, 0xFF);
    // Looks a glyph up by its byte through the table's map, which also tests that map.
    auto at = [&](uint8_t c) { return t.glyphs[t.charToGlyph[c]]; };
    // The positions chain: the box starts at column 1 and is 5 wide, so after one blank column the
    // space starts at 7, and 7 + 4 + 1 = 12 is the exclamation mark.
    EXPECT_EQ(at(127).x, 1);
    EXPECT_EQ(at(127).width, 5);
    EXPECT_EQ(at(127).height, 6);
    EXPECT_EQ(at(' ').x, 7);
    EXPECT_EQ(at(' ').width, 4);
    EXPECT_EQ(at(' ').y, 9);
    EXPECT_EQ(at('!').x, 12);
    EXPECT_EQ(at('!').width, 1);
    EXPECT_EQ(at(0xFF).x, 1126);
    EXPECT_EQ(at(0xFF).width, 4);
    // Every glyph was found by the scan: one blank column after the one before.
    for (size_t i = 1; i < t.glyphs.size(); ++i)
        EXPECT_EQ(t.glyphs[i].x, t.glyphs[i - 1].x + t.glyphs[i - 1].width + 1) << i;
    for (const sdGlyph& g : t.glyphs)
        EXPECT_EQ(g.advance, g.width);
    EXPECT_EQ(t.bandTop, 0);
    EXPECT_EQ(t.bandHeight, 12);
    EXPECT_EQ(t.ascent, 9);
    EXPECT_EQ(font.getHeight(), 12);
    EXPECT_EQ(font.getAscent(), 9);
    // Lines are 14 pixels apart, two more than the band's 12 rows. The layout tests below rely on
    // this step.
    EXPECT_EQ(Layout(t, "", 100, 100, 0, 0).result.height, 14) << "line height";

    const sdImage& image = *font.getImage();
    EXPECT_EQ(image.fFlags, uint32_t(kImagePixelsOwned));
    // The image is 1136 pixels wide, so this is column 1 of row 4.
    EXPECT_EQ(image.fPixels[size_t(4) * 1136 + 1], 0xFFAAAAAAu) << "the box's top-left corner";
    EXPECT_EQ(image.fPixels[0], 0u);
}

// The text source and the compiled table must change together: editing the glyph drawings without
// regenerating the table fails here. The packer reports bad input by answering no bytes.
TEST(FontTest, GeneratorReproducesTheCheckedInTable)
{
    std::ifstream in(std::string(TAMBER_SOURCE_DIR) + "/tools/builtinfont/glyphs.txt");
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    const auto bits = builtinfont::pack(text.str(), error);
    ASSERT_EQ(bits.size(), kBuiltInFontBytes) << error;
    EXPECT_EQ(bits, std::vector<uint8_t>(kBuiltInFontBits, kBuiltInFontBits + kBuiltInFontBytes));

    EXPECT_TRUE(builtinfont::pack(text.str() + "\nglyph 0x00\n#\n", error).empty()) << "a glyph of one row";
    EXPECT_TRUE(builtinfont::pack("glyph 0x7F\n" + std::string(12 * 4, '.'), error).empty());
}

TEST(FontTest, AscentIsThreeQuartersOfTheImageMadeEvenAtOtherScales)
{
    struct Case
    {
        int32_t height;
        float scale;
        int32_t ascent, logicalHeight;
        uint8_t evenCentring;
    };
    // Three quarters of 66 is 49 after rounding down, made even to 48 at scale 2. At scale 1 the
    // 48 from 65 needs no such step.
    const Case cases[] = {{64, 1.0f, 48, 64, 0}, {66, 2.0f, 48, 33, 1}, {24, 2.0f, 18, 12, 1}, {65, 1.0f, 48, 65, 0}};
    for (const Case& c : cases)
    {
        FontImage image(20, c.height);
        // The ink fills the full height, which leaves no free row for a band, so the ascent and
        // height checked here come from the image's own height.
        image.glyph(1, 3, 0, c.height);
        sdFont font;
        ASSERT_TRUE(image.load(font, c.scale));
        EXPECT_EQ(font.getGlyphTable()->ascent, c.ascent) << c.height;
        EXPECT_EQ(font.getGlyphTable()->evenCentring, c.evenCentring);
        EXPECT_EQ(font.getHeight(), c.logicalHeight);
        EXPECT_EQ(font.getAscent(), int32_t(c.ascent / c.scale));
        EXPECT_EQ(font.getImage()->fFlags & kImageRecordOwned, 0u);
    }
}

TEST(FontTest, LetterSpacingComesFromTheLeftMarginAndTheSpaceLosesItsScaleInPixels)
{
    // Glyphs of widths 3 (glyph 0), 6 (the space bar), 1 and 4 from a left margin; the rest copy glyph 0.
    // The spacing is the margin less 32 pixels per unit of scale; the space loses ⌈scale⌉ pixels.
    struct Case
    {
        int32_t margin;
        float scale;
        int32_t spacing, correction;
    };
    // The margins give 34 - 32 = 2, 70 - 64 = 6 and 34 - 64 = -30. The space's advance is then 6 +
    // 2 - 1 = 7, 6 + 6 - 2 = 10 and 6 - 30 = -24, the last left uncorrected because it is not
    // positive.
    for (const Case& c : {Case{34, 1.0f, 2, 1}, Case{70, 2.0f, 6, 2}, Case{34, 2.0f, -30, 0}})
    {
        FontImage image(c.margin + 50, 10);
        // One blank column must separate neighbours, because the scan takes touching columns as
        // one glyph: 3 wide from the margin, then the next at margin + 4.
        image.glyph(c.margin, 3, 2, 8);
        image.glyph(c.margin + 4, 6, 7, 8);
        image.glyph(c.margin + 11, 1, 2, 8);
        image.glyph(c.margin + 13, 4, 3, 8);
        sdFont font;
        ASSERT_TRUE(image.load(font, c.scale));
        const sdGlyphTable& t = *font.getGlyphTable();
        EXPECT_EQ(t.glyphs[0].advance, 3 + c.spacing);
        EXPECT_EQ(t.glyphs[1].advance, 6 + c.spacing - c.correction) << "the space (only a positive one shrinks)";
        EXPECT_EQ(t.glyphs[2].advance, 1 + c.spacing);
        EXPECT_EQ(t.glyphs[3].advance, 4 + c.spacing);
        EXPECT_EQ(t.glyphs[3].x, c.margin + 13);
        EXPECT_EQ(t.glyphs[3].y, 3);
        EXPECT_EQ(t.glyphs[3].height, 5);
        // The offset equals the glyph's row in the image, although the band starts at row 2.
        EXPECT_EQ(t.glyphs[3].yOffset, 3);
        // Only four runs of ink exist for 192 characters, so the remaining entries repeat glyph 0,
        // including its advance.
        for (size_t i = 4; i < t.glyphs.size(); ++i)
        {
            EXPECT_EQ(t.glyphs[i].x, c.margin) << i;
            EXPECT_EQ(t.glyphs[i].advance, t.glyphs[0].advance) << i;
        }
        sdFont fixed;
        // A spacing passed in replaces the one measured from the margin, so the margin has no
        // effect on this advance.
        ASSERT_TRUE(image.load(fixed, 1.0f, 5));
        EXPECT_EQ(fixed.getGlyphTable()->glyphs[3].advance, 4 + 5);
    }
}

TEST(FontTest, BandRunsFromTheFirstInkedRowToOnePastTheFirstFreeRow)
{
    FontImage image(40, 8);
    image.glyph(2, 3, 2, 6);
    image.glyph(7, 2, 3, 5);
    sdFont font;
    ASSERT_TRUE(image.load(font));
    const sdGlyphTable& t = *font.getGlyphTable();
    EXPECT_EQ(t.bandTop, 2);
    // Ink covers rows 2 to 5 and row 6 is the first free one. The band includes that row: 7 - 2 =
    // 5.
    EXPECT_EQ(t.bandHeight, 5);
    EXPECT_EQ(t.rowsBelow, 0);
    EXPECT_EQ(t.glyphs[1].y, 3);
    EXPECT_EQ(t.glyphs[1].height, 2);

    // Ink below a free row is outside the band: columns inked only there do not count.
    FontImage split(40, 8);
    split.glyph(2, 3, 1, 3);
    split.glyph(10, 2, 6, 8);
    // The font is loaded a second time, so the table is fetched again below rather than read
    // through the earlier reference.
    ASSERT_TRUE(split.load(font));
    EXPECT_EQ(font.getGlyphTable()->bandTop, 1);
    EXPECT_EQ(font.getGlyphTable()->bandHeight, 3);
    // The second character finds no ink in the band and so repeats glyph 0 at column 2.
    EXPECT_EQ(font.getGlyphTable()->glyphs[1].x, 2) << "the columns inked below the band are no glyph";
}

// Loading still succeeds for such images and gives the full number of glyphs, so layout and
// drawing must cope with glyphs of size 0.
TEST(FontTest, AnImageWithoutUsableInkGivesZeroSizeGlyphs)
{
    FontImage blank(30, 10);
    FontImage noBand(30, 10);
    noBand.glyph(3, 2, 4, 10); // ink from row 4 to the last row: no free row below it
    for (const FontImage* image : {&blank, &noBand})
    {
        sdFont font;
        ASSERT_TRUE(image->load(font, 1.0f, 3));
        const sdGlyphTable& t = *font.getGlyphTable();
        ASSERT_EQ(t.glyphs.size(), 192u);
        for (const sdGlyph& g : t.glyphs)
        {
            EXPECT_EQ(g.width, 0);
            EXPECT_EQ(g.height, 0);
        }
        const Layout layout(t, "abc", 100, 100, 3, 0);
        EXPECT_EQ(layout.result.width, 3 * (3 + 3)) << "letter spacing only: the advances and the layout's own";

        sdBitmap target;
        target.create(40, 20, 0, nullptr, -1, 0);
        target.drawText("abc", font, 5, 15, 0xFFFFFF, 0, 0, 12, 255);
        // All 40 * 20 pixels must still be 0.
        EXPECT_EQ(std::count(target.getPixels(), target.getPixels() + 800, 0u), 800);
    }
}

TEST(FontTest, AnUndecodableImageLeavesAnEmptyFont)
{
    sdFont font;
    // Starting from a working font shows that a failed load drops the old image instead of keeping
    // it.
    font.createBuiltIn();
    const uint8_t junk[20] = {'n', 'o', 't'};
    EXPECT_FALSE(font.loadPNG(sizeof junk, junk, kLetterSpacingFromImage, 1.0f));
    EXPECT_EQ(font.getImage(), nullptr);
    EXPECT_EQ(font.getHeight(), 0);
    sdBitmap target;
    target.create(10, 10, 0, nullptr, -1, 0);
    target.drawText("abc", font, 0, 9, 0xFFFFFF, 0, 0, 12, 255);
    EXPECT_EQ(std::count(target.getPixels(), target.getPixels() + 100, 0u), 100);
    sdTextExtent extent;
    extent.measure("abc", font, -1, -1, 0, 0);
    EXPECT_EQ(extent.getWidth(), 0);
    EXPECT_EQ(extent.getHeight(), 0);
}

// --- layout --------------------------------------------------------------------------------

namespace
{
// Holds a ready built-in font and adds up its advances, so that expected positions follow the font
// instead of being fixed numbers. The sums contain no extra letter spacing.
struct BuiltIn
{
    sdFont font;
    BuiltIn() { font.createBuiltIn(); }
    const sdGlyphTable& table() const { return *font.getGlyphTable(); }
    int32_t adv(char c) const { return advanceOf(table(), c); }
    int32_t width(const std::string& s) const
    {
        int32_t w = 0;
        for (char c : s)
            w += adv(c);
        return w;
    }
};
} // namespace

TEST(FontTest, WrappingEndsTheLineBeforeAWordThatDoesNotFitAndDropsItsSpace)
{
    const BuiltIn b;
    // Room for "ab" and its space, not for "cd" after them.
    const int32_t box = b.width("ab") + b.adv(' ');
    const Layout layout(b.table(), "ab cd", box, 1000, 0, kTextWrap);
    // The space is not placed, so entry 2 is the 'c', while its index 3 is the byte's offset in
    // the text.
    ASSERT_EQ(layout.result.placedCount, 4);
    EXPECT_EQ(layout[2].x, 0);
    // A glyph's y is the top of its line plus the glyph's own offset.
    EXPECT_EQ(layout[2].y, 14 + b.table().glyphFor('c').yOffset);
    EXPECT_EQ(layout[2].index, 3);
    EXPECT_EQ(layout.result.height, 28);
    EXPECT_EQ(layout.result.width, std::max(b.width("ab"), b.width("cd")));
    // Right-aligned, the first line shows its width without the space.
    const Layout right(b.table(), "ab cd", box, 1000, 0, kTextWrap | kTextRight);
    EXPECT_EQ(right[0].x, box - b.width("ab"));
    EXPECT_EQ(right[2].x, box - b.width("cd"));
}

TEST(FontTest, SpacesAddTheirAdvanceAndControlBytesAreGlyphsOfTheirWord)
{
    const BuiltIn b;
    const Layout two(b.table(), "a  b", 1000, 1000, 0, 0);
    EXPECT_EQ(two[1].x, b.adv('a') + 2 * b.adv(' '));
    const Layout spaced(b.table(), "a  b", 1000, 1000, 2, 0);
    // The extra spacing of 2 is added once, after the 'a', and not for the two spaces.
    EXPECT_EQ(spaced[1].x, b.adv('a') + 2 + 2 * b.adv(' '));

    const Layout tab(b.table(), "a\tb", 1000, 1000, 0, 0);
    // A tab does not move to a tab stop. It is placed as glyph 0 and takes that glyph's advance.
    ASSERT_EQ(tab.result.placedCount, 3);
    EXPECT_EQ(tab[1].srcX, 1) << "glyph 0, the box";
    EXPECT_EQ(tab[2].x, b.adv('a') + b.adv(127));
}

TEST(FontTest, CentringMovesByHalfTheRoomEvenWhenTheFontAsksForIt)
{
    // A font whose glyph 0 is 41 pixels wide: "\x7F" is a line of width 41.
    FontImage image(60, 6);
    image.glyph(1, 41, 0, 6);
    auto table = sdFont::buildGlyphTable(sdFont::buildCharList(2047).data(), 4, 0, 32, 0, 60, 6,
                                         image.pixels.data());
    // The room is 100 - 41 = 59, and half of it rounds down to 29. Right alignment uses all 59.
    EXPECT_EQ(Layout(*table, "\x7F", 100, 100, 0, kTextCentre)[0].x, 29);
    EXPECT_EQ(Layout(*table, "\x7F", 100, 100, 0, kTextCentre | kTextRight)[0].x, 29) << "centring wins";
    EXPECT_EQ(Layout(*table, "\x7F", 100, 100, 0, kTextRight)[0].x, 59);
    const Layout box(*table, "\x7F", 100, 100, 0, kTextCentre);
    EXPECT_EQ(box.result.boxX, 29);
    table->evenCentring = 1;
    // With even centring the glyph's 29 is lowered to 28.
    EXPECT_EQ(Layout(*table, "\x7F", 100, 100, 0, kTextCentre)[0].x, 28);
    EXPECT_EQ(Layout(*table, "\x7F", 100, 100, 0, kTextCentre).result.boxX, 29) << "the box is not made even";
}

TEST(FontTest, WithoutWrappingAnOverflowingLineKeepsWhatFitsAndSkipsToTheNextLine)
{
    const BuiltIn b;
    // "ab cde f\ngh": the box ends inside 'd'; 'c' fits, 'd', 'e' and "f" are not laid out.
    const int32_t box = b.width("ab") + b.adv(' ') + b.adv('c') + 2;
    const Layout layout(b.table(), "ab cde f\ngh", box, 1000, 0, 0);
    ASSERT_EQ(layout.result.placedCount, 5);
    EXPECT_EQ(layout[2].index, 3);
    EXPECT_EQ(layout[3].index, 9) << "the next line's 'g'";
    EXPECT_EQ(layout[3].x, 0);
    EXPECT_EQ(layout[3].y, 14 + b.table().glyphFor('g').yOffset);
    // A line that overflowed counts as wide as the box, not as wide as the glyphs it kept.
    EXPECT_EQ(layout.result.width, box);
}

TEST(FontTest, AWordWiderThanTheWrappingBoxCarriesOnWithoutLosingGlyphs)
{
    const BuiltIn b;
    const std::string word = "abcdefghijkl";
    const int32_t box = b.width("abcd");
    const Layout layout(b.table(), ("x " + word + " y").c_str(), box, 1000, 0, kTextWrap);
    // All twelve letters and the single letters around them must be placed. None may be lost where
    // the word is broken.
    ASSERT_EQ(layout.result.placedCount, int32_t(word.size()) + 2);
    int32_t lines = 0, previousY = -1;
    for (int32_t i = 1; i <= int32_t(word.size()); ++i)
    {
        const sdPlacedGlyph& g = layout[i];
        // The word starts at byte 2, after "x" and the space, and entry 0 is the "x", so entry 1
        // has index 2.
        EXPECT_EQ(g.index, i + 1);
        EXPECT_LE(g.x + g.width, box) << i;
        // Removing the glyph's own offset leaves the top of its line, so letters of different
        // heights on one line compare equal.
        const int32_t top = g.y - b.table().glyphFor(word[size_t(i - 1)]).yOffset;
        if (top != previousY)
        {
            ++lines;
            previousY = top;
            EXPECT_EQ(g.x, 0) << "a carried line starts at the left edge";
        }
    }
    // The box holds "abcd" exactly, so twelve letters need several lines.
    EXPECT_GE(lines, 3);
    EXPECT_EQ(layout.result.width, box);
}

// A null pointer is laid out like an empty string: one line of 14 pixels with no glyphs, even with
// wrapping and centring on.
TEST(FontTest, EmptyOrNullTextIsZeroWideAndOneLineHigh)
{
    const BuiltIn b;
    for (const char* text : {"", static_cast<const char*>(nullptr)})
    {
        const Layout layout(b.table(), text, 100, 100, 0, kTextWrap | kTextCentre);
        EXPECT_EQ(layout.result.width, 0);
        EXPECT_EQ(layout.result.height, 14);
        EXPECT_EQ(layout.result.placedCount, 0);
    }
}

TEST(FontTest, TheHeightLimitStopsAfterASpaceOrLineFeed)
{
    const BuiltIn b;
    // Two lines of 14 reach the limit of 28, so the 'c' is not placed.
    const Layout layout(b.table(), "a\nb\nc d", 100, 28, 0, 0);
    EXPECT_EQ(layout.result.placedCount, 2) << "the third line starts at the limit";
    // Wrapping puts "cc" on the line at 28 before the space after it meets the limit of 20.
    const Layout wrapped(b.table(), "aa bb cc dd", b.width("aa"), 20, 0, kTextWrap);
    EXPECT_EQ(wrapped.result.placedCount, 6);
    // The limit is compared only at a space or line feed. The line at 14 is below 20, so "cc"
    // still goes on a third line, and the height is 3 * 14 = 42. The space after "cc" then stops
    // the layout before "dd".
    EXPECT_EQ(wrapped.result.height, 42);
}
