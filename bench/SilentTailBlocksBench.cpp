// CPU per second of silence, in an engine graph (inAudio -> block -> outAudio),
// for every effect block that rings on after its input stops, beside a plain
// gain block: each is fed half a second of noise, then silence long past its
// tail, and only then timed. Once a block has played out its tail it passes
// silence flagged and the graph behind it sleeps, so its cost should stay
// within a small factor of the gain block's.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>

#include "../tests/tamber/engine/BootScriptEnvironment.h"
#include "platform/blocks/BlockDriveManager.h"
#include "tamber/engine/TamberAudioEngine.h"

namespace
{

// The block types timed, each switched on where it has a switch ("Enable" where the type has one).
constexpr const char* kTailTypes[] = {"cGain",   "cPitchShifter", "cSimpleReverb", "cReso1",  "cReso12",
                                      "cResoX",  "cDelay",        "cSmoothDelay",  "cChorus", "cWobbler",
                                      "cFlutter", "cPhaser",      "cTremolo"};

constexpr int32_t kBatchesPerSecond = 44100 / 64;

void runBatches(iAudioEngine& engine, int32_t batches, bool noise)
{
    float left[64];
    float right[64];
    uint32_t seed = 7;
    for (int32_t b = 0; b < batches; ++b)
    {
        for (int32_t i = 0; i < 64; ++i)
        {
            seed = seed * 1664525u + 1013904223u;
            left[i] = right[i] = noise ? (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.5f : 0.0f;
        }
        float* channels[2] = {left, right};
        engine.process(64, channels, 2, 2, 0, nullptr);
        benchmark::DoNotOptimize(left[0]);
    }
}

// state.range(0): index into kTailTypes.
void BM_SilentSecondAfterTheTail(benchmark::State& state)
{
    const char* type = kTailTypes[state.range(0)];
    state.SetLabel(type);
    const std::string script = "cpp:proc('createBlock', 'B', '" + std::string(type) + "', '', 'B_')\n"
                               "cpp:set('B_Enable', 1)\n"
                               "cpp:set('B_HiddenEnable', 1)\n"
                               "cpp:proc('connect', 'inAudio', 'B.in')\n"
                               "cpp:proc('connect', 'B.out', 'outAudio')\n";
    const Model::pStore store = Model::createStore(2000);
    const Model::ObserverHandle observerHandle = store->createObserverHandle(nullptr, false, -1);
    const Model::ObserverHandle paramObserverHandle = store->createObserverHandle(nullptr, false, 20000);
    std::unique_ptr<iAudioEngine> engine =
        AudioEngine_createInstance(std::make_shared<cBootScriptEnvironment>(script));
    engine->init(store, observerHandle, paramObserverHandle, std::make_shared<Block::cDriveManager>());
    engine->prepare(2, 2, 44100.0f, 64, false);
    runBatches(*engine, kBatchesPerSecond / 2, true);
    // Long past every tail: the longest reverb and delay settings ring out within this.
    runBatches(*engine, 30 * kBatchesPerSecond, false);
    for (auto _ : state)
        runBatches(*engine, kBatchesPerSecond, false);
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond * 64);
}

} // namespace

BENCHMARK(BM_SilentSecondAfterTheTail)->DenseRange(0, std::size(kTailTypes) - 1)->Unit(benchmark::kMicrosecond);
