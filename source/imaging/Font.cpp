/*
 * Builds a font from one image holding a row of glyphs, either decoded from PNG data or unpacked
 * from built-in bits. Both paths fill a Record with the image and its glyph table and install it
 * in fRecord once the table is built. buildCharList gives the order of the characters, and
 * buildGlyphTable walks the image columns in that same order, so list and artwork have to agree.
 * Without a record the size queries answer 0.
 */
#include "imaging/Font.h"

#include <algorithm>
#include <cmath>

#include "imaging/File.h"
#include "imaging/PngDecode.h"

// Frees the pixels only when the flag says the image owns them; they must then come from new[], as
// in createBuiltIn.
sdFont::Record::~Record()
{
    if ((image.fFlags & kImagePixelsOwned) && image.fPixels)
        delete[] image.fPixels;
}

sdFont::~sdFont()
{
    release();
}

void sdFont::release()
{
    fRecord.reset();
}

// Each mask bit adds a group of characters, and the order of the groups fixes the glyph numbers.
// Mask 2047 lists 192 characters: 127 is glyph 0, 32 is glyph 1 and 0x41 is glyph 34. The closing
// zero is what buildGlyphTable counts up to.
std::vector<uint8_t> sdFont::buildCharList(uint32_t mask)
{
    std::vector<uint8_t> list;
    auto range = [&](int from, int to) {
        // An int counter, because a byte would wrap after 0xFF and the loop would not end.
        for (int c = from; c <= to; ++c)
            list.push_back(uint8_t(c));
    };
    if (mask & 1)
        list.push_back(127);
    if (mask & 2)
        list.push_back(32);
    if (mask & 4)
        range(0x21, 0x2F);
    if (mask & 8)
        range(0x30, 0x39);
    if (mask & 16)
        range(0x3A, 0x40);
    if (mask & 32)
        range(0x41, 0x5A);
    if (mask & 64)
        range(0x5B, 0x60);
    if (mask & 128)
        range(0x61, 0x7A);
    if (mask & 256)
        range(0x7B, 0x7E);
    if (mask & 512)
        list.push_back(0xA0);
    // The six single characters lie inside 0xA1 to 0xFF, so they are added only without that range
    // and never twice.
    if (mask & 1024)
        range(0xA1, 0xFF);
    else if (mask & 2048)
        for (const uint8_t c : {0xE5, 0xC5, 0xE4, 0xC4, 0xF6, 0xD6})
            list.push_back(c);
    list.push_back(0);
    return list;
}

std::unique_ptr<sdGlyphTable> sdFont::buildGlyphTable(const uint8_t* charList, int32_t ascent, int32_t letterSpacing,
                                                      int32_t scaleBy32, int32_t spaceCorrection, int32_t width,
                                                      int32_t height, const uint32_t* pixels)
{
    auto table = std::make_unique<sdGlyphTable>();
    table->imageWidth = width;
    table->imageHeight = height;
    table->ascent = ascent;

    size_t count = 0;
    while (charList[count])
        ++count;
    for (size_t i = 0; i < count; ++i)
        table->highestChar = std::max<uint16_t>(table->highestChar, charList[i]);
    // Characters up to highestChar that the list lacks keep glyph 0; a repeated one takes its last
    // index.
    table->charToGlyph.assign(size_t(table->highestChar) + 1, 0);
    for (size_t i = 0; i < count; ++i)
        table->charToGlyph[charList[i]] = uint16_t(i);
    table->glyphs.resize(std::max<size_t>(count, 1));

    const bool hasImage = pixels && width > 0 && height > 0;
    // The top-left pixel defines the background, and a pixel that differs from it in any bit,
    // alpha included, counts as ink.
    const uint32_t background = hasImage ? pixels[0] : 0;
    auto rowHasInk = [&](int32_t y, int32_t x0, int32_t x1) {
        const uint32_t* row = pixels + int64_t(y) * width;
        for (int32_t x = x0; x < x1; ++x)
            if (row[x] != background)
                return true;
        return false;
    };

    // The band: from the first inked row to one past the first ink-free row after it; the whole image when
    // every row from row 0 on holds ink. Anything else has no usable band.
    int32_t bandTop = -1, bandBottom = -1;
    if (hasImage)
    {
        for (int32_t y = 0; y < height && bandTop < 0; ++y)
            if (rowHasInk(y, 0, width))
                bandTop = y;
        if (bandTop >= 0)
        {
            for (int32_t y = bandTop + 1; y < height && bandBottom < 0; ++y)
                if (!rowHasInk(y, 0, width))
                    bandBottom = y + 1;
            if (bandBottom < 0 && bandTop == 0)
                bandBottom = height;
        }
    }
    if (bandTop < 0 || bandBottom < 0)
    {
        // Nothing to scan: every character is a zero-size glyph that moves the pen by the spacing alone.
        const int32_t spacing = letterSpacing == kLetterSpacingFromImage ? 0 : letterSpacing;
        for (sdGlyph& g : table->glyphs)
            g.advance = int16_t(spacing);
        return table;
    }
    table->bandTop = bandTop;
    // The band includes the ink-free row that ends it: ink in rows 2 to 9 gives bandTop 2,
    // bandBottom 11 and height 9.
    table->bandHeight = bandBottom - bandTop;
    table->rowsBelow = height - 1 - bandBottom;

    auto columnHasInk = [&](int32_t x) {
        for (int32_t y = bandTop; y < bandBottom; ++y)
            if (pixels[int64_t(y) * width + x] != background)
                return true;
        return false;
    };
    int32_t x = 0;
    // Each unbroken run of inked columns becomes the glyph of the next listed character. A blank
    // column inside a glyph would split it in two and shift all the characters after it.
    for (size_t i = 0; i < count; ++i)
    {
        while (x < width && !columnHasInk(x))
            ++x;
        if (x >= width)
        {
            if (i == 0)
            {
                // No glyph in the band at all: glyph 0 is a zero-size one.
                if (letterSpacing == kLetterSpacingFromImage)
                    letterSpacing = 0;
                table->glyphs[0] = sdGlyph{0, bandTop, 0, 0, 0, int16_t(bandTop), int16_t(letterSpacing)};
            }
            // The image has run out of glyphs, so the remaining characters become copies of glyph
            // 0; starting at 1 or later keeps glyph 0 itself.
            std::fill(table->glyphs.begin() + std::ptrdiff_t(std::max<size_t>(i, 1)), table->glyphs.end(),
                      table->glyphs[0]);
            break;
        }
        const int32_t x0 = x;
        // The margin left of the first glyph carries the spacing: at scale 1024 scaleBy32 is 32,
        // so a first inked column of 34 gives 2 and one of 30 gives -2.
        if (i == 0 && letterSpacing == kLetterSpacingFromImage)
            letterSpacing = x0 - scaleBy32;
        while (x < width && columnHasInk(x))
            ++x;
        const int32_t x1 = x;
        int32_t top = -1, bottom = -1;
        for (int32_t y = bandTop; y < bandBottom; ++y)
            if (rowHasInk(y, x0, x1))
            {
                if (top < 0)
                    top = y;
                bottom = y + 1;
            }
        if (top < 0)
            top = bandTop, bottom = bandBottom;
        table->glyphs[i] = sdGlyph{x0, top, x1 - x0, bottom - top, 0, int16_t(top), int16_t(x1 - x0 + letterSpacing)};
    }

    if (spaceCorrection != 0 && table->highestChar >= 32)
    {
        sdGlyph& space = table->glyphs[table->charToGlyph[32]];
        if (space.advance > 0)
            space.advance = int16_t(space.advance - spaceCorrection);
    }
    table->evenCentring = 0;
    return table;
}

bool sdFont::loadPNG(int32_t size, const void* data, int32_t letterSpacing, float scale)
{
    // Dropped first, so a failed load leaves no earlier font behind.
    release();
    // A scale below one 1024th would leave nothing to divide the logical sizes by.
    const float scale1024 = 1024.0f * scale;
    // The negated range also turns away NaN, and its upper bound keeps the cast to int32_t in
    // range.
    if (!(scale1024 >= 1.0f && scale1024 < 2147483648.0f))
        return false;
    auto record = std::make_unique<Record>();
    sdFileReadMemory in(size, data);
    if (!sdPngDecode(in, &record->image))
        return false;
    sdImage& image = record->image;
    // Cut to a whole 1024th, with fScale rebuilt from it so that the two agree: 0.3334 becomes 341
    // and then about 0.3330.
    image.fScale1024 = int32_t(scale1024);
    image.fScale = float(image.fScale1024) / 1024.0f;
    const auto charList = buildCharList(2047);
    // The scale rounded up to whole pixels: 1024 gives 1, 1536 gives 2.
    const int32_t spaceCorrection = (image.fScale1024 + 1023) / 1024;
    record->table = buildGlyphTable(charList.data(), image.height() * 3 / 4, letterSpacing, image.fScale1024 >> 5,
                                    spaceCorrection, image.width(), image.height(), image.fPixels);
    if (image.fScale1024 != 1024)
    {
        record->table->evenCentring = 1;
        record->table->ascent &= ~1;
    }
    const bool hasPixels = image.fPixels && image.fWidth > 0 && image.fHeight > 0;
    fRecord = std::move(record);
    return hasPixels;
}

void sdFont::createBuiltIn(int32_t)
{
    release();
    auto record = std::make_unique<Record>();
    sdImage& image = record->image;
    const size_t count = size_t(kBuiltInFontWidth) * kBuiltInFontHeight;
    image.fPixels = new uint32_t[count]();
    image.fFlags = kImagePixelsOwned;
    image.fWidth = kBuiltInFontWidth;
    image.fHeight = kBuiltInFontHeight;
    image.fClipX2 = kBuiltInFontWidth;
    image.fClipY2 = kBuiltInFontHeight;
    // The bits run on, lowest first, with no padding between rows: pixel 10 is bit 2 of element 1.
    for (size_t i = 0; i < count; ++i)
        if (kBuiltInFontBits[i / 8] >> (i % 8) & 1)
            image.fPixels[i] = 0xFFAAAAAA;
    const auto charList = buildCharList(2047);
    record->table = buildGlyphTable(charList.data(), 9, 0, 1024 >> 5, 0, kBuiltInFontWidth, kBuiltInFontHeight,
                                    image.fPixels);
    fRecord = std::move(record);
}

int32_t sdFont::getHeight() const
{
    // The height of the whole image, not of the glyph band.
    return fRecord ? int32_t(sdToLogical(fRecord->image.fHeight, fRecord->image.fScale1024)) : 0;
}

int32_t sdFont::getAscent() const
{
    return fRecord && fRecord->table ? int32_t(sdToLogical(fRecord->table->ascent, fRecord->image.fScale1024)) : 0;
}
