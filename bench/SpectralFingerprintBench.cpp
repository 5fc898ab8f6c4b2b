#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "platform/dsp/SpectralFingerprint.h"

// The spectral fingerprint: one analysis, and a stream fingerprinted every
// 1024 input samples as a transient trigger does. Argument: the sample rate.

static std::vector<float> benchAudio(size_t n, double rate)
{
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(0.5 * std::sin(2.0 * 3.14159265358979 * 220.0 * double(i) / rate) +
                                  0.2 * std::sin(2.0 * 3.14159265358979 * 3100.0 * double(i) / rate));
    return x;
}

// One whole analysis: reset, push the 1024 x factor samples it needs (stereo), analyze.
static void BM_SpectralFingerprintAnalyze(benchmark::State& state)
{
    const float rate = static_cast<float>(state.range(0));
    cSpectralFingerprintAnalyzer analyzer;
    analyzer.prepare(2, rate);
    const int32_t n = 1024 * analyzer.getDecimationFactor();
    const std::vector<float> left = benchAudio(size_t(n), rate), right = benchAudio(size_t(n), rate * 1.01);
    cSpectralFingerprint fp;
    for (auto _ : state)
    {
        analyzer.reset(1);
        for (int32_t at = 0; at < n; at += 1024)
            analyzer.push(left.data() + at, right.data() + at, 1024);
        analyzer.analyze(fp);
        benchmark::DoNotOptimize(fp);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpectralFingerprintAnalyze)->Arg(44100)->Arg(96000)->Unit(benchmark::kMicrosecond);

// One second of stereo audio, a fingerprint every 1024 input samples. A window
// spans 1024 x factor samples, so factor analysers take turns, each fed every
// hop and analysed when its window is full. Counter "realtime": seconds of
// audio per second of CPU.
static void BM_SpectralFingerprintStream(benchmark::State& state)
{
    const float rate = static_cast<float>(state.range(0));
    constexpr int32_t kHop = 1024;
    std::vector<std::unique_ptr<cSpectralFingerprintAnalyzer>> analyzers;
    analyzers.push_back(std::make_unique<cSpectralFingerprintAnalyzer>());
    analyzers[0]->prepare(2, rate);
    const int32_t factor = analyzers[0]->getDecimationFactor();
    for (int32_t i = 1; i < factor; ++i)
    {
        analyzers.push_back(std::make_unique<cSpectralFingerprintAnalyzer>());
        analyzers.back()->prepare(2, rate);
    }
    const int32_t hops = static_cast<int32_t>(rate) / kHop;
    const std::vector<float> left = benchAudio(size_t(hops) * kHop, rate), right = benchAudio(size_t(hops) * kHop, rate * 1.01);
    std::vector<int32_t> filled(static_cast<size_t>(factor), 0);
    for (int32_t i = 0; i < factor; ++i)
    {
        filled[size_t(i)] = i; // staggered by one hop
        analyzers[size_t(i)]->reset(0);
    }
    cSpectralFingerprint fp;
    int64_t fingerprints = 0;
    for (auto _ : state)
    {
        for (int32_t h = 0; h < hops; ++h)
            for (int32_t i = 0; i < factor; ++i)
            {
                cSpectralFingerprintAnalyzer& a = *analyzers[size_t(i)];
                a.push(left.data() + h * kHop, right.data() + h * kHop, kHop);
                if (++filled[size_t(i)] == factor)
                {
                    a.analyze(fp);
                    benchmark::DoNotOptimize(fp);
                    ++fingerprints;
                    a.reset(uint32_t(h));
                    filled[size_t(i)] = 0;
                }
            }
    }
    state.SetItemsProcessed(fingerprints);
    state.counters["realtime"] = benchmark::Counter(double(state.iterations()) * hops * kHop / rate, benchmark::Counter::kIsRate);
    state.counters["fingerprints_per_audio_s"] = double(fingerprints) / (double(state.iterations()) * hops * kHop / rate);
}
BENCHMARK(BM_SpectralFingerprintStream)->Arg(44100)->Arg(96000)->Unit(benchmark::kMillisecond);
