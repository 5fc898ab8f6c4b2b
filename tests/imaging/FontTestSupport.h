#pragma once
// Font images for the font and text tests: pixel arrays drawn column by
// column and wrapped as uncompressed 32-bit top-down TGA files, which the
// font loader reads like any font resource.

#include <cstdint>
#include <vector>

#include "imaging/Font.h"
#include "imaging/Text.h"

namespace fonttest
{
constexpr uint32_t kInk = 0xFFFFFFFF;

/** A width × height image of background 0. */
struct FontImage
{
    int32_t width, height;
    std::vector<uint32_t> pixels;

    FontImage(int32_t w, int32_t h) : width(w), height(h), pixels(size_t(w) * size_t(h), 0) {}
    /** Inks columns [x, x + w) over rows [top, bottom). */
    void glyph(int32_t x, int32_t w, int32_t top, int32_t bottom)
    {
        for (int32_t yy = top; yy < bottom; ++yy)
            for (int32_t xx = x; xx < x + w; ++xx)
                pixels[size_t(yy) * size_t(width) + size_t(xx)] = kInk;
    }
    /** The image as a TGA file. */
    std::vector<uint8_t> tga() const
    {
        std::vector<uint8_t> out(18, 0);
        out[2] = 2;
        out[12] = uint8_t(width);
        out[13] = uint8_t(width >> 8);
        out[14] = uint8_t(height);
        out[15] = uint8_t(height >> 8);
        out[16] = 32;
        out[17] = 0x20;
        for (const uint32_t p : pixels)
            for (int shift = 0; shift < 32; shift += 8)
                out.push_back(uint8_t(p >> shift));
        return out;
    }
    bool load(sdFont& font, float scale = 1.0f, int32_t letterSpacing = kLetterSpacingFromImage) const
    {
        const auto file = tga();
        return font.loadPNG(int32_t(file.size()), file.data(), letterSpacing, scale);
    }
};

/** A layout with a buffer of its own. */
struct Layout
{
    std::vector<sdPlacedGlyph> buffer;
    sdTextLayout result;

    Layout(const sdGlyphTable& table, const char* text, int32_t width, int32_t height, int32_t letterSpacing,
           int32_t flags, size_t capacity = 256)
        : buffer(capacity)
    {
        result.glyphs = buffer.data();
        sdFont::layoutText(table, text, width, height, letterSpacing, flags, result);
    }
    const sdPlacedGlyph& operator[](int32_t i) const { return buffer[size_t(i)]; }
};

/** The advance of a byte's glyph. */
inline int32_t advanceOf(const sdGlyphTable& table, char c)
{
    return table.glyphFor(uint8_t(c)).advance;
}
} // namespace fonttest
