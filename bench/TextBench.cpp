/*
 * Times text drawing and measuring, and reports throughput in characters. Fonts, bitmaps and
 * strings are built before each timed loop, so only drawText or measure is counted. The
 * double-resolution case generates its font file in memory from the built-in font's pixels, so it
 * needs no asset on disk.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/Font.h"
#include "imaging/Text.h"

// Text costs: a 40-character line drawn in the built-in font and in a
// double-resolution font image onto a retina bitmap, and the measuring of a
// 200-character wrapped paragraph.
namespace
{
// The literal 40 in both drawing benchmarks' item counts is this string's length; change them
// together.
const char* const kLine = "Attack 12.5 ms  Sustain -3.0 dB  Mix 80%";

/** The built-in font's image doubled in both directions, as an uncompressed TGA file (a 2× font resource). */
std::vector<uint8_t> doubledBuiltInFont()
{
    sdFont builtIn;
    builtIn.createBuiltIn();
    const sdImage& image = *builtIn.getImage();
    const int32_t w = image.width() * 2, h = image.height() * 2;
    std::vector<uint8_t> out(18, 0);
    out[2] = 2;
    out[12] = uint8_t(w);
    out[13] = uint8_t(w >> 8);
    // Only the low byte of the height is written, so the doubled image must stay below 256 rows.
    out[14] = uint8_t(h);
    out[16] = 32;
    // Marks the origin as top left, matching the top-down row order below.
    out[17] = 0x20;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
        {
            // Halving the coordinates repeats each source pixel as a 2×2 square: columns 6 and 7
            // both read column 3.
            const uint32_t p = image.row(y / 2)[x / 2];
            for (int shift = 0; shift < 32; shift += 8)
                out.push_back(uint8_t(p >> shift));
        }
    return out;
}

void BM_TextDrawLineBuiltIn(benchmark::State& state)
{
    sdFont font;
    font.createBuiltIn();
    sdBitmap target;
    target.create(400, 40, 0, nullptr, -1, 0);
    for (auto _ : state)
    {
        target.drawText(kLine, font, 200, 20, 0xFFFFFF, 1, 0, 5, 255);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 40);
}
BENCHMARK(BM_TextDrawLineBuiltIn);

void BM_TextDrawLineDoubleResolution(benchmark::State& state)
{
    const auto file = doubledBuiltInFont();
    sdFont font;
    font.loadPNG(int32_t(file.size()), file.data(), kLetterSpacingFromImage, 2.0f);
    sdBitmap target;
    target.create(800, 80, 0, nullptr, -1, 0);
    // At scale 2 the 800×80 bitmap spans 400×40 units, so the draw call keeps the built-in case's
    // coordinates.
    target.setScale(2.0f);
    for (auto _ : state)
    {
        target.drawText(kLine, font, 200, 20, 0xFFFFFF, 1, 0, 5, 255);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 40);
}
BENCHMARK(BM_TextDrawLineDoubleResolution);

void BM_TextMeasureWrappedParagraph(benchmark::State& state)
{
    std::string paragraph;
    // Six copies of the 37-character sentence give 222, which the resize cuts to exactly 200.
    while (paragraph.size() < 200)
        paragraph += "Shape the drum's attack and sustain. ";
    paragraph.resize(200);
    sdFont font;
    font.createBuiltIn();
    sdTextExtent extent;
    for (auto _ : state)
    {
        extent.measure(paragraph.c_str(), font, 180, -1, 16, 0);
        benchmark::DoNotOptimize(extent.getHeight());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 200);
}
BENCHMARK(BM_TextMeasureWrappedParagraph);
} // namespace
