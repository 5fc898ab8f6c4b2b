#pragma once
// A window built as its owner builds it, over a temporary domain tree, with a
// fake editor that records what the window asks of it and an alert presenter
// that records the alerts.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../../utilities/VantorMicroprofileTestHooks.h"
#include "../globals/TamberGlobalsFixture.h"
#include "LuaGGUIWindowTestAccess.h"
#include "platform/model/ModelPlugState.h"
#include "platform/model/ModelSets.h"
#include "tamber/engine/BlockSystemStandardTypes.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/TamberGUIResourceLoaders.h"
#include "tamber/instance/TamberHostParams.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/Alerts.h"
#include "utilities/Trace.h"
#include "utilities/VantorMicroprofile.h"

inline bool operator==(const cWindowRect& a, const cWindowRect& b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

inline std::ostream& operator<<(std::ostream& out, const cWindowRect& r)
{
    return out << "{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}";
}

namespace GUITesting
{
/** The instance side: gestures go to the host parameters a case gives, as the instance forwards them. */
class FakeInstance : public iTamberInstance
{
public:
    bool requestOfflineRender(bool on) override
    {
        offlineRequests.push_back(on);
        return false;
    }
    Block::pBlockFactory getBlockFactory() override { return factory; }
    std::shared_ptr<Block::cAudioRootHandOver> getAudioRootHandOver() override { return handOver; }
    void beginEditAutomationParam(int32_t id) override
    {
        if (hostParams)
            hostParams->beginEditAutomationParam(id);
    }
    void setEditAutomationParam(int32_t id, float value) override
    {
        if (hostParams)
            hostParams->setEditAutomationParam(id, value);
    }
    void endEditAutomationParam(int32_t id) override
    {
        if (hostParams)
            hostParams->endEditAutomationParam(id);
    }
    void pushAutomationToHost() override
    {
        if (hostParams)
            hostParams->pushAutomationToHost();
    }
    cPlugStateResult applyScriptState(const std::map<std::string, std::string>& state, ePlugStateRule rule) override
    {
        ++scriptStates;
        return stateStore ? setPlugState(stateStore, state, "Set_State", rule) : cPlugStateResult{};
    }
    PlugWrap::iHost* getHost() override { return nullptr; }
    std::string getWrapperType() override { return wrapperType; }
    void broadcastMessage(const std::string& text) override { broadcasts.push_back(text); }
    cCommandLineQueue* getCommandLineQueue() override { return &commandLines; }

    Block::pBlockFactory factory = Block::createStandardBlockFactory();
    /** What getAudioRootHandOver answers (empty: no engine). */
    std::shared_ptr<Block::cAudioRootHandOver> handOver;
    /** The requests requestOfflineRender was given, oldest first. */
    std::vector<bool> offlineRequests;
    /** Not owned; null: gestures go nowhere. */
    cTamberHostParams* hostParams = nullptr;
    /** The store the states scripts apply go to: the newest window's. */
    Model::pStore stateStore;
    /** How many states scripts applied through the instance. */
    int scriptStates = 0;
    /** What getWrapperType answers. */
    std::string wrapperType;
    /** The texts broadcastMessage was given, oldest first. */
    std::vector<std::string> broadcasts;
    /** The texts waiting for the window's idle. */
    cCommandLineQueue commandLines;
};

class NullObserver : public Model::iObserver
{
public:
    void objectChanged(int, int) override {}
};

/** The editor side: records invalidations, text-editor and focus requests and the web views it made. */
class FakeHostGUI : public PlugWrap::iHostGUI
{
public:
    struct View : PlugWrap::iWebBrowser
    {
        View(FakeHostGUI& host, cWindowRect rect, PlugWrap::iWebBrowserEvents* events)
            : host(host), rect(rect), events(events)
        {
        }
        ~View() override { ++host.viewsDestroyed; }
        void goToURL(const std::string& url) override { urls.push_back(url); }
        std::string getURL() override { return urls.empty() ? std::string() : urls.back(); }
        std::string getContent() override
        {
            ++contentReads;
            return content;
        }
        /** Loads url as a web view does: asks the receiver first (none: it loads), then reports the loaded page.
            Answers whether it loaded. */
        bool navigate(const std::string& url)
        {
            PlugWrap::iWebBrowserEvents* receiver = events;
            if (receiver != nullptr && !receiver->locationChangeRequest(url, false))
                return false;
            loaded.push_back(url);
            if (receiver != nullptr)
                receiver->locationChangeRequest(url, true);
            return true;
        }

        FakeHostGUI& host;
        cWindowRect rect;
        PlugWrap::iWebBrowserEvents* events;
        std::vector<std::string> urls;   // navigations asked for
        std::vector<std::string> loaded; // pages let through
        std::string content;
        int contentReads = 0;
    };
    /** One showTextEditor call. */
    struct TextEditorRequest
    {
        cWindowRect rect;
        std::wstring text;
        bool multiLine = false;
        int32_t maxLength = 0;
        wchar_t passwordChar = 0;
    };

    void invalidateRect(int32_t x, int32_t y, int32_t width, int32_t height) override
    {
        invalidated.push_back(cWindowRect{x, y, width, height});
    }
    PlugWrap::iWebBrowser* createWebBrowser(int32_t x, int32_t y, int32_t width, int32_t height,
                                            PlugWrap::iWebBrowserEvents* events) override
    {
        auto* view = new View(*this, cWindowRect{x, y, width, height}, events);
        views.push_back(view);
        return view;
    }
    void showTextEditor(int32_t x, int32_t y, int32_t width, int32_t height, const std::wstring& text, bool multiLine,
                        int32_t maxLength, wchar_t passwordChar) override
    {
        textEditors.push_back(TextEditorRequest{cWindowRect{x, y, width, height}, text, multiLine, maxLength,
                                                passwordChar});
    }
    void grabFocus() override { ++focusGrabs; }
    /** One dragFilesOut call. */
    struct DragRequest
    {
        std::vector<std::wstring> paths;
        bool canMoveFiles = false;
        std::function<void()> onFinished;
    };
    bool dragFilesOut(const std::vector<std::wstring>& paths, bool canMoveFiles,
                      std::function<void()> onFinished) override
    {
        drags.push_back(DragRequest{paths, canMoveFiles, std::move(onFinished)});
        if (dragStarts && dragEndsAtOnce)
            drags.back().onFinished();
        return dragStarts;
    }

    std::vector<cWindowRect> invalidated;
    std::vector<View*> views; // made here; the window deletes them
    int viewsDestroyed = 0;
    std::vector<TextEditorRequest> textEditors;
    int focusGrabs = 0;
    std::vector<DragRequest> drags;
    /** What dragFilesOut answers: whether the drag started. */
    bool dragStarts = false;
    /** Whether a started drag ends before dragFilesOut returns (a drop right where it began). */
    bool dragEndsAtOnce = false;
};

using Rects = std::vector<cWindowRect>;

/** A window built as its owner builds it, with the switches a window sets put
    back before and after each case, and the alerts recorded. */
class WindowFixture : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        setUserResourceLoader(kUserResourceGUIBitmap, loadGUIBitmapResource);
        setUserResourceLoader(kUserResourceGUIFont, loadGUIFontResource);
        setUserResourcePostProcessor(tamberProcessBitmap);
        resetSwitches();
        setAlertPresenter([this](const std::string&, const std::string& message) {
            {
                std::lock_guard<std::mutex> lock(alertMutex);
                alerts.push_back(message);
            }
            if (duringAlert)
                duringAlert();
            return true;
        });
        write("app", "BusesLayout.lua",
              "return { { [\"in\"] = { { \"Input\", \"stereo\", true, false } }, "
              "out = { { \"Output\", \"stereo\", true, false } } } }");
    }
    void TearDown() override
    {
        windows.clear();
        handles.clear();
        stores.clear();
        services.reset();
        setKeyStateFunction(nullptr);
        setTraceFlag(false);
        resetSwitches();
        TamberGlobalsFixture::TearDown();
    }
    /** Puts back the process-wide switches a window sets when it is made. */
    static void resetSwitches()
    {
        resetHiDpiDisplayForTesting();
        VantorMicroprofile::resetForTesting();
        gUseStandardRGBColorSpace = true;
        gPopupTextEditorOpensModalWindow = false;
    }

    /** A store from the services' parameter table; "Platform" is set unless platform is null. */
    Model::pStore makeStore(const char* platform = "linux", const char* hostDescription = nullptr)
    {
        if (!services)
            services = globals();
        Model::pStore store = services->createStore(4000);
        if (platform)
            store->setString(store->create("Platform", Model::kTypeString), platform, -1);
        if (hostDescription)
            store->setString(store->create("HostDescription", Model::kTypeString), hostDescription, -1);
        stores.push_back(store);
        return store;
    }
    /** A window on store (a new store when empty), as the GUI owner makes it. */
    std::shared_ptr<cLuaGGUIWindow> openWindow(Model::pStore store = {})
    {
        if (!store)
            store = makeStore();
        const Model::ObserverHandle first = store->createObserverHandle(&observer, false, -1);
        const Model::ObserverHandle second = store->createObserverHandle(&observer, false, 20000);
        handles.push_back(first);
        handles.push_back(second);
        instance.stateStore = store;
        auto window = std::make_shared<cLuaGGUIWindow>(&instance, store, first, second,
                                                       std::make_shared<Block::cDriveManager>());
        windows.push_back(window);
        return window;
    }
    /** A window over store (a new one when empty) whose "GUIBoot.lua" is script. */
    std::shared_ptr<cLuaGGUIWindow> makeWindow(const std::string& script, Model::pStore store = {})
    {
        write("app", "GUIBoot.lua", script);
        return openWindow(std::move(store));
    }

    static float number(const Model::pStore& store, const char* name)
    {
        return store->getFloat(Model::getIdOrThrow(store, name));
    }
    static void setNumber(const Model::pStore& store, const char* name, float value)
    {
        store->setFloat(Model::getIdOrThrow(store, name), value);
    }
    static std::string text(const Model::pStore& store, const char* name)
    {
        std::string out;
        store->getString(Model::getIdOrThrow(store, name), out);
        return out;
    }
    /** Calls window's procedure name with args as a script does (the name goes first); its results. */
    static LuaBind::LuaValueList callProc(cLuaGGUIWindow& window, const std::string& name,
                                          LuaBind::LuaValueList args = {})
    {
        args.insert(args.begin(), LuaBind::LuaValue(name));
        LuaBind::LuaValueList results;
        window.proc(name, args, results);
        return results;
    }
    /** Runs code in the window's Lua state and answers its first result. */
    static LuaBind::LuaValue lua(cLuaGGUIWindow& window, const std::string& code)
    {
        const LuaBind::LuaValueList results = window.getLua()->getLuaState()->doString(code);
        return results.empty() ? LuaBind::LuaValue() : results.front();
    }
    std::vector<std::string> alertTexts()
    {
        std::lock_guard<std::mutex> lock(alertMutex);
        return alerts;
    }
    static bool startsWith(const std::string& text, const std::string& start)
    {
        return text.compare(0, start.size(), start) == 0;
    }
    static std::string keyOf(const std::shared_ptr<iSharedUserResource>& entry)
    {
        return entry ? entry->getKey() : "(none)";
    }

    /** One paint as the editor asks for it: the host rectangle at pixelScale; the regions the window reported. */
    static std::vector<cDirtyRect> paint(cLuaGGUIWindow& window, const cWindowRect& host, float pixelScale = 1.0f,
                                         bool* retina = nullptr)
    {
        std::vector<cDirtyRect> drawn;
        bool flag = false;
        window.draw(host.x, host.y, host.width, host.height, drawn, pixelScale, flag);
        if (retina)
            *retina = flag;
        return drawn;
    }

    /** An editor that outlives every window of the test (a window keeps its editor until it is closed). */
    FakeHostGUI& makeEditor()
    {
        editors.push_back(std::make_unique<FakeHostGUI>());
        return *editors.back();
    }

    std::vector<std::unique_ptr<FakeHostGUI>> editors;
    std::shared_ptr<cTamberGlobals> services;
    FakeInstance instance;
    NullObserver observer;
    std::vector<Model::pStore> stores;
    std::vector<Model::ObserverHandle> handles;
    std::vector<std::shared_ptr<cLuaGGUIWindow>> windows;
    std::mutex alertMutex;
    std::vector<std::string> alerts;
    std::function<void()> duringAlert;
};
} // namespace GUITesting
