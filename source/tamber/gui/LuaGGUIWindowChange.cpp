// The window's own store listeners, delivered through its main queued handle:
// "MainBackground" (user id 2) loads the named bitmap as the window's
// background, "MeasurePerformance" (user id 3) switches the draw and mouse
// time measurement. The hand-over slots (user ids 0 and 1) come with the audio
// graph procedures.

#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"

namespace
{
constexpr int kUserIdMainBackground = 2;
constexpr int kUserIdMeasurePerformance = 3;
} // namespace

void cLuaGGUIWindow::objectChanged(int, int userId)
{
    if (userId == kUserIdMainBackground)
    {
        LuaBind::LuaValueList args{LuaBind::LuaValue(""), LuaBind::LuaValue("app"),
                                   LuaBind::LuaValue(fState->fMainBackground.get()), LuaBind::LuaValue(true)};
        LuaBind::LuaValueList results;
        procLoadBitmap(args, results);
        if (!results.empty() && results.back().asInteger() == -1)
        {
            args[1] = LuaBind::LuaValue("luasystem");
            results.clear();
            procLoadBitmap(args, results);
        }
        if (!results.empty())
            fState->fBackgroundBitmapId = static_cast<int32_t>(results.back().asInteger());
    }
    else if (userId == kUserIdMeasurePerformance)
    {
        const bool on = fState->fMeasurePerformanceId >= 0 && fState->fStore->getFloat(fState->fMeasurePerformanceId) != 0.0f;
        fState->fDrawMeter.on = on;
        fState->fMouseMeter.on = on;
        fState->fDrawMeter.depth = 0;
        fState->fDrawMeter.start = 0;
    }
}
