#pragma once
// One web view of a window, as the window keeps it: the record outlives the
// host's view. Closing the window drops the view and keeps the record, so the
// next opening re-creates the view at the record's rectangle and goes to its
// address again.
//
// The record is the view's events receiver: before a page loads and after it
// has loaded, the script's callback (a global Lua function named by the
// record) hears about it and decides whether the page loads. Everything runs
// on the message thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/PlugWrap/PlugInterfaces.h"

class cLuaWithModelConnection;

class cWebBrowserData : public PlugWrap::iWebBrowserEvents
{
public:
    cWebBrowserData(std::shared_ptr<cLuaWithModelConnection> lua, std::string callbackName, int32_t x, int32_t y,
                    int32_t width, int32_t height);
    /** Releases the view first, then the texts, then the Lua connection. */
    ~cWebBrowserData() override;

    /**
     * Calls the script's callback with (url, finished) as Lua values; when finished and its first result is true,
     * once more with (url, true, the page's text). Answers the last call's first result when it is a boolean,
     * otherwise true (also without a callback). A failing callback is shown in an alert and the page loads.
     */
    bool locationChangeRequest(const std::string& url, bool finished) override;

    /** Lets go of the views a callback closed or replaced while the view was calling it; nothing while a callback
        of this record runs (a script may run the window's idle from it, and the caller may be a retired view). */
    void releaseRetiredViews() noexcept;

    /** url as the log may show it: every value of its query replaced by "*", so no token reaches the log. */
    static std::string addressForTrace(const std::string& url);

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
    /** Views the script let go of from inside their own callback: the view is still on the call stack then, so it
        is kept until the window's next idle (or close). */
    std::vector<std::shared_ptr<PlugWrap::iWebBrowser>> fRetiredViews;
    /** How many calls of locationChangeRequest are running (a script's callback may make a view navigate). */
    int32_t fCallbackDepth = 0;
};
