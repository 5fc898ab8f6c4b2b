// The audio engine's cost per 64-sample batch: host block cutting, the signal
// test, queue delivery, the drive list and the pull, with an empty graph
// (input wired to output) and with a chain of ten pass-through blocks; the
// product chain's cost per second, and its worst block while a macro moves.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/blocks/BlockDriveManager.h"
#include "platform/blocks/BlockSystemBlock.h"
#include "tamber/engine/TamberAudioEngine.h"
#include "../tests/products/BrindleProductFiles.h"
#include "../tests/tamber/engine/BootScriptEnvironment.h"
#include "../tests/tamber/samples/DrumLoopTestSignal.h"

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


// One second of stereo 44.1 kHz audio (source: left then right) through the whole product chain, in
// 512-frame host blocks. Setting: 0 every macro neutral, 1 "sfx_Attack" 0.7, 2 "sfx_Bypass" on.
void runProductChainSecond(benchmark::State& state, int setting, const std::vector<float>& source)
{
    const Model::pStore store = Model::createStore(2000);
    for (const char* key : {"MaShaper_Enable", "LoShaper_Enable", "HiShaper_Enable"})
        store->setFloat(store->create(key, Model::kTypeFloat), 1.0f);
    if (setting == 1)
        store->setFloat(store->create("sfx_Attack", Model::kTypeFloat), 0.7f);
    if (setting == 2)
        store->setFloat(store->create("sfx_Bypass", Model::kTypeFloat), 1.0f);
    const Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    const Model::ObserverHandle paramHandle = store->createObserverHandle(nullptr, false, 20000);
    std::unique_ptr<iAudioEngine> engine = AudioEngine_createInstance(
        std::make_shared<cBootScriptEnvironment>(cAudioBootScript{readBrindleProductFile("AudioBoot.lua"), "AudioBoot.lua"}));
    engine->init(store, handle, paramHandle, std::make_shared<Block::cDriveManager>());
    engine->prepare(2, 2, 44100.0f, 512, false);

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

// Over noise. Argument: the setting above, or 3 for "sfx_Attack" 0.7 over digital silence (a muted drum bus).
void BM_ProductChainSecondOfStereo(benchmark::State& state)
{
    uint32_t seed = 1;
    std::vector<float> source(2 * 44100);
    for (float& sample : source)
    {
        seed = seed * 1664525u + 1013904223u;
        sample = state.range(0) == 3 ? 0.0f : static_cast<float>(static_cast<int32_t>(seed)) * (0.5f / 2147483648.0f);
    }
    runProductChainSecond(state, state.range(0) == 3 ? 1 : static_cast<int>(state.range(0)), source);
}
BENCHMARK(BM_ProductChainSecondOfStereo)->ArgName("setting")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// Over the synthetic drum loop (kick, snare and hats), whose envelopes rise and fall as a drum bus's do:
// the comparisons in the followers go as they go on a mix, not as on noise. Argument: the setting above.
void BM_ProductChainSecondOfDrumLoop(benchmark::State& state)
{
    const DrumLoopTest::sDrumLoop loop = DrumLoopTest::makeDrumLoop(44100.0, 1);
    std::vector<float> source(loop.left.begin(), loop.left.begin() + 44100);
    source.insert(source.end(), loop.right.begin(), loop.right.begin() + 44100);
    runProductChainSecond(state, static_cast<int>(state.range(0)), source);
}
BENCHMARK(BM_ProductChainSecondOfDrumLoop)->ArgName("setting")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);


// The audio thread's worst block: the product chain at 96 kHz in 64-frame host blocks (0.667 ms of
// audio each) over a drum-like signal, while "sfx_KickTightness" (kick mode, plain algorithm) moves
// a little before every block, as a host's automation does. Every block is timed by the thread's CPU
// time (what the block itself costs; on a loaded machine the wall clock adds other programs' turns)
// and by the wall clock; the counters give the worst block, the 99.9th percentile and the median in
// milliseconds, and the worst and the 99.9th percentile against the block's duration. A change primes
// the shapers' new gain law over several blocks, so no block carries the whole replay.
void BM_ProductChainWorstBlockWhileAMacroMoves(benchmark::State& state)
{
    constexpr float kRate = 96000.0f;
    constexpr int kFrames = 64;
    constexpr int kBlocks = 15000;
    const Model::pStore store = Model::createStore(2000);
    for (const char* key : {"MaShaper_Enable", "LoShaper_Enable", "HiShaper_Enable"})
        store->setFloat(store->create(key, Model::kTypeFloat), 1.0f);
    store->setFloat(store->create("sfx_Mode", Model::kTypeFloat), 0.0f);
    store->setFloat(store->create("sfx_Algo", Model::kTypeFloat), 0.0f);
    store->setFloat(store->create("sfx_Attack", Model::kTypeFloat), 0.8f);
    const int macro = store->create("sfx_KickTightness", Model::kTypeFloat);
    const Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    const Model::ObserverHandle paramHandle = store->createObserverHandle(nullptr, false, 20000);
    std::unique_ptr<iAudioEngine> engine = AudioEngine_createInstance(
        std::make_shared<cBootScriptEnvironment>(cAudioBootScript{readBrindleProductFile("AudioBoot.lua"), "AudioBoot.lua"}));
    engine->init(store, handle, paramHandle, std::make_shared<Block::cDriveManager>());
    engine->prepare(2, 2, kRate, kFrames, false);

    // A kick every quarter second over a quiet noise floor.
    std::vector<float> source(static_cast<size_t>(kBlocks) * kFrames);
    uint32_t seed = 1;
    for (size_t n = 0; n < source.size(); ++n)
    {
        seed = seed * 1664525u + 1013904223u;
        const double t = static_cast<double>(n % 24000) / kRate;
        source[n] = static_cast<float>(0.6 * std::exp(-t * 15.0) * std::sin(2.0 * 3.14159265358979 * 55.0 * t) +
                                       0.01 * static_cast<int32_t>(seed) / 2147483648.0);
    }
    std::vector<float> left(kFrames), right(kFrames);
    float* channels[2] = {left.data(), right.data()};
    std::vector<double> cpuTimes(kBlocks);
    std::vector<double> wallTimes(kBlocks);
    auto threadCpuMs = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) * 1e-6;
    };
    for (auto _ : state)
    {
        for (int b = 0; b < kBlocks; ++b)
        {
            store->setFloat(macro, 0.5f + 0.3f * static_cast<float>(std::sin(b * 0.01)));
            std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(b) * kFrames, kFrames, left.begin());
            std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(b) * kFrames, kFrames, right.begin());
            const auto start = std::chrono::steady_clock::now();
            const double cpuStart = threadCpuMs();
            engine->process(kFrames, channels, 2, 2, 0, nullptr);
            cpuTimes[static_cast<size_t>(b)] = threadCpuMs() - cpuStart;
            wallTimes[static_cast<size_t>(b)] =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        }
        benchmark::DoNotOptimize(left.data());
    }
    // The first second settles the detectors and warms the caches; the rest is what a session sees.
    const double blockMs = 1000.0 * kFrames / kRate;
    state.counters["block_ms"] = blockMs;
    auto report = [&](const std::vector<double>& times, const std::string& clock) {
        std::vector<double> sorted(times.begin() + static_cast<std::ptrdiff_t>(kRate / kFrames), times.end());
        std::sort(sorted.begin(), sorted.end());
        const double p999 = sorted[static_cast<size_t>(0.999 * static_cast<double>(sorted.size() - 1))];
        state.counters[clock + "_worst_ms"] = sorted.back();
        state.counters[clock + "_p999_ms"] = p999;
        state.counters[clock + "_median_ms"] = sorted[sorted.size() / 2];
        state.counters[clock + "_worst_of_block"] = sorted.back() / blockMs;
        state.counters[clock + "_p999_of_block"] = p999 / blockMs;
        state.counters[clock + "_blocks_over_half"] = static_cast<double>(
            sorted.end() - std::upper_bound(sorted.begin(), sorted.end(), blockMs / 2.0));
    };
    report(cpuTimes, "cpu");
    report(wallTimes, "wall");
}
BENCHMARK(BM_ProductChainWorstBlockWhileAMacroMoves)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
