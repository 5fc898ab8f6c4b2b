#include <benchmark/benchmark.h>

#include <vector>

#include "platform/dsp/FixedDelayLine.h"

// One second of 44.1 kHz audio through an integer delay of the given length, ticked inline.
static void BM_FixedDelayLineTick(benchmark::State& state)
{
    cFixedDelayLineBase<float> line;
    line.setMaxSize(8192);
    line.setSize(static_cast<int32_t>(state.range(0)));
    std::vector<float> audio(44100, 0.25f);
    for (auto _ : state)
    {
        for (float& x : audio)
            x = line.tick(x);
        benchmark::DoNotOptimize(audio.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(audio.size()));
}
BENCHMARK(BM_FixedDelayLineTick)->Arg(1)->Arg(176)->Arg(4096);

// The same with the all-pass interpolator of a fractional length.
static void BM_FixedDelayLineFractional(benchmark::State& state)
{
    cFixedDelayLine line;
    line.setMaxSize(8192);
    line.setDelay(333.3f, true);
    std::vector<float> audio(44100, 0.25f);
    for (auto _ : state)
    {
        for (float& x : audio)
        {
            const float out = line.interpolate(line.current());
            line.current() = x;
            line.advance();
            x = out;
        }
        benchmark::DoNotOptimize(audio.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(audio.size()));
}
BENCHMARK(BM_FixedDelayLineFractional);
