/*
 * Measures how long a cLuaGGUIWindow takes to construct. The files and the shared services are set
 * up once; each pass then makes a new store and two observer handles with the timer paused, builds
 * the window with it running, and pauses it again to destroy the window. The boot script runs as
 * part of construction, so changing its text changes what is measured.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../tests/tamber/resources/DomainRootsFixture.h"
#include "GUIBenchWindow.h"
#include "platform/blocks/BlockDriveManager.h"
#include "tamber/engine/BlockSystemStandardTypes.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/TamberGUIResourceLoaders.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/Unicode.h"

// Building the Lua GUI window on a store the product's parameter table filled
// (400 parameters) with a small boot script: the store objects, the Lua state
// with its prelude, font 0 and the boot script.
namespace
{
using GUIBench::cIdleBenchInstance;
using GUIBench::cIgnoringObserver;

// The folder path must end in a separator, since path is appended directly. The temporary stream
// closes before the function returns, so the file is complete for whoever reads it next.
void writeAppFile(const cDomainRootsFixture& f, const std::string& path, const std::string& text)
{
    const std::string folder = wStringToUtf8(createIOResourceInstance(f.roots)->getResourcePath("app", ""));
    const std::filesystem::path full = folder + path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << text;
}

void BM_GUIWindowConstruct(benchmark::State& state)
{
    cDomainRootsFixture f;
    setDefaultDomainRoots(f.roots);
    resetTamberGlobals();
    // The header names the three columns, and each row follows that order: the first is
    // "Param0,0.5,float", the last "Param399,0.5,float".
    std::string params = "SymbolName,Default,Type\n";
    for (int i = 0; i < 400; ++i)
        params += "Param" + std::to_string(i) + ",0.5,float\n";
    writeAppFile(f, "Params.csv", params);
    writeAppFile(f, "BusesLayout.lua", "return { { [\"in\"] = { { \"Input\", \"stereo\", true, false } }, "
                                       "out = { { \"Output\", \"stereo\", true, false } } } }");
    writeAppFile(f, "GUIBoot.lua", "local w = cpp:get('PlugWidth')\n"
                                   "for i = 1, 20 do cpp:create('GuiValue' .. i, i) end\n"
                                   "font = cpp:proc('loadFont', 'app', 'gen_font9', true)\n");
    registerGUIResourceLoaders();
    const pTamberGlobals services = getTamberGlobals();
    cIdleBenchInstance instance;
    cIgnoringObserver observer;
    for (auto _ : state)
    {
        state.PauseTiming();
        // A new store for each pass: the boot script creates GuiValue1 to GuiValue20, and on a
        // reused store it would meet the names left by the previous window.
        Model::pStore store = services->createStore(4000);
        store->setString(store->create("Platform", Model::kTypeString), "linux", -1);
        const Model::ObserverHandle first = store->createObserverHandle(&observer, false, -1);
        const Model::ObserverHandle second = store->createObserverHandle(&observer, false, 20000);
        state.ResumeTiming();
        auto window = std::make_shared<cLuaGGUIWindow>(&instance, store, first, second,
                                                       std::make_shared<Block::cDriveManager>());
        benchmark::DoNotOptimize(window.get());
        state.PauseTiming();
        // Destroyed here, while the timer is paused. Left to the end of the loop body, the window
        // would be torn down after ResumeTiming and its destruction counted.
        window.reset();
        state.ResumeTiming();
    }
    resetTamberGlobals();
    resetDefaultDomainRoots();
}
BENCHMARK(BM_GUIWindowConstruct)->Unit(benchmark::kMicrosecond);
} // namespace
