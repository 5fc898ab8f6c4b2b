// The window's input entry points: mouse, wheel and keys become store values
// and script calls, each in one frame (a verbose trace scope, nothing while an
// alert shows, the body, the end-of-entry routine, failures in an alert);
// dropped files, the popup editor's text, the window size, the OpenGL flag and
// the back buffer's resolution.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "imaging/Image.h"
#include "tamber/gui/GUIExceptionReport.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/Alerts.h"
#include "utilities/FileChooser.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

namespace
{
// The frame every mouse, wheel and key entry runs its body in; the body ends with the end-of-entry routine.
template <typename Body>
void runEntry(const char* signature, const char* exceptionText, const char* unknownText, Body&& body)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", signature);
    if (isAlertShowing() || isFileChooserShowing())
        return;
    try
    {
        body();
    }
    catch (...)
    {
        reportCaughtGUIException(exceptionText, unknownText);
    }
}

const char* keyEventScript(PlugWrap::eKeyEventType type)
{
    switch (static_cast<int32_t>(type))
    {
    case 0: return "return keyEvent and keyEvent('keyDown')";
    case 1: return "return keyEvent and keyEvent('keyUp')";
    default: return "return keyEvent and keyEvent('keyRepeat')";
    }
}
} // namespace

void cLuaGGUIWindow::mouseMove(float x, float y)
{
    runEntry("virtual void cLuaGGUIWindow::mouseMove(float, float)", "cLuaGGUIWindow mouseMove caught exception: ",
             "cLuaGGUIWindow mouseMove caught unknown exception", [&] {
                 fState->fMouseX = x;
                 fState->fMouseY = y;
                 // A change signal: every move differs, so one observer hears them all. Single precision, in order.
                 float change = x * 1000.0f;
                 change += 1000.0f;
                 change += 1000.0f;
                 change += y;
                 fState->fMousePosChange = change;
                 endEntryPoint();
             });
}

void cLuaGGUIWindow::mouseDown(float, float, PlugWrap::eButton button)
{
    if (static_cast<int32_t>(button) == 2)
        return; // the middle button is not the window's
    runEntry("virtual void cLuaGGUIWindow::mouseDown(float, float, PlugWrap::eButton)",
             "cLuaGGUIWindow mouseDown caught exception: ", "cLuaGGUIWindow mouseDown caught unknown exception", [&] {
                 if (static_cast<int32_t>(button) == 0)
                     fState->fMouseDown = 1.0f;
                 else if (static_cast<int32_t>(button) == 1)
                     fState->fRMouseDown = 1.0f;
                 endEntryPoint();
             });
}

void cLuaGGUIWindow::mouseUp(float, float, PlugWrap::eButton button)
{
    if (static_cast<int32_t>(button) == 2)
        return;
    runEntry("virtual void cLuaGGUIWindow::mouseUp(float, float, PlugWrap::eButton)",
             "cLuaGGUIWindow mouseUp caught exception: ", "cLuaGGUIWindow mouseUp caught unknown exception", [&] {
                 if (static_cast<int32_t>(button) == 0)
                     fState->fMouseDown = 0.0f;
                 else if (static_cast<int32_t>(button) == 1)
                     fState->fRMouseDown = 0.0f;
                 endEntryPoint();
             });
}

void cLuaGGUIWindow::mouseWheelMove(float, float, float deltaX, float deltaY, bool reversed)
{
    runEntry("virtual void cLuaGGUIWindow::mouseWheelMove(float, float, float, float, bool)",
             "cLuaGGUIWindow mouseWheelMove caught exception: ",
             "cLuaGGUIWindow mouseWheelMove caught unknown exception", [&] {
                 // Running sums: they grow until a script resets them.
                 fState->fMouseWheelX = fState->fMouseWheelX.get() + deltaX;
                 fState->fMouseWheelY = fState->fMouseWheelY.get() + deltaY;
                 fState->fMouseWheelReverse = reversed ? -1.0f : 1.0f;
                 endEntryPoint();
             });
}

bool cLuaGGUIWindow::keyEvent(PlugWrap::eKeyEventType type, const std::string& keyName)
{
    bool handled = false;
    runEntry("virtual bool cLuaGGUIWindow::keyEvent(PlugWrap::eKeyEventType, const std::string &)",
             "cLuaGGUIWindow keyPressed caught exception: ", "cLuaGGUIWindow keyPressed caught unknown exception", [&] {
                 if (keyName.empty())
                     return;
                 fState->fKeyEventData.set(keyName.c_str());
                 if (fState->fLua)
                 {
                     const LuaBind::LuaValueList results = fState->fLua->doString(keyEventScript(type), "", "luaErrorFunc");
                     // nil: the script has no keyEvent (the guard gives nil), which handles nothing. Any other
                     // first result must be a boolean.
                     if (!results.empty() && results.front().type() != LUA_TNIL)
                         handled = results.front().asBoolean();
                 }
                 endEntryPoint();
             });
    return handled;
}

void cLuaGGUIWindow::filesDropped(float x, float y, const std::vector<std::wstring>& paths)
{
    // A chooser's loop may pass on a drop: the script that asked is still waiting for its answer.
    if (isFileChooserShowing())
        return;
    mouseMove(x, y);
    try
    {
        if (!fState->fLua)
            return;
        LuaBind::LuaState& state = *fState->fLua->getLuaState();
        if (state.getGlobal("mouseFilesDropped").type() == LUA_TNIL)
            return;
        LuaBind::LuaValueList arguments;
        arguments.reserve(paths.size());
        for (const std::wstring& path : paths)
            arguments.emplace_back(wStringToUtf8(path));
        // No end-of-entry routine: what the handler changed goes out with the next entry or idle.
        state.call("mouseFilesDropped", arguments);
    }
    catch (...)
    {
        reportCaughtGUIException("cLuaGGUIWindow filesDropped caught exception: ",
                                 "cLuaGGUIWindow filesDropped caught unknown exception");
    }
}

void cLuaGGUIWindow::setTextEditResult(const std::wstring& text, bool finished)
{
    fState->fTextEditorText.set(wStringToUtf8(text).c_str());
    fState->fTextEditorIsEditing = finished ? 0.0f : 1.0f;
}

void cLuaGGUIWindow::setWindowSize(int32_t width, int32_t height)
{
    fState->fWindowWidth = width;
    fState->fWindowHeight = height;
}

void cLuaGGUIWindow::setOpenGLEnabled(bool enabled)
{
    const float value = enabled ? 1.0f : 0.0f;
    fState->fOpenGLEnabledForWindow = value;
    if (gTraceFlag)
        trace("%s", formatDoubleC("OpenGLEnabledForWindow: %f", value).c_str());
}

void cLuaGGUIWindow::setRetina(bool hiRes, bool force)
{
    // A negative size counts as none.
    const int32_t width = std::max(fState->fWindowWidth, 0);
    const int32_t height = std::max(fState->fWindowHeight, 0);
    // A window too large for a double-density image but not for a single one is drawn at single density rather
    // than not at all. Decided before the comparison below, so asking again for double changes nothing.
    const bool doubled = hiRes && (sdImageSizeAllowed(int64_t{width} * 2, int64_t{height} * 2) ||
                                   !sdImageSizeAllowed(width, height));
    if (doubled == fState->fIsRetina && fState->fWindowWidth == fState->fBackBufferWidth && fState->fWindowHeight == fState->fBackBufferHeight && !force)
        return;
    fState->fIsRetina = doubled;
    fState->fRetina = doubled ? 1.0f : 0.0f;
    const int64_t scale = doubled ? 2 : 1;
    fState->fPaintRects.clear();
    fState->fInvalidRects.clear();
    if (width == 0 || height == 0 || !sdImageSizeAllowed(width * scale, height * scale))
    {
        // No usable back buffer: nothing is drawn and no rectangle recorded until a usable size comes.
        fState->fBackBuffer.release();
        fState->fBackBufferWidth = 0;
        fState->fBackBufferHeight = 0;
        return;
    }
    fState->fBackBufferWidth = width;
    fState->fBackBufferHeight = height;
    fState->fBackBuffer.create(static_cast<uint32_t>(width * scale), static_cast<uint32_t>(height * scale), 0, nullptr, -1, 0);
    fState->fBackBuffer.setScale(static_cast<float>(scale));
    fState->fInvalidRects.push_back(cWindowRect{0, 0, width, height});
}

int32_t cLuaGGUIWindow::findOrCreateModelObject(const Model::pStore& store, const char* name,
                                                const char* defaultText, bool withAudioToGui)
{
    int id = store->find(name);
    if (id == -1)
    {
        id = store->create(name, Model::kTypeString);
        store->setString(id, defaultText != nullptr ? defaultText : "", -1);
    }
    if (withAudioToGui)
    {
        const std::string companion = std::string(name) + ".AudioToGui";
        if (store->find(companion.c_str()) == -1)
            store->setFloat(store->create(companion.c_str(), Model::kTypeFloat), 1.0f);
    }
    return id;
}
