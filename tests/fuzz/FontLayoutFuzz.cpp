// Fuzz target for bitmap fonts and text: the input's first bytes are a small
// font image (width as 2 bytes, height as 1, then one byte per pixel: 0 is
// background, anything else ink), then the flags (2 bytes), a letter spacing
// (1 signed byte), a box width and height (1 byte each) and the text. The
// glyph table is built, the text laid out, measured and drawn into a 64 × 64
// bitmap: nothing may read or write out of bounds, every placed glyph must
// lie inside the font image, and the draw must put the clip back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/Font.h"
#include "imaging/Text.h"

namespace
{
/** The pixels as an uncompressed, top-down 32-bit TGA, the way a font resource reaches the loader. */
std::vector<uint8_t> tga(int32_t width, int32_t height, const uint8_t* pixels)
{
    std::vector<uint8_t> out(18, 0);
    out[2] = 2;
    out[12] = uint8_t(width);
    out[13] = uint8_t(width >> 8);
    out[14] = uint8_t(height);
    out[16] = 32;
    out[17] = 0x20;
    for (int32_t i = 0; i < width * height; ++i)
    {
        const uint32_t p = pixels[i] ? 0xFF000000u | pixels[i] * 0x010101u : 0;
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(uint8_t(p >> shift));
    }
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const int32_t width = (data[0] | data[1] << 8) % 1200, height = data[2] % 40;
    size_t pos = 3;
    if (size - pos < size_t(width) * size_t(height) + 5)
        return 0;
    const std::vector<uint8_t> image = tga(width, height, data + pos);
    pos += size_t(width) * size_t(height);
    const int32_t flags = (data[pos] | data[pos + 1] << 8) & 0x33;
    const int32_t spacing = int8_t(data[pos + 2]);
    const int32_t boxWidth = data[pos + 3], boxHeight = data[pos + 4];
    pos += 5;
    const std::string text(reinterpret_cast<const char*>(data + pos), size - pos);

    sdFont font;
    const float scale = (flags & 0x20) ? 2.0f : 1.0f;
    font.loadPNG(int32_t(image.size()), image.data(), (flags & 0x10) ? kLetterSpacingFromImage : spacing, scale);
    if (const sdGlyphTable* table = font.getGlyphTable())
    {
        std::vector<sdPlacedGlyph> placed(text.size() + 1);
        sdTextLayout layout;
        layout.glyphs = placed.data();
        sdFont::layoutText(*table, text.c_str(), boxWidth, boxHeight, spacing, flags, layout);
        if (layout.placedCount < 0 || size_t(layout.placedCount) > text.size())
            std::abort();
        for (int32_t i = 0; i < layout.placedCount; ++i)
        {
            const sdPlacedGlyph& g = placed[size_t(i)];
            if (g.srcX < 0 || g.srcY < 0 || g.width < 0 || g.height < 0 || g.srcX + g.width > width
                || g.srcY + g.height > height || g.index < 0 || size_t(g.index) >= text.size())
                std::abort();
        }
    }

    sdTextExtent extent;
    extent.measure(text.c_str(), font, (flags & 1) ? -1 : boxWidth, (flags & 2) ? -1 : boxHeight, flags, spacing);
    extent.layout(nullptr, spacing + 1);
    (void)extent.getWidth();
    (void)extent.getHeight();

    sdBitmap target;
    target.create(64, 64, 0, nullptr, -1, 0);
    target.setScale(scale);
    const int32_t clip[4] = {3, 4, 50, 40};
    target.setClipRect(clip);
    int32_t before[4], after[4];
    target.getClipRect(before);
    const int32_t box[4] = {boxWidth % 64 - 8, boxHeight % 64 - 8, boxWidth, boxHeight};
    target.drawTextInRect(text.c_str(), font, spacing, boxHeight % 70, box, 0x102030, flags | 0x20, spacing,
                          data[0] % 13, uint8_t(data[2]));
    target.drawText(text.c_str(), font, 32, 32, 0x808080, flags, spacing, 5, 255);
    target.getClipRect(after);
    if (std::memcmp(before, after, sizeof before) != 0)
        std::abort();
    return 0;
}
