#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "../tests/imaging/PngTestSupport.h"
#include "imaging/Bitmap.h"

// Decoding GUI images: a full window's backdrop at 800 × 480 and 1600 × 960
// (RGBA, written at zlib level 9 and level 1), and a 64-frame 128 × 8192 knob
// strip. Reported as milliseconds per decode.
namespace
{
void append(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

/** An RGBA picture of soft gradients and rings (what GUI art compresses like), as a PNG at the zlib level. */
std::vector<uint8_t> makePng(uint32_t width, uint32_t height, int level)
{
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
        {
            uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
            const double ring = std::sin(std::hypot(double(x % 128) - 64, double(y % 128) - 64) * 0.3);
            p[0] = uint8_t(x * 255 / width);
            p[1] = uint8_t(y * 255 / height);
            p[2] = uint8_t(128 + 100 * ring);
            p[3] = uint8_t(ring > 0.8 ? 128 : 255);
        }
    std::vector<uint8_t> out;
    std::vector<png_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y)
        rows[y] = &pixels[size_t(y) * width * 4];
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)))
    {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, append, nullptr);
    png_set_compression_level(png, level);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Arguments: width, height, zlib level.
void BM_ImageDecodePng(benchmark::State& state)
{
    const auto file = makePng(uint32_t(state.range(0)), uint32_t(state.range(1)), int(state.range(2)));
    sdBitmap bitmap;
    for (auto _ : state)
    {
        if (!bitmap.loadPNG(int32_t(file.size()), file.data()))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(bitmap.getPixels());
    }
    state.counters["file KiB"] = double(file.size()) / 1024.0;
}
BENCHMARK(BM_ImageDecodePng)
    ->Args({800, 480, 9})
    ->Args({800, 480, 1})
    ->Args({1600, 960, 9})
    ->Args({1600, 960, 1})
    ->Args({128, 8192, 9})
    ->Unit(benchmark::kMillisecond);

// A hostile image: a 1 × 1 grey PNG (2 bytes of image data) whose 1 MiB stream goes on past the image with
// copies of 258 bytes at distance 2, 13 bits each: 166 MB the decoder must check but need not produce.
// Reported as milliseconds per refusal-or-decode; it should cost what its codes cost, not its expansion.
void BM_ImageDecodePngExpandingPastTheImage(benchmark::State& state)
{
    pngtest::BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2); // one fixed block
    for (const int literal : {0, 9, 0x61, 0x62})
        w.fixedSymbol(literal);
    while (w.bytes.size() < (size_t(1) << 20))
    {
        w.fixedSymbol(285); // length 258
        w.code(1, 5);       // distance 2
    }
    w.fixedSymbol(256);
    const auto file = pngtest::pngOf({pngtest::ihdr(1, 1, 8, 0), pngtest::chunk("IDAT", w.zlib()), pngtest::iend()});
    sdBitmap bitmap;
    for (auto _ : state)
    {
        if (!bitmap.loadPNG(int32_t(file.size()), file.data()) || bitmap.getPixels()[0] != 0xFF090909u)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(bitmap.getPixels());
    }
    state.counters["file KiB"] = double(file.size()) / 1024.0;
}
BENCHMARK(BM_ImageDecodePngExpandingPastTheImage)->Unit(benchmark::kMillisecond);
} // namespace
