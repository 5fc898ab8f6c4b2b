#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "imaging/Bitmap.h"
#include "imaging/SpanChoosers.h"

// Whole-window drawing costs: blits of a full window (unscaled and 2:1 scaled),
// a nine-slice panel, the 1000 × 1000 → 300 × 300 resize and a full-window fill.
namespace
{
void fillRandom(sdBitmap& bitmap, int32_t width, int32_t height, float scale, bool alphaAware)
{
    bitmap.create(uint32_t(width), uint32_t(height), alphaAware ? uint32_t(kImageAlphaAware) : 0u, nullptr, -1, 0);
    std::mt19937 random(9);
    uint32_t* pixels = bitmap.getPixels();
    for (int64_t i = 0; i < int64_t(width) * height; ++i)
        pixels[i] = random();
    bitmap.setScale(scale);
}

/** Pixels written per second. */
void pixelRate(benchmark::State& state, int64_t pixelsPerIteration)
{
    state.counters["pixels"] = benchmark::Counter(double(state.iterations()) * double(pixelsPerIteration),
                                                  benchmark::Counter::kIsRate);
}

// Arguments: window width, height (logical units), source scale (1 unscaled, 2 a double-density
// source drawn 2:1), mode (1 copy, 0 automatic: blend by the alpha-aware source's alpha).
void BM_ImagingBlitBench_FullWindow(benchmark::State& state)
{
    const auto width = int32_t(state.range(0)), height = int32_t(state.range(1));
    const auto scale = int32_t(state.range(2));
    const auto mode = int32_t(state.range(3));
    sdBitmap window, source;
    fillRandom(window, width, height, 1.0f, false);
    fillRandom(source, width * scale, height * scale, float(scale), mode == 0);
    for (auto _ : state)
    {
        window.drawBitmap(source, 0, 0, mode, 255, kNoTint);
        benchmark::ClobberMemory();
    }
    pixelRate(state, int64_t(width) * height);
}
BENCHMARK(BM_ImagingBlitBench_FullWindow)
    ->ArgNames({"w", "h", "scale", "mode"})
    ->Args({800, 480, 1, 1})
    ->Args({800, 480, 1, 0})
    ->Args({800, 480, 2, 1})
    ->Args({800, 480, 2, 0})
    ->Args({1600, 960, 1, 1})
    ->Args({1600, 960, 1, 0})
    ->Args({1600, 960, 2, 1})
    ->Args({1600, 960, 2, 0});

// A 90 × 90 panel image stretched over a 600 × 400 area of a window.
void BM_ImagingBlitBench_NineSlice(benchmark::State& state)
{
    sdBitmap window, panel;
    fillRandom(window, 800, 480, 1.0f, false);
    fillRandom(panel, 90, 90, 1.0f, true);
    const int32_t dst[4] = {100, 40, 600, 400};
    const int32_t src[4] = {0, 0, 90, 90};
    for (auto _ : state)
    {
        window.blitNineSlice(panel, dst, src, 0, 255, kNoTint);
        benchmark::ClobberMemory();
    }
    pixelRate(state, 600 * 400);
}
BENCHMARK(BM_ImagingBlitBench_NineSlice);

// The bitmap command's resize: halve once to 500 × 500, then bilinear to 300 × 300.
void BM_ImagingBlitBench_Resize(benchmark::State& state)
{
    sdBitmap original;
    fillRandom(original, 1000, 1000, 1.0f, false);
    for (auto _ : state)
    {
        state.PauseTiming();
        sdBitmap bitmap;
        bitmap.createCopy(original);
        state.ResumeTiming();
        bitmap.resize(300, 300, true);
        benchmark::DoNotOptimize(bitmap.getPixels());
    }
    pixelRate(state, 300 * 300);
}
BENCHMARK(BM_ImagingBlitBench_Resize)->Unit(benchmark::kMillisecond);

// A full-window fill: stored at full alpha, blended below.
void BM_ImagingBlitBench_FillRect(benchmark::State& state)
{
    const auto alpha = int32_t(state.range(0));
    sdBitmap window;
    fillRandom(window, 800, 480, 1.0f, false);
    const int32_t rect[4] = {0, 0, 800, 480};
    for (auto _ : state)
    {
        window.fillRect(rect, 0x00336699, 1, alpha);
        benchmark::ClobberMemory();
    }
    pixelRate(state, 800 * 480);
}
BENCHMARK(BM_ImagingBlitBench_FillRect)->ArgName("alpha")->Arg(255)->Arg(128);
} // namespace
