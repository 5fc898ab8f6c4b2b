#pragma once
// Bitmap fonts. A font is an image in which the glyphs of a fixed character
// list stand side by side in one band of rows, and a glyph table found by
// scanning that image for ink: the background is the top-left pixel's
// colour, anything else is ink, and each run of inked columns is one glyph.
// A built-in 1136 × 12 font (light grey on transparent) stands in for a font
// resource that is missing or empty.
//
// Text is Latin-1: one byte, one glyph; codes the list lacks, and codes above
// its highest, draw glyph 0 (the unknown-character box of the built-in font).
//
// A font is read-only once loaded, so several threads may lay out, measure
// and draw with it at once. Laying text out, drawing and measuring it are in
// Text.h.

#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/Image.h"

struct sdPlacedGlyph;
struct sdTextLayout;

/** The built-in font's image: 1136 × 12 one-bit pixels, pixel i is bit i mod 32 of little-endian word i / 32. */
constexpr int32_t kBuiltInFontWidth = 1136;
constexpr int32_t kBuiltInFontHeight = 12;
constexpr size_t kBuiltInFontBytes = size_t(kBuiltInFontWidth) * kBuiltInFontHeight / 8;
extern const uint8_t kBuiltInFontBits[kBuiltInFontBytes];

/** The letter spacing that asks the glyph scan to take it from the image's left margin. */
constexpr int32_t kLetterSpacingFromImage = -6666;

/** One glyph: its ink box in the font image and how far it moves the pen. */
struct sdGlyph
{
    int32_t x = 0, y = 0;          ///< top-left of the ink box in the font image
    int32_t width = 0, height = 0; ///< size of the ink box
    int16_t xOffset = 0;           ///< always 0
    int16_t yOffset = 0;           ///< = y: the glyph is drawn at its own row of the image
    int16_t advance = 0;           ///< width + letter spacing
};

/** What a glyph scan finds in a font image. */
struct sdGlyphTable
{
    int32_t imageWidth = 0, imageHeight = 0;
    int32_t bandHeight = 0;             ///< bandBottom − bandTop; the line height derives from it
    int32_t bandTop = 0;                ///< first row of the glyph band
    int32_t rowsBelow = 0;              ///< imageHeight − 1 − bandBottom
    int32_t ascent = 0;                 ///< baseline below image row 0, font pixels
    uint8_t evenCentring = 0;           ///< centred lines move by even amounts only (fonts at a scale other than 1)
    uint16_t highestChar = 0;           ///< highest code of the character list
    std::vector<uint16_t> charToGlyph;  ///< highestChar + 1 entries; codes not listed map to 0
    std::vector<sdGlyph> glyphs;        ///< one per listed character

    /** The glyph a byte draws: glyph 0 above highestChar. */
    const sdGlyph& glyphFor(uint8_t c) const { return glyphs[c > highestChar ? 0 : charToGlyph[c]]; }
};

class sdFont
{
public:
    sdFont() = default;
    ~sdFont();
    sdFont(const sdFont&) = delete;
    sdFont& operator=(const sdFont&) = delete;

    /**
     * The character list of a group mask, ended by 0. Groups in order: 1: 127; 2: 32; 4: 0x21–0x2F;
     * 8: 0x30–0x39; 16: 0x3A–0x40; 32: 0x41–0x5A; 64: 0x5B–0x60; 128: 0x61–0x7A; 256: 0x7B–0x7E; 512: 0xA0;
     * 1024: 0xA1–0xFF, which ends the list; 2048 (only without 1024): 0xE5 0xC5 0xE4 0xC4 0xF6 0xD6.
     * Every font uses 2047: 192 codes.
     */
    static std::vector<uint8_t> buildCharList(uint32_t mask);

    /**
     * Scans a font image for the glyphs of a character list (ended by 0). letterSpacing kLetterSpacingFromImage
     * takes it from the first glyph's column less scaleBy32; spaceCorrection, when not 0, is taken off the
     * space's advance. An image without ink or without a usable band gets zero-size glyphs only.
     */
    static std::unique_ptr<sdGlyphTable> buildGlyphTable(const uint8_t* charList, int32_t ascent,
                                                         int32_t letterSpacing, int32_t scaleBy32,
                                                         int32_t spaceCorrection, int32_t width, int32_t height,
                                                         const uint32_t* pixels);

    /**
     * Releases, then loads a font image (PNG, BMP or TGA) at a scale (2.0 for double-resolution images):
     * ascent is three quarters of the image height (made even at a scale other than 1, which also sets
     * evenCentring), and the space's advance loses ⌈scale⌉ pixels. False when the image does not decode
     * (the font is then empty: it draws nothing and measures 0 × 0) or has no pixels.
     */
    bool loadPNG(int32_t size, const void* data, int32_t letterSpacing, float scale);
    /** Releases, then makes the built-in font: scale 1, ascent 9, letter spacing 0. */
    void createBuiltIn(int32_t unused = 0);
    /** Frees the image and the glyph table; the font is empty. */
    void release();

    /** Image height in logical units, 0 when empty. */
    int32_t getHeight() const;
    /** Ascent in logical units, 0 when empty. */
    int32_t getAscent() const;

    // --- layout (Text.cpp) -----------------------------------------------------------------

    /**
     * Places count characters as one run from pen 0: each at x = pen + xOffset, y = yOffset, the pen then
     * moving by the advance. Answers the run's width (the final pen).
     */
    static int64_t layoutRun(const sdGlyphTable& table, const char* text, int32_t count, int32_t letterIndexBase,
                             sdPlacedGlyph* out);
    /**
     * Lays a text out word by word in a box width × height font pixels (see Text.h), into result's glyph
     * buffer, which holds at least one record per character. A null text is the empty text.
     */
    static void layoutText(const sdGlyphTable& table, const char* text, int32_t width, int32_t height,
                           int32_t letterSpacing, int32_t flags, sdTextLayout& result);

    /** The font image, null when empty. */
    const sdImage* getImage() const { return fRecord ? &fRecord->image : nullptr; }
    /** The glyph table, null when empty. */
    const sdGlyphTable* getGlyphTable() const { return fRecord ? fRecord->table.get() : nullptr; }

private:
    struct Record
    {
        sdImage image;
        std::unique_ptr<sdGlyphTable> table;
        ~Record();
    };
    std::unique_ptr<Record> fRecord;
};
