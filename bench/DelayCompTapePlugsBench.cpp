// The delay, soft-knee compressor and tape saturation plugs over one second
// of stereo 44.1 kHz audio in 64-frame calls, as a chain calls them, with
// two peer compressors over the same second at the same settings.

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

constexpr int kPlugFrames = 64;
constexpr int kPlugCalls = 44100 / kPlugFrames;

struct cPlugSetting
{
    const char* name;
    float value;
};

/** The second of input, made once; each call copies its slice as a batch arrives. */
struct cPlugSecond
{
    std::vector<float> left;
    std::vector<float> right;
    cPlugSecond() : left(kPlugCalls * kPlugFrames), right(left.size())
    {
        for (size_t i = 0; i < left.size(); ++i)
        {
            left[i] = 0.8f * std::sin(0.031f * static_cast<float>(i));
            right[i] = 0.8f * std::sin(0.047f * static_cast<float>(i));
        }
    }
};

void runPlugSecond(benchmark::State& state, const char* plugName, const std::vector<cPlugSetting>& settings,
                   const std::function<void(iAEPlug&, int)>& change)
{
    const pAEPlug plug = createAEPlug(plugName);
    if (!plug)
    {
        state.SkipWithError("plug not registered");
        return;
    }
    for (const cPlugSetting& s : settings)
        plug->setParam(plug->getParamIndex(s.name), s.value);
    plug->prepare(kPlugFrames, true, 44100.0f);
    const cPlugSecond source;
    std::vector<float> left(kPlugFrames), right(kPlugFrames);
    for (auto _ : state)
    {
        for (int call = 0; call < kPlugCalls; ++call)
        {
            change(*plug, call);
            std::copy_n(source.left.begin() + call * kPlugFrames, kPlugFrames, left.begin());
            std::copy_n(source.right.begin() + call * kPlugFrames, kPlugFrames, right.begin());
            bool silent = false;
            plug->process(kPlugFrames, false, silent, left.data(), right.data());
            benchmark::DoNotOptimize(left[0]);
            benchmark::DoNotOptimize(right[0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * kPlugCalls * kPlugFrames);
}

void runPeerSecond(benchmark::State& state, const char* uri, const std::vector<cPlugSetting>& controls)
{
    BenchPeers::cLV2PeerRunner peer;
    std::string why;
    if (!peer.load(uri, 44100.0, kPlugFrames, why))
    {
        state.SkipWithError(("peer skipped, " + why).c_str());
        return;
    }
    for (const cPlugSetting& c : controls)
        if (!peer.setControl(c.name, c.value))
        {
            state.SkipWithError((std::string("peer skipped, no control ") + c.name).c_str());
            return;
        }
    const cPlugSecond source;
    std::vector<float> outLeft(kPlugFrames), outRight(kPlugFrames);
    for (auto _ : state)
    {
        for (int call = 0; call < kPlugCalls; ++call)
        {
            peer.run(source.left.data() + call * kPlugFrames, source.right.data() + call * kPlugFrames,
                     outLeft.data(), outRight.data(), kPlugFrames);
            benchmark::DoNotOptimize(outLeft[0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * kPlugCalls * kPlugFrames);
}

} // namespace

// The delay at 250 ms, "time" sweeping between 200 and 300 ms so that it keeps gliding.
static void BM_AEDelayPlugSweeping(benchmark::State& state)
{
    runPlugSecond(state, "delay", {{"maxTime", 500.0f}, {"time", 250.0f}}, [](iAEPlug& p, int call) {
        p.setParam(0, 250.0f + 50.0f * std::sin(0.05f * static_cast<float>(call)));
    });
}
BENCHMARK(BM_AEDelayPlugSweeping)->Unit(benchmark::kMicrosecond);

// The compressor at Threshold -20, Ratio 4.
static void BM_ModernCompPlugIn(benchmark::State& state)
{
    runPlugSecond(state, "modernSoftComp", {{"Threshold", -20.0f}, {"Ratio", 4.0f}}, [](iAEPlug&, int) {});
}
BENCHMARK(BM_ModernCompPlugIn)->Unit(benchmark::kMicrosecond);

// Peer compressors over the same second at a -20 dB threshold (a linear level in both) and ratio 4;
// skipped with a message when not installed.
static void BM_PeerCalfCompressor(benchmark::State& state)
{
    runPeerSecond(state, "http://calf.sourceforge.net/plugins/Compressor", {{"threshold", 0.1f}, {"ratio", 4.0f}});
}
BENCHMARK(BM_PeerCalfCompressor)->Unit(benchmark::kMicrosecond);

static void BM_PeerLspCompressorStereo(benchmark::State& state)
{
    runPeerSecond(state, "http://lsp-plug.in/plugins/lv2/compressor_stereo", {{"al", 0.1f}, {"cr", 4.0f}});
}
BENCHMARK(BM_PeerLspCompressorStereo)->Unit(benchmark::kMicrosecond);

// The tape saturation at Drive 0.5 with both sections on.
static void BM_TapeSatPlugIn(benchmark::State& state)
{
    runPlugSecond(state, "tapeSat", {{"Drive", 0.5f}, {"LowStatus", 1.0f}, {"HighStatus", 1.0f}},
                  [](iAEPlug&, int) {});
}
BENCHMARK(BM_TapeSatPlugIn)->Unit(benchmark::kMicrosecond);
