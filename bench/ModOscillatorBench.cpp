#include <benchmark/benchmark.h>

#include "platform/effects/ModOscillator.h"

// Two oscillators stepped through one second at 44.1 kHz, as a stereo effect block steps them.
static void BM_ModOscillatorStereoSecond(benchmark::State& state)
{
    cModOscillator oscillators[2];
    for (cModOscillator& oscillator : oscillators)
        oscillator.setFrequency(8.0f);
    oscillators[1].phase = 0.3f;
    for (auto _ : state)
    {
        float sum = 0.0f;
        for (int i = 0; i < 44100; ++i)
            sum += oscillators[0].step() + oscillators[1].step();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 44100);
}
BENCHMARK(BM_ModOscillatorStereoSecond)->Unit(benchmark::kMicrosecond);
