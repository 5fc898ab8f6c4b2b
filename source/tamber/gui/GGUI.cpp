#include "tamber/gui/GGUI.h"

#include <algorithm>
#include <utility>

#include "platform/PlugWrap/GUIProxy.h"
#include "tamber/gui/GUIExceptionReport.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "utilities/Trace.h"

std::unique_ptr<iGGUI> GGUI_createInstance()
{
    return std::make_unique<cGGUI>();
}

cGGUI::cGGUI()
{
    cTraceScope scope(true);
    scope.enter("cGGUI::cGGUI()");
}

cGGUI::~cGGUI()
{
    // A proxy an editor still holds may outlive the owner: it must not call back into freed memory.
    for (const cLiveProxy& live : fLiveProxies)
        live.proxy->detachOwner();
    fLiveProxies.clear();
    fProxy = nullptr;
    fWindow.reset();
    fStore.reset();
}

int32_t cGGUI::flush()
{
    return fWindow ? fWindow->flush() : 0;
}

void cGGUI::createWindow(const Model::pStore& store, const Model::ObserverHandle& firstHandle,
                         const Model::ObserverHandle& secondHandle, const Block::pDriveManager& driveManager,
                         iTamberInstance* instance)
{
    fStore = store;
    std::shared_ptr<cLuaGGUIWindow> window =
        std::make_shared<cLuaGGUIWindow>(instance, store, firstHandle, secondHandle, driveManager);
    fWindow.swap(window);
    // The window held before (now in window) goes here, after the new one is complete.
}

void cGGUI::idle()
{
    if (fWindow)
        fWindow->idle();
}

PlugWrap::iGUI* cGGUI::openWindow(PlugWrap::iHost* host, PlugWrap::iHostGUI* hostGUI)
{
    cTraceScope scope(true);
    scope.enter("virtual PlugWrap::iGUI *cGGUI::openWindow(PlugWrap::iHost *, PlugWrap::iHostGUI *)");
    if (!fWindow)
        return nullptr;
    // An exception from the window leaves before a proxy exists. The window already keeps the editor then, and with
    // no proxy nothing would ever close it: an editor that goes would leave it a dangling pointer. So it is closed
    // again (unless another editor still shows it), and the open's own error is the one that goes on.
    try
    {
        fWindow->openWindow(host, hostGUI);
    }
    catch (...)
    {
        if (fLiveProxies.empty())
        {
            try
            {
                fWindow->closeWindow();
            }
            catch (...)
            {
                trace("cGGUI::openWindow: the close after a failed open failed too");
            }
        }
        throw;
    }
    auto proxy = std::make_unique<cGUIProxy>(static_cast<iGUIProxyCallbacks*>(this));
    proxy->setWindow(fWindow);
    fLiveProxies.push_back(cLiveProxy{proxy.get(), host, hostGUI});
    fProxy = proxy.get();
    return proxy.release();
}

void cGGUI::objectChanged(int, int) {}

void cGGUI::guiProxyDestroyed()
{
    // The proxy being destroyed has already let go of its owner; every other live one still names this owner.
    const auto gone = std::find_if(fLiveProxies.begin(), fLiveProxies.end(),
                                   [](const cLiveProxy& live) { return live.proxy->getOwner() == nullptr; });
    PlugWrap::iHostGUI* goneEditor = nullptr;
    if (gone != fLiveProxies.end())
    {
        goneEditor = gone->hostGUI;
        fLiveProxies.erase(gone);
    }
    fProxy = fLiveProxies.empty() ? nullptr : fLiveProxies.back().proxy;
    if (!fWindow)
        return;
    if (!fLiveProxies.empty())
    {
        // Another editor is still open. The window must not keep calling into the closing one: it may show it
        // (invalidation, text editing) or hold web views it made, even when a newer editor opened later. So it
        // moves to the newest editor still open, unless that is the same editor (a reboot's second proxy).
        const cLiveProxy& newest = fLiveProxies.back();
        if (goneEditor != nullptr && goneEditor != newest.hostGUI)
            moveWindowTo(newest);
        return;
    }
    // Called from the proxy's destructor: nothing may leave. A failing close handler is reported like an
    // entry point's failure; the window has still finished its close.
    try
    {
        fWindow->closeWindow();
    }
    catch (...)
    {
        reportCaughtGUIException("cLuaGGUIWindow closeWindow caught exception: ",
                                 "cLuaGGUIWindow closeWindow caught unknown exception");
    }
}

void cGGUI::moveWindowTo(const cLiveProxy& open)
{
    try
    {
        fWindow->closeWindow();
    }
    catch (...)
    {
        reportCaughtGUIException("cLuaGGUIWindow closeWindow caught exception: ",
                                 "cLuaGGUIWindow closeWindow caught unknown exception");
    }
    // The window keeps the open editor even when the script's open handler fails: that editor is alive and its
    // proxy closes the window when it goes.
    try
    {
        fWindow->openWindow(open.host, open.hostGUI);
    }
    catch (...)
    {
        reportCaughtGUIException("cLuaGGUIWindow openWindow caught exception: ",
                                 "cLuaGGUIWindow openWindow caught unknown exception");
    }
}
