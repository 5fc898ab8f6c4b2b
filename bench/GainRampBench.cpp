#include <benchmark/benchmark.h>

#include <vector>

#include "platform/plugs/GainRamp.h"

// One stereo 64-sample batch through a gain that keeps ramping (the target
// alternates, so the gain never settles), and through a settled gain.
static void BM_GainRampStereoBatch(benchmark::State& state)
{
    const bool ramping = state.range(0) != 0;
    std::vector<float> left(64, 0.25f), right(64, -0.25f);
    float gain = 0.5f;
    bool silent = false;
    bool up = true;
    for (auto _ : state)
    {
        const float target = ramping ? (up ? 1.5f : 0.25f) : 0.5f;
        up = !up;
        applyGainRamp(64, false, silent, left.data(), right.data(), gain, target, 0.02f, 0.5f);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
        // Keep the samples in range whatever the gain did to them.
        left[0] = 0.25f;
        right[0] = -0.25f;
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_GainRampStereoBatch)->Arg(1)->Arg(0)->ArgNames({"ramping"});
