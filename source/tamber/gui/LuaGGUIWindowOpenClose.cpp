// Opening and closing the window towards an editor, with its web views. The
// window itself stays: its store objects, Lua state, bitmaps and records
// survive a closed editor; only the editor interface, the host's web views and
// the back buffer are renewed.

#include <exception>
#include <utility>

#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/VantorMicroprofile.h"

void cLuaGGUIWindow::openWindow(PlugWrap::iHost*, PlugWrap::iHostGUI* hostGUI)
{
    fState->fHostGUI = hostGUI;
    for (const std::shared_ptr<cWebBrowserData>& record : fState->fWebBrowsers)
        openWebBrowser(*record, hostGUI);
    fState->fGuiWindowIsOpen = 1.0f;
    if (fState->fLua)
        fState->fLua->doString("if openWindow then openWindow() end", "", "luaErrorFunc");
    sendDirtyRects();
}

void cLuaGGUIWindow::closeWindow()
{
    // The profiler's figures of the editor's life reach the trace (verbose mode, profiling on).
    VantorMicroprofile::traceReport();
    fState->fHostGUI = nullptr;
    fState->fGuiWindowIsOpen = 0.0f;
    // A button held as the editor goes is never released by it: left down, a script would go on dragging with the
    // next editor's bare pointer moves, and that editor's first press would change nothing. The release reaches
    // the script's observers as any other, so a gesture it opened on the press is closed.
    fState->fMouseDown = 0.0f;
    fState->fRMouseDown = 0.0f;
    // The close completes whatever the script's handler does; its error comes out at the end.
    std::exception_ptr scriptError;
    if (fState->fLua)
    {
        try
        {
            fState->fLua->doString("if closeWindow then closeWindow() end", "", "luaErrorFunc");
        }
        catch (...)
        {
            scriptError = std::current_exception();
        }
    }
    for (const std::shared_ptr<cWebBrowserData>& record : fState->fWebBrowsers)
    {
        std::shared_ptr<PlugWrap::iWebBrowser> view = std::move(record->fWebView);
        view.reset(); // the host's view goes; the record keeps its rectangle and address
    }
    releaseRetiredWebViews();
    fState->fBackBuffer.release();
    fState->fBackBufferWidth = 0;
    fState->fBackBufferHeight = 0;
    if (scriptError)
        std::rethrow_exception(scriptError);
}

void cLuaGGUIWindow::openWebBrowser(cWebBrowserData& record, PlugWrap::iHostGUI* hostGUI)
{
    if (hostGUI == nullptr)
        return;
    if (!record.fWebView)
    {
        // The editor hands over the view; the holder deletes it through its own virtual destructor.
        record.fWebView.reset(hostGUI->createWebBrowser(record.fX, record.fY, record.fWidth, record.fHeight, &record));
    }
    if (record.fWebView && !record.fURL.empty())
        record.fWebView->goToURL(record.fURL);
}

size_t cLuaGGUIWindow::addWebBrowser(std::shared_ptr<cWebBrowserData> record)
{
    fState->fWebBrowsers.push_back(std::move(record));
    return fState->fWebBrowsers.size() - 1;
}
