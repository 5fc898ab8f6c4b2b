#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../tests/tamber/resources/DomainRootsFixture.h"
#include "platform/blocks/BlockDriveManager.h"
#include "tamber/engine/BlockSystemStandardTypes.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/TamberGUIResourceLoaders.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/Unicode.h"

// The window's message-thread work between input events: one idle with a
// trivial script idle, and one GUI flush that delivers 100 queued store
// notifications to 100 script listeners.
namespace
{
class cIdleBenchInstance : public iTamberInstance
{
public:
    bool requestOfflineRender(bool) override { return false; }
    Block::pBlockFactory getBlockFactory() override { return factory; }
    void beginEditAutomationParam(int32_t) override {}
    void setEditAutomationParam(int32_t, float) override {}
    void endEditAutomationParam(int32_t) override {}
    void pushAutomationToHost() override {}
    PlugWrap::iHost* getHost() override { return nullptr; }
    std::string getWrapperType() override { return {}; }

    Block::pBlockFactory factory = Block::createStandardBlockFactory();
};

class cIgnoringObserver : public Model::iObserver
{
public:
    void objectChanged(int, int) override {}
};

// A window over a fresh domain tree whose "GUIBoot.lua" is script; everything is released with the object.
class cBenchWindow
{
public:
    explicit cBenchWindow(const std::string& script)
    {
        setDefaultDomainRoots(tree.roots);
        resetTamberGlobals();
        const std::string app = wStringToUtf8(createIOResourceInstance(tree.roots)->getResourcePath("app", ""));
        std::filesystem::create_directories(app);
        std::ofstream(app + "BusesLayout.lua", std::ios::binary)
            << "return { { [\"in\"] = { { \"Input\", \"stereo\", true, false } }, "
               "out = { { \"Output\", \"stereo\", true, false } } } }";
        std::ofstream(app + "GUIBoot.lua", std::ios::binary) << script;
        registerGUIResourceLoaders();
        services = getTamberGlobals();
        store = services->createStore(4000);
        store->setString(store->create("Platform", Model::kTypeString), "linux", -1);
        const Model::ObserverHandle first = store->createObserverHandle(&observer, false, -1);
        const Model::ObserverHandle second = store->createObserverHandle(&observer, false, 20000);
        window = std::make_shared<cLuaGGUIWindow>(&instance, store, first, second,
                                                  std::make_shared<Block::cDriveManager>());
        window->GUIFlush();
    }
    ~cBenchWindow()
    {
        window.reset();
        store.reset();
        services.reset();
        resetTamberGlobals();
        resetDefaultDomainRoots();
    }

    cDomainRootsFixture tree;
    pTamberGlobals services;
    cIdleBenchInstance instance;
    cIgnoringObserver observer;
    Model::pStore store;
    std::shared_ptr<cLuaGGUIWindow> window;
};

void BM_GUIIdle(benchmark::State& state)
{
    cBenchWindow bench("ticks = 0\nfunction idle() ticks = ticks + 1 end\n");
    for (auto _ : state)
        bench.window->idle();
}
BENCHMARK(BM_GUIIdle)->Unit(benchmark::kMicrosecond);

void BM_GUIFlush100Notifications(benchmark::State& state)
{
    cBenchWindow bench("sum = 0\n"
                       "for i = 1, 100 do\n"
                       "  create('Watched' .. i, 0)\n"
                       "  onChange('Watched' .. i, function() sum = sum + 1 end)\n"
                       "end\n");
    int ids[100];
    for (int i = 0; i < 100; ++i)
        ids[i] = bench.store->find(("Watched" + std::to_string(i + 1)).c_str());
    float value = 0.0f;
    for (auto _ : state)
    {
        state.PauseTiming();
        value += 1.0f;
        for (int id : ids)
            bench.store->setFloat(id, value);
        state.ResumeTiming();
        bench.window->GUIFlush();
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_GUIFlush100Notifications)->Unit(benchmark::kMicrosecond);
} // namespace
