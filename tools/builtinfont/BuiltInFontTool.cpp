// builtinfont: packs glyphs.txt into the built-in font's table source.
//   builtinfont tools/builtinfont/glyphs.txt source/imaging/BuiltInFontData.cpp
#include <fstream>
#include <iostream>
#include <sstream>

#include "BuiltInFontPacker.h"

// Reads and packs the whole glyph text before opening the output, so rejected glyphs leave an
// existing table file untouched.
int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: builtinfont <glyphs.txt> <output.cpp>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in)
    {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    const auto bits = builtinfont::pack(text.str(), error);
    // A successful pack holds 1136 × 12 / 8 = 1704 bytes, so empty means failure.
    if (bits.empty())
    {
        std::cerr << argv[1] << ": " << error << "\n";
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary);
    out << builtinfont::source(bits);
    // A failed open also yields 1 here, because the stream stays failed.
    return out ? 0 : 1;
}
