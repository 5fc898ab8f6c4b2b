// Host automation gestures and repaint requests of the window's scripts. The
// procedures only turn store names into store ids and hand them to the
// instance, which knows which parameters the host sees and keeps the gesture
// state; a name the store lacks does nothing.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "utilities/SaturatingCast.h"

void cLuaGGUIWindow::registerAutomationProcs()
{
    registerMemberProc("beginEditAutomationParam", &cLuaGGUIWindow::procBeginEditAutomationParam, false);
    registerMemberProc("setEditAutomationParam", &cLuaGGUIWindow::procSetEditAutomationParam, false);
    registerMemberProc("endEditAutomationParam", &cLuaGGUIWindow::procEndEditAutomationParam, false);
    registerMemberProc("wantRepaint", &cLuaGGUIWindow::procWantRepaint, false);
    registerProc(
        "pushAutomationToHost",
        [this](const LuaBind::LuaValueList&, LuaBind::LuaValueList&) {
            if (fState->fInstance)
                fState->fInstance->pushAutomationToHost();
        },
        false);
}

int32_t cLuaGGUIWindow::automationParamId(const char* procedure, const LuaBind::LuaValueList& args)
{
    requireArgument(procedure, args, 1);
    const std::string& name = args[1].asString();
    return fState->fInstance ? fState->fStore->find(name.c_str()) : -1;
}

void cLuaGGUIWindow::procBeginEditAutomationParam(const LuaBind::LuaValueList& args, LuaBind::LuaValueList&)
{
    const int32_t id = automationParamId("beginEditAutomationParam", args);
    if (id >= 0)
        fState->fInstance->beginEditAutomationParam(id);
}

void cLuaGGUIWindow::procSetEditAutomationParam(const LuaBind::LuaValueList& args, LuaBind::LuaValueList&)
{
    // The script sets the store parameter first; the host gets the value the store holds now.
    const int32_t id = automationParamId("setEditAutomationParam", args);
    if (id >= 0)
        fState->fInstance->setEditAutomationParam(id, fState->fStore->getFloat(id));
}

void cLuaGGUIWindow::procEndEditAutomationParam(const LuaBind::LuaValueList& args, LuaBind::LuaValueList&)
{
    const int32_t id = automationParamId("endEditAutomationParam", args);
    if (id >= 0)
        fState->fInstance->endEditAutomationParam(id);
}

void cLuaGGUIWindow::procWantRepaint(const LuaBind::LuaValueList& args, LuaBind::LuaValueList&)
{
    if (fState->fHostGUI == nullptr)
        return;
    const size_t count = args.empty() ? 0 : args.size() - 1;
    if (count == 4)
    {
        const int32_t x = saturatedInt32(args[1].asInteger());
        const int32_t y = saturatedInt32(args[2].asInteger());
        const int32_t width = saturatedInt32(args[3].asInteger());
        const int32_t height = saturatedInt32(args[4].asInteger());
        addDirtyRect(x, y, width, height);
    }
    else if (count == 0)
    {
        fState->fInvalidRects.assign(1, cWindowRect{0, 0, fState->fBackBufferWidth, fState->fBackBufferHeight});
    }
}
