#include <benchmark/benchmark.h>

#include "utilities/NoiseGenerator.h"

// One control step of the filtered noise source (called once per step by the relations).
static void BM_FilteredNoiseNext(benchmark::State& bench)
{
    cFilteredNoiseState state;
    noiseSeed(state, 1);
    filteredNoiseInit(state, true, 1.0f, 0.3f, 0.2f, 0.4f, 1000.0f);
    for (auto _ : bench)
        benchmark::DoNotOptimize(filteredNoiseNext(state));
}
BENCHMARK(BM_FilteredNoiseNext);
