#include "BrindleFont.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <vector>

#include "imaging/Font.h"

namespace brindleart
{
namespace
{
/** A glyph cut to its inked columns, coverage bytes row by row. */
struct Glyph
{
    int32_t width = 0;  // inked columns
    int32_t top = 0;    // image row of the first coverage row
    int32_t rows = 0;
    int32_t advance = 0; // FreeType's advance in pixels
    std::vector<uint8_t> coverage;
};

struct Library
{
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    ~Library()
    {
        if (face)
            FT_Done_Face(face);
        if (library)
            FT_Done_FreeType(library);
    }
};

Glyph renderGlyph(FT_Face face, uint32_t code, int32_t baseline)
{
    Glyph glyph;
    // Codes the face lacks (127) come out as its missing-glyph shape.
    if (FT_Load_Char(face, code, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) != 0)
        return glyph;
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    glyph.advance = int32_t((slot->advance.x + 32) >> 6);
    int32_t first = int32_t(bitmap.width), last = -1;
    for (uint32_t y = 0; y < bitmap.rows; ++y)
        for (uint32_t x = 0; x < bitmap.width; ++x)
            if (bitmap.buffer[int64_t(y) * bitmap.pitch + x] != 0)
            {
                first = std::min(first, int32_t(x));
                last = std::max(last, int32_t(x));
            }
    if (last < first)
        return glyph; // no ink
    glyph.width = last - first + 1;
    glyph.rows = int32_t(bitmap.rows);
    glyph.top = baseline - slot->bitmap_top;
    glyph.coverage.assign(size_t(glyph.width) * size_t(glyph.rows), 0);
    for (int32_t y = 0; y < glyph.rows; ++y)
        for (int32_t x = 0; x < glyph.width; ++x)
            glyph.coverage[size_t(y) * size_t(glyph.width) + size_t(x)] =
                bitmap.buffer[int64_t(y) * bitmap.pitch + first + x];
    return glyph;
}
} // namespace

bool renderFont(const std::string& ttfPath, int32_t scale, sdBitmap& out, std::string& error)
{
    Library ft;
    if (FT_Init_FreeType(&ft.library) != 0 || FT_New_Face(ft.library, ttfPath.c_str(), 0, &ft.face) != 0)
    {
        error = "FreeType cannot open " + ttfPath;
        return false;
    }
    if (FT_Set_Pixel_Sizes(ft.face, 0, FT_UInt(kFontPixelSize * scale)) != 0)
    {
        error = "FreeType cannot size " + ttfPath;
        return false;
    }
    const int32_t height = kFontImageHeight * scale;
    const int32_t baseline = height * 3 / 4;
    const int32_t gap = 2 * scale;
    // The last row stays empty: the glyph scan ends the band at the first ink-free row.
    const int32_t lastRow = height - 2;

    const std::vector<uint8_t> list = sdFont::buildCharList(2047);
    std::vector<Glyph> glyphs;
    int32_t width = kFontMargin * scale + kFontLetterSpacing * scale;
    for (size_t i = 0; list[i] != 0; ++i)
    {
        Glyph glyph = renderGlyph(ft.face, list[i], baseline);
        width += std::max(glyph.width, std::max(glyph.advance, 1)) + gap;
        glyphs.push_back(std::move(glyph));
    }
    out.create(uint32_t(width), uint32_t(height), kImageAlphaAware, nullptr, -1, 0);
    uint32_t* pixels = out.getPixels();
    if (!pixels)
    {
        error = "font image too large";
        return false;
    }
    auto pixel = [&](int32_t x, int32_t y) -> uint32_t& { return pixels[size_t(y) * size_t(width) + size_t(x)]; };
    // Alpha 1 is ink to the glyph scan and paints with weight 0 in the glyph blend mode: it marks columns that
    // must belong to a glyph without showing.
    constexpr uint32_t kHiddenInk = 0x01FFFFFFu;

    int32_t x = kFontMargin * scale + kFontLetterSpacing * scale;
    for (size_t i = 0; i < glyphs.size(); ++i)
    {
        const Glyph& glyph = glyphs[i];
        if (glyph.width == 0)
        {
            // The space, the no-break space and anything else without ink: a hidden bar of its advance on the
            // baseline row. Character 127, should the face give it no shape, gets a box instead.
            const int32_t bar = std::max(glyph.advance, 1);
            if (list[i] == 127)
            {
                const int32_t w = 5 * scale, top = baseline - 7 * scale;
                for (int32_t bx = 0; bx < w; ++bx)
                    for (int32_t by = top; by < baseline; ++by)
                        if (bx == 0 || bx == w - 1 || by == top || by == baseline - 1)
                            pixel(x + bx, by) = 0xFFFFFFFFu;
                x += w + gap;
                continue;
            }
            for (int32_t bx = 0; bx < bar; ++bx)
                pixel(x + bx, baseline) = kHiddenInk;
            x += bar + gap;
            continue;
        }
        int32_t firstInkRow = lastRow;
        for (int32_t gy = 0; gy < glyph.rows; ++gy)
        {
            const int32_t y = glyph.top + gy;
            if (y < 0 || y > lastRow)
                continue;
            for (int32_t gx = 0; gx < glyph.width; ++gx)
            {
                const uint8_t c = glyph.coverage[size_t(gy) * size_t(glyph.width) + size_t(gx)];
                if (c == 0)
                    continue;
                pixel(x + gx, y) = (uint32_t(c) << 24) | 0x00FFFFFFu;
                firstInkRow = std::min(firstInkRow, y);
            }
        }
        // Columns inside the glyph without ink (the two strokes of '"', accents apart from their letter)
        // would split it in two: bridge them with hidden ink on the glyph's first inked row.
        for (int32_t gx = 0; gx < glyph.width; ++gx)
        {
            bool inked = false;
            for (int32_t y = 0; y <= lastRow && !inked; ++y)
                inked = pixel(x + gx, y) != 0;
            if (!inked)
                pixel(x + gx, firstInkRow) = kHiddenInk;
        }
        x += glyph.width + gap;
    }

    // The glyph scan takes the band from the first inked row to the first ink-free row after it: every row in
    // between must hold ink somewhere, or the band would end early.
    int32_t top = -1, bottom = -1;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t bx = 0; bx < width; ++bx)
            if (pixel(bx, y) != 0)
            {
                top = top < 0 ? y : top;
                bottom = y;
                break;
            }
    for (int32_t y = top; y >= 0 && y <= bottom; ++y)
    {
        bool inked = false;
        for (int32_t bx = 0; bx < width && !inked; ++bx)
            inked = pixel(bx, y) != 0;
        if (!inked)
        {
            error = "the font's glyph band has an empty row";
            return false;
        }
    }
    return true;
}
} // namespace brindleart
