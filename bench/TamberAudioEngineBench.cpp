// The audio engine's cost per 64-sample batch: host block cutting, the signal
// test, queue delivery, the drive list and the pull, with an empty graph
// (input wired to output) and with a chain of ten pass-through blocks.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/audio/BlockDriveManager.h"
#include "platform/audio/BlockSystemBlock.h"
#include "tamber/TamberAudioEngine.h"

namespace
{

class cBenchEnvironment final : public iAudioEngineEnvironment
{
public:
    std::optional<cAudioBootScript> readBootScript() override { return std::nullopt; }
    pBusLayoutList getBusLayouts() override
    {
        cBusLayout layout;
        layout.inputChannels = 2;
        layout.outputChannels = 2;
        return std::make_shared<const cBusLayoutList>(cBusLayoutList{layout});
    }
    bool shouldWaitForLoadingData() override { return false; }
    pTamberGlobals getGlobals() override { return {}; }
};

// A filter that hands its batch on untouched.
class cBenchPassBlock final : public Block::abcFilter
{
public:
    using abcFilter::abcFilter;

protected:
    void processAudio(Block::cAudioBatchBuffer&) noexcept override {}
};

Block::pBlock createBenchPassBlock(const Block::cCreateArguments& args)
{
    return std::make_shared<cBenchPassBlock>(args);
}

void runEngine(benchmark::State& state, int chainLength)
{
    const Model::pStore store = Model::createStore(500);
    const Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    const Model::ObserverHandle paramHandle = store->createObserverHandle(nullptr, false, 20000);
    std::unique_ptr<iAudioEngine> engine = AudioEngine_createInstance(std::make_shared<cBenchEnvironment>());
    engine->init(store, handle, paramHandle, std::make_shared<Block::cDriveManager>());
    auto& audio = static_cast<cTamberAudioEngine&>(*engine);
    static_cast<Block::cBlockFactory&>(*engine->getBlockFactory()).registerType("cBenchPass", createBenchPassBlock);

    LuaBind::LuaValueList results;
    std::string previous = "inAudio";
    for (int i = 0; i < chainLength; ++i)
    {
        const std::string name = "Pass" + std::to_string(i);
        audio.proc("createBlock", {"createBlock", name, "cBenchPass", "", name + "_"}, results);
        audio.proc("connect", {"connect", previous, name + ".in"}, results);
        previous = name + ".out";
    }
    audio.proc("connect", {"connect", previous, "outAudio"}, results);
    engine->prepare(2, 2, 44100.0f, 64, false);

    std::vector<float> left(64, 0.25f);
    std::vector<float> right(64, -0.25f);
    float* channels[2] = {left.data(), right.data()};
    for (auto _ : state)
    {
        engine->process(64, channels, 2, 2, 0, nullptr);
        benchmark::DoNotOptimize(left.data());
        left.assign(64, 0.25f); // keep the input loud (no allocation: the size never changes)
    }
    state.SetItemsProcessed(state.iterations() * 64);
}

void BM_AudioEngineBatchEmptyGraph(benchmark::State& state)
{
    runEngine(state, 0);
}
BENCHMARK(BM_AudioEngineBatchEmptyGraph);

void BM_AudioEngineBatchTenBlockChain(benchmark::State& state)
{
    runEngine(state, 10);
}
BENCHMARK(BM_AudioEngineBatchTenBlockChain);

} // namespace
