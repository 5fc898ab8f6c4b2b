/*
 * Times the crossover splitter alone, without blocks, ports or a store around it. The input is
 * computed before the loop, and each batch reads its own 64-sample slice while the band outputs
 * overwrite the same four small buffers. One splitter serves the whole run, so its state carries
 * over from one second to the next.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "platform/dynamics/CrossoverDSP.h"

// One stereo band split over one second of 44.1 kHz audio, in 64-sample batches.
// Argument: "Steepness" times 100 (0 one stage, 50 three, 75 four, 100 the Linkwitz-Riley section).
static void BM_CrossoverStereoSecond(benchmark::State& state)
{
    // 44100 / 64 gives 689, and the extra batch makes 690 batches or 44160 samples, just over a
    // second.
    const int batches = 44100 / 64 + 1;
    std::vector<float> left(batches * 64), right(batches * 64);
    for (size_t n = 0; n < left.size(); ++n)
    {
        left[n] = static_cast<float>(0.5 * std::sin(0.031 * double(n)) + 0.3 * std::sin(0.7 * double(n)));
        right[n] = static_cast<float>(0.5 * std::sin(0.023 * double(n)) + 0.3 * std::sin(0.9 * double(n)));
    }
    std::vector<float> loL(64), loR(64), hiL(64), hiR(64);
    cCrossoverSplitter splitter;
    splitter.prepare(44100.0f);
    const float steepness = static_cast<float>(state.range(0)) / 100.0f;

    for (auto _ : state)
    {
        for (int b = 0; b < batches; ++b)
        {
            const float* in[] = {left.data() + b * 64, right.data() + b * 64};
            float* lo[] = {loL.data(), loR.data()};
            float* hi[] = {hiL.data(), hiR.data()};
            splitter.split(0.5f, steepness, in, lo, hi);
            benchmark::DoNotOptimize(loL.data());
            benchmark::DoNotOptimize(hiR.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * batches * 64);
}
BENCHMARK(BM_CrossoverStereoSecond)->Arg(0)->Arg(50)->Arg(75)->Arg(100)->Unit(benchmark::kMicrosecond);
