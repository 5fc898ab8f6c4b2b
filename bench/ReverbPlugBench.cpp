// The reverb plugs over one second of stereo audio in 64-frame calls, as a
// chain runs them, beside a peer reverb of another maker in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/plugs/AEPlugRegistry.h"

#include "LV2PeerRunner.h"

namespace
{

constexpr int kFrames = 64;

std::vector<float> tone(size_t length, float step)
{
    std::vector<float> samples(length);
    for (size_t i = 0; i < length; ++i)
        samples[i] = 0.5f * std::sin(step * static_cast<float>(i));
    return samples;
}

/** One second of stereo signal at rate through the named plug, at Decay 0.7. */
void runVerb(benchmark::State& state, const char* name, float rate)
{
    const pAEPlug plug = createAEPlug(name);
    if (!plug)
    {
        state.SkipWithError("plug not registered");
        return;
    }
    plug->prepare(kFrames, true, rate);
    plug->setParam(1, 0.7f);
    const int calls = static_cast<int>(rate) / kFrames;
    const std::vector<float> sourceLeft = tone(static_cast<size_t>(calls * kFrames), 0.031f);
    const std::vector<float> sourceRight = tone(static_cast<size_t>(calls * kFrames), 0.047f);
    std::vector<float> left(kFrames), right(kFrames);
    for (auto _ : state)
    {
        for (int call = 0; call < calls; ++call)
        {
            std::copy_n(sourceLeft.begin() + call * kFrames, kFrames, left.begin());
            std::copy_n(sourceRight.begin() + call * kFrames, kFrames, right.begin());
            bool silent = false;
            plug->process(kFrames, false, silent, left.data(), right.data());
            benchmark::DoNotOptimize(left[0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * calls * kFrames);
}

/**
 * One second of a decaying tail: an impulse, then silence that is not
 * flagged, so the network runs on tiny values all the way. It must cost no
 * more than a second of signal (no denormal slow-down).
 */
void runVerbTail(benchmark::State& state, const char* name)
{
    const pAEPlug plug = createAEPlug(name);
    plug->prepare(kFrames, true, 44100.0f);
    plug->setParam(1, 1.0f);
    const int calls = 44100 / kFrames;
    std::vector<float> left(kFrames), right(kFrames);
    for (auto _ : state)
    {
        state.PauseTiming();
        plug->reset();
        bool silent = false;
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        left[0] = 1.0f;
        plug->process(kFrames, false, silent, left.data(), right.data());
        // Let the tail fall for ten seconds before the timed second.
        for (int call = 0; call < 10 * calls; ++call)
        {
            std::fill(left.begin(), left.end(), 0.0f);
            std::fill(right.begin(), right.end(), 0.0f);
            silent = false;
            plug->process(kFrames, false, silent, left.data(), right.data());
        }
        state.ResumeTiming();
        for (int call = 0; call < calls; ++call)
        {
            std::fill(left.begin(), left.end(), 0.0f);
            std::fill(right.begin(), right.end(), 0.0f);
            silent = false;
            plug->process(kFrames, false, silent, left.data(), right.data());
            benchmark::DoNotOptimize(left[0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * calls * kFrames);
}

} // namespace

static void BM_AmbienceVerb44k(benchmark::State& state)
{
    runVerb(state, "ambienceVerb", 44100.0f);
}
BENCHMARK(BM_AmbienceVerb44k)->Unit(benchmark::kMicrosecond);

// The decimating road: 96 kHz in, the network at 48 kHz.
static void BM_AmbienceVerb96k(benchmark::State& state)
{
    runVerb(state, "ambienceVerb", 96000.0f);
}
BENCHMARK(BM_AmbienceVerb96k)->Unit(benchmark::kMicrosecond);

// A peer reverb at its defaults over the same second; skipped with a message when not installed.
static void BM_PeerCalfReverb44k(benchmark::State& state)
{
    BenchPeers::cLV2PeerRunner peer;
    std::string why;
    if (!peer.load("http://calf.sourceforge.net/plugins/Reverb", 44100.0, kFrames, why))
    {
        state.SkipWithError(("peer skipped, " + why).c_str());
        return;
    }
    const int calls = 44100 / kFrames;
    const std::vector<float> inLeft = tone(static_cast<size_t>(calls * kFrames), 0.031f);
    const std::vector<float> inRight = tone(static_cast<size_t>(calls * kFrames), 0.047f);
    std::vector<float> outLeft(kFrames), outRight(kFrames);
    for (auto _ : state)
    {
        for (int call = 0; call < calls; ++call)
        {
            peer.run(inLeft.data() + call * kFrames, inRight.data() + call * kFrames, outLeft.data(), outRight.data(),
                     kFrames);
            benchmark::DoNotOptimize(outLeft[0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * calls * kFrames);
}
BENCHMARK(BM_PeerCalfReverb44k)->Unit(benchmark::kMicrosecond);

static void BM_RoomVerb44k(benchmark::State& state)
{
    runVerb(state, "roomVerb", 44100.0f);
}
BENCHMARK(BM_RoomVerb44k)->Unit(benchmark::kMicrosecond);

static void BM_HallVerb44k(benchmark::State& state)
{
    runVerb(state, "hallVerb", 44100.0f);
}
BENCHMARK(BM_HallVerb44k)->Unit(benchmark::kMicrosecond);

static void BM_PlateVerb44k(benchmark::State& state)
{
    runVerb(state, "plateVerb", 44100.0f);
}
BENCHMARK(BM_PlateVerb44k)->Unit(benchmark::kMicrosecond);

// The same networks over the late tail of an impulse (compare each with its signal figure above).
static void BM_AmbienceVerbTail44k(benchmark::State& state)
{
    runVerbTail(state, "ambienceVerb");
}
BENCHMARK(BM_AmbienceVerbTail44k)->Unit(benchmark::kMicrosecond);

static void BM_RoomVerbTail44k(benchmark::State& state)
{
    runVerbTail(state, "roomVerb");
}
BENCHMARK(BM_RoomVerbTail44k)->Unit(benchmark::kMicrosecond);

static void BM_HallVerbTail44k(benchmark::State& state)
{
    runVerbTail(state, "hallVerb");
}
BENCHMARK(BM_HallVerbTail44k)->Unit(benchmark::kMicrosecond);

static void BM_PlateVerbTail44k(benchmark::State& state)
{
    runVerbTail(state, "plateVerb");
}
BENCHMARK(BM_PlateVerbTail44k)->Unit(benchmark::kMicrosecond);
