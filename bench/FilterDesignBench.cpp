#include <benchmark/benchmark.h>

#include "platform/dsp/FilterDesign.h"

// One design of each biquad kind, as a block does when a parameter moves.
static void BM_BiquadDesign(benchmark::State& state)
{
    const unsigned type = static_cast<unsigned>(state.range(0));
    cBiquadCoeffs k;
    float f = 0.01f;
    for (auto _ : state)
    {
        biquadDesign(k, type, f, 0.7f, 6.0f);
        benchmark::DoNotOptimize(k);
        f = f < 0.4f ? f + 0.001f : 0.01f;
    }
}
BENCHMARK(BM_BiquadDesign)->DenseRange(0, 7);

// A gain-only update of a peaking and a shelving filter.
static void BM_BiquadUpdate(benchmark::State& state)
{
    const unsigned type = static_cast<unsigned>(state.range(0));
    cBiquadCoeffs k;
    biquadDesign(k, type, 0.05f, 0.7f, 0.0f);
    float gain = -12.0f;
    for (auto _ : state)
    {
        biquadUpdate(k, type, gain);
        benchmark::DoNotOptimize(k);
        gain = gain < 12.0f ? gain + 0.01f : -12.0f;
    }
}
BENCHMARK(BM_BiquadUpdate)->Arg(4)->Arg(6);

static void BM_CrossoverSectionDesign(benchmark::State& state)
{
    cCrossoverSectionCoeffs k;
    float f = 50.0f;
    for (auto _ : state)
    {
        crossoverSectionDesign(k, f, 44100.0f);
        benchmark::DoNotOptimize(k);
        f = f < 15000.0f ? f + 1.0f : 50.0f;
    }
}
BENCHMARK(BM_CrossoverSectionDesign);
