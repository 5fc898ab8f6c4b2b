// The window's own store listeners, delivered through its main queued handle:
// "MainBackground" (user id 2) loads the named bitmap as the window's
// background, "MeasurePerformance" (user id 3) switches the draw and mouse
// time measurement. The hand-over slots (user ids 0 and 1) come with the audio
// graph procedures.

#include "tamber/gui/LuaGGUIWindow.h"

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
                                   LuaBind::LuaValue(fMainBackground.get()), LuaBind::LuaValue(true)};
        LuaBind::LuaValueList results;
        procLoadBitmap(args, results);
        if (!results.empty() && results.back().asInteger() == -1)
        {
            args[1] = LuaBind::LuaValue("luasystem");
            results.clear();
            procLoadBitmap(args, results);
        }
        if (!results.empty())
            fBackgroundBitmapId = static_cast<int32_t>(results.back().asInteger());
    }
    else if (userId == kUserIdMeasurePerformance)
    {
        const bool on = fMeasurePerformanceId >= 0 && fStore->getFloat(fMeasurePerformanceId) != 0.0f;
        fDrawMeter.on = on;
        fMouseMeter.on = on;
        fDrawMeter.depth = 0;
        fDrawMeter.start = 0;
    }
}
