/*
 * Passes input, drawing, text and size calls on to whichever window is installed at that moment.
 * Each forwarder takes its own reference through getWindow and makes the call after the lock is
 * released, so windowMutex guards only the pointer, not the window's own state. Since setWindow
 * can swap between two calls, a mouseDown and its mouseUp may reach different windows.
 */
#include "platform/PlugWrap/GUIProxy.h"

#include <utility>

cGUIProxy::cGUIProxy(iGUIProxyCallbacks* owner) : owner(owner) {}

cGUIProxy::~cGUIProxy()
{
    // The owner is told with this proxy already detached, so an owner of several proxies can tell which one goes.
    iGUIProxyCallbacks* const told = owner;
    owner = nullptr;
    if (told != nullptr)
        told->guiProxyDestroyed();
    // Runs after the owner is told, so getWindow still returns the window during
    // guiProxyDestroyed.
    setWindow(nullptr);
}

std::shared_ptr<PlugWrap::iGUI> cGUIProxy::getWindow() const
{
    // The returned copy is made before the lock is released, so the caller's reference already
    // counts when setWindow can next swap the pointer.
    OrboThreads::MutexLock lock(windowMutex);
    return window;
}

void cGUIProxy::setWindow(std::shared_ptr<PlugWrap::iGUI> newWindow)
{
    {
        OrboThreads::MutexLock lock(windowMutex);
        std::swap(window, newWindow);
    }
    // The old window (now in newWindow) is released outside the lock: closing it may call back.
}

void cGUIProxy::mouseMove(float x, float y)
{
    if (auto w = getWindow())
        w->mouseMove(x, y);
}

void cGUIProxy::mouseDown(float x, float y, PlugWrap::eButton button)
{
    if (auto w = getWindow())
        w->mouseDown(x, y, button);
}

void cGUIProxy::mouseUp(float x, float y, PlugWrap::eButton button)
{
    if (auto w = getWindow())
        w->mouseUp(x, y, button);
}

void cGUIProxy::mouseWheelMove(float x, float y, float deltaX, float deltaY, bool reversed)
{
    if (auto w = getWindow())
        w->mouseWheelMove(x, y, deltaX, deltaY, reversed);
}

bool cGUIProxy::keyEvent(PlugWrap::eKeyEventType type, const std::string& keyName)
{
    auto w = getWindow();
    // The null test short-circuits, so a missing window reports the key as not handled.
    return w != nullptr && w->keyEvent(type, keyName);
}

void cGUIProxy::draw(int32_t x, int32_t y, int32_t width, int32_t height, std::vector<cDirtyRect>& dirtyRects,
                     float pixelScale, bool& retina)
{
    // Without a window, dirtyRects and retina keep whatever the caller put in them.
    if (auto w = getWindow())
        w->draw(x, y, width, height, dirtyRects, pixelScale, retina);
}

void cGUIProxy::filesDropped(float x, float y, const std::vector<std::wstring>& paths)
{
    if (auto w = getWindow())
        w->filesDropped(x, y, paths);
}

void cGUIProxy::setTextEditResult(const std::wstring& text, bool finished)
{
    if (auto w = getWindow())
        w->setTextEditResult(text, finished);
}

void cGUIProxy::setWindowSize(int32_t width, int32_t height)
{
    if (auto w = getWindow())
        w->setWindowSize(width, height);
}

void cGUIProxy::setOpenGLEnabled(bool enabled)
{
    if (auto w = getWindow())
        w->setOpenGLEnabled(enabled);
}
