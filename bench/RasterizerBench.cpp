#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "../tests/utilities/AllocationCounter.h"
#include "imaging/Bitmap.h"
#include "imaging/Rasterizer.h"

// Cells per second of the scanline rasteriser over typical GUI paths, and the
// allocations made after the first path (the cell blocks, the sorted array and
// the scanline arrays keep their size, so that count should stay 0).
namespace
{
using Points = std::vector<std::pair<float, float>>;

const uint8_t kColour[4] = {0x40, 0x80, 0xC0, 0xFF};

/** Fills the sub-paths and returns the cells the render swept. */
uint64_t fillPaths(sdBitmap& bitmap, const std::vector<Points>& paths)
{
    uint64_t cells = 0;
    for (const Points& path : paths)
    {
        bitmap.resetPath();
        for (const auto& p : path)
            bitmap.lineTo(p.first, p.second);
        sdRasterizer& r = *bitmap.getRasterizer();
        r.render(r.window, kColour, 0, 0);
        cells += r.cellCount();
    }
    return cells;
}

void run(benchmark::State& state, int32_t width, int32_t height, const std::vector<Points>& paths)
{
    sdBitmap bitmap;
    bitmap.create(uint32_t(width), uint32_t(height), 0, nullptr, -1, 0);
    fillPaths(bitmap, paths); // the first path sizes the store and the arrays
    const cAllocationCountScope counted;
    uint64_t cells = 0;
    for (auto _ : state)
        cells += fillPaths(bitmap, paths);
    const uint64_t allocations = uint64_t(counted.count()); // before the counters allocate
    state.counters["cells"] = benchmark::Counter(double(cells), benchmark::Counter::kIsRate);
    state.counters["allocations"] = double(allocations);
}

Points star(float cx, float cy, float r, int points)
{
    Points out;
    for (int i = 0; i < points; ++i)
    {
        const float a = float(i) * 6.2831853f / float(points);
        const float rr = (i % 2) ? r * 0.45f : r;
        out.push_back({cx + rr * std::sin(a), cy - rr * std::cos(a)});
    }
    return out;
}

void BM_RasterizerBench_Star200(benchmark::State& state)
{
    run(state, 800, 480, {star(400.3f, 240.7f, 100.0f, 200)});
}

void BM_RasterizerBench_Triangles1000(benchmark::State& state)
{
    std::mt19937 random(3);
    std::uniform_real_distribution<float> x(0.0f, 790.0f), y(0.0f, 470.0f);
    std::vector<Points> paths;
    for (int i = 0; i < 1000; ++i)
    {
        const float x0 = x(random), y0 = y(random);
        paths.push_back({{x0, y0}, {x0 + 10.0f, y0 + 3.3f}, {x0 + 2.7f, y0 + 10.0f}});
    }
    run(state, 800, 480, paths);
}

void BM_RasterizerBench_FullWindow(benchmark::State& state)
{
    const auto w = float(state.range(0)), h = float(state.range(1));
    run(state, int32_t(state.range(0)), int32_t(state.range(1)),
        {{{0.5f, 0.25f}, {w - 0.5f, 1.0f}, {w, h - 0.75f}, {0.25f, h}}});
}

// A script's path far outside the window: 1000 edges between corners ±30000 pixels away, crossing the window.
void BM_RasterizerBench_FarEdges1000(benchmark::State& state)
{
    Points path;
    for (int i = 0; i < 1000; ++i)
    {
        const float a = float(i) * 6.2831853f * 0.382f;
        path.push_back({400.0f + 30000.0f * std::cos(a), 240.0f + 30000.0f * std::sin(a)});
    }
    run(state, 800, 480, {path});
}
} // namespace

BENCHMARK(BM_RasterizerBench_Star200);
BENCHMARK(BM_RasterizerBench_FarEdges1000);
BENCHMARK(BM_RasterizerBench_Triangles1000);
BENCHMARK(BM_RasterizerBench_FullWindow)->Args({800, 480})->Args({1600, 960});
