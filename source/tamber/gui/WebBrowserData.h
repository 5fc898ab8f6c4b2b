#pragma once
// One web view of a window, as the window keeps it: the record outlives the
// host's view. Closing the window drops the view and keeps the record, so the
// next opening re-creates the view at the record's rectangle and goes to its
// address again.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/PlugWrap/PlugInterfaces.h"

class cLuaWithModelConnection;

class cWebBrowserData : public PlugWrap::iWebBrowserEvents
{
public:
    cWebBrowserData(std::shared_ptr<cLuaWithModelConnection> lua, std::string callbackName, int32_t x, int32_t y,
                    int32_t width, int32_t height);
    /** Releases the view first, then the texts, then the Lua connection. */
    ~cWebBrowserData() override;

    /** Lets every page load; the script's callback comes with the web-view procedures. */
    bool locationChangeRequest(const std::string& url, bool finished) override;

    cWebBrowserData(const cWebBrowserData&) = delete;
    cWebBrowserData& operator=(const cWebBrowserData&) = delete;

    // Declared so that the view goes first and the Lua connection last.
    /** The state the script's callback runs in. */
    std::shared_ptr<cLuaWithModelConnection> fLua;
    /** A global Lua function of the script; empty for none. */
    std::string fCallbackName;
    /** The view's rectangle in window units. */
    int32_t fX = 0;
    int32_t fY = 0;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    /** Where the view goes; empty until a script sets it. */
    std::string fURL;
    /** The host's view; empty while the window is closed. */
    std::shared_ptr<PlugWrap::iWebBrowser> fWebView;
};
