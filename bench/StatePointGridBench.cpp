#include <benchmark/benchmark.h>

#include <cstdint>

#include "imaging/Bitmap.h"
#include "tamber/gui/StatePointGrid.h"

// The sample map's dots drawn as the window draws them: 100,000 samples spread
// over the map (denser towards the centre, as analysed libraries cluster), a
// 64-step grid of 10 dots per cell, at the reference scale on a 1000 × 700
// bitmap; and the hit test that follows a draw.
namespace
{
void fillGrid(cStatePointGrid& grid, int32_t count)
{
    grid.setGridSettings(64, 10);
    grid.setSpaceRect(0, 0, 1000, 700);
    uint32_t seed = 12345u;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return float(seed >> 8) / float(1u << 24);
    };
    for (int32_t k = 0; k < count; ++k)
    {
        // The mean of two uniforms: a triangular spread, densest in the middle.
        const float x = 0.5f * (next() + next());
        const float y = 0.5f * (next() + next());
        grid.addStatePoint(0x40A0FF, uint32_t(k), x, y, k % 10 == 0 ? 1.0f : 0.1f);
    }
    grid.sortIntoCells();
}

void BM_StatePointGridDraw(benchmark::State& state)
{
    cStatePointGrid grid;
    fillGrid(grid, int32_t(state.range(0)));
    sdBitmap bitmap;
    bitmap.create(1000, 700, 0, nullptr, -1, 0);
    for (auto _ : state)
    {
        grid.drawPoints(bitmap, 0, 0, 1000, 700, 0.0f, 0.0f, 1000.0f, 700.0f, 3.0f, 1000.0f, 700.0f);
        benchmark::DoNotOptimize(bitmap.getPixels());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StatePointGridDraw)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_StatePointGridFindNearest(benchmark::State& state)
{
    cStatePointGrid grid;
    fillGrid(grid, 100000);
    sdBitmap bitmap;
    bitmap.create(1000, 700, 0, nullptr, -1, 0);
    grid.drawPoints(bitmap, 0, 0, 1000, 700, 0.0f, 0.0f, 1000.0f, 700.0f, 3.0f, 1000.0f, 700.0f);
    float x = 0.0f;
    for (auto _ : state)
    {
        x = x > 1.0f ? 0.0f : x + 0.013f;
        benchmark::DoNotOptimize(grid.findNearest(x, 0.5f, 0.05f));
    }
}
BENCHMARK(BM_StatePointGridFindNearest);
} // namespace
