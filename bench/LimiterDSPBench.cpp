/*
 * Measures the limiter's signal processing alone, with no block or store around it, by feeding one
 * limiter object 690 batches per iteration (44100 / 64 rounded down, plus one).
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "platform/dynamics/LimiterDSP.h"

// One stereo limiter over one second of 44.1 kHz audio driven into the clipper, in 64-sample batches.
static void BM_LimiterStereoSecond(benchmark::State& state)
{
    const int batches = 44100 / 64 + 1;
    std::vector<float> source(batches * 64);
    for (size_t n = 0; n < source.size(); ++n)
        source[n] = static_cast<float>(1.6 * std::sin(0.013 * double(n)));
    std::vector<float> left(source), right(source);
    cLimiterDSP limiter;
    limiter.prepare(44100.0f);
    limiter.setThreshold(0.4f);

    for (auto _ : state)
    {
        state.PauseTiming();
        // The limiter gets writable pointers into these buffers, so both are refilled for every
        // pass, with the clock stopped to keep the copying out of the result.
        left = source;
        right = source;
        state.ResumeTiming();
        for (int b = 0; b < batches; ++b)
        {
            float* channels[] = {left.data() + b * 64, right.data() + b * 64};
            benchmark::DoNotOptimize(limiter.process(channels, true));
        }
    }
    state.SetItemsProcessed(state.iterations() * batches * 64);
}
BENCHMARK(BM_LimiterStereoSecond)->Unit(benchmark::kMicrosecond);
