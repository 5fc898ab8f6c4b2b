#pragma once
// Test fixture of a built Lua GUI window: a temporary domain tree with a bus
// layout and an empty boot script, the GUI loaders given to the cache, alerts
// collected, and helpers to call the window's procedures and write images.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../imaging/PngTestSupport.h"
#include "../globals/TamberGlobalsFixture.h"
#include "tamber/engine/BlockSystemStandardTypes.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/TamberGUIResourceLoaders.h"
#include "utilities/Alerts.h"

class GUIWindowFixture : public TamberGlobalsFixture
{
protected:
    class FakeInstance : public iTamberInstance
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
    class NullObserver : public Model::iObserver
    {
    public:
        void objectChanged(int, int) override {}
    };

    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        setUserResourceLoader(kUserResourceGUIBitmap, loadGUIBitmapResource);
        setUserResourceLoader(kUserResourceGUIFont, loadGUIFontResource);
        setUserResourcePostProcessor(tamberProcessBitmap);
        resetHiDpiDisplayForTesting();
        setAlertPresenter([this](const std::string&, const std::string& message) {
            std::lock_guard<std::mutex> lock(alertMutex);
            alerts.push_back(message);
            return true;
        });
        write("app", "BusesLayout.lua",
              "return { { [\"in\"] = { { \"Input\", \"stereo\", true, false } }, "
              "out = { { \"Output\", \"stereo\", true, false } } } }");
        write("app", "GUIBoot.lua", "");
    }
    void TearDown() override
    {
        windows.clear();
        stores.clear();
        handles.clear();
        services.reset();
        resetHiDpiDisplayForTesting();
        setTraceFlag(false);
        TamberGlobalsFixture::TearDown();
    }

    /** A window on a new store; retina sets the display query the window asks. */
    std::shared_ptr<cLuaGGUIWindow> makeWindow(bool retina = false)
    {
        resetHiDpiDisplayForTesting();
        if (retina)
            setHiDpiDisplayQuery([] { return true; });
        if (!services)
        {
            services = globals();
            services->setResourceCacheLimit(1 << 30); // nothing is purged unless a case asks
        }
        Model::pStore store = services->createStore(4000);
        store->setString(store->create("Platform", Model::kTypeString), "linux", -1);
        stores.push_back(store);
        const Model::ObserverHandle first = store->createObserverHandle(&observer, false, -1);
        const Model::ObserverHandle second = store->createObserverHandle(&observer, false, 20000);
        handles.push_back(first);
        handles.push_back(second);
        auto window = std::make_shared<cLuaGGUIWindow>(&instance, store, first, second,
                                                       std::make_shared<Block::cDriveManager>());
        windows.push_back(window);
        return window;
    }

    /** Calls procedure name with the arguments and answers its results. */
    static LuaBind::LuaValueList call(cLuaGGUIWindow& window, const std::string& name, LuaBind::LuaValueList args = {})
    {
        args.insert(args.begin(), LuaBind::LuaValue(name));
        LuaBind::LuaValueList results;
        window.proc(name, args, results);
        return results;
    }
    /** The numbers a procedure answers. */
    static std::vector<double> numbers(cLuaGGUIWindow& window, const std::string& name, LuaBind::LuaValueList args = {})
    {
        std::vector<double> out;
        for (const LuaBind::LuaValue& v : call(window, name, std::move(args)))
            out.push_back(v.asNumber());
        return out;
    }
    /** The text of the exception f throws, or "(none)". */
    static std::string errorOf(const std::function<void()>& f)
    {
        try
        {
            f();
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
        return "(none)";
    }

    /** An RGBA PNG of width × height, every pixel the colour 0xAARRGGBB, as file text. */
    static std::string pngText(uint32_t width, uint32_t height, uint32_t colour = 0xFF336699)
    {
        pngtest::PngSpec s;
        s.width = width;
        s.height = height;
        s.colourType = 6;
        for (uint32_t i = 0; i < width * height; ++i)
            for (const uint32_t shift : {16u, 8u, 0u, 24u})
                s.raw.push_back(uint8_t(colour >> shift));
        const auto bytes = pngtest::writePng(s);
        return std::string(bytes.begin(), bytes.end());
    }
    static std::string keyOf(const std::shared_ptr<iSharedUserResource>& entry)
    {
        return entry ? entry->getKey() : "(none)";
    }
    std::vector<std::string> alertTexts()
    {
        std::lock_guard<std::mutex> lock(alertMutex);
        return alerts;
    }

    std::shared_ptr<cTamberGlobals> services;
    FakeInstance instance;
    NullObserver observer;
    std::vector<Model::pStore> stores;
    std::vector<Model::ObserverHandle> handles;
    std::vector<std::shared_ptr<cLuaGGUIWindow>> windows;
    std::mutex alertMutex;
    std::vector<std::string> alerts;
};
