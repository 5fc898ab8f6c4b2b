// The audio engine's cost per 64-sample batch: host block cutting, the signal
// test, queue delivery, the drive list and the pull, with an empty graph
// (input wired to output) and with a chain of ten pass-through blocks.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/blocks/BlockDriveManager.h"
#include "platform/blocks/BlockSystemBlock.h"
#include "tamber/engine/TamberAudioEngine.h"
#include "../tests/products/BrindleProductFiles.h"
#include "../tests/tamber/engine/BootScriptEnvironment.h"

namespace
{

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
    std::unique_ptr<iAudioEngine> engine = AudioEngine_createInstance(std::make_shared<cBootScriptEnvironment>());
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


// One second of stereo 44.1 kHz noise through the whole product chain, in 512-frame host blocks.
// Argument: 0 every macro neutral, 1 "sfx_Attack" 0.7, 2 "sfx_Bypass" on.
void BM_ProductChainSecondOfStereo(benchmark::State& state)
{
    const Model::pStore store = Model::createStore(2000);
    for (const char* key : {"MaShaper_Enable", "LoShaper_Enable", "HiShaper_Enable"})
        store->setFloat(store->create(key, Model::kTypeFloat), 1.0f);
    if (state.range(0) == 1)
        store->setFloat(store->create("sfx_Attack", Model::kTypeFloat), 0.7f);
    if (state.range(0) == 2)
        store->setFloat(store->create("sfx_Bypass", Model::kTypeFloat), 1.0f);
    const Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    const Model::ObserverHandle paramHandle = store->createObserverHandle(nullptr, false, 20000);
    std::unique_ptr<iAudioEngine> engine = AudioEngine_createInstance(
        std::make_shared<cBootScriptEnvironment>(cAudioBootScript{readBrindleProductFile("AudioBoot.lua"), "AudioBoot.lua"}));
    engine->init(store, handle, paramHandle, std::make_shared<Block::cDriveManager>());
    engine->prepare(2, 2, 44100.0f, 512, false);

    uint32_t seed = 1;
    std::vector<float> source(2 * 44100);
    for (float& sample : source)
    {
        seed = seed * 1664525u + 1013904223u;
        sample = static_cast<float>(static_cast<int32_t>(seed)) * (0.5f / 2147483648.0f);
    }
    std::vector<float> left(512), right(512);
    float* channels[2] = {left.data(), right.data()};
    for (auto _ : state)
    {
        for (size_t start = 0; start + 512 <= 44100; start += 512)
        {
            std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(start), 512, left.begin());
            std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(44100 + start), 512, right.begin());
            engine->process(512, channels, 2, 2, 0, nullptr);
        }
        benchmark::DoNotOptimize(left.data());
    }
    state.SetItemsProcessed(state.iterations() * 44032);
}
BENCHMARK(BM_ProductChainSecondOfStereo)->ArgName("setting")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace
