/*
 * Gives a benchmark a working window without a host. The constructor points the default domain
 * roots at its own tree, writes the layout and script files there, creates a store with two
 * observer handles, builds the window on them and flushes it once. The stub instance answers the
 * window's calls with empty results, apart from the block factory and the hand-over, which a
 * benchmark may replace. The roots and the globals are shared state, so the destructor resets
 * both.
 */
#pragma once
// A Lua GUI window over a fresh domain tree whose "GUIBoot.lua" is the given
// script, settled, for the window benchmarks; everything goes with the object.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "../tests/tamber/resources/DomainRootsFixture.h"
#include "platform/blocks/BlockDriveManager.h"
#include "platform/model/ModelPlugState.h"
#include "tamber/engine/BlockSystemStandardTypes.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/TamberGUIResourceLoaders.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/Unicode.h"

namespace GUIBench
{
class cIdleBenchInstance : public iTamberInstance
{
public:
    bool requestOfflineRender(bool) override { return false; }
    Block::pBlockFactory getBlockFactory() override { return factory; }
    std::shared_ptr<Block::cAudioRootHandOver> getAudioRootHandOver() override { return handOver; }
    void beginEditAutomationParam(int32_t) override {}
    void setEditAutomationParam(int32_t, float) override {}
    void endEditAutomationParam(int32_t) override {}
    void pushAutomationToHost() override {}
    cPlugStateResult applyScriptState(const std::map<std::string, std::string>&, ePlugStateRule) override
    {
        return {};
    }
    PlugWrap::iHost* getHost() override { return nullptr; }
    std::string getWrapperType() override { return {}; }
    void broadcastMessage(const std::string&) override {}
    cCommandLineQueue* getCommandLineQueue() override { return nullptr; }

    // A benchmark that runs an engine overwrites this with the engine's own factory, so that
    // blocks made by scripts come from the same one.
    Block::pBlockFactory factory = Block::createStandardBlockFactory();
    /** An engine's hand-over when a benchmark gives the window one; none by default. */
    std::shared_ptr<Block::cAudioRootHandOver> handOver;
};

class cIgnoringObserver : public Model::iObserver
{
public:
    void objectChanged(int, int) override {}
};

class cBenchWindow
{
public:
    explicit cBenchWindow(const std::string& script)
    {
        setDefaultDomainRoots(tree.roots);
        resetTamberGlobals();
        const std::string app = wStringToUtf8(createIOResourceInstance(tree.roots)->getResourcePath("app", ""));
        std::filesystem::create_directories(app);
        // File names are appended to app without a separator, so the path must end in one. The
        // stream is a temporary, closed at the end of the statement, so the text is on disk before
        // the window reads it.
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
        // Delivers what construction queued, so a benchmark's first timed flush does not carry it.
        window->GUIFlush();
    }
    ~cBenchWindow()
    {
        // Undoes the constructor in reverse: the window goes before the store it was built on, and
        // the shared state last. The tree is the first member, so it is destroyed after everything
        // else.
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

} // namespace GUIBench
