#pragma once
// Packs the built-in font's glyph text (glyphs.txt) into the 1136 × 12 bit
// image the imaging library carries: the 192 glyphs side by side in list
// order, starting at column 1, one blank column between neighbours; pixel i
// is bit i mod 32 of the little-endian 32-bit word i / 32. Shared by the
// generator tool and the test that checks the checked-in table against it.

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace builtinfont
{
constexpr int kWidth = 1136;
constexpr int kHeight = 12;
constexpr int kGlyphs = 192;
constexpr size_t kBytes = size_t(kWidth) * kHeight / 8;

/** The packed table, or an empty one with the reason in `error`. */
inline std::vector<uint8_t> pack(const std::string& text, std::string& error)
{
    std::vector<uint8_t> bits(kBytes, 0);
    std::istringstream in(text);
    std::string line;
    int glyphs = 0, column = 1, lineNumber = 0;
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(lineNumber) + ": " + why;
        return std::vector<uint8_t>();
    };
    while (std::getline(in, line))
    {
        ++lineNumber;
        if (line.empty() || line[0] == '#')
            continue;
        if (line.rfind("glyph ", 0) != 0)
            return fail("expected a glyph line");
        std::vector<std::string> rows;
        while (int(rows.size()) < kHeight && std::getline(in, line))
        {
            ++lineNumber;
            rows.push_back(line);
        }
        if (int(rows.size()) != kHeight)
            return fail("a glyph needs 12 rows");
        const size_t width = rows[0].size();
        for (const std::string& row : rows)
            if (row.size() != width || row.find_first_not_of("#.") != std::string::npos)
                return fail("rows of one glyph must be equally wide and hold only '#' and '.'");
        for (size_t x = 0; x < width; ++x)
        {
            bool ink = false;
            for (const std::string& row : rows)
                ink = ink || row[x] == '#';
            if (!ink)
                return fail("a blank column inside a glyph");
        }
        if (column + int(width) > kWidth)
            return fail("the glyphs do not fit 1136 columns");
        for (int y = 0; y < kHeight; ++y)
            for (size_t x = 0; x < width; ++x)
                if (rows[size_t(y)][x] == '#')
                {
                    const size_t i = size_t(y) * kWidth + size_t(column) + x;
                    bits[i / 8] |= uint8_t(1u << (i % 8));
                }
        column += int(width) + 1;
        ++glyphs;
    }
    if (glyphs != kGlyphs)
        return fail("expected 192 glyphs, found " + std::to_string(glyphs));
    return bits;
}

/** The C++ source file that holds the table. */
inline std::string source(const std::vector<uint8_t>& bits)
{
    std::string out = "// The built-in font's image, 1136 × 12 pixels, one bit each (pixel i is bit i mod 32 of the\n"
                      "// little-endian 32-bit word i / 32). Written by tools/builtinfont from its glyphs.txt;\n"
                      "// edit the glyphs there and run the tool rather than changing these bytes.\n"
                      "#include \"imaging/Font.h\"\n\n"
                      "const uint8_t kBuiltInFontBits[kBuiltInFontBytes] = {\n";
    char number[8];
    for (size_t i = 0; i < bits.size(); ++i)
    {
        if (i % 16 == 0)
            out += "   ";
        std::snprintf(number, sizeof number, " 0x%02X,", bits[i]);
        out += number;
        if (i % 16 == 15 || i + 1 == bits.size())
            out += "\n";
    }
    out += "};\n";
    return out;
}
} // namespace builtinfont
