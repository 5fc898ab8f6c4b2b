// The instance's share of a host block (claim of its state word, queued delivery, Lua notifications,
// the engine's block cutting) on top of the engine: Brindle's product data with an empty graph
// (input wired to output), and with the product's own chain (neutral, attack 0.7, bypass on, attack
// 0.7 over silence), in
// host blocks of 256 frames. The client wrapper around it is timed by brindle_plugin_bench.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../tests/products/BrindleProductFiles.h"
#include "../tests/tamber/globals/TamberLogInitializerTestHooks.h"
#include "../tests/tamber/resources/DomainRootsFixture.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/globals/TamberLogInitializer.h"
#include "tamber/instance/TamberInstance.h"
#include "tamber/resources/TamberResourceScanner.h"
#include "tamber/resources/TamberResourcesInstance.h"

namespace
{

// A host that answers and records nothing.
class cQuietHost final : public PlugWrap::iHost
{
public:
    bool beginEditParam(int32_t) override { return true; }
    void setEditParam(int32_t, float) override {}
    void endEditParam(int32_t) override {}
    std::string getWrapperType() override { return "Bench"; }
    std::string getHostName() override { return "Bench Host"; }
    std::string getCommandLine() override { return std::string(); }
    void requestReboot(int32_t) override {}
    iHost* getHost() override { return this; }
    void latencyChanged() override {}
};

constexpr int kBlock = 256;

void runInstance(benchmark::State& state, bool emptyGraph, const char* macro, float value, bool silent = false)
{
    cDomainRootsFixture tree;
    resetTamberGlobals();
    clearResourceScanCache();
    setDefaultDomainRoots(tree.roots);
    const std::filesystem::path app = wStringToUtf8(createIOResourceInstance(tree.roots)->getResourcePath("app", ""));
    copyBrindleProduct(app);
    if (emptyGraph)
        std::ofstream(app / "AudioBoot.lua", std::ios::binary) << "cpp:proc('connect', 'inAudio', 'outAudio')\n";
    {
        cQuietHost host;
        auto instance = std::make_unique<cTamberInstance>(&host);
        if (!instance->isBooted())
            state.SkipWithError("the instance did not boot");
        else
        {
            if (macro != nullptr)
            {
                const Model::pStore& store = instance->getStore();
                store->setFloat(store->find(macro), value);
            }
            instance->prepare(2, 2, 44100.0f, kBlock, false);
            // Every host wrapper asks for the latency after prepare; the engine plays it for a resting graph.
            instance->getLatencySamples(44100.0f);
            // A second of audio: a tone with a falling level every quarter second, so the shapers work.
            std::vector<float> second(44100);
            for (size_t n = 0; n < second.size(); ++n)
                second[n] = silent ? 0.0f : static_cast<float>(0.5 * std::exp(-static_cast<double>(n % 11025) / 2000.0) *
                                               std::sin(static_cast<double>(n) * 0.02));
            std::vector<float> left(kBlock), right(kBlock);
            for (auto _ : state)
            {
                for (int b = 0; b < 44100 / kBlock; ++b)
                {
                    std::copy_n(second.begin() + b * kBlock, kBlock, left.begin());
                    std::copy_n(second.begin() + b * kBlock, kBlock, right.begin());
                    float* channels[] = {left.data(), right.data()};
                    instance->process(kBlock, channels, 2, 2, 0, nullptr);
                }
                benchmark::DoNotOptimize(left.data());
            }
            state.SetItemsProcessed(state.iterations() * (44100 / kBlock) * kBlock);
        }
        instance.reset();
    }
    resetTamberGlobals();
    resetTamberLogInitializerForTesting();
    clearResourceScanCache();
    resetDefaultDomainRoots();
}

} // namespace

// Argument: 0 the product's data with an empty graph, 1 the product chain with every macro
// neutral, 2 with "sfx_Attack" 0.7, 3 with "sfx_Bypass" on, 4 with "sfx_Attack" 0.7 over digital silence.
static void BM_InstanceSecondOfStereo(benchmark::State& state)
{
    switch (state.range(0))
    {
    case 0:
        runInstance(state, true, nullptr, 0.0f);
        break;
    case 1:
        runInstance(state, false, nullptr, 0.0f);
        break;
    case 2:
        runInstance(state, false, "sfx_Attack", 0.7f);
        break;
    case 3:
        runInstance(state, false, "sfx_Bypass", 1.0f);
        break;
    default:
        runInstance(state, false, "sfx_Attack", 0.7f, true);
        break;
    }
}
BENCHMARK(BM_InstanceSecondOfStereo)->ArgName("setting")->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// Booting one instance over Brindle's product data (services kept between boots, as in a host
// that opens a second instance), and destroying it again.
static void BM_InstanceBoot(benchmark::State& state)
{
    cDomainRootsFixture tree;
    resetTamberGlobals();
    clearResourceScanCache();
    setDefaultDomainRoots(tree.roots);
    const std::filesystem::path app = wStringToUtf8(createIOResourceInstance(tree.roots)->getResourcePath("app", ""));
    copyBrindleProduct(app);
    {
        cQuietHost host;
        const pTamberGlobals keep = getTamberGlobals();
        for (auto _ : state)
        {
            auto instance = std::make_unique<cTamberInstance>(&host);
            if (!instance->isBooted())
            {
                state.SkipWithError("the instance did not boot");
                break;
            }
            instance.reset();
        }
    }
    resetTamberGlobals();
    resetTamberLogInitializerForTesting();
    clearResourceScanCache();
    resetDefaultDomainRoots();
}
BENCHMARK(BM_InstanceBoot)->Unit(benchmark::kMillisecond);
