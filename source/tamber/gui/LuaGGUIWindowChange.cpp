// The window's own store listeners, delivered through its main queued handle:
// "MainBackground" (user id 2) loads the named bitmap as the window's
// background, "MeasurePerformance" (user id 3) switches the draw and mouse
// time measurement, and the count objects of the hand-over slots acknowledge
// them (user id 0 sample data, 1 audio roots; LuaGGUIWindowAudioGraphProcs.cpp).

#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"

namespace
{
constexpr int kUserIdMainBackground = 2;
constexpr int kUserIdMeasurePerformance = 3;
} // namespace

void cLuaGGUIWindow::objectChanged(int id, int userId)
{
    if (userId == 0 || userId == 1)
    {
        acknowledgeHandOver(id, userId);
    }
    else if (userId == kUserIdMainBackground)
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
