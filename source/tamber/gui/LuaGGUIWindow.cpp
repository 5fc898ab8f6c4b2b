// The window's process-wide switches, the display query and the font table's
// copy for readers.

#include "tamber/gui/LuaGGUIWindow.h"

#include "tamber/globals/TamberGlobalsUserResources.h"
#include "tamber/gui/TamberGUIBitmap.h"
#include "tamber/lua/LuaWithModelConnection.h"

std::atomic<bool> gUseStandardRGBColorSpace{true};
std::atomic<bool> gPopupTextEditorOpensModalWindow{false};

namespace
{
std::atomic<tHiDpiDisplayQuery> gHiDpiQuery{nullptr};
std::atomic<int> gHiDpiAnswer{-1}; // -1 until asked, then 0 or 1
} // namespace

void setHiDpiDisplayQuery(tHiDpiDisplayQuery query)
{
    gHiDpiQuery = query;
}

bool isHiDpiDisplay()
{
    int answer = gHiDpiAnswer.load();
    if (answer < 0)
    {
        const tHiDpiDisplayQuery query = gHiDpiQuery.load();
        const int asked = (query && query()) ? 1 : 0;
        int expected = -1;
        gHiDpiAnswer.compare_exchange_strong(expected, asked);
        answer = gHiDpiAnswer.load();
    }
    return answer == 1;
}

void resetHiDpiDisplayForTesting()
{
    gHiDpiQuery = nullptr;
    gHiDpiAnswer = -1;
}


std::vector<std::shared_ptr<iSharedUserResource>> cLuaGGUIWindow::getFonts()
{
    std::lock_guard<std::recursive_mutex> lock(fFontLock);
    return fFonts;
}
