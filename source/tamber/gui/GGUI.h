#pragma once
// The GUI owner of one instance. The instance makes it at boot (through
// GGUI_createInstance) and at once has it build the instance's Lua GUI window,
// which then lives as long as the owner, whether or not an editor is open.
// Each editor gets a forwarding proxy (cGUIProxy) that shares the window; the
// owner counts the proxies alive and closes the window towards the editor
// when the last of them goes. Everything here runs on the message thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/PlugWrap/PlugInterfaces.h"
#include "platform/blocks/BlockDriveManager.h"
#include "platform/model/Model.h"

class cGUIProxy;
class cLuaGGUIWindow;
class iTamberInstance;

/** The GUI owner of one instance: its Lua GUI window from boot to destruction. */
class iGGUI
{
public:
    virtual ~iGGUI() = default;
    /** Flushes the window and delivers its queued notifications; returns how many there were. */
    virtual int32_t flush() = 0;
    /** Makes the Lua GUI window (runs its boot script) with the instance's store, handles and drive manager. */
    virtual void createWindow(const Model::pStore& store, const Model::ObserverHandle& firstHandle,
                              const Model::ObserverHandle& secondHandle, const Block::pDriveManager& driveManager,
                              iTamberInstance* instance) = 0;
    /** The window's message-thread idle. */
    virtual void idle() = 0;
    /** Opens the window for an editor; the caller owns the result. */
    virtual PlugWrap::iGUI* openWindow(PlugWrap::iHost* host, PlugWrap::iHostGUI* hostGUI) = 0;
};

/** Makes the GUI owner of an instance (a cGGUI without a window). */
std::unique_ptr<iGGUI> GGUI_createInstance();

class cGGUI final : public iGGUI, public Model::iObserver, public iGUIProxyCallbacks
{
public:
    cGGUI();
    /** Detaches the proxies still alive, then releases the window and the store. Does not close the window. */
    ~cGGUI() override;

    /** The window's flush count; 0 without a window. */
    int32_t flush() override;
    /** Keeps the store and builds a new window; a window held before goes once the new one is complete. */
    void createWindow(const Model::pStore& store, const Model::ObserverHandle& firstHandle,
                      const Model::ObserverHandle& secondHandle, const Block::pDriveManager& driveManager,
                      iTamberInstance* instance) override;
    /** The window's idle; nothing without a window. */
    void idle() override;
    /** Opens the window with hostGUI and hands out a new proxy over it (null without a window). */
    PlugWrap::iGUI* openWindow(PlugWrap::iHost* host, PlugWrap::iHostGUI* hostGUI) override;
    /** Does nothing: the owner listens to no store object. */
    void objectChanged(int id, int userId) override;
    /** A proxy is being destroyed: forgets it, and closes the window when it was the last one alive; while
        others live, a window that showed the closing editor is moved to the newest editor still open. */
    void guiProxyDestroyed() override;

    /** The window (empty before createWindow). */
    const std::shared_ptr<cLuaGGUIWindow>& getWindow() const noexcept { return fWindow; }
    /** The newest proxy still alive, or null. */
    cGUIProxy* getLiveProxy() const noexcept { return fProxy; }
    /** Proxies handed out and not yet destroyed. */
    size_t getLiveProxyCount() const noexcept { return fLiveProxies.size(); }

    cGGUI(const cGGUI&) = delete;
    cGGUI& operator=(const cGGUI&) = delete;

private:
    Model::pStore fStore;
    std::shared_ptr<cLuaGGUIWindow> fWindow;
    cGUIProxy* fProxy = nullptr;
    // One proxy handed out and still alive, with the editor it was opened for.
    struct cLiveProxy
    {
        cGUIProxy* proxy = nullptr;
        PlugWrap::iHost* host = nullptr;
        PlugWrap::iHostGUI* hostGUI = nullptr;
    };
    // Every proxy handed out and still alive, oldest first. An editor reboot opens a new proxy before it
    // retires the old one, and a host may open a second editor, so more than one may live at a time.
    std::vector<cLiveProxy> fLiveProxies;

    // Moves the window from a closed editor to one still open: the closed editor's interface and web views
    // go, the window opens towards the other (its script sees a close and an open). Never throws.
    void moveWindowTo(const cLiveProxy& open);
};
