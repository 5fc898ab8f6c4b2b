// The two band distortion plugs over one second of stereo 44.1 kHz audio in
// 64-frame calls, as a chain calls them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/plugs/AEPlugRegistry.h"

namespace
{

constexpr int kDistortionFrames = 64;
// 44100 / 64 rounds down to 689 calls, or 44096 frames, four short of a full second.
constexpr int kDistortionCalls = 44100 / kDistortionFrames;

struct cDistortionSetting
{
    // Looked up through the plug's getParamIndex, so it must match the plug's own parameter name.
    const char* name;
    float value;
};

// Creates the plug by name, applies the settings, prepares it and then times one second of input
// per iteration. The plug is kept for the whole run, so its state carries over between iterations.
void runDistortion(benchmark::State& state, const char* plugName, const std::vector<cDistortionSetting>& settings)
{
    const pAEPlug plug = createAEPlug(plugName);
    // An unknown name marks the benchmark as skipped and returns before the plug is used.
    if (!plug)
    {
        state.SkipWithError("plug not registered");
        return;
    }
    for (const cDistortionSetting& s : settings)
        plug->setParam(plug->getParamIndex(s.name), s.value);
    plug->prepare(kDistortionFrames, true, 44100.0f);
    // The sines are computed once here, so their cost stays out of the timed loop.
    std::vector<float> sourceLeft(kDistortionCalls * kDistortionFrames), sourceRight(sourceLeft.size());
    for (size_t i = 0; i < sourceLeft.size(); ++i)
    {
        sourceLeft[i] = 0.8f * std::sin(0.031f * static_cast<float>(i));
        sourceRight[i] = 0.8f * std::sin(0.047f * static_cast<float>(i));
    }
    std::vector<float> left(kDistortionFrames), right(kDistortionFrames);
    for (auto _ : state)
    {
        for (int call = 0; call < kDistortionCalls; ++call)
        {
            // The plug works in place on left and right, so each call needs a new copy of its
            // slice. Without it, the plug would distort its own earlier output again. The copying
            // is part of the measured time.
            std::copy_n(sourceLeft.begin() + call * kDistortionFrames, kDistortionFrames, left.begin());
            std::copy_n(sourceRight.begin() + call * kDistortionFrames, kDistortionFrames, right.begin());
            bool silent = false;
            plug->process(kDistortionFrames, false, silent, left.data(), right.data());
            benchmark::DoNotOptimize(left[0]);
            benchmark::DoNotOptimize(right[0]);
        }
    }
    // Counts stereo frames, not single samples: 44096 per iteration.
    state.SetItemsProcessed(state.iterations() * kDistortionCalls * kDistortionFrames);
}

} // namespace

// Magic distortion at shape 3 (all three stages), amount 50.
static void BM_AEMagicDistortionShape3(benchmark::State& state)
{
    runDistortion(state, "magicDistort", {{"shape", 3.0f}, {"amount", 50.0f}});
}
BENCHMARK(BM_AEMagicDistortionShape3)->Unit(benchmark::kMicrosecond);

// Single-band distortion at shape 1 (rational saturation), amount 50.
static void BM_AESingleBandDistortionShape1(benchmark::State& state)
{
    runDistortion(state, "distort", {{"shape", 1.0f}, {"amount", 50.0f}});
}
BENCHMARK(BM_AESingleBandDistortionShape1)->Unit(benchmark::kMicrosecond);
