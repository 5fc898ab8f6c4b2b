#include <benchmark/benchmark.h>

#include <aubio/aubio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../tests/tamber/samples/DrumLoopTestSignal.h"
#include "tamber/samples/TransientAnalysis.h"

// The loudness and the transient analysis of a sound, in cost per minute of 44.1 kHz audio
// (one iteration analyses one minute), mono (argument 1) and stereo (2). Beside them, in the
// same run, the onset detector of Debian's aubio over the same loop (a yardstick only: it is
// GPL and linked into this benchmark alone). Counters: the hits each finds, how many of them
// lie within 10 ms of a hit of the loop, and the hits the loop has.

namespace
{

constexpr int32_t kRate = 44100;

/** One minute of the test drum loop (30 bars of 2 s), generated once. */
const DrumLoopTest::sDrumLoop& minuteOfLoop()
{
    static const DrumLoopTest::sDrumLoop loop = []
    {
        DrumLoopTest::sDrumLoop l = DrumLoopTest::makeDrumLoop(kRate, 30, 0.0);
        l.left.resize(size_t(60 * kRate));
        l.right.resize(size_t(60 * kRate));
        return l;
    }();
    return loop;
}

/** How many of the found positions lie within 10 ms of a hit of the loop. */
int64_t matchedHits(const std::vector<int64_t>& found)
{
    const std::vector<int32_t>& hits = minuteOfLoop().hits;
    int64_t matched = 0;
    for (const int32_t hit : hits)
        if (std::any_of(found.begin(), found.end(),
                        [&](int64_t f) { return std::llabs(f - hit) <= int64_t(0.01 * kRate); }))
            ++matched;
    return matched;
}

void reportHits(benchmark::State& state, const std::vector<int64_t>& found)
{
    state.counters["hits_found"] = double(found.size());
    state.counters["hits_matched"] = double(matchedHits(found));
    state.counters["hits_in_loop"] = double(minuteOfLoop().hits.size());
    state.SetLabel("one iteration = one minute of audio");
}

void BM_KWeightedLoudness(benchmark::State& state)
{
    const DrumLoopTest::sDrumLoop& loop = minuteOfLoop();
    const float* channels[2] = {loop.left.data(), loop.right.data()};
    const int32_t channelCount = int32_t(state.range(0));
    for (auto _ : state)
    {
        float loudness = computeKWeightedLoudness(channels, channelCount, int32_t(loop.left.size()), float(kRate),
                                                  0.2f, 4.0f);
        benchmark::DoNotOptimize(loudness);
    }
    state.SetLabel("one iteration = one minute of audio");
}
BENCHMARK(BM_KWeightedLoudness)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_TransientAnalysis(benchmark::State& state)
{
    const DrumLoopTest::sDrumLoop& loop = minuteOfLoop();
    const float* channels[2] = {loop.left.data(), loop.right.data()};
    const int32_t channelCount = int32_t(state.range(0));
    cTransientAnalysis analysis;
    for (auto _ : state)
    {
        analyzeTransients(analysis, channels, channelCount, kRate, int32_t(loop.left.size()), 64, 0.5f, 0.5f, 0.5f);
        benchmark::DoNotOptimize(analysis.getRecords().data());
    }
    std::vector<int64_t> found;
    for (const cTransientRecord& r : analysis.getRecords())
        found.push_back(r.samplePos);
    reportHits(state, found);
}
BENCHMARK(BM_TransientAnalysis)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

/** aubio's default onset method (a phase vocoder of 512 with a hop of 256) over the mono loop. */
void BM_AubioOnset(benchmark::State& state)
{
    const DrumLoopTest::sDrumLoop& loop = minuteOfLoop();
    const uint_t hop = 256;
    std::vector<int64_t> found;
    for (auto _ : state)
    {
        found.clear();
        aubio_onset_t* onset = new_aubio_onset("default", 512, hop, kRate);
        fvec_t* in = new_fvec(hop);
        fvec_t* out = new_fvec(1);
        for (size_t first = 0; first + hop <= loop.left.size(); first += hop)
        {
            std::copy(loop.left.begin() + std::ptrdiff_t(first), loop.left.begin() + std::ptrdiff_t(first + hop),
                      in->data);
            aubio_onset_do(onset, in, out);
            if (out->data[0] != 0)
                found.push_back(int64_t(aubio_onset_get_last(onset)));
        }
        del_fvec(out);
        del_fvec(in);
        del_aubio_onset(onset);
    }
    reportHits(state, found);
}
BENCHMARK(BM_AubioOnset)->Unit(benchmark::kMillisecond);

} // namespace
