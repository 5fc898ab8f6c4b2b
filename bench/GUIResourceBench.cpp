/*
 * Makes its inputs in memory, so no image file is needed: a strip of scattered colours and a JPEG
 * compressed from a synthetic picture. Resizing changes the bitmap it is called on, so each pass
 * starts from a new copy of the strip, and the reported time covers copy and resize together. The
 * decode loop hands the same bytes to the decoder on each pass.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio> // before jpeglib.h, which uses FILE
#include <cstdlib>

#include <jpeglib.h>
#include <vector>

#include "tamber/gui/TamberGUIBitmap.h"

// GUI resource costs: the "resize 64" a script asks of a 64-frame 128 × 8192
// knob strip (64 × 64 frames: a 64 × 4096 image, halved first), and decoding
// a 1600 × 960 JPEG backdrop.
namespace
{
std::vector<uint8_t> makeJpeg(int width, int height)
{
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
            p[0] = uint8_t(x * 255 / width);
            p[1] = uint8_t(y * 255 / height);
            // The sine keeps blue between 28 and 228, so the cast cannot leave the byte's range.
            p[2] = uint8_t(128 + 100 * std::sin((x + y) * 0.05));
        }
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    // Given a null buffer and size 0, libjpeg allocates the memory itself and may replace it as
    // the output grows. Pointer and size are final only after jpeg_finish_compress, and the caller
    // must free the buffer.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height)
    {
        JSAMPROW row = &rgb[size_t(info.next_scanline) * size_t(width) * 3];
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

void BM_GUIResourceResizeStrip(benchmark::State& state)
{
    sdBitmap strip;
    strip.create(128, 8192, 0, nullptr, -1, 0);
    // The product is 64 bits wide and is shifted before the cast; the OR then forces full alpha.
    // For i = 1, 0x9E3779B1 becomes 0x009E3779 and the pixel 0xFF9E3779.
    for (int64_t i = 0; i < 128 * 8192; ++i)
        strip.getPixels()[i] = 0xFF000000u | uint32_t(i * 2654435761u >> 8);
    sdBitmap work;
    for (auto _ : state)
    {
        work.createCopy(strip);
        work.resize(64, 64 * 64, true);
        benchmark::DoNotOptimize(work.getPixels());
    }
}
BENCHMARK(BM_GUIResourceResizeStrip)->Unit(benchmark::kMillisecond);

void BM_GUIResourceJpegDecode(benchmark::State& state)
{
    const auto file = makeJpeg(1600, 960);
    sdBitmap image;
    for (auto _ : state)
    {
        if (!decodeJpegBitmap(file.data(), file.size(), image))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image.getPixels());
    }
}
BENCHMARK(BM_GUIResourceJpegDecode)->Unit(benchmark::kMillisecond);
} // namespace
