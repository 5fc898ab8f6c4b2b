#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/plugs/AEPlugRegistry.h"

#include "LV2PeerRunner.h"

namespace
{

constexpr int kFrames = 64;
constexpr int kCallsPerSecond = 44100 / kFrames;

/**
 * One plug over one second of stereo 44.1 kHz audio in 64-frame calls, as a
 * chain calls it; change(call) moves its parameters so that it keeps working.
 */
void runPlug(benchmark::State& state, const char* name, const std::function<void(iAEPlug&, int)>& change)
{
    const pAEPlug plug = createAEPlug(name);
    if (!plug)
    {
        state.SkipWithError("plug not registered");
        return;
    }
    plug->prepare(kFrames, true, 44100.0f);
    // The second of input is made once; each call copies its slice, as a batch arrives.
    std::vector<float> sourceLeft(kCallsPerSecond * kFrames), sourceRight(kCallsPerSecond * kFrames);
    for (size_t i = 0; i < sourceLeft.size(); ++i)
    {
        sourceLeft[i] = 0.8f * std::sin(0.031f * static_cast<float>(i));
        sourceRight[i] = 0.8f * std::sin(0.047f * static_cast<float>(i));
    }
    std::vector<float> left(kFrames), right(kFrames);
    for (auto _ : state)
    {
        for (int call = 0; call < kCallsPerSecond; ++call)
        {
            change(*plug, call);
            std::copy_n(sourceLeft.begin() + call * kFrames, kFrames, left.begin());
            std::copy_n(sourceRight.begin() + call * kFrames, kFrames, right.begin());
            bool silent = false;
            plug->process(kFrames, false, silent, left.data(), right.data());
            benchmark::DoNotOptimize(left[0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * kCallsPerSecond * kFrames);
}

} // namespace

// Gain ramping between two levels every 64 calls.
static void BM_AEGainPlugRamping(benchmark::State& state)
{
    runPlug(state, "gain", [](iAEPlug& p, int call) {
        if (call % 64 == 0)
            p.setParam(1, (call / 64) % 2 ? -12.0f : 0.0f);
    });
}
BENCHMARK(BM_AEGainPlugRamping)->Unit(benchmark::kMicrosecond);

// Biquad gliding between 200 Hz and 2 kHz every 64 calls.
static void BM_AEBiQuadPlugGliding(benchmark::State& state)
{
    runPlug(state, "lp12", [](iAEPlug& p, int call) {
        if (call % 64 == 0)
            p.setParam(0, (call / 64) % 2 ? 2000.0f : 200.0f);
    });
}
BENCHMARK(BM_AEBiQuadPlugGliding)->Unit(benchmark::kMicrosecond);

// One-pole low-pass at 1 kHz.
static void BM_AELHP6Plug(benchmark::State& state)
{
    runPlug(state, "lp6", [](iAEPlug& p, int call) {
        if (call == 0)
            p.setParam(0, 1000.0f);
    });
}
BENCHMARK(BM_AELHP6Plug)->Unit(benchmark::kMicrosecond);

// Limiter at -6 dB.
static void BM_AESaturatingLimiterMinus6dB(benchmark::State& state)
{
    runPlug(state, "satLimit", [](iAEPlug& p, int call) {
        if (call == 0)
            p.setParam(0, -6.0f);
    });
}
BENCHMARK(BM_AESaturatingLimiterMinus6dB)->Unit(benchmark::kMicrosecond);

// A peer limiter over the same second, in the same 64-frame calls; skipped with a message when not installed.
static void BM_PeerDigitalPeakLimiter(benchmark::State& state)
{
    BenchPeers::cLV2PeerRunner peer;
    std::string why;
    if (!peer.load("http://gareus.org/oss/lv2/dpl#stereo", 44100.0, kFrames, why))
    {
        state.SkipWithError(("peer skipped, " + why).c_str());
        return;
    }
    std::vector<float> inLeft(kCallsPerSecond * kFrames), inRight(kCallsPerSecond * kFrames);
    for (size_t i = 0; i < inLeft.size(); ++i)
    {
        inLeft[i] = 0.8f * std::sin(0.031f * static_cast<float>(i));
        inRight[i] = 0.8f * std::sin(0.047f * static_cast<float>(i));
    }
    std::vector<float> outLeft(kFrames), outRight(kFrames);
    for (auto _ : state)
    {
        for (int call = 0; call < kCallsPerSecond; ++call)
        {
            peer.run(inLeft.data() + call * kFrames, inRight.data() + call * kFrames, outLeft.data(), outRight.data(),
                     kFrames);
            benchmark::DoNotOptimize(outLeft[0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * kCallsPerSecond * kFrames);
}
BENCHMARK(BM_PeerDigitalPeakLimiter)->Unit(benchmark::kMicrosecond);

// Pan sweeping across the field, a step every call.
static void BM_AEPanWidthPlugSweeping(benchmark::State& state)
{
    runPlug(state, "panWidth", [](iAEPlug& p, int call) {
        p.setParam(1, 1.0f);
        p.setParam(0, std::sin(0.01f * static_cast<float>(call)));
    });
}
BENCHMARK(BM_AEPanWidthPlugSweeping)->Unit(benchmark::kMicrosecond);
