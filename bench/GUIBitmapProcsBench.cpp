/*
 * Calls two script procedures through the window's proc(), with the procedure's name as the first
 * argument, as a script call would arrive. The argument list is built once outside the loop, so
 * its cost is not measured. The local fixture writes forty placeholder images, builds a window
 * with an empty boot script and loads every image, so a repeated spec has to be found among many
 * others.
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

// The bitmap and text procedures as scripts call them: loadBitmap of a spec
// that is already loaded (two file lookups and the pair search) and
// getTextExtent of a 60-character text in font 0.
namespace
{
using GUIBench::cIdleBenchInstance;
using GUIBench::cIgnoringObserver;

/** A window over a temporary app domain holding a few bitmap files (never decoded here). */
struct cBenchWindow
{
    cBenchWindow()
    {
        setDefaultDomainRoots(f.roots);
        resetTamberGlobals();
        write("BusesLayout.lua", "return { { [\"in\"] = { { \"Input\", \"stereo\", true, false } }, "
                                 "out = { { \"Output\", \"stereo\", true, false } } } }");
        write("GUIBoot.lua", "");
        // A single letter is not a valid PNG, so a benchmark that needs pixels from these images
        // must write real files instead.
        for (int i = 0; i < 40; ++i)
            write("knob" + std::to_string(i) + ".png", "x");
        // The only image with a _2x file beside it. The timed spec names knob7.png, so that call
        // is the one with both files present.
        write("knob7_2x.png", "x");
        registerGUIResourceLoaders();
        services = getTamberGlobals();
        store = services->createStore(4000);
        store->setString(store->create("Platform", Model::kTypeString), "linux", -1);
        first = store->createObserverHandle(&observer, false, -1);
        second = store->createObserverHandle(&observer, false, 20000);
        window = std::make_shared<cLuaGGUIWindow>(&instance, store, first, second,
                                                  std::make_shared<Block::cDriveManager>());
        // These are the plain names only. The timed spec carries a resize suffix and is added
        // later, by the first proc call of its benchmark.
        for (int i = 0; i < 40; ++i)
            window->loadBitmap("app", "knob" + std::to_string(i) + ".png", true);
    }
    // The observer handles are members here, so they are let go explicitly, after the window that
    // was given them and before the store that made them.
    ~cBenchWindow()
    {
        window.reset();
        first.reset();
        second.reset();
        store.reset();
        services.reset();
        resetTamberGlobals();
        resetDefaultDomainRoots();
    }
    // Creates the parent folder of the full path, so path may contain subfolders.
    void write(const std::string& path, const std::string& text)
    {
        const std::string folder = wStringToUtf8(createIOResourceInstance(f.roots)->getResourcePath("app", ""));
        const std::filesystem::path full = folder + path;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary) << text;
    }

    cDomainRootsFixture f;
    pTamberGlobals services;
    cIdleBenchInstance instance;
    cIgnoringObserver observer;
    Model::pStore store;
    Model::ObserverHandle first, second;
    std::shared_ptr<cLuaGGUIWindow> window;
};

void BM_GUIBitmapProcsLoadBitmapAgain(benchmark::State& state)
{
    cBenchWindow bench;
    const LuaBind::LuaValueList args = {"loadBitmap", "app", "knob7.png|resize 40", true};
    LuaBind::LuaValueList results;
    // This untimed call does the first load of the spec, so the loop meets only repeats.
    bench.window->proc("loadBitmap", args, results);
    for (auto _ : state)
    {
        // Starts each pass with an empty list, so results cannot pile up over the run however proc
        // fills it.
        results.clear();
        bench.window->proc("loadBitmap", args, results);
        benchmark::DoNotOptimize(results.data());
    }
}
BENCHMARK(BM_GUIBitmapProcsLoadBitmapAgain)->Unit(benchmark::kMicrosecond);

void BM_GUIBitmapProcsTextExtent(benchmark::State& state)
{
    cBenchWindow bench;
    // The text is exactly 60 characters with its three dots; a reworded one should keep that
    // length for timings to stay comparable.
    const LuaBind::LuaValueList args = {"getTextExtent",
                                        "Sixty characters of text, measured in the window's font 0...", 0, 0, 200};
    LuaBind::LuaValueList results;
    for (auto _ : state)
    {
        results.clear();
        bench.window->proc("getTextExtent", args, results);
        benchmark::DoNotOptimize(results.data());
    }
}
BENCHMARK(BM_GUIBitmapProcsTextExtent)->Unit(benchmark::kMicrosecond);
} // namespace
