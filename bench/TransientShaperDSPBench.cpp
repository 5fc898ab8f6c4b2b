#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "platform/dynamics/TransientShaperDSP.h"

// One stereo shaper over one second of 44.1 kHz drum hits, in 64-sample batches;
// argument 0 is the plain algorithm, 1 the natural one.
static void BM_TransientShaperStereoSecond(benchmark::State& state)
{
    const float rate = 44100.0f;
    const int batches = 44100 / 64 + 1;
    std::vector<float> source(batches * 64);
    for (size_t n = 0; n < source.size(); ++n)
    {
        const size_t t = n % 11025;
        source[n] = static_cast<float>(0.8 * std::exp(-double(t) / 4000.0) * std::sin(0.017 * double(t)));
    }
    std::vector<float> left(source), right(source);

    cTransientShaperFXDetector detector;
    detector.prepare(rate);
    std::vector<cFixedDelayLineBase<float>> lines(2);
    for (auto& line : lines)
    {
        line.setMaxSize(176);
        line.setSize(176);
    }
    cTransientShaperFXSettings settings;
    settings.natural = state.range(0) != 0 ? 1.0f : 0.0f;
    settings.attack = 0.8f;
    settings.sustain = 0.3f;

    for (auto _ : state)
    {
        state.PauseTiming();
        left = source;
        right = source;
        state.ResumeTiming();
        for (int b = 0; b < batches; ++b)
        {
            float* channels[] = {left.data() + b * 64, right.data() + b * 64};
            benchmark::DoNotOptimize(detector.process(settings, channels, lines));
        }
    }
    state.SetItemsProcessed(state.iterations() * batches * 64);
}
BENCHMARK(BM_TransientShaperStereoSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
