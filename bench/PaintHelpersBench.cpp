#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "../tests/utilities/AllocationCounter.h"
#include "imaging/Bitmap.h"
#include "tamber/gui/DelayReverbGraph.h"
#include "tamber/gui/WaveFormDrawer.h"

// The draw lists' paint helpers on an 800 × 480 window: the delay-reverb graph at
// its full 499 points, and a waveform of a stereo 10-second sample (441000
// frames) as an outline and as bars, zoomed out and zoomed in. Draws per second,
// and the allocations per draw after the first (the graph's tables are kept; the
// outline keeps one pen position per channel per draw).
namespace
{
constexpr uint64_t kFrames = 441000;

const cWaveFormDrawer& stereoRecord()
{
    static const cWaveFormDrawer record = [] {
        cWaveFormDrawer r;
        r.channels = 2;
        r.frames = kFrames;
        r.samples.resize(2 * kFrames);
        for (uint64_t i = 0; i < kFrames; ++i)
        {
            const float env = std::exp(-float(i % 22050) / 4000.0f);
            r.samples[i] = env * std::sin(float(i) * 0.031f);
            r.samples[kFrames + i] = env * std::sin(float(i) * 0.017f + 1.0f);
        }
        r.colours = {0x3080FF, 0x40C0FF, 0x60FFC0};
        r.alpha = 0.8f;
        buildWaveformLevels(r);
        return r;
    }();
    return record;
}

template <typename Draw>
void run(benchmark::State& state, Draw&& draw)
{
    sdBitmap bitmap;
    bitmap.create(800, 480, 0, nullptr, -1, 0);
    draw(bitmap);
    const cAllocationCountScope counted;
    for (auto _ : state)
        draw(bitmap);
    const uint64_t allocations = uint64_t(counted.count());
    state.counters["draws"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocations"] = double(allocations) / double(state.iterations());
}

void BM_PaintHelpersBench_DelayReverbGraph(benchmark::State& state)
{
    cDelayReverbGraph graph;
    run(state, [&](sdBitmap& b) {
        graph.draw(b, 20.0f, 20.0f, 520.0f, 200.0f, 0.4f, 0.5f, 0.6f, 0.4f, 0.3f, 0.7f, 0.2f, 1, 0x40C0FF, 128,
                   0xFFFFFF, 255);
    });
}

void BM_PaintHelpersBench_BuildLevels(benchmark::State& state)
{
    cWaveFormDrawer record = stereoRecord();
    for (auto _ : state)
    {
        buildWaveformLevels(record);
        benchmark::DoNotOptimize(record.levels.data());
    }
    state.counters["frames"] =
        benchmark::Counter(double(state.iterations()) * double(kFrames), benchmark::Counter::kIsRate);
}

/** Argument: how much of the sample is in view, in 1/1000000 (1000000 the whole, 100 about 44 frames). */
void BM_PaintHelpersBench_Outline(benchmark::State& state)
{
    const cWaveFormDrawer& record = stereoRecord();
    const float end = 0.3f + float(state.range(0)) / 1e6f;
    run(state, [&](sdBitmap& b) {
        record.drawPath(b, 10, 40, 780, 400, 0.3f, end);
        record.drawDots(b, 10, 40, 780, 400, 0.3f, end);
    });
}

void BM_PaintHelpersBench_Bars(benchmark::State& state)
{
    const cWaveFormDrawer& record = stereoRecord();
    const float end = float(state.range(0)) / 1e6f;
    run(state, [&](sdBitmap& b) { record.drawBars(b, 10, 40, 780, 400, state.range(1) != 0, 0.0f, end, 0.2f); });
}
} // namespace

BENCHMARK(BM_PaintHelpersBench_DelayReverbGraph);
BENCHMARK(BM_PaintHelpersBench_BuildLevels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintHelpersBench_Outline)->Arg(700000)->Arg(100);
BENCHMARK(BM_PaintHelpersBench_Bars)->Args({1000000, 0})->Args({1000000, 1})->Args({1000, 0});
