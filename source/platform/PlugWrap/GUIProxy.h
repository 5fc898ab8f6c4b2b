#pragma once
// The window face handed to an editor when the plug sits behind the reboot
// proxy. The editor keeps this object for as long as it is open; the window
// behind it can be replaced (a reboot re-creates the window) without the
// editor noticing. Painting may run on a render thread while the message
// thread replaces the window, so each call holds its own reference to the
// window it forwards to.

#include <memory>

#include "platform/PlugWrap/PlugInterfaces.h"
#include "utilities/OrboThreads.h"

class cGUIProxy : public PlugWrap::iGUI
{
public:
    /** A forwarder whose owner is told when it is destroyed; owner may be null. */
    explicit cGUIProxy(iGUIProxyCallbacks* owner);
    /** Lets go of the owner and tells it (a detached proxy tells nobody), then releases the window (closing it
        when nothing else holds it). */
    ~cGUIProxy() override;

    /** The owner told at destruction; null once detached, and while the destructor tells it. */
    iGUIProxyCallbacks* getOwner() const noexcept { return owner; }
    /** Forgets the owner: an owner that goes first detaches its proxies, so none calls it afterwards. */
    void detachOwner() noexcept { owner = nullptr; }

    /** The window calls are forwarded to (empty when none). */
    std::shared_ptr<PlugWrap::iGUI> getWindow() const;
    /** Replaces the window; the previous one stays alive while anybody else holds it. */
    void setWindow(std::shared_ptr<PlugWrap::iGUI> window);

    /** Forwards to the window. */
    void mouseMove(float x, float y) override;
    /** Forwards to the window. */
    void mouseDown(float x, float y, PlugWrap::eButton button) override;
    /** Forwards to the window. */
    void mouseUp(float x, float y, PlugWrap::eButton button) override;
    /** Forwards to the window. */
    void mouseWheelMove(float x, float y, float deltaX, float deltaY, bool reversed) override;
    /** Forwards to the window; false without one. */
    bool keyEvent(PlugWrap::eKeyEventType type, const std::string& keyName) override;
    /** Forwards to the window; without one nothing is drawn. */
    void draw(int32_t x, int32_t y, int32_t width, int32_t height, std::vector<cDirtyRect>& dirtyRects,
              float pixelScale, bool& retina) override;
    /** Forwards to the window. */
    void filesDropped(float x, float y, const std::vector<std::wstring>& paths) override;
    /** Forwards to the window. */
    void setTextEditResult(const std::wstring& text, bool finished) override;
    /** Forwards to the window. */
    void setWindowSize(int32_t width, int32_t height) override;
    /** Forwards to the window. */
    void setOpenGLEnabled(bool enabled) override;

    cGUIProxy(const cGUIProxy&) = delete;
    cGUIProxy& operator=(const cGUIProxy&) = delete;

private:
    iGUIProxyCallbacks* owner;
    mutable OrboThreads::Mutex windowMutex;
    std::shared_ptr<PlugWrap::iGUI> window;
};
