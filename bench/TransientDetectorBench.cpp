#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/midi/TransientDetector.h"

// The transient trigger's detection over one second of a stereo 44.1 kHz drum pattern (kick, snare,
// hi-hat at 120 bpm in eighths), in 64-sample batches; argument 0 is the first envelope algorithm,
// 1 the second. Items are samples per channel, so items per second compare with real time directly.
static void BM_TransientDetectorStereoSecond(benchmark::State& state)
{
    const float rate = 44100.0f;
    const int batches = 44100 / 64 + 1;
    std::vector<float> left(static_cast<size_t>(batches) * 64), right(left.size());
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (size_t n = 0; n < left.size(); ++n)
    {
        const double t = static_cast<double>(n % 11025) / rate; // an eighth at 120 bpm
        const size_t eighth = n / 11025;
        const double kick = eighth % 2 == 0 ? 0.6 * std::exp(-t * 12) * std::sin(2 * M_PI * 50 * t) : 0.0;
        const double snare = eighth % 4 == 2 ? 0.4 * std::exp(-t * 30) * noise(random) : 0.0;
        const double hat = 0.15 * std::exp(-t * 90) * noise(random);
        left[n] = static_cast<float>(kick + snare + hat);
        right[n] = static_cast<float>(0.9 * kick + snare + 0.7 * hat);
    }

    cTransientDetector detector;
    detector.prepare(rate, 0.11111111f);
    cTransientDetectorSettings settings;
    settings.secondAlgorithm = state.range(0) != 0;
    int64_t hits = 0;
    for (auto _ : state)
    {
        for (int b = 0; b < batches; ++b)
        {
            float* channels[] = {left.data() + b * 64, right.data() + b * 64};
            const cTransientCandidate candidate = detector.process(settings, channels, 2);
            hits += candidate.hit ? 1 : 0;
            benchmark::DoNotOptimize(candidate);
        }
    }
    state.counters["hits/s"] = benchmark::Counter(static_cast<double>(hits) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations() * batches * 64);
}
BENCHMARK(BM_TransientDetectorStereoSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
