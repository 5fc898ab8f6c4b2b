#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/dynamics/TransientShaperDSP.h"

// One stereo shaper over one second of 44.1 kHz drum hits, in 64-sample batches;
// argument 0 is the plain algorithm, 1 the natural one, 2 neutral amounts (the delay and
// the kept input only).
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
    const bool neutral = state.range(0) == 2;
    settings.natural = state.range(0) != 0 ? 1.0f : 0.0f;
    settings.attack = neutral ? 0.5f : 0.8f;
    settings.sustain = neutral ? 0.5f : 0.3f;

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
BENCHMARK(BM_TransientShaperStereoSecond)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The batches in which an algorithm starts while audio plays: its envelopes are primed from the kept
// 0.3 s of input, a share of it per batch while the law in use plays on, then faded in. Argument 0
// is the sample rate, argument 1 the algorithm measured (0 plain, 1 natural); before each timed
// change the other algorithm plays (untimed) until its own change is over. The time per iteration
// is the whole change; "worst_batch_us" is its costliest batch in the thread's CPU time (the median
// over the changes measured).
static void BM_TransientShaperPrimedStart(benchmark::State& state)
{
    const auto rate = static_cast<float>(state.range(0));
    const int batches = static_cast<int>(rate * cTransientShaperFXDetector::kPrimingSeconds / 64.0f) + 1;
    std::vector<float> left(static_cast<size_t>(batches) * 64);
    for (size_t n = 0; n < left.size(); ++n)
    {
        const size_t t = n % 11025;
        left[n] = static_cast<float>(0.8 * std::exp(-double(t) / 4000.0) * std::sin(0.017 * double(t)));
    }
    std::vector<float> right(left);

    cTransientShaperFXDetector detector;
    detector.prepare(rate);
    std::vector<cFixedDelayLineBase<float>> lines(2);
    for (auto& line : lines)
    {
        line.setMaxSize(400);
        line.setSize(static_cast<int32_t>(rate * 0.004f + 0.5f));
    }
    cTransientShaperFXSettings measured;
    measured.natural = state.range(1) != 0 ? 1.0f : 0.0f;
    measured.attack = 0.9f;
    cTransientShaperFXSettings other = measured;
    other.natural = 1.0f - measured.natural;
    // Fill the kept input.
    for (int b = 0; b < batches; ++b)
    {
        float* channels[] = {left.data() + b * 64, right.data() + b * 64};
        detector.process(other, channels, lines);
    }
    // Every batch plays the same 64 samples afresh, so that the gains never compound.
    std::vector<float> scratchLeft(64), scratchRight(64);
    float* channels[] = {scratchLeft.data(), scratchRight.data()};
    auto refill = [&] {
        std::copy_n(left.begin(), 64, scratchLeft.begin());
        std::copy_n(right.begin(), 64, scratchRight.begin());
    };
    std::vector<double> worstPerChange;
    worstPerChange.reserve(100000);
    for (auto _ : state)
    {
        state.PauseTiming();
        do
        {
            refill();
            detector.process(other, channels, lines);
        } while (detector.isChanging());
        state.ResumeTiming();
        double worst = 0.0;
        do
        {
            refill();
            timespec start{}, end{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
            benchmark::DoNotOptimize(detector.process(measured, channels, lines));
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
            worst = std::max(worst, static_cast<double>(end.tv_sec - start.tv_sec) * 1e6 +
                                        static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-3);
        } while (detector.isChanging());
        if (worstPerChange.size() < worstPerChange.capacity())
            worstPerChange.push_back(worst);
    }
    state.counters["primings"] = static_cast<double>(detector.getPrimingCount());
    // The median over the changes of each one's costliest batch: a rare turn of another program on a
    // loaded machine does not move it.
    std::sort(worstPerChange.begin(), worstPerChange.end());
    state.counters["worst_batch_us"] = worstPerChange.empty() ? 0.0 : worstPerChange[worstPerChange.size() / 2];
}
BENCHMARK(BM_TransientShaperPrimedStart)->Args({44100, 0})->Args({44100, 1})->Args({96000, 0})->Args({96000, 1})
    ->Unit(benchmark::kMicrosecond);
