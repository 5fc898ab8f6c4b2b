#pragma once
// Test fixture of a built Lua GUI window: a temporary domain tree with a bus
// layout and an empty boot script, the GUI loaders given to the cache, alerts
// collected, and helpers to call the window's procedures and write images.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../imaging/PngTestSupport.h"
#include "LuaGGUIWindowFixture.h"

class GUIWindowFixture : public GUITesting::WindowFixture
{
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        write("app", "GUIBoot.lua", "");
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
        return openWindow();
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
    /** The error text of code run in the window's script (as a script makes its calls), or "(none)". */
    static std::string scriptError(cLuaGGUIWindow& window, const std::string& code)
    {
        return lua(window, "local ok, e = pcall(function() " + code +
                               " end) if ok then return '(none)' end return tostring(e)")
            .asString();
    }
    /** Whether text holds part. */
    static bool contains(const std::string& text, const std::string& part)
    {
        return text.find(part) != std::string::npos;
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
};
