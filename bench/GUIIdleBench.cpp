#include <benchmark/benchmark.h>

#include <string>

#include "GUIBenchWindow.h"

// The window's message-thread work between input events: one idle with a
// trivial script idle, and one GUI flush that delivers 100 queued store
// notifications to 100 script listeners.
namespace
{
using GUIBench::cBenchWindow;

void BM_GUIIdle(benchmark::State& state)
{
    cBenchWindow bench("ticks = 0\nfunction idle() ticks = ticks + 1 end\n");
    for (auto _ : state)
        bench.window->idle();
}
BENCHMARK(BM_GUIIdle)->Unit(benchmark::kMicrosecond);

void BM_GUIFlush100Notifications(benchmark::State& state)
{
    cBenchWindow bench("sum = 0\n"
                       "for i = 1, 100 do\n"
                       "  create('Watched' .. i, 0)\n"
                       "  onChange('Watched' .. i, function() sum = sum + 1 end)\n"
                       "end\n");
    int ids[100];
    for (int i = 0; i < 100; ++i)
        ids[i] = bench.store->find(("Watched" + std::to_string(i + 1)).c_str());
    float value = 0.0f;
    for (auto _ : state)
    {
        state.PauseTiming();
        value += 1.0f;
        for (int id : ids)
            bench.store->setFloat(id, value);
        state.ResumeTiming();
        bench.window->GUIFlush();
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_GUIFlush100Notifications)->Unit(benchmark::kMicrosecond);
} // namespace
